"""The module itself: registration, the argument binder, argument types and
the order in which each function checks its arguments."""

import ast
import pathlib

import pytest

import quorvel
from quorvel import _quorvel
from conftest import PIPELINE_MISSING, passes_checks, raises_kym

MAX_SOURCE = 10485760


def test_all_lists_the_names_in_order_and_the_package_reexports_them():
    assert _quorvel.__all__ == [
        "KymError", "Span", "Message", "CheckResult", "CompileResult", "LintDiagnostic",
        "LintFileReport", "LintResult", "compile", "compile_file", "compile_virtual", "check",
        "check_file", "check_virtual", "scan_imports", "lint", "lint_file", "lint_virtual"]
    assert quorvel.__all__ == _quorvel.__all__
    for name in _quorvel.__all__:
        assert getattr(quorvel, name) is getattr(_quorvel, name)
    assert quorvel.KymError.__module__ == "_quorvel"
    assert quorvel.CompileResult.__module__ == "quorvel"
    assert _quorvel.__doc__.startswith("The native extension module \u2014 registered as")


@pytest.mark.parametrize("function, signature", [
    (quorvel.compile,
     "(source, *, vars=None, base_path=None, source_map=False, sources_content=False)"),
    (quorvel.compile_file, "(path, *, vars=None, source_map=False, sources_content=False)"),
    (quorvel.compile_virtual,
     "(modules, entry, *, vars=None, source_map=False, sources_content=False)"),
    (quorvel.check,
     "(source, *, vars=None, base_path=None, source_map=None, sources_content=None)"),
    (quorvel.check_file, "(path, *, vars=None)"),
    (quorvel.check_virtual, "(modules, entry, *, vars=None)"),
    (quorvel.scan_imports, "(source, /)"),
    (quorvel.lint, "(source, *, vars=None, base_path=None, rules=None)"),
    (quorvel.lint_file, "(path, *, vars=None, rules=None)"),
    (quorvel.lint_virtual, "(modules, entry, *, vars=None, rules=None)"),
])
def test_text_signatures(function, signature):
    assert function.__text_signature__ == signature
    assert function.__doc__ and "--" not in function.__doc__.splitlines()[0]


def stub_signature(arguments, *, skip_first=False):
    """The text signature that the stub's parameters stand for."""
    positional = arguments.posonlyargs + arguments.args
    defaults = [None] * (len(positional) - len(arguments.defaults)) + arguments.defaults
    parts = []
    for index, (argument, default) in enumerate(zip(positional, defaults)):
        parts.append(argument.arg + ("" if default is None else f"={ast.unparse(default)}"))
        if index + 1 == len(arguments.posonlyargs):
            parts.append("/")
    if arguments.kwonlyargs:
        parts.append("*")
    for argument, default in zip(arguments.kwonlyargs, arguments.kw_defaults):
        parts.append(f"{argument.arg}={ast.unparse(default)}")
    return "(" + ", ".join(parts[1:] if skip_first else parts) + ")"


def test_type_stubs_ship_with_the_package_and_describe_the_module():
    package = pathlib.Path(quorvel.__file__).parent
    assert (package / "py.typed").is_file()
    tree = ast.parse((package / "_quorvel.pyi").read_text(encoding="utf-8"))
    names = {node.targets[0].id: node for node in tree.body if isinstance(node, ast.Assign)}
    assert ast.literal_eval(names["__all__"].value) == _quorvel.__all__
    defined = {node.name: node for node in tree.body
               if isinstance(node, (ast.FunctionDef, ast.ClassDef))}
    assert sorted(defined) == sorted(_quorvel.__all__)
    for name, node in defined.items():
        target = getattr(_quorvel, name)
        if isinstance(node, ast.FunctionDef):
            assert stub_signature(node.args) == target.__text_signature__, name
        elif name != "KymError":
            members = {item.name: item for item in node.body if isinstance(item, ast.FunctionDef)}
            new = members.pop("__new__")
            assert stub_signature(new.args, skip_first=True) == target.__text_signature__, name
            public = {member for member in dir(target) if not member.startswith("_")}
            assert set(members) - {"__reduce__"} == public, name


