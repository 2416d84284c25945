// Error mapping: the one exception class `KymError` and every way the
// binding raises it, including the mapping of a core error onto its public
// code, escaped message, hint, span and the name of the source that the span
// is in. Also `value_to_py`, which turns a JSON value into plain Python
// objects and raises "kym::internal" when the interpreter cannot make them.
//
// The pure parts of the mapping (codes, hints, line and column) are plain
// functions so that they can be read and checked without an interpreter.
#pragma once

#include <Python.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "python/py_ref.h"

namespace kym::py {

inline constexpr std::string_view kInvalidOptionsCode = "kym::invalid_options";
inline constexpr std::string_view kResourceLimitCode = "kym::resource_limit";
inline constexpr std::string_view kInternalCode = "kym::internal";
inline constexpr std::string_view kInternalMessage = "internal compiler error";

/// The class `_quorvel.KymError` (borrowed; made on first use), or null
/// with the exception set.
PyObject* kym_error_type();

/// Raises a KymError with `code` and `message`; `help`, `span` and
/// `source` None.
void make_kym_error(std::string_view code, std::string_view message);
/// Raises "kym::invalid_options" with `message`.
void invalid_options_error(std::string_view message);
/// Raises "kym::resource_limit" with `message`.
void resource_limit_error(std::string_view message);
/// Raises "kym::internal" "internal compiler error".
void internal_error();
/// Raises the KymError of a core error: code, escaped message and hint,
/// span, and the display name of the source the span is in.
void core_error_to_kym_error(CoreError&& error);

/// The plain Python object equal to `value`, or null with a KymError
/// "kym::internal" "failed to serialize result: {}" set.
PyRef value_to_py(const nlohmann::json& value);
/// Raises the KymError of `value_to_py` for the pending Python exception.
void serialization_error();

// ---- The pure mapping --------------------------------------------------------

/// "kym::" followed by the kind's snake-case name.
std::string error_code(CoreError::Kind kind);
/// The hint of the error's kind with its placeholders filled and escaped,
/// or nothing for the kinds without a hint.
std::optional<std::string> error_hint(const CoreError& error);
/// Whether errors of `kind` expose their span.
bool is_located_kind(CoreError::Kind kind);

/// A 1-based line and column (in Unicode scalar values).
struct LineColumn {
  std::size_t line = 1;
  std::size_t column = 1;
};
/// The line and column of `offset` in `text`, or nothing when the offset
/// lies past the end or inside a character.
std::optional<LineColumn> line_column_at(std::string_view text, std::size_t offset);

}  // namespace kym::py
