// Memory for a large `str` that the binding is about to make. A `str` is
// made with the interpreter lock held, by copying its text into a block taken
// from the C allocator. When the results of earlier calls are still alive,
// that block is fresh from the system, and its first writes (a page fault per
// page, each page zeroed by the kernel) then happen under the lock, where
// they serialise threads that could otherwise run in parallel.
//
// An allocator gives a thread the block it has just freed for its next
// request of about the same size, so taking such a block, making its pages
// resident and freeing it again, with the lock released, moves that cost out
// of the locked part. This changes nothing but timing: when the
// block is taken by something else in between, the `str` is made as before.
#pragma once

#include <cstddef>

namespace kym::py {

/// Below this many bytes of text the few pages of a `str` are not worth it.
inline constexpr std::size_t kWarmTextMinBytes = 64 * 1024;
/// Above this, an output's own buffers are large enough that glibc hands
/// freed memory back to the system between calls, so a block readied here
/// is faulted in anew on every call without the `str` gaining from it (a
/// 10 MB output: 5,000 page faults a call, and four times the time of a
/// compile that never reads `.output`).
inline constexpr std::size_t kWarmTextMaxBytes = 1024 * 1024;

/// Makes the memory of a `str` holding `text_bytes` bytes of text, made next
/// on this thread, resident ahead of time. Must run with the lock released;
/// does nothing outside [kWarmTextMinBytes, kWarmTextMaxBytes]. Never fails.
void warm_text_memory(std::size_t text_bytes) noexcept;

}  // namespace kym::py
