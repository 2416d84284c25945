// Owned references to Python objects, and the few helpers every file of the
// extension shares: UTF-8 text in and out, the wrong-type error, notes on the
// pending exception, and the wrapper that keeps C++ exceptions from ever
// crossing into the interpreter.
//
// Everything here runs with the interpreter lock held and uses CPython's
// stable ABI only (the build defines Py_LIMITED_API).
#pragma once

#include <Python.h>

#include <cstddef>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "python/thread_ready.h"

namespace kym::py {

/// An owned (strong) reference; releases it when destroyed. Null is allowed.
class PyRef {
 public:
  PyRef() = default;
  /// Takes over a new reference (may be null).
  explicit PyRef(PyObject* owned) noexcept : object_(owned) {}
  PyRef(PyRef&& other) noexcept : object_(other.release()) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { Py_XDECREF(object_); }

  /// A new reference to a borrowed object.
  static PyRef borrow(PyObject* borrowed) noexcept {
    Py_XINCREF(borrowed);
    return PyRef(borrowed);
  }

  PyObject* get() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }
  /// Gives up ownership; the caller now owns the reference.
  PyObject* release() noexcept { return std::exchange(object_, nullptr); }
  void reset(PyObject* owned = nullptr) noexcept {
    PyObject* old = std::exchange(object_, owned);
    Py_XDECREF(old);
  }

 private:
  PyObject* object_ = nullptr;
};

/// A new `str` from UTF-8 text, or null with the exception set.
PyRef py_text(std::string_view text);

/// A new list of `str` from `texts`, or null with the exception set.
PyRef text_list(const std::vector<std::string>& texts);

/// The UTF-8 text of a `str` (subclasses included), or nothing with the
/// exception set (Python's own encoding error for lone surrogates).
std::optional<std::string_view> utf8_view(PyObject* text);

/// The `__name__` of `type` ("unknown" when it cannot be read; never fails).
std::string type_name(PyTypeObject* type);

/// "'{}' object is not an instance of '{}'" for `value`, or
/// "'None' is not an instance of '{}'" when it is None.
std::string wrong_type_text(PyObject* value, std::string_view expected);
/// Sets TypeError with `wrong_type_text`.
void set_wrong_type_error(PyObject* value, std::string_view expected);

/// Adds the note "while processing '{}'" to the pending exception; a
/// failure to add it is ignored and the original exception stays set.
void add_parameter_note(std::string_view parameter);

/// The text of the pending exception ("TypeName: message"), clearing it.
std::string take_exception_text();

/// Whether the pending exception is one a conversion may describe in its
/// own error: an `Exception`. Anything else (KeyboardInterrupt, SystemExit,
/// GeneratorExit, ...) must reach the caller as it was raised.
bool pending_exception_is_ordinary();

/// Asks `container` for its length, as `list()` and the other built-in
/// constructors do before they read one: false, with the exception pending,
/// when its `__len__` raises anything but a TypeError (which, like a
/// container without a length, lets the read go on).
bool length_allows_reading(PyObject* container);

/// Thrown, with the Python exception set, to end a conversion at once and
/// leave that exception for the caller as it is; the boundary keeps it.
struct PythonErrorRaised {};

/// Sets the exception for a C++ exception caught at the boundary:
/// MemoryError for `std::bad_alloc` and `std::length_error` (memory running
/// out, or a container asked for more than it can hold), "kym::internal" for
/// anything else; for `PythonErrorRaised` the pending exception stays.
void set_error_for_cpp_exception() noexcept;

/// Runs `body` (returning an owned PyObject* or null with the exception set)
/// and turns any C++ exception into a Python one. Every entry point of the
/// extension goes through this, so no C++ exception reaches the interpreter,
/// and the thread is made ready for exceptions first (python/thread_ready.h).
template <typename Body>
PyObject* entry_point(Body&& body) noexcept {
  if (!ready_thread()) return nullptr;
  try {
    return body();
  } catch (...) {
    set_error_for_cpp_exception();
    return nullptr;
  }
}

/// `entry_point` for the slots that report failure as -1.
template <typename Body>
int entry_point_status(Body&& body) noexcept {
  if (!ready_thread()) return -1;
  try {
    return body();
  } catch (...) {
    set_error_for_cpp_exception();
    return -1;
  }
}

}  // namespace kym::py
