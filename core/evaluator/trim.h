// The renderer's one trim: the white space at both ends of a text, found
// and charged to the compile's budget as the scan goes. Every text the
// renderer trims or scans for white space (a call's text, a message's
// content and role, the blank text between messages) goes through it, so
// a trim is never free, however often a loop repeats it, and a scan of a
// long text stops where the budget runs out instead of after it.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/budget.h"

namespace kym {

/// Most bytes a trim scans between two charges.
inline constexpr std::size_t kTrimChunkBytes = 65536;

/// `text` without the Unicode White_Space at either end, in `kept` (what
/// `trim_white_space` gives). Every byte scanned, the white space and the
/// byte that stops the scan at each end, is charged `kTrimmedByteBytes`
/// processed bytes, at least every `kTrimChunkBytes`. False, `kept`
/// unchanged, when the budget runs out: the scan goes no further.
[[nodiscard]] bool trim_charged(CompileBudget& budget, std::string_view text,
                                std::string_view& kept);

}  // namespace kym
