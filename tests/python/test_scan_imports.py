"""scan_imports: the paths a template refers to, in order, without loading."""

import concurrent.futures

import pytest

import quorvel
from conftest import raises_kym

TEMPLATE = """---
imports:
  - path: ./a.kym
  - path: ./b.kym
    as: b
---
@extends "./base.kym"
@import "./b.kym" as bee
@import { x } from "./c.kym"
@export y from "./m.kym"
@export * from "./n.kym"
@export local
@if flag:
@import "./inside-if.kym"
@end
"""


@pytest.mark.parametrize("source, paths", [
    ("plain text {{ x }}\n", []),
    ("", []),
    (TEMPLATE, ["./base.kym", "./a.kym", "./b.kym", "./c.kym", "./m.kym", "./n.kym"]),
    ('@import "./x.kym"\n@import "x.kym"\n@import "./x.kym" as x\n', ["./x.kym", "x.kym"]),
    # Frontmatter that is not YAML, or whose imports is not a list, adds nothing.
    ('---\nimports: [unclosed\n---\n@import "./d.kym"\n', ["./d.kym"]),
    ('---\nimports:\n  path: ./a.kym\n---\n@import "./d.kym"\n', ["./d.kym"]),
    ('---\n- path: ./a.kym\n---\n@import "./d.kym"\n', ["./d.kym"]),
    ('---\nimports:\n  - path: ./a.kym\n  - 3\n---\n', []),
])
def test_scan_orders(source, paths):
    assert quorvel.scan_imports(source) == paths


def test_scan_errors():
    with raises_kym("kym::syntax"):
        quorvel.scan_imports('@import "./a.kym"\n{{ unclosed\n')
    entries = "".join(f"  - path: ./m{i}.kym\n" for i in range(257))
    with raises_kym("kym::resource_limit"):
        quorvel.scan_imports("---\nimports:\n" + entries + "---\n")


def test_threads_give_the_serial_results():
    sources = [TEMPLATE, '@import "./x.kym"\n', "{{ bad", "plain"] * 16

    def scan(source):
        try:
            return quorvel.scan_imports(source)
        except quorvel.KymError as error:
            return (error.code, error.message, error.span)

    serial = [scan(source) for source in sources]
    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        assert list(pool.map(scan, sources)) == serial
