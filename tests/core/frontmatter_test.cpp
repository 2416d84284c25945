// Tests of the frontmatter: typing of scalars, the load limits at their
// maximum and one past it, hostile inputs, binding entries without the tree,
// the imports list, the merge, the emitter round trip, and the value model
// on trees deeper than any load makes.
#include "core/frontmatter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/text.h"
#include "core/value.h"
#include "tests/core/compile_harness.h"

namespace kym {
namespace {

/// `values_equal_inner` outside any compile.
bool same_value(const Value& left, const Value& right) {
  // `values_equal_inner` charges its work to a meter. These comparisons run outside any compile,
  // so an unlimited meter is made for each call; no compile budget decides a result here.
  WorkMeter uncharged = WorkMeter::unlimited();
  return values_equal_inner(left, right, uncharged);
}

// ---- Helpers -----------------------------------------------------------------------

/// A compact, unambiguous text of a value: kinds are visible ("u:1", "f:1.0",
/// "n:-1", "s:x"), mappings keep their order.
std::string show(const YamlValue& v) {
  // Each kind gets its own rendering, so two values with the same text but different kinds can
  // never print alike in an assertion message. For example, "1" is shown as u:1 and "'1'" as s:1.
  switch (v.kind()) {
    case YamlValue::Null: return "null";
    case YamlValue::Bool: return v.as_bool() ? "true" : "false";
    case YamlValue::Number: {
      const YamlNumber& n = v.as_number();
      // A float is checked first, then a negative integer, and anything else is a non-negative
      // integer. For example, -7 gives "n:-7", 1.0 gives "f:1.0" and 0 gives "u:0".
      const char* prefix = n.is_float() ? "f:" : n.is_neg_int() ? "n:" : "u:";
      return prefix + format_yaml_number(n);
    }
    case YamlValue::String: return "s:" + v.as_string();
    case YamlValue::Sequence: {
      std::string out = "[";
      // `out.size() > 1` is true once anything follows the opening bracket, so a comma goes before
      // every item but the first. For example, the items 1 and 2 build "[u:1,u:2]".
      for (const YamlValue& item : v.as_sequence()) out += (out.size() > 1 ? "," : "") + show(item);
      return out + "]";
    }
    case YamlValue::Mapping: {
      std::string out = "{";
      for (const YamlEntry& e : v.as_mapping()) {
        // Entries are walked in the mapping's stored order, so these strings also check the
        // insertion order that the merge tests rely on.
        out += (out.size() > 1 ? "," : "") + show(e.key) + "=" + show(e.value);
      }
      return out + "}";
    }
    // The tag is printed as stored, after a '!'. For example, the non-specific tag of "! x" is
    // stored as "!" and is shown as "!!(s:x)".
    case YamlValue::Tagged: return "!" + v.as_tagged().tag + "(" + show(v.as_tagged().value) + ")";
  }
  // This is reached only for a kind the switch does not list; it returns a marker that no expected
  // string contains.
  return "?";
}

// Success and failure come back as one string, so each test can compare either outcome with a
// single EXPECT_EQ.
std::string load(std::string_view text) {
  auto value = parse_frontmatter_yaml(text);
  if (!value) return "error: " + core_error_message(value.error());
  return show(*value);
}

/// The value of key "x" in a loaded mapping.
std::string load_x(const std::string& yaml) {
  // The scalar becomes the value of key "x". The prefix "x: " is three characters long, so the
  // value starts at column 4, which is the column every error message in these scalar tests
  // reports.
  auto value = parse_frontmatter_yaml("x: " + yaml);
  if (!value) return "error: " + core_error_message(value.error());
  const YamlValue* x = value->as_mapping().find("x");
  // "missing" covers a load that gives a mapping without key x.
  return x ? show(*x) : "missing";
}

CoreError load_error(std::string_view text) {
  auto value = parse_frontmatter_yaml(text);
  // gtest evaluates the streamed message only when the expectation fails, so `show(*value)` runs
  // only when the value is present.
  EXPECT_FALSE(value) << "loaded: " << show(*value);
  // If the load unexpectedly succeeds, a default error is returned, so the caller's checks on kind
  // and message fail instead of reading an empty `Result`.
  return value ? CoreError{} : value.error();
}

YamlMapping mapping_of(std::string_view text) {
  auto value = parse_frontmatter_yaml(text);
  EXPECT_TRUE(value && value->is_mapping()) << text;
  // On failure an empty mapping is returned, so a test that goes on after the failed expectation
  // still has a mapping to work with.
  return value && value->is_mapping() ? value->as_mapping() : YamlMapping();
}

// `repeat("[", 3)` gives "[[[". The limit tests call this with counts up to 400000.
std::string repeat(std::string_view part, std::size_t count) {
  std::string out;
  // Reserving the full length up front keeps those large repeats from reallocating as they grow.
  out.reserve(part.size() * count);
  for (std::size_t i = 0; i < count; ++i) out += part;
  return out;
}

// `str` and `uint` are short builders for the hand-made trees in the value, merge and serializer
// tests.
YamlValue str(std::string text) { return YamlValue::string(std::move(text)); }
YamlValue uint(std::uint64_t n) { return YamlValue::number(YamlNumber::pos_int(n)); }

/// Takes every entry as a runtime value, except `imports` as YAML, and
/// keeps them in order; refuses `imports` when told to.
struct RecordingBinder final : FrontmatterBinder {
  // When set, `bind_yaml` reports failure. This lets a test check that a binder refusing `imports`
  // makes the whole bind fail.
  bool refuse_imports = false;
  // Holds the count passed to `reserve`; a test compares it with the size of the mapping a full
  // load gives.
  std::size_t reserved = 0;
  // Bound runtime values in the order `bind` was called, so tests can match them entry by entry
  // against the loaded mapping.
  std::vector<std::pair<std::string, Value>> values;
  // Entries taken as YAML trees. With `take` below, that means only `imports`.
  std::vector<std::pair<std::string, YamlValue>> trees;

  void reserve(std::size_t entries) override { reserved = entries; }
  // Both lists are searched, so a key already bound either way counts as present.
  bool contains(std::string_view key) const override {
    for (const auto& entry : values) {
      if (entry.first == key) return true;
    }
    for (const auto& entry : trees) {
      if (entry.first == key) return true;
    }
    return false;
  }
  // `imports` is the only key asked for as a tree; every other key is asked for as a runtime
  // value.
  Take take(std::string_view key) override { return key == "imports" ? Take::Yaml : Take::Value; }
  void bind(std::string_view key, Value value) override {
    values.emplace_back(std::string(key), std::move(value));
  }
  // The tree is recorded even when it is refused, so a test can still inspect what was offered.
  bool bind_yaml(std::string_view key, YamlValue value) override {
    trees.emplace_back(std::string(key), std::move(value));
    return !refuse_imports;
  }
};

// ---- Typing of scalars ------------------------------------------------------------------

TEST(FrontmatterScalars, PlainScalarsAreTypedByTheCoreSchema) {
  // Pairs of plain scalar text and its expected rendering. Leading zeros ("007", "08"),
  // underscores, capital prefixes ("0X1F") and a sign inside a prefix ("0x-1") all stay strings.
  // Signed prefixed integers, exponents and the dotted infinity and NaN spellings get typed.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "null"},
      {"~", "null"},
      {"null", "null"},
      {"Null", "null"},
      {"NULL", "null"},
      {"nULL", "s:nULL"},
      {"true", "true"},
      {"True", "true"},
      {"FALSE", "false"},
      {"yes", "s:yes"},
      {"on", "s:on"},
      {"tRUE", "s:tRUE"},
      {"0", "u:0"},
      {"-0", "u:0"},
      {"+5", "u:5"},
      {"-7", "n:-7"},
      {"0x1F", "u:31"},
      {"0x1f", "u:31"},
      {"+0x10", "u:16"},
      {"0o17", "u:15"},
      {"0b101", "u:5"},
      {"-0x10", "n:-16"},
      {"-0b11", "n:-3"},
      {"0x-1", "s:0x-1"},
      {"0x+1", "s:0x+1"},
      {"0X1F", "s:0X1F"},
      {"0x", "s:0x"},
      {"++5", "s:++5"},
      {"+-5", "s:+-5"},
      {"007", "s:007"},
      {"08", "s:08"},
      {"-007", "s:-007"},
      {"+00", "s:+00"},
      {"1_000", "s:1_000"},
      {"18446744073709551615", "u:18446744073709551615"},
      {"-9223372036854775808", "n:-9223372036854775808"},
      {"-0x8000000000000000", "n:-9223372036854775808"},
      {"1e3", "f:1000.0"},
      {"1.5", "f:1.5"},
      {"-1.5", "f:-1.5"},
      {"+1.5", "f:1.5"},
      {".5", "f:0.5"},
      {"5.", "f:5.0"},
      {"01.5", "f:1.5"},
      {"1E3", "f:1000.0"},
      {"1e-400", "f:0.0"},
      {"1e400", "s:1e400"},
      {"-1e400", "s:-1e400"},
      {"inf", "s:inf"},
      {"nan", "s:nan"},
      {"infinity", "s:infinity"},
      {".inf", "f:.inf"},
      {".Inf", "f:.inf"},
      {"+.INF", "f:.inf"},
      {"-.inf", "f:-.inf"},
      {".nan", "f:.nan"},
      {".NaN", "f:.nan"},
      {"+.nan", "s:+.nan"},
      {"-.nan", "s:-.nan"},
      {".iNf", "s:.iNf"},
      {"+-1.5", "s:+-1.5"},
      {"1e", "s:1e"},
      {".", "s:."},
      {"1e16", "f:1e16"},
      {"0.0001", "f:0.0001"},
      {"1e-7", "f:1e-7"},
      {"123456789.5", "f:123456789.5"},
      {"99999999999999999999999999999999999999999", "f:1e41"},  // beyond 128 bits
      {"hello world", "s:hello world"},
      {"<<", "s:<<"},
  };
  // Each case is checked on its own, and the text goes with the failure message, so one bad scalar
  // does not hide the others.
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(load_x(text), expected) << "plain scalar: " << text;
  }
}

TEST(FrontmatterScalars, QuotedAndBlockScalarsAreStrings) {
  // Quoting prevents typing: `'.nan'` and `"true"` stay strings even though their plain forms are
  // a float and a boolean.
  EXPECT_EQ(load_x("'.nan'"), "s:.nan");
  EXPECT_EQ(load_x("\"true\""), "s:true");
  EXPECT_EQ(load_x("''"), "s:");
  // A literal block scalar keeps its final line feed and is never typed: "12" on its own line
  // loads as the string "12\n".
  EXPECT_EQ(load_x("|\n  12\n"), "s:12\n");
  // A folded block joins the lines "a" and "b" with a space and keeps the final line feed.
  EXPECT_EQ(load_x(">\n  a\n  b\n"), "s:a b\n");
}

TEST(FrontmatterScalars, IntegersBeyond64BitsWithin128AreErrors) {
  // The digits fit in 128 bits but not in 64, so they fail with an error that names the 128-bit
  // type, instead of falling back to a float the way the 41-digit case in the table does.
  EXPECT_EQ(load_x("99999999999999999999"),
            "error: YAML parse error: invalid type: integer `99999999999999999999` as u128, "
            "expected any YAML value at line 1 column 4");
  // 0x10000000000000000 is 2^64, one past the largest u64. The message shows it in decimal as
  // 18446744073709551616.
  EXPECT_EQ(load_x("0x10000000000000000"),
            "error: YAML parse error: invalid type: integer `18446744073709551616` as u128, "
            "expected any YAML value at line 1 column 4");
  // This is one below the smallest i64 (-9223372036854775808, which the table accepts), so it
  // falls into the signed 128-bit error.
  EXPECT_EQ(load_x("-9223372036854775809"),
            "error: YAML parse error: invalid type: integer `-9223372036854775809` as i128, "
            "expected any YAML value at line 1 column 4");
}

