"""KymError: the class, its attributes, and the mapping of core errors with
their escaped messages and spans counted in Unicode scalar values."""

import pytest

import quorvel
from conftest import needs_pipeline, raises_kym


def test_the_exception_class():
    assert issubclass(quorvel.KymError, Exception)
    assert quorvel.KymError.__name__ == "KymError"
    assert quorvel.KymError.__module__ == "_quorvel"
    assert quorvel.KymError.__doc__.startswith("Raised for every KYM compilation failure.\n\n")


def test_binding_errors_carry_code_message_and_no_help_or_span():
    message = "base_path must be a non-empty string"
    with raises_kym("kym::invalid_options", message) as caught:
        quorvel.compile("x", base_path="")
    error = caught.value
    assert (error.help, error.span, error.args, str(error)) == (None, None, (message,), message)


@pytest.mark.parametrize("source, offset, length, line, column", [
    ("hello {{ x", 6, 2, 1, 7),
    ("{{ x", 0, 2, 1, 1),
    ("12345678\n{{ x", 9, 2, 2, 1),
    ("12345678\nab {{x", 12, 2, 2, 4),
    ("\u00e9\u00e9 {{ x", 5, 2, 1, 4),    # two-byte characters count once
    ("\U0001F600\r\n{{ x", 6, 2, 2, 1),  # CR is an ordinary character
    ("a\n@bogus\nb", 2, 6, 2, 1),         # a directive error spans its line
])
def test_syntax_error_spans(source, offset, length, line, column):
    with raises_kym("kym::syntax") as caught:
        quorvel.scan_imports(source)
    assert caught.value.span == quorvel.Span(offset, length, line, column)
    assert caught.value.help is None


def test_messages_are_escaped():
    with raises_kym("kym::syntax") as caught:
        quorvel.scan_imports("@bo\x07gus\u202e\n")
    message = caught.value.message
    assert "\\u0007" in message and "\\u202E" in message
    assert "\x07" not in message and "\u202e" not in message
    assert str(caught.value) == message == caught.value.args[0]


def test_errors_without_span_kind_have_none():
    with raises_kym("kym::resource_limit") as caught:
        quorvel.scan_imports("---\nk: " + "x" * 1048576 + "\n---\nbody\n")
    assert caught.value.span is None and caught.value.help is None


ARITY_HINT = ("check the call site \u2014 '{}' requires a different number of arguments than "
              "were provided")
DEFINES_F = "@define f(a):\n{{ a }}\n@end\n"
# An imported module whose error lies after multi-byte text on its second line.
BROKEN_PART = "@define f(x):\n\u00e9\u00e9\u00e9 {{ nope }}\n@end\n"


