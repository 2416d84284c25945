"""Figures for the cost of the Python binding around the core.

Run with the installed package, e.g. `.venv/bin/python bench/python_binding_bench.py`.
It reports, and never asserts:
  * converting `vars` of 100000 items, against a compile of a template that
    loops over them, and of 10000 three-key rows, against a compile that
    renders them; a compile of almost nothing with 100000 three-key rows as
    `vars` (the conversion and release of the rows; short names and long),
    beside `json.dumps` of the same rows for scale;
  * reading `CompileResult.output` of a 10 MB result, against compiling it,
    and 10 MB of Markdown compiled, alone and up to its canonical document,
    and that document's text made again, on one thread and on several;
  * the throughput of 8 threads against one for compiles (source text with
    file imports, files, in-memory tables), checks and the import scan, all
    of which run with the interpreter lock released.
"""

from __future__ import annotations

import concurrent.futures
import gc
import hashlib
import itertools
import json
import os
import pathlib
import resource
import statistics
import tempfile
import time

import quorvel

ITEMS = 100000
OUTPUT_BYTES = 10 * 1024 * 1024
THREADS = 8
CALLS = THREADS * 4

PART = """@define row(item):
- **{{ upper(item.name) }}** ({{ item.n }}): {{ join(split(item.tags, ","), " / ") }}
@end
"""
MAIN = """---
title: Inventory
---
@import "./part.kym" as p
# {{ title }}
@for item in items:
{{ p.row(item) }}
@end
"""
ROWS = [{"name": f"item {i}", "n": i, "tags": "a,b,c"} for i in range(2000)]


def best_of(runs: int, function) -> float:
    best = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        function()
        best = min(best, time.perf_counter() - start)
    return best


def median_of(runs: int, function) -> float:
    """The median time of `runs` calls, the cyclic collector paused while
    each is timed (as timeit does)."""
    spent = []
    for _ in range(runs):
        gc.collect()
        gc.disable()
        try:
            start = time.perf_counter()
            function()
            spent.append(time.perf_counter() - start)
        finally:
            gc.enable()
    return statistics.median(spent)


def bench_rows() -> None:
    # Names up to 14 bytes are kept inside their values; longer ones are copied.
    for kind, name, price in (("integer", "item {}", lambda i: i),
                              ("float", "item {}", lambda i: i / 4),
                              ("integer", "item number {} of the list", lambda i: i)):
        rows = [{"name": name.format(i), "price": price(i), "active": i % 3 != 0}
                for i in range(ITEMS)]
        convert = median_of(15, lambda: quorvel.compile("x", vars={"items": rows}))
        dumps = median_of(7, lambda: json.dumps(rows))
        print(f"vars of {ITEMS} three-key rows, {kind} prices, names like {rows[-1]['name']!r}: "
              f"compile('x') {convert * 1e3:.1f} ms (median); json.dumps of the rows "
              f"{dumps * 1e3:.1f} ms")