TEST(FrontmatterScalars, CoreSchemaTagsTypeWhateverTheQuoting) {
  // A core schema tag picks the type whatever the quoting: the quoted "12" under `!!int` is the
  // integer 12.
  EXPECT_EQ(load_x("!!int \"12\""), "u:12");
  // Under `!!float`, "007" is accepted and read as 7.0, even though "007" is a plain string when
  // untagged and is refused under `!!int` below.
  EXPECT_EQ(load_x("!!float 007"), "f:7.0");
  EXPECT_EQ(load_x("!!float '5'"), "f:5.0");
  EXPECT_EQ(load_x("!!null ~"), "null");
  EXPECT_EQ(load_x("!!bool 'True'"), "true");
  EXPECT_EQ(load_x("!!str 5"), "s:5");
  // A verbatim tag outside the core schema leaves the value untyped, so 5 stays the string "5".
  EXPECT_EQ(load_x("!<tag:example.com,2000:x> 5"), "s:5");
  // A core tag on text outside its form is an error: "yes" is no boolean, an empty string is no
  // null, "007" is no integer and "inf" is no float.
  EXPECT_EQ(load_x("!!bool yes"),
            "error: YAML parse error: invalid value: string \"yes\", expected a boolean at line "
            "1 column 4");
  EXPECT_EQ(
      load_x("!!null ''"),
      "error: YAML parse error: invalid value: string \"\", expected null at line 1 column 4");
  EXPECT_EQ(load_x("!!int 007"),
            "error: YAML parse error: invalid value: string \"007\", expected an integer at line "
            "1 column 4");
  EXPECT_EQ(load_x("!!float inf"),
            "error: YAML parse error: invalid value: string \"inf\", expected a float at line 1 "
            "column 4");
}

TEST(FrontmatterScalars, LocalTagsWrapTheValueBuiltWithoutTag) {
  // A local tag wraps whatever the untagged scalar would have been. That is why `!n 5` holds the
  // number 5 and `!n '5'` holds the string "5".
  EXPECT_EQ(load_x("!env HOME"), "!env(s:HOME)");
  EXPECT_EQ(load_x("!n 5"), "!n(u:5)");
  EXPECT_EQ(load_x("!n '5'"), "!n(s:5)");
  EXPECT_EQ(load_x("!list [1, a]"), "!list([u:1,s:a])");
  EXPECT_EQ(load_x("! x"), "!!(s:x)");
  // A verbatim local tag is stored without the '!' its verbatim form shows: `!<!v>` is displayed
  // like a plain `!v`.
  EXPECT_EQ(load_x("!<!v> 1"), "!v(u:1)");
}

// ---- Documents, keys and errors ----------------------------------------------------------

TEST(FrontmatterLoad, EmptyAndNonMappingTexts) {
  // An empty text, a comment-only text and a bare "---" each load as null rather than as an empty
  // mapping.
  EXPECT_EQ(load(""), "null");
  EXPECT_EQ(load("# only a comment\n"), "null");
  EXPECT_EQ(load("---\n"), "null");
  EXPECT_EQ(load("just text"), "s:just text");
  EXPECT_EQ(load("- 1\n- 2"), "[u:1,u:2]");
  // A lone "..." end marker after the only document is accepted.
  EXPECT_EQ(load("a: 1\n...\n"), "{s:a=u:1}");
}

TEST(FrontmatterLoad, KeysOfAnyKindAreDistinctByKindAndValue) {
  // Keys of every kind are kept in order and told apart by kind. 1 and 1.0 are different keys
  // because one is an integer and the other a float.
  EXPECT_EQ(load("1: a\n1.0: b\n-1: c\n<<: d\ntrue: e\n~: f\n[1]: g\n{k: v}: h"),
            "{u:1=s:a,f:1.0=s:b,n:-1=s:c,s:<<=s:d,true=s:e,null=s:f,[u:1]=s:g,{s:k=s:v}=s:h}");
}

TEST(FrontmatterLoad, DuplicateKeysAreRefused) {
  // Keys are duplicates when they are equal as values, not as text. So 1 and 0x1, 1.5 and +1.5,
  // and even .nan and .NaN collide. Scalar keys are named in the message; collection and tagged
  // keys get a generic message; a nested duplicate also gets a position.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a: 1\na: 2", "duplicate entry with key \"a\""},
      {"~: 1\nnull: 2", "duplicate entry with null key"},
      {"true: 1\nTrue: 2", "duplicate entry with key `true`"},
      {"1: a\n0x1: b", "duplicate entry with key 1"},
      {"1.5: a\n+1.5: b", "duplicate entry with key 1.5"},
      {".nan: a\n.NaN: b", "duplicate entry with key .nan"},
      {"\"x\\ty\\\"\": 1\n\"x\\ty\\\"\": 2", "duplicate entry with key \"x\\ty\\\"\""},
      {"\"\\u200b\": 1\n\"\\u200b\": 2", "duplicate entry with key \"\\u{200b}\""},
      {"[1]: a\n[1]: b", "duplicate entry in YAML map"},
      {"{a: 1, b: 2}: a\n{b: 2, a: 1}: b", "duplicate entry in YAML map"},
      {"!t x: a\n!t x: b", "duplicate entry in YAML map"},
      {"k:\n  a: 1\n  a: 2", "duplicate entry with key \"a\" at line 2 column 3"},
  };
  for (const auto& [text, message] : cases) {
    const CoreError error = load_error(text);
    EXPECT_EQ(error.kind, CoreError::Yaml) << text;
    EXPECT_EQ(error.message, message) << text;
  }
}

TEST(FrontmatterLoad, ReaderErrorsCarryProblemContextAndPositions) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a: [1\n",
       "did not find expected ',' or ']' at line 2 column 1, while parsing a flow "
       "sequence at line 1 column 4"},
      {"a: b: c", "mapping values are not allowed in this context at line 1 column 5"},
      {"a: *nothing", "unknown anchor at line 1 column 4"},
      {"a: \"\xc3\x28\"", "invalid trailing UTF-8 octet at position 5"},
      {"\xff", "invalid leading UTF-8 octet"},  // offset 0: no position
  };
  for (const auto& [text, message] : cases) {
    const CoreError error = load_error(text);
    EXPECT_EQ(error.kind, CoreError::Yaml) << text;
    EXPECT_EQ(error.message, message) << text;
  }
}

TEST(FrontmatterLoad, ASecondDocumentIsRefused) {
  // A second document is refused however it starts: after "...", after "---", as an empty document
  // after a trailing "---", or as two "---" documents.
  for (const char* text : {"a: 1\n...\nb: 2", "a: 1\n---\nb: 2", "a: 1\n---\n", "--- 1\n--- 2"}) {
    const CoreError error = load_error(text);
    EXPECT_EQ(error.kind, CoreError::Yaml) << text;
    EXPECT_EQ(error.message,
              "deserializing from YAML containing more than one document is not supported")
        << text;
  }
}

TEST(FrontmatterLoad, AliasesAreExpandedIntoCopies) {
  // An alias expands to the most recent anchor of its name. `x` is anchored again on `c`, so `d`
  // gets 2 while `b` gets the first list.
  EXPECT_EQ(load("a: &x [1, {k: v}]\nb: *x\nc: &x 2\nd: *x"),
            "{s:a=[u:1,{s:k=s:v}],s:b=[u:1,{s:k=s:v}],s:c=u:2,s:d=u:2}");
  // The anchored key is repeated through its alias, which makes a duplicate key, so only the
  // "error:" prefix is checked.
  EXPECT_EQ(load("&k key: 1\n*k : 2").substr(0, 6), "error:");  // the same key twice
}

TEST(FrontmatterLoad, CopiesOfALongTextShareOneBuffer) {
  // The 300-character text is long enough to be held in a shared buffer; the later check on `e`
  // shows that the short text "short" is not held that way.
  const std::string text(300, 't');
  const YamlMapping mapping =
      mapping_of("a: &t " + text + "\nb: [*t, *t]\nc: " + text + "\nd: &s short\ne: *s\n");
  const auto& shared = mapping.find("a")->as_text().shared();
  ASSERT_TRUE(shared);
  const YamlSequence& b = mapping.find("b")->as_sequence();
  EXPECT_EQ(b[0].as_text().shared(), shared);
  EXPECT_EQ(b[1].as_text().shared(), shared);
  EXPECT_EQ(b[1].as_string(), text);
  // The same text written again is another text; a short one is held in place.
  EXPECT_NE(mapping.find("c")->as_text().shared(), shared);
  EXPECT_FALSE(mapping.find("e")->as_text().shared());
  // Copies and merges share it too.
  const YamlMapping copy = mapping;
  EXPECT_EQ(copy.find("a")->as_text().shared(), shared);
  // The merge carries `b` over from the child unchanged, so its first alias still points to the
  // anchor's buffer.
  auto merged = merge_frontmatter(mapping_of("z: 1"), mapping, 0);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->find("b")->as_sequence()[0].as_text().shared(), shared);
}

/// What the copies of one node share: the node of a collection or tagged
/// value, the buffer of a text; null for what nothing shares.
const void* sharing_of(const YamlValue& value) {
  // A string's sharing is its text buffer. For every other kind it is the node pointer, which is
  // null for empty collections and for scalars held in place.
  if (value.is_string()) return value.as_text().shared().get();
  return value.node();
}

/// The record a runtime value refers to; null for one held in place.
const void* record_of(const Value& value) {
  // Only arrays, objects and strings can refer to a shared record; every other kind reports null.
  switch (value.kind()) {
    case Value::Array: return value.shared_array().record();
    case Value::Object: return value.shared_object().record();
    // A string's record sits one level further in, so `record()` is called twice.
    case Value::String: return value.shared_string().record().record();
    default: return nullptr;
  }
}

/// Anchored nodes of every kind that is held apart from its value.
const std::vector<std::string>& anchored_nodes() {
  // One anchored node of each shape that is held apart from its value: non-empty sequences and
  // mappings, tagged collections and scalars, a 15-letter plain string, a quoted string and a
  // 300-character plain string. Each must give a non-null result from `sharing_of`.
  static const std::vector<std::string> nodes = {
      "[1, 2]",
      "[[], {}]",
      "{k: [v]}",
      "!t [1]",
      "!t {k: 1}",
      "!t " + std::string(20, 't'),
      "fifteen_letters",
      "'" + std::string(100, 'q') + "'",
      std::string(300, 'l'),
  };
  return nodes;
}

TEST(FrontmatterLoad, EveryExpansionOfAnAnchorIsTheOneNodeItsFirstBuildMade) {
  for (const std::string& node : anchored_nodes()) {
    // The anchor is replayed twice in a flow sequence, with a plain 0 in between, and once as a
    // mapping value, so expansions in both kinds of collection are checked.
    const std::string text = "a: &x " + node + "\nb: [*x, 0, *x]\nc: {k: *x}\n";
    const YamlMapping mapping = mapping_of(text);
    const YamlValue& a = *mapping.find("a");
    const void* shared = sharing_of(a);
    ASSERT_NE(shared, nullptr) << node;
    const YamlSequence& b = mapping.find("b")->as_sequence();
    const YamlValue& c = *mapping.find("c")->as_mapping().find("k");
    for (const YamlValue* copy : {&b[0], &b[2], &c}) {
      EXPECT_EQ(sharing_of(*copy), shared) << node;
      // Sharing a node must still give equality with the anchored value. This checks the two
      // properties together.
      EXPECT_TRUE(*copy == a) << node;
    }
    // The same node written again is another node.
    const YamlMapping twice = mapping_of("a: " + node + "\nb: " + node + "\n");
    EXPECT_TRUE(*twice.find("a") == *twice.find("b")) << node;
    // Strings are left out of this check because their sharing is through the text buffer, not
    // through `node()`.
    if (!a.is_string()) {
      EXPECT_NE(twice.find("a")->node(), twice.find("b")->node()) << node;
    }
  }
}

TEST(FrontmatterLoad, AnchorsMetAgainBecomeOneRuntimeValue) {
  // Bound from the text, converted from the tree, or converted entry by
  // entry with one conversion: an anchor's expansions share the value made
  // for it, and every empty list or object is one value.
  for (const std::string& node : anchored_nodes()) {
    // The list holds two expansions of the anchor and two each of empty list and empty object, at
    // positions 0 and 3, 1 and 4, and 2 and 5, which the checks below pair up.
    const std::string text = "a: &x " + node + "\nb: [*x, [], {}, *x, [], {}]\n";
    RecordingBinder bound;
    ASSERT_TRUE(bind_frontmatter_yaml(text, bound)) << node;
    ASSERT_EQ(bound.values.size(), 2u);
    auto tree = parse_frontmatter_yaml(text);
    ASSERT_TRUE(tree) << node;
    // Converts the whole tree at depth 0. The root mapping becomes an object whose entries `a` and
    // `b` are read back below.
    auto converted = value_from_yaml(*tree, 0);
    ASSERT_TRUE(converted) << node;
    // One conversion object is used for both entries, so an anchor met while converting `a` can be
    // reused when its aliases come up in `b`.
    YamlValueConversion convert;
    auto a = convert(*tree->as_mapping().find("a"), 0);
    auto b = convert(*tree->as_mapping().find("b"), 0);
    ASSERT_TRUE(a && b) << node;
    const std::pair<Value, Value> ways[] = {
        {bound.values[0].second, bound.values[1].second},
        {converted->as_object().at("a"), converted->as_object().at("b")},
        {*a, *b},
    };
    // All three routes must give the same sharing: each alias refers to the record made for the
    // anchor, and each pair of empty lists or empty objects refers to one record.
    for (const auto& [first, list] : ways) {
      const ValueArray& items = list.as_array();
      ASSERT_EQ(items.size(), 6u);
      ASSERT_NE(record_of(first), nullptr) << node;
      EXPECT_EQ(record_of(items[0]), record_of(first)) << node;
      EXPECT_EQ(record_of(items[3]), record_of(first)) << node;
      EXPECT_EQ(record_of(items[1]), record_of(items[4])) << node;
      EXPECT_EQ(record_of(items[2]), record_of(items[5])) << node;
      EXPECT_TRUE(same_value(items[0], first)) << node;
    }
  }
}

