"""Compiles every template in this directory and prints each result.

Run by `make run` with the installed `quorvel` package. Modules under
`partials/` are only imported by the templates, never compiled on their own.
A template that fails to compile is reported with its error code and message,
and the run goes on with the next one; the exit status tells whether all
templates compiled.
"""

from __future__ import annotations

import sys
from pathlib import Path

import quorvel

EXAMPLES = Path(__file__).resolve().parent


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
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
