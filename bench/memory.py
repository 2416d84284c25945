"""Peak memory of compile, check and lint against the size of the template.

Run with the installed package, e.g. `.venv/bin/python bench/memory.py`
(`--shape NAME` for some shapes only, `--mb N` for another source size).
For each template shape and each operation a child process reads the
template (built here, written to a temporary file), resets its peak resident
size, runs the operation once, and reports the peak resident size gained,
and the peak address space gained (what the pathological table caps), as
multiples of the template's size. It reports figures and never fails.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
from typing import Callable

MB = 1 << 20
FRONTMATTER_BYTES = MB - 64  # the most a frontmatter may hold, with room to spare


def repeat_to(size: int, unit: Callable[[int], str], head: str = "", tail: str = "") -> str:
    """`head`, then unit(0), unit(1), ... while the total stays within `size`, then `tail`."""
    parts = [head]
    total = len(head) + len(tail)
    i = 0
    while True:
        piece = unit(i)
        if total + len(piece) > size:
            break
        parts.append(piece)
        total += len(piece)
        i += 1
    parts.append(tail)
    return "".join(parts)


def defines(size: int) -> dict:
    return {"source": repeat_to(size, lambda i: f"@define f{i}():\n@end\n")}


def defines_calling(size: int) -> dict:
    # Each function calls the one before it with an argument it captured.
    head = "---\nx: v\n---\n@define f0(a):\n{{a}}\n@end\n"
    return {"source": repeat_to(
        size, lambda i: f"@define f{i + 1}(a):\n{{{{ f{i}(a) }}}}\n@end\n", head)}


def defines_called(size: int) -> dict:
    return {"source": repeat_to(size, lambda i: f"@define f{i}(a):\n@end\n{{{{ f{i}(x) }}}}\n"),
            "vars": {"x": 1}}


def distinct_loops(size: int) -> dict:
    # A loop variable of its own for each loop, each used.
    return {"source": repeat_to(size, lambda i: f"@for v{i} in xs:\n{{{{v{i}}}}}\n@end\n"),
            "vars": {"xs": [1]}}


def calls_with_arguments(size: int) -> dict:
    head = "@define f(a, b):\n{{a}}{{b}}\n@end\n"
    return {"source": repeat_to(size, lambda i: f'{{{{ f("{i}", x) }}}}\n', head),
            "vars": {"x": "y"}}


def interpolations(size: int) -> dict:
    return {"source": repeat_to(size, lambda i: "{{a}}"), "vars": {"a": "x"}}


def legacy_braces(size: int) -> dict:
    return {"source": repeat_to(size, lambda i: "{a}\n"), "vars": {"a": "x"}}


def ifs(size: int) -> dict:
    return {"source": repeat_to(size, lambda i: "@if x:\n@end\n"), "vars": {"x": True}}


def elseifs(size: int) -> dict:
    return {"source": repeat_to(size, lambda i: "@if x:\n@elseif y:\n@end\n"),
            "vars": {"x": True, "y": True}}


def empty_loops(size: int) -> dict:
    return {"source": repeat_to(size, lambda i: "@for i in xs:\n@end\n"), "vars": {"xs": [1]}}


def nested_ifs(size: int) -> dict:
    return {"source": repeat_to(size, lambda i: "@if x:\n" * 60 + "@end\n" * 60),
            "vars": {"x": True}}


def ifs_else(size: int) -> dict:
    return {"source": repeat_to(size, lambda i: "@if x:\na\n@else:\na\n@end\n"),
            "vars": {"x": True}}


def loops(size: int) -> dict:
    return {"source": repeat_to(size, lambda i: "@for i in xs:\n{{i}}\n@end\n"),
            "vars": {"xs": [1]}}


def frontmatter(size: int) -> dict:
    # As large as a frontmatter may be, whatever `size` is, in fewer keys
    # than its node limit allows.
    return {"source": repeat_to(FRONTMATTER_BYTES, lambda i: f"k{i}: vvv\n", "---\n",
                                "---\nx\n")}


def frontmatter_used(size: int) -> dict:
    head = repeat_to(FRONTMATTER_BYTES, lambda i: f"k{i}: vvv\n", "---\n", "---\n")
    count = head.count("\n") - 2
    return {"source": repeat_to(size, lambda i: f"{{{{k{i % count}}}}}\n", head)}


def frontmatter_captured(size: int) -> dict:
    # The frontmatter shape in a module that declares a function, which
    # captures every key.
    return {"source": repeat_to(FRONTMATTER_BYTES, lambda i: f"k{i}: vvv\n", "---\n",
                                "---\n@define f():\n{{ k1 }}\n@end\n{{ f() }}\n")}


def frontmatter_block_sequence(size: int) -> dict:
    # One key holding a block sequence of as many items as the node limit allows.
    return {"source": "---\nxs:\n" + "- 1\n" * 199_997 + "---\nx\n"}


def frontmatter_flow_maps(size: int) -> dict:
    # One key holding a flow sequence of one-entry flow mappings.
    return {"source": "---\nxs: [" + ", ".join(["{a: 1}"] * 66_000) + "]\n---\nx\n"}


def frontmatter_flow_sequence(size: int) -> dict:
    return {"source": "---\nxs: [" + ",".join(["1"] * 199_997) + "]\n---\nx\n"}


def text(size: int) -> dict:
    return {"source": repeat_to(size, lambda i: "plain text line\n")}


def imports_table(size: int) -> dict:
    # 255 modules of a few functions each, all imported by the entry.
    per_module = size // 256
    modules = {f"m{m}.kym": repeat_to(per_module, lambda i: f"@define g{i}():\n{i}\n@end\n")
               for m in range(255)}
    entry = "".join(f'@import "./m{m}.kym" as m{m}\n' for m in range(255)) + "{{ m254.g1() }}\n"
    return {"modules": {"main.kym": entry, **modules}, "entry": "main.kym"}


SHAPES = {
    "defines": defines,
    "defines-calling": defines_calling,
    "defines-called": defines_called,
    "calls-with-arguments": calls_with_arguments,
    "distinct-loops": distinct_loops,
    "interpolations": interpolations,
    "legacy-braces": legacy_braces,
    "ifs": ifs,
    "nested-ifs": nested_ifs,
    "ifs-else": ifs_else,
    "elseifs": elseifs,
    "empty-loops": empty_loops,
    "loops": loops,
    "frontmatter": frontmatter,
    "frontmatter-used": frontmatter_used,
    "frontmatter-captured": frontmatter_captured,
    "frontmatter-block-sequence": frontmatter_block_sequence,
    "frontmatter-flow-maps": frontmatter_flow_maps,
    "frontmatter-flow-sequence": frontmatter_flow_sequence,
    "text": text,
    "imports-table": imports_table,
}
OPERATIONS = ("compile", "check", "lint")

CHILD = """
import json, resource, sys
import quorvel

