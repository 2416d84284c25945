"""quorvel beside Jinja2 on the same workloads, in one process.

Run with `make bench`, or `.venv/bin/python bench/peers.py [--runs N] [--only W1,W3]`
once the package and Debian's python3-jinja2 are installed. Each workload is
written once in KYM and once in Jinja2; both outputs are compared before
anything is timed, then each figure is the median of N runs:

  * quorvel: one call of the Python API, which parses every template, converts
    `vars` and renders, every time (it keeps nothing between calls);
  * Jinja2 from source: a new Environment, `from_string`/`get_template` and
    `render` in every run;
  * Jinja2 cached: `render` of a template compiled once beforehand.

The ratios are Jinja2's time over quorvel's: above 1, quorvel is faster.
W6 reports the throughput of 8 threads relative to one thread instead,
beside a reference call that holds the interpreter lock for almost none of
its time: the most the machine gives 8 threads while the figures are taken.
This script reports figures; it asserts nothing and exits 0 whatever it
measures, also when a workload fails (the failure is printed in its place).
"""

from __future__ import annotations

import argparse
import concurrent.futures
import gc
import hashlib
import math
import os
import pathlib
import platform
import statistics
import tempfile
import time
from typing import Callable

import jinja2

import quorvel

ROWS = 100000
MODULES = 200
BLOCKS = 20
PLAIN_BYTES = 10 * 1024 * 1024
THREADS = 8
THREAD_SPAN = 0.25
THREAD_ROWS = 10000
SMALL_ROWS = 100


def rows(count: int) -> list[dict]:
    # Integer prices: both engines then print the same digits ("3", not "3.0").
    return [{"name": f"item {i}", "price": i, "active": i % 3 != 0} for i in range(count)]


def jinja_env(**kwargs) -> jinja2.Environment:
    # trim_blocks drops the line feed after a tag line, as a KYM directive line
    # leaves none behind; keep_trailing_newline keeps the template's last one.
    return jinja2.Environment(trim_blocks=True, keep_trailing_newline=True, **kwargs)


MIN_RUN_SECONDS = 0.02


def medians(runs: int, *works: Callable[[], object]) -> list[float]:
    """The median time of one call of each work over `runs` runs. The runs are
    interleaved (each work once, then each again), so that a change in the
    load of the machine falls on every work alike. A run of a quick work makes
    enough calls to last about MIN_RUN_SECONDS and counts their mean, so that
    timer overhead and one cold start do not decide the figure. As timeit
    does, the cyclic garbage collector is paused while a run is timed, so a
    collection that earlier garbage started is charged to no one."""
    calls = []
    for work in works:
        start = time.perf_counter()
        work()
        once = time.perf_counter() - start
        calls.append(max(1, min(1000, int(MIN_RUN_SECONDS / max(once, 1e-7)))))
    times: list[list[float]] = [[] for _ in works]
    for _ in range(runs):
        for work, count, spent in zip(works, calls, times):
            gc.collect()
            gc.disable()
            try:
                start = time.perf_counter()
                for _ in range(count):
                    work()
                spent.append((time.perf_counter() - start) / count)
            finally:
                gc.enable()
    return [statistics.median(spent) for spent in times]


def first_difference(left: str, right: str) -> str:
    index = next((i for i, (a, b) in enumerate(zip(left, right)) if a != b),
                 min(len(left), len(right)))
    return (f"lengths {len(left)} and {len(right)}, first difference at {index}: "
            f"{left[index:index + 40]!r} vs {right[index:index + 40]!r}")


def same_text(label: str, kym: str, jinja: str) -> bool:
    if kym == jinja:
        return True
    print(f"  ! {label}: quorvel and Jinja2 outputs differ ({first_difference(kym, jinja)})")
    return False


def ms(seconds: float) -> str:
    return f"{seconds * 1e3:11.1f} ms" if seconds >= 0.01 else f"{seconds * 1e3:11.3f} ms"


def ratio(jinja: float, kym: float) -> str:
    value = jinja / kym
    return f"{value:8.2f}x" if value >= 0.1 else f"{value:8.4f}x"


