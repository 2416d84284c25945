"""The compile and check functions end to end: output, messages, source maps,
warnings and dependencies from source text, files and in-memory tables, and
calls from several threads at once."""

import collections
import concurrent.futures
import json
import math
import os
import pathlib
import pickle
import subprocess
import sys
import tempfile

import pytest

import quorvel
from conftest import needs_pipeline, outcome

pytestmark = needs_pipeline

MAIN = """---
title: Notes
---
@import "./parts/b.kym" as b
@import "./parts/c.kym" as c
# {{ title }}
{{ b.shout("h\u00e9") }}
{{ c.sig() }}
"""
PARTS = {
    "parts/b.kym": '@import "./d.kym" as d\n@define shout(x):\n{{ upper(x) }}!\n@end\n',
    "parts/c.kym": "@define sig():\n-- {{ who }}\n@end\n",
    "parts/d.kym": "",
}
MAIN_OUTPUT = "---\ntitle: Notes\n---\n# Notes\nH\u00c9!\n-- Ada\n"
VARS = {"who": "Ada"}
# A module without body text: including it renders nothing and warns.
INCLUDES_EMPTY = '@import "./parts/d.kym" as d\n@include d\n'
EMPTY_INCLUDE_WARNING = (
    "warning: @include of 'd' produced empty output \u2014 module has no body text; to use "
    "the module's functions, call them directly: {{d.fn()}}")
MESSAGES_MAP_WARNING = ("source maps are not supported for messages-mode templates "
                        "(@message blocks); no source map will be generated")


@pytest.fixture
def project(tmp_path):
    """A project root (marked by .kymroot) holding main.kym and its parts."""
    (tmp_path / ".kymroot").write_text("")
    for key, text in {"main.kym": MAIN, **PARTS}.items():
        path = tmp_path / key
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text, encoding="utf-8")
    return tmp_path


def absolute_dependencies(root):
    return [str(root.resolve() / key) for key in ("parts/d.kym", "parts/b.kym", "parts/c.kym")]


@pytest.mark.parametrize("source, vars, output", [
    ("", None, ""),
    ("Hello {{ name }}!", {"name": "Ada"}, "Hello Ada!\n"),
    # Output is normalised: CR dropped, trailing white space trimmed, one LF added.
    ("a  \r\n\n\n", None, "a\n"),
    # The caller's variables win over the frontmatter, which is passed through
    # without its imports block and its type line.
    ("---\nname: fm\n---\n{{ name }}", {"name": "caller"}, "---\nname: fm\n---\ncaller\n"),
    ("---\ntype: kym\nname: fm\nimports: []\n---\n{{ name }}", None, "---\nname: fm\n---\nfm\n"),
    # Plain data of every accepted shape reaches the template.
    ("@for x in xs:\n- {{ x }}\n@end\n", {"xs": (1, "two", None)}, "- 1\n- two\n-\n"),
    ("@for x in xs:\n{{ x }}\n@end\n", {"xs": {3}}, "3\n"),
    ("{{ m.k }} {{ m.n }}", {"m": {"k": "v", "n": 1.5}}, "v 1.5\n"),
    ("@if v:\nset\n@else:\nunset\n@end", {"v": math.nan}, "unset\n"),
    ("@if v:\nset\n@end", {"v": True}, "set\n"),
    ("```\n{{ raw }}\n```\n\\{{ x }}", None, "```\n{{ raw }}\n```\n{{ x }}\n"),
])
def test_compile_markdown(source, vars, output):
    result = quorvel.compile(source, vars=vars)
    assert (result.kind, result.output, result.messages) == ("markdown", output, None)
    assert (result.warnings, result.dependencies, result.source_map) == ([], [], None)
    assert json.loads(result.to_json()) == {"dependencies": [], "kind": "markdown",
                                            "output": output, "warnings": []}


MAX_DOUBLE_TEXT = "17976931348623157" + "0" * 292


