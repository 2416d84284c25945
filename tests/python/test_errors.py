"""KymError: the class, its attributes, and the mapping of core errors with
their escaped messages, spans counted in Unicode scalar values and the source
each span is in; errors pickle, also across processes."""

import concurrent.futures
import multiprocessing
import pickle

import pytest

import quorvel
from conftest import needs_pipeline, outcome, raises_kym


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
    (lambda: quorvel.compile("x\n{{ nope() }}"), "kym::undefined_fn",
     "undefined function 'nope'", "define 'nope' with @define or import it",
     quorvel.Span(2, 6, 2, 1)),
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


# ---- The source that a span is in -------------------------------------------------------

LIB_MODULES = {"main.kym": '@import "./lib.kym" as lib\n\nok\n', "lib.kym": "a\nb\n{{ nope }}\n"}
# A function whose body fails while it renders, called from the entry.
CALLED_MODULES = {"main.kym": '@import "./parts/lib.kym" as lib\n{{ lib.f("s") }}\n',
                  "parts/lib.kym": "@define f(v):\n@if v == 1:\none\n@end\n@end\n"}


@pytest.mark.parametrize("call, line, column, source", [
    (lambda: quorvel.compile("ok\n{{ nope }}"), 2, 1, "<source>"),
    (lambda: quorvel.compile_virtual(LIB_MODULES, "main.kym"), 3, 1, "lib.kym"),
    (lambda: quorvel.compile_virtual(CALLED_MODULES, "main.kym"), 2, 1, "parts/lib.kym"),
    # A span that ends inside a character has no source to be read in.
    (lambda: quorvel.compile("\u00e9{{ x\u202ey }}"), None, None, None),
])
@needs_pipeline
def test_located_errors_name_the_source_of_their_span(call, line, column, source):
    error = outcome(call)
    assert (error.span.line, error.span.column, error.source) == (line, column, source)


@pytest.mark.parametrize("call", [
    lambda: quorvel.compile("x", base_path=""),
    lambda: quorvel.compile("@define f():\n{{ f() }}\n@end\n{{ f() }}"),
    lambda: quorvel.compile("---\na: [\n---\nx"),
])
@needs_pipeline
def test_errors_without_span_have_no_source(call):
    error = outcome(call)
    assert error.span is None and error.source is None


@needs_pipeline
def test_a_file_error_names_the_file_as_its_display_name(tmp_path):
    (tmp_path / "parts").mkdir()
    (tmp_path / "parts" / "lib.kym").write_text("a\n{{ nope }}\n")
    (tmp_path / "page.kym").write_text('@import "./parts/lib.kym" as lib\n')
    error = outcome(quorvel.compile_file, tmp_path / "page.kym")
    assert (error.span.line, error.source) == (2, "parts/lib.kym")


# An @extends chain whose variables choose which error it meets: a
# comparison of a string in Markdown mode, stray text in messages mode. Each
# parent fails in its top-level text or in a block that its child keeps; the
# child named "over" fails in its own override.
INHERITANCE_MODULES = {
    "base.kym": "intro\n@if x == 1:\nx\n@end\n@block main:\n@if y == 1:\ny\n@end\n@end\n",
    "page.kym": '@extends "./base.kym"\n',
    "over.kym": '@extends "./base.kym"\n\n@block main:\n@if z == 1:\nz\n@end\n@end\n',
    "chat.kym": "@message system:\nhi\n@end\n@if x:\nstray\n@end\n"
                "@block main:\n@if y:\nloose\n@end\n@message user:\nq\n@end\n@end\n",
    "ask.kym": '@extends "./chat.kym"\n',
    "reply.kym": '@extends "./chat.kym"\n\n@block main:\n@if z:\nchild text\n@end\n'
                 "@message user:\nq\n@end\n@end\n",
}
QUIET_MARKDOWN = {"x": 1, "y": 1, "z": 1}
QUIET_MESSAGES = {"x": False, "y": False, "z": False}


