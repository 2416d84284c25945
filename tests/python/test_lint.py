"""The lint functions end to end (the check gate, labels, rule configuration
and its warning) and the contracts of LintResult, LintFileReport and
LintDiagnostic."""

import concurrent.futures
import pickle
import re

import pytest

import quorvel
from conftest import needs_pipeline, outcome, raises_kym

MAX_SOURCE = 10485760
# An empty @if at offset 13 and a legacy `{x}` at offset 25, both fixable.
FINDINGS = "---\nx: 1\n---\n@if x:\n@end\n{x}\n"
EXPECTED = [("empty-block", "warn", 13, True), ("legacy-interpolation", "warn", 25, True)]
RECOGNISED = ("duplicate-export, duplicate-import, empty-block, legacy-interpolation, "
              "redundant-else, shadow-variable, unreachable-branch, unused-function, "
              "unused-import, unused-variable")


def summary(result):
    return [(d.rule, d.severity, d.span.offset, d.fixable)
            for report in result.files for d in report.diagnostics]


def same_error(expected, got):
    assert isinstance(expected, quorvel.KymError) and isinstance(got, quorvel.KymError)
    assert (got.code, got.message, got.help, got.span) == (
        expected.code, expected.message, expected.help, expected.span)


@pytest.fixture
def project(tmp_path):
    root = tmp_path / "project"
    (root / "dir").mkdir(parents=True)
    (root / ".kymroot").write_text("")
    return root


def the_three_ways(project, source, name="t.kym", **options):
    """(lint call, matching check call, expected label) for source text, a
    file and a table entry holding `source`."""
    path = project / "dir" / name
    path.write_text(source, encoding="utf-8")
    key = f"dir/{name}"
    return [
        (lambda: quorvel.lint(source, base_path=project / "dir", **options),
         lambda: quorvel.check(source, base_path=project / "dir", vars=options.get("vars")),
         "input.kym"),
        (lambda: quorvel.lint_file(path, **options),
         lambda: quorvel.check_file(path, vars=options.get("vars")), name),
        (lambda: quorvel.lint_virtual({key: source}, key, **options),
         lambda: quorvel.check_virtual({key: source}, key, vars=options.get("vars")), key),
    ]


# ---- The functions -----------------------------------------------------------------

@needs_pipeline
def test_each_function_lints_its_entry_under_its_label(project):
    for lint_call, _, label in the_three_ways(project, FINDINGS):
        result = lint_call()
        assert [report.file for report in result.files] == [label]
        assert summary(result) == EXPECTED
        assert (result.version, result.truncated, result.lint_warnings) == (1, False, [])
        assert quorvel.LintResult(result.to_dict()) == result
        assert pickle.loads(pickle.dumps(result)) == result


BOM = "\ufeff"


def fixed(result, given):
    """`given`, the bytes of the linted text, with the fix edits of every
    finding of `result` applied."""
    edits = [edit for report in result.files for finding in report.diagnostics
             for edit in finding.fix_edits or []]
    for edit in sorted(edits, key=lambda edit: edit["start"], reverse=True):
        given = given[:edit["start"]] + edit["new_text"].encode() + given[edit["end"]:]
    return given


@needs_pipeline
@pytest.mark.parametrize("source, after", [
    ("Hello {name}!\n", "Hello {{name}}!\n"),
    ("{name} x\n", "{{name}} x\n"),
    ("---\nt: 1\n---\n\u00e9 {a} \u00e8\n{t}\n",
     "---\nt: 1\n---\n\u00e9 {{a}} \u00e8\n{{t}}\n"),
])
def test_fix_edits_apply_to_the_text_as_given(project, source, after):
    """Applied to a `str`'s UTF-8, to a file's bytes or to a table entry's
    UTF-8, the fix edits give the same text, a leading byte order mark kept
    in front; the fixed text lints without them."""
    for prefix in ("", BOM):
        text = prefix + source
        for lint, _, _ in the_three_ways(project, text):
            assert fixed(lint(), text.encode()) == (prefix + after).encode()
        assert (project / "dir" / "t.kym").read_bytes() == text.encode()
        relinted = quorvel.lint(prefix + after, vars={"name": 1, "a": 1})
        assert all(finding.rule != "legacy-interpolation"
                   for report in relinted.files for finding in report.diagnostics)


