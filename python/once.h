// A Python object created once per process on first use and then only read:
// the exception class and the result types. Safe when several threads need
// it at once: a thread that finds the creation under way waits with the
// interpreter lock released, so the creating thread can always finish.
#pragma once

#include <Python.h>

#include <atomic>
#include <mutex>

namespace kym::py {

class OnceObject {
 public:
  /// The object, made by `create` (a new reference, or null with the
  /// exception set) on the first successful call. The result is borrowed:
  /// the object lives for the rest of the process.
  template <typename Create>
  PyObject* get(Create&& create) {
    if (PyObject* made = object_.load(std::memory_order_acquire)) return made;
    if (!mutex_.try_lock()) {
      Py_BEGIN_ALLOW_THREADS mutex_.lock();
      Py_END_ALLOW_THREADS
    }
    std::lock_guard<std::mutex> hold(mutex_, std::adopt_lock);
    if (PyObject* made = object_.load(std::memory_order_acquire)) return made;
    PyObject* made = create();
    if (made != nullptr) object_.store(made, std::memory_order_release);
    return made;
  }

 private:
  std::atomic<PyObject*> object_{nullptr};
  std::mutex mutex_;
};

}  // namespace kym::py
