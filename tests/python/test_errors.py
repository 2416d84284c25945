"""KymError: the class, its attributes, and the mapping of core errors with
their escaped messages and spans counted in Unicode scalar values."""

import pytest

import quorvel
from conftest import raises_kym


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
