// Builtin functions: main cases, argument errors and limits.
#include "core/builtins.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kym {
namespace {

// These are used by the cases that pass or expect non-finite numbers.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Short constructors keep the case tables compact. Null is a default-constructed Value, which the
// tables use wherever a null argument or result is meant.
Value S(std::string text) { return Value::string(std::move(text)); }
Value N(double x) { return Value::number(x); }
Value B(bool b) { return Value::boolean(b); }
Value A(ValueArray items) { return Value::array(std::move(items)); }
Value O(ValueObject entries) { return Value::object(std::move(entries)); }
const Value Null;

// The builtin is looked up by name and its handler is called directly. The argument count is first
// checked against the row's [min_args, max_args], so every table case also stays within the
// declared arity.
Result<Value> call(std::string_view name, std::vector<Value> args) {
  const Builtin* row = lookup_builtin(name);
  if (row == nullptr) ADD_FAILURE() << "no builtin " << name;
  EXPECT_GE(args.size(), row->min_args);
  EXPECT_LE(args.size(), row->max_args);
  return row->handler(args);
}

/// Same kind and equal content; numbers bit for bit apart from NaN. Objects
/// are compared key by key here rather than with the equality under test.
bool same(const Value& a, const Value& b) {
  // Numbers match by value and by sign, so 0 and −0 are told apart, while any two NaNs count as
  // the same. This is stricter than ==, under which −0 equals 0 and NaN equals nothing.
  if (a.kind() != b.kind()) return false;
  if (a.is_number()) {
    const double x = a.as_number(), y = b.as_number();
    return (std::isnan(x) && std::isnan(y)) || (x == y && std::signbit(x) == std::signbit(y));
  }
  // Arrays match item by item, in order.
  if (a.is_array()) {
    if (a.as_array().size() != b.as_array().size()) return false;
    for (std::size_t i = 0; i < a.as_array().size(); ++i) {
      if (!same(a.as_array()[i], b.as_array()[i])) return false;
    }
    return true;
  }
  // Objects match when they have the same size and every key of a has a matching value in b; the
  // order of members is not compared.
  if (a.is_object()) {
    if (a.as_object().size() != b.as_object().size()) return false;
    for (const auto& [key, value] : a.as_object()) {
      const Value* other = b.as_object().find_value(key);
      if (other == nullptr || !same(value, *other)) return false;
    }
    return true;
  }
  // The remaining kinds (strings, booleans, null) fall back to the equality under test. It runs
  // with an unlimited meter, so the comparison is never refused for its cost.
  WorkMeter uncharged = WorkMeter::unlimited();
  return values_equal(a, b, uncharged) == EqualityOutcome::Equal;
}

struct Case {
  std::string_view name;
  std::vector<Value> args;
  Value expected;
};

// The kind defaults to Builtin; the cases that hit a size or count limit set ResourceLimit
// instead.
struct ErrorCase {
  std::string_view name;
  std::vector<Value> args;
  std::string message;
  CoreError::Kind kind = CoreError::Builtin;
};

// Each case must succeed and match by `same`. On failure, the message shows the kind and the text
// form of what came back.
void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const Result<Value> result = call(c.name, c.args);
    ASSERT_TRUE(result) << c.name << ": " << core_error_message(result.error());
    EXPECT_TRUE(same(*result, c.expected))
        << c.name << " gave " << result->kind_name() << " '" << fmt_value_unbounded(*result) << "'";
  }
}

// Each error case must fail with the expected kind and message, and the error must carry no span
// and no source of its own.
void run(const std::vector<ErrorCase>& cases) {
  for (const ErrorCase& c : cases) {
    const Result<Value> result = call(c.name, c.args);
    ASSERT_FALSE(result) << c.name << " gave '" << fmt_value_unbounded(*result) << "'";
    EXPECT_EQ(result.error().kind, c.kind) << c.name;
    EXPECT_EQ(result.error().message, c.message) << c.name;
    EXPECT_FALSE(result.error().span);
    EXPECT_FALSE(result.error().source);
  }
}

// Big strings shared by the limit cases, built once.
const std::string& limit_text() {
  // This string is built once and kept for the whole run, because several tests need text of
  // exactly kMaxBuiltinOutputBytes bytes, the 52428800 named in the limit messages.
  static const std::string text(kMaxBuiltinOutputBytes, 'x');
  return text;
}

