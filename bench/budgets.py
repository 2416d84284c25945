"""How long each budget of a compile takes to run out: one row per budget,
driven to its limit by the most expensive shape we know for it.

Run with `make bench`, or `.venv/bin/python bench/budgets.py [--only steps,processed]`
once the package is installed. Every budget promises that a call ends within
seconds, with a result or a `KymError` ("kym::resource_limit", its message
naming the budget); each row builds its input, then times one call of the
Python API until the budget refuses, in a child process of its own (so that
its memory is given back, and a shape that ran away is stopped at the
timeout instead of holding up the rest). The seconds are the call's alone,
the conversion of `vars` included, the building of the input in Python not.

This script reports figures; it asserts nothing and exits 0 whatever it
measures (a row that ends otherwise than its budget says so in its place).
"""

from __future__ import annotations

import argparse
import atexit
import dataclasses
import json
import os
import platform
import resource
import shutil
import subprocess
import sys
import tempfile
import time
from typing import Callable

import quorvel

TIMEOUT = 120


def nested(depth: int, leaf: object) -> object:
    """`depth` objects nested one in the next under the key "a"."""
    for _ in range(depth):
        leaf = {"a": leaf}
    return leaf


def in_loops(body: str, outer: int, inner: int) -> str:
    """`body` inside two nested loops of `outer` and `inner` items."""
    return f"@for i in outer:\n@for j in inner:\n{body}@end\n@end\n"


def loop_vars(outer: int, inner: int, **more: object) -> dict:
    return {"outer": list(range(outer)), "inner": list(range(inner)), **more}


# ---- Shapes: each gives the call to time, its input built ----------------------

def nesting() -> Callable[[], object]:
    # 128 nested calls, each nesting 63 blocks: 8576 levels asked for.
    source = "".join(
        f"@define f{i}():\n" + "@if x:\n" * 63
        + (f"{{{{ f{i + 1}() }}}}\n" if i < 127 else "end\n") + "@end\n" * 63 + "@end\n"
        for i in reversed(range(128)))
    return lambda: quorvel.compile(source + "{{ f0() }}\n", vars={"x": True})


def define_calls() -> Callable[[], object]:
    # Each call doubles below a chain 100 calls deep, where every call checks
    # the calls in progress for recursion.
    chain = "".join(f"@define g{i}():\n{{{{ g{i + 1}() }}}}\n@end\n" for i in range(100))
    doubling = "".join(
        f"@define f{i}():\n"
        + (f"@if f{i + 1}():\n@end\n@if f{i + 1}():\n@end\n" if i < 26 else "x\n") + "@end\n"
        for i in reversed(range(27)))
    source = chain + "@define g100():\n{{ f0() }}\n@end\n" + doubling + "{{ g0() }}\n"
    return lambda: quorvel.compile(source)


def loop_iterations() -> Callable[[], object]:
    # Key-value loops: each iteration binds a key copied from the object.
    source = "@for i in outer:\n@for k, v in o:\n@end\n@end\n"
    data = {"outer": list(range(100_000)), "o": {f"key{i}": i for i in range(10)}}
    return lambda: quorvel.compile(source, vars=data)


def render_steps() -> Callable[[], object]:
    # Loops over an empty list: a frame and a loop set up for each node.
    source = in_loops("@for k in e:\n@end\n" * 60, 1000, 1000)
    data = loop_vars(1000, 1000, e=[])
    return lambda: quorvel.compile(source, vars=data)


def processed_bytes() -> Callable[[], object]:
    # Two equal objects of a million members compared in a loop: each member
    # a search of the other object.
    a = {f"k{i}": i for i in range(1_000_000)}
    data = {"xs": list(range(100_000)), "a": a, "b": dict(a)}
    return lambda: quorvel.compile("@for i in xs:\n@if a == b:\n@end\n@end\n", vars=data)


def shared_walk() -> Callable[[], object]:
    # Two lists of 8 references to the list below, 13 levels over 8
    # numbers: a few KB of Python, 8^14 leaves to compare written out.
    def tree() -> object:
        level: object = list(range(8))
        for _ in range(13):
            level = [level] * 8
        return level
    data = {"a": tree(), "b": tree()}
    return lambda: quorvel.compile("@if a == b:\n@end\n", vars=data)


def held_bytes() -> Callable[[], object]:
    # A call of 60 arguments, each the 50 MB text of another call.
    params = ", ".join(f"p{i}" for i in range(60))
    source = ("@define g():\n@for a in xs:\n" + "y" * 1999 + "\n@end\n@end\n"
              f"@define f({params}):\n{{{{ length(p59) }}}}\n@end\n"
              f"{{{{ f({', '.join(['g()'] * 60)}) }}}}\n")
    return lambda: quorvel.compile(source, vars={"xs": list(range(25_000))})


