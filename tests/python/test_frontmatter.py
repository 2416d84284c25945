"""The frontmatter written in front of an @extends output, read back by the
project's own reader, by PyYAML (a YAML 1.1 reader) and by ruamel.yaml (a
YAML 1.2 reader), as downstream tools use: each must see the values and
types of the source."""

import json
import math
import random

import pytest
import yaml
from ruamel.yaml import YAML

import quorvel
from conftest import needs_pipeline

pytestmark = needs_pipeline

PARENT = "@block b:\nroot\n@end\n"


def written(frontmatter: str) -> str:
    """The frontmatter text that a child with `frontmatter` puts in front of
    its output under @extends ("" when none)."""
    child = f"---\n{frontmatter}\n---\n@extends \"./parent.kym\"\n"
    output = quorvel.compile_virtual({"parent.kym": PARENT, "child.kym": child},
                                     "child.kym").output
    if not output.startswith("---\n"):
        assert output == "root\n"
        return ""
    text, body = output[4:].split("\n---\n", 1)
    assert body == "root\n"
    return text + "\n"


YAML11_BOOLEANS = ["y", "Y", "yes", "Yes", "YES", "n", "N", "no", "No", "NO", "true", "True",
                   "TRUE", "false", "False", "FALSE", "on", "On", "ON", "off", "Off", "OFF"]


YAML12 = YAML(typ="safe", pure=True)


def read_by_both(text: str):
    """What PyYAML reads of `text`, after checking that ruamel.yaml reads
    the same values of the same types."""
    read = yaml.safe_load(text)
    assert typed(YAML12.load(text)) == typed(read), text
    return read


def typed(value):
    """The value with the type of every part made visible (True is not 1, and
    1.0 is not 1), and NaN equal to itself."""
    if isinstance(value, dict):
        return {typed(k): typed(v) for k, v in value.items()}
    if isinstance(value, list):
        return [typed(v) for v in value]
    if isinstance(value, float) and math.isnan(value):
        return ("float", "nan")
    return (type(value).__name__, value)


def assert_reads_back(source: str, expected: dict) -> None:
    text = written(source)
    assert typed(read_by_both(text)) == typed(expected), text
    # The own reader: the written text, as a frontmatter of its own, is
    # written again unchanged, so it reads as the same values as the source.
    assert written(text) == text
    lines = text.splitlines()
    assert not any(line[:3] in ("---", "...") and line[3:4] in ("", " ", "\t") for line in lines)


@pytest.mark.parametrize("source, expected", [
    ("a: 'yes'", {"a": "yes"}),
    ("a: 'no'\nb: 'on'\nc: 'off'\nd: 'y'\ne: 'n'", dict(a="no", b="on", c="off", d="y", e="n")),
    ("a: 'YES'\nb: 'On'\nc: 'N'\nd: 'Off'\ne: 'Y'\nf: 'NO'", dict(a="YES", b="On", c="N", d="Off",
                                                              e="Y", f="NO")),
    ("'on': 1\n'y': x", {"on": 1, "y": "x"}),
    ("b: '2024-01-15'\nt: '2001-12-14 21:59:43'", {"b": "2024-01-15", "t": "2001-12-14 21:59:43"}),
    ("t: '2001-12-14t21:59:43.10-05:00'\nu: '2024-13-45'",
     {"t": "2001-12-14t21:59:43.10-05:00", "u": "2024-13-45"}),
    ("c: '1_000'\ng: '1:30'", {"c": "1_000", "g": "1:30"}),
    ("h: '190:20:30'\ni: '1:30.5'\nj: '0b101'\nk: '0x_FF'\nl: '1_000.5'\nm: '017'",
     dict(h="190:20:30", i="1:30.5", j="0b101", k="0x_FF", l="1_000.5", m="017")),
    ("e: '='\nm: '<<'", {"e": "=", "m": "<<"}),
    ("'<<': x\n'=': y", {"<<": "x", "=": "y"}),
    ("'imports:x': v", {"imports:x": "v"}),
    ("f: \"\\n\"", {"f": "\n"}),
    ("f: \"\\n\"\ng: x", {"f": "\n", "g": "x"}),
    ("f: \"a\\nb\\n\"\ng: \"line 1\\n...\\n---\\n\"", {"f": "a\nb\n", "g": "line 1\n...\n---\n"}),
    ("s: ' yes'\nt: 'no '\nu: '  lead and trail  '",
     {"s": " yes", "t": "no ", "u": "  lead and trail  "}),
    ("d: '---'\ne: '...'", {"d": "---", "e": "..."}),
    ("x: 1.5\ny: -0.25\nz: 123456.789\nw: 0.001", {"x": 1.5, "y": -0.25, "z": 123456.789,
                                                   "w": 0.001}),
    ("x: .inf\ny: -.Inf\nz: .NaN", {"x": math.inf, "y": -math.inf, "z": math.nan}),
    # Floats whose shortest digits need an exponent.
    ("t: 0.0000001\nu: 1e16\nv: 1.5e300\nw: 12345678901234567890.0\nx: -2.5e-300\ny: 5e-324",
     {"t": 1e-7, "u": 1e16, "v": 1.5e300, "w": 12345678901234567890.0, "x": -2.5e-300,
      "y": 5e-324}),
    # Every spelling of a YAML 1.1 boolean word, as a value and as a key.
    ("\n".join(f"v{i}: '{word}'\n'{word}': {i}" for i, word in enumerate(YAML11_BOOLEANS)),
     {k: v for i, word in enumerate(YAML11_BOOLEANS) for k, v in ((f"v{i}", word), (word, i))}),
    # Timestamps with a one-digit month or day, which only take a time.
    ("a: '2024-01-5 1:02:03'\nb: '2024-1-5T10:20:30Z'\nc: '2024-1-05 1:02:03.5 +01:00'\n"
     "d: '2024-01-5'\ne: '2024-1-05'",
     {"a": "2024-01-5 1:02:03", "b": "2024-1-5T10:20:30Z", "c": "2024-1-05 1:02:03.5 +01:00",
      "d": "2024-01-5", "e": "2024-1-05"}),
    ("n: 12\nm: -3\nl: 18446744073709551615\nb: true\nz: ~",
     {"n": 12, "m": -3, "l": 18446744073709551615, "b": True, "z": None}),
    # Texts that only a YAML 1.2 reader takes for numbers, some of them too
    # large for a double (read as infinity).
    ("a: '1e400'\nb: '-1e400'\nc: '+1.5e999'\nd: '1E400'\ne: '1_000e400'\nf: '1e5'\n"
     "g: '1_e5'\nh: '1.5e5'",
     dict(a="1e400", b="-1e400", c="+1.5e999", d="1E400", e="1_000e400", f="1e5", g="1_e5",
          h="1.5e5")),
    ("a: '09'\nb: '0o17'\nc: '_1'\nd: '1_'\ne: '-0_9'\nf: '.5e5'\n'1e400': x",
     {"a": "09", "b": "0o17", "c": "_1", "d": "1_", "e": "-0_9", "f": ".5e5", "1e400": "x"}),
    ("m: {a: 'on', b: ['2024-01-15', 1, 'Off']}",
     {"m": {"a": "on", "b": ["2024-01-15", 1, "Off"]}}),
])
def test_written_frontmatter_reads_back_as_the_source(source, expected):
    assert_reads_back(source, expected)


