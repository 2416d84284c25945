// KymError and the mapping of core errors onto it. Every message and hint
// leaves through `escape_control_chars`; spans get their line and column from
// the error's own labelled source, never from the caller's text.
#include "python/errors.h"

#include <array>
#include <cstdint>
#include <utility>

#include "python/once.h"
#include "python/results.h"

namespace kym::py {
namespace {

constexpr const char* kKymErrorName = "_quorvel.KymError";
constexpr const char* kKymErrorDoc =
    "Raised for every KYM compilation failure.\n"
    "\n"
    "Carries structured attributes: `code` (str), `message` (str), `help` (str | None),\n"
    "and `span` (Span | None). `str(err) == err.message`.";

OnceObject g_kym_error;

// What the binding adds to each kind: its hint template (empty for none;
// each "{}" is filled from the error's payload) and whether its span shows.
struct KindMapping {
  CoreError::Kind kind;
  std::string_view hint;
  bool located;
};

// One row per kind, in kind order (checked below, as the core checks its own).
constexpr std::array<KindMapping, kErrorKindCount> kKindMappings{{
    {CoreError::Syntax, "", true},
    {CoreError::UndefinedVar, "define '{}' in frontmatter or imports", true},
    {CoreError::UndefinedFn, "define '{}' with @define or import it", true},
    {CoreError::Arity,
     "check the call site \u2014 '{}' requires a different number of arguments than were "
     "provided{}",
     true},
    {CoreError::Builtin, "", true},
    {CoreError::TypeError,
     "@for loops require an array value; valid types are arrays (e.g. [1, 2, 3])", true},
    {CoreError::TypeMismatch,
     "left side is {}, right side is {}; compare against a {} literal, use '@if x:' for "
     "truthiness, or pass a string with '--set-string KEY=VALUE'",
     true},
    {CoreError::CircularImport,
     "check your import graph for cycles; A imports B imports A is not allowed", true},
    {CoreError::FileNotFound, "check the file path and ensure the file exists", true},
    {CoreError::Import, "", true},
    {CoreError::NameCollision, "", true},
    {CoreError::NotKym, "use .kym extension or add 'type: kym' to frontmatter", false},
    {CoreError::Io, "", false},
    {CoreError::ResourceLimit, "", false},
    {CoreError::Yaml, "", false},
    {CoreError::Json, "", false},
    {CoreError::InvalidVars, "vars file must be a JSON object mapping variable names to values",
     false},
    {CoreError::VarConflict,
     "--set coerces the value (bool/number/null/array/string); --set-string always passes a "
     "string \u2014 keep the flag whose semantics you want and drop the other",
     false},
    {CoreError::ModuleNotFound,
     "add the module to `options.modules` (WASM / napi / Python) or switch to the native "
     "backend for filesystem-backed imports",
     true},
    {CoreError::Recursion,
     "KYM does not support recursive functions; restructure using @for loops or multiple "
     "@define blocks",
     true},
    {CoreError::Export, "", true},
    {CoreError::Extends, "", true},
    {CoreError::MixedContent,
     "move all text and interpolations inside @message blocks, or remove the @message blocks "
     "to use plain markdown mode",
     true},
    {CoreError::ExpectedMarkdown, "", false},
    {CoreError::ExpectedMessages, "", false},
    {CoreError::FormatterInvariant,
     "this indicates a bug in `kym fmt` itself; please file an issue", false},
}};

constexpr bool mappings_in_kind_order() {
  for (std::size_t i = 0; i < kKindMappings.size(); ++i) {
    if (kind_index(kKindMappings[i].kind) != i) return false;
  }
  return true;
}
static_assert(mappings_in_kind_order(), "kKindMappings must list the kinds in enum order");

// `format` with each "{}" replaced by the next of `values`, in order.
std::string fill_placeholders(std::string_view format,
                              std::initializer_list<std::string_view> values) {
  std::string out;
  out.reserve(format.size() + 32);
  auto next = values.begin();
  for (std::size_t pos = 0; pos < format.size();) {
    if (format.compare(pos, 2, "{}") == 0 && next != values.end()) {
      out += *next++;
      pos += 2;
    } else {
      out += format[pos++];
    }
  }
  return out;
}

PyObject* create_kym_error_type() {
  PyObject* type = PyErr_NewExceptionWithDoc(kKymErrorName, kKymErrorDoc, PyExc_Exception, nullptr);
  if (type == nullptr) {
    const std::string cause = take_exception_text();
    PyErr_Format(PyExc_RuntimeError, "Failed to initialize new exception type.\n%s", cause.c_str());
  }
  return type;
}

// Sets one attribute of a new instance; a failure is skipped.
void set_attribute(PyObject* instance, const char* name, PyObject* value) {
  if (value == nullptr || PyObject_SetAttrString(instance, name, value) < 0) PyErr_Clear();
}

// Raises a KymError instance with its attributes. `help`, `span` and
// `source` may be null (None).
void raise_kym_error(std::string_view code, std::string_view message, const std::string* help,
                     PyObject* span, const std::string* source) {
  PyObject* type = kym_error_type();
  if (type == nullptr) return;
  PyRef message_text = py_text(message);
  if (!message_text) return;
  PyRef instance(PyObject_CallFunctionObjArgs(type, message_text.get(), nullptr));
  if (!instance) return;
  PyRef code_text = py_text(code);
  set_attribute(instance.get(), "code", code_text.get());
  set_attribute(instance.get(), "message", message_text.get());
  PyRef help_text = help != nullptr ? py_text(*help) : PyRef::borrow(Py_None);
  set_attribute(instance.get(), "help", help_text.get());
  set_attribute(instance.get(), "span", span != nullptr ? span : Py_None);
  PyRef source_text = source != nullptr ? py_text(*source) : PyRef::borrow(Py_None);
  set_attribute(instance.get(), "source", source_text.get());
  PyErr_SetObject(type, instance.get());
}

// The `Span` of a located error, or null (None) when it has none or the
// object cannot be made.
PyRef error_span(const CoreError& error) {
  if (!is_located_kind(error.kind) || !error.span) return PyRef();
  std::optional<LineColumn> position;
  // The span counts the bytes left out before the source's text (a byte
  // order mark), which are no column of its first line.
  if (error.source && error.span->offset >= error.source->head) {
    position = line_column_at(error.source->text, error.span->offset - error.source->head);
  }
  std::optional<std::uint64_t> line;
  std::optional<std::uint64_t> column;
  if (position) {
    line = position->line;
    column = position->column;
  }
  PyRef span = new_span(error.span->offset, error.span->length, line, column);
  if (!span) PyErr_Clear();
  return span;
}

PyRef json_to_py(const nlohmann::json& value);

PyRef json_object_to_py(const nlohmann::json& value) {
  PyRef dict(PyDict_New());
  if (!dict) return PyRef();
  for (auto member = value.cbegin(); member != value.cend(); ++member) {
    PyRef key = py_text(member.key());
    if (!key) return PyRef();
    PyRef item = json_to_py(member.value());
    if (!item) return PyRef();
    if (PyDict_SetItem(dict.get(), key.get(), item.get()) < 0) return PyRef();
  }
  return dict;
}

PyRef json_array_to_py(const nlohmann::json& value) {
  PyRef list(PyList_New(static_cast<Py_ssize_t>(value.size())));
  if (!list) return PyRef();
  Py_ssize_t index = 0;
  for (const nlohmann::json& element : value) {
    PyRef item = json_to_py(element);
    if (!item) return PyRef();
    if (PyList_SetItem(list.get(), index++, item.release()) < 0) return PyRef();
  }
  return list;
}

// `value_to_py` without the error mapping: null with a Python exception.
PyRef json_to_py(const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::boolean: return PyRef::borrow(value.get<bool>() ? Py_True : Py_False);
    case Type::number_unsigned:
      return PyRef(PyLong_FromUnsignedLongLong(value.get<std::uint64_t>()));
    case Type::number_integer: return PyRef(PyLong_FromLongLong(value.get<std::int64_t>()));
    case Type::number_float: return PyRef(PyFloat_FromDouble(value.get<double>()));
    case Type::string: return py_text(value.get_ref<const std::string&>());
    case Type::array: return json_array_to_py(value);
    case Type::object: return json_object_to_py(value);
    case Type::null:
    case Type::binary:
    case Type::discarded: break;
  }
  return PyRef::borrow(Py_None);
}

}  // namespace