def loaded_source() -> Callable[[], object]:
    # Files of 10 MB of empty `@define`s, each parsed and kept, imported
    # until the sources loaded pass the budget.
    module = "".join(f"@define f{i}():\n@end\n" for i in range(430_000))
    root = tempfile.mkdtemp(prefix="kym-budgets-")
    atexit.register(shutil.rmtree, root, True)
    open(os.path.join(root, ".kymroot"), "w").close()
    for i in range(7):
        with open(os.path.join(root, f"m{i}.kym"), "w") as out:
            out.write(module)
    main = os.path.join(root, "main.kym")
    with open(main, "w") as out:
        out.write("".join(f'@import "./m{i}.kym" as m{i}\n' for i in range(7)) + "done\n")
    return lambda: quorvel.compile_file(main)


def vars_values() -> Callable[[], object]:
    # Many small objects, each a table and an entry: about 13 million fit.
    data = {"r": [{"a": i} for i in range(16_000_000)]}
    return lambda: quorvel.compile("{{ length(r) }}", vars=data)


@dataclasses.dataclass(frozen=True)
class Row:
    id: str
    budget: str
    shape: str
    make: Callable[[], Callable[[], object]]


ROWS = [
    Row("nesting", "nesting (1536 levels)", "128 nested calls, each nesting 63 @if", nesting),
    Row("calls", "@define calls (1000000)", "calls doubling under a chain of 100 calls",
        define_calls),
    Row("iterations", "@for iterations (1000000)",
        "key-value loops of 10 entries in a 100000-item loop", loop_iterations),
    Row("steps", "render steps (50000000)", "60 loops over an empty list, 1000x1000 times",
        render_steps),
    Row("processed", "processed bytes (1073741824)",
        "@if a == b, two equal objects of 1000000 members, in a loop", processed_bytes),
    Row("walk", "processed bytes (1073741824)",
        "@if a == b, two lists of 8 copies of a list, 13 levels deep", shared_walk),
    Row("held", "held bytes (1073741824)", "60 call arguments of 50 MB of rendered text",
        held_bytes),
    Row("source", "loaded source (67108864 bytes)",
        "files of 430000 empty @define (10 MB), 7 imported", loaded_source),
    Row("vars", "values from vars (1073741824 bytes)",
        "a list of 16000000 one-member objects", vars_values),
]
ROWS_BY_ID = {row.id: row for row in ROWS}


# ---- The child ------------------------------------------------------------------

def child(row_id: str) -> None:
    call = ROWS_BY_ID[row_id].make()
    started = time.perf_counter()
    try:
        call()
        outcome = {"outcome": "compiled"}
    except quorvel.KymError as refused:
        outcome = {"outcome": refused.code, "message": refused.message}
    except MemoryError:
        outcome = {"outcome": "MemoryError"}
    outcome["seconds"] = time.perf_counter() - started
    outcome["peak_mb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024
    print(json.dumps(outcome))


# ---- The table ------------------------------------------------------------------

def run_row(row: Row) -> dict:
    try:
        done = subprocess.run([sys.executable, __file__, "--child", row.id], capture_output=True,
                              text=True, timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        return {"outcome": f"still running after {TIMEOUT} s"}
    if done.returncode != 0 or not done.stdout.strip():
        return {"outcome": f"child failed ({done.returncode}): {done.stderr.strip()[-200:]}"}
    return json.loads(done.stdout.strip().splitlines()[-1])


def main() -> None:
    if len(sys.argv) == 3 and sys.argv[1] == "--child":
        child(sys.argv[2])
        return
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--only", default=",".join(ROWS_BY_ID), metavar="ID,...",
                        help=f"the rows to run (default: all of {', '.join(ROWS_BY_ID)})")
    args = parser.parse_args()
    asked = [name.strip() for name in args.only.split(",") if name.strip()]
    unknown = [name for name in asked if name not in ROWS_BY_ID]
    if unknown:
        parser.error(f"unknown row {', '.join(unknown)} (known: {', '.join(ROWS_BY_ID)})")

    load = os.getloadavg()
    print(f"budgets of one compile run out: Python {platform.python_version()}, "
          f"{os.cpu_count()} CPUs, load average {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}; "
          f"one call each, in a child process")
    print(f"| {'budget':<36} | {'shape':<60} | {'seconds':>7} | {'peak MB':>7} | outcome")
    print(f"|{'-' * 38}|{'-' * 62}|{'-' * 9}|{'-' * 9}|{'-' * 9}")
    for row in (ROWS_BY_ID[name] for name in ROWS_BY_ID if name in asked):
        outcome = run_row(row)
        seconds = f"{outcome['seconds']:7.2f}" if "seconds" in outcome else f"{'-':>7}"
        peak = f"{outcome['peak_mb']:7d}" if "peak_mb" in outcome else f"{'-':>7}"
        said = outcome["outcome"]
        if "message" in outcome:
            said += ": " + outcome["message"]
        print(f"| {row.budget:<36} | {row.shape:<60} | {seconds} | {peak} | {said}", flush=True)


if __name__ == "__main__":
    main()
