"""Shared helpers of the Python tests of quorvel."""

from __future__ import annotations

import contextlib

import pytest

import quorvel


def _pipeline_missing() -> bool:
    """Whether this build of the module lacks the core's compile pipeline:
    then every compile or check that passes the binding's own checks ends
    in "kym::internal"."""
    try:
        quorvel.check("")
    except quorvel.KymError as error:
        return error.code == "kym::internal"
    return False


PIPELINE_MISSING = _pipeline_missing()


@contextlib.contextmanager
def raises_kym(code: str, message: str | None = None, *, prefix: str | None = None):
    """Expects a KymError with `code` and, when given, exactly `message` or a
    message beginning with `prefix`."""
    with pytest.raises(quorvel.KymError) as caught:
        yield caught
    error = caught.value
    assert error.code == code, (error.code, error.message)
    if message is not None:
        assert error.message == message
    if prefix is not None:
        assert error.message.startswith(prefix), error.message


def outcome(function, *args, **kwargs):
    """The function's result, or the KymError it raised."""
    try:
        return function(*args, **kwargs)
    except quorvel.KymError as error:
        return error


def passes_checks(function, *args, **kwargs) -> bool:
    """True when the call got past the binding's argument checks and option
    conversion: it returned, or it failed in the core (which, while the
    pipeline is missing, is the "kym::internal" abort)."""
    result = outcome(function, *args, **kwargs)
    if not isinstance(result, quorvel.KymError):
        return True
    if PIPELINE_MISSING:
        return result.code == "kym::internal"
    return result.code != "kym::invalid_options" and not result.message.startswith(
        ("source exceeds", "modules")
    )


needs_pipeline = pytest.mark.skipif(PIPELINE_MISSING, reason="compile pipeline not built yet")