@pytest.mark.parametrize("call, code, message, help, span", [
    (lambda: quorvel.compile("\u00e9\u00e9\u00e9 {{ nope }}"), "kym::undefined_var",
     "undefined variable 'nope'", "define 'nope' in frontmatter or imports",
     quorvel.Span(7, 4, 1, 5)),
    (lambda: quorvel.compile("\U0001F600\n\u00e9{{ x"), "kym::syntax",
     "syntax error: unclosed `{{` interpolation \u2014 to include a literal `{{` in output, "
     "escape it as `\\{{`", None, quorvel.Span(7, 2, 2, 2)),
    (lambda: quorvel.compile(DEFINES_F + "{{ f() }}"), "kym::arity",
     "arity mismatch for 'f': expected 1 argument, got 0",
     ARITY_HINT.format("f") + "\\u000Aexpected: f(a)", quorvel.Span(27, 3, 4, 1)),
    (lambda: quorvel.compile("{{ upper(1, 2) }}"), "kym::arity",
     "arity mismatch for 'upper': expected 1 argument, got 2", ARITY_HINT.format("upper"),
     quorvel.Span(0, 11, 1, 1)),
    (lambda: quorvel.compile("@if x == 1:\ny\n@end", vars={"x": "s"}), "kym::type_mismatch",
     "type mismatch: cannot compare string with number",
     "left side is string, right side is number; compare against a string literal, use "
     "'@if x:' for truthiness, or pass a string with '--set-string KEY=VALUE'",
     quorvel.Span(0, 11, 1, 1)),
    (lambda: quorvel.compile("x\n@message user:\nhi\n@end\n"), "kym::mixed_content",
     "mixed content: non-message content found outside @message blocks",
     "move all text and interpolations inside @message blocks, or remove the @message blocks "
     "to use plain markdown mode", quorvel.Span(0, 1, 1, 1)),
    # Line and column are counted on the failing module's own text.
    (lambda: quorvel.compile_virtual({"a.kym": 'x\n@import "./b.kym" as b\n',
                                      "b.kym": BROKEN_PART}, "a.kym"),
     "kym::undefined_var", "undefined variable 'nope'", "define 'nope' in frontmatter or imports",
     quorvel.Span(21, 4, 2, 5)),
    # Load errors of an @import move onto its line; control characters are escaped.
    (lambda: quorvel.compile_virtual({"a.kym": '\u00e9\n@import "./b\x07.kym" as b\n'}, "a.kym"),
     "kym::module_not_found", "module 'b\\u0007.kym' is not in the virtual module map",
     "add the module to `options.modules` (WASM / napi / Python) or switch to the native "
     "backend for filesystem-backed imports", quorvel.Span(3, 23, 2, 1)),
    (lambda: quorvel.compile_virtual({"a.kym": '@import "./b.kym" as b\n',
                                      "b.kym": '@import "./a.kym" as a\n'}, "a.kym"),
     "kym::circular_import", "circular import detected: a.kym \u2192 b.kym \u2192 a.kym",
     "check your import graph for cycles; A imports B imports A is not allowed",
     quorvel.Span(0, 22, 1, 1)),
    # A span that ends inside a character carries no source: no line or column.
    (lambda: quorvel.compile("\u00e9{{ x\u202ey }}"), "kym::syntax", None, None,
     quorvel.Span(2, 5, None, None)),
    # Errors found while rendering, and errors of frontmatter imports, have no span.
    (lambda: quorvel.compile("@define f():\n{{ f() }}\n@end\n{{ f() }}"), "kym::recursion",
     "recursion detected in function 'f'", "KYM does not support recursive functions; "
     "restructure using @for loops or multiple @define blocks", None),
    (lambda: quorvel.compile('{{ split("a", "") }}'), "kym::builtin",
     "split() separator must not be empty", None, None),
    (lambda: quorvel.compile_virtual({"a.kym": "---\nimports:\n  - path: ./m.kym\n---\nx"},
                                     "a.kym"),
     "kym::import", None, None, None),
    # Kinds that never show a span.
    (lambda: quorvel.compile_virtual({"a.txt": "x"}, "a.txt"), "kym::not_kym",
     "not an KYM file: a.txt", "use .kym extension or add 'type: kym' to frontmatter", None),
    (lambda: quorvel.compile("---\na: [\n---\nx"), "kym::yaml", None, None, None),
    (lambda: quorvel.compile("@for i in xs:\n@end", vars={"xs": [0] * 100001}),
     "kym::resource_limit", None, None, None),
])
@needs_pipeline
def test_errors_of_real_compiles(call, code, message, help, span):
    with raises_kym(code, message) as caught:
        call()
    error = caught.value
    assert (error.help, error.span) == (help, span)
    assert error.args == (error.message,) and str(error) == error.message


@needs_pipeline
def test_frontmatter_import_errors_name_their_entry():
    with raises_kym("kym::import") as caught:
        quorvel.compile_virtual({"a.kym": "---\nimports:\n  - path: ./x.kym\n  - path: ./m.kym\n"
                                          "---\nx", "x.kym": ""}, "a.kym")
    assert caught.value.message.endswith(" (in frontmatter imports[1])")
    assert caught.value.span is None