// The table's order, names and arities are fixed here, and lookup must return the address of the
// row itself.
TEST(Builtins, Table) {
  struct Row {
    std::string_view name;
    std::size_t min_args;
    std::size_t max_args;
  };
  const Row rows[] = {
      {"upper", 1, 1},    {"lower", 1, 1},       {"trim", 1, 1},      {"replace", 3, 3},
      {"split", 2, 2},    {"starts_with", 2, 2}, {"ends_with", 2, 2}, {"slice", 2, 3},
      {"contains", 2, 2}, {"join", 2, 2},        {"length", 1, 1},    {"first", 1, 1},
      {"last", 1, 1},     {"reverse", 1, 1},     {"sort", 1, 1},      {"unique", 1, 1},
      {"string", 1, 1},   {"number", 1, 1},
  };
  ASSERT_EQ(builtin_table().size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(builtin_table()[i].name, rows[i].name);
    EXPECT_EQ(builtin_table()[i].min_args, rows[i].min_args) << rows[i].name;
    EXPECT_EQ(builtin_table()[i].max_args, rows[i].max_args) << rows[i].name;
    EXPECT_EQ(lookup_builtin(rows[i].name), &builtin_table()[i]);
  }
  // Lookup is exact: a different case, a trailing space, a missing underscore, the empty name and
  // a prefix all miss.
  for (std::string_view miss : {"Upper", "upper ", "startswith", "", "uppe"}) {
    EXPECT_EQ(lookup_builtin(miss), nullptr) << miss;
  }
}

// The argument's position ("for first", "for second", "for third") is named only by the builtins
// that take more than one argument. One-argument builtins report just the kind they require and
// the kind they got.
TEST(Builtins, ArgumentKindErrors) {
  run(std::vector<ErrorCase>{
      {"upper", {N(1)}, "upper() requires a string argument, got number"},
      {"lower", {Null}, "lower() requires a string argument, got null"},
      {"trim", {A({})}, "trim() requires a string argument, got array"},
      {"replace",
       {S("a"), S("b"), Null},
       "replace() requires a string argument for third, got null"},
      {"replace", {N(1), Null, Null}, "replace() requires a string argument for first, got number"},
      {"split", {S("a"), B(true)}, "split() requires a string argument for second, got boolean"},
      {"starts_with",
       {N(1), S("a")},
       "starts_with() requires a string argument for first, got number"},
      {"ends_with",
       {S("a"), O({})},
       "ends_with() requires a string argument for second, got object"},
      {"slice", {N(1), N(0)}, "slice() requires a string or array argument for first, got number"},
      {"slice", {S("abc"), S("1")}, "slice() requires a number argument for second, got string"},
      {"slice", {S("abc"), N(0), Null}, "slice() requires a number argument for third, got null"},
      {"contains",
       {O({}), S("a")},
       "contains() requires a string or array argument for first, got object"},
      {"contains",
       {S("abc"), N(1)},
       "contains() requires a string argument for second, got number"},
      {"join", {O({}), S("-")}, "join() requires a array argument for first, got object"},
      {"join", {S("abc"), S("-")}, "join() requires a array argument for first, got string"},
      {"join", {A({}), N(1)}, "join() requires a string argument for second, got number"},
      {"length", {Null}, "length() requires a string or array argument, got null"},
      {"first", {S("abc")}, "first() requires a array argument, got string"},
      {"last", {N(1)}, "last() requires a array argument, got number"},
      {"reverse", {B(false)}, "reverse() requires a string or array argument, got boolean"},
      {"sort", {S("ab")}, "sort() requires a array argument, got string"},
      {"unique", {Null}, "unique() requires a array argument, got null"},
      {"number", {A({})}, "number() cannot convert array to a number"},
      {"number", {O({})}, "number() cannot convert object to a number"},
  });
  // With no position (nullopt), the message has no "for ..." part and matches the one-argument
  // form above.
  EXPECT_EQ(core_error_message(builtin_type_error("upper", std::nullopt, "string", N(1))),
            "upper() requires a string argument, got number");
}

// Case mapping can change length: ß upper-cases to SS, the ffi ligature to FFI, and ǰ to J plus a
// combining caron. Final sigma lowers to ς at the end of a word but to σ alone or at a word's
// start, and İ lowers to i plus a combining dot. trim removes Unicode White_Space at both ends,
// including the no-break space, the ideographic space, the paragraph separator and next line.
TEST(Builtins, CaseMappingAndTrim) {
  run(std::vector<Case>{
      {"upper", {S("hello World 1")}, S("HELLO WORLD 1")},
      {"upper", {S("stra\u00dfe")}, S("STRASSE")},
      {"upper", {S("\ufb03")}, S("FFI")},
      {"upper", {S("\u01f0")}, S("J\u030c")},
      {"upper", {S("i")}, S("I")},  // root locale: no Turkish dotted capital
      {"upper", {S("")}, S("")},
      {"lower", {S("HeLLo")}, S("hello")},
      {"lower", {S("\u039f\u0394\u039f\u03a3")}, S("\u03bf\u03b4\u03bf\u03c2")},
      {"lower", {S("\u03a3")}, S("\u03c3")},
      {"lower", {S("\u039f\u03a3 \u03a3\u039f")}, S("\u03bf\u03c2 \u03c3\u03bf")},
      {"lower", {S("\u0130")}, S("i\u0307")},
      {"trim", {S("\u00a0\t inner  text \t\u00a0")}, S("inner  text")},
      {"trim", {S("\u3000\u2029x\u0085")}, S("x")},
      {"trim", {S("   ")}, S("")},
      {"trim", {S("\u200bx")}, S("\u200bx")},  // ZERO WIDTH SPACE is not White_Space
  });
}