# Above 2^63 a number shows its shortest digits with zeros after them, not its
# exact binary value; up to 2^63 integral values go through a saturating
# 64-bit integer.
@pytest.mark.parametrize("source, vars, shown", [
    ("{{ v }}", {"v": 1.5e300}, "15" + "0" * 299),
    ("{{ v }}", {"v": 1.2345e25}, "12345000000000000000000000"),
    ("{{ v }}", {"v": -1.2345e25}, "-12345000000000000000000000"),
    ("{{ v }}", {"v": 2**64 - 1}, "18446744073709552000"),
    ("{{ v }}", {"v": -2.0**64}, "-18446744073709552000"),
    ("{{ v }}", {"v": 12345678901234567890}, "12345678901234567000"),
    ("{{ v }}", {"v": 1.7976931348623157e308}, MAX_DOUBLE_TEXT),
    ("{{ v }}", {"v": -1.7976931348623157e308}, "-" + MAX_DOUBLE_TEXT),
    ("{{ v }}", {"v": 2**63}, "9223372036854775807"),
    ("{{ v }}", {"v": -2**63}, "-9223372036854775808"),
    ("{{ v }}", {"v": math.nextafter(2.0**63, 0)}, "9223372036854774784"),
    ("{{ v }}", {"v": math.nextafter(2.0**63, math.inf)}, "9223372036854778000"),
    ("{{ v }}", {"v": math.nextafter(-2.0**63, -math.inf)}, "-9223372036854778000"),
    # Through a literal, an array's text, a builtin and frontmatter.
    ("{{ string(1.2345e25) }}", None, "12345000000000000000000000"),
    ("{{ xs }}", {"xs": [1e21, -2.0**64, 0.5]}, "1000000000000000000000, -18446744073709552000, 0.5"),
    ("---\nv: 1.2345e25\n---\n{{ v }}", None, "---\nv: 1.2345e25\n---\n12345000000000000000000000"),
    # Error texts quote numbers the same way.
    ('{{ slice("abc", big) }}', {"big": 2.0**65},
     "slice() second argument is too large: 36893488147419103000"),
    ('{{ slice("abc", 0, big) }}', {"big": 1.5e300},
     "slice() third argument is too large: 15" + "0" * 299),
])
def test_large_numbers_show_their_shortest_digits(source, vars, shown):
    result = outcome(quorvel.compile, source, vars=vars)
    text = result.message if isinstance(result, quorvel.KymError) else result.output
    assert text == shown + ("" if isinstance(result, quorvel.KymError) else "\n")


def test_compile_messages():
    source = "@message system:\nBe {{ mood }}.\n@end\n@message user:\nhi\n@end\n"
    result = quorvel.compile(source, vars={"mood": "brief"})
    expected = [quorvel.Message("system", "Be brief."), quorvel.Message("user", "hi")]
    assert (result.kind, result.output, result.messages) == ("messages", None, expected)
    assert result.to_dict() == {
        "dependencies": [], "kind": "messages", "sourceMap": None, "warnings": [],
        "messages": [{"content": "Be brief.", "role": "system"},
                     {"content": "hi", "role": "user"}]}
    assert repr(result) == ("CompileResult(kind='messages', messages=<2 item(s)>, warnings=[], "
                            "dependencies=[])")
    # Messages mode makes no map, and says so.
    mapped = quorvel.compile(source, vars={"mood": "brief"}, source_map=True)
    assert mapped.source_map is None and mapped.messages == expected
    assert mapped.warnings == [MESSAGES_MAP_WARNING]
    assert "sourceMap" not in mapped.to_json()


@pytest.mark.parametrize("switches, contents", [
    ({"source_map": True}, False),
    ({"source_map": True, "sources_content": True}, True),
    ({"source_map": True, "sources_content": False}, False),
])
def test_compile_source_maps(switches, contents):
    source = "# {{ t }}\n"
    result = quorvel.compile(source, vars={"t": "x"}, **switches)
    source_map = result.source_map
    assert source_map["version"] == 3 and source_map["names"] == []
    assert isinstance(source_map["mappings"], str) and source_map["mappings"]
    assert len(source_map["sources"]) == 1
    assert source_map.get("sourcesContent") == ([source] if contents else None)
    assert json.loads(result.to_json())["sourceMap"] == source_map
    assert repr(result).endswith(", source_map=<present>)")


