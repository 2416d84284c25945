"""The result classes: constructors, attributes, JSON forms, equality,
pickling, reprs and the shared contracts (immutable, unhashable, final)."""

import concurrent.futures
import copy
import pickle
import subprocess
import sys

import pytest

import quorvel
from conftest import raises_kym

MARKDOWN = {"kind": "markdown", "output": "a\n\tb", "warnings": ["w1", 3, "w2"],
            "dependencies": ["/x/dep.kym"]}
MESSAGES = {"kind": "messages", "warnings": [], "dependencies": [],
            "messages": [{"role": "system", "content": "s"}, {"role": "user", "content": "u"},
                         {"content": 1}]}


LINT_DIAGNOSTIC = quorvel.LintDiagnostic(
    "legacy-interpolation", "warn", "m\u00e9", help="h", fixable=True, span=quorvel.Span(3, 4),
    fix_edits_json='[{"end": 7, "new_text": "{{x}}", "start": 3}, 1.5]')


def instances():
    return [
        quorvel.Span(0, 3),
        quorvel.Span(2**64 - 1, 1, 7, 9),
        quorvel.Message("user", "h\u00e9 \U0001F600"),
        quorvel.CheckResult(["a", "b\n"]),
        quorvel.CompileResult(MARKDOWN),
        quorvel.CompileResult(MESSAGES),
        quorvel.CompileResult({"kind": "markdown", "output": "", "sourceMap": {"version": 3}}),
        quorvel.CompileResult([1, 2.5, None, True]),
        LINT_DIAGNOSTIC,
        quorvel.LintDiagnostic("r", "warn", "m"),
        quorvel.LintFileReport("dir/t.kym", [LINT_DIAGNOSTIC, LINT_DIAGNOSTIC]),
        quorvel.LintResult({
            "files": [{"file": "t.kym", "diagnostics": [LINT_DIAGNOSTIC.to_dict()]}],
            "lint_warnings": ["w"], "truncated": False, "version": 1}),
    ]


@pytest.mark.parametrize("instance", instances(), ids=repr)
def test_shared_contracts(instance):
    cls = type(instance)
    assert cls.__module__ == "quorvel" and cls.__qualname__ == cls.__name__
    assert not hasattr(instance, "__dict__")
    with pytest.raises(TypeError):
        hash(instance)
    assert cls.__hash__ is None
    with pytest.raises(TypeError):
        instance < instance
    assert instance != object() and not (instance == instance.to_dict())
    with pytest.raises(AttributeError):
        instance.anything = 1
    for name in ("to_dict", "to_json", "__reduce__"):
        with pytest.raises(AttributeError):
            setattr(instance, name, None)
    with pytest.raises(TypeError):
        type("Derived", (cls,), {})
    for clone in (copy.copy(instance), copy.deepcopy(instance),
                  pickle.loads(pickle.dumps(instance))):
        assert type(clone) is cls and clone == instance and not (clone != instance)
    assert getattr(quorvel, cls.__name__) is cls


@pytest.mark.parametrize("cls, signature, first_line", [
    (quorvel.Span, "(offset, length, line=None, column=None)",
     "A source span attached to an [`KymError`]."),
    (quorvel.Message, "(role, content)",
     "A single chat message produced by a `@message`-bearing template."),
    (quorvel.CheckResult, "(warnings)",
     "The result of [`check`], [`check_file`], or [`check_virtual`]."),
    (quorvel.CompileResult, "(canonical)",
     "The result of [`compile`], [`compile_file`], or [`compile_virtual`]."),
    (quorvel.LintDiagnostic,
     "(rule, severity, message, help=None, fixable=False, span=None, fix_edits_json=None)",
     "A single lint finding within a [`LintFileReport`]."),
    (quorvel.LintFileReport, "(file, diagnostics)",
     "A per-file findings group from [`LintResult::files`]."),
    (quorvel.LintResult, "(canonical)",
     "The result of [`lint`], [`lint_file`], or [`lint_virtual`]."),
])
def test_class_documentation(cls, signature, first_line):
    assert cls.__text_signature__ == signature
    assert cls.__doc__.splitlines()[0] == first_line
    for name in ("to_dict", "to_json", "__reduce__"):
        method = getattr(cls, name)
        assert method.__text_signature__ == "($self)" and not method.__doc__.startswith("--")


