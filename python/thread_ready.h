// Per-thread state that the C++ runtime allocates on its first use in a
// thread, made ready at the entry of every call, before the call has taken
// any memory.
//
// The extension is loaded with `dlopen`, and the C++ runtime with it, so the
// runtime's thread-local block (the exception globals that every throw and
// catch update, and `std::call_once`'s slots) is dynamic TLS: the C library
// allocates it in each thread at its first use, and ends the process when
// that allocation fails. A thread's first throw is often the
// `std::bad_alloc` of memory running out, just when that allocation fails
// too. Neither the extension nor the core has thread-local variables of its
// own, and the other libraries they load (ICU, libyaml, libgcc) have no
// thread-local block.
#pragma once

namespace kym::py {

/// Allocates this thread's runtime block when it has none yet. False, with
/// MemoryError set, when memory has run out already: the call must end
/// before doing anything else.
bool ready_thread() noexcept;

}  // namespace kym::py