def test_without_source_map_the_key_is_absent_from_the_json_only():
    result = quorvel.compile("x", source_map=False)
    assert result.source_map is None and "sourceMap" not in result.to_json()
    assert result.to_dict()["sourceMap"] is None


def test_compile_file(project):
    result = quorvel.compile_file(project / "main.kym", vars=VARS, source_map=True,
                                  sources_content=True)
    assert result.output == MAIN_OUTPUT
    # Every module follows the modules it imports; the entry is not listed.
    assert result.dependencies == absolute_dependencies(project)
    source_map = result.source_map
    assert source_map["sources"] == ["main.kym", "parts/b.kym", "parts/c.kym"]
    assert source_map["sourcesContent"] == [MAIN, PARTS["parts/b.kym"], PARTS["parts/c.kym"]]
    assert quorvel.compile_file(str(project / "main.kym"), vars=VARS).output == MAIN_OUTPUT


def test_compile_with_base_path_and_from_the_current_directory(project, monkeypatch):
    by_base = quorvel.compile(MAIN, vars=VARS, base_path=project)
    assert by_base.output == MAIN_OUTPUT
    assert by_base.dependencies == absolute_dependencies(project)
    assert quorvel.compile(MAIN, vars=VARS, base_path=str(project / "parts" / "..")) == by_base
    monkeypatch.chdir(project)
    assert quorvel.compile(MAIN, vars=VARS) == by_base
    assert quorvel.compile(MAIN, vars=VARS, base_path=None) == by_base


def test_compile_virtual():
    modules = {"main.kym": MAIN, **PARTS}
    result = quorvel.compile_virtual(modules, "main.kym", vars=VARS, source_map=True)
    assert result.output == MAIN_OUTPUT
    assert result.dependencies == ["parts/d.kym", "parts/b.kym", "parts/c.kym"]
    assert result.source_map["sources"] == ["main.kym", "parts/b.kym", "parts/c.kym"]
    assert "sourcesContent" not in result.source_map
    chained = {"a.kym": '@extends "./base.kym"\n@block body:\nchild\n@end\n',
               "base.kym": "# Base\n@block body:\nparent\n@end\n"}
    inherited = quorvel.compile_virtual(chained, "a.kym")
    assert (inherited.output, inherited.dependencies) == ("# Base\nchild\n", ["base.kym"])


@pytest.mark.parametrize("call", [
    lambda root: quorvel.check(MAIN, vars=VARS, base_path=root),
    lambda root: quorvel.check_file(root / "main.kym", vars=VARS),
    lambda root: quorvel.check_virtual({"main.kym": MAIN, **PARTS}, "main.kym", vars=VARS),
])
def test_checks_pass_without_warnings(project, call):
    result = call(project)
    assert result == quorvel.CheckResult([]) and result.warnings == []


@pytest.mark.parametrize("compile_call, check_call", [
    (lambda root: quorvel.compile(INCLUDES_EMPTY, base_path=root),
     lambda root: quorvel.check(INCLUDES_EMPTY, base_path=root)),
    (lambda root: quorvel.compile_file(root / "inc.kym"),
     lambda root: quorvel.check_file(root / "inc.kym")),
    (lambda root: quorvel.compile_virtual({"inc.kym": INCLUDES_EMPTY, **PARTS}, "inc.kym"),
     lambda root: quorvel.check_virtual({"inc.kym": INCLUDES_EMPTY, **PARTS}, "inc.kym")),
])
def test_checks_keep_the_compile_warnings(project, compile_call, check_call):
    (project / "inc.kym").write_text(INCLUDES_EMPTY)
    compiled = compile_call(project)
    assert compiled.output == "" and compiled.warnings == [EMPTY_INCLUDE_WARNING]
    assert check_call(project) == quorvel.CheckResult([EMPTY_INCLUDE_WARNING])


def error_fields(call):
    error = outcome(call)
    assert isinstance(error, quorvel.KymError), error
    return error.code, error.message, error.help, error.span


@pytest.mark.parametrize("source, vars", [
    ("{{ nope }}", None),
    ("@for i in xs:\n{{ i }}\n@end", {"xs": list(range(100001))}),   # fails while rendering
    ('@import "./missing.kym" as m\n', None),
    ("{{ x }}", {"x": 1, "imports": 1}),                          # reserved name
])
def test_check_fails_like_compile(project, source, vars):
    assert error_fields(lambda: quorvel.check(source, vars=vars, base_path=project)) == \
        error_fields(lambda: quorvel.compile(source, vars=vars, base_path=project))