@pytest.mark.parametrize("entry, failing, code, line, source", [
    ("page.kym", {"x": "s"}, "kym::type_mismatch", 2, "base.kym"),
    ("page.kym", {"y": "s"}, "kym::type_mismatch", 6, "base.kym"),
    ("over.kym", {"z": "s"}, "kym::type_mismatch", 4, "over.kym"),
    ("ask.kym", {"x": True}, "kym::mixed_content", 5, "chat.kym"),
    ("ask.kym", {"y": True}, "kym::mixed_content", 9, "chat.kym"),
    ("reply.kym", {"x": True}, "kym::mixed_content", 5, "chat.kym"),
    ("reply.kym", {"z": True}, "kym::mixed_content", 5, "reply.kym"),
])
@pytest.mark.parametrize("source_map", [False, True])
@needs_pipeline
def test_render_errors_of_a_chain_are_placed_in_the_template_of_their_node(
        entry, failing, code, line, source, source_map):
    quiet = QUIET_MESSAGES if entry in ("ask.kym", "reply.kym") else QUIET_MARKDOWN
    with raises_kym(code) as caught:
        quorvel.compile_virtual(INHERITANCE_MODULES, entry, vars={**quiet, **failing},
                                source_map=source_map)
    error = caught.value
    assert (error.span.line, error.span.column, error.source) == (line, 1, source)
    text = INHERITANCE_MODULES[source]
    assert text.count("\n", 0, error.span.offset) == line - 1


@needs_pipeline
def test_validation_errors_of_a_chain_name_the_parent():
    modules = {"base.kym": "@block a:\n@end\n{{ nope }}", "main.kym": '@extends "./base.kym"\n'}
    error = outcome(quorvel.compile_virtual, modules, "main.kym")
    assert (error.span, error.source) == (quorvel.Span(15, 4, 3, 1), "base.kym")


@needs_pipeline
@pytest.mark.parametrize("call", [quorvel.compile_file, quorvel.check_file, quorvel.lint_file])
def test_validation_errors_of_a_parent_on_disk_name_it_from_the_project(tmp_path, call):
    """A parent's file is named by its path from the project root, as the
    user wrote it, not by its absolute path."""
    (tmp_path / ".kymroot").write_text("")
    (tmp_path / "layouts").mkdir()
    (tmp_path / "layouts" / "base.kym").write_text("# {{ nope }}\n@block body:\n@end\n")
    (tmp_path / "page.kym").write_text('@extends "./layouts/base.kym"\n@block body:\nx\n@end\n')
    error = outcome(call, tmp_path / "page.kym")
    assert (error.code, error.span, error.source) == (
        "kym::undefined_var", quorvel.Span(2, 4, 1, 3), "layouts/base.kym")


# ---- Pickling ----------------------------------------------------------------------------

def error_fields(error):
    return (type(error), error.code, error.message, error.help, error.span, error.source,
            error.args, str(error))


@needs_pipeline
def test_errors_pickle_to_equal_errors():
    errors = [outcome(quorvel.compile, "x", base_path=""),
              outcome(quorvel.compile_virtual, LIB_MODULES, "main.kym"),
              outcome(quorvel.compile, "@define f():\n{{ f() }}\n@end\n{{ f() }}")]
    for error in errors:
        for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
            clone = pickle.loads(pickle.dumps(error, protocol))
            assert error_fields(clone) == error_fields(error)
    assert (quorvel.KymError.__module__, quorvel.KymError.__name__) == ("_quorvel", "KymError")


@needs_pipeline
def test_errors_cross_a_spawn_process_pool():
    context = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(max_workers=1, mp_context=context) as pool:
        future = pool.submit(quorvel.compile_virtual, LIB_MODULES, "main.kym")
        with pytest.raises(quorvel.KymError) as caught:
            future.result()
    expected = outcome(quorvel.compile_virtual, LIB_MODULES, "main.kym")
    assert error_fields(caught.value) == error_fields(expected)
