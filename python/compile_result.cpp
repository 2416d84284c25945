// `CompileResult`: one JSON value, the canonical compile document, is the
// whole state. Every attribute reads it afresh and tolerates any shape, since
// a caller may construct an instance from arbitrary plain data.
#include <array>
#include <string_view>
#include <utility>

#include "core/debug_form.h"
#include "python/arguments.h"
#include "python/json_members.h"
#include "python/once.h"
#include "python/options.h"
#include "python/result_class.h"
#include "python/results.h"

namespace kym::py {
namespace {

using Json = nlohmann::json;

// The only key that to_dict may add to the stored document. It is also the pivot of the key-order
// comparison in dict_with_null_source_map.
constexpr std::string_view kSourceMapKey = "sourceMap";

// Holds the Python type that compile_result_type builds on demand.
OnceObject g_compile_result_type;

// The whole state of an instance. When built through the constructor, `value` can be any JSON, not
// only a compile document.
struct CompileData {
  Json value;
};

// Two instances are equal when their stored documents are wire-equal.
bool contents_equal(const CompileData& a, const CompileData& b) {
  return wire_equal(a.value, b.value);
}

// Gives an empty view when "kind" is absent or not a string, so the kind attribute reads as "" for
// such data.
std::string_view kind_of(const Json& value) {
  const std::string* kind = string_member(value, "kind");
  return kind != nullptr ? std::string_view(*kind) : std::string_view();
}

// Any kind other than "messages" takes the markdown form, with an empty output when "output" is
// missing. A messages count that is not an array shows as 0, and a source map is only noted as
// present, never shown.
std::string repr_text(const CompileData& data) {
  const Json& value = data.value;
  std::string text;
  if (kind_of(value) == "messages") {
    const Json* messages = member(value, "messages");
    const std::size_t count = messages != nullptr && messages->is_array() ? messages->size() : 0;
    text = "CompileResult(kind='messages', messages=<" + std::to_string(count) + " item(s)>";
  } else {
    const std::string* output = string_member(value, "output");
    text = "CompileResult(kind='markdown', output=";
    append_debug_form(output != nullptr ? std::string_view(*output) : std::string_view(), text);
  }
  text += ", warnings=";
  append_list_form(string_list_from_key(value, "warnings"), text);
  text += ", dependencies=";
  append_list_form(string_list_from_key(value, "dependencies"), text);
  if (member(value, kSourceMapKey) != nullptr) text += ", source_map=<present>";
  text += ')';
  return text;
}

// Every attribute and method reads through this reference into the instance, so none of them can
// drift from the stored document.
const Json& value_of(PyObject* self) { return contents_of<CompileData>(self).value; }

PyObject* get_kind(PyObject* self, void*) {
  return entry_point([&] { return py_text(kind_of(value_of(self))).release(); });
}

// Gives None whenever there is no string output, which includes messages results.
PyObject* get_output(PyObject* self, void*) {
  return entry_point([&] {
    const std::string* output = string_member(value_of(self), "output");
    return output != nullptr ? py_text(*output).release() : Py_NewRef(Py_None);
  });
}

// The list is sized to the array up front and filled slot by slot; PyList_SetItem takes over each
// message's reference. On a failure, PyRef releases the partly filled list. A missing role or
// content becomes an empty string.
PyObject* get_messages(PyObject* self, void*) {
  return entry_point([&]() -> PyObject* {
    const Json* messages = member(value_of(self), "messages");
    if (messages == nullptr || !messages->is_array()) return Py_NewRef(Py_None);
    PyRef list(PyList_New(static_cast<Py_ssize_t>(messages->size())));
    if (!list) return nullptr;
    Py_ssize_t index = 0;
    for (const Json& item : *messages) {
      const std::string* role = string_member(item, "role");
      const std::string* content = string_member(item, "content");
      PyRef message = new_message(role != nullptr ? *role : std::string(),
                                  content != nullptr ? *content : std::string());
      if (!message || PyList_SetItem(list.get(), index++, message.release()) < 0) return nullptr;
    }
    return list.release();
  });
}

PyObject* get_warnings(PyObject* self, void*) {
  return entry_point(
      [&] { return text_list(string_list_from_key(value_of(self), "warnings")).release(); });
}

PyObject* get_dependencies(PyObject* self, void*) {
  return entry_point(
      [&] { return text_list(string_list_from_key(value_of(self), "dependencies")).release(); });
}

// The whole map is converted afresh on each access, so every read gives a new dict.
PyObject* get_source_map(PyObject* self, void*) {
  return entry_point([&] {
    const Json* map = member(value_of(self), kSourceMapKey);
    return map != nullptr ? value_to_py(*map).release() : Py_NewRef(Py_None);
  });
}

// The object's members converted, with "sourceMap": None added at its place
// in key order; `value` itself is left as it is.
PyRef dict_with_null_source_map(const Json& value) {
  PyRef dict(PyDict_New());
  if (!dict) return PyRef();
  PyRef source_map_key = py_text(kSourceMapKey);
  if (!source_map_key) return PyRef();
  bool added = false;
  auto add_source_map = [&] {
    added = true;
    return PyDict_SetItem(dict.get(), source_map_key.get(), Py_None) == 0;
  };
  for (auto entry = value.cbegin(); entry != value.cend(); ++entry) {
    const bool past_source_map = std::string_view(entry.key()) > kSourceMapKey;
    if (!added && past_source_map && !add_source_map()) return PyRef();
    PyRef key = py_text(entry.key());
    if (!key) return PyRef();
    PyRef item = value_to_py(entry.value());
    if (!item || PyDict_SetItem(dict.get(), key.get(), item.get()) < 0) return PyRef();
  }
  if (!added && !add_source_map()) return PyRef();
  return dict;
}

// Only an object lacking "sourceMap" gets the added None. Documents of any other shape, or ones
// that already carry the key, are converted exactly as stored.
PyObject* compile_to_dict(PyObject* self, PyObject*) {
  return entry_point([&] {
    const Json& value = value_of(self);
    if (value.is_object() && member(value, kSourceMapKey) == nullptr) {
      return dict_with_null_source_map(value).release();
    }
    return value_to_py(value).release();
  });
}

// Serializes the stored document itself, so an absent "sourceMap" stays absent here.
PyObject* compile_to_json(PyObject* self, PyObject*) {
  return entry_point([&] { return json_text(value_of(self)).release(); });
}

// Pickles as a call of the instance's type with the converted stored document, which compile_new
// turns back into the same JSON. The to_dict None is never part of this.
PyObject* compile_reduce(PyObject* self, PyObject*) {
  return entry_point([&]() -> PyObject* {
    PyRef canonical = value_to_py(value_of(self));
    if (!canonical) return nullptr;
    return Py_BuildValue("(O(O))", Py_TYPE(self), canonical.get());
  });
}

constexpr std::array<std::string_view, 1> kCompileParameters{"canonical"};
// A single "canonical" parameter, required and not positional-only, so
// CompileResult(canonical=...) also binds.
constexpr ArgSpec kCompileArgs{"CompileResult.__new__()", kCompileParameters, 0, 1, {}};

// Data that plain_data_to_json rejects raises the invalid-options error with its reason and a note
// naming "canonical". The given type is passed on, so a subclass gets an instance of itself.
PyObject* compile_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return entry_point([&]() -> PyObject* {
    BoundArguments bound;
    if (!bind_tuple(kCompileArgs, args, kwargs, bound)) return nullptr;
    std::string error;
    std::optional<Json> value = plain_data_to_json(bound[0], error);
    if (!value) {
      invalid_options_error("invalid CompileResult state: " + error);
      add_parameter_note("canonical");
      return nullptr;
    }
    return allocate_instance(reinterpret_cast<PyObject*>(type), CompileData{std::move(*value)})
        .release();
  });
}

// Each docstring starts with "name($self)\n--\n\n", the prefix CPython reads as the method's text
// signature.
PyMethodDef kCompileMethods[] = {
    {"to_dict", method_function(&compile_to_dict), METH_NOARGS,
     "to_dict($self)\n--\n\n"
     "Return the canonical discriminated-union `dict` (the inactive payload key is\n"
     "absent), with `\"sourceMap\"` always present as `None` when no map was generated.\n"
     "\n"
     "## `to_dict()` vs `to_json()` asymmetry\n"
     "\n"
     "`to_dict()` always includes the `\"sourceMap\"` key, using Python `None` when no\n"
     "source map was requested. This is the Python-idiomatic style (attribute always\n"
     "exists; check `result.source_map is None` rather than `\"sourceMap\" in d`).\n"
     "\n"
     "`to_json()` omits the key when no map was generated \u2014 this is the canonical\n"
     "wire format shared with the Node.js and WASM bindings. If you need byte-level\n"
     "parity with those surfaces, use `to_json()` (or `json.loads(r.to_json())`),\n"
     "not `to_dict()`."},
    {"to_json", method_function(&compile_to_json), METH_NOARGS,
     "to_json($self)\n--\n\n"
     "Return the canonical result as a JSON string.\n"
     "\n"
     "The `\"sourceMap\"` key is **omitted** when no map was generated \u2014 this is the\n"
     "wire format shared with the Node.js and WASM bindings. See `to_dict()` for\n"
     "the always-present Python-idiomatic variant."},
    {"__reduce__", method_function(&compile_reduce), METH_NOARGS,
     "__reduce__($self)\n--\n\n"
     "Reconstruct on unpickle via `CompileResult(canonical_dict)`.\n"
     "\n"
     "Uses the raw backing `value` (not `to_dict()`), so the null-sourceMap\n"
     "injection from `to_dict()` is NOT included. This preserves round-trip\n"
     "equality: original.value == restored.value."},
    {nullptr, nullptr, 0, nullptr},
};

// No setter is given, so every attribute is read-only.
PyGetSetDef kCompileGetters[] = {
    {"kind", get_kind, nullptr,
     "`\"markdown\"` or `\"messages\"` \u2014 the intrinsic output shape of the template.",
     nullptr},
    {"output", get_output, nullptr,
     "The rendered Markdown string, or `None` when the result is `messages`.", nullptr},
    {"messages", get_messages, nullptr,
     "The structured messages, or `None` when the result is `markdown`.", nullptr},
    {"warnings", get_warnings, nullptr,
     "Warnings emitted during compilation (never printed to stderr).", nullptr},
    {"dependencies", get_dependencies, nullptr,
     "Imported module keys in depth-first resolution order (entry excluded).", nullptr},
    {"source_map", get_source_map, nullptr,
     "The Source Map v3 document as a plain `dict`, or `None` when not generated.\n"
     "\n"
     "Present only when `source_map=True` was passed to the compile function AND the\n"
     "result is Markdown (messages-mode degrades to `None` per AC-FUNC-07).\n"
     "The wire key in `to_dict()` / `to_json()` is `\"sourceMap\"` (camelCase).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char* kCompileDoc =
    "CompileResult(canonical)\n--\n\n"
    "The result of [`compile`], [`compile_file`], or [`compile_virtual`].\n"
    "\n"
    "Retains the canonical `to_canonical_json()` value as its single backing store;\n"
    "every typed getter and `to_dict()`/`to_json()` reads from it, so they can never\n"
    "diverge. `__eq__` is wire equality; the object is intentionally unhashable.";

}  // namespace

// Builds the type through g_compile_result_type from the constructor, methods and getters defined
// above.
PyObject* compile_result_type() {
  return g_compile_result_type.get([] {
    return create_type<CompileData>("quorvel.CompileResult", kCompileDoc, compile_new,
                                    kCompileMethods, kCompileGetters);
  });
}

// Moves an already canonical document straight into a new instance, skipping the plain-data
// conversion that the constructor performs.
PyRef wrap_compile_result(nlohmann::json&& document) {
  return allocate_instance(compile_result_type(), CompileData{std::move(document)});
}

}  // namespace kym::py
