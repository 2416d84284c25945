"""Figures for the cost of the Python binding around the core.

Run with the installed package, e.g. `.venv/bin/python bench/python_binding_bench.py`.
It reports, and never asserts:
  * converting `vars` of 100000 items, against a compile of a template that
    loops over them;
  * reading `CompileResult.output` of a 10 MB result;
  * the throughput of 8 threads against one, for work that runs with the
    interpreter lock released (compiles when the pipeline is built, else the
    import scan).
"""

from __future__ import annotations

import concurrent.futures
import time

import quorvel

ITEMS = 100000
OUTPUT_BYTES = 10 * 1024 * 1024
THREADS = 8


def best_of(runs: int, function) -> float:
    best = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        function()
        best = min(best, time.perf_counter() - start)
    return best


def attempt(function):
    try:
        return function()
    except quorvel.KymError as error:
        return error


def pipeline_built() -> bool:
    outcome = attempt(lambda: quorvel.check(""))
    return not (isinstance(outcome, quorvel.KymError) and outcome.code == "kym::internal")


def bench_vars(built: bool) -> None:
    items = [{"name": f"item {i}", "n": i} for i in range(ITEMS)]
    source = "@for item in items:\n{{ item.name }}\n@end\n"
    # With an empty-source check the core does almost nothing, so the time
    # is the conversion of the variables.
    convert = best_of(5, lambda: attempt(lambda: quorvel.check("", vars={"items": items})))
    print(f"vars of {ITEMS} items: conversion {convert * 1e3:.1f} ms")
    if built:
        compile_time = best_of(3, lambda: quorvel.compile(source, vars={"items": items}))
        print(f"  compile looping over them: {compile_time * 1e3:.1f} ms "
              f"(conversion {convert / compile_time:.0%} of it)")


def bench_output() -> None:
    result = quorvel.CompileResult({"kind": "markdown", "output": "x" * OUTPUT_BYTES})
    read = best_of(5, lambda: result.output)
    print(f"reading a {OUTPUT_BYTES >> 20} MB output: {read * 1e3:.2f} ms")
    if pipeline_built():
        source = "x" * (OUTPUT_BYTES - 1) + "\n"
        compile_time = best_of(3, lambda: quorvel.compile(source))
        print(f"  compiling it: {compile_time * 1e3:.1f} ms "
              f"(reading {read / compile_time:.0%} of it)")


def bench_threads(built: bool) -> None:
    line = 'text {{ value }} and more text\n@import "./m.kym"\n'
    source = line * 20000
    if built:
        work, label = (lambda: quorvel.check(source, vars={"value": 1})), "check"
    else:
        work, label = (lambda: attempt(lambda: quorvel.scan_imports(source))), "scan_imports"
    calls = THREADS * 4
    serial = best_of(2, lambda: [work() for _ in range(calls)])
    with concurrent.futures.ThreadPoolExecutor(max_workers=THREADS) as pool:
        parallel = best_of(2, lambda: list(pool.map(lambda _: work(), range(calls))))
    print(f"{calls} calls of {label}: 1 thread {serial * 1e3:.0f} ms, "
          f"{THREADS} threads {parallel * 1e3:.0f} ms ({serial / parallel:.1f}x)")


def main() -> None:
    built = pipeline_built()
    if not built:
        print("(the compile pipeline is not part of this build: compile figures are skipped)")
    bench_vars(built)
    bench_output()
    bench_threads(built)


if __name__ == "__main__":
    main()
