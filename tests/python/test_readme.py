"""The Python examples of README.md run as written, from the root of the
repository, and print exactly what their comments say they print."""

from __future__ import annotations

import contextlib
import io
import pathlib
import re
import tokenize

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BLOCKS = re.findall(r"^```python\n(.*?)^```$", (ROOT / "README.md").read_text(encoding="utf-8"),
                    re.MULTILINE | re.DOTALL)


def stated_output(block: str) -> list[str]:
    """The lines a block says it prints: the comment after a `print(...)` on
    its line, and the comment lines that follow a `# prints:` line."""
    comments = {token.start[0]: token for token in
                tokenize.generate_tokens(io.StringIO(block).readline)
                if token.type == tokenize.COMMENT}
    stated, listing = [], False
    for number, line in enumerate(block.splitlines(), start=1):
        comment = comments.get(number)
        text = comment.string.removeprefix("#").removeprefix(" ") if comment else ""
        code = line[:comment.start[1]].strip() if comment else line.strip()
        if comment and not code:
            if listing:
                stated.append(text)
            listing = listing or text == "prints:"
            continue
        listing = False
        if comment and code.startswith("print("):
            stated.append(text)
    return stated


def test_the_readme_has_python_examples():
    assert BLOCKS


@pytest.mark.parametrize("block", BLOCKS, ids=[f"block{i}" for i in range(len(BLOCKS))])
def test_a_readme_example_prints_what_its_comments_say(block, monkeypatch):
    monkeypatch.chdir(ROOT)
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        exec(compile(block, "README.md", "exec"), {"__name__": "readme"})
    assert printed.getvalue().splitlines() == stated_output(block)


def test_every_template_of_the_inheritance_example_compiles_as_an_entry(monkeypatch):
    # The section's rule is the compiler's: each template of its example,
    # the root, a direct child, one further down and the imported module,
    # compiles as the entry of a call.
    import quorvel

    block = next(block for block in BLOCKS if "@extends" in block)
    namespace: dict = {"__name__": "readme"}
    with contextlib.redirect_stdout(io.StringIO()):
        exec(compile(block, "README.md", "exec"), namespace)
    modules = namespace["modules"]
    for entry in modules:
        quorvel.compile_virtual(modules, entry)