// Replacement runs left to right without overlap, so "aaa" with "aa" replaced gives "ba". A
// multi-byte é is matched and replaced whole.
TEST(Builtins, Replace) {
  run(std::vector<Case>{
      {"replace", {S("aaa"), S("aa"), S("b")}, S("ba")},
      {"replace", {S("a-b-c"), S("-"), S("")}, S("abc")},
      {"replace", {S("abc"), S("x"), S("y")}, S("abc")},
      {"replace", {S("h\u00e9h\u00e9"), S("\u00e9"), S("e")}, S("hehe")},
  });
  run(std::vector<ErrorCase>{
      {"replace", {S("abc"), S(""), S("x")}, "replace() search string must not be empty"},
  });
  // A result of exactly kMaxBuiltinOutputBytes is allowed; one byte more is refused, even when the
  // text alone is already too long and nothing matches.
  const std::string& limit = limit_text();
  const Result<Value> at_limit = call("replace", {S("a"), S("a"), S(limit)});
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->as_string().size(), kMaxBuiltinOutputBytes);
  const std::string over = "replace() output exceeds maximum size of 52428800 bytes";
  run(std::vector<ErrorCase>{
      {"replace", {S("a"), S("a"), S(limit + "x")}, over},
      {"replace", {S(limit + "a"), S("b"), S("c")}, over},  // no match, text itself too long
      // Would grow to 100 MiB: refused before anything is built.
      {"replace", {S(std::string(1 << 20, 'a')), S("a"), S(std::string(100, 'b'))}, over},
  });
  // Shrinking below the limit is fine.
  const Result<Value> shrunk = call("replace", {S(limit + "xx"), S("xx"), S("y")});
  ASSERT_TRUE(shrunk);
  // The input is 52428802 bytes of x, over the limit, but each non-overlapping "xx" becomes a
  // single "y", leaving 26214401 bytes. Only the result is held to the limit.
  EXPECT_EQ(shrunk->as_string().size(), kMaxBuiltinOutputBytes / 2 + 1);
}

// One-byte searches take their own paths (dense matches, sparse matches);
// they agree with the general search.
TEST(Builtins, ReplaceOfOneByte) {
  // Three isolated dashes in 1000 x's take the sparse path. The expected text is built with
  // std::string as a reference.
  std::string sparse(1000, 'x');
  sparse[3] = sparse[500] = sparse[999] = '-';
  std::string expected = sparse;
  // Searching again from at + 2 steps past the two bytes just inserted, so only the original
  // dashes are replaced.
  for (std::size_t at = expected.find('-'); at != std::string::npos;
       at = expected.find('-', at + 2)) {
    expected.replace(at, 1, "<>");
  }
  // Here every byte matches: it is replaced by two bytes, deleted down to an empty result, or
  // doubled.
  run(std::vector<Case>{
      {"replace", {S("abcabc"), S("b"), S("XY")}, S("aXYcaXYc")},
      {"replace", {S("aaaa"), S("a"), S("")}, S("")},
      {"replace", {S("aaaa"), S("a"), S("aa")}, S("aaaaaaaa")},
      {"replace", {S(sparse), S("-"), S("<>")}, S(expected)},
      {"replace", {S("h\u00e9h\u00e9"), S("h"), S("")}, S("\u00e9\u00e9")},
  });
  // Growth past the limit is refused before anything is built.
  const std::string over = "replace() output exceeds maximum size of 52428800 bytes";
  // 1 MiB of 'a' with each byte replaced by 51 bytes would give 51 MiB, past the 50 MiB limit.
  // With 50 bytes each, the result is exactly 50 MiB and is accepted.
  run(std::vector<ErrorCase>{
      {"replace", {S(std::string(1 << 20, 'a')), S("a"), S(std::string(51, 'b'))}, over},
  });
  const Result<Value> at_limit =
      call("replace", {S(std::string(1 << 20, 'a')), S("a"), S(std::string(50, 'b'))});
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->as_string().size(), std::size_t{50} << 20);
}

