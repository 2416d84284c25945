"""Option conversion: `vars` and `modules` from plain Python data, with their
messages, limits and the bounded nesting of the plain-data conversion."""

import collections
import json
import math
import types

import pytest

import quorvel
from conftest import needs_pipeline, passes_checks, raises_kym

MAX_MODULE = 10485760


def nested_lists(depth, leaf=1):
    value = leaf
    for _ in range(depth):
        value = [value]
    return value


class Rows(collections.abc.Sequence):
    def __init__(self, *items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, index):
        return self.items[index]


class Twice(collections.abc.Mapping):
    """Gives the key "k" twice, with a new value each time it is read."""

    def __init__(self):
        self.reads = 0

    def __iter__(self):
        return iter(["k", "j", "k"])

    def __len__(self):
        return 3

    def __getitem__(self, key):
        self.reads += 1
        return self.reads


class Alike(str):
    """Equal only to itself, so that a dict can hold two such keys "k"."""

    def __hash__(self):
        return id(self)

    def __eq__(self, other):
        return self is other


def apart(text):
    """`text` as a `str` object of its own, not shared with any other."""
    return "".join(list(text))


class Edits(collections.abc.Mapping):
    """When read, adds the member "z" to the dict `row` that holds it, or
    removes its member "b"; the dict is being read at the time."""

    def __init__(self, row, add):
        self.row, self.add = row, add

    def __iter__(self):
        if self.add:
            self.row["z"] = 0
        else:
            self.row.pop("b", None)
        return iter(["q"])

    def __len__(self):
        return 1

    def __getitem__(self, key):
        return 1


def edited(row, add):
    row["m"] = Edits(row, add)
    return row


class Cuts(collections.abc.Mapping):
    """Read as an object, takes itself out of the list `items` that holds it,
    so that the reader's hold is the last; released, it cuts `items` to its
    first `keep` members."""

    def __init__(self, items, keep):
        self.items, self.keep = items, keep

    def __iter__(self):
        self.items[0] = None
        return iter(["q"])

    def __len__(self):
        return 1

    def __getitem__(self, key):
        return 1

    def __del__(self):
        del self.items[self.keep:]


class Broken(collections.abc.Mapping):
    def __getitem__(self, key):
        raise ValueError("boom")

    def __iter__(self):
        return iter(["k"])

    def __len__(self):
        return 1


class Raising(collections.abc.Mapping):
    """Raises `error` when its keys are listed, or when a value is read."""

    def __init__(self, error, where):
        self.error, self.where = error, where

    def __iter__(self):
        if self.where == "iter":
            raise self.error
        return iter(["k.kym"])

    def __len__(self):
        return 1

    def __getitem__(self, key):
        raise self.error


class RaisingRows(collections.abc.Sequence):
    def __init__(self, error):
        self.error = error

    def __len__(self):
        return 2

    def __getitem__(self, index):
        raise self.error


class RaisingLength(collections.abc.Sequence):
    """Raises `error` when asked for its length, as `list()` asks."""

    def __init__(self, error):
        self.error = error

    def __len__(self):
        raise self.error

    def __getitem__(self, index):
        if index < 2:
            return index
        raise IndexError(index)


class ListRaisingLength(list):
    def __init__(self, error):
        super().__init__([1])
        self.error = error

    def __len__(self):
        raise self.error


class TupleRaisingLength(tuple):
    def __len__(self):
        raise self.error


def tuple_raising_length(error):
    data = TupleRaisingLength((1,))
    data.error = error
    return data


@pytest.mark.parametrize("call", [
    lambda data: quorvel.compile("x", vars=data),
    lambda data: quorvel.compile("x", vars={"a": [data]}),
    lambda data: quorvel.lint("x", rules=data),
    lambda data: quorvel.check_virtual(data, "k.kym"),
    lambda data: quorvel.check_virtual({"k.kym": [data]}, "k.kym"),
    lambda data: quorvel.CompileResult(data),
], ids=["vars", "vars-nested", "rules", "modules", "modules-nested", "result-state"])
@pytest.mark.parametrize("make", [
    lambda: Raising(KeyboardInterrupt(), "iter"),
    lambda: Raising(KeyboardInterrupt(), "item"),
    lambda: RaisingRows(SystemExit(3)),
    lambda: Raising(GeneratorExit(), "item"),
    lambda: RaisingLength(KeyboardInterrupt()),
    lambda: ListRaisingLength(SystemExit(3)),
    lambda: tuple_raising_length(KeyboardInterrupt()),
], ids=["interrupt-listing-keys", "interrupt-reading-a-value", "exit-reading-an-item",
        "generator-exit", "interrupt-asking-a-length", "exit-asking-a-list-length",
        "interrupt-asking-a-tuple-length"])
