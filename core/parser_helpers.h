// The expression language of templates and the arguments of the `@import`,
// `@export`, `@extends` and `@define` heads.
//
// Every parser here works on text cut out of a directive line or an
// interpolation and owns nothing of it. Errors are `CoreError::Syntax`
// without span or source, except those of `parse_interpolation_expression`,
// which is given the source; the document parser locates the others. All
// scans are linear in the text, and call nesting is refused beyond
// `kMaxCallArgumentNesting`, so recursion depth never follows the input.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ast.h"
#include "core/error.h"
#include "core/text.h"

namespace kym {

/// Leaves (Truthy, Not, Eq, Ne) allowed in one condition.
inline constexpr std::size_t kMaxConditionOperands = 16;
/// Segments of a dot path, the root included.
inline constexpr std::size_t kMaxDotPathSegments = 32;
/// Deepest argument-list depth: the outermost call parses at 0, so 65 calls
/// nest and 66 fail.
inline constexpr std::size_t kMaxCallArgumentNesting = 64;

/// `trim_white_space` (Unicode White_Space at both ends) with an inline
/// fast path for the ASCII blanks that directive texts nearly always have.
inline std::string_view trim_text(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && blank(text[begin])) ++begin;
  while (end > begin && blank(text[end - 1])) --end;
  text = text.substr(begin, end - begin);
  if (!text.empty() && (static_cast<unsigned char>(text.front()) >= 0x80 ||
                        static_cast<unsigned char>(text.back()) >= 0x80)) {
    return trim_white_space(text);
  }
  return text;
}

// ---- Expressions, conditions, call arguments -------------------

/// The pieces between the top-level occurrences of the two-character `op`
/// (untrimmed; at least one piece). Views into `text`.
std::vector<std::string_view> split_top_level_operator(std::string_view text, std::string_view op);

/// The head before its last top-level ':' (trailing white space removed),
/// when only white space follows that ':' and parentheses balance.
std::optional<std::string_view> split_trailing_colon(std::string_view head);

Result<Condition> parse_condition(std::string_view text);
/// One operand of "||".
Result<Condition> parse_and_condition(std::string_view text);
/// One operand of "&&".
Result<Condition> parse_unary_condition(std::string_view text);
/// Number of leaves (Truthy, Not, Eq, Ne) of a condition.
std::size_t count_condition_operands(const Condition& condition);

/// An operand of a condition, a `@for` iterable or a `@message` role.
Result<Expr> parse_directive_operand(std::string_view text);

/// First character an ASCII digit, or '-' followed by one.
bool looks_like_number(std::string_view text);

/// A call in a directive operand: `paren` is the position of the first '(',
/// `dot` that of the first '.' for a qualified call.
Result<Expr> parse_call_expression(std::string_view text, std::size_t paren,
                                   std::optional<std::size_t> dot);

/// Nothing when the segments form a valid dot path, else the reason.
std::optional<std::string> validate_dot_path(const std::vector<std::string_view>& segments);

/// Resolves \" \' and \\ only; every other backslash stays.
std::string unescape_string_literal(std::string_view content);

/// An argument list without its parentheses; `depth` 0 for the outermost call.
Result<ArgList> parse_call_arguments(std::string_view text, std::size_t depth);
Result<Arg> parse_call_argument(std::string_view text, std::size_t depth);

/// The expression of an interpolation token (`text`, already trimmed) whose
/// "{{" is at `offset` in `source`. Errors of its own form are located at
/// the "{{" with the text's length; argument-list errors carry no location.
Result<Node::Interpolation> parse_interpolation_expression(std::string_view text,
                                                           std::size_t offset,
                                                           std::string_view name,
                                                           const SourceView& source);

/// Whether a trimmed text is a complete quoted literal: the same quote at
/// both ends and an even number of backslashes before the last one.
bool is_complete_string_literal(std::string_view text);

/// The decimal number grammar (digits, optional '.', optional digits,
/// optional exponent; an optional leading '-'), parsed without the locale.
/// Nothing when the text is not in the grammar; an out-of-range value is
/// returned as an infinity.
std::optional<double> parse_decimal_number(std::string_view text);

// ---- Directive arguments ---------------------------------------

/// The path between the first two double quotes of the trimmed text.
Result<std::string> parse_quoted_path(std::string_view text);

/// The line is `keyword`, or starts with it followed by ' ', '\t' or '{'.
bool directive_has_keyword(std::string_view line, std::string_view keyword);

/// The parameters of `@define name(text)`.
Result<std::vector<DefineParam>> parse_define_params(std::string_view text,
                                                     std::string_view function_name);

/// An `@import` line (starting with "@import") whose '@' is at `offset`.
Result<ImportDirective> parse_import_directive(std::string_view line, std::size_t offset);
/// An `@export` line (starting with "@export") whose '@' is at `offset`.
Result<ExportDirective> parse_export_directive(std::string_view line, std::size_t offset);

}  // namespace kym