def test_docstring_first_lines():
    assert quorvel.compile.__doc__.startswith("Compile an KYM template source string.\n\n")
    assert quorvel.check_file.__doc__ == (
        "Check (validate) an KYM template file without rendering output.")
    assert "`KymError(code=\"kym::invalid_options\")` immediately" in quorvel.check.__doc__


@pytest.mark.parametrize("call, message", [
    (lambda: quorvel.compile("a", "b"),
     "compile() takes 1 positional arguments but 2 were given"),
    (lambda: quorvel.check_virtual({}, "a", "b"),
     "check_virtual() takes 2 positional arguments but 3 were given"),
    (lambda: quorvel.compile(), "compile() missing 1 required positional argument: 'source'"),
    (lambda: quorvel.compile_virtual(),
     "compile_virtual() missing 2 required positional arguments: 'modules' and 'entry'"),
    (lambda: quorvel.scan_imports(source="x"),
     "scan_imports() got some positional-only arguments passed as keyword arguments: 'source'"),
    (lambda: quorvel.scan_imports("x", source="y"),
     "scan_imports() got some positional-only arguments passed as keyword arguments: 'source'"),
    (lambda: quorvel.check_file("t.kym", rules={}),
     "check_file() got an unexpected keyword argument 'rules'"),
    (lambda: quorvel.compile("x", source="y"),
     "compile() got multiple values for argument 'source'"),
    # The keyword is looked at before missing arguments are.
    (lambda: quorvel.compile_virtual(bogus=1),
     "compile_virtual() got an unexpected keyword argument 'bogus'"),
    (lambda: quorvel.Span(), "Span.__new__() missing 2 required positional arguments: "
                             "'offset' and 'length'"),
    (lambda: quorvel.Span(1, 2, 3, 4, 5),
     "Span.__new__() takes from 2 to 4 positional arguments but 5 were given"),
    (lambda: quorvel.CompileResult(),
     "CompileResult.__new__() missing 1 required positional argument: 'canonical'"),
    (lambda: quorvel.Message("a", role="b"),
     "Message.__new__() got multiple values for argument 'role'"),
])
def test_binder_messages(call, message):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == message


def test_positional_parameters_may_be_passed_by_keyword():
    assert passes_checks(quorvel.compile, source="x")
    assert passes_checks(quorvel.check_virtual, modules={"a.kym": ""}, entry="a.kym")
    assert quorvel.Span(length=2, offset=1) == quorvel.Span(1, 2)


@pytest.mark.parametrize("call, message, parameter", [
    (lambda: quorvel.compile(5), "'int' object is not an instance of 'str'", "source"),
    (lambda: quorvel.compile("x", source_map=None), "'None' is not an instance of 'bool'",
     "source_map"),
    (lambda: quorvel.compile("x", sources_content=1), "'int' object is not an instance of 'bool'",
     "sources_content"),
    (lambda: quorvel.check("x", source_map="yes"), "'str' object is not an instance of 'bool'",
     "source_map"),
    (lambda: quorvel.compile_virtual({}, b"a.kym"), "'bytes' object is not an instance of 'str'",
     "entry"),
    (lambda: quorvel.compile_file(b"t.kym"), "'bytes' object is not an instance of 'str'",
     "path"),
    (lambda: quorvel.Message("user", None), "'None' is not an instance of 'str'", "content"),
])
def test_wrong_argument_types_raise_type_error_with_a_note(call, message, parameter):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == message
    assert caught.value.__notes__ == [f"while processing '{parameter}'"]


def test_path_arguments():
    class BytesPath:
        def __fspath__(self):
            return b"t.kym"

    with pytest.raises(TypeError) as caught:
        quorvel.check_file(BytesPath())
    assert caught.value.__notes__ == ["while processing 'path'"]
    with pytest.raises(TypeError):
        quorvel.check_file(None)
    assert passes_checks(quorvel.check_file, pathlib.Path("missing.kym"))
    assert passes_checks(quorvel.compile, "x", base_path=pathlib.Path("."))