def test_exceptions_that_are_not_errors_pass_through_unchanged(call, make):
    data = make()
    with pytest.raises(BaseException) as caught:
        call(data)
    assert caught.value is data.error


@needs_pipeline
@pytest.mark.parametrize("make", [RaisingLength, ListRaisingLength, tuple_raising_length])
def test_a_length_that_raises_is_an_error_of_the_data(make):
    """An ordinary exception of `__len__` fails the conversion as one of
    `__getitem__` does; a TypeError there lets the read go on, as `list()`
    lets it."""
    with raises_kym("kym::invalid_options", "invalid vars: ValueError: no length"):
        quorvel.compile("{{ v }}", vars={"v": make(ValueError("no length"))})
    assert quorvel.compile("{{ length(v) }}", vars={"v": make(TypeError("x"))}).output in (
        "1\n", "2\n")


@pytest.mark.parametrize("vars", [
    None, {}, {"a": True, "b": 2**64 - 1, "c": -2**63, "d": 1.5, "e": "x", "f": None},
    {"nan": math.nan, "inf": -math.inf, "tuple": (1, 2), "set": {3}, "frozen": frozenset()},
    {"rows": Rows(1, "a"), "map": types.MappingProxyType({"k": [1]}),
     "ordered": collections.OrderedDict(k=1)},
    {"deep": nested_lists(64)},
])
def test_plain_data_vars_are_accepted(vars):
    assert passes_checks(quorvel.compile, "x", vars=vars)


@pytest.mark.parametrize("vars, message", [
    ([1], "options.vars must be a plain object, got array"),
    ("x", "options.vars must be a plain object, got string"),
    (True, "options.vars must be a plain object, got boolean"),
    (3.5, "options.vars must be a plain object, got number"),
    ((1, 2), "options.vars must be a plain object, got array"),
    ({1: "a"}, "invalid vars: unexpected type: 'int' object is not an instance of 'str'"),
    ({"a": {None: 1}}, "invalid vars: unexpected type: 'None' is not an instance of 'str'"),
    ({"a": b"x"}, "invalid vars: invalid type: byte array, expected any valid JSON value"),
    ({"a": bytearray(b"x")},
     "invalid vars: invalid type: byte array, expected any valid JSON value"),
    ({"a": object()}, "invalid vars: unsupported type object"),
    ({"a": Rows.__len__}, "invalid vars: unsupported type function"),
    ({"a": 2**64}, "invalid vars: JSON number out of range"),
    ({"a": -2**63 - 1}, "invalid vars: JSON number out of range"),
    ({"a": Broken()}, "invalid vars: ValueError: boom"),
    # A key that cannot be UTF-8, after keys known from the object before.
    ({"rows": [{"a": 1, "b": 2}, {"a": 3, "\ud800": 4}]},
     "invalid vars: UnicodeEncodeError: 'utf-8' codec can't encode character '\\ud800' in "
     "position 0: surrogates not allowed"),
    # Values refused in objects of the shape before them, in member order.
    ({"rows": [{"a": 1, "b": 2}, {"a": 3, "b": 2**64}]}, "invalid vars: JSON number out of range"),
    ({"rows": [{"a": 1}, {"a": -2**200}]},
     "invalid vars: integer too large to convert: more than 128 bits"),
    ({"rows": [{"a": 1, "b": "x"}, {"a": "\ud800", "b": object()}]},
     "invalid vars: UnicodeEncodeError: 'utf-8' codec can't encode character '\\ud800' in "
     "position 0: surrogates not allowed"),
    ({"rows": [{"a": 1, "b": 2}, {"a": 3, "b": object()}]}, "invalid vars: unsupported type object"),
    # A refusal of the data outranks the nesting error of a value read before it.
    ({"a": nested_lists(65), "b": object()}, "invalid vars: unsupported type object"),
    ([nested_lists(70)], "options.vars must be a plain object, got array"),
])
def test_vars_refusals(vars, message):
    with raises_kym("kym::invalid_options", message) as caught:
        quorvel.compile("x", vars=vars)
    assert caught.value.help is None and caught.value.span is None