@pytest.mark.parametrize("call, code, message", [
    (lambda root: quorvel.compile_file(root / "missing.kym"), "kym::file_not_found",
     None),
    (lambda root: quorvel.check_file(root / "notes.md"), "kym::not_kym", None),
    (lambda root: quorvel.compile_file(root / "link.kym"), "kym::import", None),
    (lambda root: quorvel.compile_file(root), "kym::io", None),
    # The nearest directory with a marker is the root, and no import leaves it.
    (lambda root: quorvel.compile_file(root / "inner" / "t.kym"), "kym::import",
     'import error: import path escapes project directory: "../main.kym"'),
    (lambda root: quorvel.check_file("\udcff.kym"), "kym::io", "path is not valid UTF-8"),
    (lambda root: quorvel.compile("x", base_path="\udcff"), "kym::io",
     "base_dir path is not valid UTF-8"),
    (lambda root: quorvel.compile("x", base_path=root / "absent"), "kym::io", None),
    (lambda root: quorvel.compile_virtual({"a.kym": "x"}, "./a.kym"), "kym::module_not_found",
     "module './a.kym' is not in the virtual module map"),
    (lambda root: quorvel.check_virtual({"a.txt": "x"}, "a.txt"), "kym::not_kym", None),
    (lambda root: quorvel.compile_virtual({"a.kym": '@import "./b.kym" as b\n',
                                           "b.kym": '@import "./a.kym" as a\n'}, "a.kym"),
     "kym::circular_import", None),
])
def test_entry_failures(project, call, code, message):
    (project / "notes.md").write_text("# not a template\n")
    (project / "link.kym").symlink_to(project / "main.kym")
    (project / "inner").mkdir()
    (project / "inner" / ".kymroot").write_text("")
    (project / "inner" / "t.kym").write_text('@import "../main.kym" as m\n')
    error = outcome(call, project)
    assert isinstance(error, quorvel.KymError) and error.code == code, error
    if message is not None:
        assert error.message == message


# Run by a second interpreter with the entry, the link's target and a count:
# replaces the entry by a link to the target and back by a regular file, in
# batches of 200 made first and then renamed into place as fast as it can.
SWAP_WITH_LINK = """
import os, sys
entry, target, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
folder = os.path.dirname(entry)
for batch in range(0, count, 200):
    pairs = []
    for i in range(batch, min(count, batch + 200)):
        link, regular = (os.path.join(folder, f".{kind}-{i}") for kind in ("link", "file"))
        os.symlink(target, link)
        with open(regular, "w") as file:
            file.write("inside\\n")
        pairs.append((link, regular))
    for link, regular in pairs:
        os.replace(link, entry)
        os.replace(regular, entry)
"""


ENTRY_INSIDE = "inside\n"
# Were it read, this text would fail naming its variable.
ENTRY_OUTSIDE = "{{ outside_only }}\n"


def memory_folder() -> str | None:
    """A folder in memory where the system offers one (renames there are
    quick enough for a file to change several times during one call)."""
    return "/dev/shm" if os.access("/dev/shm", os.W_OK) else None


# While another process keeps replacing the entry by a link to a file outside
# the project and back, the entry is compiled, checked or linted over and
# over: each call reads the regular file or refuses the link (or fails to
# read what is a link by then), and none reads the file outside, whenever
# the link appears.
@pytest.mark.parametrize("call", [quorvel.compile_file, quorvel.check_file, quorvel.lint_file])
def test_an_entry_being_replaced_by_a_link_is_never_read_through_it(call):
    with tempfile.TemporaryDirectory(dir=memory_folder()) as folder:
        root = pathlib.Path(folder)
        (root / "project").mkdir()
        (root / "project" / ".kymroot").write_text("")
        outside = root / "outside.kym"
        outside.write_text(ENTRY_OUTSIDE)
        entry = root / "project" / "entry.kym"
        entry.write_text(ENTRY_INSIDE)
        seen = collections.Counter()
        swaps = subprocess.Popen([sys.executable, "-c", SWAP_WITH_LINK, entry, outside, "4000"])
        try:
            while swaps.poll() is None:
                result = outcome(call, entry)
                if isinstance(result, quorvel.KymError):
                    seen[(result.code, result.message)] += 1
                elif call is quorvel.compile_file:
                    seen[result.output] += 1
                else:
                    seen["passed"] += 1
        finally:
            swaps.wait()
        assert swaps.returncode == 0
    refused = ("kym::import", f"import error: symlinks are not allowed in imports: {entry}")
    sound = {ENTRY_INSIDE, "passed", refused}
    assert all(key in sound or key[0] == "kym::io" for key in seen), seen


