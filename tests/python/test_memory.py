"""Running out of memory while plain Python data is converted, or while the
core compiles, raises MemoryError and leaves the interpreter working. Each
case runs in a child process whose address space is capped a little above
what it already uses."""

import os
import subprocess
import sys
import textwrap

import pytest

CHILD = textwrap.dedent("""
    import resource
    import sys

    import quorvel

    def address_space():
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024

    data = eval(sys.argv[1])
    call = eval("lambda data: " + sys.argv[2])
    cap = address_space() + (512 << 20)
    resource.setrlimit(resource.RLIMIT_AS, (cap, resource.RLIM_INFINITY))
    try:
        call(data)
        print("converted")
    except MemoryError:
        print("MemoryError")
    print(quorvel.compile("{{ a }}", vars={"a": 1}).output, end="")
""")

RENDERING_MODULES = (
    "{'main.kym': ''.join(f'@import \"./m{i}.kym\" as m{i}\\n' for i in range(100)),"
    " **{f'm{i}.kym': '@for a in xs:\\n' + 'y' * 1999 + '\\n@end\\n' for i in range(100)}}")

# The sanitizer runtime reserves a vast address space and ends the process
# on a failed allocation instead of letting it throw.
SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "")


@pytest.mark.skipif(not sys.platform.startswith("linux") or SANITIZED,
                    reason="needs /proc and an allocator that reports failure")
@pytest.mark.parametrize("data, call", [
    # An array sized at once, then many containers (a sequence grown item by
    # item is a row of the pathological inputs; in `vars`, distinct ones, as
    # one referred to many times is converted once), then the other options.
    ("[0] * 50_000_000", "quorvel.compile('x', vars={'a': data})"),
    ("[[0] * 1000 for _ in range(40_000)]", "quorvel.check('x', vars={'a': data})"),
    ("range(10**9)", "quorvel.compile_virtual({'a.kym': data}, 'a.kym')"),
    ("[[0] * 1000] * 100_000", "quorvel.lint('x', rules={'r': data})"),
    ("[[0] * 1000] * 100_000", "quorvel.CompileResult(data)"),
    # Small data, but 100 modules each rendering 40 MB of text, all of it
    # kept: the core itself runs out, before its limit on text held.
    (RENDERING_MODULES, "quorvel.compile_virtual(data, 'main.kym', vars={'xs': range(20_000)})"),
])
def test_memory_exhaustion_raises_memory_error(data, call):
    child = subprocess.run([sys.executable, "-c", CHILD, data, call],
                           capture_output=True, text=True, timeout=120)
    assert (child.returncode, child.stdout) == (0, "MemoryError\n1\n"), child.stderr