def status(key):
    with open("/proc/self/status") as lines:
        for line in lines:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024

operation = sys.argv[2]
with open(sys.argv[1]) as file:
    case = json.load(file)
quorvel.compile("{{ x }}", vars={"x": 1})
quorvel.lint("{{ x }}", vars={"x": 1})
options = {"vars": case["vars"]} if case.get("vars") else {}
if "modules" in case:
    call = getattr(quorvel, operation + "_virtual")
    run = lambda: call(case["modules"], case["entry"], **options)
else:
    call = getattr(quorvel, operation)
    run = lambda: call(case["source"], **options)
before = status("VmRSS")
space = status("VmSize")
try:
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")  # the peak resident size starts again from here
except OSError:
    pass
outcome = "ok"
try:
    run()
except quorvel.KymError as error:
    outcome = error.code + ": " + error.message[:80]
print(json.dumps({"gained": status("VmHWM") - before, "space": status("VmPeak") - space,
                  "outcome": outcome}))
"""


def source_size(case: dict) -> int:
    if "modules" in case:
        return sum(len(text.encode()) for text in case["modules"].values())
    return len(case["source"].encode())


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--shape", action="append", choices=sorted(SHAPES))
    parser.add_argument("--operation", action="append", choices=OPERATIONS)
    parser.add_argument("--mb", type=float, default=10.0)
    args = parser.parse_args()
    size = int(args.mb * MB)
    print(f"{'shape':26} {'size MB':>8} " + " ".join(f"{op:>17}" for op in
                                                       args.operation or OPERATIONS))
    print("(peak resident size gained, and in brackets the peak address space gained,"
          " as multiples of the template's size)")
    for name in args.shape or SHAPES:
        case = SHAPES[name](size)
        with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as file:
            json.dump(case, file)
        try:
            cells = []
            for operation in args.operation or OPERATIONS:
                done = subprocess.run([sys.executable, "-c", CHILD, file.name, operation],
                                      capture_output=True, text=True)
                if done.returncode != 0:
                    cells.append(f"{'failed ' + str(done.returncode):>17}")
                    print(done.stderr[-500:], file=sys.stderr)
                    continue
                report = json.loads(done.stdout.strip().splitlines()[-1])
                ratio = report["gained"] / source_size(case)
                space = report["space"] / source_size(case)
                mark = "" if report["outcome"] == "ok" else " !"
                cells.append(f"{ratio:>7.1f}x ({space:>4.1f}x){mark:1}")
                if mark:
                    print(f"  {name} {operation}: {report['outcome']}", file=sys.stderr)
        finally:
            os.unlink(file.name)
        print(f"{name:26} {source_size(case) / MB:>8.1f} " + " ".join(cells), flush=True)


if __name__ == "__main__":
    main()