def test_pickles_load_in_another_process():
    payload = pickle.dumps(instances())
    code = ("import pickle, sys; items = pickle.load(sys.stdin.buffer); "
            "print('|'.join(repr(item) for item in items))")
    done = subprocess.run([sys.executable, "-c", code], input=payload, capture_output=True,
                          check=True)
    assert done.stdout.decode().strip() == "|".join(repr(item) for item in instances())


def test_span():
    span = quorvel.Span(0, 3)
    assert repr(span) == "Span(offset=0, length=3, line=None, column=None)"
    assert span.to_dict() == {"column": None, "length": 3, "line": None, "offset": 0}
    assert list(span.to_dict()) == ["column", "length", "line", "offset"]
    assert span.to_json() == '{"column":null,"length":3,"line":null,"offset":0}'
    assert span == quorvel.Span(0, 3, None, None) and span != quorvel.Span(0, 3, 1, 1)
    assert quorvel.Span(True, 0).offset == 1
    assert quorvel.Span(0, 0, column=5).__reduce__() == (quorvel.Span, (0, 0, None, 5))
    full = quorvel.Span(1, 2, 3, 4)
    assert (full.offset, full.length, full.line, full.column) == (1, 2, 3, 4)


@pytest.mark.parametrize("args, error", [
    ((-1, 0), OverflowError), ((0, 2**64), OverflowError), ((0, 1.5), TypeError),
    ((0, 0, "1"), TypeError), ((0, 0, None, -1), OverflowError),
])
def test_span_refusals(args, error):
    with pytest.raises(error) as caught:
        quorvel.Span(*args)
    parameter = ("offset", "length", "line", "column")[
        next(i for i, a in enumerate(args) if a not in (0, None))]
    assert caught.value.__notes__ == [f"while processing '{parameter}'"]


def test_message():
    message = quorvel.Message("user", "hi")
    assert repr(message) == 'Message(role="user", content="hi")'
    assert message.to_json() == '{"content":"hi","role":"user"}'
    assert list(message.to_dict()) == ["content", "role"]
    assert message != quorvel.Message("user", "hi ")
    assert quorvel.Message("", "").role == ""
    assert message.__reduce__() == (quorvel.Message, ("user", "hi"))


@pytest.mark.parametrize("text, shown", [
    ('say "hi" \\ it\'s', '"say \\"hi\\" \\\\ it\'s"'),
    ("\t\r\n\x00", '"\\t\\r\\n\\0"'),
    ("\x01\x7f\x85", '"\\u{1}\\u{7f}\\u{85}"'),
    ("e\u0301 \u200b\u2028\u00a0\ue000", '"e\\u{301} \\u{200b}\\u{2028}\\u{a0}\\u{e000}"'),
    ("\u00e9\u4e2d\U0001F600", '"\u00e9\u4e2d\U0001F600"'),
])
def test_reprs_use_the_debug_form(text, shown):
    assert repr(quorvel.Message(text, "")) == f"Message(role={shown}, content=\"\")"


def test_check_result():
    result = quorvel.CheckResult(("a", "b"))
    assert result == quorvel.CheckResult(["a", "b"]) and result != quorvel.CheckResult(["a"])
    assert repr(quorvel.CheckResult(["x"])) == 'CheckResult(warnings=["x"])'
    assert result.to_dict() == {"warnings": ["a", "b"]}
    assert result.to_json() == '{"warnings":["a","b"]}'
    assert result.warnings == ["a", "b"] and result.warnings is not result.warnings
    result.warnings.append("c")
    assert result.warnings == ["a", "b"]


@pytest.mark.parametrize("warnings, message", [
    ("abc", "Can't extract `str` to `Vec`"),
    (None, "'None' is not an instance of 'Sequence'"),
    ({"a": 1}, "'dict' object is not an instance of 'Sequence'"),
    (["a", 1], "'int' object is not an instance of 'str'"),
])
def test_check_result_refusals(warnings, message):
    with pytest.raises(TypeError) as caught:
        quorvel.CheckResult(warnings)
    assert str(caught.value) == message
    assert caught.value.__notes__ == ["while processing 'warnings'"]


class Items(list):
    """A list whose `__len__` raises `error`, as `list()` would meet it."""

    def __init__(self, items, error):
        super().__init__(items)
        self.error = error

    def __len__(self):
        raise self.error


@pytest.mark.parametrize("construct", [
    lambda error: quorvel.CheckResult(Items(["a"], error)),
    lambda error: quorvel.LintFileReport("f.kym", Items([], error)),
], ids=["CheckResult", "LintFileReport"])
@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(2), ValueError("no length")],
                         ids=repr)
