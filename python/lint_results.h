// The lint result classes: `LintResult`, `LintFileReport` and
// `LintDiagnostic`, on the conventions of the other result classes (heap
// types named "quorvel.<Class>", made once per process; immutable, not
// subclassable, unhashable, == and != only against their own class,
// attributes computed afresh on each read, pickled through their
// constructor).
//
// A `LintResult` keeps the canonical lint document as its only store; its
// `files` builds new reports and diagnostics from it on every read. Reports
// and diagnostics hold plain copied fields, never Python objects.
#pragma once

#include <Python.h>

#include <nlohmann/json.hpp>

#include "python/py_ref.h"

namespace kym::py {

/// The type objects (borrowed; made on first use), or null with the
/// exception set.
PyObject* lint_diagnostic_type();
PyObject* lint_file_report_type();
PyObject* lint_result_type();

/// A new `LintResult` holding the canonical lint document unchanged (it is
/// escaped already), or null with the exception set.
PyRef wrap_lint_result(nlohmann::json&& document);

}  // namespace kym::py