// ---- Limits ---------------------------------------------------------------------------------

TEST(FrontmatterLimits, SizeIsCheckedBeforeParsing) {
  // The opening `a: "` is 4 bytes and the closing quote 1, which is why 5 is subtracted: the text
  // is exactly `kMaxFrontmatterBytes` long.
  std::string text = "a: \"" + std::string(kMaxFrontmatterBytes - 5, 'x') + "\"";
  ASSERT_EQ(text.size(), kMaxFrontmatterBytes);
  EXPECT_TRUE(parse_frontmatter_yaml(text));
  // Adding one byte makes 1048577 bytes. The size check runs before parsing, so the unclosed
  // bracket is never reported.
  text = "[" + text;  // one byte more, and not even valid YAML
  const CoreError error = load_error(text);
  EXPECT_EQ(error.kind, CoreError::ResourceLimit);
  EXPECT_EQ(error.message, "frontmatter too large (1048577 bytes, max 1048576 bytes)");
  // No span is attached because the text was never parsed.
  EXPECT_FALSE(error.span);
}

TEST(FrontmatterLimits, FlowNestingCountsEveryBracket) {
  const std::string message = "frontmatter YAML flow nesting exceeds maximum depth of 1024";
  // Brackets are counted even inside comments and quoted strings. 1024 unclosed ones pass, and the
  // 1025 in the loop below fail.
  EXPECT_TRUE(parse_frontmatter_yaml("# " + repeat("[", 1024)));
  EXPECT_TRUE(parse_frontmatter_yaml("a: '" + repeat("{", 1024) + "'"));
  // Three closers before the openers do not buy room for more openers: the 1024 that follow are
  // still the most allowed.
  EXPECT_TRUE(parse_frontmatter_yaml("a: ']]]" + repeat("[", 1024) + "'"));
  // Depth, not total count, is limited. 5000 balanced pairs return to depth 0 after each pair and
  // pass.
  EXPECT_TRUE(parse_frontmatter_yaml("a: '" + repeat("[]", 5000) + "'"));
  for (const std::string& text :
       {"# " + repeat("[", 1025), "a: '" + repeat("{", 1025) + "'", repeat("[", 100000)}) {
    const CoreError error = load_error(text);
    EXPECT_EQ(error.kind, CoreError::ResourceLimit);
    EXPECT_EQ(error.message, message);
  }
}

TEST(FrontmatterLimits, NestingOf128CollectionsIsAccepted) {
  // 128 nested sequences load. The 129th opening bracket, at column 129, fails with the parser's
  // recursion error.
  EXPECT_TRUE(parse_frontmatter_yaml(repeat("[", 128) + repeat("]", 128)));
  CoreError error = load_error(repeat("[", 129) + repeat("]", 129));
  EXPECT_EQ(error.kind, CoreError::Yaml);
  EXPECT_EQ(error.message, "recursion limit exceeded at line 1 column 129");

  EXPECT_TRUE(parse_frontmatter_yaml(repeat("- ", 128) + "x"));
  // Each "- " takes two columns, so the 129th nested block item starts at column 2 × 128 + 1 =
  // 257, which is where the error is reported.
  error = load_error(repeat("- ", 400000) + "x");
  EXPECT_EQ(error.message, "recursion limit exceeded at line 1 column 257");

  // A self-referencing anchor nests until the limit stops it (at the replayed
  // sequence, which stands where the anchor does).
  error = load_error("a: &s [1, *s]");
  EXPECT_EQ(error.message, "recursion limit exceeded at line 1 column 4");
}

TEST(FrontmatterLimits, NodeBudgetCountsKeysAndEveryAliasExpansion) {
  const std::string node_message =
      "frontmatter YAML node count exceeds maximum of 200000 (anchors expanded by aliases count "
      "once per expansion)";
  // One sequence and 199999 items: 200000 nodes.
  EXPECT_TRUE(parse_frontmatter_yaml("[" + repeat("1,", 199998) + "1]"));
  CoreError error = load_error("[" + repeat("1,", 199999) + "1]");
  EXPECT_EQ(error.kind, CoreError::ResourceLimit);
  EXPECT_EQ(error.message, node_message);

  // Mapping, key a, [1, 2], key b, sequence b: 7 nodes; each alias 3 more.
  const auto aliases = [](std::size_t count, std::size_t padding) {
    return "a: &a [1, 2]\nb: [" + repeat("*a, ", count) + repeat("0, ", padding) + "0]";
  };
  // 7 + 60000 × 3 + (19992 + 1) = 200000 fits. One more zero of padding, on the next line, goes
  // over.
  EXPECT_TRUE(parse_frontmatter_yaml(aliases(60000, 19992)));  // 7 + 180000 + 19993
  error = load_error(aliases(60000, 19993));
  EXPECT_EQ(error.kind, CoreError::ResourceLimit);
  EXPECT_EQ(error.message, node_message);

  // Tagged values cost one unit and their inner value another.
  EXPECT_TRUE(parse_frontmatter_yaml("[" + repeat("!t 1,", 99999) + "1]"));
  error = load_error("[" + repeat("!t 1,", 100000) + "1]");
  EXPECT_EQ(error.message, node_message);
}

TEST(FrontmatterLimits, TextsOverTheBudgetGiveTheirFirstError) {
  // Past the budget a load keeps no values, only its keys: whatever comes
  // first, an error of the text read so far or the budget, is still what
  // a load reports, and the limits on the whole text still apply.
  const std::string over = "z: [" + repeat("1,", 200000) + "1]\n";
  const std::string node_message =
      "frontmatter YAML node count exceeds maximum of 200000 (anchors expanded by aliases count "
      "once per expansion)";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a: 1\na: 2\n" + over, "duplicate entry with key \"a\""},
      {"[1]: a\n[1]: b\n" + over, "duplicate entry in YAML map"},
      {"{k: [1]}: a\n{k: [1]}: b\n" + over, "duplicate entry in YAML map"},
      {"[1]: a\n[2]: b\n{k: [1]}: c\n{k: [2]}: d\n" + over, node_message},
      {"a: !!int x\n" + over,
       "invalid value: string \"x\", expected an integer at line 1 column 4"},
      {over + "b: 1\nb: 2\n", node_message},
      {over + "b: [unclosed\n", node_message},
      {over + "---\nsecond: 1\n", node_message},
      {"%TAG !e! tag:" + std::string(500000, 'x') + "\n---\n- [" + repeat("1,", 200000) + "1]\n" +
           repeat("- !e!a 1\n", 40),
       "frontmatter YAML text exceeds maximum of 16777216 bytes (anchors expanded by aliases "
       "count once per expansion)"},
  };
  for (const auto& [text, message] : cases) {
    EXPECT_EQ(load_error(text).message, message) << text.substr(0, 40);
  }
}

TEST(FrontmatterLimits, BillionLaughsStopsAtTheReplayLimit) {
  // Each of the ten levels anchors a list of nine aliases to the level below, so a full expansion
  // would hold 9^10 copies of "lol"; the parser's repetition limit stops it.
  std::string text = "a0: &a0 [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (int i = 1; i < 10; ++i) {
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 9; ++j) text += (j ? ", *a" : "*a") + std::to_string(i - 1);
    text += "]\n";
  }
  const CoreError error = load_error(text);
  EXPECT_EQ(error.kind, CoreError::Yaml);
  EXPECT_EQ(error.message, "repetition limit exceeded at line 2 column 20");
}

TEST(FrontmatterLimits, ExpandedTextIsBounded) {
  const std::string message =
      "frontmatter YAML text exceeds maximum of 16777216 bytes (anchors expanded by aliases "
      "count once per expansion)";
  // A long string replayed by many aliases.
  CoreError error = load_error("a: &a \"" + std::string(500000, 'x') + "\"\nb: [" +
                               repeat("*a,", 100000) + "*a]");
  EXPECT_EQ(error.kind, CoreError::ResourceLimit);
  EXPECT_EQ(error.message, message);
  // A long %TAG prefix repeated by every node (a tag bomb).
  error = load_error("%TAG !e! tag:" + std::string(900000, 'x') + "\n---\n" +
                     repeat("- !e!a 1\n", 10000));
  EXPECT_EQ(error.message, message);
  // Many tag directives.
  std::string directives;
  // 60000 %TAG directives against a maximum of 64, which has its own message.
  for (int i = 0; i < 60000; ++i) directives += "%TAG !t" + std::to_string(i) + "! x:\n";
  error = load_error(directives + "---\na: 1\n");
  EXPECT_EQ(error.kind, CoreError::ResourceLimit);
  EXPECT_EQ(error.message, "frontmatter YAML tag directives exceed maximum of 64");
}

TEST(FrontmatterLimits, AnExpansionSharedPastALimitFailsWhereACopyWould) {
  // An anchor's expansions are charged what building each copy charges:
  // where the allowance left runs out inside one, the load fails at the
  // check that building that copy fails first, at its place.
  const std::string node_message =
      "frontmatter YAML node count exceeds maximum of 200000 (anchors expanded by aliases count "
      "once per expansion)";
  const std::string text_message =
      "frontmatter YAML text exceeds maximum of 16777216 bytes (anchors expanded by aliases "
      "count once per expansion)";
  // 1 + 1189 nodes and 100000 bytes of text each: the 168th copy runs out
  // of both allowances, of whichever it meets first.
  const std::string text = "'" + std::string(100000, 't') + "'";
  const std::string numbers = repeat("1, ", 1188) + "1";
  // 166 aliases plus the final one make 167 expansions after the anchor itself, so the one that
  // exhausts the allowances is the 168th copy.
  const std::string aliases = "\nb: [" + repeat("*a, ", 166) + "*a]\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a: &a [" + text + ", " + numbers + "]" + aliases, text_message},
      {"a: &a [" + numbers + ", " + text + "]" + aliases, node_message},
      // 100 nested sequences, replayed inside 1 + 30 open collections.
      {"a: &a " + repeat("[", 100) + repeat("]", 100) + "\nb: " + repeat("[", 30) + "*a" +
           repeat("]", 30) + "\n",
       "recursion limit exceeded at line 1 column 104"},
      {"a: &a {k: &b " + repeat("[", 100) + repeat("]", 100) + "}\nb: " + repeat("[", 20) + "*a, " +
           repeat("[", 10) + "*b" + repeat("]", 30) + "\n",
       "recursion limit exceeded at line 1 column 111"},
  };
  for (const auto& [frontmatter, message] : cases) {
    EXPECT_EQ(load_error(frontmatter).message, message) << frontmatter.substr(0, 60);
    RecordingBinder binder;
    // Binding without the tree must fail on the same texts, so it cannot get past a limit by
    // skipping the tree.
    EXPECT_FALSE(bind_frontmatter_yaml(frontmatter, binder)) << frontmatter.substr(0, 60);
  }
  // One copy fewer of each fits.
  const std::string fewer = "\nb: [" + repeat("*a, ", 165) + "*a]\n";
  EXPECT_TRUE(parse_frontmatter_yaml("a: &a [" + text + ", " + numbers + "]" + fewer));
  // With 27 levels around the alias, 1 + 27 + 100 = 128 levels, exactly the recursion limit, so it
  // loads.
  EXPECT_TRUE(parse_frontmatter_yaml("a: &a " + repeat("[", 100) + repeat("]", 100) +
                                     "\nb: " + repeat("[", 27) + "*a" + repeat("]", 27) + "\n"));
}

