// `Span`, `Message` and `CheckResult`: small records of plain copied fields,
// and the wire equality shared with `CompileResult`.
#include "python/results.h"

#include <array>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/debug_form.h"
#include "python/arguments.h"
#include "python/once.h"
#include "python/result_class.h"

namespace kym::py {
namespace {

using Json = nlohmann::json;

// The buffer that `to_json()` writes its text into, kept between calls so
// that a large text is not fresh memory, faulted in page by page, each time.
// One is kept for the process, not one per thread: a thread's own buffer
// stays the size of its largest text for as long as the thread lives, so
// many threads that each wrote one large text would hold them all while
// idle. The calls run under the interpreter lock, so the kept buffer is free
// whenever a call starts; a call that ever finds it taken writes into a
// buffer of its own.
class KeptJsonBuffer {
 public:
  /// The kept buffer, empty, or a new one while another call has it.
  std::string take() {
    std::lock_guard<std::mutex> hold(mutex_);
    return std::exchange(kept_, std::string());
  }

  /// Keeps `buffer` for the next call, unless it is past the bound or a
  /// larger one is kept already.
  void give_back(std::string&& buffer) {
    // The bound is checked before locking: 16 << 20 is 16,777,216 bytes, so a buffer whose
    // capacity grew past that is freed with the caller's string instead of being held while idle.
    if (buffer.capacity() > kMaxKeptBytes) return;
    // clear() empties the text but keeps its capacity, and that capacity is what the next call
    // reuses.
    buffer.clear();
    std::lock_guard<std::mutex> hold(mutex_);
    // Only a larger buffer replaces the kept one. For example, with 1 MiB kept and 4 MiB given
    // back, they swap, and the 1 MiB string left in the caller's variable is freed when that
    // variable is destroyed.
    if (buffer.capacity() > kept_.capacity()) kept_.swap(buffer);
  }

 private:
  // Room for the document of the largest output with a share of its bytes
  // escaped.
  static constexpr std::size_t kMaxKeptBytes = std::size_t{16} << 20;

