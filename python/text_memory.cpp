// The block taken, touched once per page and freed, for `warm_text_memory`.
#include "python/text_memory.h"

#include <cstdlib>

namespace kym::py {
namespace {

// Room for the object header in front of the text, and its terminating zero.
constexpr std::size_t kStrHeaderBytes = 64;
// The smallest page size in use; larger pages are just written more than once.
constexpr std::size_t kPageBytes = 4096;

}  // namespace

void warm_text_memory(std::size_t text_bytes) noexcept {
  if (text_bytes < kWarmTextMinBytes || text_bytes > kWarmTextMaxBytes) return;
  const std::size_t size = text_bytes + kStrHeaderBytes;
  // Volatile writes: a block that is only written and freed may otherwise be
  // optimised away together with its allocation.
  auto* block = static_cast<volatile char*>(std::malloc(size));
  if (block == nullptr) return;
  for (std::size_t offset = 0; offset < size; offset += kPageBytes) block[offset] = 0;
  block[size - 1] = 0;
  std::free(const_cast<char*>(block));
}

}  // namespace kym::py
