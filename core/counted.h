// The one counted handle of the core, and the count it is used with.
//
// Every record that the core shares by reference (a value's text, list or
// map, a `@define` or `@block` body, a binding of a module's global frame,
// the index of those bindings) keeps its count inside itself, so a handle
// is one pointer and sharing costs no control block. `Counted` writes the
// copy, move, swap and release of such a pointer once; a small policy says
// what differs between records: where the count lies and what goes with the
// last reference (a chain of binding records, for one, is released without
// recursion however long it is).
//
// Records made once per module or per call, which no loop copies, are held
// by the standard library's `std::shared_ptr` instead.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if __has_include(<sys/single_threaded.h>)
#include <sys/single_threaded.h>
#define KYM_HAS_SINGLE_THREADED 1
#else
#define KYM_HAS_SINGLE_THREADED 0
#endif

namespace kym {

/// Whether the process has only ever had one thread, so that no count can
/// be touched by two at once and plain arithmetic will do (as the standard
/// library's own shared pointers do). Once a second thread starts it stays
/// false, and the thread's start orders everything done before it.
inline bool single_threaded() noexcept {
#if KYM_HAS_SINGLE_THREADED
  return __libc_single_threaded != 0;
#else
  return false;
#endif
}

/// The count of references kept inside a record. Any thread may change it
/// (a result holds values, and may go on another thread than its compile).
/// Every shared record is counted so, the bindings of one compile, which
/// never leave its thread, as well: plain counts there were no faster
/// (render_bench in a process with a second thread started, fastest of 10
/// runs, plain against atomic: BM_100000DefineCalls 10.37 ms against
/// 10.04 ms, BM_5000DefinesAfterA900KBValue 7.19 ms against 7.07 ms).
class RefCount {
 public:
  explicit RefCount(std::uint32_t start = 1) noexcept : refs_(start) {}
  RefCount(const RefCount&) = delete;
  RefCount& operator=(const RefCount&) = delete;

  /// Counts one more reference.
  void add() const noexcept {
    if (single_threaded()) {
      refs_.store(refs_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    } else {
      refs_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  /// Counts one reference fewer; true when it was the last.
  bool drop() const noexcept {
    std::uint32_t before;
    if (single_threaded()) {
      before = refs_.load(std::memory_order_relaxed);
      refs_.store(before - 1, std::memory_order_relaxed);
    } else {
      before = refs_.fetch_sub(1, std::memory_order_acq_rel);
    }
    return before == 1;
  }
  /// The references held now (exact only while no other thread holds one).
  std::uint32_t load() const noexcept { return refs_.load(std::memory_order_relaxed); }

 private:
  mutable std::atomic<std::uint32_t> refs_;
};

/// A counted reference to a `Policy::Object`, whose count lives in the
/// object. Copies count one more reference, moves none; the last reference
/// released lets the policy destroy the object. `Policy` provides
/// `retain(Object*)` (count one more) and `release(Object*)` (count one
/// fewer, destroying the object with the last), both noexcept.
/// `Align` is the handle's own alignment: 4 lets the syntax tree, whose
/// families are 4-byte aligned, hold one in place.
template <typename Policy, std::size_t Align = alignof(void*)>
class Counted {
 public:
  using Object = typename Policy::Object;

  Counted() noexcept { set(nullptr); }
  Counted(std::nullptr_t) noexcept { set(nullptr); }  // NOLINT: implicit by design
  Counted(const Counted& other) noexcept {
    set(other.get());
    if (Object* object = get()) Policy::retain(object);
  }
  Counted(Counted&& other) noexcept { set(other.release()); }
  Counted& operator=(Counted other) noexcept {
    swap(other);
    return *this;
  }
  ~Counted() {
    if (Object* object = get()) Policy::release(object);
  }

  /// Takes over one reference to `object` (none when it is null).
  static Counted adopt(Object* object) noexcept {
    Counted made;
    made.set(object);
    return made;
  }

  Object* get() const noexcept {
    Object* object;
    std::memcpy(&object, bytes_, sizeof object);
    return object;
  }
  Object& operator*() const noexcept { return *get(); }
  Object* operator->() const noexcept { return get(); }
  explicit operator bool() const noexcept { return get() != nullptr; }
  friend bool operator==(const Counted& a, const Counted& b) noexcept { return a.get() == b.get(); }

  /// Gives up the reference without releasing it.
  Object* release() noexcept {
    Object* const object = get();
    set(nullptr);
    return object;
  }
  void swap(Counted& other) noexcept {
    Object* const mine = get();
    set(other.get());
    other.set(mine);
  }

 private:
  void set(Object* object) noexcept { std::memcpy(bytes_, &object, sizeof object); }

  alignas(Align) unsigned char bytes_[sizeof(Object*)];
};

}  // namespace kym
