"""Compiles every template in this directory and prints each result, then
lints a draft and prints its findings.

Run by `make run` with the installed `quorvel` package. Modules under
`partials/` are only imported by the templates, never compiled on their own.
A template that fails to compile is reported with its error code and message,
and the run goes on with the next one; the exit status tells whether all
templates compiled and the draft could be linted (its findings are expected:
it is written to show them).
"""

from __future__ import annotations

import sys
from pathlib import Path

import quorvel

EXAMPLES = Path(__file__).resolve().parent
DRAFT = EXAMPLES / "drafts" / "welcome.kym"


def show(result: quorvel.CompileResult) -> None:
    if result.kind == "messages":
        for message in result.messages:
            print(f"[{message.role}]")
            print(message.content)
            print()
    else:
        print(result.output, end="" if result.output.endswith("\n") else "\n")
    for dependency in result.dependencies:
        print(f"  imports: {dependency}")
    for warning in result.warnings:
        print(f"  warning: {warning}")


def show_findings(result: quorvel.LintResult, source: bytes) -> None:
    for report in result.files:
        for finding in report.diagnostics:
            where = report.file
            if finding.span is not None:
                # Spans are byte offsets into the file's bytes as given.
                line = source.count(b"\n", 0, finding.span.offset) + 1
                where += f":{line}"
            fix = " (fixable)" if finding.fixable else ""
            print(f"{where}: {finding.severity} [{finding.rule}] {finding.message}{fix}")
            if finding.help:
                print(f"  help: {finding.help}")
    if not result.files:
        print("no findings")
    for warning in result.lint_warnings:
        print(f"  warning: {warning}")


def lint_draft() -> bool:
    print(f"== lint {DRAFT.relative_to(EXAMPLES)}")
    try:
        result = quorvel.lint_file(DRAFT)
    except quorvel.KymError as error:
        print(f"could not lint {DRAFT.name}: [{error.code}] {error.message}")
        return False
    show_findings(result, DRAFT.read_bytes())
    return True


def main() -> int:
    failures = 0
    for template in sorted(EXAMPLES.glob("*.kym")):
        print(f"== {template.name}")
        try:
            result = quorvel.compile_file(template)
        except quorvel.KymError as error:
            failures += 1
            print(f"could not compile {template.name}: [{error.code}] {error.message}")
            continue
        show(result)
    if not lint_draft():
        failures += 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