TEST(FrontmatterLimits, AnExpansionConvertsWhereItsLevelsStillFit) {
  // 40 levels below the anchor: as a top-level entry, its copy inside 24
  // more levels converts and inside 25 is one level too deep, whichever way
  // the entries are converted; inside the converted root mapping, one level
  // less.
  const std::string anchor = "a: &a " + repeat("[", 40) + "x" + repeat("]", 40) + "\n";
  const auto under = [&](std::size_t levels) {
    return anchor + "b: " + repeat("[", levels) + "*a" + repeat("]", levels) + "\n";
  };
  const std::string deep_message = "YAML parse error: value nesting exceeds maximum depth of 64";
  // Only 24 fits. Each pass compares binding, converting entry by entry and converting the whole
  // tree.
  for (const std::size_t levels : {24, 25}) {
    const bool fits = levels == 24;
    RecordingBinder binder;
    EXPECT_EQ(bind_frontmatter_yaml(under(levels), binder), fits) << levels;
    auto tree = parse_frontmatter_yaml(under(levels));
    ASSERT_TRUE(tree);
    YamlValueConversion convert;
    // The anchored entry itself is 40 levels deep and converts on its own whether or not `b` fits.
    ASSERT_TRUE(convert(*tree->as_mapping().find("a"), 0));
    auto entry = convert(*tree->as_mapping().find("b"), 0);
    EXPECT_EQ(entry.has_value(), fits) << levels;
    if (!entry) {
      EXPECT_EQ(core_error_message(entry.error()), deep_message);
    }
    auto whole = value_from_yaml(*tree, 0);
    // Converting the whole tree adds one level for the root mapping, so even 24 levels under `b`
    // are one too many.
    EXPECT_FALSE(whole) << levels;
    if (!whole) {
      EXPECT_EQ(core_error_message(whole.error()), deep_message);
    }
    // Removing one level makes up for the root mapping: `levels - 1` converts whole exactly when
    // `levels` converts as an entry.
    EXPECT_EQ(value_from_yaml(*parse_frontmatter_yaml(under(levels - 1)), 0).has_value(), fits);
  }
}

TEST(FrontmatterLimits, HostileTextsFailWithTheirFormatError) {
  // A 1 MB key: libyaml allows simple keys of 1024 characters at most.
  CoreError error = load_error(std::string(1000000, 'k') + ": 1");
  EXPECT_EQ(error.kind, CoreError::Yaml);
  // A 1 MB explicit key is a key like any other.
  auto big_key = parse_frontmatter_yaml("? " + std::string(1000000, 'k') + "\n: 1");
  ASSERT_TRUE(big_key);
  EXPECT_EQ(big_key->as_mapping().entry(0).key.as_string().size(), 1000000u);
  error = load_error("a: \"\xed\xa0\x80\"");  // an encoded surrogate
  EXPECT_EQ(error.kind, CoreError::Yaml);
  // The string is built with an explicit length so the embedded NUL byte is part of the text and
  // not its end.
  error = load_error(std::string("a: \0b", 5));
  EXPECT_EQ(error.kind, CoreError::Yaml);
}

// ---- Binding without the tree ------------------------------------------------------------

TEST(FrontmatterBind, LinesOfPlainEntriesLoadAsWithAnyOtherLine) {
  // A text of `key: value` lines only is read without libyaml; a comment
  // line after it sends the same entries through libyaml. Both must give
  // the same tree, keys and binding, or the same error at the same place.
  const std::vector<std::string> texts = {
      "a: 1",
      "title: Child\n",
      "site: Root\nsection: Middle\ntitle: Child\n",
      "a: 1\nb: -2\nc: 2.5\nd: true\ne: Null\nf: text with  two spaces\ng: 0x1F\nh: 0o17\n",
      "n: 1e3\nm: 1_000\nk: 1,000\nj: a-b\ni: x.y.z\nh: a/b+c\ng: 12-31\nf: 2024-01-01\n",
      "a:   spaced\nb:\tx\n",
      "a: trailing \n",
      "a: 1\nb: 2\na: 3\n",
      "1: one\n01: two\n",
      "true: 1\nTrue: 2\n",
      "x: 1\nbig: 99999999999999999999999\n",
      "neg: 1\nwide: 340282366920938463463374607431768211456\n",
      "a: 1\n\nb: 2\n",
      "a: 1\n b: 2\n",
      "a: b: c\n",
      "a: x # not a comment here?\n",
      std::string(128, 'k') + ": long key\n",
      std::string(1100, 'k') + ": longer key\n",
      repeat("key_with_a_name: and a value of some words\n", 2000),
  };
  for (const std::string& text : texts) {
    // A comment line is added at the end, with a line feed before it when the text has none, to
    // send the text through libyaml.
    const std::string through_libyaml = text + (text.ends_with('\n') ? "# end\n" : "\n# end");
    EXPECT_EQ(load(text), load(through_libyaml)) << text.substr(0, 80);
    // The keys-only load must match too, whether it succeeds or fails, and its errors must have
    // the same message.
    auto keys = parse_frontmatter_keys(text);
    auto libyaml_keys = parse_frontmatter_keys(through_libyaml);
    ASSERT_EQ(keys.has_value(), libyaml_keys.has_value()) << text.substr(0, 80);
    if (keys) {
      EXPECT_EQ(show(*keys), show(*libyaml_keys)) << text.substr(0, 80);
    } else {
      EXPECT_EQ(keys.error().message, libyaml_keys.error().message) << text.substr(0, 80);
    }
    RecordingBinder bound;
    RecordingBinder libyaml_bound;
    // Both paths must agree on success, and then on every bound key and value in order.
    ASSERT_EQ(bind_frontmatter_yaml(text, bound),
              bind_frontmatter_yaml(through_libyaml, libyaml_bound))
        << text.substr(0, 80);
    ASSERT_EQ(bound.values.size(), libyaml_bound.values.size()) << text.substr(0, 80);
    for (std::size_t i = 0; i < bound.values.size(); ++i) {
      EXPECT_EQ(bound.values[i].first, libyaml_bound.values[i].first) << text.substr(0, 80);
      EXPECT_TRUE(same_value(bound.values[i].second, libyaml_bound.values[i].second))
          << text.substr(0, 80);
    }
  }
}

TEST(FrontmatterBind, EntriesBindAsTheLoadedTreeConverts) {
  const std::vector<std::string> cases = {
      "{}",
      "a: 1\nb: -2\nc: 2.5\nd: true\ne: ~\nf: text\ng: \"quoted text longer than fifteen\"\n",
      "a: [1, [2, [3]], {b: {c: [x, y]}}]\nempty: []\nnone: {}\n",
      "t: !foo {a: 1}\nu: !!str 12\nv: !!int '7'\nw: [!x 1, !y [2]]\n",
      "a: &x {k: [1, 2]}\nb: *x\nc: [*x, *x]\n&s d: &v 5\ne: *v\n",
      "imports:\n  - path: ./a.kym\nafter: 1\n",
      "deep: " + repeat("[", 65) + repeat("]", 65) + "\n",
      "deep: " + repeat("[", 63) + "!t x" + repeat("]", 63) + "\n",
      "block:\n" + repeat("- {k: v, n: [1, 2]}\n", 500),
  };
  for (const std::string& text : cases) {
    RecordingBinder binder;
    ASSERT_TRUE(bind_frontmatter_yaml(text, binder)) << text;
    auto tree = parse_frontmatter_yaml(text);
    ASSERT_TRUE(tree && tree->is_mapping()) << text;
    const YamlMapping& mapping = tree->as_mapping();
    // The binder is told the number of entries up front, which must equal the loaded mapping's
    // size.
    EXPECT_EQ(binder.reserved, mapping.size()) << text;
    ASSERT_EQ(binder.values.size() + binder.trees.size(), mapping.size()) << text;
    std::size_t value_at = 0;
    for (const YamlEntry& entry : mapping) {
      const std::string& key = entry.key.as_string();
      // `imports` goes to the tree list, so it is compared with the loaded value there and does
      // not advance the index into the value list.
      if (key == "imports") {
        ASSERT_EQ(binder.trees.front().first, key);
        EXPECT_TRUE(binder.trees.front().second == entry.value) << text;
        continue;
      }
      ASSERT_LT(value_at, binder.values.size());
      const auto& [bound_key, bound] = binder.values[value_at++];
      EXPECT_EQ(bound_key, key) << text;
      // Each bound value must equal what converting the loaded entry on its own gives.
      auto converted = value_from_yaml(entry.value, 0);
      ASSERT_TRUE(converted) << text;
      EXPECT_TRUE(same_value(bound, *converted)) << text << " key " << key;
    }
  }
}

TEST(FrontmatterBind, AnythingButABindableMappingIsLeftToTheWholeLoad) {
  // Each text either fails to load or to convert, or binds nothing through
  // the entries of a mapping: the caller loads it whole to find out.
  const std::vector<std::string> cases = {
      "",
      "# only a comment\n",
      "just text",
      "- 1\n- 2",
      "!t {a: 1}",
      "1: a\nb: 2",
      "a: {1: x}",
      "a: [{b: 1}, {[1]: 2}]",
      "a: 1\na: 2",
      "a: {b: 1, b: 2}",
      "a: &x {b: 1}\nc: [*x, {d: 1, d: 2}]",
      "a: [1\n",
      "a: 1\nb: [2, 3\n",
      "a: 1\n---\nb: 2",
      "a: 1\n...\n---\nb: 2",
      "a: 99999999999999999999999",
      "a: !!int x",
      "deep: " + repeat("[", 66) + repeat("]", 66),
      "deep: " + repeat("[", 64) + "!t x" + repeat("]", 64),
      "a: &s [1, *s]",
      "z: [" + repeat("1,", 199997) + "1]",
      "z:\n" + repeat("- 1\n", 199998),
  };
  for (const std::string& text : cases) {
    RecordingBinder binder;
    EXPECT_FALSE(bind_frontmatter_yaml(text, binder)) << text.substr(0, 80);
  }
  // At the node budget a mapping still binds: mapping, key, sequence, items.
  RecordingBinder at_budget;
  // 1 (mapping) + 1 (key) + 1 (sequence) + 199997 items = 200000 nodes, exactly the budget.
  EXPECT_TRUE(bind_frontmatter_yaml("z: [" + repeat("1,", 199996) + "1]", at_budget));
  EXPECT_EQ(at_budget.values.at(0).second.as_array().size(), 199997u);

  RecordingBinder refusing;
  refusing.refuse_imports = true;
  // The binder refuses `imports`, so the bind fails even though the YAML loads.
  EXPECT_FALSE(bind_frontmatter_yaml("imports: []\n", refusing));
}

TEST(FrontmatterBind, CompileFindsTheErrorsOfTheWholeLoadInItsOrder) {
  // A frontmatter loaded while its keys are bound reports what a load of
  // the whole text, then the binding of its entries, would: a YAML error
  // anywhere before an entry that does not convert or import.
  struct Case {
    std::string frontmatter;
    std::string body;
    // `expected` holds the rendered body, or the error text the compile reports, prefixed with
    // "ERROR ".
    std::string expected;  // the rendered body, or "ERROR " and the message
  };
  const std::string node_error =
      "ERROR resource limit exceeded: frontmatter YAML node count exceeds maximum of 200000 "
      "(anchors expanded by aliases count once per expansion)";
  const std::vector<Case> cases = {
      {"a: {1: x}\nb: 1\nb: 2\n", "x\n", "ERROR YAML parse error: duplicate entry with key \"b\""},
      {"a: {1: x}\nb: [1\n", "x\n",
       "ERROR YAML parse error: did not find expected ',' or ']' at line 3 column 1, while "
       "parsing a flow sequence at line 2 column 4"},
      {"imports: 3\nb: 1\nb: 2\n", "x\n", "ERROR YAML parse error: duplicate entry with key \"b\""},
      {"imports: 3\na: {1: x}\n", "x\n",
       "ERROR import error: imports must be a YAML sequence (in frontmatter)"},
      {"a: {1: x}\nimports: 3\n", "x\n",
       "ERROR YAML parse error: KYM only supports string keys in objects; found integer/float "
       "key — use a quoted string key instead"},
      {"a: " + repeat("[", 66) + repeat("]", 66) + "\nb: {c: 1, c: 2}\n", "x\n",
       "ERROR YAML parse error: duplicate entry with key \"c\" at line 2 column 4"},
      {"k: 1\nz: [" + repeat("1,", 199998) + "1]\n", "x\n", node_error},
      {"1: x\nb: 1\n", "{{ b }}\n", "1\n"},
      {"a: &x {k: [1, 2]}\nb: [*x, *x]\nt: !foo {z: 3}\n",
       "@for i in b:\n{{ i.k }}\n@end\n{{ t.z }}\n", "1, 2\n1, 2\n3\n"},
  };
  for (const Case& c : cases) {
    const testing::Compiled compiled = testing::compile_table(
        {{"main.kym", "---\n" + c.frontmatter + "---\n" + c.body}}, "main.kym");
    std::string output = compiled.output;
    // A successful output repeats the frontmatter before the body, so everything up to the last
    // "---\n" is cut off. Error output is compared whole.
    if (!output.starts_with("ERROR ")) output = output.substr(output.rfind("---\n") + 4);
    EXPECT_EQ(output, c.expected) << c.frontmatter.substr(0, 80);
  }
}