@pytest.mark.parametrize("source, text", [
    # A float in exponent form has a '.' in its mantissa and a sign in its
    # exponent, as YAML 1.1 readers need, and still its shortest digits.
    ("t: 0.0000001", "t: 1.0e-7\n"),
    ("u: 1e16", "u: 1.0e+16\n"),
    ("v: 1.5e300", "v: 1.5e+300\n"),
    ("w: 12345678901234567890.0", "w: 1.2345678901234567e+19\n"),
    ("x: 1e15\ny: 0.00001", "x: 1000000000000000.0\n'y': 0.00001\n"),
    # A date takes two-digit months and days; a timestamp with a time also
    # one-digit ones: only what that reader types is quoted.
    ("d: '2024-01-5'\ne: '2024-1-05'\nf: '2024-01-05'",
     "d: 2024-01-5\ne: 2024-1-05\nf: '2024-01-05'\n"),
    ("t: '2024-01-5 1:02:03'\nu: '2024-1-5t1:02:03'",
     "t: '2024-01-5 1:02:03'\nu: '2024-1-5t1:02:03'\n"),
])
def test_written_forms(source, text):
    assert written(source) == text


def test_only_the_imports_entry_is_left_out():
    # The child's own imports entry is not written; keys that merely begin
    # with "imports:" are.
    modules = {
        "parent.kym": PARENT,
        "lib.kym": "@define f():\nF\n@end\n",
        "child.kym": "---\nimports:\n  - path: ./lib.kym\n'imports:a': 1\nimports:b:\n  c: 2\n---\n"
                     "@extends \"./parent.kym\"\n",
    }
    output = quorvel.compile_virtual(modules, "child.kym").output
    assert yaml.safe_load(output.split("---\n")[1]) == {"imports:a": 1, "imports:b": {"c": 2}}


def test_random_strings_read_back_as_strings():
    # Texts made of the characters that YAML 1.1 and 1.2 typing turns on, as
    # keys and as values.
    rng = random.Random(20240115)
    alphabet = "0123456789_:.-+ eEbxoTtZyYnNOfF~=<"
    texts = {"".join(rng.choice(alphabet) for _ in range(rng.randint(1, 10))) for _ in range(3000)}
    texts = sorted(texts)
    values = {f"k{i}": text for i, text in enumerate(texts)}
    keys = {text: i for i, text in enumerate(texts)}
    source = json.dumps({"values": values, "keys": keys})
    text = written(source)
    assert read_by_both(text) == {"values": values, "keys": keys}
    assert written(text) == text
