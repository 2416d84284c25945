// Runtime values: text form, truthiness, equality, conversions.
#include "core/value.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/budget.h"

namespace kym {
namespace {

/// `values_equal` outside any compile.
EqualityOutcome equality(const Value& left, const Value& right) {
  WorkMeter uncharged = WorkMeter::unlimited();
  return values_equal(left, right, uncharged);
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

Value S(std::string text) { return Value::string(std::move(text)); }
Value N(double x) { return Value::number(x); }
Value A(ValueArray items) { return Value::array(std::move(items)); }
Value O(ValueObject entries) { return Value::object(std::move(entries)); }

std::string nested_json(std::size_t depth, std::string_view inner) {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(Value, KindNames) {
  const std::pair<Value, std::string_view> cases[] = {
      {S("x"), "string"}, {N(1), "number"},  {Value::boolean(true), "boolean"},
      {A({}), "array"},   {O({}), "object"}, {Value::null(), "null"},
  };
  for (const auto& [value, name] : cases) EXPECT_EQ(value.kind_name(), name);
  EXPECT_TRUE(Value().is_null());
}

TEST(Value, TextForm) {
  const std::pair<Value, std::string> cases[] = {
      {N(2.0), "2"},
      {N(-0.0), "0"},
      {N(3.0), "3"},
      {N(-7), "-7"},
      {N(0.1), "0.1"},
      {N(0.5), "0.5"},
      {N(-2.5), "-2.5"},
      {N(1e-7), "0.0000001"},
      {N(1e21), "1000000000000000000000"},
      {N(9223372036854775808.0), "9223372036854775807"},
      {N(-9223372036854775808.0), "-9223372036854775808"},
      {N(18446744073709551616.0), "18446744073709552000"},
      {N(kNaN), "NaN"},
      {N(kInf), "inf"},
      {N(-kInf), "-inf"},
      {Value::boolean(true), "true"},
      {Value::boolean(false), "false"},
      {Value::null(), ""},
      {S("a \"b\"\n"), "a \"b\"\n"},
      {A({}), ""},
      {A({A({N(1), N(2)}), N(3)}), "1, 2, 3"},
      {A({N(1), S("a"), Value::null()}), "1, a, "},
      {O({}), ""},
      {O({{"b", N(1)}, {"a", A({N(1), N(2)})}}), "a: 1, 2, b: 1"},
      {O({{"b", N(1)}, {"B", N(2)}, {"a", N(3)}}), "B: 2, a: 3, b: 1"},
      {O({{"z", O({{"y", N(1)}, {"x", N(2)}})}, {"\xc3\xa9", N(0)}, {"e", N(0)}}),
       "e: 0, z: x: 2, y: 1, \xc3\xa9: 0"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(fmt_value_unbounded(value), text);
}

TEST(Value, ShortestNumberText) {
  const std::pair<double, std::string> cases[] = {
      {-0.0, "-0"}, {2.0, "2"},    {1e20, "100000000000000000000"},
      {0.1, "0.1"}, {kNaN, "NaN"}, {-kInf, "-inf"},
  };
  for (const auto& [x, text] : cases) EXPECT_EQ(shortest_number_text(x), text);
}

// Above 2^53 every double is an integer with fewer significant digits than
// its exact value has: the shortest digits come first, then zeros. Only the
// saturating rule of the text form up to 2^63 sets the two texts apart.
TEST(Value, LargeNumbersInTheirShortestDigits) {
  struct Case {
    double x;
    std::string shortest;
    std::string text_form;
  };
  const std::string max_double = "17976931348623157" + std::string(292, '0');
  const Case cases[] = {
      {1.5e300, "15" + std::string(299, '0'), "15" + std::string(299, '0')},
      {1.2345e25, "12345000000000000000000000", "12345000000000000000000000"},
      {-1.2345e25, "-12345000000000000000000000", "-12345000000000000000000000"},
      {18446744073709551616.0, "18446744073709552000", "18446744073709552000"},
      {-18446744073709551616.0, "-18446744073709552000", "-18446744073709552000"},
      {12345678901234567890.0, "12345678901234567000", "12345678901234567000"},
      {1e23, "100000000000000000000000", "100000000000000000000000"},
      {1.7976931348623157e308, max_double, max_double},
      {-1.7976931348623157e308, "-" + max_double, "-" + max_double},
      // 2^63 and its neighbours on both sides.
      {9223372036854775808.0, "9223372036854776000", "9223372036854775807"},
      {-9223372036854775808.0, "-9223372036854776000", "-9223372036854775808"},
      {std::nextafter(9223372036854775808.0, 0.0), "9223372036854775000", "9223372036854774784"},
      {std::nextafter(9223372036854775808.0, kInf), "9223372036854778000", "9223372036854778000"},
      {std::nextafter(-9223372036854775808.0, -kInf), "-9223372036854778000",
       "-9223372036854778000"},
      // 2^53 and the next double: exact digits are already the shortest.
      {9007199254740992.0, "9007199254740992", "9007199254740992"},
      {9007199254740994.0, "9007199254740994", "9007199254740994"},
  };
  for (const auto& [x, shortest, text_form] : cases) {
    EXPECT_EQ(shortest_number_text(x), shortest) << x;
    EXPECT_EQ(fmt_value_unbounded(N(x)), text_form) << x;
  }
}

// The shortest fixed text has a fast path for short fractions; every value
// must read exactly as the standard library's shortest fixed conversion,
// which writes the shortest digits below 2^53.
std::string library_fixed_text(double x) {
  char buffer[400];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::fixed);
  return std::string(buffer, result.ptr);
}

// From 2^53 on, the fixed conversion writes the exact binary value instead;
// there the reference is the fewest significant digits that printf, rounding
// correctly, gives and that read back, written out with zeros after them.
std::string printf_shortest_integer_text(double x) {
  for (int precision = 0; precision < 17; ++precision) {
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%.*e", precision, x);
    if (std::strtod(buffer, nullptr) != x) continue;
    std::string digits;
    const char* at = buffer;
    for (; *at != 'e'; ++at) {
      if (*at != '.') digits += *at;
    }
    const std::size_t significant = digits.size() - (x < 0 ? 1 : 0);
    return digits + std::string(static_cast<std::size_t>(std::atoi(at + 1)) + 1 - significant, '0');
  }
  return "";
}

std::string reference_shortest_text(double x) {
  return std::fabs(x) < 0x1p53 ? library_fixed_text(x) : printf_shortest_integer_text(x);
}

TEST(Value, ShortestNumberTextMatchesTheLibraryOnEdgeCases) {
  const double cases[] = {
      0.25, -0.75, 0.1, 0.2, 0.3, 0.1 + 0.2, 1.0 / 3, 2.0 / 3, 123.456, 99.99, 1e-5, 1e-7,
      0.000123456789, 12345.678901234, 4503599627370495.5, -4503599627370495.5,
      // Ties between two shortest decimals (the even one is chosen) and
      // values next to a power of two, whose lower neighbour is closer.
      1125899906842624.25, 1125899906842624.75, 562949953421312.125, 281474976710656.0625,
      0.5 + 1.0 / 1024, std::nextafter(1.0, 0.0), std::nextafter(1.0, 2.0),
      std::nextafter(0.5, 0.0), std::nextafter(1024.0, 0.0), std::nextafter(0.1, 1.0),
      std::nextafter(0.1, 0.0), std::ldexp(1.0, -20), std::ldexp(3.0, -30), std::ldexp(1.0, -70),
      5e-324, 2.2250738585072014e-308, 1.7976931348623157e308, 3.0, -0.0};
  for (const double x : cases) EXPECT_EQ(shortest_number_text(x), reference_shortest_text(x)) << x;
}

TEST(Value, ShortestNumberTextMatchesTheLibraryOnASample) {
  std::mt19937_64 random(20240611);
  const auto check = [](double x) {
    if (std::isfinite(x)) {
      ASSERT_EQ(shortest_number_text(x), reference_shortest_text(x)) << x;
    }
  };
  for (int i = 0; i < 100000; ++i) {
    // Any bits with a magnitude between 2^-70 and 2^60.
    const std::uint64_t exponent = 1023 - 70 + random() % 130;
    const std::uint64_t bits =
        (random() & ((std::uint64_t{1} << 52) - 1)) | (exponent << 52) | ((random() & 1) << 63);
    check(std::bit_cast<double>(bits));
    // Short decimals and their neighbours.
    const double decimal =
        static_cast<double>(static_cast<std::int64_t>(random() % 2000000001) - 1000000000) /
        std::pow(10.0, static_cast<double>(random() % 20));
    check(decimal);
    check(std::nextafter(decimal, kInf));
    check(std::nextafter(decimal, -kInf));
    // Large values with short binary fractions, where ties happen.
    check(std::ldexp(1.0, 40 + static_cast<int>(random() % 13)) +
          static_cast<double>(random() % 1000000) +
          std::ldexp(static_cast<double>(random() % 16), -4));
  }
}

// What an interpolation shows for a number: integers through a saturating
// 64-bit integer, anything else as the shortest text.
std::string reference_number_text(double x) {
  if (std::isfinite(x) && std::trunc(x) == x && std::fabs(x) <= 9223372036854775808.0) {
    if (x >= 9223372036854775808.0) return "9223372036854775807";
    if (x <= -9223372036854775808.0) return "-9223372036854775808";
    return std::to_string(static_cast<std::int64_t>(x));
  }
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  return reference_shortest_text(x);
}

TEST(Value, LargeNumberTextsMatchTheReferenceOnASample) {
  std::mt19937_64 random(20261213);
  for (int i = 0; i < 20000; ++i) {
    // Any bits with a magnitude between 2^53 and the largest double.
    const std::uint64_t exponent = 1023 + 53 + random() % 971;
    const std::uint64_t bits =
        (random() & ((std::uint64_t{1} << 52) - 1)) | (exponent << 52) | ((random() & 1) << 63);
    const double x = std::bit_cast<double>(bits);
    ASSERT_EQ(shortest_number_text(x), reference_shortest_text(x)) << x;
    ASSERT_EQ(fmt_value_unbounded(N(x)), reference_number_text(x)) << x;
  }
}

TEST(Value, NumberTextOfShortDecimalsMatchesTheLibrary) {
  const double edges[] = {0.5,
                          -0.5,
                          1e-6,
                          1e-7,
                          0.999999,
                          0.9999995,
                          2147483647.5,
                          -2147483647.75,
                          2147483648.5,
                          2147483647.999999,
                          9007199254740991.0,
                          -9007199254740992.0,
                          9007199254740993.0,
                          1e15 + 0.125,
                          123.4567891,
                          std::nextafter(2147483648.0, 0.0),
                          std::nextafter(0.000001, 1.0)};
  for (const double x : edges) {
    EXPECT_EQ(shortest_number_text(x), library_fixed_text(x)) << x;
    EXPECT_EQ(fmt_value_unbounded(Value::number(x)), reference_number_text(x)) << x;
  }
  std::mt19937_64 random(20261212);
  for (int i = 0; i < 100000; ++i) {
    // Up to ten digits with up to eight after the point, most below 2^31,
    // and their neighbours.
    const double decimal =
        static_cast<double>(static_cast<std::int64_t>(random() % 20000000001) - 10000000000) /
        std::pow(10.0, static_cast<double>(random() % 9));
    for (const double x :
         {decimal, std::nextafter(decimal, 1e300), std::nextafter(decimal, -1e300)}) {
      ASSERT_EQ(shortest_number_text(x), library_fixed_text(x)) << x;
      ASSERT_EQ(fmt_value_unbounded(Value::number(x)), reference_number_text(x)) << x;
    }
  }
}

TEST(Value, LivesAtEveryAlignmentOfItsWords) {
  // A value in a pair sits at 8 mod 16 every other element: made, copied,
  // moved and destroyed there, whatever moves the compiler picks.
  std::vector<std::pair<Value, bool>> pairs;
  for (int i = 0; i < 9; ++i) {
    pairs.emplace_back(i % 3 == 0   ? Value::number(i)
                       : i % 3 == 1 ? Value::string(std::string(40, 'a' + i))
                                    : Value::array({Value::boolean(true)}),
                       i % 2 == 0);
  }
  std::vector<std::pair<Value, bool>> copies = pairs;
  std::vector<std::pair<Value, bool>> moved = std::move(copies);
  moved.insert(moved.begin() + 1, {Value::string("short"), true});
  ASSERT_EQ(moved.size(), 10u);
  EXPECT_EQ(moved[1].first.as_string(), "short");
  EXPECT_EQ(moved[2].first.as_string(), std::string(40, 'b'));
  EXPECT_EQ(moved[9].first.as_array().size(), 1u);
  EXPECT_EQ(moved[7].first.as_number(), 6);
}

TEST(Value, Truthiness) {
  const std::pair<Value, bool> cases[] = {
      {S(" "), true},
      {S("0"), true},
      {S("false"), true},
      {S(""), false},
      {N(1), true},
      {N(-0.5), true},
      {N(kInf), true},
      {N(0), false},
      {N(-0.0), false},
      {N(kNaN), false},
      {Value::boolean(true), true},
      {Value::boolean(false), false},
      {A({Value::null()}), true},
      {A({}), false},
      {O({{"k", N(0)}}), true},
      {O({}), false},
      {Value::null(), false},
  };
  for (const auto& [value, truthy] : cases)
    EXPECT_EQ(is_truthy(value), truthy) << fmt_value_unbounded(value);
}

TEST(Value, Equality) {
  using enum EqualityOutcome;
  const std::tuple<Value, Value, EqualityOutcome> cases[] = {
      {N(1), S("1"), Incomparable},
      {Value::null(), N(0), Incomparable},
      {A({N(1)}), A({S("1")}), Unequal},
      {N(kNaN), N(kNaN), Unequal},
      {N(0), N(-0.0), Equal},
      {S("a"), S("a"), Equal},
      {S("a"), S("A"), Unequal},
      {Value::boolean(true), Value::boolean(false), Unequal},
      {Value::null(), Value::null(), Equal},
      {A({N(1), N(2)}), A({N(1), N(2)}), Equal},
      {A({N(1), N(2)}), A({N(1)}), Unequal},
      {O({{"a", N(1)}, {"b", N(2)}}), O({{"b", N(2)}, {"a", N(1)}}), Equal},
      {O({{"a", N(1)}}), O({{"b", N(1)}}), Unequal},
      {O({{"a", N(1)}}), O({{"a", S("1")}}), Unequal},
      {O({{"x", N(1)}}), O({{"x", N(1)}, {"y", N(2)}}), Unequal},
      {O({{"x", N(1)}, {"y", N(2)}}), O({{"x", N(1)}}), Unequal},
  };
  for (const auto& [left, right, outcome] : cases) {
    EXPECT_EQ(equality(left, right), outcome)
        << fmt_value_unbounded(left) << " vs " << fmt_value_unbounded(right);
  }
  // A shared array holding NaN is unequal to itself, as a deep copy would be.
  const Value with_nan = A({N(kNaN)});
  const Value copy = with_nan;
  EXPECT_EQ(equality(with_nan, copy), Unequal);
}

TEST(Value, CopiesShareArraysAndObjects) {
  ValueArray items(100000, N(1));
  const Value array = A(std::move(items));
  const Value copy = array;
  EXPECT_EQ(copy.shared_array().get(), array.shared_array().get());
  const Value element = array.as_array()[99999];
  EXPECT_EQ(element.as_number(), 1);
}

// Texts longer than fit inside a value are shared by every copy (a
// variable bound in many scopes holds one buffer); short ones are copied.
TEST(Value, LongTextsAreSharedByCopies) {
  const Value long_text = S(std::string(kInlineStringBytes + 1, 'x'));
  const Value copy = long_text;
  EXPECT_EQ(copy.as_string().data(), long_text.as_string().data());
  const Value short_text = S(std::string(kInlineStringBytes, 'x'));
  const Value short_copy = short_text;
  EXPECT_NE(short_copy.as_string().data(), short_text.as_string().data());
  EXPECT_EQ(short_copy.as_string(), short_text.as_string());

  // A shared string is shared by the values made from it, and back.
  const SharedString prompt("the rendered text of a module");
  const Value bound = Value::string(prompt);
  EXPECT_EQ(bound.as_string().data(), prompt.str().data());
  EXPECT_EQ(bound.shared_string().record().get(), prompt.record().get());
  EXPECT_EQ(Value::string(SharedString()).as_string(), "");
  EXPECT_EQ(SharedString(), "");
  EXPECT_EQ(prompt, "the rendered text of a module");
}

// What a value alone holds: a fresh text or list counts whole, a copy of one
// that is bound elsewhere nothing.
TEST(Value, UnsharedBytes) {
  const std::string long_text(100, 'x');
  Value fresh = S(long_text);
  EXPECT_EQ(fresh.unshared_bytes(), 100u);
  const Value copy = fresh;
  EXPECT_EQ(fresh.unshared_bytes(), 0u);
  EXPECT_EQ(copy.unshared_bytes(), 0u);
  EXPECT_EQ(S("short").unshared_bytes(), 5u);
  EXPECT_EQ(N(1).unshared_bytes(), 0u);
  Value list = A({S(long_text), S("ab"), copy});
  EXPECT_EQ(list.unshared_bytes(), 3 * sizeof(Value) + 100 + 2);
  const Value list_copy = list;
  EXPECT_EQ(list.unshared_bytes(), 0u);
  Value object = O({{"key", S(long_text)}});
  EXPECT_EQ(object.unshared_bytes(), 3 + sizeof(ValueObject::value_type) + 100);
}

// Equality reports what it compared, in processed bytes: every value at
// every depth, every member searched for, and the bytes of texts and keys.
TEST(Value, EqualityCountsTheWorkItDid) {
  constexpr std::uint64_t kValue = kCompareValueBytes;
  constexpr std::uint64_t kMember = kCompareMemberBytes;
  // Two equal objects nested three deep, of two members at each level.
  const auto nested = [] {
    Value level = N(1);
    for (int depth = 0; depth < 3; ++depth) level = O({{"a", level}, {"bc", N(depth)}});
    return level;
  };
  const struct {
    const char* name;
    Value left;
    Value right;
    EqualityOutcome outcome;
    std::uint64_t work;
  } rows[] = {
      {"equal texts", S(std::string(50, 'a')), S(std::string(50, 'a')), EqualityOutcome::Equal,
       kValue + 50},
      {"texts of other lengths", S("abc"), S("abcd"), EqualityOutcome::Unequal, kValue},
      {"arrays up to the first difference", A({S("ab"), N(1)}), A({S("ab"), N(2)}),
       EqualityOutcome::Unequal, kValue + (kValue + 2) + kValue},
      {"other kinds", N(1), S("1"), EqualityOutcome::Incomparable, 0},
      // Per level: the object, then member "a" (the next level) and member
      // "bc" (a number); the innermost "a" is a number.
      {"equal objects, every member at every depth", nested(), nested(), EqualityOutcome::Equal,
       3 * (kValue + (kMember + 1) + (kMember + 2 + kValue)) + kValue},
      {"objects whose first member differs", O({{"a", N(1)}, {"b", N(2)}}),
       O({{"a", N(3)}, {"b", N(2)}}), EqualityOutcome::Unequal, kValue + (kMember + 1) + kValue},
  };
  for (const auto& row : rows) {
    WorkMeter meter = WorkMeter::unlimited();
    EXPECT_EQ(values_equal(row.left, row.right, meter), row.outcome) << row.name;
    EXPECT_EQ(meter.added(), row.work) << row.name;
  }
}

/// Arrays of 8 copies of the array below, 12 times over 8 numbers: 8^13
/// leaves to every walk, held in 13 records.
Value shared_tree() {
  Value level = A(std::vector<Value>(8, N(7)));
  for (int i = 0; i < 12; ++i) level = A(std::vector<Value>(8, level));
  return level;
}

// A walk over a value shared within itself stops where its meter's budget
// or its text's limit ends, within a chunk of it, not after the whole tree.
TEST(Value, WalksStopWhereTheBudgetOrTheLimitEnds) {
  const Value left = shared_tree();
  const Value right = shared_tree();
  CompileBudget budget;
  ASSERT_TRUE(budget.process(kMaxProcessedBytes - (std::uint64_t{1} << 24)));
  {
    WorkMeter meter(budget);
    EXPECT_EQ(values_equal(left, right, meter), EqualityOutcome::Unequal);
    EXPECT_FALSE(meter.settle());
    EXPECT_LT(meter.added(), (std::uint64_t{1} << 24) + 2 * WorkMeter::kChunkBytes);
  }
  {
    std::string text;
    WorkMeter meter(budget);
    TextBuilder builder(text, text.max_size(), meter, kFormattedByteBytes);
    EXPECT_FALSE(fmt_value(left, builder));
    EXPECT_FALSE(builder.over_limit());
    EXPECT_LT(text.size(), (std::uint64_t{1} << 22) + WorkMeter::kChunkBytes);
  }
  std::string text = "x";
  WorkMeter uncharged = WorkMeter::unlimited();
  TextBuilder builder(text, 1000, uncharged, 1);
  EXPECT_FALSE(fmt_value(left, builder));
  EXPECT_TRUE(builder.over_limit());
  // Up to the last piece that fits: 333 leaves and a separator.
  EXPECT_EQ(text, "x" + fmt_value_unbounded(A(std::vector<Value>(333, N(7)))) + ", ");
  EXPECT_EQ(uncharged.added(), 999u);
}

TEST(Value, CopiesAndMovesKeepEveryKind) {
  const Value values[] = {S("a string long enough to live outside the object itself"),
                          S("short"),
                          N(-2.5),
                          Value::boolean(true),
                          A({N(1), S("x")}),
                          O({{"k", S("v")}}),
                          Value::null()};
  for (const Value& value : values) {
    Value copy = value;
    EXPECT_EQ(equality(copy, value), EqualityOutcome::Equal) << fmt_value_unbounded(value);
    Value moved = std::move(copy);
    EXPECT_EQ(equality(moved, value), EqualityOutcome::Equal) << fmt_value_unbounded(value);
    // Assignment across kinds replaces the payload.
    for (const Value& other : values) {
      Value target = value;
      target = other;
      EXPECT_EQ(target.kind(), other.kind());
      EXPECT_EQ(fmt_value_unbounded(target), fmt_value_unbounded(other));
      Value source = other;
      target = value;
      target = std::move(source);
      EXPECT_EQ(fmt_value_unbounded(target), fmt_value_unbounded(other));
    }
  }
  Value self = S("self");
  const Value& alias = self;
  self = alias;
  EXPECT_EQ(self.as_string(), "self");
}

TEST(Value, ReadingTheWrongKindIsAFault) {
  EXPECT_THROW((void)N(1).as_string(), InternalFault);
  EXPECT_THROW((void)S("1").as_number(), InternalFault);
  EXPECT_THROW((void)Value::null().as_bool(), InternalFault);
  EXPECT_THROW((void)O({}).as_array(), InternalFault);
  EXPECT_THROW((void)A({}).shared_object(), InternalFault);
}

TEST(ObjectTable, KeepsInsertionOrderAndUniqueKeys) {
  ValueObject table{{"b", N(1)}, {"a", N(2)}, {"b", N(3)}};
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table.at("b").as_number(), 1);  // of repeated keys the first is kept
  EXPECT_FALSE(table.emplace("a", N(4)).second);
  EXPECT_EQ(table.at("a").as_number(), 2);
  EXPECT_FALSE(table.insert_or_assign("a", N(5)).second);
  EXPECT_EQ(table.at("a").as_number(), 5);
  EXPECT_TRUE(table.insert_or_assign(std::string("c"), N(6)).second);
  std::string order;
  for (const auto& [key, value] : table) order += key;
  EXPECT_EQ(order, "bac");
  EXPECT_EQ(table.find("zz"), table.end());
  EXPECT_EQ(table.find_value("zz"), nullptr);
  EXPECT_FALSE(table.contains("ab"));
  EXPECT_THROW((void)table.at("zz"), std::out_of_range);
}

// Past a handful of entries lookups go through a hash index, which must
// follow the entries through growth, copies, moves and clearing.
TEST(ObjectTable, IndexFollowsTheEntries) {
  for (const std::size_t count :
       {std::size_t{3}, kListedNames, kListedNames + 1, std::size_t{1000}}) {
    ValueObject table;
    for (std::size_t i = 0; i < count; ++i) {
      EXPECT_TRUE(table.emplace("key" + std::to_string(i), N(static_cast<double>(i))).second);
    }
    EXPECT_FALSE(table.insert_or_assign("key0", N(-1)).second);
    const auto check = [count](const ValueObject& t) {
      ASSERT_EQ(t.size(), count);
      EXPECT_EQ(t.at("key0").as_number(), -1);
      for (std::size_t i = 1; i < count; ++i) {
        const Value* found = t.find_value("key" + std::to_string(i));
        ASSERT_NE(found, nullptr) << i;
        EXPECT_EQ(found->as_number(), static_cast<double>(i));
        EXPECT_EQ(t.find("key" + std::to_string(i))->first, "key" + std::to_string(i));
      }
      EXPECT_EQ(t.find_value("key" + std::to_string(count)), nullptr);
      EXPECT_EQ(t.find_value("key"), nullptr);
    };
    check(table);
    ValueObject copy = table;
    check(copy);
    ValueObject assigned;
    assigned = copy;
    check(assigned);
    ValueObject moved = std::move(copy);
    check(moved);
    table.clear();
    EXPECT_TRUE(table.empty());
    EXPECT_EQ(table.begin(), table.end());
    EXPECT_EQ(table.find_value("key1"), nullptr);
    table.reserve(count * 2);
    EXPECT_TRUE(table.emplace("key1", N(7)).second);
    EXPECT_TRUE(table.emplace("key0", N(8)).second);
    EXPECT_EQ(table.at("key1").as_number(), 7);
    EXPECT_EQ(table.at("key0").as_number(), 8);
    EXPECT_EQ(table.find_value("key2"), nullptr);
    EXPECT_EQ(table.size(), 2u);
    EXPECT_EQ(std::distance(table.begin(), table.end()), 2);
    const ValueObject copied_after_clear = table;
    EXPECT_EQ(copied_after_clear.size(), 2u);
    EXPECT_EQ(copied_after_clear.find_value("key2"), nullptr);
    // Refilled past the index threshold, through the kept slots.
    for (std::size_t i = 0; i < count; ++i) table.insert_or_assign("k" + std::to_string(i), N(1));
    EXPECT_EQ(table.size(), count + 2);
    EXPECT_EQ(table.at("key0").as_number(), 8);
    EXPECT_EQ(table.at("k" + std::to_string(count - 1)).as_number(), 1);
    EXPECT_EQ(table.find_value("key2"), nullptr);
  }
}

// A table made in memory beside its record behaves as any other, filled to
// its room or past it, copied, moved from, refilled, and its index follows.
TEST(ObjectTable, InARecord) {
  for (const std::size_t room : {std::size_t{0}, std::size_t{3}, kListedNames + 1}) {
    for (const std::size_t count : {room, room + 1, 3 * room + 20}) {
      const Shared<ValueObject> table = make_object_record(room);
      for (std::size_t i = 0; i < count; ++i) {
        EXPECT_TRUE(table->emplace("key" + std::to_string(i), N(static_cast<double>(i))).second);
      }
      const auto check = [count](const ValueObject& t) {
        ASSERT_EQ(t.size(), count);
        for (std::size_t i = 0; i < count; ++i) {
          const Value* found = t.find_value("key" + std::to_string(i));
          ASSERT_NE(found, nullptr) << i;
          EXPECT_EQ(found->as_number(), static_cast<double>(i));
        }
        EXPECT_EQ(t.find_value("key" + std::to_string(count)), nullptr);
      };
      check(*table);
      const ValueObject copy = *table;
      check(copy);
      ValueObject moved = std::move(*table);
      check(moved);
      EXPECT_TRUE(table->empty());
      // Refilled, then given the entries of another table by assignment.
      EXPECT_TRUE(table->emplace("other", N(1)).second);
      *table = std::move(moved);
      check(*table);
      const Value value = Value::object(SharedObject(table));
      check(value.as_object());
      EXPECT_EQ(value.unshared_bytes(), 0u);  // `table` still shares it
    }
  }
}

// Keys up to the inline size live inside the entry, longer ones apart; both
// read, copy, move and compare as their text.
TEST(TextKey, ShortAndLongKeys) {
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, kInlineStringBytes,
                                 kInlineStringBytes + 1, std::size_t{300}}) {
    std::string text(size, 'k');
    if (size > 0) text.back() = 'z';
    const TextKey key(text);
    EXPECT_EQ(key.view(), text) << size;
    EXPECT_EQ(key.size(), size);
    EXPECT_EQ(key.is_inline(), size <= kInlineStringBytes) << size;
    TextKey copy = key;
    EXPECT_EQ(copy, key);
    EXPECT_EQ(copy, text);
    if (!key.is_inline()) {
      EXPECT_NE(copy.data(), key.data());
    }
    TextKey moved = std::move(copy);
    EXPECT_EQ(moved, text);
    EXPECT_TRUE(copy.empty());  // NOLINT: a moved-from key is empty
    TextKey assigned("other text that is long enough");
    assigned = moved;
    EXPECT_EQ(assigned, text);
    assigned = TextKey("x");
    EXPECT_EQ(assigned, "x");
    EXPECT_EQ(TextKey(text + "a") < TextKey(text + "b"), true);
    EXPECT_FALSE(key == std::string_view(text + "a"));
  }
}

// A record's count is taken and dropped from several threads at once: the
// last reference, wherever it goes, frees the record, and the value alone
// again holds it whole.
TEST(Value, CountsHoldAcrossThreads) {
  const std::string long_text(100, 'x');
  const Value values[] = {S(long_text), A({S(long_text)}), O({{"k", S(long_text)}})};
  for (const Value& value : values) {
    const std::uint64_t alone = value.unshared_bytes();
    ASSERT_GT(alone, 0u);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&value] {
        std::vector<Value> copies;
        for (int i = 0; i < 20000; ++i) {
          copies.push_back(value);
          if (i % 3 == 0) copies.pop_back();
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(value.unshared_bytes(), alone);
  }
  // The last copy released on another thread than the one that made it.
  Value far = S(long_text);
  std::thread([moved = std::move(far)]() mutable { moved = Value::null(); }).join();
  EXPECT_TRUE(far.is_null());  // NOLINT: a moved-from value is null
}

// A string moved into a value or a shared string keeps its bytes where they
// are; the text records of both are one and the same.
TEST(Value, LongStringsMoveInWithoutCopying) {
  std::string text(1000, 'a');
  const char* const bytes = text.data();
  const SharedString shared(std::move(text));
  EXPECT_EQ(shared.str().data(), bytes);
  const Value value = Value::string(shared);
  EXPECT_EQ(value.as_string().data(), bytes);
  EXPECT_EQ(value.shared_string().record().get(), shared.record().get());
  std::string other(1000, 'b');
  const char* const other_bytes = other.data();
  EXPECT_EQ(Value::string(std::move(other)).as_string().data(), other_bytes);
  // A store's text is copied out rather than shared past the store.
  ValueStore store;
  const Value stored = store.string(std::string(100, 'c'));
  const SharedString copied = stored.shared_string();
  EXPECT_NE(copied.str().data(), stored.as_string().data());
  EXPECT_EQ(copied, std::string(100, 'c'));
}

// Values made in a store read as any others, copies share their records
// without owning them (so a budget sees nothing of them as unshared), and
// whatever the store holds (long keys and texts, indexed tables, arrays,
// tables filled past the room they were given) goes with it, once.
TEST(ValueStore, ValuesReferToRecordsTheStoreOwns) {
  const std::string long_text(kInlineStringBytes + 10, 'x');
  const std::string long_key(kInlineStringBytes + 5, 'k');
  for (const std::size_t count :
       {std::size_t{0}, std::size_t{2}, kListedNames + 1, std::size_t{3000}}) {
    for (const bool long_keys : {false, true}) {
      ValueStore store;
      std::vector<Value> rows;
      for (std::size_t row = 0; row < 3; ++row) {
        // Room for half the entries: the rest go past it, into the heap.
        ValueObject& table = store.object_table(row == 2 ? count / 2 : count);
        for (std::size_t i = 0; i < count; ++i) {
          const std::string key = (long_keys ? long_key : "k") + std::to_string(i);
          if (i % 3 == 0) {
            // A text set in place, long or short, over the null value first put there.
            EXPECT_TRUE(table.emplace(key, Value()).second);
            store.set_string(table.value_at(table.size() - 1),
                             i % 2 == 0 ? std::string_view(long_text) : "short");
            continue;
          }
          Value item = i % 3 == 1 ? store.array({N(static_cast<double>(i)), store.string("s")})
                                  : N(static_cast<double>(i));
          EXPECT_TRUE(table.emplace(key, std::move(item)).second);
        }
        rows.push_back(store.object(table));
      }
      const Value all = store.array(rows);
      const Value copy = all;  // NOLINT: a copy is what is checked
      EXPECT_EQ(&copy.as_array(), &all.as_array());
      EXPECT_TRUE(all.frees_nothing());
      EXPECT_EQ(all.unshared_bytes(), 0u);
      for (const Value& row : copy.as_array()) {
        const ValueObject& table = row.as_object();
        ASSERT_EQ(table.size(), count);
        for (std::size_t i = 0; i < count; ++i) {
          const Value* found = table.find_value((long_keys ? long_key : "k") + std::to_string(i));
          ASSERT_NE(found, nullptr) << i;
          EXPECT_TRUE(found->frees_nothing()) << i;
          const std::string expected = i % 3 == 0   ? (i % 2 == 0 ? long_text : "short")
                                       : i % 3 == 1 ? std::to_string(i) + ", s"
                                                    : std::to_string(i);
          EXPECT_EQ(fmt_value_unbounded(*found), expected) << i;
        }
      }
    }
  }
}

// A store cleared once its values are gone makes values again, in as many
// chunks as they need.
TEST(ValueStore, MakesValuesAgainOnceCleared) {
  ValueStore store;
  for (int round = 0; round < 3; ++round) {
    {
      std::vector<Value> values;
      for (std::size_t i = 0; i < 2000; ++i) {
        const std::string text = std::string(kInlineStringBytes, 'a') + std::to_string(i);
        ValueObject& table = store.object_table(1);
        table.emplace("t", store.array({store.string(text)}));
        values.push_back(store.object(table));
      }
      for (std::size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(fmt_value_unbounded(values[i].as_object().at("t").as_array()[0]),
                  std::string(kInlineStringBytes, 'a') + std::to_string(i));
      }
    }
    store.clear();
  }
}

// Whether destroying a value or table would free anything: what lets a
// store skip visiting most of its tables.
TEST(ValueStore, FreesNothing) {
  ValueStore store;
  const std::pair<Value, bool> values[] = {
      {N(1), true},
      {Value::null(), true},
      {Value::boolean(false), true},
      {S(std::string(kInlineStringBytes, 'a')), true},
      {S(std::string(kInlineStringBytes + 1, 'a')), false},
      {store.string(std::string(kInlineStringBytes + 1, 'a')), true},
      {A({}), false},
      {store.array({}), true},
      {O({}), false},
  };
  for (const auto& [value, frees_nothing] : values) {
    EXPECT_EQ(value.frees_nothing(), frees_nothing) << fmt_value_unbounded(value);
    ValueObject& table = store.object_table(1);
    table.emplace("k", value);
    EXPECT_EQ(table.frees_nothing(), frees_nothing) << fmt_value_unbounded(value);
    // The same in a table with a key held apart from it, or with more
    // entries than it has room for, or with an index.
    ValueObject& long_key = store.object_table(1);
    long_key.emplace(std::string(kInlineStringBytes + 1, 'k'), value);
    EXPECT_FALSE(long_key.frees_nothing());
    ValueObject& past_room = store.object_table(0);
    past_room.emplace("k", value);
    EXPECT_FALSE(past_room.frees_nothing());
  }
  ValueObject& indexed = store.object_table(kListedNames + 1);
  for (std::size_t i = 0; i <= kListedNames; ++i) {
    indexed.emplace(std::to_string(i), N(1));
  }
  EXPECT_FALSE(indexed.frees_nothing());
  EXPECT_TRUE(store.object_table(0).frees_nothing());
}

// Tables made as copies of a model's keys, their values then set in place,
// read as tables built entry by entry, across the store's chunks; the model
// keeps its own values, and whatever a copy holds (an index, long texts)
// goes with the store.
TEST(ValueStore, TablesCopiedFromAModel) {
  const std::string long_text(kInlineStringBytes + 3, 't');
  for (const std::size_t count :
       {std::size_t{0}, std::size_t{1}, kListedNames, kListedNames + 1, std::size_t{40}}) {
    std::vector<ValueObject::value_type> model;
    for (std::size_t i = 0; i < count; ++i) model.emplace_back("k" + std::to_string(i), Value());
    ASSERT_TRUE(ValueObject::plain_entries(model));
    ValueStore store;
    std::vector<Value> rows;
    // Enough tables that some start a new chunk.
    for (std::size_t row = 0; row < 600; ++row) {
      ValueObject& table = store.object_table(model);
      ASSERT_EQ(table.size(), count);
      for (std::size_t i = 0; i < count; ++i) {
        if (i % 2 == 0) {
          store.set_string(table.value_at(i), row % 2 == 0 ? std::string_view(long_text) : "s");
        } else {
          table.value_at(i) = N(static_cast<double>(row * 100 + i));
        }
      }
      rows.push_back(store.object(table));
    }
    for (std::size_t row = 0; row < rows.size(); ++row) {
      const ValueObject& table = rows[row].as_object();
      ASSERT_EQ(table.size(), count);
      for (std::size_t i = 0; i < count; ++i) {
        const Value* found = table.find_value("k" + std::to_string(i));
        ASSERT_NE(found, nullptr) << row << " " << i;
        EXPECT_EQ(fmt_value_unbounded(*found), i % 2 == 1     ? std::to_string(row * 100 + i)
                                               : row % 2 == 0 ? long_text
                                                              : "s");
      }
      EXPECT_EQ(table.find_value("k" + std::to_string(count)), nullptr);
    }
    for (const auto& [key, value] : model) EXPECT_TRUE(value.is_null()) << key.view();
  }
  // Entries that are copied by their bytes, and entries that are not.
  ValueStore store;
  const std::pair<ValueObject::value_type, bool> entries[] = {
      {{"k", store.string(long_text)}, true},
      {{std::string(kInlineStringBytes, 'k'), N(1)}, true},
      {{std::string(kInlineStringBytes + 1, 'k'), Value()}, false},
      {{"k", S(long_text)}, false},
  };
  for (const auto& [entry, plain] : entries) {
    EXPECT_EQ(ValueObject::plain_entries({&entry, 1}), plain) << entry.first.view();
  }
}

TEST(Value, TypeMismatchLocation) {
  const std::string source = "x\n@if a == b\nmore";
  CoreError located = type_mismatch_error_at("t.kym", source, 2, "string", "number");
  EXPECT_EQ(located.kind, CoreError::TypeMismatch);
  EXPECT_EQ(core_error_message(located), "type mismatch: cannot compare string with number");
  ASSERT_TRUE(located.span);
  EXPECT_EQ(*located.span, (ByteSpan{2, 10}));
  ASSERT_TRUE(located.source);
  EXPECT_EQ(located.source->name, "t.kym");

  // To the end of the source when no line feed follows.
  EXPECT_EQ(*type_mismatch_error_at("t", source, 13, "a", "b").span, (ByteSpan{13, 4}));
  // Unlocated: no offset, empty source, past the end, inside a character.
  EXPECT_FALSE(type_mismatch_error_at("t", source, std::nullopt, "a", "b").span);
  EXPECT_FALSE(type_mismatch_error_at("t", "", 0, "a", "b").span);
  EXPECT_FALSE(type_mismatch_error_at("t", source, source.size() + 1, "a", "b").span);
  EXPECT_FALSE(type_mismatch_error_at("t", "\xc3\xa9", 1, "a", "b").span);
}

TEST(ValueFromJson, Kinds) {
  auto converted = value_from_json(
      nlohmann::json::parse(R"({"s":"x","i":-3,"u":18446744073709551615,"f":0.5,"b":true,)"
                            R"("n":null,"a":[1,[]],"o":{}})"),
      0);
  ASSERT_TRUE(converted);
  EXPECT_EQ(fmt_value_unbounded(*converted),
            "a: 1, , b: true, f: 0.5, i: -3, n: , o: , s: x, "
            "u: 18446744073709552000");
}

TEST(ValueFromJson, DepthLimit) {
  for (const std::string& inner : {std::string("1"), std::string("{}"), std::string("[]")}) {
    // A value inside 64 containers converts; the DOM and the text forms agree.
    EXPECT_TRUE(value_from_json(nlohmann::json::parse(nested_json(64, inner)), 0)) << inner;
    EXPECT_TRUE(value_from_json_text(nested_json(64, inner))) << inner;
  }
  const std::string too_deep[] = {nested_json(65, "1"), nested_json(65, "{}"),
                                  nested_json(64, R"({"k":1})")};
  for (const std::string& text : too_deep) {
    for (auto result :
         {value_from_json(nlohmann::json::parse(text), 0), value_from_json_text(text)}) {
      ASSERT_FALSE(result) << text;
      EXPECT_EQ(result.error().kind, CoreError::Json);
      EXPECT_EQ(core_error_message(result.error()),
                "JSON parse error: value nesting exceeds maximum depth of 64");
    }
  }
  // The depth counts from the caller's start.
  EXPECT_FALSE(value_from_json(nlohmann::json(1), 65));
  EXPECT_TRUE(value_from_json(nlohmann::json(1), 64));
}

TEST(ValueFromJson, HostileTextIsRefusedWhileParsing) {
  // A million open brackets: refused at the 65th, without exhausting the stack.
  const auto result = value_from_json_text(std::string(1000000, '['));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "value nesting exceeds maximum depth of 64");
}

TEST(ValueFromJson, TextErrors) {
  for (const std::string_view text : {"", "[1,", "{\"a\" 1}", "[1] x", "nul", "1e400"}) {
    const auto result = value_from_json_text(text);
    ASSERT_FALSE(result) << text;
    EXPECT_EQ(result.error().kind, CoreError::Json);
    EXPECT_TRUE(core_error_message(result.error()).starts_with("JSON parse error: "))
        << core_error_message(result.error());
  }
  const auto parsed = value_from_json_text(R"( {"k": ["\u00e9", 2.5e1], "k2": {"n": null}} )");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(fmt_value_unbounded(*parsed), "k: \xc3\xa9, 25, k2: n: ");
}

}  // namespace
}  // namespace kym
