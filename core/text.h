// Small text helpers shared by the core: decoding one UTF-8 character,
// continuation bytes and character boundaries, Unicode White_Space trimming,
// and which side of a double's range an out-of-range decimal literal falls on.
//
// Sources reaching the core are UTF-8; these helpers still never read past the
// end of a malformed text: an invalid byte decodes as one byte on its own.
#pragma once

#include <cstddef>
#include <string_view>

namespace kym {

/// One decoded character: its code point and its length in bytes. An invalid
/// or truncated sequence decodes as U+FFFD with `valid` false and length 1.
struct Utf8Char {
  char32_t code_point = 0;
  std::size_t length = 1;
  bool valid = true;
};

/// Decodes the character that starts at byte `pos` (< text.size()).
Utf8Char decode_utf8(std::string_view text, std::size_t pos);

/// Whether a byte continues a UTF-8 sequence (10xxxxxx) rather than starting one.
inline bool is_utf8_continuation(char byte) {
  return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

/// Whether `pos` is 0, the text's length, or the first byte of a character.
inline bool is_char_boundary(std::string_view text, std::size_t pos) {
  if (pos == 0 || pos == text.size()) return true;
  if (pos > text.size()) return false;
  return !is_utf8_continuation(text[pos]);
}

/// The Unicode White_Space property.
bool is_white_space(char32_t code_point);

/// `text` without White_Space characters at either end.
std::string_view trim_white_space(std::string_view text);
std::string_view trim_white_space_start(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);

/// For a decimal literal (an optional sign, digits with at most one '.',
/// an optional exponent) that std::from_chars found out of a double's range:
/// whether it is too large, rather than too small (which reads as zero). The
/// three number grammars (template literals, frontmatter scalars and
/// `number()`) share this reading.
bool decimal_literal_overflows(std::string_view text);

}  // namespace kym