TEST(FrontmatterKeys, KeysOnlyLoadKeepsKeysAndFailsAsTheWholeLoad) {
  const std::vector<std::pair<std::string, std::string>> kept = {
      {"", "null"},
      {"just text", "s:just text"},
      {"- 1\n- {a: 1}", "[]"},
      {"a: 1\nb: {c: [1, 2]}\n1: x\n[1]: y\n!t k: z\n",
       "{s:a=null,s:b=null,u:1=null,[u:1]=null,!t(s:k)=null}"},
      {"a: &x {k: v}\n*x : 1\n", "{s:a=null,{s:k=s:v}=null}"},
  };
  for (const auto& [text, shown] : kept) {
    auto keys = parse_frontmatter_keys(text);
    ASSERT_TRUE(keys) << text;
    EXPECT_EQ(show(*keys), shown) << text;
  }
  // Every error of the whole load, in the same order, values or not.
  const std::vector<std::string> failing = {
      "a: 1\na: 2",      "a: {b: [1, {c: 1, c: 2}]}",          "a: [1\n",
      "a: 1\n---\nb: 2", "a: [99999999999999999999999]",       "a: {b: !!int x}\nc: 1\nc: 2",
      "a: &s [1, *s]",   "a: [" + repeat("1,", 199998) + "1]", repeat("[", 129) + repeat("]", 129),
  };
  for (const std::string& text : failing) {
    auto whole = parse_frontmatter_yaml(text);
    auto keys = parse_frontmatter_keys(text);
    ASSERT_FALSE(whole) << text.substr(0, 80);
    ASSERT_FALSE(keys) << text.substr(0, 80);
    EXPECT_EQ(keys.error().kind, whole.error().kind) << text.substr(0, 80);
    EXPECT_EQ(keys.error().message, whole.error().message) << text.substr(0, 80);
  }
}

TEST(FrontmatterBind, FunctionsSeeTheKeysAndTheCallersVariablesOverThem) {
  // A module that declares functions binds its keys where the functions
  // capture them; the caller's variables still replace keys of their name.
  struct Case {
    std::string source;
    std::string vars;
    std::string expected;
  };
  const std::string define_first =
      "---\na: 1\nb: {c: [1, 2]}\n---\n@define f(x):\n{{ a }} {{ x.c }} {{ b.c }}\n@end\n"
      "{{ f(b) }} {{ a }}\n";
  const std::vector<Case> cases = {
      {define_first, "{}", "1 1, 2 1, 2 1\n"},
      {define_first, R"({"a": "caller"})", "caller 1, 2 1, 2 caller\n"},
      {"---\na: 1\n---\n@define f():\n{{ a }}{{ g() }}\n@end\n@define g():\n{{ a }}\n@end\n"
       "{{ f() }}\n",
       R"({"z": 0})", "11\n"},
      {"---\ntype: kym\nimports: []\na: x\n---\n@define f():\n{{ a }}\n@end\n{{ f() }}\n", "{}",
       "x\n"},
  };
  for (const Case& c : cases) {
    const testing::Compiled compiled =
        testing::compile_table({{"main.kym", c.source}}, "main.kym", c.vars);
    const std::string& output = compiled.output;
    EXPECT_EQ(output.substr(output.rfind("---\n") + 4), c.expected) << c.source;
  }
}

TEST(FrontmatterPassThrough, KeptLinesAreTrimmedOfWhiteSpaceAtBothEnds) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\n\n  \na: 1\n \n", "---\na: 1\n---\nx\n"},
      {"\xe3\x80\x80"
       "a: 1\t\n\n",
       "---\na: 1\n---\nx\n"},
      {"imports: []\n\n \n", "x\n"},
      {"  \n\n", "x\n"},
  };
  for (const auto& [frontmatter, expected] : cases) {
    const testing::Compiled compiled =
        testing::compile_table({{"main.kym", "---\n" + frontmatter + "---\nx"}}, "main.kym");
    EXPECT_EQ(compiled.output, expected) << frontmatter;
  }
}

// ---- Imports --------------------------------------------------------------------------------

Result<std::vector<FrontmatterImport>> imports_of(std::string_view yaml) {
  // If the parse fails, a null value is passed on, which fails with the "must be a YAML sequence"
  // error.
  auto value = parse_frontmatter_yaml(yaml);
  EXPECT_TRUE(value) << yaml;
  return parse_frontmatter_imports(value ? *value : YamlValue());
}

TEST(FrontmatterImports, EntriesGiveSelections) {
  // Three forms: a path alone imports everything, `as` gives an alias, and `names` selects names.
  auto imports = imports_of(
      "- path: ./a.kym\n"
      "- {path: ../b.kym, as: b_mod}\n"
      "- {names: [x, _y2], path: ./c.kym}\n");
  ASSERT_TRUE(imports);
  const std::vector<FrontmatterImport> expected = {
      {FrontmatterSelection::all(), "./a.kym"},
      {FrontmatterSelection::alias_of("b_mod"), "../b.kym"},
      {FrontmatterSelection::names_of({"x", "_y2"}), "./c.kym"},
  };
  EXPECT_EQ(*imports, expected);
  imports = imports_of("[]");
  ASSERT_TRUE(imports);
  EXPECT_TRUE(imports->empty());
}

TEST(FrontmatterImports, DefectsAreReportedInOrder) {
  // Checks run from the outer shape to the inner: sequence, mapping entry, string keys, known
  // keys, `path` present, a string, relative, then `as`/`names` exclusive and their forms. Each
  // message names the first failing entry's index.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"~", "imports must be a YAML sequence (in frontmatter)"},
      {"{path: ./a.kym}", "imports must be a YAML sequence (in frontmatter)"},
      {"[./a.kym]", "imports[0]: each entry must be a mapping (in frontmatter)"},
      {"[{path: ./a.kym}, {1: x, bad: y}]", "imports[1]: keys must be strings (in frontmatter)"},
      {"[{path: a.kym, extra: 1}]", "imports[0]: unknown key 'extra' (in frontmatter)"},
      {"[{as: m}]", "imports[0]: missing required key 'path' (in frontmatter)"},
      {"[{path: 5}]", "imports[0]: 'path' must be a string (in frontmatter)"},
      {"[{path: a.kym}]",
       "imports[0]: invalid path \"a.kym\": must start with './' or '../' (in frontmatter)"},
      {"[{path: .}]",
       "imports[0]: invalid path \".\": must start with './' or '../' (in frontmatter)"},
      {"[{path: \"./a\\0.kym\"}]", std::string("imports[0]: invalid path \"./a") + '\0' +
                                       ".kym\": must start with './' or '../' (in frontmatter)"},
      {"[{path: ./a.kym, as: m, names: [x]}]",
       "imports[0]: 'as' and 'names' are mutually exclusive (in frontmatter)"},
      {"[{path: ./a.kym, as: 1}]", "imports[0]: 'as' must be a string (in frontmatter)"},
      {"[{path: ./a.kym, as: 1m}]",
       "imports[0]: invalid identifier '1m' for 'as': must start with a letter or '_' and "
       "contain only alphanumeric characters or '_' (in frontmatter)"},
      {"[{path: ./a.kym, names: x}]", "imports[0]: 'names' must be a sequence (in frontmatter)"},
      {"[{path: ./a.kym, names: []}]", "imports[0]: names cannot be empty (in frontmatter)"},
      {"[{path: ./a.kym, names: [x, 2]}]",
       "imports[0]: each name in 'names' must be a string (in frontmatter)"},
      {"[{path: ./a.kym, names: [x, é]}]",
       "imports[0]: invalid identifier 'é' in 'names': must start with a letter or '_' and "
       "contain only alphanumeric characters or '_' (in frontmatter)"},
      {"[{path: ./a.kym, names: [x, y, x]}]",
       "imports[0]: duplicate name 'x' in 'names' (in frontmatter)"},
  };
  for (const auto& [yaml, message] : cases) {
    auto imports = imports_of(yaml);
    ASSERT_FALSE(imports) << yaml;
    EXPECT_EQ(imports.error().kind, CoreError::Import) << yaml;
    EXPECT_EQ(imports.error().message, message) << yaml;
    EXPECT_FALSE(imports.error().span);
  }
}

TEST(FrontmatterImports, AtMost256Entries) {
  // 256 entries pass; 257 give a resource-limit error.
  EXPECT_TRUE(imports_of(repeat("- path: ./a.kym\n", 256)));
  auto imports = imports_of(repeat("- path: ./a.kym\n", 257));
  ASSERT_FALSE(imports);
  EXPECT_EQ(imports.error().kind, CoreError::ResourceLimit);
  EXPECT_EQ(imports.error().message, "imports exceeds maximum of 256 entries (in frontmatter)");
  // The count is checked before any entry.
  imports = imports_of(repeat("- 1\n", 257));
  EXPECT_EQ(imports.error().kind, CoreError::ResourceLimit);
}

// ---- Merge ----------------------------------------------------------------------------------

std::string merged(std::string_view parent, std::string_view child) {
  // The third argument is the starting merge depth; 0 starts at the top level.
  auto result = merge_frontmatter(mapping_of(parent), mapping_of(child), 0);
  if (!result) return "error: " + core_error_message(result.error());
  return show(YamlValue::mapping(std::move(*result)));
}

TEST(FrontmatterMerge, ChildWinsAtEveryLevel) {
  // Nested mappings merge key by key, so `a.x` survives; sequences are replaced whole, so `b`
  // becomes [2].
  EXPECT_EQ(merged("{a: {x: 1, y: 2}, b: [1]}", "{a: {y: 3}, b: [2], c: 4}"),
            "{s:a={s:x=u:1,s:y=u:3},s:b=[u:2],s:c=u:4}");
  // A value of another kind replaces the whole subtree; a tagged mapping is
  // not a mapping.
  EXPECT_EQ(merged("{a: {x: 1}, b: 1}", "{a: 5, b: {y: 2}}"), "{s:a=u:5,s:b={s:y=u:2}}");
  // A tagged mapping is not a mapping, so it replaces the parent's mapping instead of merging into
  // it.
  EXPECT_EQ(merged("{a: {x: 1}}", "{a: !t {y: 2}}"), "{s:a=!t({s:y=u:2})}");
  // Order: the parent's keys first, then the child's new keys.
  EXPECT_EQ(merged("{p: 1, q: 2}", "{z: 0, q: 3, a: 4}"), "{s:p=u:1,s:q=u:3,s:z=u:0,s:a=u:4}");
  EXPECT_EQ(merged("{}", "{}"), "{}");
}

TEST(FrontmatterMerge, ManyKeysKeepTheirOrderAndAreFoundAfterTheMerge) {
  // Past a few keys a mapping finds keys through an index, which every
  // added entry must reach.
  std::string parent;
  std::string child;
  std::string expected;
  // The parent has k0 to k19 with value i; the child has k10 to k29 with value i + 100. So k0 to
  // k9 keep the parent's value and the rest take the child's, for example k15 = 115.
  for (int i = 0; i < 30; ++i) {
    const std::string key = "k" + std::to_string(i);
    if (i < 20) parent += (parent.empty() ? "{" : ", ") + key + ": " + std::to_string(i);
    if (i >= 10) child += (child.empty() ? "{" : ", ") + key + ": " + std::to_string(i + 100);
    expected +=
        (expected.empty() ? "{s:" : ",s:") + key + "=u:" + std::to_string(i < 10 ? i : i + 100);
  }
  auto result = merge_frontmatter(mapping_of(parent + "}"), mapping_of(child + "}"), 0);
  ASSERT_TRUE(result);
  EXPECT_EQ(show(YamlValue::mapping(*result)), expected + "}");
  // Lookups after the merge cover a key from the parent only, one overridden by the child, and one
  // added by the child.
  for (const auto& [key, value] :
       {std::pair{"k3", "u:3"}, std::pair{"k15", "u:115"}, std::pair{"k29", "u:129"}}) {
    const YamlValue* found = result->find(std::string_view(key));
    ASSERT_NE(found, nullptr) << key;
    EXPECT_EQ(show(*found), value) << key;
  }
  EXPECT_EQ(result->find(std::string_view("k30")), nullptr);
}

TEST(FrontmatterMerge, ReservedKeysDropOnlyAtTheTopAndNonTextKeysEverywhere) {
  // `type`, `imports` and `extends` are dropped only at the top level, so they survive under `k`.
  // Non-string keys (1, true, 2) are dropped at every level.
  EXPECT_EQ(merged("{type: kym, imports: [], extends: x, k: {type: a, 1: b}}",
                   "{imports: [], type: kym, extends: y, k: {imports: c, true: d}, 2: e}"),
            "{s:k={s:type=s:a,s:imports=s:c}}");
}