def unchanged(text: str) -> str:
    return text


def print_row(label: str, q: float, source: float, warm: float, agree: bool) -> None:
    print(f"| {label:<34} |{ms(q)} |{ms(source)} |{ms(warm)} |{ratio(source, q)} |"
          f"{ratio(warm, q)} |{'' if agree else '  (outputs differ)'}")


def jinja_agrees(label: str, expected: str, from_source: Callable[[], str],
                 cached: Callable[[], str], view: Callable[[str], str] = unchanged) -> bool:
    """Compares both Jinja2 outputs, seen through `view`, with quorvel's."""
    return all([same_text(f"{label} (Jinja2 from source)", expected, view(from_source())),
                same_text(f"{label} (Jinja2 cached)", expected, view(cached()))])


def row(label: str, runs: int, kym: Callable[[], str], from_source: Callable[[], str],
        cached: Callable[[], str], kym_view: Callable[[str], str] = unchanged,
        jinja_view: Callable[[str], str] = unchanged) -> float:
    """Compares the outputs, times the three routes and prints one table row;
    gives quorvel's figure. The views normalise an output for the comparison
    only, where a workload says why it must."""
    agree = jinja_agrees(label, kym_view(kym()), from_source, cached, jinja_view)
    q, source, warm = medians(runs, kym, from_source, cached)
    print_row(label, q, source, warm, agree)
    return q


def header() -> None:
    print(f"| {'workload':<34} |{'quorvel':>14} |{'Jinja2 source':>14} |"
          f"{'Jinja2 cached':>14} |{'source/q':>9} |{'cached/q':>9} |")
    print(f"|{'-' * 36}|{'-' * 15}|{'-' * 15}|{'-' * 15}|{'-' * 10}|{'-' * 10}|")


W1_KYM = """@for row in rows:
@if row.active:
- {{ row.name }}: {{ row.price }}
@else:
- {{ row.name }} (inactive)
@end
@end
"""
W1_JINJA = """{% for row in rows %}
{% if row.active %}
- {{ row.name }}: {{ row.price }}
{% else %}
- {{ row.name }} (inactive)
{% endif %}
{% endfor %}
"""

# A KYM function's result is its body trimmed; the Jinja2 macro is written on
# one line so that it returns the same text.
W2_KYM = """@define line(name, price):
{{ name }} costs {{ price }}
@end
@for row in rows:
{{ line(row.name, row.price) }}
@end
"""
W2_JINJA = """{% macro line(name, price) %}{{ name }} costs {{ price }}{% endmacro %}
{% for row in rows %}
{{ line(row.name, row.price) }}
{% endfor %}
"""


def render_rows(label: str, runs: int, kym_source: str, jinja_source: str, data: list) -> None:
    vars = {"rows": data}
    template = jinja_env().from_string(jinja_source)
    row(label, runs,
        lambda: quorvel.compile(kym_source, vars=vars).output,
        lambda: jinja_env().from_string(jinja_source).render(vars),
        lambda: template.render(vars))


def w1(runs: int) -> None:
    render_rows(f"W1 {ROWS}-row @for/@if", runs, W1_KYM, W1_JINJA, rows(ROWS))


def w2(runs: int) -> None:
    render_rows(f"W2 {ROWS} @define calls", runs, W2_KYM, W2_JINJA, rows(ROWS))


def w3_templates() -> tuple[dict[str, str], dict[str, str]]:
    """An entry importing one function from each of 200 modules and calling each."""
    kym: dict[str, str] = {}
    jinja: dict[str, str] = {}
    kym_entry = []
    jinja_entry = []
    for i in range(MODULES):
        kym[f"lib/m{i}.kym"] = (f"@export f{i}\n@define f{i}(x):\n"
                                f"module m{i} says {{{{ x }}}}\n@end\n")
        jinja[f"lib/m{i}.j2"] = (f"{{% macro f{i}(x) %}}module m{i} says {{{{ x }}}}"
                                 f"{{% endmacro %}}\n")
        kym_entry.append(f'@import {{ f{i} }} from "./lib/m{i}.kym"\n')
        jinja_entry.append(f'{{% from "lib/m{i}.j2" import f{i} %}}\n')
    for i in range(MODULES):
        kym_entry.append(f'- {{{{ f{i}("hi") }}}}\n')
        jinja_entry.append(f'- {{{{ f{i}("hi") }}}}\n')
    kym["main.kym"] = "".join(kym_entry)
    jinja["main.j2"] = "".join(jinja_entry)
    return kym, jinja