@needs_pipeline
def test_the_checks_warnings_are_dropped_and_imports_are_not_linted():
    modules = {"main.kym": '@import "./d.kym" as d\n@include d\n',
               "d.kym": "---\nx: 1\n---\n@if x:\n@end\n"}
    assert quorvel.check_virtual(modules, "main.kym").warnings
    assert quorvel.lint_virtual(modules, "d.kym").files
    result = quorvel.lint_virtual(modules, "main.kym")
    assert result.to_dict() == {"files": [], "truncated": False, "version": 1}


@needs_pipeline
def test_threads_give_the_serial_results(project):
    calls = [lint_call for lint_call, _, _ in the_three_ways(project, FINDINGS)] * 4
    calls += [lambda: quorvel.lint("@if x\n"), lambda: quorvel.lint("x", rules={"y": "off"})]
    serial = [outcome(call) for call in calls]
    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        parallel = list(pool.map(outcome, calls))
    for one, other in zip(serial, parallel):
        if isinstance(one, quorvel.KymError):
            same_error(one, other)
        else:
            assert one == other


@needs_pipeline
def test_a_clean_template_gives_the_empty_document(project):
    for lint_call, _, _ in the_three_ways(project, "Hello {{ who }}\n", vars={"who": "Ada"}):
        result = lint_call()
        assert (result.files, result.version, result.truncated, result.lint_warnings) == (
            [], 1, False, [])
        assert result.to_dict() == {"files": [], "truncated": False, "version": 1}
        assert result.to_json() == '{"files":[],"truncated":false,"version":1}'
        assert repr(result) == "LintResult(version=1, files=<0 file(s)>, truncated=false)"


@needs_pipeline
@pytest.mark.parametrize("source, vars", [
    ("@if x\n@end\n", None),               # syntax
    ("{{ who }}\n", None),                 # undefined variable: vars reach the gate
    ("{{ who }}\n", {"other": 1}),
    ('@import "./nowhere.kym" as n\n', None),
    ("---\na: [\n---\n", None),            # frontmatter YAML
])
def test_a_failing_check_raises_its_error_and_lints_nothing(project, source, vars):
    for lint_call, check_call, _ in the_three_ways(project, source, vars=vars):
        same_error(outcome(check_call), outcome(lint_call))


@needs_pipeline
def test_entries_that_cannot_be_loaded(project):
    for entry in ("b.kym", "./a.kym"):
        with raises_kym("kym::module_not_found") as caught:
            quorvel.lint_virtual({"a.kym": "x"}, entry)
        assert caught.value.span is None
    (project / "notes.md").write_text("# not a template\n")
    for path in (project / "missing.kym", project / "dir", project / "notes.md", "\udcff.kym"):
        same_error(outcome(quorvel.check_file, path), outcome(quorvel.lint_file, path))


@needs_pipeline
def test_lint_file_labels_with_the_final_component_of_the_path_as_given(project, monkeypatch):
    (project / "dir" / "t.kym").write_text(FINDINGS)
    monkeypatch.chdir(project)
    for path in ("dir/t.kym", "./dir/./t.kym", "dir/../dir/t.kym", project / "dir" / "t.kym",
                 str(project / "dir" / "t.kym")):
        assert [report.file for report in quorvel.lint_file(path).files] == ["t.kym"], path


@needs_pipeline
def test_the_label_decides_whether_a_template_is_partial(project):
    source = "---\nunused: 1\n---\nText\n"
    rules = lambda result: [d.rule for r in result.files for d in r.diagnostics]  # noqa: E731
    assert rules(quorvel.lint(source)) == ["unused-variable"]
    for lint_call, _, _ in the_three_ways(project, source, name="_card.kym")[1:]:
        assert rules(lint_call()) == []


@needs_pipeline
def test_lint_file_refuses_symbolic_links_as_check_file_does(project, tmp_path):
    outside = tmp_path / "outside.kym"
    outside.write_text("{x}\n")
    (project / "dir" / "link.kym").symlink_to(outside)
    (project / "dir" / "lib.kym").symlink_to(outside)
    (project / "dir" / "main.kym").write_text('@import "./lib.kym" as l\n')
    for name in ("link.kym", "main.kym"):
        path = project / "dir" / name
        expected = outcome(quorvel.check_file, path)
        same_error(expected, outcome(quorvel.lint_file, path))
        assert "symlinks are not allowed" in expected.message