TEST(FrontmatterMerge, DepthLimit) {
  YamlMapping leaf;
  leaf.insert(str("k"), uint(1));
  // Starting at depth 64 is still allowed; starting at 65 fails.
  EXPECT_TRUE(merge_frontmatter(leaf, leaf, 64));
  auto result = merge_frontmatter(leaf, leaf, 65);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, CoreError::ResourceLimit);
  EXPECT_EQ(result.error().message, "frontmatter merge depth exceeds maximum of 64");

  // `nested(2)` is "{k: {k: 1}}": `depth` mappings around the value 1.
  const auto nested = [](std::size_t depth) {
    return repeat("{k: ", depth) + "1" + repeat("}", depth);
  };
  // 65 nested mappings starting from depth 0 merge, and 66 exceed the limit. The innermost mapping
  // holds a scalar, so there is nothing below it to merge.
  EXPECT_TRUE(merge_frontmatter(mapping_of(nested(65)), mapping_of(nested(65)), 0));
  result = merge_frontmatter(mapping_of(nested(66)), mapping_of(nested(66)), 0);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "frontmatter merge depth exceeds maximum of 64");
}

TEST(FrontmatterMerge, InPlaceOverAMergedMappingIsTheMerge) {
  // Over what a merge gave, merging in place gives what merging that again
  // gives: the same entries in the same order, nodes shared.
  struct Case {
    std::string top, middle, overlay;
  };
  const auto nested = [](std::size_t depth) {
    return repeat("{k: ", depth) + "1" + repeat("}", depth);
  };
  const std::vector<Case> cases = {
      {"{a: 1, b: 2}", "{c: 3}", "{b: 9, d: 4, a: 8}"},
      {"{a: {x: 1, 1: one}, type: t}", "{imports: [], a: {y: 2}}",
       "{a: {x: 7, z: 3}, type: u, extends: e, 2: two}"},
      {"{a: {x: 1}}", "{a: 5}", "{a: {y: 2}}"},
      {"{a: [1, 2], b: {c: {d: 1}}}", "{}", "{b: {c: {e: 2}}, a: {f: 3}, n: null}"},
      {"{}", "{}", "{imports: [], type: kym, k: v}"},
      {"{a: &x {p: 1}, b: *x}", "{c: [1]}", "{b: {q: 2}, c: &y [3], d: *y}"},
      {"{a: 1}", "{deep: " + nested(63) + "}", "{deep: " + nested(63) + "}"},
  };
  for (const Case& c : cases) {
    auto merged = merge_frontmatter(mapping_of(c.top), mapping_of(c.middle), 0);
    ASSERT_TRUE(merged) << c.overlay;
    const YamlMapping overlay = mapping_of(c.overlay);
    auto expected = merge_frontmatter(*merged, overlay, 0);
    ASSERT_TRUE(expected) << c.overlay;
    // `merged` is changed in place, after `expected` was computed from it by the copying merge, so
    // the two results can be compared.
    ASSERT_TRUE(merge_frontmatter_over(*merged, overlay)) << c.overlay;
    EXPECT_EQ(show(YamlValue::mapping(*merged)), show(YamlValue::mapping(*expected))) << c.overlay;
    for (const YamlEntry& entry : overlay) {
      const YamlValue* taken = merged->find(entry.key);
      // Values the overlay supplies whole, not merged into a mapping, must be the overlay's own
      // nodes, not copies.
      if (taken != nullptr && !entry.value.is_mapping()) {
        EXPECT_EQ(taken->node(), entry.value.node()) << c.overlay;
      }
    }
  }
  // Past the merge depth it fails as the merge does, and changes nothing.
  auto merged = merge_frontmatter(mapping_of("{deep: " + nested(65) + ", a: 1}"), YamlMapping(), 0);
  ASSERT_TRUE(merged);
  const std::string before = show(YamlValue::mapping(*merged));
  const auto failed =
      merge_frontmatter_over(*merged, mapping_of("{b: 2, deep: " + nested(65) + "}"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "frontmatter merge depth exceeds maximum of 64");
  // The failed in-place merge must leave `merged` as it was, including `b`, which comes before
  // `deep` in the overlay.
  EXPECT_EQ(show(YamlValue::mapping(*merged)), before);
}

TEST(FrontmatterMerge, InputsAreLeftUnchanged) {
  const YamlMapping parent = mapping_of("{a: {x: 1}, type: t}");
  const YamlMapping child = mapping_of("{a: {y: 2}}");
  // Copies taken before the merge are compared after it, so any change to an input would show.
  const YamlMapping parent_copy = parent;
  const YamlMapping child_copy = child;
  ASSERT_TRUE(merge_frontmatter(parent, child, 0));
  EXPECT_EQ(show(YamlValue::mapping(parent)), show(YamlValue::mapping(parent_copy)));
  EXPECT_EQ(show(YamlValue::mapping(child)), show(YamlValue::mapping(child_copy)));
}

// ---- Writing back ---------------------------------------------------------------------------

std::string written(std::string_view yaml) {
  auto text = serialize_frontmatter_yaml(mapping_of(yaml));
  if (!text) return "error: " + core_error_message(text.error());
  return text->value_or("<none>");
}

TEST(FrontmatterSerialize, StylesKeepEveryKind) {
  // A float keeps its fraction or exponent so it reads back as a float: 1e16 is written as 1.0e+16
  // and 1.0 as 1.0.
  EXPECT_EQ(written("{a: 12, b: -3, c: 1.0, d: 1e16, e: .nan, f: -.inf, g: true, h: ~}"),
            "a: 12\nb: -3\nc: 1.0\nd: 1.0e+16\ne: .nan\nf: -.inf\ng: true\nh: null\n");
  EXPECT_EQ(written("{s: plain text, t: 'true', u: '', v: '007', w: '1e3', x: 'null', "
                    "y: '99999999999999999999', z: '0x1F'}"),
            "s: plain text\nt: 'true'\nu: ''\nv: '007'\nw: '1e3'\nx: 'null'\n"
            "'y': '99999999999999999999'\nz: '0x1F'\n");
  // A string with line feeds is written as a literal block; collections go in block style, and
  // empty ones in flow style.
  EXPECT_EQ(written("{a: \"l1\\nl2\\n\", b: héllo ✓, c: [], d: {}, e: [1, {k: v}]}"),
            "a: |\n  l1\n  l2\nb: héllo ✓\nc: []\nd: {}\ne:\n- 1\n- k: v\n");
  EXPECT_EQ(written("{t: !env HOME, u: !list [1]}"), "t: !env HOME\nu: !list\n- 1\n");
  EXPECT_EQ(written("{long: " + std::string(500, 'w') + "}"),
            "long: " + std::string(500, 'w') + "\n");
}

TEST(FrontmatterSerialize, TextPastTheLimitIsRefusedAsItIsWritten) {
  // A mapping of plain lines, and one that goes through the emitter.
  for (const std::string& yaml : {"a: " + std::string(300, 'w') + "\nb: 1\n",
                                  "a: [" + std::string(300, 'w') + ", {k: v}]\n"}) {
    const YamlMapping mapping = mapping_of(yaml);
    auto whole = serialize_frontmatter_yaml(mapping);
    ASSERT_TRUE(whole && *whole) << yaml;
    // The unlimited size is measured first, so the limits below can be set relative to it.
    const std::size_t size = (*whole)->size();
    auto roomy = serialize_frontmatter_yaml(mapping, size + 16);
    ASSERT_TRUE(roomy && *roomy) << yaml;
    EXPECT_EQ(**roomy, **whole);
    // Half the size and a tiny limit of 10 are both refused, and the message names the limit that
    // was passed.
    for (const std::size_t limit : {size / 2, std::size_t{10}}) {
      auto refused = serialize_frontmatter_yaml(mapping, limit);
      ASSERT_FALSE(refused) << yaml << " within " << limit;
      EXPECT_EQ(core_error_message(refused.error()),
                "resource limit exceeded: output exceeds maximum size of " + std::to_string(limit) +
                    " bytes");
    }
  }
}

TEST(FrontmatterSerialize, EmptyMappingsGiveNoText) {
  auto text = serialize_frontmatter_yaml(YamlMapping());
  ASSERT_TRUE(text);
  EXPECT_FALSE(text->has_value());
  // The merge drops the reserved keys and leaves an empty mapping, which also writes no text.
  auto result = merge_frontmatter(mapping_of("{imports: [], type: kym}"), YamlMapping(), 0);
  ASSERT_TRUE(result);
  text = serialize_frontmatter_yaml(*result);
  ASSERT_TRUE(text);
  EXPECT_FALSE(text->has_value());
}

TEST(FrontmatterSerialize, WrittenTextReadsBackAsTheSameValue) {
  const std::vector<std::string> cases = {
      "{a: 1, b: -1, c: 1.5, d: 0.0001, e: 1e-7, f: 123456789012.25, g: .inf, h: -.inf}",
      "{a: 1e16, b: 1.5e300, c: 12345678901234567890.0, d: -2.5e-300, e: 5e-324, f: 1.0e+16}",
      "{s: ['', ' ', '~', 'Null', 'TRUE', '+5', '-0', '08', '.NaN', '+.inf', '1_000', 'yes']}",
      "{m: \"a: b\", n: '- x', o: '#c', p: ' lead', q: 'trail ', r: \"x\\ty\", "
      "s: \"nul\\0\", t: \"\\u200b\", u: \"trail \\nx\", v: \"\\n\", w: '[x]'}",
      "{? [1, 2]\n: seq key, ? {k: v}\n: map key, 1: int key, ~: null key, !t k: tagged key}",
      "{t: ! x, u: !<!v> 1, w: !n 5, x: !n '5', y: !m {a: 1}}",
      "{deep: " + repeat("[", 100) + repeat("]", 100) + "}",
      "{deep: " + repeat("{k: ", 100) + "1" + repeat("}", 100) + "}",
  };
  for (const std::string& yaml : cases) {
    const YamlValue original = YamlValue::mapping(mapping_of(yaml));
    auto text = serialize_frontmatter_yaml(original.as_mapping());
    ASSERT_TRUE(text && text->has_value()) << yaml;
    auto reread = parse_frontmatter_yaml(**text);
    ASSERT_TRUE(reread) << **text << core_error_message(reread.error());
    EXPECT_EQ(show(*reread), show(original)) << **text;
    // The renderings must match and so must the values themselves, since the rendering prints a
    // NaN of either sign the same way.
    EXPECT_TRUE(*reread == original) << **text;
  }
}

std::string utf8(char32_t c) {
  std::string out;
  // For example, U+00E9 takes the two-byte branch: 0xC0 | (0xE9 >> 6) = 0xC3, then 0x80 | (0xE9 &
  // 0x3F) = 0xA9.
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

/// Strings that challenge the writer: every White_Space character alone, at
/// either end and before a final line feed; look-alikes of other kinds;
/// YAML indicators; multi-line texts of every shape.
std::vector<std::string> tricky_strings() {
  std::vector<std::string> out = {
      "",
      "~",
      "null",
      "True",
      "FALSE",
      "12",
      "-0",
      "+5",
      "0x1F",
      "007",
      "1e3",
      ".inf",
      "-.NaN",
      "1_000",
      "yes",
      "#c",
      "x #c",
      "- x",
      "a: b",
      "x: ",
      "[x]",
      "{x}",
      "&a",
      "*a",
      "!t",
      "%x",
      "@x",
      "`x",
      "'q",
      "\"q",
      "|",
      ">",
      "?",
      "? x",
      "---",
      "...",
      "\\",
      "tab\tin",
      std::string("nul\0mid", 7),
      "\xEF\xBB\xBF"
      "bom",
      "a\xEF\xBB\xBF",
      std::string(500, 'w'),
      "a\nb",
      "a\nb\n",
      "a\n\n",
      "\n",
      "\n\n",
      "\na",
      "  indented\nb",
      "a\n  b\n",
      "a\r\nb",
      "a\rb",
      "a\n\tb",
      "a\n\xC2\x85",
      "a\xE2\x80\xA8"
      "b\n",
      "a \nb",
      "a\n \n",
  };
  std::size_t count = 0;
  // Every code point is scanned for the White_Space property, and each one found is added in
  // eleven placements: alone, at either end, inside multi-line text, before a final line feed,
  // after a quote and before a digit.
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (!is_white_space(c)) continue;
    ++count;
    const std::string w = utf8(c);
    for (const std::string& text :
         {w, "x" + w, w + "x", w + "x" + w, "x" + w + w, "a\nb" + w, w + "a\nb", "a\nb" + w + "\n",
          "a\n" + w + "\n\n", "'" + w, w + "1"}) {
      out.push_back(text);
    }
  }
  // Checking the count fixes the set of white-space characters that the writer is tested against.
  EXPECT_EQ(count, 25u);  // the White_Space property as ICU knows it
  return out;
}

/// Tags holding every printable ASCII character, and a few harder ones.
std::vector<std::string> tricky_tags() {
  std::vector<std::string> out = {"!",   "!x",     "!!", "x!",  "é",
                                  "%41", "a,b[c]", "{}", "a b", "x\u3000"};
  // Every printable ASCII character from ' ' to '~' is added alone and between 'a' and 'b'.
  for (char c = ' '; c <= '~'; ++c) {
    out.push_back(std::string(1, c));
    out.push_back(std::string("a") + c + "b");
  }
  return out;
}

/// Values of every kind to hang tags and keys on.
std::vector<YamlValue> plain_values() {
  YamlMapping m;
  m.insert(str("k"), str("v"));
  // The values include the smallest i64, negative zero, the smallest subnormal, the largest
  // double, NaN and negative infinity, along with empty and non-empty collections.
  return {YamlValue::null(),
          YamlValue::boolean(false),
          uint(0),
          YamlValue::number(YamlNumber::from_i64(std::numeric_limits<std::int64_t>::min())),
          YamlValue::number(YamlNumber::floating(-0.0)),
          YamlValue::number(YamlNumber::floating(5e-324)),
          YamlValue::number(YamlNumber::floating(1.7976931348623157e308)),
          YamlValue::number(YamlNumber::floating(std::nan(""))),
          YamlValue::number(YamlNumber::floating(-INFINITY)),
          str("s"),
          str(""),
          str("x\u3000"),
          YamlValue::sequence({}),
          YamlValue::sequence({uint(1), str("two")}),
          YamlValue::mapping({}),
          YamlValue::mapping(m)};
}

/// Writes `mapping` and reads the text back; the failure as text, or "".
std::string round_trip_failure(const YamlMapping& mapping) {
  auto text = serialize_frontmatter_yaml(mapping);
  if (!text) return "write failed: " + core_error_message(text.error());
  if (!text->has_value()) return "nothing written";
  // Only text that was written is read back: an error and an absent text are reported first.
  auto reread = parse_frontmatter_yaml(**text);
  if (!reread) return **text + "read failed: " + core_error_message(reread.error());
  // Equality catches what the rendering might hide, such as the sign of zero in a float.
  if (!(*reread == YamlValue::mapping(mapping))) return **text + "read back as " + show(*reread);
  return "";
}

/// `value` written as the last value of a document (where a trim of the
/// written text could cut it), as a key, and inside nested collections.
void expect_round_trips(const YamlValue& value) {
  YamlMapping as_value;
  as_value.insert(str("v"), value);
  YamlMapping as_key;
  // The `after` entry follows the key, so a key cannot be the document's last line.
  as_key.insert(value, uint(1));
  as_key.insert(str("after"), str("x"));
  YamlMapping nested;
  // The value appears inside a sequence, both as a key of a nested mapping and as an item.
  nested.insert(str("n"), YamlValue::sequence({YamlValue::mapping(as_key), value}));
  for (const YamlMapping* mapping : {&as_value, &as_key, &nested}) {
    EXPECT_EQ(round_trip_failure(*mapping), "") << show(YamlValue::mapping(*mapping));
  }
}

TEST(FrontmatterSerialize, EveryTrickyValueReadsBackEqual) {
  for (const std::string& text : tricky_strings()) expect_round_trips(str(text));
  for (const std::string& tag : tricky_tags()) {
    // Every tricky tag is put on every plain value, so each tag is tried with scalars and
    // collections of every kind.
    for (const YamlValue& value : plain_values()) expect_round_trips(YamlValue::tagged(tag, value));
  }
  for (const YamlValue& value : plain_values()) expect_round_trips(value);
  // Keys that are themselves collections of odd keys, and a key too long to
  // be written as a simple key.
  YamlMapping odd_keys;
  for (const YamlValue& value : plain_values()) {
    // `insert` returns false for a key already present, so a value equal to an earlier one is
    // skipped.
    if (!odd_keys.contains(value)) odd_keys.insert(value, str("v"));
  }
  expect_round_trips(YamlValue::mapping(odd_keys));
  // A 300-character key is too long to be written as a simple key.
  expect_round_trips(str(std::string(300, 'k')));
  // Everything in one document.
  YamlMapping all;
  std::uint64_t n = 0;
  // Counter keys keep every entry distinct, even when two texts or tags are the same.
  for (const std::string& text : tricky_strings()) all.insert(uint(n++), str(text));
  for (const std::string& tag : tricky_tags()) {
    all.insert(uint(n++), YamlValue::tagged(tag, str(tag)));
  }
  EXPECT_EQ(round_trip_failure(all), "");
}

TEST(FrontmatterSerialize, OneLineEntriesReadAsTheEmitterWritesThem) {
  // A mapping of one-line scalars may be written without the emitter; a
  // sequence after the same entry sends it through the emitter, whose text
  // must begin with exactly the line written for the entry alone.
  std::vector<std::string> texts = tricky_strings();
  for (const char* text :
       {"Root", "a b",  "a  b", "a-b", "a.b",    "a+b", "v1.2.3", "x_y", "_",   "9a", "a-",
        "-a",   ".a",   "a.",   "+a",  "a:b",    "a,b", "é",      "1.5", "-1",  "0",  "a - b",
        "a -b", "x. y", "1 2",  "a+",  "Yes No", "on",  "1e5x",   "0o7", "a--b"}) {
    texts.emplace_back(text);
  }
  // 128 and 129 characters fall on either side of some key length that the writer may treat
  // differently, so both must give the same line either way.
  texts.push_back(std::string(128, 'k'));
  texts.push_back(std::string(129, 'k'));
  std::vector<std::pair<YamlValue, YamlValue>> entries;
  for (const std::string& text : texts) {
    entries.emplace_back(str(text), str("v"));
    entries.emplace_back(str("k"), str(text));
  }
  for (const YamlValue& value : plain_values()) entries.emplace_back(str("k"), value);
  for (const double number : {1.5, 1e16, 1e-7, 123456789012.25, -2.5e-300, double(INFINITY)}) {
    entries.emplace_back(str("k"), YamlValue::number(YamlNumber::floating(number)));
  }
  entries.emplace_back(uint(7), str("v"));
  std::size_t one_line = 0;
  for (const auto& [key, value] : entries) {
    YamlMapping alone;
    alone.insert(key, value);
    YamlMapping followed = alone;
    // The trailing sequence forces the whole mapping through the emitter. Its text must then start
    // with the line written for the entry alone.
    followed.insert(str("zz"), YamlValue::sequence({uint(1)}));
    auto text = serialize_frontmatter_yaml(alone);
    auto emitted = serialize_frontmatter_yaml(followed);
    ASSERT_TRUE(text && text->has_value() && emitted && emitted->has_value()) << show(value);
    // Entries written over more than one line are skipped; only one-line texts are compared.
    if (std::count(text->value().begin(), text->value().end(), '\n') != 1) continue;
    ++one_line;
    EXPECT_EQ(emitted->value(), text->value() + "zz:\n- 1\n") << show(key) << ": " << show(value);
  }
  // More than half the entries must have been one-line, so the comparison covers most of them.
  EXPECT_GT(one_line, entries.size() / 2);
}

TEST(FrontmatterSerialize, TagsNoTextReadsBackAsAreRefused) {
  // The NUL tag is built with an explicit length so the byte is kept.
  for (const std::string& tag : {std::string(), std::string("a\0b", 3)}) {
    YamlMapping mapping;
    mapping.insert(str("t"), YamlValue::tagged(tag, uint(1)));
    auto text = serialize_frontmatter_yaml(mapping);
    // gtest evaluates the message only on failure, which here means a text was written.
    ASSERT_FALSE(text) << **text;
    EXPECT_EQ(text.error().kind, CoreError::Yaml);
  }
}

TEST(FrontmatterSerialize, ExtendedTemplateWritesEdgeWhiteSpaceAndTagsReadably) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"v: \"x\\u3000\"", "v: \"x\u3000\""},
      {"v: \"\\u00a0x\\u0085\"", "v: \"\u00a0x\\N\""},
      {"t: !<!,> 0", "t: !%2C 0"},
      {"t: !<![a]> [1]", "t: !%5Ba%5D\n- 1"},
  };
  for (const auto& [child, written] : cases) {
    const auto compiled =
        testing::compile_table({{"base.kym", "@block b:\nroot\n@end\n"},
                                {"main.kym", "---\n" + child + "\n---\n@extends \"./base.kym\"\n"}},
                               "main.kym");
    // Extending a base template writes the child's frontmatter back out before the base's body.
    EXPECT_EQ(compiled.output, "---\n" + written + "\n---\nroot\n") << child;
    // The form written back must load as the same value as the child's original text.
    EXPECT_EQ(*parse_frontmatter_yaml(written), *parse_frontmatter_yaml(child)) << child;
  }
}