def fresh_render(loader: jinja2.BaseLoader) -> str:
    return jinja_env(loader=loader).get_template("main.j2").render()


def compiled_once(loader: jinja2.BaseLoader) -> jinja2.Template:
    # Jinja2's best case: with auto_reload off, a cached template and the
    # templates it imports or extends are never checked against their source.
    template = jinja_env(loader=loader, auto_reload=False).get_template("main.j2")
    template.render()  # loads what it imports or extends into the cache
    return template


def w3(runs: int) -> None:
    kym, jinja = w3_templates()
    row(f"W3 {MODULES} imports, in memory", runs,
        lambda: quorvel.compile_virtual(kym, "main.kym").output,
        lambda: fresh_render(jinja2.DictLoader(jinja)),
        compiled_once(jinja2.DictLoader(jinja)).render)
    with tempfile.TemporaryDirectory() as directory:
        root = pathlib.Path(directory)
        (root / ".kymroot").write_text("")
        for name, text in {**kym, **jinja}.items():
            (root / name).parent.mkdir(parents=True, exist_ok=True)
            (root / name).write_text(text)
        entry = root / "main.kym"
        q = row(f"W3 {MODULES} imports, files", runs,
                lambda: quorvel.compile_file(entry).output,
                lambda: fresh_render(jinja2.FileSystemLoader(directory)),
                compiled_once(jinja2.FileSystemLoader(directory)).render)
        # Jinja2's default, which checks the time stamp of every file on each render.
        default = jinja_env(loader=jinja2.FileSystemLoader(directory)).get_template("main.j2")
        default.render()
        [reloading] = medians(runs, default.render)
        print(f"| {'  same, Jinja2 with auto_reload on':<34} |{'':>14} |{'':>14} |"
              f"{ms(reloading)} |{'':>9} |{ratio(reloading, q)} |")


