"""Pathological inputs, one table: templates, frontmatter and data that stay
inside every limit of a single construct, or just past one, and that must
still end promptly with their proper error or result. Each row runs in a
child process under an address-space cap (and, where it says so, on a
thread with a small stack), so that a crash, a runaway allocation or a hang
fails that row alone instead of taking the test run with it.

Run as a script with a row id, this file is the child: it builds the row's
input itself (nothing big is committed or piped), caps its own memory at
its baseline plus the row's allowance, runs the row and prints one JSON
line describing the outcome."""

from __future__ import annotations

import collections.abc
import ctypes
import dataclasses
import json
import os
import resource
import subprocess
import sys
import tempfile
import threading
import time
from typing import Any, Callable

import pytest

import quorvel

MB = 1 << 20
GB = 1 << 30
SMALL_STACK = 512 << 10

# Under the sanitizers frames and allocations are several times larger: the
# small stack grows as it does for the core's own tests, and the caps grow.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
STACK_SCALE = 8 if SANITIZED else 1

NESTING_REFUSED = (
    "render nesting exceeds maximum depth of 1536 levels (a nested block counts 1, a @for 3, "
    "a @define call 4, a call in call arguments 2, a module being compiled 11)")
PROCESSED_REFUSED = ("text read and written by builtins, interpolations and comparisons "
                     "exceeded maximum of 1073741824 bytes in this compilation")
VARS_REFUSED = ("values made from vars exceeded maximum of 1073741824 bytes (texts, lists and "
                "objects)")
HELD_REFUSED = ("text held at once exceeded maximum of 1073741824 bytes (outputs, rendered "
                "modules and call arguments)")


# ---- Inputs ---------------------------------------------------------------------

def call_chain(count: int, opens: Callable[[int], str], leaf: str) -> str:
    """Functions f0 ... f(count-1), declared last first, each calling the next
    inside the directive lines `opens(i)`; the last writes `leaf`."""
    source = []
    for i in reversed(range(count)):
        inner = f"{{{{ f{i + 1}() }}}}\n" if i + 1 < count else leaf
        head = opens(i)
        source.append(f"@define f{i}():\n{head}{inner}" + "@end\n" * head.count("@") + "@end\n")
    return "".join(source) + "{{ f0() }}\n"


def ifs(count: int) -> str:
    return "@if x:\n" * count


def virtual(modules: dict[str, str], **options: Any) -> str:
    return quorvel.compile_virtual(modules, "main.kym", **options).output


def import_chain(count: int, last: str) -> dict[str, str]:
    """main.kym imports m1.kym, which imports m2.kym ... up to m`count`.kym,
    which is `last`; each includes the next."""
    table = {"main.kym": '@import "./m1.kym" as n\n@include n\n'}
    for i in range(1, count):
        table[f"m{i}.kym"] = f'@import "./m{i + 1}.kym" as n\n@include n\n'
    table[f"m{count}.kym"] = last
    return table


def importing(modules: dict[str, str], body: str = "done\n") -> dict[str, str]:
    """main.kym importing every module of the table, then `body`."""
    imports = "".join(f'@import "./{key}" as {key[:-4]}\n' for key in modules)
    return {"main.kym": imports + body, **modules}


def read_back(frontmatter_yaml: str, expression: str) -> str:
    """The text of `expression` over a frontmatter read back by quorvel."""
    output = quorvel.compile(f"---\n{frontmatter_yaml}---\n{{{{ {expression} }}}}\n").output
    return output.rsplit("\n---\n", 1)[1]


def written_frontmatter(output: str) -> str:
    """The frontmatter block at the head of a compiled Markdown output."""
    assert output.startswith("---\n"), output[:200]
    end = output.index("\n---\n", 3)
    return output[4:end + 1]


def extended(frontmatter_line: str) -> str:
    """The output of a child that extends a parent, both with frontmatter, so
    that the merged frontmatter is written back."""
    return virtual({
        "main.kym": f'---\n{frontmatter_line}\n---\n@extends "./base.kym"\n@block b:\nc\n@end\n',
        "base.kym": "---\nother: 1\n---\n@block b:\n@end\n",
    })


# ---- Rows -----------------------------------------------------------------------

def deep_calls_63_ifs():
    return quorvel.compile(call_chain(128, lambda i: ifs(63), "end\n"), vars={"x": True}).output


def huge_vars_sequence():
    try:
        quorvel.compile("{{ length(xs) }}", vars={"xs": range(10**9)})
        result = "compiled"
    except MemoryError:
        result = "MemoryError"
    except quorvel.KymError:
        result = "KymError"
    # The interpreter, and the module, keep working.
    assert quorvel.compile("{{ length(xs) }}", vars={"xs": range(10**5)}).output == "100000\n"
    return result


def doubling_calls():
    source = "".join(
        f"@define f{i}():\n"
        + (f"@if f{i + 1}():\n@end\n@if f{i + 1}():\n@end\n" if i < 39 else "x\n")
        + "@end\n" for i in reversed(range(40)))
    return quorvel.compile(source + "{{ f0() }}\n").output


def empty_defines():
    source = "".join(f"@define f{i}():\n@end\n" for i in range(16000))
    return quorvel.compile(source + "{{ f15999() }}done\n").output


def big_frontmatter_and_defines():
    source = ("---\nbig: " + "v" * 900_000 + "\n---\n"
              + "".join(f"@define f{i}():\n{{{{ length(big) }}}}\n@end\n" for i in range(5000))
              + "{{ f4999() }}\n")
    return quorvel.compile(source).output.rsplit("\n---\n", 1)[1]


def big_vars_many_modules():
    modules = {f"m{i}.kym": f"@define g():\n{i}\n@end\n" for i in range(200)}
    return virtual(importing(modules, "{{ m199.g() }} {{ length(s) }}\n"),
                   vars={"s": "s" * 40_000_000})


def modules_rendering_40mb():
    # Each module writes 40 MB of its own text (no builtin touches it), all
    # of it kept as the module's rendered text.
    module = "@for a in xs:\n" + "y" * 1999 + "\n@end\n"
    return virtual(importing({f"m{i}.kym": module for i in range(100)}),
                   vars={"xs": list(range(20_000))})


def modules_looping():
    loop = ("---\nxs: \"" + "," * 998 + "\"\nys: \"" + "," * 999 + "\"\n---\n"
            "@for a in split(xs, \",\"):\n@for b in split(ys, \",\"):\n@end\n@end\n")
    return virtual(importing({f"m{i}.kym": loop for i in range(200)}))


def interpolations_10mb():
    source = "{{a}}" * 2_000_000
    output = quorvel.compile(source, vars={"a": "x"}).output
    return [len(output), output[:3]]


