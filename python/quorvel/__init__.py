"""quorvel: the compiler of KYM templates, a template language built on Markdown.

Every name of the native module ``quorvel._quorvel`` is re-exported here, so
``quorvel.compile``, ``quorvel.KymError`` and the result classes live where
their ``__module__`` says they do, and results pickle and unpickle by name.
"""

from . import _quorvel
from ._quorvel import *  # noqa: F401,F403  (the names of _quorvel.__all__)

__all__ = list(_quorvel.__all__)
