// UTF-8 decoding, Unicode White_Space and the reading of decimal literals
// past a double's range.
#include "core/text.h"

#include <unicode/uchar.h>

namespace kym {

// Picks the sequence length from the lead byte's range. A bare continuation byte, 0xC0 and 0xC1
// (which could only start overlong forms) and 0xF5 and above fall to the one-byte replacement. For
// example, C3 A9 has lead C3, so the length is 2 and the start is 0x03; then (0x03 << 6) | 0x29
// gives 0xE9, which is at least 0x80 and so valid.
Utf8Char decode_utf8(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) return {lead, 1, true};

  std::size_t length = 0;
  char32_t code_point = 0;
  char32_t min_value = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code_point = lead & 0x1F, min_value = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code_point = lead & 0x0F, min_value = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code_point = lead & 0x07, min_value = 0x10000;
  } else {
    return {0xFFFD, 1, false};
  }
  // A sequence cut off by the end of the text still advances only one byte, so callers never read
  // past the end.
  if (pos + length > text.size()) return {0xFFFD, 1, false};
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(pos + i);
    if ((next & 0xC0) != 0x80) return {0xFFFD, 1, false};
    code_point = (code_point << 6) | (next & 0x3F);
  }
  // Rejects overlong forms (E0 80 80 would give 0, below 0x800), values past U+10FFFF (F4 90 80 80
  // gives 0x110000) and UTF-16 surrogates.
  if (code_point < min_value || code_point > 0x10FFFF ||
      (code_point >= 0xD800 && code_point <= 0xDFFF)) {
    return {0xFFFD, 1, false};
  }
  return {code_point, length, true};
}

bool is_white_space(char32_t code_point) {
  // Fast path for ASCII: the space, and tab through carriage return (0x09 to 0x0D). Every other
  // code point, U+0085 included, goes to ICU.
  if (code_point < 0x80) {
    return code_point == ' ' || (code_point >= 0x09 && code_point <= 0x0D);
  }
  return u_isUWhiteSpace(static_cast<UChar32>(code_point)) != 0;
}

std::string_view trim_white_space_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Utf8Char ch = decode_utf8(text, pos);
    // An invalid byte stops the trim, so malformed bytes at the start are kept.
    if (!ch.valid || !is_white_space(ch.code_point)) break;
    pos += ch.length;
  }
  return text.substr(pos);
}

std::string_view trim_white_space_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = end - 1;
    // Step back to the lead byte of the last character (at most 3 continuation bytes).
    while (start > 0 && end - start < 4 && is_utf8_continuation(text[start])) {
      --start;
    }
    const Utf8Char ch = decode_utf8(text, start);
    // If the decoded character does not end exactly at `end`, the bytes stepped back over are not
    // one well-formed character (for example a stray continuation byte), and trimming stops there.
    if (!ch.valid || start + ch.length != end || !is_white_space(ch.code_point)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) {
  return trim_white_space_end(trim_white_space_start(text));
}

// `position` ends as the decimal exponent of the first nonzero digit. For "0.00012e-400", the
// three zeros after the point take it to -3 and the '1' to -4 (1.2e-4), so the total is -404,
// which is too small. For "123e308", the '2' and '3' raise it to 2, so the total is 310, which is
// too large.
bool decimal_literal_overflows(std::string_view text) {
  std::size_t i = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
  long long position = 0;  // decimal exponent of the first significant digit
  bool seen_significant = false;
  bool after_point = false;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    if (text[i] == '.') {
      after_point = true;
    } else if (!seen_significant) {
      seen_significant = text[i] != '0';
      if (after_point) --position;
    } else if (!after_point) {
      ++position;
    }
  }
  long long exponent = 0;
  if (i < text.size()) {
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    for (; i < text.size(); ++i) {
      // Accumulation stops once the value reaches 1e9, so long digit runs cannot overflow `long
      // long`; the remaining digits are still consumed.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (text[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  // A positive total means a magnitude of at least 10, which, for a literal already known to be
  // out of range, can only be too large.
  return position + exponent > 0;
}

}  // namespace kym
