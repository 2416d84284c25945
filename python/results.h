// The compile and check result classes: `Span`, `Message`, `CheckResult` and
// `CompileResult`. Each is a heap type named "quorvel.<Class>", made once per
// process, whose instances hold plain C++ contents (no Python objects): they
// are immutable, not subclassable, unhashable, compare with == and != only
// against their own class, compute every attribute afresh, and pickle
// through their constructor.
//
// A `CompileResult` keeps the canonical compile document as its only store,
// so its attributes and its JSON forms always agree.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "python/py_ref.h"

namespace kym::py {

/// The type objects (borrowed; made on first use), or null with the
/// exception set.
PyObject* span_type();
PyObject* message_type();
PyObject* check_result_type();
PyObject* compile_result_type();

/// The values a `Span` holds.
struct SpanValues {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::optional<std::uint64_t> line;
  std::optional<std::uint64_t> column;

  bool operator==(const SpanValues&) const = default;
};

/// A new `Span`, or null with the exception set.
PyRef new_span(std::uint64_t offset, std::uint64_t length, std::optional<std::uint64_t> line,
               std::optional<std::uint64_t> column);
/// The values of `object` when it is a `Span`, else null (nothing is raised).
const SpanValues* span_values(PyObject* object);
/// A new `Message`, or null with the exception set.
PyRef new_message(std::string role, std::string content);
/// A new `CompileResult` holding `document`, or null with the exception set.
PyRef wrap_compile_result(nlohmann::json&& document);
/// A new `CheckResult` holding `warnings`, or null with the exception set.
PyRef wrap_check_result(std::vector<std::string>&& warnings);

/// Wire equality: same JSON kind and equal content; integers by value, floats
/// by IEEE equality, an integer never equal to a float; objects by key set.
bool wire_equal(const nlohmann::json& left, const nlohmann::json& right);

}  // namespace kym::py
