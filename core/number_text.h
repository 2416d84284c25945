// The text of the numbers a rendering shows most often, made in a small
// buffer of the caller's rather than appended to a string: integers below
// 2^53 in magnitude, and decimals below 2^31 in magnitude with at most six
// fractional digits. `fmt_number` writes these through here and any other
// number its own way; the evaluator calls here directly to write straight
// into its output. Every other number starts from `shortest_digits`, the
// one place that splits the shortest round-trip text into digits and point.
#pragma once

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace kym {

/// The shortest decimal digits that read back as a finite double, and where
/// the point goes: the value is 0.DIGITS times 10^point, with its sign.
struct ShortestDigits {
  bool negative = false;
  std::array<char, 17> digits{};
  std::size_t count = 0;
  int point = 0;

  std::string_view text() const { return std::string_view(digits.data(), count); }
};

/// `ShortestDigits` of a finite `x`, from the library's shortest scientific
/// text ("-d.ddde+x"), which has at most 17 digits.
inline ShortestDigits shortest_digits(double x) {
  char buffer[32];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::scientific);
  const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const std::size_t e = text.find('e');
  ShortestDigits shortest;
  shortest.negative = text.front() == '-';
  const std::size_t first = shortest.negative ? 1 : 0;
  for (const char c : text.substr(first, e - first)) {
    if (c != '.' && shortest.count < shortest.digits.size()) shortest.digits[shortest.count++] = c;
  }
  const char* exponent = text.data() + e + 1;
  if (*exponent == '+') ++exponent;
  std::from_chars(exponent, result.ptr, shortest.point);
  ++shortest.point;
  return shortest;
}
namespace number_text_detail {

constexpr std::array<std::uint32_t, 7> kPowersOfTen = {1, 10, 100, 1000, 10000, 100000, 1000000};

/// "00" to "99", two characters each.
constexpr std::array<char, 200> kDigitPairs = [] {
  std::array<char, 200> pairs{};
  for (std::size_t i = 0; i < 100; ++i) {
    pairs[2 * i] = static_cast<char>('0' + i / 10);
    pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();

/// Writes the decimal digits of `value`, at least `width` of them (with
/// leading zeros), so that they end at `end`; gives where they start.
[[gnu::always_inline]] inline char* digits_ending_at(char* end, std::uint64_t value,
                                                     std::size_t width = 1) {
  char* const last = end;
  while (value >= 100) {
    end -= 2;
    std::memcpy(end, &kDigitPairs[2 * (value % 100)], 2);
    value /= 100;
  }
  if (value >= 10) {
    end -= 2;
    std::memcpy(end, &kDigitPairs[2 * value], 2);
  } else {
    *--end = static_cast<char>('0' + value);
  }
  while (static_cast<std::size_t>(last - end) < width) *--end = '0';
  return end;
}

}  // namespace number_text_detail

/// Room a number's text takes here at most: a sign, 16 integer digits, or
/// 10 integer digits, a point and 6 fractional digits.
inline constexpr std::size_t kCommonNumberBytes = 24;

/// Writes the shortest decimal that reads back as `x`, with at least
/// `min_fraction_digits` and at most six fractional digits, so that it ends
/// at `end` (which has `kCommonNumberBytes` of room before it), when `x` is
/// below 2^31 in magnitude; gives where it starts, or null (nothing
/// written) when there is no such decimal. The sign is written, -0 as "-0".
///
/// Below 2^31 an ulp of `x` is at most 2^-22, so for `k` up to 6 the reals
/// that round to `x`, scaled by 10^k, lie within less than 1/4, and
/// x * 10^k (below 2^52, computed within 1/8) rounds to the one integer `d`
/// among them when there is one; `d / 10^k` (both exact) rounds as reading
/// the decimal back does, so it equals `x` exactly when `k` digits read
/// back as `x`. Trying `k` upwards finds the shortest, whose last digit is
/// not 0 (else a shorter one would have been found).
[[gnu::always_inline]] inline char* short_decimal_text(double x, char* end,
                                                       std::size_t min_fraction_digits) {
  using number_text_detail::digits_ending_at;
  using number_text_detail::kPowersOfTen;
  const double magnitude = std::fabs(x);
  if (!(magnitude < 2147483648.0)) return nullptr;  // NaN too
  for (std::size_t k = min_fraction_digits; k < kPowersOfTen.size(); ++k) {
    const auto scale = static_cast<double>(kPowersOfTen[k]);
    const double nearest = (magnitude * scale + 0x1p52) - 0x1p52;
    if (nearest / scale != magnitude) continue;
    const auto decimal = static_cast<std::uint64_t>(nearest);
    // Written backwards: the fraction, the point, the integer part, the sign.
    char* first = end;
    if (k > 0) {
      first = digits_ending_at(first, decimal % kPowersOfTen[k], k);
      *--first = '.';
    }
    first = digits_ending_at(first, decimal / kPowersOfTen[k]);
    if (std::signbit(x)) *--first = '-';
    return first;
  }
  return nullptr;
}

/// Writes the text of `x` so that it ends at `end`, which has
/// `kCommonNumberBytes` of room before it, and gives where it starts; null
/// (nothing written) for a number of another shape.
[[gnu::always_inline]] inline char* common_number_text(double x, char* end) {
  if (!(x > -0x1p53 && x < 0x1p53)) return nullptr;  // NaN too
  const auto integer = static_cast<std::int64_t>(x);
  if (static_cast<double>(integer) == x) {
    // -0 converts to 0 and is written so.
    char* first = number_text_detail::digits_ending_at(
        end, integer < 0 ? 0 - static_cast<std::uint64_t>(integer)
                         : static_cast<std::uint64_t>(integer));
    if (integer < 0) *--first = '-';
    return first;
  }
  // Not an integer, so no decimal without fractional digits reads back as it.
  return short_decimal_text(x, end, 1);
}

}  // namespace kym