  std::mutex mutex_;
  std::string kept_;
};

// These hold the type objects, which span_type(), message_type() and check_result_type() make on
// their first call.
OnceObject g_span_type;
OnceObject g_message_type;
OnceObject g_check_result_type;

// ---- Span ------------------------------------------------------------------------

struct SpanData : SpanValues {};

// This overload, like json_form and repr_text below, is found by argument-dependent lookup from
// the templates in result_class.h, which call these names unqualified.
bool contents_equal(const SpanData& a, const SpanData& b) { return a == b; }

Json optional_number(const std::optional<std::uint64_t>& number) {
  return number ? Json(*number) : Json(nullptr);
}

// span_to_json: all four members, absent values as null.
Json json_form(const SpanData& span) {
  // nlohmann::json objects keep their keys sorted by default, so the output order is column,
  // length, line, offset whatever the order of insertion.
  Json object = Json::object();
  object["column"] = optional_number(span.column);
  object["length"] = span.length;
  object["line"] = optional_number(span.line);
  object["offset"] = span.offset;
  return object;
}

std::string optional_text(const std::optional<std::uint64_t>& number) {
  return number ? std::to_string(*number) : std::string("None");
}

std::string repr_text(const SpanData& span) {
  return "Span(offset=" + std::to_string(span.offset) + ", length=" + std::to_string(span.length) +
         ", line=" + optional_text(span.line) + ", column=" + optional_text(span.column) + ")";
}

// None is taken as a new reference, so callers can release() either branch alike; if PyLong fails,
// the result is null with the exception set.
PyRef optional_int(const std::optional<std::uint64_t>& number) {
  return number ? PyRef(PyLong_FromUnsignedLongLong(*number)) : PyRef::borrow(Py_None);
}

// An offset, length, line or column: an int or an object with __index__,
// from 0 to 2**64 - 1 (Python's own errors otherwise).
std::optional<std::uint64_t> span_number(PyObject* value, std::string_view parameter) {
  // PyNumber_Index accepts an int or an object with __index__ and raises TypeError for anything
  // else; the note then names the parameter that failed.
  PyRef index(PyNumber_Index(value));
  if (!index) {
    add_parameter_note(parameter);
    return std::nullopt;
  }
  const unsigned long long number = PyLong_AsUnsignedLongLong(index.get());
  // A return of -1 also stands for the valid value 2**64 - 1, so only a set exception marks
  // failure. Negative values and values above 2**64 - 1 raise OverflowError here.
  if (number == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    add_parameter_note(parameter);
    return std::nullopt;
  }
  return number;
}

// `line` or `column`: None (absent) or a span number. False on error.
bool optional_span_number(PyObject* value, std::string_view parameter,
                          std::optional<std::uint64_t>& out) {
  // A null value means the argument was not passed. Null and None both leave out untouched, which
  // means absent.
  if (value == nullptr || value == Py_None) return true;
  out = span_number(value, parameter);
  return out.has_value();
}

// The order of this list gives the indices into bound that span_new reads: offset is 0, length is
// 1, line is 2 and column is 3.
constexpr std::array<std::string_view, 4> kSpanParameters{"offset", "length", "line", "column"};
constexpr ArgSpec kSpanArgs{"Span.__new__()", kSpanParameters, 0, 2, {}};

PyObject* span_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return entry_point([&]() -> PyObject* {
    BoundArguments bound;
    if (!bind_tuple(kSpanArgs, args, kwargs, bound)) return nullptr;
    SpanData span;
    // The fields are checked in parameter order, so when several are bad, the error reported is
    // for the first of them.
    const std::optional<std::uint64_t> offset = span_number(bound[0], "offset");
    if (!offset) return nullptr;
    const std::optional<std::uint64_t> length = span_number(bound[1], "length");
    if (!length) return nullptr;
    span.offset = *offset;
    span.length = *length;
    if (!optional_span_number(bound[2], "line", span.line)) return nullptr;
    if (!optional_span_number(bound[3], "column", span.column)) return nullptr;
    // The type passed to __new__ is the one allocated.
    return allocate_instance(reinterpret_cast<PyObject*>(type), std::move(span)).release();
  });
}

PyObject* span_offset(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(contents_of<SpanData>(self).offset);
}
PyObject* span_length(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(contents_of<SpanData>(self).length);
}
PyObject* span_line(PyObject* self, void*) {
  return optional_int(contents_of<SpanData>(self).line).release();
}
PyObject* span_column(PyObject* self, void*) {
  return optional_int(contents_of<SpanData>(self).column).release();
}

// The tuple (type, (offset, length, line, column)) makes unpickling call the constructor again, so
// span_new's checks run on the restored values.
PyObject* span_reduce(PyObject* self, PyObject*) {
  const SpanData& span = contents_of<SpanData>(self);
  PyRef line = optional_int(span.line);
  PyRef column = optional_int(span.column);
  // Either conversion can fail on memory. The "K" format passes unsigned long long values, so
  // offsets up to 2**64 - 1 round-trip unchanged.
  if (!line || !column) return nullptr;
  return Py_BuildValue("(O(KKOO))", Py_TYPE(self), static_cast<unsigned long long>(span.offset),
                       static_cast<unsigned long long>(span.length), line.get(), column.get());
}

PyMethodDef kSpanMethods[] = {
    {"to_dict", method_function(&json_form_to_dict<SpanData>), METH_NOARGS,
     "to_dict($self)\n--\n\nReturn the span as a plain `dict` (`offset`, `length`, `line`, "
     "`column`)."},
    {"to_json", method_function(&json_form_to_json<SpanData>), METH_NOARGS,
     "to_json($self)\n--\n\nReturn the span as a canonical JSON string."},
    {"__reduce__", method_function(&span_reduce), METH_NOARGS,
     "__reduce__($self)\n--\n\nReconstruct on unpickle via `Span(offset, length, line, column)`."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kSpanGetters[] = {
    {"offset", span_offset, nullptr, nullptr, nullptr},
    {"length", span_length, nullptr, nullptr, nullptr},
    {"line", span_line, nullptr, nullptr, nullptr},
    {"column", span_column, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char* kSpanDoc =
    "Span(offset, length, line=None, column=None)\n--\n\n"
    "A source span attached to an [`KymError`].\n"
    "\n"
    "`offset`/`length` are byte offsets into the source text as given (a `str`'s\n"
    "UTF-8 or a file's bytes, a leading byte order mark included); `line` is\n"
    "1-indexed and `column` is the 1-indexed character (Unicode scalar) position\n"
    "as an editor shows it (a leading byte order mark is no column), or `None`\n"
    "when the core could not resolve them. All values are Python `int`s \u2014 no\n"
    "truncation.";

// ---- Message ---------------------------------------------------------------------

struct MessageData {
  std::string role;
  std::string content;
};

bool contents_equal(const MessageData& a, const MessageData& b) {
  return a.role == b.role && a.content == b.content;
}

// message_to_json: "content" then "role".
Json json_form(const MessageData& message) {
  // Because keys are sorted, "content" comes before "role" whatever order they are inserted in.
  Json object = Json::object();
  object["content"] = message.content;
  object["role"] = message.role;
  return object;
}

std::string repr_text(const MessageData& message) {
  std::string text = "Message(role=";
  append_debug_form(message.role, text);
  text += ", content=";
  append_debug_form(message.content, text);
  text += ')';
  return text;
}

constexpr std::array<std::string_view, 2> kMessageParameters{"role", "content"};
constexpr ArgSpec kMessageArgs{"Message.__new__()", kMessageParameters, 0, 2, {}};

PyObject* message_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return entry_point([&]() -> PyObject* {
    BoundArguments bound;
    if (!bind_tuple(kMessageArgs, args, kwargs, bound)) return nullptr;
    // role is converted and checked before content, so a call where both are bad reports role.
    std::optional<std::string> role = text_argument(bound[0], "role");
    if (!role) return nullptr;
    std::optional<std::string> content = text_argument(bound[1], "content");
    if (!content) return nullptr;
    return allocate_instance(reinterpret_cast<PyObject*>(type),
                             MessageData{std::move(*role), std::move(*content)})
        .release();
  });
}

// Each access builds a new str from the stored UTF-8 text, and that text cannot change after
// construction.
PyObject* message_role(PyObject* self, void*) {
  return py_text(contents_of<MessageData>(self).role).release();
}
PyObject* message_content(PyObject* self, void*) {
  return py_text(contents_of<MessageData>(self).content).release();
}

// Unpickling calls Message(role, content) again and runs the same text checks.
PyObject* message_reduce(PyObject* self, PyObject*) {
  const MessageData& message = contents_of<MessageData>(self);
  PyRef role = py_text(message.role);
  PyRef content = py_text(message.content);
  if (!role || !content) return nullptr;
  return Py_BuildValue("(O(OO))", Py_TYPE(self), role.get(), content.get());
}

PyMethodDef kMessageMethods[] = {
    {"to_dict", method_function(&json_form_to_dict<MessageData>), METH_NOARGS,
     "to_dict($self)\n--\n\nReturn the message as a plain `dict` (`role`, `content`)."},
    {"to_json", method_function(&json_form_to_json<MessageData>), METH_NOARGS,
     "to_json($self)\n--\n\nReturn the message as a canonical JSON string."},
    {"__reduce__", method_function(&message_reduce), METH_NOARGS,
     "__reduce__($self)\n--\n\nReconstruct on unpickle via `Message(role, content)`."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kMessageGetters[] = {
    {"role", message_role, nullptr, nullptr, nullptr},
    {"content", message_content, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char* kMessageDoc =
    "Message(role, content)\n--\n\n"
    "A single chat message produced by a `@message`-bearing template.";

// ---- CheckResult -----------------------------------------------------------------

struct CheckData {
  std::vector<std::string> warnings;
};

// The comparison is ordered: the same warnings in a different order make the results unequal.
bool contents_equal(const CheckData& a, const CheckData& b) { return a.warnings == b.warnings; }

// check_result_to_json: the one member "warnings".
Json json_form(const CheckData& check) {
  Json object = Json::object();
  // The vector becomes a JSON array of strings in the same order.
  object["warnings"] = check.warnings;
  return object;
}

std::string repr_text(const CheckData& check) {
  std::string text = "CheckResult(warnings=";
  append_list_form(check.warnings, text);
  text += ')';
  return text;
}

// `warnings`: a sequence that is not a str, of str items.
std::optional<std::vector<std::string>> warnings_argument(PyObject* value) {
  constexpr std::string_view kParameter = "warnings";
  // A str is rejected explicitly because it is itself a sequence of characters; without this
  // check, "ab" would become the warnings ["a", "b"].
  if (PyUnicode_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    add_parameter_note(kParameter);
    return std::nullopt;
  }
  // Iterables that are not sequences, such as generators, are refused here before anything is
  // read.
  if (!PySequence_Check(value)) {
    set_wrong_type_error(value, "Sequence");
    add_parameter_note(kParameter);
    return std::nullopt;
  }
  // The length is asked for first, as list() does, so an error from __len__ other than TypeError
  // stops the read.
  if (!length_allows_reading(value)) {
    add_parameter_note(kParameter);
    return std::nullopt;
  }
  PyRef iterator(PyObject_GetIter(value));
  if (!iterator) {
    add_parameter_note(kParameter);
    return std::nullopt;
  }
  std::vector<std::string> warnings;
  // Each item reference is dropped at the end of its iteration. PyIter_Next returns null both at
  // the end of iteration and on error, and the check below tells the two apart.
  while (PyRef item{PyIter_Next(iterator.get())}) {
    std::optional<std::string> text = text_argument(item.get(), kParameter);
    // The error from text_argument is returned as it stands, with no further note added here.
    if (!text) return std::nullopt;
    warnings.push_back(std::move(*text));
  }
  if (PyErr_Occurred()) {
    add_parameter_note(kParameter);
    return std::nullopt;
  }
  return warnings;
}

constexpr std::array<std::string_view, 1> kCheckParameters{"warnings"};
constexpr ArgSpec kCheckArgs{"CheckResult.__new__()", kCheckParameters, 0, 1, {}};

PyObject* check_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return entry_point([&]() -> PyObject* {
    BoundArguments bound;
    if (!bind_tuple(kCheckArgs, args, kwargs, bound)) return nullptr;
    std::optional<std::vector<std::string>> warnings = warnings_argument(bound[0]);
    if (!warnings) return nullptr;
    return allocate_instance(reinterpret_cast<PyObject*>(type), CheckData{std::move(*warnings)})
        .release();
  });
}

PyObject* check_warnings(PyObject* self, void*) {
  // A new list is built on every access, so changing the returned list never changes the stored
  // warnings.
  return entry_point([&] { return text_list(contents_of<CheckData>(self).warnings).release(); });
}

PyObject* check_reduce(PyObject* self, PyObject*) {
  return entry_point([&]() -> PyObject* {
    // Unpickling passes this list back to CheckResult(warnings), which checks each item again.
    PyRef warnings = text_list(contents_of<CheckData>(self).warnings);
    if (!warnings) return nullptr;
    return Py_BuildValue("(O(O))", Py_TYPE(self), warnings.get());
  });
}

PyMethodDef kCheckMethods[] = {
    {"to_dict", method_function(&json_form_to_dict<CheckData>), METH_NOARGS,
     "to_dict($self)\n--\n\nReturn the result as a plain `dict` (`{ \"warnings\": [...] }`)."},
    {"to_json", method_function(&json_form_to_json<CheckData>), METH_NOARGS,
     "to_json($self)\n--\n\nReturn the result as a canonical JSON string."},
    {"__reduce__", method_function(&check_reduce), METH_NOARGS,
     "__reduce__($self)\n--\n\nReconstruct on unpickle via `CheckResult(warnings)`."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kCheckGetters[] = {
    {"warnings", check_warnings, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char* kCheckDoc =
    "CheckResult(warnings)\n--\n\n"
    "The result of [`check`], [`check_file`], or [`check_virtual`].";

}  // namespace

PyObject* span_type() {
  return g_span_type.get([] {
    return create_type<SpanData>("quorvel.Span", kSpanDoc, span_new, kSpanMethods, kSpanGetters);
  });
}

PyObject* message_type() {
  return g_message_type.get([] {
    return create_type<MessageData>("quorvel.Message", kMessageDoc, message_new, kMessageMethods,
                                    kMessageGetters);
  });
}

PyObject* check_result_type() {
  return g_check_result_type.get([] {
    return create_type<CheckData>("quorvel.CheckResult", kCheckDoc, check_new, kCheckMethods,
                                  kCheckGetters);
  });
}

PyRef new_span(std::uint64_t offset, std::uint64_t length, std::optional<std::uint64_t> line,
               std::optional<std::uint64_t> column) {
  return allocate_instance(span_type(), SpanData{{offset, length, line, column}});
}

// span_values returns the stored values of a Span, or null for any other object.
const SpanValues* span_values(PyObject* object) {
  PyObject* type = span_type();
  if (type == nullptr) {
    // A failure to make the type is cleared so that this lookup never leaves an exception set.
    PyErr_Clear();
    return nullptr;
  }
  // An exact type match is enough because create_type never sets Py_TPFLAGS_BASETYPE, so no
  // subclass of Span can exist.
  if (Py_TYPE(object) != reinterpret_cast<PyTypeObject*>(type)) return nullptr;
  return &contents_of<SpanData>(object);
}

PyRef new_message(std::string role, std::string content) {
  return allocate_instance(message_type(), MessageData{std::move(role), std::move(content)});
}

PyRef wrap_check_result(std::vector<std::string>&& warnings) {
  return allocate_instance(check_result_type(), CheckData{std::move(warnings)});
}

bool wire_equal(const Json& left, const Json& right) {
  using Type = Json::value_t;
  const Type a = left.type();
  const Type b = right.type();
  const bool a_integer = a == Type::number_integer || a == Type::number_unsigned;
  const bool b_integer = b == Type::number_integer || b == Type::number_unsigned;
  // Integers compare by value across signedness. For example, int64 5 and uint64 5 are equal, but
  // int64 -1 and uint64 18446744073709551615 are not, even though their bits agree.
  if (a_integer && b_integer) {
    if (a == b) return left == right;
    // One signed, one unsigned: equal only when the signed one is not negative.
    const std::int64_t signed_value =
        a == Type::number_integer ? left.get<std::int64_t>() : right.get<std::int64_t>();
    const std::uint64_t unsigned_value =
        a == Type::number_unsigned ? left.get<std::uint64_t>() : right.get<std::uint64_t>();
    return signed_value >= 0 && static_cast<std::uint64_t>(signed_value) == unsigned_value;
  }
  // Kinds that differ are unequal, including an integer against a float, which nlohmann's own ==
  // would compare by value.
  if (a != b) return false;
  switch (a) {
    case Type::number_float: return left.get<double>() == right.get<double>();
    case Type::array: {
      // Arrays are compared element by element in order, recursing so that nested numbers follow
      // the same rules.
      if (left.size() != right.size()) return false;
      for (std::size_t index = 0; index < left.size(); ++index) {
        if (!wire_equal(left[index], right[index])) return false;
      }
      return true;
    }
    case Type::object: {
      // Equal sizes plus every left key found in right with a wire-equal value means equal key
      // sets, because object keys are unique.
      if (left.size() != right.size()) return false;
      for (auto member = left.cbegin(); member != left.cend(); ++member) {
        const auto other = right.find(member.key());
        if (other == right.cend() || !wire_equal(member.value(), *other)) return false;
      }
      return true;
    }
    // Strings, booleans, null and the remaining kinds fall back to the library's equality.
    default: return left == right;
  }
}

PyRef json_text(const nlohmann::json& value) {
  static KeptJsonBuffer kept;
  std::string buffer = kept.take();
  write_compact_json(value, buffer);
  // The str is built before the buffer is given back, because give_back clears the text.
  PyRef text = py_text(buffer);
  kept.give_back(std::move(buffer));
  return text;
}

}  // namespace kym::py