// What a call reads, for the compile's budget: texts whole, arrays by their
// length, or by their texts for the builtins that read them (a sort once per
// pass).
TEST(Builtins, ReadBytes) {
  // For replace, the three texts give 3 + 1 + 2 = 6 bytes. length counts only the array's item
  // count (3), without reading the texts inside, and a number counts as 1.
  const auto read = [](std::string_view name, std::vector<Value> args) {
    return builtin_read_bytes(*lookup_builtin(name), args);
  };
  EXPECT_EQ(read("upper", {S("abc")}), 3u);
  EXPECT_EQ(read("replace", {S("abc"), S("b"), S("xy")}), 6u);
  EXPECT_EQ(read("length", {A({S("long text"), N(1), Null})}), 3u);
  EXPECT_EQ(read("number", {N(5)}), 1u);
  // Arrays that are read count their length plus their contents: for contains, 2 items, "ab" and
  // "c", plus the needle "x". For join, the inner array counts its own length 1 and "c", and the
  // separator adds 2.
  EXPECT_EQ(read("contains", {A({S("ab"), S("c")}), S("x")}), 2u + 2 + 1 + 1);
  EXPECT_EQ(read("join", {A({S("ab"), A({S("c")})}), S(", ")}), 2u + 2 + (1 + 1) + 2);
  // sort reads three items of one byte each: length 3 plus 3 text bytes, twice for its two passes,
  // gives 12.
  EXPECT_EQ(read("sort", {A({S("b"), S("a"), S("c")})}), (3u + 3) * 2);
}

// What a call is charged before it runs: the bytes it reads, and for the
// builtins that visit the values inside their arrays (every item and
// member, at any depth; for a sort, once per pass) their weight each:
// `contains` and `string` 32, `unique` 128, `join` and `sort` 4.
TEST(Builtins, ChargeWeighsEveryValueVisited) {
  // The rows follow the same pattern: an array's length, each text's bytes, 1 per number, and the
  // builtin's weight for every item or member visited. For string over [1, [2]], the outer array
  // gives 2 + 2×32, 1 is 1, the inner array gives 1 + 32, and 2 is 1, for 101 in all. For sort, (3
  // + 3×4 + 3) × 2 passes = 36.
  const struct {
    const char* name;
    std::vector<Value> args;
    std::uint64_t charge;
  } rows[] = {
      // Texts and lengths only: what they read.
      {"upper", {S("abc")}, 3},
      {"length", {A({A({N(1), N(2)}), N(3)})}, 2},
      {"reverse", {A({S("long text"), N(1), Null})}, 3},
      // Two items (1 + 32 each), each an object of one member "k" (1 + 1 +
      // 32) holding a number (1); the number searched for (1).
      {"contains", {A({O({{"k", N(1)}}), O({{"k", N(2)}})}), N(3)}, 137},
      {"unique", {A({S("a"), S("b")})}, 260},
      // An array in the array: its item is visited too.
      {"string", {A({N(1), A({N(2)})})}, 101},
      {"join", {A({S("ab"), S("c")}), S(", ")}, 15},
      // Three items in two passes.
      {"sort", {A({S("b"), S("a"), S("c")})}, 36},
  };
  // The charge runs against an unlimited meter, so the whole charge is recorded in added() and
  // nothing is refused.
  for (const auto& row : rows) {
    WorkMeter meter = WorkMeter::unlimited();
    ASSERT_TRUE(builtin_charge(*lookup_builtin(row.name), row.args, meter)) << row.name;
    EXPECT_EQ(meter.added(), row.charge) << row.name;
  }
  // Every builtin that visits items weighs them.
  for (const Builtin& builtin : builtin_table()) {
    // The table keeps this rule: a builtin has a nonzero per-value weight exactly when it reads
    // more than lengths.
    EXPECT_EQ(builtin.reads != Builtin::Reads::Length, builtin.value_bytes > 0) << builtin.name;
  }
}

/// An array of `width` copies of the array below it, `depth` times over
/// numbers: `width` to the power `depth + 1` leaves to every walk, held in
/// `depth + 1` records.
Value shared_tree(std::size_t width, std::size_t depth) {
  // shared_tree(8, 11) gives any walk 8^12 = 68,719,476,736 leaves to visit.
  Value level = A(std::vector<Value>(width, N(7)));
  for (std::size_t i = 0; i < depth; ++i) level = A(std::vector<Value>(width, level));
  return level;
}

