// How scalar texts are typed, shared by the frontmatter loader and emitter.
// Plain scalars follow a small fixed core schema: no YAML 1.1 booleans, no
// digit separators, leading-zero digit strings and overflowing numbers stay
// strings, integers too wide for 64 bits but within 128 bits are an error.
// The emitter also asks how a YAML 1.1 reader would type a text, since
// downstream tools read the written frontmatter with one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/frontmatter.h"

namespace kym::frontmatter_detail {

/// "~", null, Null, NULL (not the empty text).
bool is_null_word(std::string_view text);
/// true, True, TRUE, false, False, FALSE.
std::optional<bool> parse_bool_word(std::string_view text);
/// A text of two or more characters, after one optional sign, that is '0'
/// followed only by digits.
bool is_leading_zero_digits(std::string_view text);
/// The float forms: ".inf" and its variants (also after '+'), "-.inf",
/// ".nan", or a finite decimal literal after one optional sign.
std::optional<double> parse_float_text(std::string_view text);

/// What an integer text gives: a number, a text too wide for 64 bits but
/// within 128 bits (with the error detail), or no integer at all.
struct IntegerText {
  std::optional<YamlNumber> number;
  std::optional<std::string> wide;  ///< "integer `{}` as u128" / "... as i128"
};
IntegerText parse_integer_text(std::string_view text);

/// The typed value of a plain scalar, or the detail of its error.
struct PlainScalar {
  YamlValue value;
  std::optional<std::string> error;
};
PlainScalar type_plain_scalar(std::string_view text);

/// Whether a string written plainly would read back as anything but that
/// string (null, boolean, number, an error) or is a leading-zero digit string.
bool plain_text_needs_quotes(std::string_view text);

/// Whether a YAML 1.1 or a YAML 1.2 reader types `text`, written plainly, as
/// anything but a string: a boolean (yes, on, n, ...), null, an integer or a
/// float in any of either's notations (underscores, base 60, "0b", "0o", an
/// exponent without a '.', one too large for a double), a timestamp, the
/// merge key "<<" or the value "=".
bool is_yaml_typed(std::string_view text);

/// "invalid type: integer `{}` as u128, expected any YAML value".
std::string wide_integer_message(const std::string& detail);

}  // namespace kym::frontmatter_detail