def defines_10mb():
    # 441,000 functions, each capturing every function declared before it;
    # the text is made once, so that only the compile's own memory counts.
    lines = [f"@define f{i}():\n@end\n" for i in range(441_000)]
    source = "".join(lines + ["{{ f440999() }}done\n"])
    del lines
    return quorvel.compile(source).output


def lint_ifs_10mb():
    # About 873,000 empty `@if` blocks: the lint holds their tree and, for its
    # token rule, their tokens.
    result = quorvel.lint("@if x:\n@end\n" * 873_000, vars={"x": True})
    return [len(result.files[0].diagnostics), result.truncated]


def loops_building_strings():
    # Each iteration builds an 8 MB string (8 bytes per character of s, twice
    # over) and writes only its length.
    source = ("@for i in xs:\n@for j in xs:\n"
              '{{ length(replace(replace(s, "a", "aaaa"), "a", "aa")) }}\n'
              "@end\n@end\n")
    return quorvel.compile(source, vars={"xs": list(range(1000)), "s": "a" * 1_000_000}).output


def wide_call(argument: str, preamble: str = "") -> str:
    """A call of a 60-parameter function, every argument `argument`."""
    params = ", ".join(f"p{i}" for i in range(60))
    arguments = ", ".join([argument] * 60)
    return (f"{preamble}@define f({params}):\n{{{{ length(p59) }}}}\n@end\n"
            f"{{{{ f({arguments}) }}}}\n")


def wide_call_replaced_arguments():
    source = wide_call('replace(s, "a", "' + "a" * 50 + '")')
    return quorvel.compile(source, vars={"s": "a" * 1_000_000}).output


def wide_call_rendered_arguments():
    # Each argument is the 50 MB text of a call (no builtin touches it).
    source = wide_call("g()", "@define g():\n@for a in xs:\n" + "y" * 1999 + "\n@end\n@end\n")
    return quorvel.compile(source, vars={"xs": list(range(25_000))}).output


def writeback_trailing_space():
    written = written_frontmatter(extended('v: "x\\u3000"'))
    return read_back(written, 'replace(v, "\u3000", "[U+3000]")')


def writeback_odd_tag():
    # The compile may refuse the tag ("kym::yaml"); what it writes must read back.
    written = written_frontmatter(extended("t: !<!,> 0"))
    try:
        read_back(written, "t")
    except quorvel.KymError as refused:
        return ["unreadable", written, refused.message]
    try:
        import yaml  # the tag itself, as another YAML reader sees it
    except ImportError:
        return "read back"
    node = yaml.compose(written).value[-1][1]
    return [node.tag, node.value]


def nested_blocks():
    return quorvel.compile("@if x:\n" * 100_000 + "@end\n" * 100_000).output


def billion_laughs():
    lines = ['a0: &a0 "lol"']
    for level in range(1, 10):
        lines.append(f"a{level}: &a{level} [" + ", ".join([f"*a{level - 1}"] * 10) + "]")
    return quorvel.compile("---\n" + "\n".join(lines) + "\n---\nx\n").output


def wide_alias_expansion():
    # Few replays of a wide anchor: under the replay limit, over the node count.
    anchor = "a: &a [" + ", ".join(["1"] * 200) + "]\n"
    return quorvel.compile("---\n" + anchor + "b: [" + ", ".join(["*a"] * 1001) + "]\n---\nx\n"
                           ).output


class ModuleTable(collections.abc.Mapping):
    """A mapping that is not a dict: `count` keys, each giving `text`."""

    def __init__(self, count: int, text: str):
        self.names = [f"m{i}.kym" for i in range(count)]
        self.text = text

    def __iter__(self):
        return iter(self.names)

    def __len__(self):
        return len(self.names)

    def __getitem__(self, key):
        return self.text


def modules_sharing_10mb():
    text = "x" * 10_000_000
    return virtual({"main.kym": "", **{f"m{i}.kym": text for i in range(255)}})


def mapping_of_100000_modules():
    return virtual(ModuleTable(100_000, "x" * MB))


def rows_sharing_1mb():
    text = "d" * MB
    return quorvel.compile("{{ length(rows) }} {{ length(last(items)) }}\n",
                           vars={"rows": [{"desc": text} for _ in range(3000)],
                                 "items": [text] * 3000}).output

def aliased_frontmatter(name: str, length: int, aliases: int) -> str:
    """A frontmatter of one text of `length` characters and a list of
    `aliases` aliases of it."""
    return (f"---\n{name}: &{name} " + "x" * length + f"\nl{name}: ["
            + ", ".join([f"*{name}"] * aliases) + "]\n---\n")


# 250 modules of 38 KB, each 16.7 MB once its aliases are expanded.
ALIASED_MODULES = importing({f"m{i}.kym": aliased_frontmatter("s", 38_000, 440) + "m\n"
                             for i in range(250)})