def test_unencodable_source_raises_pythons_encoding_error():
    with pytest.raises(UnicodeEncodeError) as caught:
        quorvel.compile("\ud800")
    assert caught.value.__notes__ == ["while processing 'source'"]


def test_source_size_limit_comes_first():
    assert passes_checks(quorvel.scan_imports, "a" * MAX_SOURCE)
    message = (f"source exceeds maximum size of {MAX_SOURCE} bytes "
               f"({MAX_SOURCE + 1} bytes provided)")
    too_long = "a" * (MAX_SOURCE + 1)
    for call in (lambda: quorvel.compile(too_long, base_path="", vars=[1]),
                 lambda: quorvel.check(too_long, base_path="", source_map=True),
                 lambda: quorvel.scan_imports(too_long)):
        with raises_kym("kym::resource_limit", message):
            call()
    # Bytes, not characters: 5242881 two-byte characters are too long.
    with raises_kym("kym::resource_limit", prefix="source exceeds maximum size"):
        quorvel.scan_imports("\u00e9" * (MAX_SOURCE // 2 + 1))


def test_base_path_checks():
    with raises_kym("kym::invalid_options", "base_path must be a non-empty string"):
        quorvel.compile("x", base_path="", vars=[1])
    with raises_kym("kym::invalid_options", "base_path must be a non-empty string"):
        quorvel.check("x", base_path="", source_map=True)
    assert passes_checks(quorvel.compile, "x", base_path=None)


def test_check_refuses_source_map_switches_before_converting_vars():
    refusal = "source maps are not available for check(); use compile() instead"
    for switches in ({"source_map": False}, {"sources_content": True}, {"source_map": True}):
        with raises_kym("kym::invalid_options", refusal):
            quorvel.check("x", vars=[1], **switches)
    assert passes_checks(quorvel.check, "x", source_map=None, sources_content=None)


def test_sources_content_requires_source_map_after_vars():
    message = 'option "sources_content" requires "source_map" to be True'
    with raises_kym("kym::invalid_options", message):
        quorvel.compile("x", sources_content=True)
    with raises_kym("kym::invalid_options", message):
        quorvel.compile_virtual({"a.kym": "x"}, "a.kym", sources_content=True)
    with raises_kym("kym::invalid_options", prefix="options.vars must be a plain object"):
        quorvel.compile("x", vars=[1], sources_content=True)
    assert passes_checks(quorvel.compile, "x", source_map=True, sources_content=True)
    assert passes_checks(quorvel.compile, "x", source_map=True)


def test_virtual_functions_convert_modules_before_vars():
    with raises_kym("kym::invalid_options", prefix="modules must be a mapping"):
        quorvel.check_virtual(None, "a.kym", vars=[1])
    with raises_kym("kym::invalid_options", prefix="options.vars must be a plain object"):
        quorvel.check_virtual({"a.kym": ""}, "a.kym", vars=[1])


def test_numpy_style_bool_scalars_are_accepted():
    numpy_bool = type("bool_", (), {"__module__": "numpy", "__bool__": lambda self: True})
    assert passes_checks(quorvel.compile, "x", source_map=numpy_bool())
    not_numpy = type("bool_", (), {"__bool__": lambda self: True})
    with pytest.raises(TypeError):
        quorvel.compile("x", source_map=not_numpy())


@pytest.mark.skipif(not PIPELINE_MISSING, reason="only while the pipeline is missing")
def test_core_abort_is_an_internal_error_and_the_lock_is_back():
    for call in (lambda: quorvel.compile("x"), lambda: quorvel.check_file("t.kym"),
                 lambda: quorvel.compile_virtual({"a.kym": "x"}, "a.kym")):
        with raises_kym("kym::internal", "internal compiler error") as caught:
            call()
        assert caught.value.help is None and caught.value.span is None