def test_an_exception_of_a_length_passes_through(construct, error):
    with pytest.raises(BaseException) as caught:
        construct(error)
    assert caught.value is error


def test_compile_result_attributes():
    result = quorvel.CompileResult(MARKDOWN)
    assert (result.kind, result.output, result.messages, result.source_map) == (
        "markdown", "a\n\tb", None, None)
    assert result.warnings == ["w1", "w2"] and result.dependencies == ["/x/dep.kym"]
    assert repr(result) == ('CompileResult(kind=\'markdown\', output="a\\n\\tb", '
                            'warnings=["w1", "w2"], dependencies=["/x/dep.kym"])')
    chat = quorvel.CompileResult(MESSAGES)
    assert chat.output is None
    assert chat.messages == [quorvel.Message("system", "s"), quorvel.Message("user", "u"),
                             quorvel.Message("", "")]
    assert chat.messages is not chat.messages
    assert repr(chat) == ("CompileResult(kind='messages', messages=<3 item(s)>, warnings=[], "
                          "dependencies=[])")


def test_compile_result_of_any_shape():
    empty = quorvel.CompileResult({})
    assert (empty.kind, empty.output, empty.messages, empty.source_map) == ("", None, None, None)
    assert (empty.warnings, empty.dependencies) == ([], [])
    assert empty.to_dict() == {"sourceMap": None} and empty.to_json() == "{}"
    assert repr(empty) == (
        'CompileResult(kind=\'markdown\', output="", warnings=[], dependencies=[])')
    assert quorvel.CompileResult([1, 2]).to_dict() == [1, 2]
    assert quorvel.CompileResult(None).to_json() == "null"
    assert quorvel.CompileResult("text").kind == ""


def test_compile_result_source_map_forms():
    plain = quorvel.CompileResult({"kind": "markdown", "output": "x", "warnings": []})
    as_dict = plain.to_dict()
    assert list(as_dict) == ["kind", "output", "sourceMap", "warnings"]
    rebuilt = quorvel.CompileResult(as_dict)
    assert rebuilt != plain and rebuilt.source_map is None
    assert repr(rebuilt).endswith(", source_map=<present>)")
    assert '"sourceMap":null' in rebuilt.to_json() and "sourceMap" not in plain.to_json()
    assert pickle.loads(pickle.dumps(plain)) == plain
    mapped = quorvel.CompileResult({"sourceMap": {"version": 3, "names": []}})
    assert mapped.source_map == {"version": 3, "names": []}
    assert mapped.source_map is not mapped.source_map


def test_compile_result_wire_equality():
    one = quorvel.CompileResult({"kind": "markdown", "n": 1})
    assert one != quorvel.CompileResult({"kind": "markdown", "n": 1.0})
    assert one == quorvel.CompileResult({"n": 1, "kind": "markdown"})
    assert quorvel.CompileResult([-1, 2**64 - 1]) == quorvel.CompileResult([-1, 2**64 - 1])
    assert quorvel.CompileResult({"a": [1]}) != quorvel.CompileResult({"a": [1], "b": 1})
    assert quorvel.CompileResult(float("nan")) == quorvel.CompileResult(None)


def test_compile_result_json_text():
    value = {"z": "\u00e9\"\\\b\f\n\r\t\x01", "a": [1.5, -2, 1e16, 0.1], "m": {"b": True}}
    assert quorvel.CompileResult(value).to_json() == (
        '{"a":[1.5,-2,1e16,0.1],"m":{"b":true},"z":"\u00e9\\"\\\\\\b\\f\\n\\r\\t\\u0001"}')


def test_compile_result_json_text_in_turn_from_threads():
    # Texts on either side of what one call keeps for the next (16 MB), taken
    # in turn on several threads: each is exactly its own, nothing of an
    # earlier one left in it.
    sizes = [3, 17 << 20, 1 << 20, 0, 5 << 20, 2]
    results = [quorvel.CompileResult([chr(97 + i) * size]) for i, size in enumerate(sizes)]
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        texts = list(pool.map(lambda result: result.to_json(), results * 4))
    assert texts == [f'["{chr(97 + i) * size}"]' for i, size in enumerate(sizes)] * 4


def test_compile_result_refusal():
    with raises_kym("kym::invalid_options", "invalid CompileResult state: unsupported type "
                                            "object"):
        quorvel.CompileResult({"a": object()})
