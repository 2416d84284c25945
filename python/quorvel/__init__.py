"""quorvel: the compiler of KYM templates, a template language built on Markdown.

Every name of the native module ``quorvel._quorvel`` is re-exported here, so
``quorvel.compile``, ``quorvel.KymError`` and the result classes live where
their ``__module__`` says they do, and results pickle and unpickle by name.
"""

import copyreg as _copyreg

from . import _quorvel
from ._quorvel import *  # noqa: F401,F403  (the names of _quorvel.__all__)

__all__ = list(_quorvel.__all__)


# KymError keeps the `__module__` "_quorvel" under which it was first
# published, a name that no import finds, so pickle cannot look the class up
# by it. Errors pickle through this package instead, which is what a process
# pool needs to hand a worker's error back to its caller.
def _restore_kym_error(args, attributes):
    """The KymError of `args` with its attributes, as pickled."""
    error = _quorvel.KymError(*args)
    error.__dict__.update(attributes)
    return error


def _reduce_kym_error(error):
    return _restore_kym_error, (error.args, dict(error.__dict__))


_copyreg.pickle(_quorvel.KymError, _reduce_kym_error)
