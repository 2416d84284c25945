// The guard around core work: releases the interpreter lock, runs the work,
// and re-acquires the lock on every path. No exception leaves. Memory running
// out in the core (an allocation failing, or a container asked for more than
// it can ever hold) aborts the work and is raised as MemoryError; any other
// abort (an internal fault, any other C++ exception) becomes the Internal
// outcome, with nothing of its description kept. The thread is ready to
// throw by then: the entry point that runs the guard readied it
// (python/thread_ready.h).
#pragma once

#include <Python.h>

#include <new>
#include <optional>
#include <stdexcept>
#include <utility>

#include "core/error.h"
#include "python/errors.h"

namespace kym::py {

/// What one guarded core call gives: the value, a `CoreError`, or no result
/// at all (empty), in which case `out_of_memory` tells why.
template <typename T>
struct CoreOutcome : std::optional<Result<T>> {
  bool out_of_memory = false;
};

/// Runs `work` (returning `Result<T>`) with the interpreter lock released.
/// `work` must not touch any Python object. Whatever `work` had built is
/// released as its exception unwinds, before the lock is taken again.
template <typename T, typename Work>
CoreOutcome<T> run_unlocked(Work&& work) noexcept {
  CoreOutcome<T> outcome;
  PyThreadState* state = PyEval_SaveThread();
  try {
    outcome.emplace(std::forward<Work>(work)());
  } catch (const std::bad_alloc&) {
    outcome.reset();
    outcome.out_of_memory = true;
  } catch (const std::length_error&) {
    outcome.reset();
    outcome.out_of_memory = true;
  } catch (...) {
    outcome.reset();
  }
  PyEval_RestoreThread(state);
  return outcome;
}

/// Raises the Python exception for an outcome without a result: MemoryError
/// when memory ran out, "kym::internal" otherwise.
template <typename T>
void raise_aborted(const CoreOutcome<T>& outcome) {
  if (outcome.out_of_memory) {
    PyErr_NoMemory();
  } else {
    internal_error();
  }
}

}  // namespace kym::py