// The charge is added as the arguments are walked: over a value shared
// within itself (8^12 leaves), the walk stops when the budget is spent,
// within a chunk of its end, whichever builtin walks it.
TEST(Builtins, ChargeStopsWhereTheBudgetEnds) {
  // Half the processed budget is spent first. Each walking builtin must then fail its charge and
  // keep failing on settle, the budget must never pass its figure, and the meter may run past the
  // remaining half by less than two chunks plus 1024 bytes.
  const Value tree = shared_tree(8, 11);
  for (const char* name : {"contains", "unique", "string", "join", "sort"}) {
    CompileBudget budget;
    ASSERT_TRUE(budget.process(kMaxProcessedBytes / 2));
    WorkMeter meter(budget);
    std::vector<Value> args{tree};
    // contains and join take a second argument and get ", " as it, so only the walk of the tree
    // decides the outcome.
    if (lookup_builtin(name)->max_args == 2) args.push_back(S(", "));
    EXPECT_FALSE(builtin_charge(*lookup_builtin(name), args, meter)) << name;
    EXPECT_FALSE(meter.settle()) << name;
    EXPECT_LE(budget.processed_bytes(), kMaxProcessedBytes) << name;
    EXPECT_LT(meter.added() - kMaxProcessedBytes / 2, 2 * WorkMeter::kChunkBytes + 1024) << name;
  }
}

// `string` gives the text form, up to the builtin result limit: it stops
// as the text passes it, however large the value would be written out.
TEST(Builtins, StringStopsAtTheResultLimit) {
  // string writes array items separated by ", ", null as empty text, and a nested array in the
  // same flat form: [1, "a", null, [true]] gives "1, a, , true".
  run(std::vector<Case>{
      {"string", {A({N(1), S("a"), Null, A({Value::boolean(true)})})}, S("1, a, , true")}});
  const std::string over = "string() output exceeds maximum size of 52428800 bytes";
  const Value megabyte = S(std::string(1 << 20, 'x'));
  run(std::vector<ErrorCase>{
      {"string", {shared_tree(8, 11)}, over},
      {"string", {A(std::vector<Value>(50, megabyte))}, over},
  });
  // 49 texts of a megabyte and their separators fit.
  const Result<Value> under = call("string", {A(std::vector<Value>(49, megabyte))});
  ASSERT_TRUE(under);
  // 49 × 1048576 = 51380224 bytes of text plus 48 two-byte separators is 51380320, which stays
  // under 52428800.
  EXPECT_EQ(under->as_string().size(), (std::size_t{49} << 20) + 48 * 2);
}

// Empty parts are kept at both ends and between adjacent separators, and an empty string splits
// into one empty part. Matches do not overlap: "aaa" split by "aa" gives "" and "a".
TEST(Builtins, Split) {
  run(std::vector<Case>{
      {"split", {S("a,,b,"), S(",")}, A({S("a"), S(""), S("b"), S("")})},
      {"split", {S(""), S(",")}, A({S("")})},
      {"split", {S("aaa"), S("aa")}, A({S(""), S("a")})},
      {"split", {S("abc"), S("x")}, A({S("abc")})},
      {"split", {S("aabaabaab"), S("aab")}, A({S(""), S(""), S(""), S("")})},
      {"split", {S("abacababc"), S("abc")}, A({S("abacab"), S("")})},
  });
  run(std::vector<ErrorCase>{{"split", {S("a"), S("")}, "split() separator must not be empty"}});
  // n−1 separators give n parts, so kMaxSplitParts−1 commas is the most accepted. kMaxSplitParts
  // commas would give one part too many and fail as a resource limit.
  const Result<Value> most = call("split", {S(std::string(kMaxSplitParts - 1, ',')), S(",")});
  ASSERT_TRUE(most);
  EXPECT_EQ(most->as_array().size(), kMaxSplitParts);
  run(std::vector<ErrorCase>{{"split",
                              {S(std::string(kMaxSplitParts, ',')), S(",")},
                              "split() result exceeds maximum of 100000 elements",
                              CoreError::ResourceLimit}});
  const Result<Value> too_many = call("split", {S(std::string(kMaxSplitParts, ',')), S(",")});
  // core_error_message adds the "resource limit exceeded: " prefix to that kind of error.
  EXPECT_EQ(core_error_message(too_many.error()),
            "resource limit exceeded: split() result exceeds maximum of 100000 elements");
}

// An empty affix matches any text, the empty one included; an affix longer than the text never
// matches.
TEST(Builtins, Affixes) {
  run(std::vector<Case>{
      {"starts_with", {S("abc"), S("")}, B(true)},
      {"starts_with", {S("abc"), S("ab")}, B(true)},
      {"starts_with", {S("ab"), S("abc")}, B(false)},
      {"ends_with", {S("abc"), S("a")}, B(false)},
      {"ends_with", {S("abc"), S("bc")}, B(true)},
      {"ends_with", {S(""), S("")}, B(true)},
  });
}