def test_integers_beyond_128_bits_are_refused_too():
    with raises_kym("kym::invalid_options", prefix="invalid vars: ") as caught:
        quorvel.compile("x", vars={"a": 2**200})
    assert "out of range" not in caught.value.message


def test_vars_nesting_beyond_64_is_a_json_error():
    message = "JSON parse error: value nesting exceeds maximum depth of 64"
    with raises_kym("kym::json", message) as caught:
        quorvel.compile("x", vars={"deep": nested_lists(65)})
    assert caught.value.help is None and caught.value.span is None


KEY = "key" * 6
LONG = "\u00e9" * 100 + "z"


@needs_pipeline
@pytest.mark.parametrize("rows, text", [
    # The same key objects in changing orders, sets and depths.
    ([{"b": 1, "a": 2}, {"a": 3, "b": 4}, {"a": 5}, {"c": 6, "a": 7}, {}, {"b": 8, "a": 9}],
     "a: 2, b: 1\na: 3, b: 4\na: 5\na: 7, c: 6\n\na: 9, b: 8\n"),
    ([{"a": {"b": 1, "a": 2}, "b": {"a": 3}}, {"b": {"b": 4, "a": 5}, "a": {}}],
     "a: a: 2, b: 1, b: a: 3\na: , b: a: 5, b: 4\n"),
    ([{KEY: "v" * 20, "a": 1}, {"a": 2, KEY: [KEY]}],
     f"a: 1, {KEY}: {'v' * 20}\na: 2, {KEY}: {KEY}\n"),
    # Objects sharing the first keys of the one before, or more, or fewer,
    # or the same keys in another order; objects at one depth under others.
    ([{"a": 1, "b": 2, "c": 3}, {"a": 4, "b": 5}, {"a": 6, "b": 7, "c": 8, "d": 9},
      {"a": 1, "x": 2, "b": 3}, {"b": 1, "a": 2}, {"x": {"q": 1}, "y": {"q": 2, "p": 3}}],
     "a: 1, b: 2, c: 3\na: 4, b: 5\na: 6, b: 7, c: 8, d: 9\na: 1, b: 3, x: 2\na: 2, b: 1\n"
     "x: q: 1, y: p: 3, q: 2\n"),
    # Objects of the shape before them that grow or shrink while being read.
    ([{"a": 1, "m": {}}, edited({"a": 2, "m": None}, True), {"a": 1, "m": {}},
      edited({"m": None, "a": 3}, True), {"a": 0, "m": 0, "b": 0},
      edited({"a": 4, "m": None, "b": 5}, False), {"a": 9, "b": 8, "m": 7}],
     "a: 1, m: \na: 2, m: q: 1, z: 0\na: 1, m: \na: 3, m: q: 1, z: 0\na: 0, b: 0, m: 0\n"
     "a: 4, m: q: 1\na: 9, b: 8, m: 7\n"),
    # Every kind of scalar in objects of one shape, then a row of it whose
    # values need the general reading (64-bit edges, a list).
    ([{"s": "a", "i": -3, "b": True, "f": 0.5, "n": None, "x": math.inf},
      {"s": "a text past fourteen bytes", "i": 2**64 - 1, "b": False, "f": -2.5, "n": None,
       "x": math.nan},
      {"s": "b", "i": 2**63, "b": 1.0, "f": 7, "n": "", "x": [1]}],
     "b: true, f: 0.5, i: -3, n: , s: a, x: \n"
     "b: false, f: -2.5, i: 18446744073709552000, n: , s: a text past fourteen bytes, x: \n"
     "b: 1, f: 7, i: 9223372036854775807, n: , s: b, x: 1\n"),
    # Objects of one shape with more keys than are searched without an index.
    ([{f"k{j}": i * 10 + j for j in (9, 0, 5, 1, 2, 3, 4, 6, 7, 8)} for i in range(3)],
     "".join(", ".join(f"k{j}: {i * 10 + j}" for j in range(10)) + "\n" for i in range(3))),
    # Objects of a few shapes mixed, and of more shapes than are kept.
    ([{"a": 1, "b": 2}, {"a": 3}, {"a": 4, "b": 5}, {"a": 6}, {"b": 7}, {"a": 8, "b": 9}],
     "a: 1, b: 2\na: 3\na: 4, b: 5\na: 6\nb: 7\na: 8, b: 9\n"),
    ([{k: i for k in "fedcba"[:n]} for i, n in enumerate([1, 2, 3, 4, 5, 6] * 2)],
     "".join(", ".join(f"{k}: {i}" for k in sorted("fedcba"[:n])) + "\n"
             for i, n in enumerate([1, 2, 3, 4, 5, 6] * 2))),
    # Objects of one size with their keys in two orders, mixed: an object
    # read against one shape goes on against the other.
    ([{"a": 1, "b": 2, "c": 3}, {"a": 4, "c": 5, "b": 6}, {"a": 7, "b": 8, "c": 9},
      {"a": 10, "c": 11, "b": 12}],
     "a: 1, b: 2, c: 3\na: 4, b: 6, c: 5\na: 7, b: 8, c: 9\na: 10, b: 12, c: 11\n"),
    ([{"a": "x" * 20, "b": 1, "c": 2, "d": 3}, {"a": "y" * 20, "b": 4, "d": 5, "c": 6},
      {"a": "z" * 20, "b": 7, "c": 8, "d": 9}],
     f"a: {'x' * 20}, b: 1, c: 2, d: 3\na: {'y' * 20}, b: 4, c: 6, d: 5\n"
     f"a: {'z' * 20}, b: 7, c: 8, d: 9\n"),
    # Keys of equal texts but objects of their own, in the same order or
    # another, or with another text; a key of a `str` subclass.
    ([{apart("ab"): 1, apart("cd"): 2}, {apart("ab"): 3, apart("cd"): 4},
      {apart("cd"): 5, apart("ab"): 6}, {apart("ab"): 7, apart("ef"): 8},
      {apart("ab"): 9, Alike("ef"): 10}],
     "ab: 1, cd: 2\nab: 3, cd: 4\nab: 6, cd: 5\nab: 7, ef: 8\nab: 9, ef: 10\n"),
    # A key given twice keeps the value given last.
    ([Twice(), {Alike("k"): 1, Alike("k"): 2}], "j: 2, k: 3\nk: 2\n"),
    # One long text referred to from objects of a shape, objects apart and
    # lists, beside copies of it and a `str` subclass of the same text.
    ([{"a": LONG}, {"a": LONG, "b": LONG}, {"b": 1, "a": LONG}, [LONG, apart(LONG), Alike(LONG)],
      {"a": apart(LONG)}],
     f"a: {LONG}\na: {LONG}, b: {LONG}\na: {LONG}, b: 1\n{LONG}, {LONG}, {LONG}\na: {LONG}\n"),
    ([{Alike("k"): 1, Alike("k"): 2}] * 2 + [{"k": 3}], "k: 2\nk: 2\nk: 3\n"),
])
def test_object_members_keep_their_values(rows, text):
    result = quorvel.compile("@for x in v:\n{{ string(x) }}\n@end\n", vars={"v": rows})
    assert result.output == text


