// The hand-written argument binder and the typed argument conversions. The
// binder checks in a fixed order so that a call with several faults always
// reports the same one, with the texts Python programmers know.
#include "python/arguments.h"

#include <utility>
#include <vector>

#include "python/py_ref.h"

namespace kym::py {
namespace {

// One keyword argument of a call, paired by name and value, whether it came from a vectorcall's
// kwnames tuple or from a keyword dict; both pointers stay owned by the caller for the length of
// the binding.
struct Keyword {
  PyObject* name;   // borrowed str
  PyObject* value;  // borrowed
};

enum class Lookup { Unknown, PositionalOnly, Bound };

// Wraps a name in single quotes with no escaping, so "x" becomes 'x', the form the TypeError texts
// use.
std::string quote(std::string_view name) {
  std::string out = "'";
  out += name;
  out += '\'';
  return out;
}

// 'a' / 'a' and 'b' / 'a', 'b', and 'c'
std::string join_names(const std::vector<std::string_view>& names) {
  // A comma goes before every later name only when there are three or more, and " and " goes
  // before the last: {a, b} gives 'a' and 'b', while {a, b, c} gives 'a', 'b', and 'c'. An empty
  // list gives "".
  std::string out;
  for (std::size_t index = 0; index < names.size(); ++index) {
    if (index > 0) {
      if (names.size() > 2) out += ',';
      out += index + 1 == names.size() ? " and " : " ";
    }
    out += quote(names[index]);
  }
  return out;
}

// Every binder failure goes through here and then returns false, so callers only see false with a
// TypeError set.
void set_type_error(const std::string& message) {
  PyErr_SetString(PyExc_TypeError, message.c_str());
}

// Only too many positional arguments are rejected here; too few are left to check_missing. With
// required 1, three positional parameters and 4 given, the text is "f() takes from 1 to 3
// positional arguments but 4 were given"; when all are required the "from ... to" part is dropped.
bool check_positional_count(const ArgSpec& spec, std::size_t given) {
  if (given <= spec.positional.size()) return true;
  std::string message(spec.display_name);
  message += " takes ";
  if (spec.required < spec.positional.size()) {
    message += "from " + std::to_string(spec.required) + " to ";
  }
  message += std::to_string(spec.positional.size()) + " positional arguments but " +
             std::to_string(given) + (given == 1 ? " was" : " were") + " given";
  set_type_error(message);
  return false;
}

// Finds the parameter of `name` and binds `value` to it.
bool bind_keyword(const ArgSpec& spec, std::size_t positional_given, const Keyword& keyword,
                  BoundArguments& bound, std::vector<std::string_view>& positional_only_used) {
  // A name that utf8_view cannot read ends the binding with false.
  const std::optional<std::string_view> name = utf8_view(keyword.name);
  if (!name) return false;
  // The index follows the BoundArguments layout: positional parameters first, then keyword-only
  // ones offset by the positional count. The first match wins.
  std::optional<std::size_t> index;
  for (std::size_t i = 0; i < spec.positional.size() && !index; ++i) {
    if (spec.positional[i] == *name) index = i;
  }
  for (std::size_t i = 0; i < spec.keyword_only.size() && !index; ++i) {
    if (spec.keyword_only[i].name == *name) index = spec.positional.size() + i;
  }
  if (!index) {
    set_type_error(std::string(spec.display_name) + " got an unexpected keyword argument " +
                   quote(*name));
    return false;
  }
  // A positional-only parameter named by keyword is not reported yet. It is collected so that bind
  // can name every such parameter in one message after all keywords pass, and an unknown or
  // duplicate keyword found later still takes precedence.
  if (*index < spec.positional_only) {
    positional_only_used.push_back(spec.positional[*index]);
    return true;
  }
  // The parameter was already filled either positionally or by an earlier keyword with the same
  // name.
  if (*index < positional_given || bound[*index] != nullptr) {
    set_type_error(std::string(spec.display_name) + " got multiple values for argument " +
                   quote(*name));
    return false;
  }
  bound.slot(*index) = keyword.value;
  return true;
}

// Only the first `required` positional slots are checked. Missing keyword-only parameters are
// reported only when no positional one is missing, so a call never gets a message naming both
// kinds. Example: "f() missing 2 required positional arguments: 'a' and 'b'".
bool check_missing(const ArgSpec& spec, const BoundArguments& bound) {
  std::vector<std::string_view> missing;
  for (std::size_t i = 0; i < spec.required; ++i) {
    if (bound[i] == nullptr) missing.push_back(spec.positional[i]);
  }
  const char* kind = "positional";
  if (missing.empty()) {
    kind = "keyword-only";
    for (std::size_t i = 0; i < spec.keyword_only.size(); ++i) {
      if (spec.keyword_only[i].required && bound[spec.positional.size() + i] == nullptr) {
        missing.push_back(spec.keyword_only[i].name);
      }
    }
  }
  if (missing.empty()) return true;
  set_type_error(std::string(spec.display_name) + " missing " + std::to_string(missing.size()) +
                 " required " + kind + (missing.size() == 1 ? " argument: " : " arguments: ") +
                 join_names(missing));
  return false;
}

// Expects `bound` to be fresh, with all slots null, because check_missing and bind_keyword read
// null as "not given". Positional values fill slots 0 to count−1 only after the count check, which
// keeps them within the spec's positional slots.
bool bind(const ArgSpec& spec, PyObject* const* positional, std::size_t positional_count,
          const std::vector<Keyword>& keywords, BoundArguments& bound) {
  if (!check_positional_count(spec, positional_count)) return false;
  for (std::size_t i = 0; i < positional_count; ++i) bound.slot(i) = positional[i];
  std::vector<std::string_view> positional_only_used;
  for (const Keyword& keyword : keywords) {
    if (!bind_keyword(spec, positional_count, keyword, bound, positional_only_used)) return false;
  }
  if (!positional_only_used.empty()) {
    std::string message(spec.display_name);
    message += " got some positional-only arguments passed as keyword arguments: ";
    for (std::size_t i = 0; i < positional_only_used.size(); ++i) {
      if (i > 0) message += ", ";
      message += quote(positional_only_used[i]);
    }
    set_type_error(message);
    return false;
  }
  return check_missing(spec, bound);
}

// Whether `type` is numpy's boolean scalar type.
bool is_numpy_bool_type(PyTypeObject* type) {
  // Reads the type's __module__. Any failure, or a value that is not readable text, is cleared and
  // treated as "not numpy", so the flag conversion then raises its ordinary wrong-type error
  // instead.
  PyRef module(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
  if (!module || !PyUnicode_Check(module.get())) {
    PyErr_Clear();
    return false;
  }
  const std::optional<std::string_view> module_name = utf8_view(module.get());
  if (!module_name) {
    PyErr_Clear();
    return false;
  }
  if (*module_name != "numpy") return false;
  const std::string name = type_name(type);
  // Both type names are accepted as numpy's boolean scalar.
  return name == "bool_" || name == "bool";
}

}  // namespace

// In a vectorcall, the keyword values follow the positional ones in `args`, so the value of the
// i-th name in kwnames is args[nargs + i].
bool bind_fastcall(const ArgSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   BoundArguments& bound) {
  const std::size_t positional_count = static_cast<std::size_t>(nargs);
  std::vector<Keyword> keywords;
  if (kwnames != nullptr) {
    const Py_ssize_t count = PyTuple_Size(kwnames);
    // A negative size means the tuple read failed with the exception already set.
    if (count < 0) return false;
    keywords.reserve(static_cast<std::size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
      PyObject* name = PyTuple_GetItem(kwnames, i);
      if (name == nullptr) return false;
      keywords.push_back({name, args[positional_count + static_cast<std::size_t>(i)]});
    }
  }
  return bind(spec, args, positional_count, keywords, bound);
}

// Positional items and keyword pairs are copied out as borrowed pointers. Keywords are bound in
// the dict's iteration order, which decides which faulty keyword is reported first.
bool bind_tuple(const ArgSpec& spec, PyObject* args, PyObject* kwargs, BoundArguments& bound) {
  const Py_ssize_t count = PyTuple_Size(args);
  if (count < 0) return false;
  std::vector<PyObject*> positional;
  positional.reserve(static_cast<std::size_t>(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* item = PyTuple_GetItem(args, i);
    if (item == nullptr) return false;
    positional.push_back(item);
  }
  std::vector<Keyword> keywords;
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject* name = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &pos, &name, &value)) keywords.push_back({name, value});
  }
  return bind(spec, positional.data(), positional.size(), keywords, bound);
}

