// The renderer's one trim: the white space at both ends of a text, found
// and charged to the compile's budget as the scan goes. Every text the
// renderer trims or scans for white space (a call's text, a message's
// content and role, the blank text between messages) goes through it, so
// a trim is never free, however often a loop repeats it, and a scan of a
// long text stops where the budget runs out instead of after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/budget.h"

namespace kym {

/// Most bytes a trim scans between two charges.
inline constexpr std::size_t kTrimChunkBytes = 65536;

/// `trim_charged` of any text, in chunks.
[[nodiscard]] bool trim_charged_in_chunks(CompileBudget& budget, std::string_view text,
                                          std::string_view& kept, std::uint64_t with);

/// `text` without the Unicode White_Space at either end, in `kept` (what
/// `trim_white_space` gives). Every byte scanned, the white space and the
/// byte that stops the scan at each end, is charged `kTrimmedByteBytes`
/// processed bytes, at least every `kTrimChunkBytes`; `with` processed
/// bytes of the caller's own (the text rendered anew, say) are added to the
/// first charge. False, `kept` unchanged, when the budget runs out: the
/// scan goes no further.
///
/// Most texts trimmed are a call's short text, with ASCII at both ends:
/// those are trimmed here, inline, and the rest in chunks.
[[nodiscard]] inline bool trim_charged(CompileBudget& budget, std::string_view text,
                                       std::string_view& kept, std::uint64_t with = 0) {
  const auto ascii_white_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  if (text.size() > kTrimChunkBytes) [[unlikely]]
    return trim_charged_in_chunks(budget, text, kept, with);
  std::size_t first = 0;
  std::size_t last = text.size();
  while (first < last && ascii_white_space(text[first])) ++first;
  while (last > first && ascii_white_space(text[last - 1])) --last;
  if (first < last && (static_cast<unsigned char>(text[first]) >= 0x80 ||
                       static_cast<unsigned char>(text[last - 1]) >= 0x80)) [[unlikely]]
    return trim_charged_in_chunks(budget, text, kept, with);
  // The white space, and the character that stops the scan at each end.
  const std::size_t scanned = text.size() - (last - first) + (first < last ? 2 : 0);
  if (!budget.process(with + kTrimmedByteBytes * scanned)) return false;
  kept = text.substr(first, last - first);
  return true;
}

}  // namespace kym
