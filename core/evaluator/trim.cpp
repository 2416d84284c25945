// The charged trim. The text is scanned from each end in chunks cut at
// character boundaries, so that a chunk finds exactly what one scan of the
// whole text would; ASCII, which most texts start and end with, is tested a
// byte at a time and only other bytes are decoded.
#include "core/evaluator/trim.h"

#include <cstdint>
#include <utility>

#include "core/text.h"

namespace kym {

namespace {

bool is_ascii_white_space(unsigned char byte) {
  return byte == ' ' || (byte >= '\t' && byte <= '\r');
}

/// Where the white space from `pos` ends, looking no further than `stop`
/// (the end of the text, or a byte that starts no character's tail).
std::size_t white_space_end(std::string_view text, std::size_t pos, std::size_t stop) {
  while (pos < stop) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      if (!is_ascii_white_space(byte)) break;
      ++pos;
      continue;
    }
    const Utf8Char ch = decode_utf8(text, pos);
    if (!ch.valid || !is_white_space(ch.code_point)) break;
    pos += ch.length;
  }
  return pos;
}

/// Where the white space before `end` starts, looking no further back than
/// `floor` (the start of what is kept, or a byte that starts no character's
/// tail).
std::size_t white_space_start(std::string_view text, std::size_t floor, std::size_t end) {
  while (end > floor) {
    const auto byte = static_cast<unsigned char>(text[end - 1]);
    if (byte < 0x80) {
      if (!is_ascii_white_space(byte)) break;
      --end;
      continue;
    }
    // Back to the lead byte of the last character (at most 3 continuation bytes).
    std::size_t start = end - 1;
    while (start > floor && end - start < 4 && is_utf8_continuation(text[start])) --start;
    const Utf8Char ch = decode_utf8(text, start);
    if (!ch.valid || start + ch.length != end || !is_white_space(ch.code_point)) break;
    end = start;
  }
  return end;
}

/// The end of the chunk that starts at `pos`, moved on past a character's tail.
std::size_t chunk_end(std::string_view text, std::size_t pos) {
  if (text.size() - pos <= kTrimChunkBytes) return text.size();
  std::size_t stop = pos + kTrimChunkBytes;
  while (stop < text.size() && is_utf8_continuation(text[stop])) ++stop;
  return stop;
}

/// The start of the chunk that ends at `end`, moved back before a character's tail.
std::size_t chunk_start(std::string_view text, std::size_t first, std::size_t end) {
  if (end - first <= kTrimChunkBytes) return first;
  std::size_t floor = end - kTrimChunkBytes;
  while (floor > first && is_utf8_continuation(text[floor])) --floor;
  return floor;
}

}  // namespace

bool trim_charged_in_chunks(CompileBudget& budget, std::string_view text, std::string_view& kept,
                            std::uint64_t with) {
  // Bytes scanned and not yet charged: a whole chunk of white space is
  // charged before the next is read, the rest once both ends are found.
  std::uint64_t scanned = 0;
  const auto charge = [&] {
    const bool paid = budget.process(std::exchange(with, 0) + kTrimmedByteBytes * scanned);
    scanned = 0;
    return paid;
  };
  std::size_t first = 0;
  while (first < text.size()) {
    const std::size_t from = first;
    const std::size_t stop = chunk_end(text, first);
    first = white_space_end(text, first, stop);
    if (first < stop) {
      scanned += first - from + 1;
      break;
    }
    scanned += stop - from;
    if (first == text.size()) break;
    if (!charge()) return false;
  }
  std::size_t last = text.size();
  while (last > first) {
    const std::size_t to = last;
    const std::size_t floor = chunk_start(text, first, last);
    last = white_space_start(text, floor, last);
    if (last > floor) {
      scanned += to - last + 1;
      break;
    }
    scanned += to - floor;
    if (last == first) break;
    if (!charge()) return false;
  }
  if (!charge()) return false;
  kept = text.substr(first, last - first);
  return true;
}

}  // namespace kym
