// Which plain texts other YAML readers type as something other than a
// string. The written frontmatter is read by such readers downstream, which
// resolve plain scalars by their own type expressions rather than by the
// core schema the loader uses:
// - YAML 1.1 readers (PyYAML among them): a text that matches one of those
//   expressions must be quoted or it changes type, or fails to construct at
//   all (a month 13, "0b_", "="). Where PyYAML's expressions and the
//   published ones differ, a text matching either counts.
// - YAML 1.2 readers (ruamel.yaml among them) take more texts for numbers:
//   an exponent without a '.' or a sign ("1e400", which they read as
//   infinity where the loader keeps the text), "0o17", and digit strings
//   with leading zeros or underscores anywhere ("09", "_1").
#include <array>

#include "core/frontmatter/scalars.h"

namespace kym::frontmatter_detail {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_digit_or_underscore(char c) { return is_digit(c) || c == '_'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

/// `text` with one leading '+' or '-' removed.
std::string_view unsigned_part(std::string_view text) {
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
  return text;
}

/// Moves `i` past the characters that `accept`; gives how many there were.
template <typename Accept>
std::size_t skip(std::string_view text, std::size_t& i, Accept accept) {
  const std::size_t start = i;
  while (i < text.size() && accept(text[i])) ++i;
  return i - start;
}

/// Whether `text` is one or more characters that `accept`.
template <typename Accept>
bool all_of_nonempty(std::string_view text, Accept accept) {
  std::size_t i = 0;
  return skip(text, i, accept) > 0 && i == text.size();
}

/// Exactly `count` digits from `i`.
bool skip_digits(std::string_view text, std::size_t& i, std::size_t count) {
  for (std::size_t n = 0; n < count; ++n, ++i) {
    if (i >= text.size() || !is_digit(text[i])) return false;
  }
  return true;
}

/// One or two digits from `i`.
bool skip_one_or_two_digits(std::string_view text, std::size_t& i) {
  if (!skip_digits(text, i, 1)) return false;
  if (i < text.size() && is_digit(text[i])) ++i;
  return true;
}

/// (":" [0-5]? [0-9])+ from `i`: the base-60 places after the first.
bool skip_sexagesimal_places(std::string_view text, std::size_t& i) {
  std::size_t places = 0;
  while (i < text.size() && text[i] == ':') {
    ++i;
    if (i + 1 < text.size() && text[i] >= '0' && text[i] <= '5' && is_digit(text[i + 1])) {
      i += 2;
    } else if (!skip_digits(text, i, 1)) {
      return false;
    }
    ++places;
  }
  return places > 0;
}

bool is_bool(std::string_view text) {
  static constexpr std::array<std::string_view, 22> kWords = {
      "y",    "Y",    "yes",   "Yes",   "YES",   "n",  "N",  "no", "No",  "NO",  "true",
      "True", "TRUE", "false", "False", "FALSE", "on", "On", "ON", "off", "Off", "OFF"};
  for (const std::string_view word : kWords) {
    if (text == word) return true;
  }
  return false;
}

bool is_null(std::string_view text) {
  return text == "~" || text == "null" || text == "Null" || text == "NULL";
}

bool is_int(std::string_view text) {
  const std::string_view r = unsigned_part(text);
  if (r.starts_with("0b")) {
    return all_of_nonempty(r.substr(2), [](char c) { return c == '0' || c == '1' || c == '_'; });
  }
  if (r.starts_with("0x")) {
    return all_of_nonempty(r.substr(2), [](char c) {
      return is_digit_or_underscore(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
  }
  if (r == "0") return true;
  if (r.starts_with('0')) {
    return all_of_nonempty(r.substr(1), [](char c) { return (c >= '0' && c <= '7') || c == '_'; });
  }
  if (r.empty() || r[0] < '1' || r[0] > '9') return false;
  std::size_t i = 1;
  skip(r, i, is_digit_or_underscore);
  return i == r.size() || (skip_sexagesimal_places(r, i) && i == r.size());
}

/// [eE][-+][0-9]+ from `i`, when an 'e' is there.
bool skip_optional_exponent(std::string_view text, std::size_t& i) {
  if (i == text.size() || (text[i] != 'e' && text[i] != 'E')) return true;
  ++i;
  if (i == text.size() || (text[i] != '+' && text[i] != '-')) return false;
  ++i;
  return skip(text, i, is_digit) > 0;
}

/// Whether `tail`, what follows the '.' of a base-10 float, is a fraction
/// of characters that `accept` and an optional exponent.
template <typename Accept>
bool is_fraction_and_exponent(std::string_view tail, Accept accept) {
  std::size_t i = 0;
  skip(tail, i, accept);
  return skip_optional_exponent(tail, i) && i == tail.size();
}

/// The published expression allows dots in the fraction, and no digit before
/// the '.'; PyYAML's allows underscores, and no digit before the '.' only
/// without a sign and with a digit after it.
bool is_base10_float_tail(std::string_view tail, bool leading_digit, bool is_signed) {
  if (is_fraction_and_exponent(tail, [](char c) { return is_digit(c) || c == '.'; })) return true;
  if (!leading_digit && (is_signed || tail.empty() || !is_digit(tail[0]))) return false;
  return is_fraction_and_exponent(tail, is_digit_or_underscore);
}

bool is_float(std::string_view text) {
  const std::string_view r = unsigned_part(text);
  if (r == ".inf" || r == ".Inf" || r == ".INF") return true;
  if (text == ".nan" || text == ".NaN" || text == ".NAN") return true;
  std::size_t i = 0;
  const bool leading_digit = !r.empty() && is_digit(r[0]);
  if (leading_digit) skip(r, i, is_digit_or_underscore);
  if (leading_digit && i < r.size() && r[i] == ':') {
    // Base 60: the places, then a '.' and a fraction.
    if (!skip_sexagesimal_places(r, i) || i == r.size() || r[i] != '.') return false;
    ++i;
    skip(r, i, is_digit_or_underscore);
    return i == r.size();
  }
  if (i == r.size() || r[i] != '.') return false;
  return is_base10_float_tail(r.substr(i + 1), leading_digit, r.size() != text.size());
}

/// The time and zone after a date: ([Tt] | [ \t]+) h(h):mm:ss (.fraction)?
/// ([ \t]* (Z | [-+]h(h)(:mm)?))?
bool is_time_after_date(std::string_view text, std::size_t i) {
  if (i < text.size() && (text[i] == 'T' || text[i] == 't')) {
    ++i;
  } else if (skip(text, i, is_blank) == 0) {
    return false;
  }
  if (!skip_one_or_two_digits(text, i)) return false;
  for (int field = 0; field < 2; ++field) {
    if (i == text.size() || text[i] != ':') return false;
    ++i;
    if (!skip_digits(text, i, 2)) return false;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    skip(text, i, is_digit);
  }
  skip(text, i, is_blank);
  if (i == text.size()) return true;
  if (text[i] == 'Z') return i + 1 == text.size();
  if (text[i] != '+' && text[i] != '-') return false;
  ++i;
  if (!skip_one_or_two_digits(text, i)) return false;
  if (i < text.size() && text[i] == ':') {
    ++i;
    if (!skip_digits(text, i, 2)) return false;
  }
  return i == text.size();
}

/// yyyy-mm-dd alone, or yyyy-m(m)-d(d) followed by a time.
bool is_timestamp(std::string_view text) {
  std::size_t i = 0;
  if (!skip_digits(text, i, 4) || i == text.size() || text[i] != '-') return false;
  const std::size_t month = ++i;
  if (!skip_one_or_two_digits(text, i) || i == text.size() || text[i] != '-') return false;
  const std::size_t month_digits = i - month;
  const std::size_t day = ++i;
  if (!skip_one_or_two_digits(text, i)) return false;
  if (i == text.size()) return month_digits == 2 && i - day == 2;
  return is_time_after_date(text, i);
}

/// [eE][-+]?[0-9]+ from `i`: a YAML 1.2 exponent, whose sign may be left out.
bool skip_yaml12_exponent(std::string_view text, std::size_t& i) {
  if (i == text.size() || (text[i] != 'e' && text[i] != 'E')) return false;
  ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  return skip(text, i, is_digit) > 0;
}

/// A YAML 1.2 float: [0-9][0-9_]* ('.' [0-9_]*)? exponent?, with the
/// exponent required when there is no '.', or '.' [0-9_]+ exponent?, all
/// after an optional sign (ruamel.yaml's expressions, joined with the core
/// schema's, which takes an exponent without a sign after a leading '.').
bool is_yaml12_float(std::string_view text) {
  const std::string_view r = unsigned_part(text);
  if (r == ".inf" || r == ".Inf" || r == ".INF") return true;
  std::size_t i = 0;
  const bool leading_digit = !r.empty() && is_digit(r[0]);
  if (leading_digit) skip(r, i, is_digit_or_underscore);
  const bool dot = i < r.size() && r[i] == '.';
  if (dot) {
    ++i;
    if (skip(r, i, is_digit_or_underscore) == 0 && !leading_digit) return false;
  } else if (!leading_digit) {
    return false;
  }
  if (i == r.size()) return dot;
  return skip_yaml12_exponent(r, i) && i == r.size();
}

/// A YAML 1.2 integer: after an optional sign, "0b" [01_]+, "0o" [0-7_]+,
/// "0x" [0-9a-fA-F_]+ or [0-9_]+.
bool is_yaml12_int(std::string_view text) {
  const std::string_view r = unsigned_part(text);
  if (r.starts_with("0b")) {
    return all_of_nonempty(r.substr(2), [](char c) { return c == '0' || c == '1' || c == '_'; });
  }
  if (r.starts_with("0o")) {
    return all_of_nonempty(r.substr(2), [](char c) { return (c >= '0' && c <= '7') || c == '_'; });
  }
  if (r.starts_with("0x")) {
    return all_of_nonempty(r.substr(2), [](char c) {
      return is_digit_or_underscore(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
  }
  return all_of_nonempty(r, is_digit_or_underscore);
}

/// Whether a YAML 1.1 reader types `text` as anything but a string.
bool is_yaml11_typed(std::string_view text) {
  // Only the boolean and null words begin with a letter, one of these ten.
  const char first = text[0];
  if (((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z')) &&
      std::string_view("yYnNtTfFoO").find(first) == std::string_view::npos) {
    return false;
  }
  return is_bool(text) || is_null(text) || is_int(text) || is_float(text) || is_timestamp(text);
}

/// Whether a YAML 1.2 reader types `text` as a number where a YAML 1.1
/// reader may not; its booleans, nulls and timestamps are among 1.1's.
bool is_yaml12_number(std::string_view text) {
  return is_yaml12_int(text) || is_yaml12_float(text);
}

}  // namespace

bool is_yaml_typed(std::string_view text) {
  if (text.empty()) return true;
  switch (text[0]) {
    case '<': return text == "<<";  // merge
    case '=': return text == "=";   // value
    case '!':
    case '&':
    case '*':
    case '~': return text.size() == 1;
    default: break;
  }
  return is_yaml11_typed(text) || is_yaml12_number(text);
}

}  // namespace kym::frontmatter_detail
