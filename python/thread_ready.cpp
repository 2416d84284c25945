// Readying the C++ runtime's per-thread block (see python/thread_ready.h).
#include "python/thread_ready.h"

#include <Python.h>

#include <cxxabi.h>
#include <cstddef>
#include <cstdlib>

namespace kym::py {
namespace {

// Larger than the runtime's block and than the C library's own table of a
// thread's blocks, and too large for the allocator's per-size caches: freed,
// it returns to the memory that any small request of the thread is served
// from.
constexpr std::size_t kProbeBytes = 4096;

}  // namespace

bool ready_thread() noexcept {
  // When a small block cannot be had, the runtime's allocation would fail
  // too and end the process: the call ends with MemoryError instead. Held in
  // a volatile so that the compiler, which may assume an allocation never
  // fails, keeps it.
  void* volatile probe = std::malloc(kProbeBytes);
  if (probe == nullptr) {
    PyErr_NoMemory();
    return false;
  }
  std::free(probe);
  // Called through a volatile pointer: the runtime declares the function
  // `const`, which would let the compiler drop the call, or move it before
  // the probe.
  abi::__cxa_eh_globals* (*volatile globals)() noexcept = &abi::__cxa_get_globals;
  static_cast<void>(globals());
  return true;
}

}  // namespace kym::py