# ---- Arguments and rules -----------------------------------------------------------

def test_checks_run_in_order_before_any_core_work():
    too_long = "a" * (MAX_SOURCE + 1)
    with raises_kym("kym::resource_limit", prefix="source exceeds maximum size"):
        quorvel.lint(too_long, base_path="", vars=[1], rules=[])
    with raises_kym("kym::invalid_options", "base_path must be a non-empty string"):
        quorvel.lint("x", base_path="", vars=[1], rules=[])
    with raises_kym("kym::invalid_options", prefix="options.vars must be a plain object"):
        quorvel.lint("x", vars=[1], rules=[])
    with raises_kym("kym::invalid_options", prefix="modules must be a mapping"):
        quorvel.lint_virtual(None, "a.kym", vars=[1], rules=[])
    for call in (lambda: quorvel.lint("@if\n", rules=[]),
                 lambda: quorvel.lint_file("missing.kym", rules=[]),
                 lambda: quorvel.lint_virtual({}, "a.kym", rules=[])):
        with raises_kym("kym::invalid_options", "rules must be a mapping of str to str, got array"):
            call()


@pytest.mark.parametrize("rules, message", [
    ("warn", "rules must be a mapping of str to str, got string"),
    ({"x": 1}, 'rules["x"] must be a string, got number'),
    ({"x": {"y": "warn"}}, 'rules["x"] must be a string, got object'),
    ({"empty-block": "Warn"},
     'rules["empty-block"]: unknown severity "Warn"; expected "off", "info", "warn", or "error"'),
    ({"empty-block": " warn"}, 'rules["empty-block"]: unknown severity " warn"; expected '
                               '"off", "info", "warn", or "error"'),
    # The first id in byte order decides.
    ({"b": 1, "a": "bogus"}, 'rules["a"]: unknown severity "bogus"; expected "off", "info", '
                             '"warn", or "error"'),
    ({"a\nb": 1}, 'rules["a\\nb"] must be a string, got number'),
    ({1: "warn"}, "invalid rules: unexpected type: 'int' object is not an instance of 'str'"),
])
def test_rules_refusals(rules, message):
    with raises_kym("kym::invalid_options", message):
        quorvel.lint("x", rules=rules)


@needs_pipeline
@pytest.mark.parametrize("rules, expected", [
    (None, EXPECTED),
    ({}, EXPECTED),
    ({"empty-block": "off"}, EXPECTED[1:]),
    ({"empty-block": "error", "legacy-interpolation": "info"},
     [("empty-block", "error", 13, True), ("legacy-interpolation", "info", 25, True)]),
])
def test_rule_configuration(rules, expected):
    assert summary(quorvel.lint(FINDINGS, rules=rules)) == expected


@needs_pipeline
@pytest.mark.parametrize("rules, warning", [
    ({"empty-block": "warn"}, None),
    ({"beta": "warn"}, "unknown lint rule 'beta'"),
    ({"beta": "warn", "empty-block": "off", "alpha": "error"},
     "unknown lint rules: 'alpha', 'beta'"),
    ({"a\nb": "info", "\u202e": "off"}, "unknown lint rules: 'a\\u000Ab', '\\u202E'"),
])
def test_unknown_rule_ids_are_named_in_a_warning(rules, warning):
    result = quorvel.lint(FINDINGS, rules=rules)
    assert len(summary(result)) == 2 - (rules.get("empty-block") == "off")
    if warning is None:
        assert result.lint_warnings == [] and "lint_warnings" not in result.to_dict()
        return
    text = f"{warning}; recognised rules are: {RECOGNISED}; ignoring"
    assert result.lint_warnings == [text]
    assert list(result.to_dict()) == ["files", "lint_warnings", "truncated", "version"]
    assert quorvel.LintResult(result.to_dict()) == result
    virtual = quorvel.lint_virtual({"t.kym": FINDINGS}, "t.kym", rules=rules)
    assert virtual.lint_warnings == [text]


# ---- LintDiagnostic ----------------------------------------------------------------