@needs_pipeline
@pytest.mark.parametrize("keep", [1, 2, 12])
def test_a_list_cut_when_its_item_is_released_ends_there(keep):
    # Read past the cut, or fetched ahead past it, the list gave an error.
    items = [None] + list(range(1, 20))
    items[0] = Cuts(items, keep)
    result = quorvel.compile("@for x in v:\n{{ string(x) }}\n@end\n", vars={"v": items})
    assert result.output == "q: 1\n" + "".join(f"{i}\n" for i in range(1, keep))


def unshared(data):
    """`data` with a container of its own wherever it refers to one again."""
    if isinstance(data, dict):
        return {key: unshared(value) for key, value in data.items()}
    if isinstance(data, (list, tuple)):
        return [unshared(item) for item in data]
    return data


def vars_outcome(data):
    """The text of every variable and its length, or the KymError's code
    and message."""
    source = "".join(f"{{{{ {name} }}}}|{{{{ length({name}) }}}}\n" for name in data)
    try:
        return quorvel.compile(source, vars=data).output
    except quorvel.KymError as error:
        return (error.code, error.message)


SHARED = list(range(40))
SHARED_TABLE = {f"k{i}": [i, str(i) * 20] for i in range(12)}


class Appends(collections.abc.Sequence):
    """A sequence whose items, once read, have appended `item` to `target`."""

    def __init__(self, target, item):
        self.target, self.item = target, item

    def __len__(self):
        return 1

    def __getitem__(self, index):
        if index != 0:
            raise IndexError(index)
        self.target.append(self.item)
        return index