def bench_vars() -> None:
    items = [{"name": f"item {i}", "n": i} for i in range(ITEMS)]
    source = "@for item in items:\n{{ item.name }}\n@end\n"
    # An empty source makes the core do almost nothing, so this is the
    # conversion of the variables.
    convert = best_of(5, lambda: quorvel.check("", vars={"items": items}))
    compile_time = best_of(3, lambda: quorvel.compile(source, vars={"items": items}))
    print(f"vars of {ITEMS} items: conversion {convert * 1e3:.1f} ms; compile looping over "
          f"them {compile_time * 1e3:.1f} ms (conversion {convert / compile_time:.0%} of it)")
    # The conversion holds the interpreter lock: its share of a call that
    # renders the rows bounds what threads can gain.
    rows = {"rows": [{"name": f"item {i}", "price": i, "active": i % 3 != 0}
                     for i in range(ITEMS // 10)]}
    source = ("@for row in rows:\n@if row.active:\n- {{ row.name }}: {{ row.price }}\n@else:\n"
              "- {{ row.name }} (inactive)\n@end\n@end\n")
    convert = median_of(31, lambda: quorvel.compile("x", vars=rows))
    compile_time = median_of(31, lambda: quorvel.compile(source, vars=rows))
    print(f"vars of {ITEMS // 10} three-key rows: compile('x') {convert * 1e3:.2f} ms; compile "
          f"rendering them {compile_time * 1e3:.2f} ms (conversion {convert / compile_time:.0%} "
          f"of it, medians)")


def bench_output() -> None:
    source = "x" * (OUTPUT_BYTES - 1) + "\n"
    result = quorvel.compile(source)
    read = best_of(5, lambda: result.output)
    compile_time = best_of(3, lambda: quorvel.compile(source))
    print(f"{OUTPUT_BYTES >> 20} MB output: compile {compile_time * 1e3:.1f} ms, reading "
          f"CompileResult.output {read * 1e3:.2f} ms ({read / compile_time:.0%} of it)")
    # Markdown lines, whose line feeds the canonical document escapes; each
    # call's large buffers are fresh memory unless something keeps them, so
    # the page faults of a call are reported beside its time.
    unit = "## Section\n\nPlain prose with *emphasis*, `code` and a [link](https://x.org).\n\n"
    source = unit * (OUTPUT_BYTES // len(unit))
    result = quorvel.compile(source)
    pools = itertools.cycle([concurrent.futures.ThreadPoolExecutor(1) for _ in range(THREADS)])
    for label, work in (("compile", lambda: quorvel.compile(source)),
                        ("compile + to_json()", lambda: quorvel.compile(source).to_json()),
                        ("to_json() of its result", result.to_json),
                        (f"to_json() of its result on {THREADS} threads in turn",
                         lambda: next(pools).submit(result.to_json).result())):
        for _ in range(THREADS):  # every thread has made one before
            work()
        faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
        spent = median_of(9, work)
        faults = (resource.getrusage(resource.RUSAGE_SELF).ru_minflt - faults) / 9
        print(f"{len(source) / (1 << 20):.1f} MB of Markdown, {label}: {spent * 1e3:.1f} ms "
              f"(median), {faults:.0f} page faults a call")
    for _ in range(THREADS):
        next(pools).shutdown()


def throughput(label: str, work) -> None:
    work()  # fails loudly before timing anything
    serial = best_of(3, lambda: [work() for _ in range(CALLS)])
    with concurrent.futures.ThreadPoolExecutor(max_workers=THREADS) as pool:
        parallel = best_of(3, lambda: list(pool.map(lambda _: work(), range(CALLS))))
    print(f"  {label:<16} 1 thread {serial * 1e3:7.1f} ms, {THREADS} threads "
          f"{parallel * 1e3:7.1f} ms ({serial / parallel:.1f}x)")


def bench_threads(root: pathlib.Path) -> None:
    vars = {"items": ROWS}
    modules = {"main.kym": MAIN, "part.kym": PART}
    print(f"{CALLS} calls each, {len(ROWS)} rows rendered through an imported function:")
    # What this machine gives any work that releases the lock, for scale.
    block = b"x" * (4 << 20)
    throughput("(sha256, 4 MB)", lambda: hashlib.sha256(block).digest())
    throughput("compile", lambda: quorvel.compile(MAIN, vars=vars, base_path=root))
    throughput("compile+map", lambda: quorvel.compile(MAIN, vars=vars, base_path=root,
                                                      source_map=True))
    throughput("compile_file", lambda: quorvel.compile_file(root / "main.kym", vars=vars))
    throughput("compile_virtual", lambda: quorvel.compile_virtual(modules, "main.kym",
                                                                  vars=vars))
    throughput("check", lambda: quorvel.check(MAIN, vars=vars, base_path=root))
    scanned = ('text {{ value }} and more text\n@import "./m.kym"\n') * 20000
    throughput("scan_imports", lambda: quorvel.scan_imports(scanned))


def main() -> None:
    # The machine may be shared: the load tells how far to trust the figures.
    print("load average: " + ", ".join(f"{load:.1f}" for load in os.getloadavg()))
    bench_rows()
    bench_vars()
    bench_output()
    with tempfile.TemporaryDirectory() as directory:
        root = pathlib.Path(directory)
        (root / ".kymroot").write_text("")
        (root / "main.kym").write_text(MAIN)
        (root / "part.kym").write_text(PART)
        bench_threads(root)


if __name__ == "__main__":
    main()