// Indices count characters, not bytes: 1 to 3 of "héllo" gives "él". A negative start acts as 0,
// and a fraction drops its fractional part (1.9 acts as 1). A start past the end, or an end before
// the start, gives an empty result. Ends up to 2^64 are accepted.
TEST(Builtins, Slice) {
  const Value abc = A({N(1), N(2), N(3)});
  run(std::vector<Case>{
      {"slice", {S("h\u00e9llo"), N(1), N(3)}, S("\u00e9l")},
      {"slice", {S("hello"), N(-2)}, S("hello")},
      {"slice", {S("hello"), N(1.9)}, S("ello")},
      {"slice", {S("hello"), N(9)}, S("")},
      {"slice", {S("hello"), N(3), N(1)}, S("")},
      {"slice", {S("hello"), N(2), N(1e19)}, S("llo")},
      {"slice", {S("hello"), N(0), N(18446744073709551616.0)}, S("hello")},
      {"slice", {abc, N(2), N(1)}, A({})},
      {"slice", {abc, N(5)}, A({})},
      {"slice", {abc, N(1)}, A({N(2), N(3)})},
      {"slice", {abc, N(0), N(2)}, A({N(1), N(2)})},
  });
  // Non-finite indices, and indices above 2^64, are errors. The message quotes 2^65 as
  // 36893488147419103000, and even the next double above 2^64 is refused.
  run(std::vector<ErrorCase>{
      {"slice",
       {S("hello"), N(0), N(kInf)},
       "slice() third argument must be a finite number, got inf"},
      {"slice", {S("hello"), N(kNaN)}, "slice() second argument must be a finite number, got NaN"},
      {"slice",
       {S("hello"), N(1e20)},
       "slice() second argument is too large: 100000000000000000000"},
      // The number is quoted in its shortest digits, not its exact binary value.
      {"slice",
       {S("abc"), N(36893488147419103232.0)},
       "slice() second argument is too large: 36893488147419103000"},
      {"slice",
       {S("abc"), N(0), N(1.2345e25)},
       "slice() third argument is too large: 12345000000000000000000000"},
      {"slice",
       {S("abc"), N(std::nextafter(18446744073709551616.0, kInf))},
       "slice() second argument is too large: 18446744073709556000"},
      // Arguments in order: the bad start wins over the bad end.
      {"slice",
       {S("x"), S("1"), N(kInf)},
       "slice() requires a number argument for second, got string"},
  });
  // slice_index_arg maps exactly 2^64 to the largest uint64 and −0 to 0.
  EXPECT_EQ(*slice_index_arg(N(18446744073709551616.0), "second"),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(*slice_index_arg(N(-0.0), "second"), 0u);
}

TEST(Builtins, Contains) {
  // On strings, contains is a substring search, and an empty needle is always found. On arrays it
  // uses value equality: 0 equals −0, NaN is never found, and arrays and objects compare deeply.
  // An object matches only with exactly the same members; a subset or a superset does not.
  run(std::vector<Case>{
      {"contains", {S("abc"), S("")}, B(true)},
      {"contains", {S("abc"), S("bc")}, B(true)},
      {"contains", {S("abc"), S("cb")}, B(false)},
      {"contains", {A({N(1), S("1")}), S("1")}, B(true)},
      {"contains", {A({A({N(1), N(2)})}), A({N(1), N(2)})}, B(true)},
      {"contains", {A({N(0)}), N(-0.0)}, B(true)},
      {"contains", {A({N(kNaN)}), N(kNaN)}, B(false)},
      {"contains", {A({S("a"), S("b")}), Null}, B(false)},
      {"contains", {A({Null}), Null}, B(true)},
      {"contains", {A({O({{"k", N(1)}})}), O({{"k", N(1)}})}, B(true)},
      {"contains", {A({O({{"x", N(1)}, {"y", N(2)}})}), O({{"x", N(1)}})}, B(false)},
      {"contains", {A({O({{"x", N(1)}})}), O({{"x", N(1)}, {"y", N(2)}})}, B(false)},
      {"contains", {A({}), N(1)}, B(false)},
      // A near-miss needle over a long run: the search stays linear.
      {"contains", {S(std::string(1 << 20, 'a')), S(std::string(999, 'a') + "b")}, B(false)},
      {"contains", {S(std::string(1 << 20, 'a') + "b"), S(std::string(999, 'a') + "b")}, B(true)},
      {"contains", {S("abababc"), S("ababc")}, B(true)},
  });
}

// Joining an empty array gives empty text, and a single item gets no separator.
TEST(Builtins, Join) {
  run(std::vector<Case>{
      {"join", {A({S("a"), S("b"), S("c")}), S("-")}, S("a-b-c")},
      {"join", {A({}), S("-")}, S("")},
      {"join", {A({S("only")}), S(", ")}, S("only")},
  });
  const std::string& limit = limit_text();
  const std::string over = "join() output exceeds maximum size of 52428800 bytes";
  run(std::vector<ErrorCase>{
      {"join",
       {A({S("a"), N(1)}), S("-")},
       "join() requires an array of strings, but found number in array"},
      {"join", {A({S(limit), S("")}), S("-")}, over},
      // The size test comes after each item: a wrong kind past it is never reached.
      {"join", {A({S(limit), S("x"), N(1)}), S("")}, over},
  });
  // (52428800 − 1) bytes, one "-" and an empty item give exactly the limit.
  const Result<Value> at_limit = call("join", {A({S(limit.substr(1)), S("")}), S("-")});
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->as_string().size(), kMaxBuiltinOutputBytes);
}