def test_results_of_real_compiles_round_trip(project):
    results = [
        quorvel.compile_file(project / "main.kym", vars=VARS, source_map=True,
                             sources_content=True),
        quorvel.compile("@message user:\nhi\n@end\n"),
        quorvel.check(INCLUDES_EMPTY, base_path=project),
    ]
    for result in results:
        cls, args = result.__reduce__()
        assert cls is type(result) and cls(*args) == result
        assert pickle.loads(pickle.dumps(result)) == result
    compiled = results[0]
    assert quorvel.CompileResult(json.loads(compiled.to_json())) == compiled
    assert quorvel.CompileResult(compiled.to_dict()) == compiled   # it has a map already
    assert quorvel.compile_file(project / "main.kym", vars=VARS, source_map=True,
                                sources_content=True) == compiled


def calls_for(root):
    """Calls covering every function, failures included."""
    modules = {"main.kym": MAIN, **PARTS}
    return [
        lambda: quorvel.compile(MAIN, vars=VARS, base_path=root, source_map=True),
        lambda: quorvel.compile_file(root / "main.kym", vars=VARS, source_map=True,
                                     sources_content=True),
        lambda: quorvel.compile_virtual(modules, "main.kym", vars=VARS),
        lambda: quorvel.compile("@message user:\n{{ x }}\n@end\n", vars={"x": "\u00e9"}),
        lambda: quorvel.check(INCLUDES_EMPTY, base_path=root),
        lambda: quorvel.check_file(root / "main.kym", vars=VARS),
        lambda: quorvel.check_virtual(modules, "main.kym", vars=VARS),
        lambda: quorvel.scan_imports(MAIN),
        lambda: quorvel.compile_file(root / "main.kym"),               # undefined 'who'
        lambda: quorvel.compile("\u00e9\n{{ nope", base_path=root),      # syntax error
        lambda: quorvel.check_virtual(modules, "absent.kym"),
    ]


def comparable(result):
    if isinstance(result, quorvel.KymError):
        return ("error", result.code, result.message, result.help, result.span)
    return result


def test_threads_give_the_serial_results(project):
    calls = calls_for(project) * 8
    serial = [comparable(outcome(call)) for call in calls]
    assert any(isinstance(item, tuple) for item in serial)
    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        for _ in range(3):
            parallel = list(pool.map(lambda call: comparable(outcome(call)), calls))
            assert parallel == serial


# Outputs large enough to be made in fresh memory, around the size from
# which that memory is readied while the lock is released, and in each width
# a `str` can take; all of them kept alive while more are made on 8 threads.
WARM_FROM = 64 * 1024


@pytest.mark.parametrize("text", [
    "a" * (WARM_FROM - 2),                  # output one byte short of the size
    "a" * (WARM_FROM - 1),                  # output exactly the size
    "line of text\n" * 30000,
    "\u00e9" * 150000,                      # 1 byte a character, 2 in UTF-8
    "\u20ac" * 100000,                      # 2 bytes a character
    "\U0001f600" * 80000,                   # 4 bytes a character
    "a" * 200000 + "\U0001f600",            # wide only at the very end
], ids=["below", "at", "ascii", "latin-1", "ucs-2", "ucs-4", "wide-last"])
def test_large_outputs_from_threads_are_exact(text):
    expected = text.rstrip("\n") + "\n"
    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        outputs = list(pool.map(lambda _: quorvel.compile("{{ t }}", vars={"t": text}).output,
                                range(32)))
    assert all(output == expected for output in outputs)


