// Option conversion: turns the caller's `vars`, `rules` and `modules`
// objects and the two source-map switches into the core's plain values,
// with the interpreter lock held and before any core work starts.
//
// One reader of plain Python data carries every type test, limit and
// failure text; it builds runtime values straight away for `vars` (the
// large option, read in one pass) and JSON values for the others, objects
// keeping their keys in byte order either way. It bounds its own nesting so
// that no input, self-referencing containers included, can exhaust the C
// stack. Every refusal raises a KymError; running out of memory raises
// MemoryError, and no C++ exception leaves a converter.
#pragma once

#include <Python.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/lint/diagnostic.h"
#include "core/loader.h"
#include "core/resolver.h"
#include "core/value.h"

namespace kym::py {

/// Containers nested inside one another that the plain-data conversion
/// accepts; deeper data is refused with the option's own error.
inline constexpr std::size_t kMaxPlainDataDepth = 128;
/// Entries of a `modules` table.
inline constexpr std::size_t kMaxModuleCount = 256;
/// Bytes of one `modules` entry, and of all entries together.
inline constexpr std::size_t kMaxModuleTableBytes = kMaxModuleBytes;
/// Bytes of memory that the values made from `vars` take (records, items,
/// entries, indexes and texts, as they are held), with what reading them
/// takes meanwhile; a long text, and a dict, list or tuple, that the data
/// refers to many times is made, and counted, once.
inline constexpr std::size_t kMaxVarsBytes = 1073741824;

/// The caller's variables: name to value.
using VarOverrides = kym::VarOverrides;

/// The converted `rules` option: the configured severities (every
/// configured id, rule or not) and the warning naming the ids that are not
/// lint rules, ready for the lint document.
struct RulesOption {
  RuleSeverities severities;
  std::optional<std::string> warning;
};

/// The two source-map switches of a compile.
struct SourceMapFlags {
  bool source_map = false;
  bool sources_content = false;
};

/// Converts plain Python data into a JSON value. On failure gives nothing
/// and sets `error` to the message (a Python exception raised while reading
/// the object is cleared and described there). Running out of memory, in
/// C++ or in the interpreter, throws `std::bad_alloc` once what was built
/// is released, for the caller's boundary to raise MemoryError.
std::optional<nlohmann::json> plain_data_to_json(PyObject* object, std::string& error);

/// "null", "boolean", "number", "string", "array" or "object".
std::string_view json_type_name(const nlohmann::json& value);

// Each converter gives nothing with the exception set: a KymError, or
// MemoryError when memory ran out; none lets a C++ exception leave.

/// `vars` (null or None: not given, an empty map). The values' records are
/// made in `store`, which must outlive them: the caller keeps it until the
/// core's work on them is done.
std::optional<VarOverrides> convert_vars_option(PyObject* vars, ValueStore& store);
/// `rules` (null or None: not given, no severities).
std::optional<RulesOption> convert_rules_option(PyObject* rules);
/// `modules`.
std::optional<ModuleSources> convert_modules_option(PyObject* modules);
/// Refuses `sources_content` without `source_map`. False with KymError set.
bool check_source_map_flags(const SourceMapFlags& flags);

/// Raises "modules exceeds maximum module count of {} ({} provided)".
void module_count_error(std::size_t count);

}  // namespace kym::py