TEST(Builtins, LengthFirstLastReverse) {
  // length counts characters, so "héllo" has 5. first and last of an empty array give null.
  // reverse works on whole characters, so é and the four-byte emoji stay intact.
  run(std::vector<Case>{
      {"length", {S("h\u00e9llo")}, N(5)},
      {"length", {S("")}, N(0)},
      {"length", {A({})}, N(0)},
      {"length", {A({Null, Null})}, N(2)},
      {"first", {A({})}, Null},
      {"last", {A({})}, Null},
      {"first", {A({N(1), S("b")})}, N(1)},
      {"last", {A({N(1), S("b")})}, S("b")},
      {"reverse", {S("abc")}, S("cba")},
      {"reverse", {S("ab\u00e9")}, S("\u00e9ba")},
      {"reverse", {S("x\U0001F600")}, S("\U0001F600x")},
      {"reverse", {A({N(1), S("2"), Null})}, A({Null, S("2"), N(1)})},
  });
}

TEST(Builtins, Sort) {
  // Strings sort by their bytes: "B" comes before "a", and é, whose UTF-8 bytes lie above ASCII,
  // comes after "z". Numbers sort with −0 before 0.
  run(std::vector<Case>{
      {"sort", {A({S("b"), S("a"), S("B")})}, A({S("B"), S("a"), S("b")})},
      {"sort",
       {A({S("ab"), S("a"), S("\u00e9"), S("z")})},
       A({S("a"), S("ab"), S("z"), S("\u00e9")})},
      {"sort", {A({N(3), N(0), N(-0.0), N(1)})}, A({N(-0.0), N(0), N(1), N(3)})},
      {"sort", {A({N(0), N(-0.0), N(0), N(-0.0)})}, A({N(-0.0), N(-0.0), N(0), N(0)})},
      {"sort", {A({N(2.5), N(-1e300), N(2)})}, A({N(-1e300), N(2), N(2.5)})},
      {"sort", {A({})}, A({})},
  });
  // Mixed kinds are reported as the item's kind mixed with the first item's kind. Booleans and
  // null cannot be sorted, and NaN and ±inf are refused. Items are checked in order: -inf is
  // reported before the string after it, and the null at index 1 before the infinity at index 2.
  run(std::vector<ErrorCase>{
      {"sort",
       {A({S("a"), N(1)})},
       "sort() requires a homogeneous array; found number mixed with string"},
      {"sort",
       {A({N(1), S("a")})},
       "sort() requires a homogeneous array; found string mixed with number"},
      {"sort",
       {A({B(true), B(false)})},
       "sort() requires an array of strings or numbers, got array of boolean"},
      {"sort", {A({Null})}, "sort() requires an array of strings or numbers, got array of null"},
      {"sort", {A({N(1), N(kNaN)})}, "sort() cannot sort non-finite number: NaN"},
      {"sort", {A({N(-kInf), S("a")})}, "sort() cannot sort non-finite number: -inf"},
      {"sort",
       {A({N(1), Null, N(kInf)})},
       "sort() requires a homogeneous array; found null mixed with number"},
  });
}

TEST(Builtins, SortIsStable) {
  // Equal numbers keep their order; -0 and 0 are told apart by total order.
  ValueArray items;
  // 500 zeros alternate with 500 negative zeros; after a stable sort, the negatives come first and
  // both groups keep their order.
  for (int i = 0; i < 1000; ++i) items.push_back(N(i % 2 == 0 ? 0.0 : -0.0));
  const Result<Value> sorted = call("sort", {A(items)});
  ASSERT_TRUE(sorted);
  for (std::size_t i = 0; i < 1000; ++i) {
    EXPECT_EQ(std::signbit(sorted->as_array()[i].as_number()), i < 500);
  }
}