def test_diagnostic_defaults():
    diagnostic = quorvel.LintDiagnostic("r", "warn", "m")
    assert (diagnostic.help, diagnostic.span, diagnostic.fix_edits, diagnostic.fixable) == (
        None, None, None, False)
    assert repr(diagnostic) == (
        'LintDiagnostic(rule="r", severity="warn", message="m", fixable=false)')
    assert diagnostic.to_json() == ('{"fix_edits":null,"fixable":false,"help":null,"message":"m",'
                                    '"rule":"r","severity":"warn","span":null}')
    assert quorvel.LintDiagnostic("r", "bogus", "m").severity == "bogus"
    assert diagnostic.__reduce__() == (
        quorvel.LintDiagnostic, ("r", "warn", "m", None, False, None, None))


def test_diagnostic_with_every_field():
    span = quorvel.Span(4, 2, None, 7)
    edits = ' [ {"start": 0, "end": 1, "new_text": "", "n": [1.0, -1, {}]} ]\n'
    diagnostic = quorvel.LintDiagnostic("r", "error", "a\nb", help="h", fixable=True, span=span,
                                        fix_edits_json=edits)
    assert diagnostic.span == span and diagnostic.span is not diagnostic.span
    assert diagnostic.fix_edits == [{"end": 1, "n": [1.0, -1, {}], "new_text": "", "start": 0}]
    assert list(diagnostic.fix_edits[0]) == ["end", "n", "new_text", "start"]
    assert diagnostic.to_dict()["span"] == {"column": 7, "length": 2, "offset": 4}
    assert repr(diagnostic) == ('LintDiagnostic(rule="r", severity="error", message="a\\nb", '
                                'fixable=true)')
    clone = pickle.loads(pickle.dumps(diagnostic))
    assert clone == diagnostic and clone.fix_edits == diagnostic.fix_edits
    # Fix edits compare by wire equality; absent and empty differ.
    plain = quorvel.LintDiagnostic("r", "warn", "m")
    assert plain != quorvel.LintDiagnostic("r", "warn", "m", fix_edits_json="[]")
    assert quorvel.LintDiagnostic("r", "warn", "m", fix_edits_json="[]").fix_edits == []
    assert (quorvel.LintDiagnostic("r", "w", "m", fix_edits_json="[1]")
            != quorvel.LintDiagnostic("r", "w", "m", fix_edits_json="[1.0]"))
    assert plain != quorvel.LintDiagnostic("r", "warn", "m", help="")


def nested(levels):
    return "[" * levels + "]" * levels


@pytest.mark.parametrize("text, problem, position", [
    ("", "EOF while parsing a value", (1, 0)),
    ("  ", "EOF while parsing a value", (1, 2)),
    ("x", "expected value", (1, 1)),
    ("\ufeff[]", "expected value", (1, 1)),  # only space, TAB, LF and CR may surround it
    ("null", "invalid type: null, expected a sequence", (1, 1)),
    ("{}", "invalid type: map, expected a sequence", (1, 1)),
    ('"[]"', "invalid type: string, expected a sequence", (1, 1)),
    ("[1] x", "trailing characters", (1, 5)),
    ("[1] 12", "trailing characters", (1, 5)),
    ('[] "a', "trailing characters", (1, 4)),
    ("[] tru", "trailing characters", (1, 4)),
    ("[]\ufeff", "trailing characters", (1, 3)),
    ("[1,\n  2,\n  x]", "expected value", (3, 3)),
    ("[1,\n", "EOF while parsing a value", (2, 0)),
    ("[", "EOF while parsing a list", (1, 1)),
    ('[{"a":1', "EOF while parsing an object", (1, 7)),
    ('["a', "EOF while parsing a string", (1, 3)),
    ("[1 true]", "expected `,` or `]`", (1, 4)),
    ("[1,]", "trailing comma", (1, 4)),
    ('[{"a" 1}]', "expected `:`", (1, 7)),
    ("[{1:2}]", "key must be a string", (1, 3)),
    ('[{"a":1 "b":2}]', "expected `,` or `}`", (1, 9)),
    ("[tru]", "expected ident", (1, 5)),
    ("[01]", "invalid number", (1, 3)),
    ("[1e999]", "number out of range", (1, 6)),
    ('["\\x"]', "invalid escape", (1, 4)),
    ('["\\udc00"]', "lone leading surrogate in hex escape", (1, 8)),
    ('["\x01"]', "control character (\\u0000-\\u001F) found while parsing a string", (1, 3)),
    ('["\n"]', "control character (\\u0000-\\u001F) found while parsing a string", (2, 0)),
    (nested(128), "recursion limit exceeded", (1, 128)),
    ('["[[", ' + nested(127) + "]", "recursion limit exceeded", (1, 134)),
])
def test_fix_edits_json_refusals(text, problem, position):
    with pytest.raises(ValueError) as caught:
        quorvel.LintDiagnostic("r", "warn", "m", fix_edits_json=text)
    line, column = position
    assert str(caught.value) == (
        f"fix_edits_json is not valid JSON: {problem} at line {line} column {column}")


