#!/usr/bin/env python3
"""Rebuilds the seed corpora of the fuzz targets (fuzz/corpus/<target>/) from
the project's own templates: the string literals of the C++ and Python tests
and the example templates.

Candidates are gathered for each target (templates for parse, lint and
compile, frontmatter texts for frontmatter, in-memory module tables joined
with "==> NAME" lines for compile), then libFuzzer's merge keeps only those
that add coverage, which keeps the committed corpora small. Needs the fuzz
build (`make fuzz FUZZ_SECONDS=0`, or configure with CXX=clang++ and
-DKYM_BUILD_FUZZ=ON):

    python3 fuzz/make_corpus.py [--build build-fuzz]
"""

import argparse
import ast
import hashlib
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
TARGETS = ("parse", "frontmatter", "compile", "lint")
MAX_SEED_BYTES = 64 * 1024
SEPARATOR = "==> "
DEFAULT_ENTRY = "main.kym"

CPP_LITERAL = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
CPP_ADJACENT = re.compile(r'(?:"(?:[^"\\\n]|\\.)*"\s*)+')
# {"name.kym", "text" "more text"} pairs of compile_table calls.
CPP_MODULE = re.compile(r'\{\s*"([^"\\\n]+\.(?:kym|md))"\s*,\s*((?:"(?:[^"\\\n]|\\.)*"\s*)+)\}')


CPP_ESCAPE = re.compile(r"\\(x[0-9a-fA-F]+|u[0-9a-fA-F]{4}|U[0-9a-fA-F]{8}|[0-7]{1,3}|.)", re.S)
SIMPLE_ESCAPES = {"n": b"\n", "t": b"\t", "r": b"\r", "a": b"\a", "b": b"\b", "f": b"\f",
                  "v": b"\v", "\\": b"\\", '"': b'"', "'": b"'", "?": b"?"}


def decode_cpp(literals: str) -> str | None:
    """The text of adjacent C++ string literals, or None when it is not UTF-8."""
    out = b""
    for body in CPP_LITERAL.findall(literals):
        pos = 0
        for match in CPP_ESCAPE.finditer(body):
            out += body[pos:match.start()].encode("utf-8")
            escape = match.group(1)
            if escape[0] == "x":
                out += bytes([int(escape[1:], 16) & 0xFF])
            elif escape[0] in "uU":
                out += chr(int(escape[1:], 16)).encode("utf-8", "surrogatepass")
            elif escape[0] in "01234567":
                out += bytes([int(escape, 8) & 0xFF])
            else:
                out += SIMPLE_ESCAPES.get(escape, escape.encode("utf-8"))
            pos = match.end()
        out += body[pos:].encode("utf-8")
    try:
        return out.decode("utf-8")
    except UnicodeDecodeError:
        return None


def is_template(text: str) -> bool:
    return "{{" in text or re.search(r"(^|\n)@[a-z]", text) is not None or text.startswith("---\n")


def frontmatter_of(text: str) -> str | None:
    if not text.startswith("---\n"):
        return None
    end = text.find("\n---", 3)
    return text[4:end + 1] if end >= 0 else None


def module_table_seed(table: dict[str, str]) -> str:
    entry = DEFAULT_ENTRY if DEFAULT_ENTRY in table else next(iter(table))
    parts = [] if entry == DEFAULT_ENTRY else [f"{SEPARATOR}{entry}\n"]
    parts.append(table[entry])
    for key, text in table.items():
        if key != entry:
            if parts and not parts[-1].endswith("\n"):
                parts.append("\n")
            parts.append(f"{SEPARATOR}{key}\n{text}")
    return "".join(parts)


class Candidates:
    def __init__(self):
        self.by_target = {target: set() for target in TARGETS}

    def add(self, target: str, text: str):
        if 0 < len(text.encode("utf-8", "surrogatepass")) <= MAX_SEED_BYTES:
            self.by_target[target].add(text)

    def add_text(self, text: str):
        if is_template(text):
            for target in ("parse", "lint", "compile"):
                self.add(target, text)
            frontmatter = frontmatter_of(text)
            if frontmatter:
                self.add("frontmatter", frontmatter)

    def add_table(self, table: dict[str, str]):
        self.add("compile", module_table_seed(table))
        for text in table.values():
            self.add_text(text)