TEST(FrontmatterSerialize, StringsAYamlReaderWouldRetypeAreSingleQuoted) {
  // Each text written as a lone string value: quoted when a YAML 1.1 reader
  // types it plainly (bool, null, int, float, timestamp, merge, value) or a
  // YAML 1.2 reader takes it for a number, plain when only a look-alike.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"y", true},
      {"Y", true},
      {"yes", true},
      {"YES", true},
      {"n", true},
      {"No", true},
      {"on", true},
      {"On", true},
      {"OFF", true},
      {"1_000", true},
      {"-1_0", true},
      {"0b1_01", true},
      {"0b_", true},
      {"0x_Ff", true},
      {"0_7", true},
      {"1:30", true},
      {"190:20:30", true},
      {"+12:30:00", true},
      {"1:30.5", true},
      {"1_000.5", true},
      {"1.5_", true},
      {"1.2.3", true},
      {"+.5", true},
      {"2024-01-15", true},
      {"2024-13-45", true},
      {"2001-12-14 21:59:43", true},
      {"2001-12-14t21:59:43.10-05:00", true},
      {"2001-12-14 21:59:43.10 -5", true},
      {"2001-1-2T3:04:05Z", true},
      {"=", true},
      {"<<", true},
      // YAML 1.2 numbers only: an exponent without '.' or sign (too large
      // for a double too), "0o", digits and underscores in any order.
      {"1e400", true},
      {"-1E400", true},
      {"+1.5e999", true},
      {"1_000e400", true},
      {"1_e5", true},
      {".5e5", true},
      {"0o17", true},
      {"09", true},
      {"_1", true},
      {"1_", true},
      {"_", true},
      {"yess", false},
      {"oN", false},
      {"nO", false},
      {"1:60", false},
      {"1:2:3.x", false},
      {"0b2", false},
      {"0o8", false},
      {"_e5", false},
      {"1e", false},
      {"1e+", false},
      {"e5", false},
      {"0x", false},
      {"1.5e", false},
      {"2024-1-15", false},
      {"2024-01-15x", false},
      {"2001-12-14 21:59", false},
      {"2001-12-14T21:59:43 +5:3", false},
      {"==", false},
      {"<<<", false},
      {"v1.2", false},
  };
  for (const auto& [text, quoted] : cases) {
    YamlMapping mapping;
    mapping.insert(str("v"), str(text));
    auto out = serialize_frontmatter_yaml(mapping);
    ASSERT_TRUE(out && out->has_value()) << text;
    // A quoted value is wrapped in single quotes; otherwise the text is written as it is.
    EXPECT_EQ(**out, quoted ? "v: '" + text + "'\n" : "v: " + text + "\n");
  }
}

/// Whether a line of `text` is a document marker: "---" or "..." alone or
/// followed by white space.
bool has_document_marker_line(std::string_view text) {
  while (!text.empty()) {
    // `find` returns npos on the last line when it has no line feed, so taking the smaller value
    // ends the line at the end of the text.
    const std::size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    // The smaller value also keeps the removal within the text when the last line has no line
    // feed.
    text.remove_prefix(std::min(end + 1, text.size()));
    if (!line.starts_with("---") && !line.starts_with("...")) continue;
    // "---" or "..." ends the line or is followed by a blank; longer runs such as "----" are not
    // markers.
    if (line.size() == 3 || line[3] == ' ' || line[3] == '\t') return true;
  }
  return false;
}

