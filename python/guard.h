// The guard around core work: releases the interpreter lock, runs the work,
// and re-acquires the lock on every path. An abort of the core (an internal
// fault, memory exhaustion, or any other C++ exception) becomes the Internal
// outcome, with nothing of its description kept; no exception leaves.
#pragma once

#include <Python.h>

#include <optional>
#include <utility>

#include "core/error.h"

namespace kym::py {

/// What one guarded core call gives: the value, a `CoreError`, or Internal
/// (no result at all).
template <typename T>
using CoreOutcome = std::optional<Result<T>>;

/// Runs `work` (returning `Result<T>`) with the interpreter lock released.
/// `work` must not touch any Python object.
template <typename T, typename Work>
CoreOutcome<T> run_unlocked(Work&& work) noexcept {
  CoreOutcome<T> outcome;
  PyThreadState* state = PyEval_SaveThread();
  try {
    outcome.emplace(std::forward<Work>(work)());
  } catch (...) {
    outcome.reset();
  }
  PyEval_RestoreThread(state);
  return outcome;
}

}  // namespace kym::py