def aliased_module_files():
    # 255 files of 200 KB, each the frontmatter above and a body of text.
    module = aliased_frontmatter("s", 38_000, 440)
    module += ("m" * 99 + "\n") * ((200_000 - len(module)) // 100)
    with tempfile.TemporaryDirectory() as root:
        open(os.path.join(root, ".kymroot"), "w").close()
        for i in range(255):
            with open(os.path.join(root, f"m{i}.kym"), "w") as f:
                f.write(module)
        main = os.path.join(root, "main.kym")
        with open(main, "w") as f:
            f.write("".join(f'@import "./m{i}.kym" as m{i}\n' for i in range(255)) + "done\n")
        return quorvel.compile_file(main).output


def aliased_chain(count: int) -> dict[str, str]:
    """An `@extends` chain of `count` templates of 200 KB, each with 80
    aliases of its text: 16 MB more of merged frontmatter per template."""
    table = {}
    for i in range(count):
        key = "main.kym" if i == 0 else f"p{i}.kym"
        head = aliased_frontmatter(f"s{i}", 200_000, 80)
        if i == count - 1:
            table[key] = head + "@block b:\nroot\n@end\n"
        else:
            table[key] = head + f'@extends "./p{i + 1}.kym"\n' + ("@block b:\nc\n@end\n" * (i == 0))
    return table


CHAIN_21 = aliased_chain(21)
CHAIN_4 = aliased_chain(4)
OUTPUT_REFUSED = "output exceeds maximum size of 52428800 bytes"


def small_keys_frontmatter(count: int) -> str:
    """A template whose frontmatter is `count` one-digit keys, 2 nodes each."""
    return "---\n" + "".join(f"k{i}: {i % 10}\n" for i in range(count)) + "---\n{{ k7 }}\n"


# About 1 MB of frontmatter, at the node limit and one node past it.
KEYS_OVER_NODE_LIMIT = small_keys_frontmatter(100_000)
KEYS_AT_NODE_LIMIT = small_keys_frontmatter(99_999)
# Flow collections at the node limit: a few bytes of text per node.
FLOW_SEQUENCE_AT_NODE_LIMIT = "---\nxs: [" + ",".join(["1"] * 199_997) + "]\n---\nx\n"
FLOW_MAPS_NEAR_NODE_LIMIT = "---\nxs: [" + ", ".join(["{a: 1}"] * 66_000) + "]\n---\nx\n"


def many_module_files():
    with tempfile.TemporaryDirectory() as root:
        open(os.path.join(root, ".kymroot"), "w").close()
        for i in range(257):
            open(os.path.join(root, f"m{i}.kym"), "w").close()
        return quorvel.compile("".join(f'@import "./m{i}.kym" as m{i}\n' for i in range(257)),
                               base_path=root).output


def many_modules_table():
    return virtual(importing({f"m{i}.kym": "" for i in range(257)}))


def deep_import_chain():
    return virtual(import_chain(64, "bottom\n"))


CYCLES = {
    "extends": {"main.kym": '@extends "./b.kym"\n', "b.kym": '@extends "./main.kym"\n'},
    "include": {"main.kym": '@import "./b.kym" as b\n@include b\n',
                "b.kym": '@import "./main.kym" as a\n@include a\n'},
    "import-then-extends": {"main.kym": '@import "./b.kym" as b\n@include b\n',
                            "b.kym": '@extends "./main.kym"\n'},
}

DEEP_VARS = {"x": True, "s": "\u00e9", "w": ["b", "a"]}


def deepest_calls(extra: int) -> str:
    """63 nested imports (with the entry, 64 modules being compiled: 704
    levels) around 128 nested calls (512) whose blocks take 318 levels, the
    leaf's calls in call arguments the last 2; `extra` blocks more."""
    leaf = "{{ upper(s) }} {{ length(string(w)) }} {{ sort(w) }}\n"
    body = call_chain(128, lambda i: ifs((3 if i < 62 else 2) + (extra if i == 127 else 0)), leaf)
    return virtual(import_chain(63, body), vars=DEEP_VARS)


def deepest_syntax_chain():
    """An `@extends` chain 64 templates tall whose root nests 64 blocks."""
    table = {"main.kym": '@extends "./p1.kym"\n@block b:\nchild\n@end\n'}
    for i in range(1, 63):
        table[f"p{i}.kym"] = f'@extends "./p{i + 1}.kym"\n'
    table["p63.kym"] = "@if x:\n" * 64 + "deep\n" + "@end\n" * 64 + "@block b:\nroot\n@end\n"
    return virtual(table, vars=DEEP_VARS)


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
        "fordblks", "keepcost")]


def heap_in_use() -> int:
    """The bytes the C allocator has handed out and not had back: what the
    process holds, whatever freed memory the allocator keeps for reuse."""
    mallinfo2 = ctypes.CDLL(None).mallinfo2
    mallinfo2.restype = MallInfo2
    info = mallinfo2()
    return info.uordblks + info.hblkhd