PyObject* kym_error_type() { return g_kym_error.get(create_kym_error_type); }

void make_kym_error(std::string_view code, std::string_view message) {
  raise_kym_error(code, message, nullptr, nullptr, nullptr);
}

void invalid_options_error(std::string_view message) {
  make_kym_error(kInvalidOptionsCode, message);
}

void resource_limit_error(std::string_view message) { make_kym_error(kResourceLimitCode, message); }

void internal_error() { make_kym_error(kInternalCode, kInternalMessage); }

void core_error_to_kym_error(CoreError&& error) {
  const CoreError consumed = std::move(error);
  const std::string code = error_code(consumed.kind);
  const std::string message = escape_control_chars(core_error_message(consumed));
  const std::optional<std::string> help = error_hint(consumed);
  PyRef span = error_span(consumed);
  // A span is read in the source that the error names; an error located in
  // an imported module or an @extends parent says which one that is.
  const std::string* source = span && consumed.source ? &consumed.source->name : nullptr;
  raise_kym_error(code, message, help ? &*help : nullptr, span.get(), source);
}

PyRef value_to_py(const nlohmann::json& value) {
  // Containers recurse; nesting is bounded by what a result can hold (the
  // plain-data conversion refuses deeper input), so the depth stays small.
  PyRef result = json_to_py(value);
  if (!result) serialization_error();
  return result;
}

void serialization_error() {
  const std::string cause = take_exception_text();
  make_kym_error(kInternalCode, "failed to serialize result: " + cause);
}

std::string error_code(CoreError::Kind kind) {
  std::string code = "kym::";
  code += kind_name(kind);
  return code;
}

bool is_located_kind(CoreError::Kind kind) { return kKindMappings[kind_index(kind)].located; }

std::optional<std::string> error_hint(const CoreError& error) {
  const std::string_view format = kKindMappings[kind_index(error.kind)].hint;
  if (format.empty()) return std::nullopt;
  std::string hint;
  switch (error.kind) {
    case CoreError::UndefinedVar:
    case CoreError::UndefinedFn: hint = fill_placeholders(format, {error.message}); break;
    case CoreError::Arity:
      hint = fill_placeholders(format, {error.name, error.signature_note});
      break;
    case CoreError::TypeMismatch:
      hint = fill_placeholders(format, {error.left, error.right, error.left});
      break;
    default: hint = std::string(format); break;
  }
  return escape_control_chars(std::move(hint));
}

std::optional<LineColumn> line_column_at(std::string_view text, std::size_t offset) {
  if (offset > text.size()) return std::nullopt;
  if (offset < text.size() && (static_cast<unsigned char>(text[offset]) & 0xC0) == 0x80) {
    return std::nullopt;
  }
  LineColumn position;
  for (std::size_t pos = 0; pos < offset; ++pos) {
    const unsigned char byte = static_cast<unsigned char>(text[pos]);
    if (byte == '\n') {
      ++position.line;
      position.column = 1;
    } else if ((byte & 0xC0) != 0x80) {
      ++position.column;
    }
  }
  return position;
}

}  // namespace kym::py