def test_path_like_arguments(project):
    class PathLike:
        def __fspath__(self):
            return str(project / "main.kym")

    assert quorvel.compile_file(PathLike(), vars=VARS).output == MAIN_OUTPUT
    assert quorvel.check_file(pathlib.PurePath(project / "main.kym"), vars=VARS).warnings == []


# ---- A byte order mark at the head of a source ----------------------------------

BOM = "\ufeff"
# Each source of a small project: an entry extending a base, importing a
# partial and a Markdown template, with frontmatter, interpolations on first
# lines, an error to find on a later line (also through an import) and
# findings to lint.
BOM_PROJECT = {
    "main.kym": ('---\ntitle: T\nimports:\n  - path: ./page.md\n    as: m\n  - path: ./part.kym\n'
                 '    as: p\n---\n@extends "./base.kym"\n'
                 '@block body:\n{{ p.hi(title) }} {{ m.page() }}\n@end\n'),
    "base.kym": "---\nkind: base\n---\n# {{ kind }}\n@block body:\n@end\n",
    "part.kym": "@define hi(n):\nHi {{ n }}\n@end\n@export hi\n",
    "page.md": "---\ntype: kym\n---\n@define page():\nmd\n@end\n@export page\n",
    "bad.kym": "{{ title }} ok\n{{ nope }}\n",
    "uses_bad.kym": '@import "./bad.kym" as b\n',
    "lint.kym": "---\nunused: 1\n---\nHello {name}.\n@if name:\n@end\n",
}


def bom_outcome(call, root, prefix):
    """What `call` gives over BOM_PROJECT written under `root` with `prefix`
    at the head of every source: a result's document, or the error's details."""
    root.mkdir()
    (root / ".kymroot").write_text("")
    sources = {key: prefix + text for key, text in BOM_PROJECT.items()}
    for key, text in sources.items():
        (root / key).write_text(text, encoding="utf-8")
    try:
        result = call(root, sources)
    except quorvel.KymError as error:
        return {"code": error.code, "message": error.message, "source": error.source,
                "span": error.span and error.span.to_dict()}
    if isinstance(result, list):
        return result
    return json.loads(result.to_json().replace(str(root.resolve()), "<root>"))


def moved(value, by):
    """`value` with every byte offset in it ("offset", "start", "end") moved
    by `by` bytes."""
    if isinstance(value, dict):
        return {key: item + by if key in ("offset", "start", "end") else moved(item, by)
                for key, item in value.items()}
    if isinstance(value, list):
        return [moved(item, by) for item in value]
    return value


@pytest.mark.parametrize("call, shown", [
    (lambda root, sources: quorvel.compile(sources["main.kym"], base_path=root, source_map=True,
                                           sources_content=True), "Hi T md"),
    (lambda root, sources: quorvel.compile_file(root / "main.kym", source_map=True), "# base"),
    (lambda root, sources: quorvel.compile_virtual(sources, "main.kym"), "Hi T md"),
    (lambda root, sources: quorvel.check_file(root / "main.kym"), "[]"),
    (lambda root, sources: quorvel.scan_imports(sources["main.kym"]),
     "['./base.kym', './page.md', './part.kym']"),
    (lambda root, sources: quorvel.check(sources["bad.kym"], vars={"title": "t"}),
     "'line': 2"),
    (lambda root, sources: quorvel.compile_file(root / "bad.kym", vars={"title": "t"}),
     "'column': 1, 'length': 4, 'line': 2"),
    (lambda root, sources: quorvel.check_virtual(sources, "bad.kym", vars={"title": "t"}),
     "undefined variable 'nope'"),
    (lambda root, sources: quorvel.compile_file(root / "uses_bad.kym", vars={"title": "t"}),
     "'source': 'bad.kym'"),
    (lambda root, sources: quorvel.lint(sources["lint.kym"], vars={"name": "n"}),
     "legacy-interpolation"),
    (lambda root, sources: quorvel.lint_file(root / "lint.kym", vars={"name": "n"}),
     "unused-variable"),
    (lambda root, sources: quorvel.lint_virtual(sources, "lint.kym", vars={"name": "n"}),
     "empty-block"),
], ids=["compile", "compile_file", "compile_virtual", "check_file", "scan_imports",
        "check-error", "compile_file-error", "check_virtual-error", "import-error", "lint",
        "lint_file", "lint_virtual"])