# A dict, list or tuple that `vars` refers to many times is converted once,
# and each reference reads as a copy of its own would: wherever it lies,
# however deep (past what values may nest, or the conversion reads, it is
# refused as a copy is), and after Python code that ran meanwhile changed it.
@needs_pipeline
@pytest.mark.parametrize("data", [
    {"a": [SHARED] * 3, "b": {"x": SHARED, "y": (SHARED, [SHARED])}, "c": SHARED},
    {"a": [SHARED_TABLE] * 2, "b": {"t": SHARED_TABLE}, "c": (SHARED_TABLE,) * 2},
    {"a": (SHARED, SHARED), "b": [(SHARED, SHARED)] * 2},
    {"a": [[SHARED]] * 2, "b": nested_lists(61, [[SHARED]])},
    {"a": [[SHARED]] * 2, "b": nested_lists(62, [[SHARED]])},
    {"a": [[SHARED]] * 2, "b": nested_lists(62, [[[]]])},
    {"a": [[SHARED]] * 2, "b": nested_lists(125, [[SHARED]])},
    {"a": [[SHARED]] * 2, "b": nested_lists(120, [[SHARED]])},
    {"a": [{"k": SHARED}] * 2, "b": [Rows(1), {"k": SHARED}]},
], ids=["list", "dict", "tuple", "deepest", "too-deep", "empty-too-deep", "read-too-deep",
        "values-too-deep", "after-python-code"])
def test_a_container_referred_to_again_reads_as_its_copy_would(data):
    assert vars_outcome(data) == vars_outcome(unshared(data))


@needs_pipeline
def test_a_container_changed_between_its_references_reads_as_it_was_each_time():
    shared = list(range(20))
    data = {"a": {"x": shared, "y": Appends(shared, 99), "z": shared}}
    output = quorvel.compile("{{ length(a.x) }} {{ length(a.z) }}", vars=data).output
    assert output == "20 21\n"


@pytest.mark.parametrize("make", [
    lambda: nested_lists(500000),
    lambda: (lambda l: (l.append(l), l)[1])([]),
    lambda: (lambda d: (d.__setitem__("d", d), d)[1])({}),
])
def test_unbounded_nesting_is_refused_without_exhausting_the_stack(make):
    data = make()
    prefix = "invalid vars: data nesting exceeds maximum depth of 128"
    with raises_kym("kym::invalid_options", prefix):
        quorvel.compile("x", vars={"a": data})
    with raises_kym("kym::invalid_options", "invalid modules: data nesting exceeds maximum "
                                            "depth of 128"):
        quorvel.check_virtual({"a.kym": data}, "a.kym")
    with raises_kym("kym::invalid_options", "invalid CompileResult state: data nesting exceeds "
                                            "maximum depth of 128"):
        quorvel.CompileResult(data)


def test_nesting_limit_of_the_plain_data_conversion():
    assert quorvel.CompileResult(nested_lists(128, leaf=None)).to_dict() == nested_lists(128, None)
    with raises_kym("kym::invalid_options", prefix="invalid CompileResult state"):
        quorvel.CompileResult(nested_lists(129, leaf=None))


