// The block taken, made resident and freed, for `warm_text_memory`.
#include "python/text_memory.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

namespace kym::py {
namespace {

// Room for the object header in front of the text, and its terminating zero.
constexpr std::size_t kStrHeaderBytes = 64;
// The smallest page size in use; larger pages are just written more than once.
constexpr std::size_t kPageBytes = 4096;

// Writes once into each page of the `size` bytes from `begin`. Volatile writes: a block that
// is only written and freed may otherwise be optimised away together with its
// allocation.
void touch_pages(volatile char* begin, std::size_t size) noexcept {
  for (std::size_t offset = 0; offset < size; offset += kPageBytes) begin[offset] = 0;
  if (size > 0) begin[size - 1] = 0;
}

// Makes the whole pages inside [begin, end) resident in one system call, which
// costs less than a fault per page; false when the system has no such call.
bool populate_pages(char* begin, char* end) noexcept {
#ifdef MADV_POPULATE_WRITE
  const auto first = (reinterpret_cast<std::uintptr_t>(begin) + kPageBytes - 1) & ~(kPageBytes - 1);
  const auto last = reinterpret_cast<std::uintptr_t>(end) & ~(kPageBytes - 1);
  if (first >= last) return false;
  if (madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE) != 0) return false;
  // The partial pages at both ends.
  touch_pages(begin, 1);
  touch_pages(end - 1, 1);
  return true;
#else
  (void)begin;
  (void)end;
  return false;
#endif
}

}  // namespace

void warm_text_memory(std::size_t text_bytes) noexcept {
  if (text_bytes < kWarmTextMinBytes || text_bytes > kWarmTextMaxBytes) return;
  const std::size_t size = text_bytes + kStrHeaderBytes;
  char* block = static_cast<char*>(std::malloc(size));
  if (block == nullptr) return;
  if (!populate_pages(block, block + size)) touch_pages(block, size);
  std::free(block);
}

}  // namespace kym::py