@pytest.mark.parametrize("text, expected", [
    (' \t\r\n[ "\\u00e9\\ud83d\\ude00\\"\\\\\\/\\b\\f\\n\\r\\t\\u0000" ]\n',
     ["\u00e9\U0001f600\"\\/\b\f\n\r\t\0"]),
    ("[0, -0, -1, 1.5e2, 1E-2, 18446744073709551615, 18446744073709551616, 1e-999]",
     [0, 0, -1, 150.0, 0.01, 2**64 - 1, 2.0**64, 0.0]),
    ('[{"a": 1, "a": [true, false, null]}, {}]', [{"a": [True, False, None]}, {}]),
])
def test_fix_edits_json_values(text, expected):
    fix_edits = quorvel.LintDiagnostic("r", "w", "m", fix_edits_json=text).fix_edits
    assert fix_edits == expected
    assert [type(value) for value in fix_edits] == [type(value) for value in expected]


def test_fix_edits_json_nesting_limit_counts_the_outer_array():
    assert quorvel.LintDiagnostic("r", "w", "m", fix_edits_json=nested(127)).fix_edits == (
        eval(nested(127)))
    deep_objects = "[" + '{"a":' * 126 + "1" + "}" * 126 + "]"
    assert quorvel.LintDiagnostic("r", "w", "m", fix_edits_json=deep_objects).fix_edits


@pytest.mark.parametrize("kwargs, message, parameter", [
    ({"rule": 1}, "'int' object is not an instance of 'str'", "rule"),
    ({"message": None}, "'None' is not an instance of 'str'", "message"),
    ({"help": 1}, "'int' object is not an instance of 'str'", "help"),
    ({"fixable": None}, "'None' is not an instance of 'bool'", "fixable"),
    ({"fixable": 1}, "'int' object is not an instance of 'bool'", "fixable"),
    ({"span": 5}, "'int' object is not an instance of 'Span'", "span"),
    ({"span": (0, 1)}, "'tuple' object is not an instance of 'Span'", "span"),
    # Converted before the text is parsed.
    ({"fix_edits_json": b"[]", "span": 5}, "'int' object is not an instance of 'Span'", "span"),
    ({"fix_edits_json": b"[]"}, "'bytes' object is not an instance of 'str'", "fix_edits_json"),
])
def test_diagnostic_argument_types(kwargs, message, parameter):
    arguments = {"rule": "r", "severity": "warn", "message": "m", **kwargs}
    with pytest.raises(TypeError) as caught:
        quorvel.LintDiagnostic(**arguments)
    assert str(caught.value) == message
    assert caught.value.__notes__ == [f"while processing '{parameter}'"]


def test_constructor_binding():
    with pytest.raises(TypeError, match=re.escape(
            "LintDiagnostic.__new__() takes from 3 to 7 positional arguments but 8 were given")):
        quorvel.LintDiagnostic(*"abcdefgh")
    with pytest.raises(TypeError, match=re.escape(
            "LintFileReport.__new__() missing 1 required positional argument: 'diagnostics'")):
        quorvel.LintFileReport("f")
    with pytest.raises(TypeError, match="unexpected keyword argument 'value'"):
        quorvel.LintResult(value={})


# ---- LintFileReport ----------------------------------------------------------------

def test_file_report():
    first = quorvel.LintDiagnostic("a", "warn", "m", span=quorvel.Span(1, 2))
    second = quorvel.LintDiagnostic("b", "info", "n", fix_edits_json="[]")
    report = quorvel.LintFileReport("f", (d for d in [first, second]))
    assert report.diagnostics == [first, second]
    assert report.diagnostics[0] is not report.diagnostics[0]
    assert repr(report) == 'LintFileReport(file="f", diagnostics=<2 item(s)>)'
    assert repr(quorvel.LintFileReport("f\t", [])) == (
        'LintFileReport(file="f\\t", diagnostics=<0 item(s)>)')
    assert report.to_dict() == {"diagnostics": [first.to_dict(), second.to_dict()], "file": "f"}
    assert report != quorvel.LintFileReport("f", [first])
    assert report != quorvel.LintFileReport("g", [first, second])
    assert report.__reduce__() == (quorvel.LintFileReport, ("f", [first, second]))


