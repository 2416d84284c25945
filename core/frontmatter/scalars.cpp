// The typing of scalar texts: null and boolean words, integers in four
// notations within 64 bits (128-bit ones an error), and floats.
#include "core/frontmatter/scalars.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "core/text.h"

namespace kym::frontmatter_detail {

namespace {

using U128 = unsigned __int128;

constexpr U128 kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr U128 kI64NegMax = U128{1} << 63;  // magnitude of the lowest i64
constexpr U128 kI128NegMax = U128{1} << 127;

bool starts_with_sign(std::string_view s) { return !s.empty() && (s[0] == '+' || s[0] == '-'); }

/// Whether `s` begins with an ASCII letter, which no integer or float text
/// read here does (each begins with a digit, a sign or '.'): such a text is
/// a null or boolean word, or else a string.
bool starts_with_letter(std::string_view s) {
  return !s.empty() && ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'));
}

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

/// The magnitude of a non-empty digit string in `radix`; none for an empty
/// text, a foreign character or a value beyond 128 bits.
std::optional<U128> parse_magnitude(std::string_view digits, int radix) {
  if (digits.empty()) return std::nullopt;
  U128 value = 0;
  const U128 limit = ~U128{0};
  for (char c : digits) {
    const int d = digit_value(c);
    if (d >= radix) return std::nullopt;
    if (value > (limit - static_cast<U128>(d)) / static_cast<U128>(radix)) return std::nullopt;
    value = value * static_cast<U128>(radix) + static_cast<U128>(d);
  }
  return value;
}

std::string u128_text(U128 value) {
  std::string out;
  do {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  return out;
}

struct Radix {
  std::string_view prefix;
  int radix;
};
constexpr Radix kPrefixes[] = {{"0x", 16}, {"0o", 8}, {"0b", 2}};

/// A non-negative integer text: one optional '+', then a prefixed or a
/// decimal digit string. Gives the magnitude, up to 128 bits.
std::optional<U128> parse_unsigned(std::string_view text) {
  std::string_view rest = text;
  if (!rest.empty() && rest[0] == '+') rest.remove_prefix(1);
  for (const Radix& r : kPrefixes) {
    if (rest.starts_with(r.prefix)) {
      const std::string_view digits = rest.substr(2);
      if (starts_with_sign(digits)) return std::nullopt;
      if (auto v = parse_magnitude(digits, r.radix)) return v;
    }
  }
  if (starts_with_sign(rest) || is_leading_zero_digits(text)) return std::nullopt;
  return parse_magnitude(rest, 10);
}

/// A negative integer text ("-0x..." and the like, or '-' and decimal
/// digits). Gives the magnitude, up to 128 bits; "-0" gives 0.
std::optional<U128> parse_negative(std::string_view text) {
  if (text.empty() || text[0] != '-') return std::nullopt;
  const std::string_view rest = text.substr(1);
  for (const Radix& r : kPrefixes) {
    if (rest.starts_with(r.prefix)) {
      if (auto v = parse_magnitude(rest.substr(2), r.radix)) return v;
    }
  }
  if (is_leading_zero_digits(text)) return std::nullopt;
  return parse_magnitude(rest, 10);
}

/// Whether `text` is a decimal floating-point literal: one optional sign,
/// digits with at most one '.', at least one digit, an optional exponent.
bool is_decimal_literal(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t mantissa_digits = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++mantissa_digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++mantissa_digits;
  }
  if (mantissa_digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == text.size();
}

}  // namespace

bool is_null_word(std::string_view text) {
  return text == "~" || text == "null" || text == "Null" || text == "NULL";
}

std::optional<bool> parse_bool_word(std::string_view text) {
  if (text == "true" || text == "True" || text == "TRUE") return true;
  if (text == "false" || text == "False" || text == "FALSE") return false;
  return std::nullopt;
}

bool is_leading_zero_digits(std::string_view text) {
  if (starts_with_sign(text)) text.remove_prefix(1);
  if (text.size() < 2 || text[0] != '0') return false;
  for (char c : text.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<double> parse_float_text(std::string_view text) {
  std::string_view unsigned_text = text;
  if (!text.empty() && text[0] == '+') {
    unsigned_text = text.substr(1);
    if (starts_with_sign(unsigned_text)) return std::nullopt;
  }
  if (unsigned_text == ".inf" || unsigned_text == ".Inf" || unsigned_text == ".INF") {
    return std::numeric_limits<double>::infinity();
  }
  if (text == "-.inf" || text == "-.Inf" || text == "-.INF") {
    return -std::numeric_limits<double>::infinity();
  }
  if (text == ".nan" || text == ".NaN" || text == ".NAN") {
    return std::numeric_limits<double>::quiet_NaN();
  }
  if (!is_decimal_literal(unsigned_text)) return std::nullopt;
  std::string_view body = unsigned_text;
  const bool negative = body[0] == '-';
  if (negative) body.remove_prefix(1);
  double value = 0;
  const auto res =
      std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    if (decimal_literal_overflows(body)) return std::nullopt;
    value = 0.0;
  } else if (res.ec != std::errc() || res.ptr != body.data() + body.size()) {
    return std::nullopt;
  }
  if (!std::isfinite(value)) return std::nullopt;
  return negative ? -value : value;
}

IntegerText parse_integer_text(std::string_view text) {
  IntegerText out;
  const std::optional<U128> pos = parse_unsigned(text);
  if (pos && *pos <= kU64Max) {
    out.number = YamlNumber::pos_int(static_cast<std::uint64_t>(*pos));
    return out;
  }
  const std::optional<U128> neg = parse_negative(text);
  if (neg && *neg <= kI64NegMax) {
    out.number =
        *neg == 0 ? YamlNumber::pos_int(0)
                  : YamlNumber::from_i64(static_cast<std::int64_t>(-static_cast<__int128>(*neg)));
    return out;
  }
  if (pos) {
    out.wide = "integer `" + u128_text(*pos) + "` as u128";
  } else if (neg && *neg <= kI128NegMax) {
    out.wide = "integer `-" + u128_text(*neg) + "` as i128";
  }
  return out;
}

PlainScalar type_plain_scalar(std::string_view text) {
  // Each outcome is made in place, not assigned over an empty one.
  if (text.empty()) return {};
  // The null and boolean words begin with one of six letters; a text that
  // begins with any other letter is a string.
  if (starts_with_letter(text) &&
      std::string_view("nNtTfF").find(text[0]) == std::string_view::npos) {
    return {YamlValue::string(std::string(text)), std::nullopt};
  }
  if (is_null_word(text)) return {};
  if (const auto b = parse_bool_word(text)) return {YamlValue::boolean(*b), std::nullopt};
  if (starts_with_letter(text)) return {YamlValue::string(std::string(text)), std::nullopt};
  IntegerText integer = parse_integer_text(text);
  if (integer.number) return {YamlValue::number(*integer.number), std::nullopt};
  if (integer.wide) return {YamlValue(), wide_integer_message(*integer.wide)};
  if (!is_leading_zero_digits(text)) {
    if (const auto f = parse_float_text(text)) {
      return {YamlValue::number(YamlNumber::floating(*f)), std::nullopt};
    }
  }
  return {YamlValue::string(std::string(text)), std::nullopt};
}

bool plain_text_needs_quotes(std::string_view text) {
  if (text.empty() || is_null_word(text) || parse_bool_word(text)) return true;
  if (starts_with_letter(text)) return false;
  const IntegerText integer = parse_integer_text(text);
  if (integer.number || integer.wide) return true;
  return is_leading_zero_digits(text) || parse_float_text(text).has_value();
}

std::string wide_integer_message(const std::string& detail) {
  return "invalid type: " + detail + ", expected any YAML value";
}

}  // namespace kym::frontmatter_detail
