"""Type stubs of the native extension module ``quorvel._quorvel``.

Every name here is re-exported by the ``quorvel`` package. The result classes
are final, immutable and unhashable; ``==`` compares them by content.
"""

import os
from collections.abc import Iterable, Mapping, Sequence
from typing import Any, ClassVar, Literal, final

__all__ = [
    "KymError",
    "Span",
    "Message",
    "CheckResult",
    "CompileResult",
    "LintDiagnostic",
    "LintFileReport",
    "LintResult",
    "compile",
    "compile_file",
    "compile_virtual",
    "check",
    "check_file",
    "check_virtual",
    "scan_imports",
    "lint",
    "lint_file",
    "lint_virtual",
]

_Path = str | os.PathLike[str]
# Plain data: mappings, sequences, sets, str, bool, int, float and None.
_Vars = Mapping[str, Any]
_Severity = Literal["off", "info", "warn", "error"]
_Rules = Mapping[str, _Severity]
_Modules = Mapping[str, str]

class KymError(Exception):
    code: str
    message: str
    help: str | None
    span: Span | None
    # The display name of the source that `span` is in: an imported module
    # or an @extends parent names itself here; None without a span.
    source: str | None

# `offset` and `length` count bytes of the source text as given (a `str`'s
# UTF-8 or a file's bytes, a leading byte order mark included); `line` and
# `column` are as an editor shows the text (the mark is no column).
@final
class Span:
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __new__(
        cls, offset: int, length: int, line: int | None = None, column: int | None = None
    ) -> Span: ...
    @property
    def offset(self) -> int: ...
    @property
    def length(self) -> int: ...
    @property
    def line(self) -> int | None: ...
    @property
    def column(self) -> int | None: ...
    def to_dict(self) -> dict[str, int | None]: ...
    def to_json(self) -> str: ...
    def __reduce__(self) -> tuple[type[Span], tuple[int, int, int | None, int | None]]: ...

@final
class Message:
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __new__(cls, role: str, content: str) -> Message: ...
    @property
    def role(self) -> str: ...
    @property
    def content(self) -> str: ...
    def to_dict(self) -> dict[str, str]: ...
    def to_json(self) -> str: ...
    def __reduce__(self) -> tuple[type[Message], tuple[str, str]]: ...

@final
class CheckResult:
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __new__(cls, warnings: Sequence[str]) -> CheckResult: ...
    @property
    def warnings(self) -> list[str]: ...
    def to_dict(self) -> dict[str, list[str]]: ...
    def to_json(self) -> str: ...
    def __reduce__(self) -> tuple[type[CheckResult], tuple[list[str]]]: ...

@final
class CompileResult:
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __new__(cls, canonical: Any) -> CompileResult: ...
    @property
    def kind(self) -> str: ...
    @property
    def output(self) -> str | None: ...
    @property
    def messages(self) -> list[Message] | None: ...
    @property
    def warnings(self) -> list[str]: ...
    @property
    def dependencies(self) -> list[str]: ...
    @property
    def source_map(self) -> dict[str, Any] | None: ...
    def to_dict(self) -> Any: ...
    def to_json(self) -> str: ...
    def __reduce__(self) -> tuple[type[CompileResult], tuple[Any]]: ...

@final
class LintDiagnostic:
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __new__(
        cls,
        rule: str,
        severity: str,
        message: str,
        help: str | None = None,
        fixable: bool = False,
        span: Span | None = None,
        fix_edits_json: str | None = None,
    ) -> LintDiagnostic: ...
    @property
    def rule(self) -> str: ...
    @property
    def severity(self) -> str: ...
    @property
    def message(self) -> str: ...
    @property
    def help(self) -> str | None: ...
    @property
    def fixable(self) -> bool: ...
    @property
    def span(self) -> Span | None: ...
    # Each edit: {"start", "end", "new_text"}, byte offsets into the source
    # text as given, as a span's.
    @property
    def fix_edits(self) -> list[Any] | None: ...
    def to_dict(self) -> dict[str, Any]: ...
    def to_json(self) -> str: ...
    def __reduce__(
        self,
    ) -> tuple[
        type[LintDiagnostic],
        tuple[str, str, str, str | None, bool, Span | None, str | None],
    ]: ...

@final
class LintFileReport:
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __new__(cls, file: str, diagnostics: Iterable[LintDiagnostic]) -> LintFileReport: ...
    @property
    def file(self) -> str: ...
    @property
    def diagnostics(self) -> list[LintDiagnostic]: ...
    def to_dict(self) -> dict[str, Any]: ...
    def to_json(self) -> str: ...
    def __reduce__(self) -> tuple[type[LintFileReport], tuple[str, list[LintDiagnostic]]]: ...

@final
class LintResult:
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __new__(cls, canonical: Any) -> LintResult: ...
    @property
    def version(self) -> int: ...
    @property
    def files(self) -> list[LintFileReport]: ...
    @property
    def truncated(self) -> bool: ...
    @property
    def lint_warnings(self) -> list[str]: ...
    def to_dict(self) -> Any: ...
    def to_json(self) -> str: ...
    def __reduce__(self) -> tuple[type[LintResult], tuple[Any]]: ...

def compile(
    source: str,
    *,
    vars: _Vars | None = None,
    base_path: _Path | None = None,
    source_map: bool = False,
    sources_content: bool = False,
) -> CompileResult: ...
def compile_file(
    path: _Path,
    *,
    vars: _Vars | None = None,
    source_map: bool = False,
    sources_content: bool = False,
) -> CompileResult: ...
def compile_virtual(
    modules: _Modules,
    entry: str,
    *,
    vars: _Vars | None = None,
    source_map: bool = False,
    sources_content: bool = False,
) -> CompileResult: ...
def check(
    source: str,
    *,
    vars: _Vars | None = None,
    base_path: _Path | None = None,
    source_map: None = None,
    sources_content: None = None,
) -> CheckResult: ...
def check_file(path: _Path, *, vars: _Vars | None = None) -> CheckResult: ...
def check_virtual(modules: _Modules, entry: str, *, vars: _Vars | None = None) -> CheckResult: ...
def scan_imports(source: str, /) -> list[str]: ...
def lint(
    source: str,
    *,
    vars: _Vars | None = None,
    base_path: _Path | None = None,
    rules: _Rules | None = None,
) -> LintResult: ...
def lint_file(
    path: _Path, *, vars: _Vars | None = None, rules: _Rules | None = None
) -> LintResult: ...
def lint_virtual(
    modules: _Modules, entry: str, *, vars: _Vars | None = None, rules: _Rules | None = None
) -> LintResult: ...
