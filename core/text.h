// Small text helpers shared by the core: decoding one UTF-8 character,
// continuation bytes and character boundaries, Unicode White_Space trimming,
// and which side of a double's range an out-of-range decimal literal falls on.
//
// Sources reaching the core are UTF-8; these helpers still never read past the
// end of a malformed text: an invalid byte decodes as one byte on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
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

/// Equality of two texts that are usually short (names, object keys): a
/// length check, then a few (possibly overlapping) word-sized loads instead
/// of a library call.
inline bool same_short_text(std::string_view a, std::string_view b) {
  const auto load64 = [](const char* bytes) {
    std::uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    return word;
  };
  const auto load32 = [](const char* bytes) {
    std::uint32_t word;
    std::memcpy(&word, bytes, sizeof word);
    return word;
  };
  const std::size_t size = a.size();
  if (size != b.size()) return false;
  const char* const x = a.data();
  const char* const y = b.data();
  if (size >= 8) {
    for (std::size_t at = 0; at + 8 < size; at += 8) {
      if (load64(x + at) != load64(y + at)) return false;
    }
    return load64(x + size - 8) == load64(y + size - 8);
  }
  if (size >= 4) return load32(x) == load32(y) && load32(x + size - 4) == load32(y + size - 4);
  if (size == 0) return true;
  return x[0] == y[0] && x[size / 2] == y[size / 2] && x[size - 1] == y[size - 1];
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
