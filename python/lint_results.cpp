// `LintDiagnostic`, `LintFileReport` and `LintResult`. The first two hold
// plain copied fields; `LintResult` holds one JSON value, the canonical lint
// document, and reads every attribute from it leniently, since a caller may
// construct one from arbitrary plain data. Its constructor escapes the free
// texts of that data as the core escapes them, so a document that came from
// a lint function (or from `to_dict()`) is stored unchanged.
#include "python/lint_results.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/debug_form.h"
#include "core/error.h"
#include "python/arguments.h"
#include "python/fix_edits.h"
#include "python/json_members.h"
#include "python/once.h"
#include "python/options.h"
#include "python/result_class.h"
#include "python/results.h"

namespace kym::py {
namespace {

using Json = nlohmann::json;

// The three type objects, each filled by the matching accessor near the end of the file
// (`lint_diagnostic_type` and so on), which hands `get` a lambda that builds the type.
OnceObject g_lint_diagnostic_type;
OnceObject g_lint_file_report_type;
OnceObject g_lint_result_type;

// JSON-style words for the reprs, so a repr reads `fixable=false` rather than Python's `False`.
const char* bool_text(bool value) { return value ? "true" : "false"; }

// An absent text gives None. Otherwise a new `str` is built from the stored copy on each call.
PyRef optional_text_to_py(const std::optional<std::string>& text) {
  return text ? py_text(*text) : PyRef::borrow(Py_None);
}

// A `str` parameter that may also be None (absent). False on error.
bool optional_text_argument(PyObject* value, std::string_view parameter,
                            std::optional<std::string>& out) {
  // `nullptr` means the parameter was not passed, and None is treated the same way: `out` keeps
  // whatever it held, which is `nullopt` at every call site here.
  if (value == nullptr || value == Py_None) return true;
  // `text_argument` gives `nullopt` after setting an error, so whether `out` holds a value is also
  // the success flag.
  out = text_argument(value, parameter);
  return out.has_value();
}

// ---- LintDiagnostic --------------------------------------------------------------

struct DiagnosticData {
  // The constructor requires rule, severity and message; the other members are optional and start
  // out absent or false.
  std::string rule;
  std::string severity;
  std::string message;
  // Absent means Python None and JSON null; an empty string is a present help text.
  std::optional<std::string> help;
  bool fixable = false;
  // Values copied out of a `Span` argument or read from a JSON span, never a reference to a Python
  // object.
  std::optional<SpanValues> span;
  // Parsed once, on construction or from a document, and kept as JSON; each read of `fix_edits`
  // converts it anew.
  std::optional<Json> fix_edits;  ///< an array
};

// Presence is compared first, so `wire_equal` dereferences the edits only when both sides hold
// them. For example, one side with edits and one without compares unequal before any other member
// is looked at.
bool contents_equal(const DiagnosticData& a, const DiagnosticData& b) {
  if (a.fix_edits.has_value() != b.fix_edits.has_value()) return false;
  return a.rule == b.rule && a.severity == b.severity && a.message == b.message &&
         a.help == b.help && a.fixable == b.fixable && a.span == b.span &&
         (!a.fix_edits || wire_equal(*a.fix_edits, *b.fix_edits));
}

// A diagnostic's span: an absent line or column is left out, not null.
Json span_json(const SpanValues& span) {
  // Line and column are left out when absent. Offset 4 and length 2 with no line or column give
  // `{"length":2,"offset":4}`.
  Json object = Json::object();
  if (span.column) object["column"] = *span.column;
  object["length"] = span.length;
  if (span.line) object["line"] = *span.line;
  object["offset"] = span.offset;
  return object;
}

// lint_diagnostic_to_json: the diagnostic's shape in the canonical document.
Json json_form(const DiagnosticData& diagnostic) {
  // Every key is always written; an absent help, span or edit list becomes JSON null rather than a
  // missing key, unlike the span's own line and column.
  Json object = Json::object();
  object["fix_edits"] = diagnostic.fix_edits ? *diagnostic.fix_edits : Json(nullptr);
  object["fixable"] = diagnostic.fixable;
  object["help"] = diagnostic.help ? Json(*diagnostic.help) : Json(nullptr);
  object["message"] = diagnostic.message;
  object["rule"] = diagnostic.rule;
  object["severity"] = diagnostic.severity;
  object["span"] = diagnostic.span ? span_json(*diagnostic.span) : Json(nullptr);
  return object;
}

// Only rule, severity, message and fixable appear. Strings go through `append_debug_form`, so
// control characters in a message cannot break the repr onto several lines.
std::string repr_text(const DiagnosticData& diagnostic) {
  std::string text = "LintDiagnostic(rule=";
  append_debug_form(diagnostic.rule, text);
  text += ", severity=";
  append_debug_form(diagnostic.severity, text);
  text += ", message=";
  append_debug_form(diagnostic.message, text);
  text += ", fixable=";
  text += bool_text(diagnostic.fixable);
  text += ')';
  return text;
}

// `self` must be an instance of the diagnostic type (or of a type built on its data), because this
// reads the C++ value stored in it.
const DiagnosticData& diagnostic_of(PyObject* self) { return contents_of<DiagnosticData>(self); }

// Copies the data into a new instance of the base diagnostic type; `report_diagnostics` relies on
// this to give new objects on each read.
PyRef new_diagnostic(const DiagnosticData& diagnostic) {
  return allocate_instance(lint_diagnostic_type(), DiagnosticData(diagnostic));
}

PyRef diagnostic_list(const std::vector<DiagnosticData>& diagnostics) {
  // The list is created at full length and each slot is filled by `PyList_SetItem`, which takes
  // over the item's reference, hence `release()`. On any failure the empty `PyRef` returned lets
  // go of the partly filled list.
  PyRef list(PyList_New(static_cast<Py_ssize_t>(diagnostics.size())));
  if (!list) return PyRef();
  for (std::size_t index = 0; index < diagnostics.size(); ++index) {
    PyRef item = new_diagnostic(diagnostics[index]);
    if (!item || PyList_SetItem(list.get(), static_cast<Py_ssize_t>(index), item.release()) < 0) {
      return PyRef();
    }
  }
  return list;
}

// A new `Span` is made from the stored values on every call.
PyRef optional_span_to_py(const std::optional<SpanValues>& span) {
  if (!span) return PyRef::borrow(Py_None);
  return new_span(span->offset, span->length, span->line, span->column);
}

// `span`: None (absent) or a `Span`, whose values are copied. False on error.
bool span_argument(PyObject* value, std::optional<SpanValues>& out) {
  // Only objects that `span_values` recognises are accepted. Anything else raises a wrong-type
  // error, with a note naming the `span` parameter.
  if (value == nullptr || value == Py_None) return true;
  const SpanValues* span = span_values(value);
  if (span == nullptr) {
    set_wrong_type_error(value, "Span");
    add_parameter_note("span");
    return false;
  }
  out = *span;
  return true;
}

// This order fixes both the positional order and the `bound[0]`…`bound[6]` indexes used below, and
// `diagnostic_reduce` builds its argument tuple in the same order.
constexpr std::array<std::string_view, 7> kDiagnosticParameters{
    "rule", "severity", "message", "help", "fixable", "span", "fix_edits_json"};
static_assert(kDiagnosticParameters.size() <= kMaxParameters);
constexpr ArgSpec kDiagnosticArgs{"LintDiagnostic.__new__()", kDiagnosticParameters, 0, 3, {}};

// Arguments are checked in parameter order and the first failure returns at once, so a bad `rule`
// is reported before a bad `fix_edits_json`.
PyObject* diagnostic_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return entry_point([&]() -> PyObject* {
    BoundArguments bound;
    if (!bind_tuple(kDiagnosticArgs, args, kwargs, bound)) return nullptr;
    DiagnosticData diagnostic;
    std::optional<std::string> rule = text_argument(bound[0], "rule");
    if (!rule) return nullptr;
    std::optional<std::string> severity = text_argument(bound[1], "severity");
    if (!severity) return nullptr;
    std::optional<std::string> message = text_argument(bound[2], "message");
    if (!message) return nullptr;
    diagnostic.rule = std::move(*rule);
    diagnostic.severity = std::move(*severity);
    diagnostic.message = std::move(*message);
    if (!optional_text_argument(bound[3], "help", diagnostic.help)) return nullptr;
    // `fixable` is consulted only when it was passed; otherwise the default false from
    // `DiagnosticData` stays.
    if (bound[4] != nullptr) {
      const std::optional<bool> fixable = flag_argument(bound[4], "fixable");
      if (!fixable) return nullptr;
      diagnostic.fixable = *fixable;
    }
    if (!span_argument(bound[5], diagnostic.span)) return nullptr;
    std::optional<std::string> fix_edits_text;
    if (!optional_text_argument(bound[6], "fix_edits_json", fix_edits_text)) return nullptr;
    if (fix_edits_text) {
      auto fix_edits = parse_fix_edits_json(*fix_edits_text);
      if (!fix_edits) {
        PyRef text = py_text("fix_edits_json is not valid JSON: " + fix_edits.error());
        if (text) PyErr_SetObject(PyExc_ValueError, text.get());
        return nullptr;
      }
      diagnostic.fix_edits = std::move(*fix_edits);
    }
    // The instance is allocated with the `type` that `__new__` received, so a subclass gets an
    // instance of itself.
    return allocate_instance(reinterpret_cast<PyObject*>(type), std::move(diagnostic)).release();
  });
}

// Each getter builds a new Python object from the stored copy on every access, inside
// `entry_point`.
PyObject* diagnostic_rule(PyObject* self, void*) {
  return entry_point([&] { return py_text(diagnostic_of(self).rule).release(); });
}
PyObject* diagnostic_severity(PyObject* self, void*) {
  return entry_point([&] { return py_text(diagnostic_of(self).severity).release(); });
}
PyObject* diagnostic_message(PyObject* self, void*) {
  return entry_point([&] { return py_text(diagnostic_of(self).message).release(); });
}
PyObject* diagnostic_help(PyObject* self, void*) {
  return entry_point([&] { return optional_text_to_py(diagnostic_of(self).help).release(); });
}
// Builds no C++ value, so it calls `PyBool_FromLong` directly without `entry_point`.
PyObject* diagnostic_fixable(PyObject* self, void*) {
  return PyBool_FromLong(diagnostic_of(self).fixable ? 1 : 0);
}
PyObject* diagnostic_span(PyObject* self, void*) {
  return entry_point([&] { return optional_span_to_py(diagnostic_of(self).span).release(); });
}
// The edits are converted from JSON on every read, so changing the returned list leaves the stored
// edits as they were.
PyObject* diagnostic_fix_edits(PyObject* self, void*) {
  return entry_point([&] {
    const std::optional<Json>& fix_edits = diagnostic_of(self).fix_edits;
    return fix_edits ? value_to_py(*fix_edits).release() : Py_NewRef(Py_None);
  });
}

// The edits are written back as compact JSON text because the constructor takes them only as
// `fix_edits_json` text; unpickling parses them again with `parse_fix_edits_json`.
PyObject* diagnostic_reduce(PyObject* self, PyObject*) {
  return entry_point([&]() -> PyObject* {
    const DiagnosticData& diagnostic = diagnostic_of(self);
    PyRef rule = py_text(diagnostic.rule);
    PyRef severity = py_text(diagnostic.severity);
    PyRef message = py_text(diagnostic.message);
    PyRef help = optional_text_to_py(diagnostic.help);
    PyRef span = optional_span_to_py(diagnostic.span);
    PyRef fix_edits = diagnostic.fix_edits ? py_text(to_compact_json(*diagnostic.fix_edits))
                                           : PyRef::borrow(Py_None);
    // Every conversion is attempted before this check. On any failure the `PyRef`s let go of
    // whatever was built, and the error already set is passed on.
    if (!rule || !severity || !message || !help || !span || !fix_edits) return nullptr;
    // The inner tuple has seven `O` items in constructor order, with `fixable` given as `Py_True`
    // or `Py_False`.
    return Py_BuildValue("(O(OOOOOOO))", Py_TYPE(self), rule.get(), severity.get(), message.get(),
                         help.get(), diagnostic.fixable ? Py_True : Py_False, span.get(),
                         fix_edits.get());
  });
}

// `to_dict` and `to_json` are generic templates that reach this type's data through the
// `json_form` overload for `DiagnosticData`. The table ends with an all-null sentinel entry.
PyMethodDef kDiagnosticMethods[] = {
    {"to_dict", method_function(&json_form_to_dict<DiagnosticData>), METH_NOARGS,
     "to_dict($self)\n--\n\n"
     "Return the diagnostic as a plain `dict`.\n"
     "\n"
     "`help` is `None` (Python) when the rule emits no hint; `span` is `None` (Python)\n"
     "when the rule emits no span \u2014 matching the canonical wire format produced by\n"
     "`to_canonical_json()` and all other surfaces."},
    {"to_json", method_function(&json_form_to_json<DiagnosticData>), METH_NOARGS,
     "to_json($self)\n--\n\nReturn the diagnostic as a canonical JSON string."},
    {"__reduce__", method_function(&diagnostic_reduce), METH_NOARGS,
     "__reduce__($self)\n--\n\n"
     "Reconstruct on unpickle via `LintDiagnostic(rule, severity, message, help, fixable, "
     "span, fix_edits_json)`."},
    {nullptr, nullptr, 0, nullptr},
};

// No setters are given, so every attribute is read-only.
PyGetSetDef kDiagnosticGetters[] = {
    {"rule", diagnostic_rule, nullptr, nullptr, nullptr},
    {"severity", diagnostic_severity, nullptr, nullptr, nullptr},
    {"message", diagnostic_message, nullptr, nullptr, nullptr},
    {"help", diagnostic_help, nullptr, nullptr, nullptr},
    {"fixable", diagnostic_fixable, nullptr, nullptr, nullptr},
    {"span", diagnostic_span, nullptr, nullptr, nullptr},
    {"fix_edits", diagnostic_fix_edits, nullptr,
     "The byte-range replacement edits the fix engine would apply, or `None`.\n"
     "\n"
     "Each edit is a dict with keys `start`, `end` (byte offsets into the\n"
     "source text as given: a `str`'s UTF-8 or a file's bytes, a leading byte\n"
     "order mark included), and `new_text` (replacement string). Returns `None`\n"
     "when no edits are associated with this diagnostic.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The signature line followed by "--" gives CPython the text signature for `__text_signature__`;
// the rest is the docstring proper.
constexpr const char* kDiagnosticDoc =
    "LintDiagnostic(rule, severity, message, help=None, fixable=False, span=None, "
    "fix_edits_json=None)\n--\n\n"
    "A single lint finding within a [`LintFileReport`].\n"
    "\n"
    "Maps to the canonical wire-format diagnostic object\n"
    "`{ rule, severity, message, help, fixable, span, fix_edits }`.\n"
    "`help`, `span`, and `fix_edits` are always present as Python attributes\n"
    "(never missing \u2014 no `getattr` default needed); their value is `None` when\n"
    "the rule emits no hint, produces no source span, or carries no fix edits\n"
    "respectively.  In the JSON wire format all three are JSON `null` (not\n"
    "absent keys) when `None`.";

// ---- LintFileReport --------------------------------------------------------------

struct FileReportData {
  // The diagnostics are copies of the data inside the `LintDiagnostic` instances passed in, not
  // references to those objects.
  std::string file;
  std::vector<DiagnosticData> diagnostics;
};

// The lengths are compared before the loop, so the index is valid on both sides; order matters, so
// the same diagnostics in another order compare unequal.
bool contents_equal(const FileReportData& a, const FileReportData& b) {
  if (a.file != b.file || a.diagnostics.size() != b.diagnostics.size()) return false;
  for (std::size_t index = 0; index < a.diagnostics.size(); ++index) {
    if (!contents_equal(a.diagnostics[index], b.diagnostics[index])) return false;
  }
  return true;
}

// lint_file_report_to_json.
Json json_form(const FileReportData& report) {
  // Diagnostics keep their stored order in the JSON array.
  Json diagnostics = Json::array();
  for (const DiagnosticData& diagnostic : report.diagnostics) {
    diagnostics.push_back(json_form(diagnostic));
  }
  Json object = Json::object();
  object["diagnostics"] = std::move(diagnostics);
  object["file"] = report.file;
  return object;
}

// The repr gives a count rather than the items; two diagnostics give `diagnostics=<2 item(s)>`.
std::string repr_text(const FileReportData& report) {
  std::string text = "LintFileReport(file=";
  append_debug_form(report.file, text);
  text += ", diagnostics=<" + std::to_string(report.diagnostics.size()) + " item(s)>)";
  return text;
}

const FileReportData& report_of(PyObject* self) { return contents_of<FileReportData>(self); }

// `diagnostics`: any iterable of `LintDiagnostic`, iterated once. An error
// of the iterator itself is passed on unchanged. False on error.
bool diagnostics_argument(PyObject* value, std::vector<DiagnosticData>& out) {
  // The type is fetched first because the item check below compares types exactly. It fails here
  // if the type cannot be created.
  PyObject* diagnostic_type = lint_diagnostic_type();
  if (diagnostic_type == nullptr) return false;
  if (!length_allows_reading(value)) return false;
  PyRef iterator(PyObject_GetIter(value));
  // The iteration error is replaced by an invalid-options error that quotes its text.
  if (!iterator) {
    invalid_options_error("diagnostics must be iterable: " + take_exception_text());
    return false;
  }
  while (PyRef item{PyIter_Next(iterator.get())}) {
    // The exact-type comparison refuses instances of subclasses of `LintDiagnostic` as well as any
    // other object.
    if (Py_TYPE(item.get()) != reinterpret_cast<PyTypeObject*>(diagnostic_type)) {
      invalid_options_error("diagnostics must be a list of LintDiagnostic: " +
                            wrong_type_text(item.get(), "LintDiagnostic"));
      return false;
    }
    out.push_back(diagnostic_of(item.get()));
  }
  // `PyIter_Next` returns null both at the end and on an error, so `PyErr_Occurred` tells the two
  // apart; an iterator's own error passes through unchanged.
  return !PyErr_Occurred();
}

constexpr std::array<std::string_view, 2> kReportParameters{"file", "diagnostics"};
constexpr ArgSpec kReportArgs{"LintFileReport.__new__()", kReportParameters, 0, 2, {}};

// `file` is checked before `diagnostics` is iterated, so a bad file never consumes the caller's
// iterator.
PyObject* report_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return entry_point([&]() -> PyObject* {
    BoundArguments bound;
    if (!bind_tuple(kReportArgs, args, kwargs, bound)) return nullptr;
    std::optional<std::string> file = text_argument(bound[0], "file");
    if (!file) return nullptr;
    FileReportData report{std::move(*file), {}};
    if (!diagnostics_argument(bound[1], report.diagnostics)) return nullptr;
    return allocate_instance(reinterpret_cast<PyObject*>(type), std::move(report)).release();
  });
}

PyObject* report_file(PyObject* self, void*) {
  return entry_point([&] { return py_text(report_of(self).file).release(); });
}
// Each access builds a new list of new `LintDiagnostic` objects.
PyObject* report_diagnostics(PyObject* self, void*) {
  return entry_point([&] { return diagnostic_list(report_of(self).diagnostics).release(); });
}

// The diagnostics are passed as a list of `LintDiagnostic` objects, and each one pickles through
// its own `__reduce__`.
PyObject* report_reduce(PyObject* self, PyObject*) {
  return entry_point([&]() -> PyObject* {
    PyRef file = py_text(report_of(self).file);
    PyRef diagnostics = diagnostic_list(report_of(self).diagnostics);
    if (!file || !diagnostics) return nullptr;
    return Py_BuildValue("(O(OO))", Py_TYPE(self), file.get(), diagnostics.get());
  });
}

PyMethodDef kReportMethods[] = {
    {"to_dict", method_function(&json_form_to_dict<FileReportData>), METH_NOARGS,
     "to_dict($self)\n--\n\n"
     "Return the file report as a plain `dict` (matching the canonical wire shape)."},
    {"to_json", method_function(&json_form_to_json<FileReportData>), METH_NOARGS,
     "to_json($self)\n--\n\nReturn the file report as a canonical JSON string."},
    {"__reduce__", method_function(&report_reduce), METH_NOARGS,
     "__reduce__($self)\n--\n\n"
     "Reconstruct on unpickle via `LintFileReport(file, diagnostics_list)`."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kReportGetters[] = {
    {"file", report_file, nullptr, nullptr, nullptr},
    {"diagnostics", report_diagnostics, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char* kReportDoc =
    "LintFileReport(file, diagnostics)\n--\n\n"
    "A per-file findings group from [`LintResult::files`].\n"
    "\n"
    "Contains the file path (`file`) and a typed list of findings (`diagnostics`).\n"
    "Each diagnostic is a [`LintDiagnostic`] instance with fully-typed attributes.";

// ---- LintResult ------------------------------------------------------------------

struct LintData {
  // The whole document as given, after `escape_free_texts` when built by the constructor. Every
  // getter, the repr and equality derive from it.
  Json value;
};

// Equality is `wire_equal` on the two documents, so two results built from equal data compare
// equal.
bool contents_equal(const LintData& a, const LintData& b) { return wire_equal(a.value, b.value); }

// Returns a reference, so `to_dict` and `to_json` read the document without copying it.
const Json& json_form(const LintData& data) { return data.value; }

// A member that is a non-negative integer, of either integer kind.
std::optional<std::uint64_t> non_negative_member(const Json& value, std::string_view key) {
  const Json* found = member(value, key);
  if (found == nullptr || !found->is_number_integer()) return std::nullopt;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  const std::int64_t number = found->get<std::int64_t>();
  if (number < 0) return std::nullopt;
  return static_cast<std::uint64_t>(number);
}

// A missing or non-boolean member counts as false, so `"truncated": 1` reads as false.
bool bool_member(const Json& value, std::string_view key) {
  const Json* found = member(value, key);
  return found != nullptr && found->is_boolean() && found->get<bool>();
}

// Defaults to 1 when "version" is missing, negative or not an integer.
std::uint64_t version_of(const Json& value) {
  return non_negative_member(value, "version").value_or(1);
}

// A diagnostic's span: present only with a non-negative "offset" and
// "length"; "line" and "column" only when non-negative integers.
std::optional<SpanValues> span_from_json(const Json& diagnostic) {
  const Json* span = member(diagnostic, "span");
  if (span == nullptr) return std::nullopt;
  const std::optional<std::uint64_t> offset = non_negative_member(*span, "offset");
  const std::optional<std::uint64_t> length = non_negative_member(*span, "length");
  if (!offset || !length) return std::nullopt;
  return SpanValues{*offset, *length, non_negative_member(*span, "line"),
                    non_negative_member(*span, "column")};
}

// Missing or non-string texts leave rule, severity and message empty and help absent; a null help
// therefore reads as None. Edits are kept only when they form an array.
DiagnosticData diagnostic_from_json(const Json& element) {
  DiagnosticData diagnostic;
  const std::string* rule = string_member(element, "rule");
  const std::string* severity = string_member(element, "severity");
  const std::string* message = string_member(element, "message");
  const std::string* help = string_member(element, "help");
  if (rule != nullptr) diagnostic.rule = *rule;
  if (severity != nullptr) diagnostic.severity = *severity;
  if (message != nullptr) diagnostic.message = *message;
  if (help != nullptr) diagnostic.help = *help;
  diagnostic.fixable = bool_member(element, "fixable");
  diagnostic.span = span_from_json(element);
  const Json* fix_edits = member(element, "fix_edits");
  if (fix_edits != nullptr && fix_edits->is_array()) diagnostic.fix_edits = *fix_edits;
  return diagnostic;
}

// A non-object item gives an empty file label and no diagnostics; `reserve` uses the array's size
// so the loop does not reallocate.
FileReportData report_from_json(const Json& item) {
  FileReportData report;
  const std::string* file = string_member(item, "file");
  if (file != nullptr) report.file = *file;
  const Json* diagnostics = member(item, "diagnostics");
  if (diagnostics != nullptr && diagnostics->is_array()) {
    report.diagnostics.reserve(diagnostics->size());
    for (const Json& element : *diagnostics) {
      report.diagnostics.push_back(diagnostic_from_json(element));
    }
  }
  return report;
}

// build_lint_file_reports: new reports on every read.
PyRef file_reports(const Json& value) {
  const Json* files = member(value, "files");
  const std::size_t count = files != nullptr && files->is_array() ? files->size() : 0;
  PyRef list(PyList_New(static_cast<Py_ssize_t>(count)));
  if (!list) return PyRef();
  for (std::size_t index = 0; index < count; ++index) {
    PyRef report = allocate_instance(lint_file_report_type(), report_from_json((*files)[index]));
    if (!report ||
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(index), report.release()) < 0) {
      return PyRef();
    }
  }
  return list;
}

// Reads the same defaults as the getters; for example, "LintResult(version=1, files=<2 file(s)>,
// truncated=false)".
std::string repr_text(const LintData& data) {
  const Json* files = member(data.value, "files");
  const std::size_t count = files != nullptr && files->is_array() ? files->size() : 0;
  return "LintResult(version=" + std::to_string(version_of(data.value)) + ", files=<" +
         std::to_string(count) +
         " file(s)>, truncated=" + bool_text(bool_member(data.value, "truncated")) + ")";
}

// Escapes the member `key` of `object` in place when it is a string that
// escaping changes.
void escape_member(Json& object, std::string_view key) {
  if (!object.is_object()) return;
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return;
  std::string& text = found->get_ref<std::string&>();
  if (needs_control_escape(text)) text = escape_control_chars(std::move(text));
}

// The escaping the core applies when it writes a lint document, applied to
// a document built by hand: file labels, messages, help texts and warnings.
void escape_free_texts(Json& value) {
  if (!value.is_object()) return;
  if (const auto files = value.find("files"); files != value.end() && files->is_array()) {
    for (Json& item : *files) {
      escape_member(item, "file");
      // `escape_member` checks for an object itself, but `find` on `item` below needs one, so
      // non-objects are skipped here.
      if (!item.is_object()) continue;
      const auto diagnostics = item.find("diagnostics");
      if (diagnostics == item.end() || !diagnostics->is_array()) continue;
      for (Json& diagnostic : *diagnostics) {
        escape_member(diagnostic, "message");
        escape_member(diagnostic, "help");
      }
    }
  }
  if (const auto warnings = value.find("lint_warnings");
      warnings != value.end() && warnings->is_array()) {
    for (Json& warning : *warnings) {
      // Non-string warnings are left in place; `lint_warnings` skips them later.
      if (warning.is_string() && needs_control_escape(warning.get_ref<const std::string&>())) {
        warning = escape_control_chars(std::move(warning.get_ref<std::string&>()));
      }
    }
  }
}

const Json& value_of(PyObject* self) { return contents_of<LintData>(self).value; }

// Builds no C++ value, so there is no `entry_point` here.
PyObject* result_version(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(version_of(value_of(self)));
}
PyObject* result_files(PyObject* self, void*) {
  return entry_point([&] { return file_reports(value_of(self)).release(); });
}
PyObject* result_truncated(PyObject* self, void*) {
  return PyBool_FromLong(bool_member(value_of(self), "truncated") ? 1 : 0);
}
// A missing "lint_warnings" gives an empty list; non-string items are skipped.
PyObject* result_lint_warnings(PyObject* self, void*) {
  return entry_point(
      [&] { return text_list(string_list_from_key(value_of(self), "lint_warnings")).release(); });
}

// The whole document is passed as plain Python data. The constructor escapes it again, which
// leaves text that is already escaped as it is, so the document survives a pickle round trip.
PyObject* result_reduce(PyObject* self, PyObject*) {
  return entry_point([&]() -> PyObject* {
    PyRef canonical = value_to_py(value_of(self));
    if (!canonical) return nullptr;
    return Py_BuildValue("(O(O))", Py_TYPE(self), canonical.get());
  });
}

constexpr std::array<std::string_view, 1> kResultParameters{"canonical"};
constexpr ArgSpec kResultArgs{"LintResult.__new__()", kResultParameters, 0, 1, {}};

// `plain_data_to_json` fills `error` with the reason for a refusal. Any JSON shape it accepts is
// stored, even a non-object, whose getters then give their defaults.
PyObject* result_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return entry_point([&]() -> PyObject* {
    BoundArguments bound;
    if (!bind_tuple(kResultArgs, args, kwargs, bound)) return nullptr;
    std::string error;
    std::optional<Json> value = plain_data_to_json(bound[0], error);
    if (!value) {
      invalid_options_error("invalid LintResult state: " + error);
      add_parameter_note("canonical");
      return nullptr;
    }
    // Escaping happens before the document is stored, so equality, `to_json` and the getters all
    // see the escaped text.
    escape_free_texts(*value);
    return allocate_instance(reinterpret_cast<PyObject*>(type), LintData{std::move(*value)})
        .release();
  });
}

// `to_dict` returns the stored document converted to Python data, `to_json` its JSON text.
PyMethodDef kResultMethods[] = {
    {"to_dict", method_function(&json_form_to_dict<LintData>), METH_NOARGS,
     "to_dict($self)\n--\n\n"
     "Return the canonical lint result as a plain Python `dict`.\n"
     "\n"
     "Byte-identical to the Node.js and WASM `lint()` surfaces."},
    {"to_json", method_function(&json_form_to_json<LintData>), METH_NOARGS,
     "to_json($self)\n--\n\nReturn the canonical lint result as a JSON string."},
    {"__reduce__", method_function(&result_reduce), METH_NOARGS,
     "__reduce__($self)\n--\n\nReconstruct on unpickle via `LintResult(canonical_dict)`."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kResultGetters[] = {
    {"version", result_version, nullptr, "Wire schema version \u2014 currently always `1`.",
     nullptr},
    {"files", result_files, nullptr,
     "Per-file finding groups as a list of typed [`LintFileReport`] objects.\n"
     "\n"
     "Each report's `.file` is the path key; `.diagnostics` is a list of\n"
     "[`LintDiagnostic`] instances with fully-typed `.rule`, `.severity`,\n"
     "`.message`, `.help`, `.fixable`, and `.span` attributes.\n"
     "\n"
     "This getter supersedes the previous `list[dict]` return \u2014 callers that\n"
     "need the plain dict shape can use `result.to_dict()[\"files\"]` or call\n"
     "`report.to_dict()` on individual file reports.",
     nullptr},
    {"truncated", result_truncated, nullptr,
     "`True` when the per-file diagnostic cap was hit; re-run after fixing.", nullptr},
    {"lint_warnings", result_lint_warnings, nullptr,
     "Warnings produced during linting \u2014 for example, unknown rule names\n"
     "passed in the `rules` mapping (D8 / AC-224-1).\n"
     "\n"
     "Returns an empty list when no warnings occurred (the common case).\n"
     "Each element is a human-readable warning string.\n"
     "\n"
     "**Absent-when-empty convention:** the backing JSON key `lint_warnings` is\n"
     "omitted when no warnings occurred.  As a result `\"lint_warnings\" not in\n"
     "r.to_dict()` and `r.lint_warnings == []` both describe the same \"no warnings\"\n"
     "state \u2014 the Python attribute returns `[]` (idiomatic Python empty default)\n"
     "while `to_dict()` omits the key entirely.  This is consistent with the\n"
     "TypeScript surface (`lint_warnings?: string[]`) and intentionally asymmetric\n"
     "with per-diagnostic optional fields (`help`, `span`, `fix_edits`) which follow\n"
     "the always-present-key-with-JSON-null convention inside each diagnostic object.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char* kResultDoc =
    "LintResult(canonical)\n--\n\n"
    "The result of [`lint`], [`lint_file`], or [`lint_virtual`].\n"
    "\n"
    "Stores the canonical `to_canonical_json()` value as its single backing store;\n"
    "typed getters and `to_dict()`/`to_json()` read from it so they can never diverge.\n"
    "`__eq__` is wire equality. Byte-identical to the WASM and Node.js lint surfaces.";

}  // namespace

// Each accessor builds its type on the first call and returns the same object after that. A null
// return means creation failed, which `diagnostics_argument` checks for.
PyObject* lint_diagnostic_type() {
  return g_lint_diagnostic_type.get([] {
    return create_type<DiagnosticData>("quorvel.LintDiagnostic", kDiagnosticDoc, diagnostic_new,
                                       kDiagnosticMethods, kDiagnosticGetters);
  });
}

PyObject* lint_file_report_type() {
  return g_lint_file_report_type.get([] {
    return create_type<FileReportData>("quorvel.LintFileReport", kReportDoc, report_new,
                                       kReportMethods, kReportGetters);
  });
}

PyObject* lint_result_type() {
  return g_lint_result_type.get([] {
    return create_type<LintData>("quorvel.LintResult", kResultDoc, result_new, kResultMethods,
                                 kResultGetters);
  });
}

// Takes a document from the core by move and skips `escape_free_texts`, since the core has already
// applied the same escaping.
PyRef wrap_lint_result(nlohmann::json&& document) {
  return allocate_instance(lint_result_type(), LintData{std::move(document)});
}

}  // namespace kym::py