TEST(Builtins, Unique) {
  // unique keeps the first occurrence of each value and compares kind and value: 1 and "1", and
  // true and "true", stay apart. Unlike contains, 0 and −0 stay apart, while NaNs collapse into
  // one. Arrays and objects with the same text form but different contents or kinds also stay
  // apart.
  run(std::vector<Case>{
      {"unique",
       {A({N(1), S("1"), N(1), B(true), S("true"), Null, Null})},
       A({N(1), S("1"), B(true), S("true"), Null})},
      {"unique", {A({N(0), N(-0.0)})}, A({N(0), N(-0.0)})},
      {"unique", {A({N(kNaN), N(kNaN)})}, A({N(kNaN)})},
      // Neighbouring large doubles share most digits but stay apart.
      {"unique",
       {A({N(0x1p64), N(std::nextafter(0x1p64, kInf)), N(0x1p64), N(-0x1p64)})},
       A({N(0x1p64), N(std::nextafter(0x1p64, kInf)), N(-0x1p64)})},
      {"unique", {A({A({N(1), N(2)}), A({S("1"), S("2")})})}, A({A({N(1), N(2)})})},
      {"unique", {A({A({A({N(1)}), N(2)}), A({N(1), N(2)})})}, A({A({A({N(1)}), N(2)})})},
      {"unique", {A({O({{"a", N(1)}}), O({{"a", S("1")}})})}, A({O({{"a", N(1)}})})},
      {"unique", {A({})}, A({})},
      // Text forms agree ("a, b"), kinds differ: two items.
      {"unique", {A({S("a, b"), A({S("a"), S("b")})})}, A({S("a, b"), A({S("a"), S("b")})})},
      {"unique",
       {A({O({{"x", N(1)}}), O({{"x", N(1)}, {"y", N(2)}})})},
       A({O({{"x", N(1)}}), O({{"x", N(1)}, {"y", N(2)}})})},
  });
}

TEST(Builtins, StringAndNumber) {
  // string writes null as empty text and integral numbers without a fraction, −0 as "0". number
  // trims Unicode white space and accepts a sign, an exponent, and a leading or trailing dot.
  // Underflow gives 0, true and false give 1 and 0, null gives 0, and a number passes through
  // unchanged, even NaN or −inf.
  run(std::vector<Case>{
      {"string", {Null}, S("")},          {"string", {A({N(1), N(2)})}, S("1, 2")},
      {"string", {N(2.0)}, S("2")},       {"string", {N(-0.0)}, S("0")},
      {"string", {B(false)}, S("false")}, {"number", {S(" 12\t")}, N(12)},
      {"number", {S("1e3")}, N(1000)},    {"number", {S("-.5")}, N(-0.5)},
      {"number", {S("5.")}, N(5)},        {"number", {S("+2.5E-1")}, N(0.25)},
      {"number", {S("-0")}, N(-0.0)},     {"number", {S("\u00a012\u3000")}, N(12)},
      {"number", {S("1e-400")}, N(0)},    {"number", {S("0e99999999999999999999")}, N(0)},
      {"number", {S("0.1")}, N(0.1)},     {"number", {S("4.9e-324")}, N(4.9e-324)},
      {"number", {B(true)}, N(1)},        {"number", {B(false)}, N(0)},
      {"number", {Null}, N(0)},           {"number", {N(kNaN)}, N(kNaN)},
      {"number", {N(-kInf)}, N(-kInf)},
  });
  // Large magnitudes are written out in full digits, with no exponent.
  run(std::vector<Case>{{"string", {N(-1.2345e25)}, S("-12345000000000000000000000")}});
  const auto bad = [](std::string text) {
    return ErrorCase{
        "number", {S(text)}, "number() cannot convert string '" + text + "' to a number"};
  };
  const auto non_finite = [](std::string text) {
    return ErrorCase{
        "number", {S(text)}, "number() produced a non-finite value from '" + text + "'"};
  };
  // Hex and binary forms, empty or blank text, digit separators, a lone dot or exponent, doubled
  // signs and words are refused as unconvertible. Infinities, NaN and exponents that overflow
  // parse, but they get their own non-finite message.
  run(std::vector<ErrorCase>{
      bad("0x10"),         bad(""),
      bad("  "),           bad("."),
      bad("1_000"),        bad("1,000"),
      bad("1 2"),          bad("e5"),
      bad("1e"),           bad("1e+"),
      bad("++1"),          bad("infin"),
      bad("0b1"),          bad("1.2.3"),
      non_finite("inf"),   non_finite(" -Infinity "),
      non_finite("NaN"),   non_finite("+nan"),
      non_finite("1e400"), non_finite("-1e99999999999999999999"),
  });
}

}  // namespace
}  // namespace kym
