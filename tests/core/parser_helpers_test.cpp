// Expressions, conditions, call arguments and directive arguments, as tables
// of text -> printed tree or error message.
#include "core/parser_helpers.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <string>
#include <vector>

#include "tests/core/ast_print.h"

namespace kym {
namespace {

using testing::printed;

// One table row: the text handed to a parser and the string `outcome` (or a local printer) must
// produce for it.
struct Case {
  std::string text;
  std::string expected;  ///< the printed tree, or "error: " and the message
};

/// The printed value, or "error: " and the message; helper errors never
/// carry a location.
template <typename T>
std::string outcome(const Result<T>& result) {
  if (result) {
    // The `requires` check picks `printed` when the success type has a printer; other types print
    // as "(value)", so a row still tells success from failure.
    if constexpr (requires { printed(*result); }) {
      return printed(*result);
    } else {
      return "(value)";
    }
  }
  // Every failure seen through `outcome` is asserted to be a Syntax error with no span and no
  // source. Located errors, such as those of interpolation, must therefore be checked directly,
  // not through this helper.
  EXPECT_EQ(result.error().kind, CoreError::Kind::Syntax);
  EXPECT_FALSE(result.error().span.has_value()) << result.error().message;
  EXPECT_EQ(result.error().source, nullptr);
  return "error: " + result.error().message;
}

// Joins `count` copies of `unit`, with `separator` only between copies; a count of zero gives an
// empty string. Example: repeat("a", 3, " && ") gives "a && a && a".
std::string repeat(std::string_view unit, std::size_t count, std::string_view separator = "") {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += separator;
    out += unit;
  }
  return out;
}

// `count` calls, each nested in the one before. Example: nested_calls(3) is "f(" three times, then
// "x", then ")))", giving "f(f(f(x)))".
std::string nested_calls(std::size_t count) {
  return repeat("f(", count) + "x" + std::string(count, ')');
}

// Shared tail of the "invalid expression" messages. It starts with a space and an em dash, so rows
// append it right after the quoted text.
const std::string kInvalidExpr = " \u2014 expected a variable, function call, or literal";
// Shared tail of the dot-path messages; rows add the offending segment in quotes and a closing
// ")".
const std::string kSegment = " \u2014 each segment must be a valid identifier (got ";

// "&&" binds tighter than "||", and a chain of one operator flattens into a single node ("a && b
// && c" gives And[a, b, c]). Splitting only looks at top-level operators, so "a||b" inside quotes
// stays one literal, and "a ||| b" splits at the first "||", leaving "| b" as a bad operand.
TEST(Condition, ParsesAndFails) {
  const std::vector<Case> cases = {
      {"a", "a"},
      {"  a  ", "a"},
      {"a && b || c", "Or[And[a, b], c]"},
      {"a || b && c", "Or[a, And[b, c]]"},
      {"a && b && c", "And[a, b, c]"},
      {"a&&b||c&&d", "Or[And[a, b], And[c, d]]"},
      {"a ||", "error: empty operand in '||' expression"},
      {"|| a", "error: empty operand in '||' expression"},
      {"a && && b", "error: empty operand in '&&' expression"},
      {"a ||| b", "error: invalid expression in directive: '| b'" + kInvalidExpr},
      {"x = 1", "error: use '==' for comparison, not '='"},
      {"x <= 1", "error: use '==' for comparison, not '='"},
      {"== 1", "error: expected expression before '=='"},
      {"a !=", "error: expected value after '!='"},
      {"!=", "error: invalid expression in directive: '='" + kInvalidExpr},
      {"x !== y", "error: invalid expression in directive: '= y'" + kInvalidExpr},
      {"!a", "!a"},
      {"! a", "!a"},
      {"!a.b", "!a.b"},
      {"!!a", "error: double negation is not supported"},
      {"! !a", "error: invalid expression in directive: '!a'" + kInvalidExpr},
      {"!a == b",
       "error: cannot combine negation with comparison; use @if var != 'value': instead"},
      {"!a != b",
       "error: cannot combine negation with comparison; use @if var != 'value': instead"},
      {"!", "error: expected variable name after '!'"},
      {"!true",
       "error: cannot use a literal value after '!' \u2014 use a variable or function call"},
      {"a == 'x'", "(a == \"x\")"},
      {"'x' == \"y\"", "(\"x\" == \"y\")"},
      {"a != null", "(a != null)"},
      {"'x'",
       "error: cannot use a literal value in @if condition \u2014 use a variable or function call"},
      {"42",
       "error: cannot use a literal value in @if condition \u2014 use a variable or function call"},
      {"count == 0", "(count == 0)"},
      {"a == b == c", "error: invalid expression in directive: 'b == c'" + kInvalidExpr},
      {"f(a == b)", "error: invalid function argument: 'a == b'"},
      {"f(a || b)", "error: invalid function argument: 'a || b'"},
      {"x == 'a||b' && y", "And[(x == \"a||b\"), y]"},
      {"f(a, 'x') == g()", "(f(a, \"x\") == g())"},
  };
  // The input text is streamed on failure, so the failing row can be told apart.
  for (const auto& c : cases) EXPECT_EQ(outcome(parse_condition(c.text)), c.expected) << c.text;
}

// The limit of 16 counts leaves across both operators together, not per operator or per group.
TEST(Condition, OperandLimitCountsLeaves) {
  const std::string sixteen_and = repeat("a", 16, " && ");
  // Eight "a && b" groups joined by "||": an Or of eight Ands with 16 leaves, exactly at the
  // limit.
  const std::string mixed16 = repeat("a && b", 8, " || ");
  EXPECT_EQ(count_condition_operands(*parse_condition(sixteen_and)), 16u);
  EXPECT_EQ(count_condition_operands(*parse_condition(mixed16)), 16u);
  EXPECT_EQ(count_condition_operands(*parse_condition(repeat("a", 16, " || "))), 16u);
  const std::string too_many = "error: logical expression has 17 operands, exceeding maximum of 16";
  EXPECT_EQ(outcome(parse_condition(repeat("a", 17, " && "))), too_many);
  EXPECT_EQ(outcome(parse_condition(repeat("a", 17, " || "))), too_many);
  // Appending " && c" only grows the last group to three leaves. The error still reports the total
  // of 17, not the size of that group.
  EXPECT_EQ(outcome(parse_condition(mixed16 + " && c")), too_many);
  // A hostile condition is still counted (and validated) in full.
  EXPECT_EQ(outcome(parse_condition(repeat("a", 100000, "&&"))),
            "error: logical expression has 100000 operands, exceeding maximum of 16");
  // This condition has 100000 operands, yet the expected message names the bad last operand "1x"
  // rather than the count. Operand validation is reported first here, unlike the all-valid "&&"
  // case above.
  EXPECT_EQ(outcome(parse_condition(repeat("a", 99999, "||") + "||1x")),
            "error: invalid expression in directive: '1x'" + kInvalidExpr);
  // parse_and_condition alone applies no limit.
  EXPECT_EQ(count_condition_operands(*parse_and_condition(repeat("a", 20, "&&"))), 20u);
}

// A single operand: a quoted string, a number, true/false/null, a dot path, a call or a qualified
// call. Worked outcomes: "'it's'" keeps its inner quote. \" is unescaped but \n stays two
// characters. "1e3" prints as 1000, and "1e999" overflows to infinity and is rejected. "True" is a
// plain variable, since keywords are case-sensitive. "ns.f" prints as ns::f. A trailing comma in a
// call is dropped, but a leading one is an empty argument.
TEST(DirectiveOperand, Forms) {
  const std::vector<Case> cases = {
      {"", "error: expected an expression"},
      {"x", "x"},
      {"'it's'", "\"it's\""},
      {"\"a\\\"b\"", "\"a\"b\""},
      {"\"a\\nb\"", "\"a\\nb\""},
      {"'a", "error: unterminated string literal in directive expression"},
      {"\"a\\\"", "error: unterminated string literal in directive expression"},
      {"true", "true"},
      {"false", "false"},
      {"null", "null"},
      {"True", "True"},
      {"42", "42"},
      {"-0.5", "-0.5"},
      {"1e3", "1000"},
      {"7.", "7"},
      {"2E-2", "0.02"},
      {"1e999", "error: NaN and infinity are not valid directive expression values"},
      {"1x", "error: invalid expression in directive: '1x'" + kInvalidExpr},
      {"1.x", "error: invalid dot-path in directive expression: '1.x'" + kSegment + "'1')"},
      {"+1", "error: invalid expression in directive: '+1'" + kInvalidExpr},
      {".5", "error: invalid dot-path in directive expression: '.5'" + kSegment + "'')"},
      {"a.b.c", "a.b.c"},
      {"a . b", "a.b"},
      {"a.", "error: invalid dot-path in directive expression: 'a.'" + kSegment + "'')"},
      {".a", "error: invalid dot-path in directive expression: '.a'" + kSegment + "'')"},
      {"a b", "error: invalid expression in directive: 'a b'" + kInvalidExpr},
      {"f()", "f()"},
      {"f (x)", "f(x)"},
      {"f(a,)", "f(a)"},
      {"f(,a)", "error: invalid function argument: ''"},
      {"f(x) y", "error: unclosed parenthesis in directive expression"},
      {"f(x", "error: unclosed parenthesis in directive expression"},
      {"1f(x)", "error: invalid function name in directive expression: '1f'"},
      {"(x)", "error: invalid function name in directive expression: ''"},
      {"f(x)(y)", "error: invalid function name in argument: 'x)'"},
      {"f(a.b)", "f(a.b)"},
      {"ns.f(1, x)", "ns::f(1, x)"},
      {"ns . f ( x )", "ns::f(x)"},
      {"a.b.c(1)", "error: invalid function name in qualified call: 'b.c'"},
      {"1a.f(x)", "error: invalid namespace in qualified call: '1a'"},
      {"ns.f(x", "error: unclosed parenthesis in qualified call expression"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(parse_directive_operand(c.text)), c.expected) << c.text;
}

// Commas and parentheses inside quotes do not split or close arguments, and a nested call inside
// an argument may not be qualified ("g(ns.f(1))" fails). Numeric arguments must parse fully, so
// "1x" is a numeric error, not a name.
TEST(CallArguments, Forms) {
  const std::vector<Case> cases = {
      {"f(1, -2.5, true, null, x, a.b, g(h()))", "f(1, -2.5, true, null, x, a.b, g(h()))"},
      {"f(\"a,b\", 'c)', 'd\\'e')", "f(\"a,b\", \"c)\", \"d'e\")"},
      {"f(  )", "f()"},
      {"f(g(x, h(y))", "error: unclosed parenthesis in nested function call"},
      {"g(ns.f(1))", "error: invalid function name in argument: 'ns.f'"},
      {"f(1x)", "error: invalid numeric argument: '1x'"},
      {"f(1.x)", "error: invalid numeric argument: '1.x'"},
      {"f(-1)", "f(-1)"},
      {"f(1e999)", "error: NaN and infinity are not valid argument values: '1e999'"},
      {"f(a..b)", "error: invalid dot-path in argument: 'a..b'" + kSegment + "'')"},
      {"f(a, , b)", "error: invalid function argument: ''"},
      {"f(+1)", "error: invalid function argument: '+1'"},
      {"f('x)", "error: invalid function argument: ''x'"},
      {"f(x'(')", "error: invalid function name in argument: 'x''"},
  };
  // Arguments are reached through the operand parser, so every row is a whole call.
  for (const auto& c : cases)
    EXPECT_EQ(outcome(parse_directive_operand(c.text)), c.expected) << c.text;
}

// Observed boundaries: 65 nested calls parse through the operand parser while 66 fail, and
// `parse_call_arguments` accepts a depth argument of 64 but not 65. A nesting of 100000 gives the
// same limit message.
TEST(CallArguments, NestingLimit) {
  const std::string too_deep = "error: nested function call depth exceeds maximum of 64";
  EXPECT_EQ(outcome(parse_directive_operand(nested_calls(65))), nested_calls(65));
  EXPECT_EQ(outcome(parse_directive_operand(nested_calls(66))), too_deep);
  EXPECT_EQ(outcome(parse_directive_operand(nested_calls(100000))), too_deep);
  EXPECT_EQ(outcome(parse_call_arguments("x", 64)), "x");
  EXPECT_EQ(outcome(parse_call_arguments("x", 65)), too_deep);
}

// 32 segments pass and 33 fail. `validate_dot_path` returns nullopt on success and the bare
// message on failure. A segment padded with spaces (" b ") passes, matching "a . b" printing as
// a.b.
TEST(DotPath, SegmentLimit) {
  const std::string path32 = repeat("a", 32, ".");
  EXPECT_EQ(outcome(parse_directive_operand(path32)), path32);
  const std::string path33 = repeat("a", 33, ".");
  EXPECT_EQ(outcome(parse_directive_operand(path33)),
            "error: invalid dot-path in directive expression: '" + path33 +
                "' \u2014 dot path exceeds maximum segment count of 32");
  EXPECT_EQ(validate_dot_path({"a", " b "}), std::nullopt);
  EXPECT_EQ(validate_dot_path(std::vector<std::string_view>(33, "a")),
            "dot path exceeds maximum segment count of 32");
}

// Interpolation accepts forms the operand parser rejects, "(x)" and "1f()", which print as
// written. It rejects bare literals and empty text, which the operand parser treats differently.
TEST(Interpolation, FormsAndSpans) {
  struct InterpolationCase {
    std::string text;
    std::string expected;
    bool located = true;  ///< errors: at the "{{" with the text's length
  };
  // Tail of the "invalid interpolation expression" message. It opens with the closing quote, so
  // each row puts the offending text just before it.
  const std::string invalid_tail =
      "': use a variable name, function call like func(), or dot path like obj.field. To output a "
      "literal "
      "`{{` in the document, escape it as `\\{{`.";
  const std::vector<InterpolationCase> cases = {
      {"name", "name"},
      {"a.b", "a.b"},
      {"f (x)", "f(x)"},
      {"(x)", "(x)"},
      {"1f()", "1f()"},
      {"ns.f(1)", "ns::f(1)"},
      {"", "error: invalid interpolation expression '" + invalid_tail},
      {"42", "error: invalid interpolation expression '42" + invalid_tail},
      {"'x'", "error: invalid interpolation expression ''x'" + invalid_tail},
      {"1.5", "error: invalid dot-path in interpolation: '1.5'" + kSegment + "'1')"},
      {"a..b", "error: invalid dot-path in interpolation: 'a..b'" + kSegment + "'')"},
      {"1ns.f()",
       "error: invalid namespace in qualified call: '1ns' \u2014 must be a valid identifier"},
      {"ns.1f()",
       "error: invalid function name in qualified call: '1f' \u2014 must be a valid identifier"},
      {"f(x", "error: unclosed parenthesis in function call"},
      {"ns.f(x", "error: unclosed parenthesis in function call"},
      {"f(1x)", "error: invalid numeric argument: '1x'", false},
      {nested_calls(66), "error: nested function call depth exceeds maximum of 64", false},
  };
  for (const auto& c : cases) {
    // Ten bytes precede the "{{", so offset 10 passed below is where "{{" starts in `source`. A
    // located error must span from there with the text's length.
    const std::string source = "0123456789{{ " + c.text + " }}";
    // The arguments are the expression text, the offset of its "{{", a source name and the whole
    // source text.
    const auto result = parse_interpolation_expression(c.text, 10, "<t>", source);
    if (result) {
      EXPECT_EQ(printed(result->expr), c.expected) << c.text;
      EXPECT_EQ(result->offset, 10u);
      EXPECT_EQ(result->length, c.text.size());
      continue;
    }
    // Errors are compared directly, since `outcome` would fail any error that carries a span or
    // source.
    EXPECT_EQ("error: " + result.error().message, c.expected) << c.text;
    // Errors found while parsing the expression's shape carry the span and source. Errors from
    // argument parsing (a bad number, too deep a nesting) come back without a span, as the rows
    // marked false show.
    if (c.located) {
      EXPECT_EQ(result.error().span, (ByteSpan{10, c.text.size()})) << c.text;
      EXPECT_NE(result.error().source, nullptr);
    } else {
      EXPECT_FALSE(result.error().span.has_value()) << c.text;
    }
  }
}

// Splitting ignores operators inside quotes or parentheses, and a backslash-escaped quote does not
// end a literal. A trailing operator leaves an empty last piece, and empty input gives one empty
// piece. A stray ")" before any "(" does not stop later splits.
TEST(Scanners, SplitsAndColons) {
  using Pieces = std::vector<std::string_view>;
  EXPECT_EQ(split_top_level_operator("a ||| b", "||"), (Pieces{"a ", "| b"}));
  EXPECT_EQ(split_top_level_operator("'a||b'||c", "||"), (Pieces{"'a||b'", "c"}));
  EXPECT_EQ(split_top_level_operator("f(a||b)||c", "||"), (Pieces{"f(a||b)", "c"}));
  EXPECT_EQ(split_top_level_operator("'a\\'||b'||c", "||"), (Pieces{"'a\\'||b'", "c"}));
  EXPECT_EQ(split_top_level_operator("a||", "||"), (Pieces{"a", ""}));
  EXPECT_EQ(split_top_level_operator("", "||"), (Pieces{""}));
  EXPECT_EQ(split_top_level_operator(")a||b", "||"), (Pieces{")a", "b"}));

  // The colon must be the last non-space character outside quotes and parentheses. The returned
  // head has trailing whitespace trimmed, including a tab. Only the final colon is cut ("a::"
  // gives "a:"). An unclosed "(" or quote before the colon gives nullopt.
  const std::vector<std::pair<std::string_view, std::optional<std::string_view>>> colons = {
      {"x in items:  ", "x in items"},
      {"'a:b'", std::nullopt},
      {"f(a:b):", "f(a:b)"},
      {"f(a:", std::nullopt},
      {"x: y", std::nullopt},
      {"a :", "a"},
      {":", ""},
      {"a::", "a:"},
      {"(a:", std::nullopt},
      {"'a:' :", "'a:'"},
      {"x", std::nullopt},
      {"name\t:", "name"},
      {"a\xC2\xA0:", "a"},
      {")a:", ")a"},
      {"'q':", "'q'"},
      {"a:b:", "a:b"},
      {"'a:", std::nullopt},
  };
  for (const auto& [head, expected] : colons)
    EXPECT_EQ(split_trailing_colon(head), expected) << head;
}

// Identifiers are ASCII letters, digits and underscores, without a leading digit; non-ASCII bytes
// fail.
TEST(Literals, NamesNumbersAndEscapes) {
  for (std::string_view yes : {"_", "a", "a1", "A_b_9", "_x"})
    EXPECT_TRUE(is_identifier(yes)) << yes;
  for (std::string_view no : {"", "1a", "a-b", "a b", "\xC3\xA9", "a.b"})
    EXPECT_FALSE(is_identifier(no)) << no;
  // `looks_like_number` only checks the start: a digit, or '-' then a digit. That is why "0x" and
  // "-9a" pass while ".5" and "+1" do not.
  for (std::string_view yes : {"1", "-1", "0x", "-9a"}) EXPECT_TRUE(looks_like_number(yes)) << yes;
  for (std::string_view no : {"", "-", "-a", "a", ".5", "+1"})
    EXPECT_FALSE(looks_like_number(no)) << no;

  // The whole text must be a decimal: an optional leading '-', digits, an optional fraction that
  // may be empty ("1."), and an optional signed exponent. Leading '+', leading '.', underscores,
  // hex, a bare "e" and trailing spaces all give nullopt. Underflow gives 0.
  const std::vector<std::pair<std::string_view, std::optional<double>>> numbers = {
      {"1", 1.0},
      {"1.", 1.0},
      {"-2.5", -2.5},
      {"1e3", 1000.0},
      {"2E-2", 0.02},
      {"1.e5", 1e5},
      {"1e+5", 1e5},
      {"1e-999", 0.0},
      {"+1", std::nullopt},
      {".5", std::nullopt},
      {"1_000", std::nullopt},
      {"0x10", std::nullopt},
      {"1e", std::nullopt},
      {"-", std::nullopt},
      {"", std::nullopt},
      {"1 ", std::nullopt},
      {"--1", std::nullopt},
  };
  for (const auto& [text, expected] : numbers)
    EXPECT_EQ(parse_decimal_number(text), expected) << text;
  // Overflow yields infinity rather than nullopt, so rejecting "1e999" is up to the callers, as
  // the operand and argument errors show.
  EXPECT_TRUE(std::isinf(*parse_decimal_number("1e999")));
  EXPECT_TRUE(std::isinf(*parse_decimal_number("1e99999999999999999999")));
  // "-0" keeps its sign bit.
  EXPECT_TRUE(std::signbit(*parse_decimal_number("-0")));

  // Parsing never follows the C locale's decimal separator.
  if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr) {
    EXPECT_EQ(parse_decimal_number("1.5"), 1.5);
    EXPECT_EQ(parse_decimal_number("1,5"), std::nullopt);
    // Restoring "C" keeps the changed locale from reaching later tests. Where the German locale is
    // not installed, the whole check is skipped.
    std::setlocale(LC_NUMERIC, "C");
  }

  // A complete literal opens and closes with the same quote, and the closing quote must not be
  // escaped. In 'a\\' the backslash is itself escaped, so the quote closes. In 'a\' it does not,
  // and mismatched quotes fail.
  EXPECT_TRUE(is_complete_string_literal("''"));
  EXPECT_TRUE(is_complete_string_literal("'a\\\\'"));
  EXPECT_FALSE(is_complete_string_literal("'a\\'"));
  EXPECT_FALSE(is_complete_string_literal("'"));
  EXPECT_FALSE(is_complete_string_literal("'a\""));
  EXPECT_EQ(unescape_string_literal("a\\\"b"), "a\"b");
  EXPECT_EQ(unescape_string_literal("a\\nb"), "a\\nb");
  EXPECT_EQ(unescape_string_literal("\\\\\\'"), "\\'");
  EXPECT_EQ(unescape_string_literal("a\\"), "a\\");
  EXPECT_EQ(unescape_string_literal("\\n\\\""), "\\n\"");
}

// ---- Directive arguments -------------------------------------------------

std::string printed_import(const Result<ImportDirective>& result) {
  // Successes print with offsets, so each node and imported name shows its byte offset after '@'.
  if (!result) return outcome(result);
  std::string out;
  testing::print(out, Node{*result}, /*with_offsets=*/true);
  return out;
}

// Same as the import printer, for exports.
std::string printed_export(const Result<ExportDirective>& result) {
  if (!result) return outcome(result);
  std::string out;
  testing::print(out, Node{*result}, /*with_offsets=*/true);
  return out;
}

// The offset 100 is added to positions in the text. In "@import { a, b }", 'a' sits at index 10
// and 'b' at 13, printing a@110 and b@113. Empty names between commas are skipped. The alias must
// follow "as" and a space, not a tab. Text after a selective import's path is ignored, but after a
// plain path it is an error.
TEST(DirectiveArguments, Imports) {
  const std::vector<Case> cases = {
      {"@import \"./a.kym\"", "@100Import \"./a.kym\""},
      {"@import\t\"x\"", "@100Import \"x\""},
      {"@import \"\"", "@100Import \"\""},
      {"@import \"./a.kym\" as m", "@100Import \"./a.kym\" as m"},
      {"@import \"./a.kym\" as  m", "@100Import \"./a.kym\" as m"},
      {"@import \"./a.kym\" as\tm", "error: unexpected text after import path: 'as\tm'"},
      {"@import \"./a.kym\" as", "error: unexpected text after import path: 'as'"},
      {"@import \"./a.kym\" junk", "error: unexpected text after import path: 'junk'"},
      {"@import \"./a.kym\" as 1m", "error: invalid import alias: '1m'"},
      {"@import './a.kym'", "error: expected quoted path, got: './a.kym'"},
      {"@import \"./a.kym", "error: unclosed quote in path"},
      {"@import", "error: expected quoted path, got: "},
      {"@import { a, b } from \"./x.kym\"", "@100Import {a@110, b@113} from \"./x.kym\""},
      {"@import { a,, b } from \"x\"", "@100Import {a@110, b@114} from \"x\""},
      {"@import{a} from \"x\" ignored", "@100Import {a@108} from \"x\""},
      {"@import {} from \"x\"", "@100Import {} from \"x\""},
      {"@import { a } from  \"x\"", "@100Import {a@110} from \"x\""},
      {"@import { a } from\t\"x\"", "@100Import {a@110} from \"x\""},
      {"@import { a b } from \"x\"", "error: invalid import name: 'a b'"},
      {"@import { a, 1b } \"x\"", "error: invalid import name: '1b'"},
      {"@import { a } from\"x\"", "error: selective import requires 'from' keyword"},
      {"@import { a } \"x\"", "error: selective import requires 'from' keyword"},
      {"@import { a from \"x\"", "error: unclosed { in selective import"},
      {"@import { a } from 'x'", "error: expected quoted path, got: 'x'"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(printed_import(parse_import_directive(c.text, 100)), c.expected) << c.text;
}

// The offset 7 prints as "@7". A plain name must be followed by one space before "from", or none
// after "*". Two spaces turn the whole rest into the name and an error. Extra spaces after "from"
// and text after the path are accepted.
TEST(DirectiveArguments, Exports) {
  const std::vector<Case> cases = {
      {"@export name", "@7Export name"},
      {"@export\tname", "@7Export name"},
      {"@export name from \"./x.kym\"", "@7Export name from \"./x.kym\""},
      {"@export a from   \"x\" junk", "@7Export a from \"x\""},
      {"@export * from \"./x.kym\"", "@7Export * from \"./x.kym\""},
      {"@export *from \"./x.kym\"", "@7Export * from \"./x.kym\""},
      {"@export *  from \"x\"", "error: invalid export name: '*  from \"x\"'"},
      {"@export a  from \"x\"", "error: invalid export name: 'a  from \"x\"'"},
      {"@export a b", "error: invalid export name: 'a b'"},
      {"@export 1a from \"x\"", "error: invalid re-export name: '1a'"},
      {"@export a from x", "error: expected quoted path, got: x"},
      {"@export", "error: @export requires a name"},
      {"@export   ", "error: @export requires a name"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(printed_export(parse_export_directive(c.text, 7)), c.expected) << c.text;
}

TEST(DirectiveArguments, DefineParams) {
  // Renders the parsed list as "name" or "name=default", joined by ", ".
  const auto params = [](std::string_view text) -> std::string {
    auto result = parse_define_params(text, "f");
    if (!result) return outcome(result);
    std::string out;
    for (const auto& p : *result) {
      if (!out.empty()) out += ", ";
      out += p.name;
      if (p.default_value) out += "=" + printed(*p.default_value);
    }
    return out;
  };
  const std::string invalid_default = "' \u2014 must be a string, number, boolean, or null";
  // Empty entries between commas are skipped. An optional parameter may not be followed by a
  // required one, and the order check fires before the duplicate check ("a = 1, a"). Defaults
  // accept "+1" and ".5", which operands reject, but not names, unclosed strings, inf, NaN or
  // overflow.
  const std::vector<Case> cases = {
      {"a, b = 1, c = \"x\"", "a, b=1, c=\"x\""},
      {"", ""},
      {"a,", "a"},
      {",a", "a"},
      {"a,,b", "a, b"},
      {"a = 'x,y', b = true, c = null", "a=\"x,y\", b=true, c=null"},
      {"a = 'it\\'s'", "a=\"it's\""},
      {"b = +1", "b=1"},
      {"b = .5", "b=0.5"},
      {"b = -1e3", "b=-1000"},
      {"a = 1, b",
       "error: required parameter 'b' cannot follow an optional parameter in @define f"},
      {"a, a", "error: duplicate parameter name 'a' in @define f"},
      {"a = 1, a = 2", "error: duplicate parameter name 'a' in @define f"},
      {"a = 1, a",
       "error: required parameter 'a' cannot follow an optional parameter in @define f"},
      {"1a", "error: invalid parameter name: '1a'"},
      {"1a = 2", "error: invalid parameter name: '1a'"},
      {"a = x", "error: invalid default value for parameter 'a': 'x" + invalid_default},
      {"a =", "error: invalid default value for parameter 'a': '" + invalid_default},
      {"a = 'x", "error: invalid default value for parameter 'a': ''x" + invalid_default},
      {"a = inf", "error: invalid default value for parameter 'a': 'inf" + invalid_default},
      {"a = NaN", "error: invalid default value for parameter 'a': 'NaN" + invalid_default},
      {"a = 1e999", "error: invalid default value for parameter 'a': '1e999" + invalid_default},
  };
  for (const auto& c : cases) EXPECT_EQ(params(c.text), c.expected) << c.text;
  // A list without parameters, the common case, takes no storage; a list
  // with some takes room for exactly those.
  for (std::string_view text : {"", "  ", ",", " , ,"}) {
    // Lists with only blanks and commas allocate nothing.
    EXPECT_EQ(parse_define_params(text, "f")->capacity(), 0u) << text;
  }
  // Two parameters give a capacity of exactly 2, despite the empty entries.
  EXPECT_EQ(parse_define_params("a,, b = 1,", "f")->capacity(), 2u);
}

TEST(DirectiveArguments, PathsAndKeywords) {
  // Leading whitespace is skipped, and the path ends at the next double quote; text after it is
  // left alone.
  EXPECT_EQ(*parse_quoted_path("  \"a b\" rest"), "a b");
  // A backslash does not escape the quote: the input holds a\"b, and the path stops at the quote
  // after the backslash, giving a\.
  EXPECT_EQ(*parse_quoted_path("\"a\\\"b\""), "a\\");
  EXPECT_EQ(outcome(parse_quoted_path("'x'")), "error: expected quoted path, got: 'x'");
  EXPECT_EQ(outcome(parse_quoted_path("\"x")), "error: unclosed quote in path");
  // The keyword must end the text or be followed by a tab or '{', as these rows show. A longer
  // word ("@imports") and a shorter text ("@impor") do not match.
  EXPECT_TRUE(directive_has_keyword("@import", "@import"));
  EXPECT_TRUE(directive_has_keyword("@import{a}", "@import"));
  EXPECT_TRUE(directive_has_keyword("@import\tx", "@import"));
  EXPECT_FALSE(directive_has_keyword("@imports x", "@import"));
  EXPECT_FALSE(directive_has_keyword("@impor", "@import"));
}

}  // namespace
}  // namespace kym