// Non-str values get a wrong-type error. The UTF-8 text is copied so that it does not depend on
// the lifetime of the Python object.
std::optional<std::string> text_argument(PyObject* value, std::string_view parameter) {
  if (!PyUnicode_Check(value)) {
    set_wrong_type_error(value, "str");
    add_parameter_note(parameter);
    return std::nullopt;
  }
  const std::optional<std::string_view> text = utf8_view(value);
  if (!text) {
    add_parameter_note(parameter);
    return std::nullopt;
  }
  return std::string(*text);
}

// PyOS_FSPath also lets bytes and bytes-returning PathLike objects through, so the str check after
// it is what refuses them.
std::optional<std::string> path_argument(PyObject* value, std::string_view parameter) {
  PyRef path(PyOS_FSPath(value));
  if (!path) {
    add_parameter_note(parameter);
    return std::nullopt;
  }
  if (!PyUnicode_Check(path.get())) {
    set_wrong_type_error(path.get(), "str");
    add_parameter_note(parameter);
    return std::nullopt;
  }
  // The file-system default encoding is applied, and the bytes are copied out before `encoded`
  // releases its object.
  PyRef encoded(PyUnicode_EncodeFSDefault(path.get()));
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (!encoded || PyBytes_AsStringAndSize(encoded.get(), &data, &size) < 0) {
    add_parameter_note(parameter);
    return std::nullopt;
  }
  return std::string(data, static_cast<std::size_t>(size));
}

std::optional<bool> flag_argument(PyObject* value, std::string_view parameter) {
  // Only exact bools are accepted here. Integers such as 1 fall through to the wrong-type error.
  if (PyBool_Check(value)) return value == Py_True;
  // None is excluded before the attribute lookup on its type, so it goes straight to the
  // wrong-type error.
  if (value != Py_None && is_numpy_bool_type(Py_TYPE(value))) {
    const int truth = PyObject_IsTrue(value);
    if (truth >= 0) return truth == 1;
    add_parameter_note(parameter);
    return std::nullopt;
  }
  set_wrong_type_error(value, "bool");
  add_parameter_note(parameter);
  return std::nullopt;
}

}  // namespace kym::py