TEST(FrontmatterSerialize, NoStringWritesADocumentMarker) {
  for (const std::string& text : tricky_strings()) {
    YamlMapping as_value;
    as_value.insert(str("v"), str(text));
    as_value.insert(str("after"), str("x"));
    YamlMapping as_key;
    as_key.insert(str(text), uint(1));
    // The string is placed as a value with an entry after it, as a key, and nested in a sequence,
    // so every place the writer uses is checked.
    YamlMapping nested;
    nested.insert(str("n"), YamlValue::sequence({YamlValue::mapping(as_key), str(text)}));
    for (const YamlMapping* mapping : {&as_value, &as_key, &nested}) {
      auto out = serialize_frontmatter_yaml(*mapping);
      ASSERT_TRUE(out && out->has_value()) << show(YamlValue::mapping(*mapping));
      EXPECT_FALSE(has_document_marker_line(**out)) << **out;
    }
  }
}

// ---- Value model ----------------------------------------------------------------------------

TEST(FrontmatterValues, EqualityFollowsKindAndContent) {
  const auto v = [](std::string_view text) { return *parse_frontmatter_yaml(text); };
  // Equal values compare equal whatever their spelling: 1 and 0x1, -0 and 0, NaN and NaN, and 0.0
  // and -0.0.
  EXPECT_EQ(v("1"), v("0x1"));
  EXPECT_FALSE(v("1") == v("1.0"));
  EXPECT_EQ(v("-0"), v("0"));
  EXPECT_EQ(v(".nan"), v(".NaN"));
  EXPECT_EQ(v("0.0"), v("-0.0"));
  // Hashes must agree with equality, so 0.0 and -0.0 hash alike, as do mappings equal in content
  // but written in a different order.
  EXPECT_EQ(hash_yaml_value(v("0.0")), hash_yaml_value(v("-0.0")));
  EXPECT_EQ(v("{a: 1, b: [2]}"), v("{b: [2], a: 1}"));
  EXPECT_EQ(hash_yaml_value(v("{a: 1, b: [2]}")), hash_yaml_value(v("{b: [2], a: 1}")));
  // Sequences compare in order; mappings compare as sets of entries.
  EXPECT_FALSE(v("[1, 2]") == v("[2, 1]"));
  EXPECT_FALSE(v("{a: 1}") == v("{a: 1, b: 2}"));
  EXPECT_FALSE(v("!a 1") == v("!b 1"));
  // A leading '!' on a tag makes no difference, but "!" and "" are different tags.
  EXPECT_EQ(YamlValue::tagged("!a", uint(1)), YamlValue::tagged("a", uint(1)));
  EXPECT_FALSE(YamlValue::tagged("!", uint(1)) == YamlValue::tagged("", uint(1)));
  // -1 and 1 differ in sign as well as value, and are two kinds of integer.
  EXPECT_FALSE(YamlValue::number(YamlNumber::from_i64(-1)) == uint(1));
  // A floating NaN keeps its NaN value but loses its sign, so all NaNs are stored alike.
  EXPECT_TRUE(std::isnan(YamlNumber::floating(-std::nan("")).as_float()));
  EXPECT_FALSE(std::signbit(YamlNumber::floating(-std::nan("")).as_float()));
}

TEST(FrontmatterValues, LargeMappingsKeepOrderAndRefuseDuplicates) {
  YamlMapping m;
  // 7 and 5000 share no factor, so i × 7 % 5000 visits all 5000 keys once, in a scattered order.
  // For example, i = 715 gives 5005 % 5000 = 5.
  for (std::uint64_t i = 0; i < 5000; ++i) ASSERT_TRUE(m.insert(uint(i * 7 % 5000), str("v")));
  // 42 was inserted at i = 6, so inserting it again is refused and the size stays 5000.
  EXPECT_FALSE(m.insert(uint(42), str("again")));
  EXPECT_EQ(m.size(), 5000u);
  for (std::uint64_t i = 0; i < 5000; ++i) {
    EXPECT_EQ(m.entry(i).key.as_number().as_pos_int(), i * 7 % 5000);
    ASSERT_NE(m.find(uint(i)), nullptr);
  }
  // The string "1" is not the integer 1.
  EXPECT_EQ(m.find(str("1")), nullptr);
  ASSERT_TRUE(m.insert(str("name"), uint(1)));
  ASSERT_NE(m.find(std::string_view("name")), nullptr);
  // Lookup by text matches whole keys only: "nam" does not find "name".
  EXPECT_EQ(m.find(std::string_view("nam")), nullptr);
  // `take_entries` moves every entry out and leaves the mapping empty, with no key still found.
  const std::vector<YamlEntry> entries = m.take_entries();
  EXPECT_EQ(entries.size(), 5001u);
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(m.find(uint(1)), nullptr);
}

TEST(FrontmatterValues, CopiesShareNodesAndAChangeGoesToACopyOfItsOwn) {
  const YamlValue original = *parse_frontmatter_yaml("[1, {k: [2]}, !t [3]]");
  YamlValue copy = original;
  EXPECT_EQ(copy.node(), original.node());
  EXPECT_TRUE(original.shares_node());
  // Changing the copy gives it a node of its own, and the original no longer shares.
  copy.as_sequence().push_back(uint(4));
  EXPECT_NE(copy.node(), original.node());
  EXPECT_FALSE(original.shares_node());
  // A change copies one level: the children stay shared until changed.
  EXPECT_EQ(copy.as_sequence()[1].node(), original.as_sequence()[1].node());
  // Changes made through the copy's children copy only the levels they touch. The original keeps
  // its contents, and the untouched `k` is still shared.
  copy.as_sequence()[1].as_mapping().insert(str("n"), uint(5));
  copy.as_sequence()[2].as_tagged().value.as_sequence()[0] = uint(6);
  EXPECT_EQ(show(original), "[u:1,{s:k=[u:2]},!t([u:3])]");
  EXPECT_EQ(show(copy), "[u:1,{s:k=[u:2],s:n=u:5},!t([u:6]),u:4]");
  EXPECT_EQ(copy.as_sequence()[1].as_mapping().find("k")->node(),
            original.as_sequence()[1].as_mapping().find("k")->node());
  // A mapping copied whole shares its values.
  const YamlMapping mapping = mapping_of("a: [1]\nb: {c: 2}\n");
  YamlMapping mapping_copy = mapping;
  EXPECT_EQ(mapping_copy.find("a")->node(), mapping.find("a")->node());
  // Clearing the copy's first value leaves the original's list [1] in place.
  mapping_copy.value_at(0).as_sequence().clear();
  EXPECT_EQ(show(YamlValue::mapping(mapping)), "{s:a=[u:1],s:b={s:c=u:2}}");
  // Empty collections hold no node at all.
  EXPECT_EQ(YamlValue::sequence({}).node(), nullptr);
  EXPECT_EQ(YamlValue::mapping({}).node(), nullptr);
  EXPECT_TRUE(YamlValue::sequence({}) == *parse_frontmatter_yaml("[]"));
}

TEST(FrontmatterValues, TreesFarDeeperThanAnyLoadAreCopiedComparedAndFreed) {
  constexpr std::size_t kDepth = 200000;
  YamlValue deep = str("leaf");
  // Each level wraps the tree in a sequence, and every third level also adds a mapping and a tag.
  // The result is far deeper than the 128 levels a load allows.
  for (std::size_t i = 0; i < kDepth; ++i) {
    YamlSequence items;
    items.push_back(std::move(deep));
    if (i % 3 == 0) {
      YamlMapping m;
      m.insert(str("k"), YamlValue::sequence(std::move(items)));
      deep = YamlValue::tagged("t", YamlValue::mapping(std::move(m)));
    } else {
      deep = YamlValue::sequence(std::move(items));
    }
  }
  YamlValue copy = deep;
  // Copying, comparing and hashing must all handle this depth.
  EXPECT_TRUE(copy == deep);
  EXPECT_EQ(hash_yaml_value(copy), hash_yaml_value(deep));
  // Replacing a value by one of its own children keeps the child intact.
  copy = std::move(copy.as_sequence()[0]);
  EXPECT_FALSE(copy == deep);
  YamlMapping holder;
  holder.insert(std::move(copy), str("deep key"));
  // The deep value is used as a mapping key and is then found by an equal value taken from the
  // original tree.
  EXPECT_NE(holder.find(deep.as_sequence()[0]), nullptr);
}

// ---- Conversion to runtime values ----------------------------------------------

YamlValue yaml_nested(std::size_t depth, YamlValue inner) {
  // Wraps `inner` in `depth` single-item sequences. For example, depth 2 around "x" gives [[x]].
  for (std::size_t i = 0; i < depth; ++i) {
    YamlSequence items;
    items.push_back(std::move(inner));
    inner = YamlValue::sequence(std::move(items));
  }
  return inner;
}

YamlValue yaml_map(YamlValue key, YamlValue value) {
  YamlMapping mapping;
  mapping.insert(std::move(key), std::move(value));
  return YamlValue::mapping(std::move(mapping));
}

TEST(ValueFromYaml, Kinds) {
  const double kInf = std::numeric_limits<double>::infinity();
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  YamlMapping mapping;
  mapping.insert(YamlValue::string("pos"),
                 YamlValue::number(YamlNumber::pos_int(18446744073709551615u)));
  mapping.insert(YamlValue::string("neg"), YamlValue::number(YamlNumber::from_i64(-3)));
  mapping.insert(YamlValue::string("inf"), YamlValue::number(YamlNumber::floating(-kInf)));
  mapping.insert(YamlValue::string("nan"), YamlValue::number(YamlNumber::floating(kNaN)));
  mapping.insert(YamlValue::string("null"), YamlValue::null());
  mapping.insert(YamlValue::string("bool"), YamlValue::boolean(false));
  mapping.insert(YamlValue::string("list"),
                 YamlValue::sequence({YamlValue::string("a"),
                                      YamlValue::tagged("env", YamlValue::string("HOME"))}));
  const auto converted = value_from_yaml(YamlValue::mapping(std::move(mapping)), 0);
  ASSERT_TRUE(converted);
  // The formatted object lists its keys sorted, not in insertion order. The tagged list item shows
  // only its inner value, HOME, and the largest u64 prints as 18446744073709552000.
  EXPECT_EQ(fmt_value_unbounded(*converted),
            "bool: false, inf: -inf, list: a, HOME, nan: NaN, neg: -3, null: , pos: "
            "18446744073709552000");
}

TEST(ValueFromYaml, DepthLimit) {
  // 64 sequences around a scalar fit, and so do 64 around an empty sequence, which adds no level.
  EXPECT_TRUE(value_from_yaml(yaml_nested(64, YamlValue::string("x")), 0));
  EXPECT_TRUE(value_from_yaml(yaml_nested(64, YamlValue::sequence({})), 0));
  // A tag counts as one level: inside it, 63 more sequences are the most.
  EXPECT_TRUE(value_from_yaml(YamlValue::tagged("t", yaml_nested(63, YamlValue::null())), 0));
  // A 65th sequence, a tag inside 64 sequences, 64 sequences inside a tag, and a non-empty mapping
  // as the 65th level each go one level too deep.
  const YamlValue too_deep[] = {
      yaml_nested(65, YamlValue::string("x")),
      yaml_nested(64, YamlValue::tagged("t", YamlValue::null())),
      YamlValue::tagged("t", yaml_nested(64, YamlValue::null())),
      yaml_nested(64, yaml_map(YamlValue::string("k"), YamlValue::null())),
  };
  for (const YamlValue& yaml : too_deep) {
    const auto result = value_from_yaml(YamlValue(yaml), 0);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, CoreError::Yaml);
    EXPECT_EQ(core_error_message(result.error()),
              "YAML parse error: value nesting exceeds maximum depth of 64");
  }
}

TEST(ValueFromYaml, OnlyStringKeys) {
  // Each non-string key kind and the name its error message uses. Integers and floats share the
  // name "integer/float".
  const std::pair<YamlValue, std::string_view> keys[] = {
      {YamlValue::null(), "null"},
      {YamlValue::boolean(true), "boolean"},
      {YamlValue::number(YamlNumber::pos_int(1)), "integer/float"},
      {YamlValue::number(YamlNumber::floating(1.5)), "integer/float"},
      {YamlValue::sequence({}), "sequence"},
      {YamlValue::mapping({}), "mapping"},
      {YamlValue::tagged("t", YamlValue::string("k")), "tagged"},
  };
  for (const auto& [key, kind] : keys) {
    // The key is examined before its value (here too deep to convert).
    const auto result = value_from_yaml(yaml_map(key, yaml_nested(70, YamlValue::null())), 0);
    ASSERT_FALSE(result) << kind;
    EXPECT_EQ(core_error_message(result.error()),
              "YAML parse error: KYM only supports string keys in objects; found " +
                  std::string(kind) + " key \u2014 use a quoted string key instead");
  }
  const auto quoted =
      value_from_yaml(yaml_map(YamlValue::string("1"), YamlValue::boolean(true)), 0);
  ASSERT_TRUE(quoted);
  EXPECT_TRUE(quoted->as_object().at("1").as_bool());
}

}  // namespace
}  // namespace kym