def idle_threads_after_to_json(threads: int = 64, allowance: int = 4 * MB) -> str:
    """`threads` threads each take the JSON text of one 14 MB result once and
    drop it, then stay alive while what they still hold is measured against
    the baseline after one such call."""
    unit = "## Section\n\nPlain prose with *emphasis*, `code` and a [link](https://x.org).\n\n"
    result = quorvel.compile("{{ t }}", vars={"t": unit * (14 * MB // len(unit))})
    result.to_json()
    baseline = heap_in_use()
    written = threading.Barrier(threads + 1, timeout=30)
    leave = threading.Event()

    lengths = []

    def call() -> None:
        try:
            lengths.append(len(result.to_json()))
        finally:
            written.wait()
            leave.wait()

    threading.stack_size(256 << 10)
    started = [threading.Thread(target=call) for _ in range(threads)]
    try:
        for thread in started:
            thread.start()
        written.wait()
        held = heap_in_use() - baseline
    finally:
        leave.set()
        for thread in started:
            thread.join()
    if lengths != [len(result.to_json())] * threads:
        return f"{threads - len(lengths)} calls failed"
    return "within the allowance" if held <= allowance else f"{held / MB:.0f} MB held"


# ---- Inputs: memory running out on a fresh thread, `vars` shared -----------------

def one_item_lists() -> str:
    """6,000,000 lists of one number, made and converted on the calling thread."""
    return quorvel.compile("{{ length(a) }}", vars={"a": [[0] for _ in range(6_000_000)]}).output


def fresh_threads_running_out() -> Any:
    """The 6,000,000 lists of `one_item_lists`, made once, then converted by
    one call on each of 7 fresh threads, one after another, each capped at
    80 to 320 MB of address space past what the process has mapped when it
    starts: the conversion runs out of memory at a different point each
    time, among small blocks, after the threads before it left the
    allocator's arenas full. Without the set-up of the thread's runtime
    block, one of them ends the process at its first throw in every run we
    tried (the second), where one thread per cap, as in the rows above,
    does only in some runs."""
    data = {"a": [[0] for _ in range(6_000_000)]}
    limits = resource.getrlimit(resource.RLIMIT_AS)
    outcomes = []
    threading.stack_size(8 * MB)
    for cap in range(80, 321, 40):
        outcome: dict = {}
        thread = threading.Thread(target=lambda: outcome.update(run_outcome(
            lambda: quorvel.compile("{{ length(a) }}", vars=data).output)))
        resource.setrlimit(resource.RLIMIT_AS, (address_space() + cap * MB, limits[1]))
        try:
            thread.start()
            thread.join()
        finally:
            resource.setrlimit(resource.RLIMIT_AS, limits)
        outcomes.append(outcome)
    answered = [o for o in outcomes if matches(RUN_OUT_ON_A_FRESH_THREAD, o)]
    if len(answered) < len(outcomes):
        return outcomes
    if not any(o.get("error") == "MemoryError" for o in outcomes):
        return "memory never ran out"
    return "ran out, every call answered"


def python_size(data: Any) -> int:
    """The bytes Python holds for `data`, each object counted once."""
    seen: set[int] = set()
    stack, total = [data], 0
    while stack:
        item = stack.pop()
        if id(item) in seen:
            continue
        seen.add(id(item))
        total += sys.getsizeof(item)
        if isinstance(item, dict):
            stack.extend(item.keys())
            stack.extend(item.values())
        elif isinstance(item, (list, tuple)):
            stack.extend(item)
    return total


class ReadAgain(dict):
    """A dict of its own class, which Python code may change while `vars` is
    read: it is read anew at each reference."""


# One list of 100,000 numbers, or one dict of 50,000 keys, referred to 2000
# times: converted once and shared. The dict of its own class is read 2000
# times, and what that makes passes the budget.
LIST_REFERRED_2000 = {"a": [list(range(100_000))] * 2000}
DICT_REFERRED_2000 = {"a": [{f"k{i}": i for i in range(50_000)}] * 2000}
READ_AGAIN_2000 = {"a": [ReadAgain({f"k{i}": i for i in range(50_000)})] * 2000}


def objects_of_one_shape(text_length: int, count: int = 300_000) -> str:
    """`count` references to an object of 64 members, each the same text of
    `text_length` bytes, read anew at each reference: objects of one shape
    whose texts (short enough to be made again each time) make up most of
    what is converted."""
    row = ReadAgain({f"t{j}": "x" * text_length for j in range(64)})
    return quorvel.compile("{{ length(a) }}", vars={"a": [row] * count}).output


def last_of_referred(data: dict) -> str:
    """The count of references, and the length of the text of what they refer
    to ("0, 1, ..." or "k0: 0, k1: 1, ...")."""
    return quorvel.compile("{{ length(a) }} {{ length(string(last(a))) }}", vars=data).output


def text_length(items: list[str]) -> int:
    return len(", ".join(items))

# ---- Inputs: frontmatter held at about its own size ---------------------------

def anchored_entries(key: str, item: str) -> str:
    """`{key}_a`, an anchored list of 999 `item`s, and `{key}_b`, a list of
    190 aliases of it: 3 to 6 KB of frontmatter, about 191,000 nodes once
    its aliases are expanded (under the 200,000-node limit)."""
    return (f"{key}_a: &x [" + ",".join([item] * 999) + "]\n"
            f"{key}_b: [" + ", ".join(["*x"] * 190) + "]\n")


# 255 imported modules with those entries, whose items are numbers,
# booleans, empty mappings or empty lists.
ANCHORED_MODULES = {name: importing({f"m{i}.kym": "---\n" + anchored_entries("k", item) + "---\nm\n"
                                     for i in range(255)})
                    for name, item in (("numbers", "1"), ("booleans", "true"),
                                       ("empty-mappings", "{}"), ("empty-lists", "[]"))}


def anchored_chain(count: int) -> dict[str, str]:
    """An `@extends` chain of `count` templates, each with its own anchored
    entries: the merged frontmatter written back holds them all."""
    table = {}
    for i in range(count):
        key = "main.kym" if i == 0 else f"p{i}.kym"
        head = "---\n" + anchored_entries(f"k{i}", "1") + "---\n"
        if i == count - 1:
            table[key] = head + "@block b:\nroot\n@end\n"
        else:
            table[key] = head + f'@extends "./p{i + 1}.kym"\n' + ("@block b:\nc\n@end\n" * (i == 0))
    return table


def anchored_chain_output(count: int) -> collections.abc.Iterator[str]:
    """The output of `anchored_chain(count)` in pieces: every alias expanded
    in the frontmatter written back, the root's entries first."""
    yield "---\n"
    for i in reversed(range(count)):
        yield f"k{i}_a:\n" + "- 1\n" * 999
        yield f"k{i}_b:\n" + ("- - 1\n" + "  - 1\n" * 998) * 190
    yield "---\nc\n"


def anchored_chain_output_bytes(count: int) -> int:
    return 10 + sum(2 * len(f"k{i}_a:\n") + 4 * 999 + 190 * 6 * 999 for i in range(count))


def compiled_as_written(count: int) -> str:
    output = virtual(anchored_chain(count))
    at = 0
    for piece in anchored_chain_output(count):
        if not output.startswith(piece, at):
            return f"differs after {at} bytes"
        at += len(piece)
    return "as written" if at == len(output) else f"{len(output) - at} bytes more"


# What a call on a fresh thread may end with when memory runs out.
RUN_OUT_ON_A_FRESH_THREAD = ("one of", ("error", "MemoryError"),
                             ("error", "kym::resource_limit", VARS_REFUSED),
                             ("value", "6000000\n"))


@dataclasses.dataclass(frozen=True)
class Row:
    id: str
    run: Callable[[], Any]
    # What the row ends with: ("value", v) for a result, ("error", code,
    # *words) for a KymError whose message holds every word, ("one of", ...)
    # for outcomes that are equally sound.
    expect: tuple
    cap: int                    # address space the row may take past the baseline
    stack: int | None = None    # run on a thread with this stack size
    xfail: str | None = None
    unsanitized: str | None = None  # why the row cannot run under the sanitizers


def error(code: str, *words: str) -> tuple:
    return ("error", code, *words)


def value(result: Any) -> tuple:
    return ("value", result)


ROWS = [
    # Nesting summed over calls: about 8000 render frames, which overflowed
    # even the main thread's stack.
    Row("calls-128-each-63-ifs", deep_calls_63_ifs,
        error("kym::resource_limit", NESTING_REFUSED), GB, stack=SMALL_STACK),
    # Converting a huge sequence runs out of memory: MemoryError, or the
    # binding's own error, never an abort; the interpreter keeps working.
    Row("vars-range-1e9", huge_vars_sequence,
        ("one of", value("MemoryError"), value("KymError")),
        GB, unsanitized="the sanitizer's operator new aborts when memory runs out"),
    # 2^41 calls without a budget on calls.
    Row("calls-doubling-40", doubling_calls,
        error("kym::resource_limit", "@define calls exceeded maximum of 1000000 in this "
              "compilation"), GB),
    # Function records share what they capture instead of copying every
    # earlier record and variable.
    Row("defines-16000-empty", empty_defines, value("done\n"), 512 * MB),
    Row("frontmatter-900kb-defines-5000", big_frontmatter_and_defines, value("900000\n"),
        512 * MB),
    # Variables are shared by every module, not copied into each.
    Row("vars-40mb-modules-200", big_vars_many_modules, value("199 40000000\n"), GB),
    # Text kept by modules and computed for call arguments counts towards the
    # text held at once. A 50 MB replace result counts towards the bytes
    # built as well: which of the two budgets refuses first is a detail.
    Row("modules-100-each-40mb", modules_rendering_40mb,
        error("kym::resource_limit", HELD_REFUSED), 2 * GB),
    Row("call-60-params-50mb-rendered-arguments", wide_call_rendered_arguments,
        error("kym::resource_limit", HELD_REFUSED), 2 * GB),
    Row("call-60-params-50mb-replaced-arguments", wide_call_replaced_arguments,
        ("one of", error("kym::resource_limit", PROCESSED_REFUSED),
         error("kym::resource_limit", HELD_REFUSED)), 2 * GB),
    # Per-construct limits multiplied into an hour of CPU.
    Row("loops-1000x1000-8mb-strings", loops_building_strings,
        error("kym::resource_limit", PROCESSED_REFUSED), GB),
    Row("modules-200-each-999999-loops", modules_looping,
        error("kym::resource_limit", "total loop iterations exceeded maximum of 1000000 "
              "across all loops in this compilation"), GB),
    # The syntax tree costs a few times its source: the peak stays within 20
    # times the template (the cap is that, past the loaded interpreter).
    Row("interpolations-10mb", interpolations_10mb, value([2_000_001, "xxx"]), 200 * MB),
    # Function records share what they capture: each binding is kept once.
    Row("defines-441000-10mb", defines_10mb, value("done\n"), 200 * MB),
    # The lint never holds the token list and the tree at once.
    Row("lint-ifs-10mb", lint_ifs_10mb, value([1000, True]), 200 * MB),
    # Merged frontmatter written back reads back the same, or is refused.
    Row("writeback-trailing-ideographic-space", writeback_trailing_space,
        value("x[U+3000]\n"), GB),
    Row("writeback-tag-with-comma", writeback_odd_tag,
        ("one of", value(["!,", "0"]), value("read back"), error("kym::yaml")), GB),
    # A frontmatter costs within 20 times its text, refused or not.
    Row("frontmatter-1mb-small-keys-over-node-limit",
        lambda: quorvel.compile(KEYS_OVER_NODE_LIMIT).output,
        error("kym::resource_limit", "frontmatter YAML node count exceeds maximum of 200000"),
        20 * len(KEYS_OVER_NODE_LIMIT)),
    Row("frontmatter-1mb-small-keys-at-node-limit",
        lambda: quorvel.compile(KEYS_AT_NODE_LIMIT).output.rsplit("\n---\n", 1)[1],
        value("7\n"), 20 * len(KEYS_AT_NODE_LIMIT)),
    *(Row(name, lambda source=source: quorvel.compile(source).output.rsplit("\n---\n", 1)[1],
          value("x\n"), 20 * len(source))
      for name, source in (("frontmatter-flow-sequence-at-node-limit", FLOW_SEQUENCE_AT_NODE_LIMIT),
                           ("frontmatter-flow-maps-near-node-limit", FLOW_MAPS_NEAR_NODE_LIMIT))),
    # Texts that aliases repeat are held once however often they are
    # expanded, in every module record and in the merged frontmatter of a
    # chain; what a chain writes back counts against the output limit.
    Row("modules-250-each-16mb-of-aliases", lambda: virtual(ALIASED_MODULES),
        value("done\n"), 20 * sum(map(len, ALIASED_MODULES.values()))),
    Row("module-files-255-each-16mb-of-aliases", aliased_module_files, value("done\n"),
        20 * 255 * 200_000),
    Row("extends-21-each-16mb-of-aliases", lambda: virtual(CHAIN_21),
        error("kym::resource_limit", OUTPUT_REFUSED), 20 * sum(map(len, CHAIN_21.values()))),
    Row("extends-4-each-16mb-of-aliases", lambda: virtual(CHAIN_4),
        error("kym::resource_limit", OUTPUT_REFUSED), GB),
    # Limits that already held.
    Row("nested-blocks-100000", nested_blocks,
        error("kym::syntax", "nesting depth exceeds maximum of 64"), GB),
    Row("billion-laughs", billion_laughs, error("kym::yaml", "repetition limit exceeded"), GB),
    Row("alias-expansion-200k-nodes", wide_alias_expansion,
        error("kym::resource_limit", "frontmatter YAML node count exceeds maximum of 200000"),
        GB),
    Row("modules-257-files", many_module_files,
        error("kym::resource_limit", "module count exceeds maximum of 256 (256 modules "
              "resolved)"), GB),
    # A table is refused for its count or its total size before any of its
    # texts is copied, a mapping that is not a dict too; one `str` referred
    # to many times in `vars` is converted once. Each peak stays within 20
    # times the input as the caller holds it.
    Row("modules-256-sharing-10mb", modules_sharing_10mb,
        error("kym::resource_limit", "modules aggregate size exceeds maximum of 10485760 bytes"),
        20 * 10 * MB),
    Row("modules-mapping-100000-each-1mb", mapping_of_100000_modules,
        error("kym::resource_limit", "modules exceeds maximum module count of 256 (100000 "
              "provided)"), 20 * (MB + 100_000 * 64)),
    Row("vars-3000-rows-sharing-1mb", rows_sharing_1mb, value(f"3000 {MB}\n"),
        20 * (MB + 3000 * 300)),
    # What is made of `vars` is bounded: a long sequence is refused.
    Row("vars-range-1e8", lambda: quorvel.compile("{{ length(r) }}", vars={"r": range(10**8)}),
        error("kym::resource_limit", VARS_REFUSED), GB),
    Row("modules-257-table", many_modules_table,
        error("kym::resource_limit", "modules exceeds maximum module count of 256"), GB),
    Row("import-chain-65", deep_import_chain,
        error("kym::import", "import depth exceeds maximum of 64 (possible deep chain)"), GB),
    *(Row(f"cycle-{name}", lambda table=table: virtual(table),
          error("kym::circular_import", "circular import detected: main.kym \u2192 b.kym "
                "\u2192 main.kym"), GB)
      for name, table in CYCLES.items()),
    # The deepest compiles allowed run on a 512 KB thread stack; one level
    # more is refused there too.
    Row("deepest-calls-small-stack", lambda: deepest_calls(0), value("\u00c9 4 a, b\n"), GB,
        stack=SMALL_STACK),
    Row("deepest-calls-plus-one-small-stack", lambda: deepest_calls(1),
        error("kym::resource_limit", NESTING_REFUSED), GB, stack=SMALL_STACK),
    Row("deepest-syntax-extends-small-stack", deepest_syntax_chain, value("deep\nchild\n"), GB,
        stack=SMALL_STACK),
    # What a call keeps for the next is bounded across threads: 64 idle
    # threads that each wrote the text of a 14 MB result once hold a few MB.
    # Held means handed out by the allocator: the resident size also counts
    # the freed memory of each thread's `str`, which the C allocator keeps in
    # that thread's arena (as it does for any Python `str` of that size). The
    # cap is address space, of which each thread's arena reserves 64 MB.
    Row("to-json-14mb-threads-64-idle", idle_threads_after_to_json,
        value("within the allowance"), 6 * GB,
        unsanitized="the sanitizer's allocator keeps freed memory back and counts none"),
    # ---- Memory running out on a fresh thread, `vars` shared ----
    # Memory running out in a thread's first call raises MemoryError (or the
    # budget's error) at any cap: the C++ runtime's per-thread block, which it
    # would otherwise allocate at the thread's first throw (there, the
    # `std::bad_alloc` itself), is ready before the call takes any memory.
    *(Row(f"vars-6m-lists-fresh-thread-cap-{cap}mb", one_item_lists,
          ("one of", error("MemoryError"), error("kym::resource_limit", VARS_REFUSED),
           value("6000000\n")), cap * MB, stack=8 * MB,
          unsanitized="the sanitizer's operator new aborts when memory runs out")
      for cap in (760, 820, 880, 940, 1000)),
    # The same, one row that runs out on fresh threads every time.
    Row("vars-6m-lists-7-fresh-threads-capped-80-to-320mb", fresh_threads_running_out,
        value("ran out, every call answered"), 2 * GB,
        unsanitized="the sanitizer's operator new aborts when memory runs out"),
    # A list or dict referred to many times in `vars` is made once, as a
    # `str` is: within 20 times the input as Python holds it.
    Row("vars-list-of-100000-referred-2000", lambda: last_of_referred(LIST_REFERRED_2000),
        value(f"2000 {text_length([str(i) for i in range(100_000)])}\n"), 20 * python_size(LIST_REFERRED_2000)),
    Row("vars-dict-of-50000-referred-2000", lambda: last_of_referred(DICT_REFERRED_2000),
        value(f"2000 {text_length([f'k{i}: {i}' for i in range(50_000)])}\n"), 20 * python_size(DICT_REFERRED_2000)),
    # The budget counts what the values take (an object's table with its
    # index, say): refused, the conversion has grown by about the budget.
    Row("vars-dict-read-2000-times", lambda: last_of_referred(READ_AGAIN_2000),
        error("kym::resource_limit", VARS_REFUSED), GB + 128 * MB),
    # The budget charges the texts of objects of one shape at every length:
    # with texts kept in place (up to 14 bytes) the objects fit, with longer
    # ones they pass the budget.
    Row("vars-objects-of-one-shape-texts-14", lambda: objects_of_one_shape(14),
        value("300000\n"), GB + 256 * MB),
    *(Row(f"vars-objects-of-one-shape-texts-{length}",
          lambda length=length: objects_of_one_shape(length),
          error("kym::resource_limit", VARS_REFUSED), GB + 256 * MB)
      for length in (15, 64, 128)),

    # ---- Frontmatter held at about its own size, however aliases expand it.
    # Every node an anchor holds (a number, a boolean, an empty collection, a
    # whole collection) is one node for all its aliases, in every module and
    # at every level of an `@extends` chain, and a chain's merged frontmatter
    # lives only while it is read: the peak stays within 20 times the
    # templates, besides the text a chain writes back (three times its size:
    # as the compile writes it, returns it and the caller gets it), which is
    # checked piece by piece.
    *(Row(f"modules-255-each-191000-nodes-of-aliased-{name}",
          lambda table=table: virtual(table), value("done\n"),
          20 * sum(map(len, table.values())))
      for name, table in ANCHORED_MODULES.items()),
    *(Row(f"extends-{count}-each-191000-nodes-of-aliases", lambda count=count: compiled_as_written(count),
          value("as written"),
          20 * sum(map(len, anchored_chain(count).values())) + 3 * anchored_chain_output_bytes(count))
      for count in (20, 30)),
]

# ---- Work charged at what it costs ------------------------------------------------
# Each condition, operand and field searched, each member compared and each
# item a builtin visits is charged to the budgets, as are the texts a call or
# a message renders anew: each of these ran for minutes within every budget.

STEPS_REFUSED = ("render steps (nodes, calls and call arguments) exceeded maximum of 50000000 "
                 "in this compilation")
MESSAGES_REFUSED = "total message content exceeds maximum cumulative size of 52428800 bytes"


def million_iterations(body: str, preamble: str = "", **data: Any) -> str:
    """`body` rendered 1,000,000 times, in two nested loops, after `preamble`."""
    source = f"{preamble}@for i in outer:\n@for j in inner:\n{body}@end\n@end\n"
    return quorvel.compile(source, vars={"outer": list(range(1000)), "inner": list(range(1000)),
                                         **data}).output


def nested_value(depth: int, leaf: Any) -> Any:
    """`depth` objects nested one in the next under the key "a"."""
    for _ in range(depth):
        leaf = {"a": leaf}
    return leaf


def falsy_paths(operands: int, fields: int) -> str:
    """A condition of `operands` falsy paths of `fields` fields joined by ||."""
    return " || ".join(["o" + ".a" * fields] * operands)


def branches_of_deep_paths():
    # One @if of 256 @elseif, each condition 16 paths of 32 segments.
    condition = falsy_paths(16, 31)
    body = (f"@if {condition}:\nx\n" + f"@elseif {condition}:\nx\n" * 256 + "@end\n")
    return million_iterations(body, o=nested_value(31, 0))


def lines_of_paths():
    # 45 @if lines of 16 paths of nine segments: a minute of searches before.
    return million_iterations(f"@if {falsy_paths(16, 8)}:\nx\n@end\n" * 45,
                              o=nested_value(8, 0))


def equal_objects_compared():
    a = {f"k{i}": i for i in range(1_000_000)}
    return quorvel.compile("@for i in xs:\n@if a == b:\n@end\n@end\n",
                           vars={"xs": list(range(100_000)), "a": a, "b": dict(a)}).output


def empty_strings_deduplicated():
    return quorvel.compile("@for i in xs:\n{{ length(unique(ys)) }}\n@end\n",
                           vars={"xs": list(range(100_000)), "ys": [""] * 100_000}).output


def wide_calls_in_a_loop():
    # 3000 parameters bound for each call, and read from under a loop.
    params = ", ".join(f"p{i}" for i in range(3000))
    source = (f"@define f({params}):\n@for a in one:\n{{{{ p2999 }}}}\n@end\n@end\n"
              f"@for i in xs:\n@if f({', '.join(['i'] * 3000)}):\n@end\n@end\n")
    return quorvel.compile(source, vars={"xs": list(range(100_000)), "one": [1]}).output


def call_texts_thrown_away():
    # A megabyte of text rendered by each call, read as a condition only.
    return million_iterations("@if f():\n@end\n", "@define f():\n" + "x" * 1_000_000 + "\n@end\n")


def blank_messages():
    # Each message's body is a megabyte of white space: no message is kept.
    body = "@message \"user\":\n" + " " * 1_000_000 + "\n@end\n"
    return million_iterations(body)


def builtin_calls_deep_down():
    # 500 builtin calls a line at the bottom of 110 calls each nesting 3
    # loops: each call's name searched for in 440 frames.
    bottom = "@for i in xs:\n" + '{{ length("") }}' * 500 + "\n@end\n"
    source = "".join(
        f"@define f{c}():\n" + "@for a in one:\n" * 3
        + (f"{{{{ f{c + 1}() }}}}\n" if c < 109 else bottom) + "@end\n" * 3 + "@end\n"
        for c in reversed(range(110)))
    return quorvel.compile(source + "{{ f0() }}\n",
                           vars={"one": [1], "xs": list(range(100_000))}).output


def messages_with_long_roles():
    # Each message keeps its role: 10,000 roles of 1 MB.
    return len(quorvel.compile("@for i in xs:\n@message {{ r }}:\nx\n@end\n@end\n",
                               vars={"xs": list(range(10_000)), "r": "r" * MB}).messages)


def long_field_names():
    name = "n" * 4000
    return million_iterations(f"{{{{ o.{name} }}}}" * 50 + "\n",
                              o={name: "", **{f"k{i}": 1 for i in range(20)}})


ROWS += [
    Row("if-256-elseifs-16-paths-of-32-segments-1e6-times", branches_of_deep_paths,
        error("kym::resource_limit", STEPS_REFUSED), GB),
    Row("if-lines-45-of-16-paths-of-9-segments-1e6-times", lines_of_paths,
        error("kym::resource_limit", STEPS_REFUSED), GB),
    Row("equal-objects-1e6-members-compared-1e5-times", equal_objects_compared,
        error("kym::resource_limit", PROCESSED_REFUSED), 2 * GB),
    Row("unique-1e5-empty-strings-1e5-times", empty_strings_deduplicated,
        error("kym::resource_limit", PROCESSED_REFUSED), GB),
    Row("call-3000-params-under-a-loop-1e5-times", wide_calls_in_a_loop,
        error("kym::resource_limit", STEPS_REFUSED), GB),
    Row("call-text-1mb-thrown-away-1e6-times", call_texts_thrown_away,
        error("kym::resource_limit", PROCESSED_REFUSED), GB),
    Row("message-1mb-of-white-space-1e6-times", blank_messages,
        error("kym::resource_limit", PROCESSED_REFUSED), GB),
    Row("field-names-4000-bytes-5e7-reads", long_field_names,
        error("kym::resource_limit", STEPS_REFUSED), GB),
    Row("builtin-calls-under-110-calls-of-3-loops", builtin_calls_deep_down,
        error("kym::resource_limit", STEPS_REFUSED), GB),
    # Each role is copied and kept, and counts toward the messages' size
    # limit with its content: refused after 50 messages.
    Row("messages-10000-with-1mb-roles", messages_with_long_roles,
        error("kym::resource_limit", MESSAGES_REFUSED), 512 * MB),
]

# ---- Trims and roles ------------------------------------------------------------
# Every trim is charged by the bytes it scans, however often a loop repeats
# it: a role of white space around a letter, the blank lines between
# messages, white space that is not ASCII (read a character at a time). A
# message's role counts toward the messages' size limit with its content.
# Each of these ran for hours within every budget, or built gigabytes of roles.

WIDE_BLANK = "\t\u3000 \u00a0"  # 7 bytes of white space, 5 of them not ASCII


def messages_of(source: str, **data: Any) -> int:
    return len(quorvel.compile(source, vars=data).messages)


def roles_around_a_letter(role: str) -> str:
    # Each message's body is blank: none is kept, its role is trimmed anew.
    return million_iterations("@message {{ role }}:\n@end\n", role=role)


def blank_lines_between_messages(blank_line: str, wrap: str = "") -> str:
    """About 9 MB of `blank_line` between two messages, 1e6 times: the
    messages kept (two a pass) would reach their count limit first."""
    blank = blank_line * (9 * MB // len(blank_line.encode()))
    body = f"@message user:\nx\n@end\n{blank}@message user:\ny\n@end\n"
    if wrap:
        body = f"{wrap}\n{body}@end\n"
    return million_iterations(body, x=True)


def roles_in_nested_loops() -> int:
    # 60 KB roles of one-letter messages under an @if: about 870 kept.
    return messages_of("@for i in outer:\n@for j in inner:\n@if x:\n@message {{ r }}:\nx\n@end\n"
                       "@end\n@end\n@end\n", outer=list(range(1000)), inner=list(range(1000)),
                       x=True, r="r" * 60_000)


def qualified_calls_of_a_long_name() -> str:
    # m.<6400-byte name>() called 500,000 times: its name searched for each time.
    name = "n" * 6400
    return virtual({"main.kym": "@import \"./lib.kym\" as m\n@for i in outer:\n@for j in inner:\n"
                                f"{{{{ m.{name}() }}}}\n@end\n@end\n",
                    "lib.kym": f"@define {name}():\n@end\n@export {name}\n"},
                   vars={"outer": list(range(1000)), "inner": list(range(500))})


ROWS += [
    Row("message-roles-10mb-of-spaces-around-a-letter-blank-bodies-1e6-times",
        lambda: roles_around_a_letter(" " * (10 * MB) + "r"),
        error("kym::resource_limit", PROCESSED_REFUSED), GB),
    Row("message-roles-10mb-of-tabs-and-wide-spaces-blank-bodies-1e6-times",
        lambda: roles_around_a_letter(WIDE_BLANK * (5 * MB // 7) + "r" + WIDE_BLANK * (5 * MB // 7)),
        error("kym::resource_limit", PROCESSED_REFUSED), GB),
    Row("blank-lines-9mb-between-messages-1e6-times",
        lambda: blank_lines_between_messages("\n"),
        error("kym::resource_limit", PROCESSED_REFUSED), GB),
    Row("blank-lines-9mb-of-wide-spaces-between-messages-under-an-if-1e6-times",
        lambda: blank_lines_between_messages(WIDE_BLANK + "\n", "@if x:"),
        error("kym::resource_limit", PROCESSED_REFUSED), GB),
    Row("messages-1e6-with-60kb-roles-under-an-if", roles_in_nested_loops,
        error("kym::resource_limit", MESSAGES_REFUSED), 512 * MB),
    # Within the limit, roles and contents together: 49 roles of 1 MB.
    Row("messages-49-with-1mb-roles", lambda: messages_of(
        "@for i in xs:\n@message {{ r }}:\nx\n@end\n@end\n", xs=list(range(49)), r="r" * MB),
        value(49), 512 * MB),
    Row("qualified-call-6400-byte-name-5e5-times", qualified_calls_of_a_long_name,
        error("kym::resource_limit", STEPS_REFUSED), GB),
]

# ---- Walks over shared values, text forms that grow ------------------------------
# A list, tuple or dict that `vars` refers to many times is made once and
# shared, so a few KB of Python can stand for a value of 8^13 leaves written
# out: every walk over its items (a comparison, a builtin, a text form) is
# charged as it goes and stops where the budget ends, and every text form
# stops at its limit as it grows, so none of these builds or visits more
# than the budgets allow, each ending within seconds.

def shared_tree(kind: str, width: int, depth: int) -> Any:
    """`depth` levels of `width` references to the level below, over a list
    of `width` numbers: `width` ** (depth + 1) leaves to a walk."""
    tree: Any = list(range(width))
    for _ in range(depth):
        if kind == "list":
            tree = [tree] * width
        elif kind == "tuple":
            tree = (tree,) * width
        else:
            tree = {f"k{i}": tree for i in range(width)}
    return tree


# What each walk is asked for, and how it ends: a walk's charge runs out
# the processed-bytes budget, a text form the output's limit.
WALKS = {
    "eq": ("@if a == b:\nequal\n@end\n", PROCESSED_REFUSED),
    "ne": ("@if a != b:\nunequal\n@end\n", PROCESSED_REFUSED),
    "contains": ("{{ contains(a, 99) }}", PROCESSED_REFUSED),
    "string": ("{{ length(string(a)) }}", PROCESSED_REFUSED),
    "unique": ("{{ length(unique(a)) }}", PROCESSED_REFUSED),
    "join": ('{{ join(a, ",") }}', PROCESSED_REFUSED),
    "sort": ("{{ sort(a) }}", PROCESSED_REFUSED),
    "interpolated": ("{{ a }}", OUTPUT_REFUSED),
    "message": ("@message user:\n{{ a }}\n@end\n", OUTPUT_REFUSED),
}


def walk_shared(walk: str, kind: str, width: int, depth: int, api: str = "compile") -> str:
    # The root is a list, so that a tree of objects is written out too.
    data = {"a": [shared_tree(kind, width, depth)] * 2, "b": [shared_tree(kind, width, depth)] * 2}
    getattr(quorvel, api)(WALKS[walk][0], vars=data)
    return "ended"


SHARED_WALKS = [
    *(("list", 8, 13, walk, "compile") for walk in WALKS),
    *(("list", 8, 13, walk, "check") for walk in ("eq", "contains", "interpolated", "message")),
    *(("dict", 8, 13, walk, "compile") for walk in ("eq", "ne", "contains", "string", "unique",
                                                     "interpolated")),
    *(("tuple", 16, 10, walk, "compile") for walk in ("eq", "contains", "string", "sort",
                                                      "interpolated")),
    *(("list", 2, 40, walk, "compile") for walk in ("eq", "unique", "join", "interpolated")),
]

BIG_TEXT = "x" * MB
STRING_REFUSED = "string() output exceeds maximum size of 52428800 bytes"


def text_form_of(source: str, data: dict, api: str = "compile") -> str:
    getattr(quorvel, api)(source, vars=data)
    return "ended"


ROWS += [
    *(Row(f"shared-{kind}-{width}-wide-{depth}-deep-{walk}" + ("-check" if api == "check" else ""),
          lambda kind=kind, width=width, depth=depth, walk=walk, api=api:
              walk_shared(walk, kind, width, depth, api),
          error("kym::resource_limit", WALKS[walk][1]), GB)
      for kind, width, depth, walk, api in SHARED_WALKS),
    # 1000 references to one text of a megabyte: its text form is cut at
    # the limit as it grows, never built whole (2 GB) first, nor is a long
    # text copied into an output it would take past the limit.
    *(Row(f"text-form-1000-texts-of-1mb-{name}",
          lambda source=source, api=api: text_form_of(source, {"a": [BIG_TEXT] * 1000}, api),
          error(code, words), 512 * MB)
      for name, source, api, code, words in (
          ("interpolated", "{{ a }}", "compile", "kym::resource_limit", OUTPUT_REFUSED),
          ("in-a-message", "@message user:\n{{ a }}\n@end\n", "compile", "kym::resource_limit",
           OUTPUT_REFUSED),
          ("checked", "{{ a }}", "check", "kym::resource_limit", OUTPUT_REFUSED),
          ("string", "{{ length(string(a)) }}", "compile", "kym::builtin", STRING_REFUSED),
          ("string-checked", "{{ length(string(a)) }}", "check", "kym::builtin", STRING_REFUSED),
      )),
    Row("text-form-tuple-of-200-texts-of-5mb-string",
        lambda: text_form_of("{{ length(string(a)) }}", {"a": ("y" * (5 * MB),) * 200}),
        error("kym::builtin", STRING_REFUSED), 512 * MB),
    Row("text-form-objects-of-1mb-texts-string",
        lambda: text_form_of("{{ length(string(a)) }}",
                             {"a": [{f"k{i}": BIG_TEXT for i in range(10)}] * 100}),
        error("kym::builtin", STRING_REFUSED), 512 * MB),
]
ROWS_BY_ID = {row.id: row for row in ROWS}


# ---- The child ------------------------------------------------------------------

def address_space() -> int:
    with open("/proc/self/status", encoding="ascii") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmSize")


def run_outcome(run: Callable[[], Any]) -> dict:
    try:
        return {"value": run()}
    except quorvel.KymError as caught:
        return {"error": caught.code, "message": caught.message}
    except MemoryError:
        return {"error": "MemoryError"}


def on_thread(stack: int, run: Callable[[], Any]) -> dict:
    result: dict = {}
    threading.stack_size(stack)
    thread = threading.Thread(target=lambda: result.update(run_outcome(run)))
    thread.start()
    thread.join()
    return result


def child(row_id: str) -> None:
    row = ROWS_BY_ID[row_id]
    quorvel.compile("{{ x }}", vars={"x": 1})  # everything loaded before the baseline
    cap = row.cap * (4 if SANITIZED else 1)
    resource.setrlimit(resource.RLIMIT_AS, (address_space() + cap, resource.RLIM_INFINITY))
    started = time.monotonic()
    if row.stack is None:
        outcome = run_outcome(row.run)
    else:
        outcome = on_thread(row.stack * STACK_SCALE, row.run)
    outcome["seconds"] = round(time.monotonic() - started, 2)
    outcome["peak_rss_mb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024
    print(json.dumps(outcome))


# ---- The table ------------------------------------------------------------------

def matches(expect: tuple, outcome: dict) -> bool:
    if expect[0] == "one of":
        return any(matches(choice, outcome) for choice in expect[1:])
    if expect[0] == "value":
        return "error" not in outcome and outcome["value"] == expect[1]
    code, *words = expect[1:]
    return outcome.get("error") == code and all(w in outcome.get("message", "") for w in words)


def marks(row: Row) -> list:
    found = []
    if row.xfail:
        found.append(pytest.mark.xfail(strict=False, reason=row.xfail))
    if row.unsanitized:
        found.append(pytest.mark.skipif(SANITIZED, reason=row.unsanitized))
    return found


@pytest.mark.parametrize("row", [pytest.param(row, id=row.id, marks=marks(row)) for row in ROWS])
def test_pathological_input(row):
    env = dict(os.environ)
    if SANITIZED:  # past the cap, malloc fails (MemoryError) instead of aborting the child
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":allocator_may_return_null=1"
    done = subprocess.run([sys.executable, __file__, row.id], capture_output=True, text=True,
                          env=env, timeout=120 if SANITIZED else 60)
    assert done.returncode == 0, (done.returncode, done.stderr[-3000:])
    outcome = json.loads(done.stdout.strip().splitlines()[-1])
    print(row.id, json.dumps(outcome)[:300])
    assert matches(row.expect, outcome), (outcome, done.stderr[-3000:])


if __name__ == "__main__":
    child(sys.argv[1])