def gather_cpp(path: pathlib.Path, candidates: Candidates):
    source = path.read_text(encoding="utf-8")
    for match in CPP_ADJACENT.finditer(source):
        text = decode_cpp(match.group(0))
        if text is None:
            continue
        candidates.add_text(text)
        if path.name == "frontmatter_test.cpp":
            candidates.add("frontmatter", text)
    # Consecutive module pairs make one table.
    table, last_end = {}, None
    for match in CPP_MODULE.finditer(source):
        if last_end is not None and source[last_end:match.start()].strip(" \n,") != "":
            if len(table) > 1:
                candidates.add_table(table)
            table = {}
        text = decode_cpp(match.group(2))
        if text is not None:
            table[match.group(1)] = text
        last_end = match.end()
    if len(table) > 1:
        candidates.add_table(table)


def gather_python(path: pathlib.Path, candidates: Candidates):
    tree = ast.parse(path.read_text(encoding="utf-8"))
    env = {}
    for statement in tree.body:  # module-level names, for the tables that use them
        if isinstance(statement, ast.Assign) and len(statement.targets) == 1 \
                and isinstance(statement.targets[0], ast.Name):
            try:
                env[statement.targets[0].id] = eval(  # noqa: S307 - the project's own tests
                    compile(ast.Expression(statement.value), str(path), "eval"),
                    {"__builtins__": {}}, env)
            except Exception:
                pass
    for node in ast.walk(tree):
        if isinstance(node, ast.Constant) and isinstance(node.value, str):
            candidates.add_text(node.value)
        elif isinstance(node, ast.Dict):
            try:
                value = eval(compile(ast.Expression(node), str(path), "eval"),  # noqa: S307
                             {"__builtins__": {}}, dict(env))
            except Exception:
                continue
            if value and all(isinstance(k, str) and isinstance(v, str) for k, v in value.items()):
                if all(k.endswith((".kym", ".md")) for k in value):
                    candidates.add_table(value)
    for value in env.values():
        if isinstance(value, str):
            candidates.add_text(value)


def gather() -> Candidates:
    candidates = Candidates()
    for path in sorted((ROOT / "tests").rglob("*.cpp")):
        gather_cpp(path, candidates)
    for path in sorted((ROOT / "tests").rglob("*.py")):
        gather_python(path, candidates)
    for path in sorted((ROOT / "examples").rglob("*.kym")):
        candidates.add_text(path.read_text(encoding="utf-8"))
    return candidates


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build-fuzz", help="the fuzz build directory")
    args = parser.parse_args()
    build = (ROOT / args.build).resolve()
    candidates = gather()
    with tempfile.TemporaryDirectory() as raw:
        for target in TARGETS:
            fuzzer = build / "fuzz" / f"{target}_fuzzer"
            if not fuzzer.is_file():
                print(f"missing {fuzzer}: build the fuzz targets first", file=sys.stderr)
                return 1
            raw_dir = pathlib.Path(raw) / target
            raw_dir.mkdir()
            for text in candidates.by_target[target]:
                data = text.encode("utf-8", "surrogatepass")
                (raw_dir / hashlib.sha1(data).hexdigest()).write_bytes(data)
            corpus = ROOT / "fuzz" / "corpus" / target
            shutil.rmtree(corpus, ignore_errors=True)
            corpus.mkdir(parents=True)
            subprocess.run([str(fuzzer), "-merge=1", "-rss_limit_mb=2048", "-timeout=10",
                            str(corpus), str(raw_dir)],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            kept = sum(1 for _ in corpus.iterdir())
            size = sum(p.stat().st_size for p in corpus.iterdir())
            print(f"{target}: {len(candidates.by_target[target])} candidates, "
                  f"{kept} kept ({size} bytes)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