def plain_markdown() -> str:
    unit = ("## Section\n\nPlain prose with *emphasis*, `code` and a [link](https://example.com)"
            " that runs on for a while like real documentation does.\n- an item\n"
            "- another item\n\n")
    return unit * (PLAIN_BYTES // len(unit))


def normalise_end(text: str) -> str:
    # quorvel ends its Markdown output with exactly one line feed (trailing
    # white space removed); Jinja2 gives the text back as it stands.
    return text.rstrip() + "\n" if text.strip() else ""


def w4(runs: int) -> None:
    source = plain_markdown()
    template = jinja_env().from_string(source)
    label = f"W4 {len(source) / 2**20:.0f} MB Markdown"
    plain = lambda: quorvel.compile(source).output  # noqa: E731
    mapped = lambda: quorvel.compile(source, source_map=True).output  # noqa: E731
    from_text = lambda: jinja_env().from_string(source).render()  # noqa: E731
    expected = plain()
    mapped_agrees = same_text(label + " with and without source map", expected, mapped())
    agree = jinja_agrees(label, expected, from_text, template.render, normalise_end)
    # Jinja2 has no source map: both rows compare with its plain render,
    # measured once (parsing 10 MB from source is Jinja2's slowest figure).
    q_plain, q_mapped, source_time, warm = medians(runs, plain, mapped, from_text,
                                                   template.render)
    print_row(label, q_plain, source_time, warm, agree)
    print_row("W4 same, quorvel with source map", q_mapped, source_time, warm,
              agree and mapped_agrees)


def w5_templates() -> tuple[dict[str, str], dict[str, str]]:
    """Root, middle and child; 20 root blocks, the middle overriding every second
    and the child every third. KYM frontmatter keys are `{% set %}` in Jinja2."""
    kym_root = ["---\nsite: Root\n---\n# {{ site }}: {{ title }}\n"]
    kym_middle = ['---\nsection: Middle\n---\n@extends "./root.kym"\n']
    kym_child = ['---\ntitle: Child\n---\n@extends "./middle.kym"\n']
    jinja_root = ['{% set site = "Root" %}\n# {{ site }}: {{ title }}\n']
    jinja_middle = ['{% extends "root.j2" %}\n{% set section = "Middle" %}\n']
    jinja_child = ['{% extends "middle.j2" %}\n{% set title = "Child" %}\n']
    for i in range(BLOCKS):
        name = f"b{i}"
        kym_root.append(f"@block {name}:\nroot {name}\n@end\n")
        jinja_root.append(f"{{% block {name} %}}\nroot {name}\n{{% endblock %}}\n")
        if i % 2 == 0:
            kym_middle.append(f"@block {name}:\n{{{{ section }}}} {name}\n@end\n")
            jinja_middle.append(f"{{% block {name} %}}\n{{{{ section }}}} {name}\n"
                                f"{{% endblock %}}\n")
        if i % 3 == 0:
            kym_child.append(f"@block {name}:\n{{{{ title }}}} {name}\n@end\n")
            jinja_child.append(f"{{% block {name} %}}\n{{{{ title }}}} {name}\n"
                               f"{{% endblock %}}\n")
    kym = {"root.kym": "".join(kym_root), "middle.kym": "".join(kym_middle),
           "main.kym": "".join(kym_child)}
    jinja = {"root.j2": "".join(jinja_root), "middle.j2": "".join(jinja_middle),
             "main.j2": "".join(jinja_child)}
    return kym, jinja


def w5(runs: int) -> None:
    kym, jinja = w5_templates()
    frontmatter = "---\nsite: Root\nsection: Middle\ntitle: Child\n---\n"

    def without_frontmatter(output: str) -> str:
        # quorvel puts the chain's merged frontmatter in front of the output;
        # Jinja2 has none, so the comparison leaves it out.
        return output[len(frontmatter):] if output.startswith(frontmatter) else output

    row(f"W5 3-level @extends, {BLOCKS} blocks", runs,
        lambda: quorvel.compile_virtual(kym, "main.kym").output,
        lambda: fresh_render(jinja2.DictLoader(jinja)),
        compiled_once(jinja2.DictLoader(jinja)).render, kym_view=without_frontmatter)


W6_SMALL_KYM = """@for outer in rows:
@for row in rows:
@if row.active:
- {{ outer.name }}/{{ row.name }}: {{ row.price }}
@else:
- {{ outer.name }}/{{ row.name }} (inactive)
@end
@end
@end
"""
W6_SMALL_JINJA = """{% for outer in rows %}
{% for row in rows %}
{% if row.active %}
- {{ outer.name }}/{{ row.name }}: {{ row.price }}
{% else %}
- {{ outer.name }}/{{ row.name }} (inactive)
{% endif %}
{% endfor %}
{% endfor %}
"""


def speedup(runs: int, pool: concurrent.futures.Executor, work: Callable[[], object]
            ) -> tuple[int, float, float]:
    """The number of calls, and the median times of making them on one thread
    and spread over the pool. The calls are a multiple of the thread count,
    enough to keep one thread busy for about THREAD_SPAN seconds, so that the
    pool's own start-up and the machine's other work weigh little."""
    [one] = medians(3, work)
    calls = THREADS * max(1, math.ceil(THREAD_SPAN / (one * THREADS)))
    serial, parallel = medians(runs, lambda: [work() for _ in range(calls)],
                               lambda: list(pool.map(lambda _: work(), range(calls))))
    return calls, serial, parallel


# The reference row of W6: hashing this many bytes takes about as long as the
# small case, and hashlib releases the interpreter lock for all of it, so its
# figure is what the machine gives 8 threads at the time (other load, a
# virtual machine's neighbours), the ceiling for the quorvel rows beside it.
REFERENCE_BYTES = 2 * 1024 * 1024


def w6(runs: int) -> None:
    cases = [
        (f"small vars, {SMALL_ROWS}x{SMALL_ROWS} loop",
         W6_SMALL_KYM, W6_SMALL_JINJA, rows(SMALL_ROWS)),
        (f"{THREAD_ROWS}-row vars, W1", W1_KYM, W1_JINJA, rows(THREAD_ROWS)),
    ]
    print()
    print(f"W6: throughput of {THREADS} threads relative to one thread (the same calls "
          f"made on one thread, then spread over {THREADS}); Jinja2 renders its cached "
          f"template, for reference")
    print(f"| {'case':<30} | {'engine':<7} | {'calls':>5} |{'1 thread':>14} |"
          f"{f'{THREADS} threads':>14} | {f'{THREADS} vs 1':>7} |")
    print(f"|{'-' * 32}|{'-' * 9}|{'-' * 7}|{'-' * 15}|{'-' * 15}|{'-' * 9}|")
    with concurrent.futures.ThreadPoolExecutor(max_workers=THREADS) as pool:
        for label, kym_source, jinja_source, data in cases:
            vars = {"rows": data}
            template = jinja_env().from_string(jinja_source)
            kym = lambda: quorvel.compile(kym_source, vars=vars).output  # noqa: E731
            jinja = lambda: template.render(vars)  # noqa: E731
            agree = same_text(f"W6 {label}", kym(), jinja())
            for engine, work in (("quorvel", kym), ("Jinja2", jinja)):
                calls, serial, parallel = speedup(runs, pool, work)
                print(f"| {label:<30} | {engine:<7} | {calls:>5} |{ms(serial)} |{ms(parallel)} |"
                      f"{serial / parallel:7.2f}x |{'' if agree else '  (outputs differ)'}")
        block = bytes(REFERENCE_BYTES)
        calls, serial, parallel = speedup(runs, pool, lambda: hashlib.sha256(block).digest())
        label = f"reference: sha256 of {REFERENCE_BYTES >> 20} MiB"
        print(f"| {label:<30} | {'hashlib':<7} | {calls:>5} |{ms(serial)} |{ms(parallel)} |"
              f"{serial / parallel:7.2f}x |")


WORKLOADS = {"W1": w1, "W2": w2, "W3": w3, "W4": w4, "W5": w5, "W6": w6}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=5, metavar="N",
                        help="runs per figure; each figure is their median (default 5)")
    parser.add_argument("--only", default=",".join(WORKLOADS), metavar="W1,W2,...",
                        help="the workloads to run (default: all)")
    args = parser.parse_args()
    runs = max(1, args.runs)
    asked = {name.strip().upper() for name in args.only.split(",") if name.strip()}
    unknown = sorted(asked - WORKLOADS.keys())
    if unknown:
        parser.error(f"unknown workload {', '.join(unknown)} (known: {', '.join(WORKLOADS)})")
    chosen = [name for name in WORKLOADS if name in asked]  # the table's order

    load = os.getloadavg()
    print(f"quorvel beside Jinja2 {jinja2.__version__}, Python {platform.python_version()}, "
          f"{os.cpu_count()} CPUs, load average {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}; "
          f"medians of {runs} runs")
    print("ratios: Jinja2's time / quorvel's (above 1: quorvel faster)")
    started = time.perf_counter()
    if any(name != "W6" for name in chosen):
        header()
    for name in chosen:
        try:
            WORKLOADS[name](runs)
        except Exception as error:  # a benchmark reports a failure and goes on
            print(f"  ! {name} failed: {type(error).__name__}: {error}")
    load = os.getloadavg()
    print(f"done in {time.perf_counter() - started:.1f} s; load average now "
          f"{load[0]:.2f} {load[1]:.2f} {load[2]:.2f}")


if __name__ == "__main__":
    main()