@pytest.mark.parametrize("modules, code, message", [
    (None, "kym::invalid_options", "modules must be a mapping of str to str, got null"),
    ([], "kym::invalid_options", "modules must be a mapping of str to str, got array"),
    ({"a.kym": 1}, "kym::invalid_options", 'modules["a.kym"] must be a string, got number'),
    ({"a\n\u200b": {}}, "kym::invalid_options",
     'modules["a\\n\\u{200b}"] must be a string, got object'),
    ({"a.kym": b""}, "kym::invalid_options",
     "invalid modules: invalid type: byte array, expected any valid JSON value"),
    ({str(i): i for i in range(257)}, "kym::resource_limit",
     "modules exceeds maximum module count of 256 (257 provided)"),
    (types.MappingProxyType({str(i): "" for i in range(257)}), "kym::resource_limit",
     "modules exceeds maximum module count of 256 (257 provided)"),
    ({"a.kym": "x" * (MAX_MODULE + 1)}, "kym::resource_limit",
     f'modules["a.kym"] exceeds maximum size of {MAX_MODULE} bytes '
     f"({MAX_MODULE + 1} bytes provided)"),
    ({"b.kym": "x" * 6000000, "a.kym": "y" * 6000000}, "kym::resource_limit",
     f"modules aggregate size exceeds maximum of {MAX_MODULE} bytes"),
    # A mapping that is not a dict: read whole, then refused, a failure of
    # its reading first, then its count, then its members in key order.
    (types.MappingProxyType({"b.kym": "x" * 6000000, "a.kym": "y" * 6000000}),
     "kym::resource_limit", f"modules aggregate size exceeds maximum of {MAX_MODULE} bytes"),
    (types.MappingProxyType({**{str(i): "" for i in range(256)}, "z": b""}),
     "kym::invalid_options",
     "invalid modules: invalid type: byte array, expected any valid JSON value"),
    (types.MappingProxyType({str(i): i for i in range(257)}), "kym::resource_limit",
     "modules exceeds maximum module count of 256 (257 provided)"),
    (types.MappingProxyType({"b.kym": 1, "a.kym": "x" * (MAX_MODULE + 1)}), "kym::resource_limit",
     f'modules["a.kym"] exceeds maximum size of {MAX_MODULE} bytes '
     f"({MAX_MODULE + 1} bytes provided)"),
    (Twice(), "kym::invalid_options", 'modules["j"] must be a string, got number'),
])
def test_modules_refusals(modules, code, message):
    with raises_kym(code, message):
        quorvel.compile_virtual(modules, "a.kym")


def test_a_dict_over_the_count_is_refused_before_conversion():
    modules = {str(i): object() for i in range(300)}
    with raises_kym("kym::resource_limit", "modules exceeds maximum module count of 256 "
                                           "(300 provided)"):
        quorvel.check_virtual(modules, "a.kym")


def test_modules_at_the_limits_pass():
    assert passes_checks(quorvel.check_virtual, {"a.kym": "x" * MAX_MODULE}, "a.kym")
    assert passes_checks(quorvel.check_virtual, {str(i): "" for i in range(256)}, "0")



# Keys of every length from 0 to 40 bytes: short ones are held in place and
# long ones apart, and a table searches a few one by one and more through
# its index.
KEYS_BY_LENGTH = ["k" + "abcdefghijklmnopqrstuvwxyz0123456789_ABCD"[:n - 1] if n else ""
                  for n in range(41)]


@needs_pipeline
@pytest.mark.parametrize("data, path", [
    ({key: i for i, key in enumerate(KEYS_BY_LENGTH)}, "{}"),
    ({f"o{i}": {key: i} for i, key in enumerate(KEYS_BY_LENGTH)}, "o{i}.{}"),
], ids=["one-object", "an-object-each"])
def test_keys_of_every_length_are_found(data, path):
    """Each key is found by a dot path and by the comparison of the object
    from `vars` with the same object read from frontmatter."""
    paths = [path.format(key, i=i) for i, key in enumerate(KEYS_BY_LENGTH) if key]
    source = (f"---\n{json.dumps({'f': data})}\n---\n"
              + "".join(f"{{{{ v.{p} }}}} {{{{ f.{p} }}}}\n" for p in paths)
              + "@if f == v:\nequal\n@end\n")
    output = quorvel.compile(source, vars={"v": data}).output.rsplit("\n---\n", 1)[1]
    assert output == "".join(f"{i} {i}\n" for i in range(1, 41)) + "equal\n"