def test_a_leading_byte_order_mark_moves_only_byte_offsets(tmp_path, call, shown):
    """Outputs, source maps, lines and columns of errors and lint findings
    are those of the same sources without the mark, as an editor shows
    them; every byte offset (of a span, of a fix edit) counts the mark, so
    that it indexes the text as given."""
    plain = bom_outcome(call, tmp_path / "plain", "")
    assert shown in str(plain)
    assert bom_outcome(call, tmp_path / "marked", BOM) == moved(plain, len(BOM.encode()))


# Sources with an error each, and one route to each error: a source text, a
# file, a table entry, an imported file, a function of an imported file
# called from the entry, an @extends parent.
SPAN_PROJECT = {
    "bad.kym": "@bogus x\nok\n",  # at the first column, right after a mark
    "open.kym": "\u00e9\n{{ open\n",
    "uses_open.kym": '@import "./open.kym" as o\n',
    "lib.kym": "@define f():\n\u00e9\n@if x == 1:\ny\n@end\n@end\n@export f\n",
    "main.kym": '@import "./lib.kym" as l\n{{ l.f() }}\n',
    "base.kym": "\u00e9\n@if x == 1:\ny\n@end\n@block body:\n@end\n",
    "page.kym": '@extends "./base.kym"\n@block body:\nz\n@end\n',
}
X = {"x": "s"}


@pytest.mark.parametrize("call, module, covered", [
    (lambda root, texts: quorvel.check(texts["bad.kym"]), "bad.kym", b"@bogus x"),
    (lambda root, texts: quorvel.compile_file(root / "bad.kym"), "bad.kym", b"@bogus x"),
    (lambda root, texts: quorvel.check_virtual(texts, "bad.kym"), "bad.kym", b"@bogus x"),
    (lambda root, texts: quorvel.scan_imports(texts["open.kym"]), "open.kym", b"{{"),
    (lambda root, texts: quorvel.compile_file(root / "uses_open.kym"), "open.kym", b"{{"),
    (lambda root, texts: quorvel.compile_file(root / "main.kym", vars=X), "lib.kym",
     b"@if x == 1:"),
    (lambda root, texts: quorvel.compile_virtual(texts, "main.kym", vars=X), "lib.kym",
     b"@if x == 1:"),
    (lambda root, texts: quorvel.compile_file(root / "page.kym", vars=X), "base.kym",
     b"@if x == 1:"),
], ids=["check", "compile_file", "check_virtual", "scan_imports", "import", "imported-function",
        "virtual-imported-function", "extends-parent"])
def test_an_error_span_slices_the_text_as_given(tmp_path, call, module, covered):
    """The span of an error slices what it points at out of the bytes of
    the module it is in, as given, with a leading mark or without; its line
    and column are the same either way."""
    spans = []
    for name, prefix in (("plain", ""), ("marked", BOM)):
        root = tmp_path / name
        root.mkdir()
        (root / ".kymroot").write_text("")
        texts = {key: prefix + text for key, text in SPAN_PROJECT.items()}
        for key, text in texts.items():
            (root / key).write_text(text, encoding="utf-8")
        with pytest.raises(quorvel.KymError) as raised:
            call(root, texts)
        span = raised.value.span
        given = (root / module).read_bytes()
        assert given == texts[module].encode()
        assert given[span.offset:span.offset + span.length] == covered
        spans.append(span)
    plain, marked = spans
    assert marked.offset == plain.offset + len(BOM.encode())
    assert (marked.length, marked.line, marked.column) == (plain.length, plain.line, plain.column)


@pytest.mark.parametrize("source, output", [
    (BOM + BOM + "x\n", BOM + "x\n"),      # one mark is dropped, a second is text
    ("a" + BOM + "b\n", "a" + BOM + "b\n"),  # a mark inside the text is text
])
def test_only_one_leading_byte_order_mark_is_dropped(source, output):
    assert quorvel.compile(source).output == output