def test_file_report_refusals():
    def failing():
        yield quorvel.LintDiagnostic("a", "w", "m")
        raise RuntimeError("stop")

    prefix = "diagnostics must be a list of LintDiagnostic: "
    none = prefix + "'None' is not an instance of 'LintDiagnostic'"
    with raises_kym("kym::invalid_options", none):
        quorvel.LintFileReport("f", [quorvel.LintDiagnostic("a", "w", "m"), None])
    with raises_kym("kym::invalid_options", prefix + "'dict' object is not an instance of "
                                                     "'LintDiagnostic'"):
        quorvel.LintFileReport("f", [{"rule": "a"}])
    with raises_kym("kym::invalid_options",
                    "diagnostics must be iterable: TypeError: 'int' object is not iterable"):
        quorvel.LintFileReport("f", 5)
    with pytest.raises(RuntimeError, match="stop"):
        quorvel.LintFileReport("f", failing())
    with pytest.raises(TypeError) as caught:
        quorvel.LintFileReport(None, [])
    assert caught.value.__notes__ == ["while processing 'file'"]


# ---- LintResult --------------------------------------------------------------------

@pytest.mark.parametrize("canonical, version, truncated", [
    ({}, 1, False),
    ({"version": -1, "truncated": 1}, 1, False),
    ({"version": 2, "truncated": True}, 2, True),
    ({"version": 1.0}, 1, False),
    ([1, 2], 1, False),
])
def test_lint_result_of_any_shape(canonical, version, truncated):
    result = quorvel.LintResult(canonical)
    assert (result.version, result.truncated, result.files, result.lint_warnings) == (
        version, truncated, [], [])
    assert result.to_dict() == canonical
    assert repr(result) == (f"LintResult(version={version}, files=<0 file(s)>, "
                            f"truncated={str(truncated).lower()})")


def test_lint_result_reads_its_document_leniently():
    result = quorvel.LintResult({
        "files": [
            {"file": "a\n", "diagnostics": [
                {"message": "m\u202e", "help": 3, "fixable": "yes", "fix_edits": None,
                 "span": {"offset": 1}},
                {"rule": "r", "severity": "info", "message": 1, "help": "h\x07",
                 "fixable": True, "fix_edits": [{"new_text": "\n"}],
                 "span": {"offset": 4, "length": 2, "line": 3, "column": -1}}]},
            "not an entry",
            {"file": 7, "diagnostics": {"rule": "r"}},
        ],
        "lint_warnings": ["w\x1b", 5],
    })
    first, second = result.files[0].diagnostics
    assert result.files[0].file == "a\\u000A"
    assert (first.rule, first.severity, first.message, first.help, first.fixable) == (
        "", "", "m\\u202E", None, False)
    assert (first.span, first.fix_edits) == (None, None)
    assert (second.message, second.help, second.fix_edits) == ("", "h\\u0007", [{"new_text": "\n"}])
    assert second.span == quorvel.Span(4, 2, 3, None)
    assert second.to_dict()["span"] == {"length": 2, "line": 3, "offset": 4}
    assert second.span.to_dict() == {"column": None, "length": 2, "line": 3, "offset": 4}
    assert [(r.file, r.diagnostics) for r in result.files[1:]] == [("", []), ("", [])]
    assert result.lint_warnings == ["w\\u001B"]
    assert repr(result) == "LintResult(version=1, files=<3 file(s)>, truncated=false)"
    # Escaping is stored, and escaping again changes nothing.
    assert result.to_dict()["files"][0]["file"] == "a\\u000A"
    assert quorvel.LintResult(result.to_dict()) == result
    assert result.files is not result.files and result.files == result.files


def test_lint_result_equality_and_refusal():
    assert quorvel.LintResult({"version": 1}) != quorvel.LintResult({"version": 1.0})
    assert quorvel.LintResult({"a": 1, "b": [2]}) == quorvel.LintResult({"b": [2], "a": 1})
    with raises_kym("kym::invalid_options", "invalid LintResult state: unsupported type object"):
        quorvel.LintResult({"files": [object()]})
