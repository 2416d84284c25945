// Option conversion. The plain-data conversion tests an object's type in a
// fixed order (bool before int, str before sequence, bytes refused) and
// recurses at most `kMaxPlainDataDepth` containers deep; the converters then
// read the JSON value member by member in the byte order of the keys, which
// is also the order in which their errors are found.
#include "python/options.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/debug_form.h"
#include "core/lib.h"
#include "python/errors.h"
#include "python/py_ref.h"

namespace kym::py {
namespace {

using Json = nlohmann::json;

class PlainDataConverter {
 public:
  explicit PlainDataConverter(std::string& error) : error_(error) {}

  std::optional<Json> convert(PyObject* object, std::size_t depth);

 private:
  std::optional<Json> fail(std::string message) {
    error_ = std::move(message);
    return std::nullopt;
  }
  // Fails with the pending Python exception's text.
  std::optional<Json> fail_with_exception() { return fail(take_exception_text()); }
  bool too_deep(std::size_t depth) const { return depth >= kMaxPlainDataDepth; }
  std::optional<Json> fail_too_deep() {
    return fail("data nesting exceeds maximum depth of " + std::to_string(kMaxPlainDataDepth));
  }

  std::optional<Json> convert_int(PyObject* object);
  std::optional<Json> convert_float(PyObject* object);
  std::optional<Json> convert_list(PyObject* list, std::size_t depth);
  std::optional<Json> convert_tuple(PyObject* tuple, std::size_t depth);
  std::optional<Json> convert_iterable(PyObject* iterable, std::size_t depth);
  std::optional<Json> convert_dict(PyObject* dict, std::size_t depth);
  std::optional<Json> convert_mapping(PyObject* mapping, std::size_t depth);
  std::optional<Json> convert_abc(PyObject* object, std::size_t depth);
  // Adds `key: value` to `object`; false when the conversion failed.
  bool add_member(Json& object, PyObject* key, PyObject* value, std::size_t depth);

  std::string& error_;
};

// Whether an integer that does not fit 64 bits still fits 128.
bool fits_128_bits(PyObject* integer) {
  PyRef shift(PyLong_FromLong(64));
  PyRef high(shift ? PyNumber_Rshift(integer, shift.get()) : nullptr);
  if (!high) {
    PyErr_Clear();
    return false;
  }
  int overflow = 0;
  PyLong_AsLongLongAndOverflow(high.get(), &overflow);
  if (PyErr_Occurred()) PyErr_Clear();
  if (overflow == 0) return true;
  if (overflow < 0) return false;
  PyLong_AsUnsignedLongLong(high.get());
  if (!PyErr_Occurred()) return true;
  PyErr_Clear();
  return false;
}

// Whether `object` is an instance of collections.abc.<name>; -1 on error.
int is_abc_instance(PyObject* object, const char* name) {
  PyRef module(PyImport_ImportModule("collections.abc"));
  if (!module) return -1;
  PyRef abc(PyObject_GetAttrString(module.get(), name));
  if (!abc) return -1;
  return PyObject_IsInstance(object, abc.get());
}

std::string qualified_type_name(PyObject* object) {
  PyRef name(PyType_GetQualName(Py_TYPE(object)));
  const std::optional<std::string_view> text =
      name ? utf8_view(name.get()) : std::optional<std::string_view>();
  if (!text) {
    PyErr_Clear();
    return "unknown";
  }
  return std::string(*text);
}

std::optional<Json> PlainDataConverter::convert(PyObject* object, std::size_t depth) {
  if (object == Py_None) return Json(nullptr);
  if (PyBool_Check(object)) return Json(object == Py_True);
  if (PyLong_Check(object)) return convert_int(object);
  if (PyList_Check(object)) return convert_list(object, depth);
  if (PyTuple_Check(object)) return convert_tuple(object, depth);
  if (PyDict_Check(object)) return convert_dict(object, depth);
  if (PyUnicode_Check(object)) {
    const std::optional<std::string_view> text = utf8_view(object);
    if (!text) return fail_with_exception();
    return Json(std::string(*text));
  }
  if (PyBytes_Check(object) || PyByteArray_Check(object)) {
    return fail("invalid type: byte array, expected any valid JSON value");
  }
  if (PyFloat_Check(object)) return convert_float(object);
  if (PyAnySet_Check(object)) return convert_iterable(object, depth);
  return convert_abc(object, depth);
}

std::optional<Json> PlainDataConverter::convert_int(PyObject* object) {
  int overflow = 0;
  const long long number = PyLong_AsLongLongAndOverflow(object, &overflow);
  if (number == -1 && PyErr_Occurred()) return fail_with_exception();
  if (overflow == 0) {
    if (number >= 0) return Json(static_cast<std::uint64_t>(number));
    return Json(static_cast<std::int64_t>(number));
  }
  if (overflow > 0) {
    const unsigned long long unsigned_number = PyLong_AsUnsignedLongLong(object);
    if (!PyErr_Occurred()) return Json(static_cast<std::uint64_t>(unsigned_number));
    PyErr_Clear();
  }
  if (fits_128_bits(object)) return fail("JSON number out of range");
  return fail("integer too large to convert: more than 128 bits");
}

std::optional<Json> PlainDataConverter::convert_float(PyObject* object) {
  const double number = PyFloat_AsDouble(object);
  if (number == -1.0 && PyErr_Occurred()) return fail_with_exception();
  if (!std::isfinite(number)) return Json(nullptr);
  return Json(number);
}

std::optional<Json> PlainDataConverter::convert_list(PyObject* list, std::size_t depth) {
  if (too_deep(depth)) return fail_too_deep();
  Json array = Json::array();
  array.get_ref<Json::array_t&>().reserve(static_cast<std::size_t>(PyList_Size(list)));
  // The size is read again on each step: a custom item may change the list.
  for (Py_ssize_t index = 0; index < PyList_Size(list); ++index) {
    PyRef item = PyRef::borrow(PyList_GetItem(list, index));
    if (!item) return fail_with_exception();
    std::optional<Json> converted = convert(item.get(), depth + 1);
    if (!converted) return std::nullopt;
    array.push_back(std::move(*converted));
  }
  return array;
}

std::optional<Json> PlainDataConverter::convert_tuple(PyObject* tuple, std::size_t depth) {
  if (too_deep(depth)) return fail_too_deep();
  Json array = Json::array();
  const Py_ssize_t size = PyTuple_Size(tuple);
  if (size > 0) array.get_ref<Json::array_t&>().reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t index = 0; index < size; ++index) {
    PyObject* item = PyTuple_GetItem(tuple, index);
    if (item == nullptr) return fail_with_exception();
    std::optional<Json> converted = convert(item, depth + 1);
    if (!converted) return std::nullopt;
    array.push_back(std::move(*converted));
  }
  return array;
}

std::optional<Json> PlainDataConverter::convert_iterable(PyObject* iterable, std::size_t depth) {
  if (too_deep(depth)) return fail_too_deep();
  PyRef iterator(PyObject_GetIter(iterable));
  if (!iterator) return fail_with_exception();
  Json array = Json::array();
  while (PyRef item{PyIter_Next(iterator.get())}) {
    std::optional<Json> converted = convert(item.get(), depth + 1);
    if (!converted) return std::nullopt;
    array.push_back(std::move(*converted));
  }
  if (PyErr_Occurred()) return fail_with_exception();
  return array;
}

bool PlainDataConverter::add_member(Json& object, PyObject* key, PyObject* value,
                                    std::size_t depth) {
  if (!PyUnicode_Check(key)) {
    fail("unexpected type: " + wrong_type_text(key, "str"));
    return false;
  }
  const std::optional<std::string_view> name = utf8_view(key);
  if (!name) {
    fail_with_exception();
    return false;
  }
  std::optional<Json> converted = convert(value, depth + 1);
  if (!converted) return false;
  object[std::string(*name)] = std::move(*converted);
  return true;
}

std::optional<Json> PlainDataConverter::convert_dict(PyObject* dict, std::size_t depth) {
  if (too_deep(depth)) return fail_too_deep();
  Json object = Json::object();
  Py_ssize_t pos = 0;
  PyObject* raw_key = nullptr;
  PyObject* raw_value = nullptr;
  while (PyDict_Next(dict, &pos, &raw_key, &raw_value)) {
    // Held strongly: converting a custom value may run code that edits the dict.
    PyRef key = PyRef::borrow(raw_key);
    PyRef value = PyRef::borrow(raw_value);
    if (!add_member(object, key.get(), value.get(), depth)) return std::nullopt;
  }
  return object;
}

std::optional<Json> PlainDataConverter::convert_mapping(PyObject* mapping, std::size_t depth) {
  if (too_deep(depth)) return fail_too_deep();
  PyRef keys(PyMapping_Keys(mapping));
  if (!keys) return fail_with_exception();
  PyRef iterator(PyObject_GetIter(keys.get()));
  if (!iterator) return fail_with_exception();
  Json object = Json::object();
  while (PyRef key{PyIter_Next(iterator.get())}) {
    PyRef value(PyObject_GetItem(mapping, key.get()));
    if (!value) return fail_with_exception();
    if (!add_member(object, key.get(), value.get(), depth)) return std::nullopt;
  }
  if (PyErr_Occurred()) return fail_with_exception();
  return object;
}

std::optional<Json> PlainDataConverter::convert_abc(PyObject* object, std::size_t depth) {
  const int sequence = is_abc_instance(object, "Sequence");
  if (sequence < 0) return fail_with_exception();
  if (sequence == 1) return convert_iterable(object, depth);
  const int mapping = is_abc_instance(object, "Mapping");
  if (mapping < 0) return fail_with_exception();
  if (mapping == 1) return convert_mapping(object, depth);
  return fail("unsupported type " + qualified_type_name(object));
}

std::string size_text(std::size_t size) { return std::to_string(size); }

}  // namespace

std::optional<nlohmann::json> plain_data_to_json(PyObject* object, std::string& error) {
  PlainDataConverter converter(error);
  return converter.convert(object, 0);
}

std::string_view json_type_name(const nlohmann::json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "null";
  }
}

std::optional<VarOverrides> convert_vars_option(PyObject* vars) {
  if (vars == nullptr || vars == Py_None) return VarOverrides{};
  std::string error;
  std::optional<Json> json = plain_data_to_json(vars, error);
  if (!json) {
    invalid_options_error("invalid vars: " + error);
    return std::nullopt;
  }
  if (!json->is_object()) {
    invalid_options_error("options.vars must be a plain object, got " +
                          std::string(json_type_name(*json)));
    return std::nullopt;
  }
  VarOverrides overrides;
  for (auto member = json->begin(); member != json->end(); ++member) {
    Result<Value> value = value_from_json(std::move(member.value()), 0);
    if (!value) {
      core_error_to_kym_error(std::move(value.error()));
      return std::nullopt;
    }
    overrides.emplace(member.key(), std::move(*value));
  }
  return overrides;
}

namespace {

// Names the configured ids that are not lint rules, sorted bytewise so that
// the text does not depend on the map's order; nothing when there are none.
std::optional<std::string> unknown_rules_warning(const RuleSeverities& severities) {
  std::vector<std::string> unknown = unknown_rule_names(severities);
  if (unknown.empty()) return std::nullopt;
  std::sort(unknown.begin(), unknown.end());
  std::string warning = unknown.size() == 1 ? "unknown lint rule " : "unknown lint rules: ";
  for (std::size_t index = 0; index < unknown.size(); ++index) {
    if (index > 0) warning += ", ";
    warning += '\'';
    warning += escape_control_chars(std::move(unknown[index]));
    warning += '\'';
  }
  warning += "; recognised rules are: ";
  for (std::size_t index = 0; index < RECOGNISED_RULES.size(); ++index) {
    if (index > 0) warning += ", ";
    warning += RECOGNISED_RULES[index];
  }
  warning += "; ignoring";
  return warning;
}

}  // namespace

std::optional<RulesOption> convert_rules_option(PyObject* rules) {
  if (rules == nullptr || rules == Py_None) return RulesOption{};
  std::string error;
  std::optional<Json> json = plain_data_to_json(rules, error);
  if (!json) {
    invalid_options_error("invalid rules: " + error);
    return std::nullopt;
  }
  if (!json->is_object()) {
    invalid_options_error("rules must be a mapping of str to str, got " +
                          std::string(json_type_name(*json)));
    return std::nullopt;
  }
  RulesOption result;
  for (auto member = json->cbegin(); member != json->cend(); ++member) {
    const std::string id = debug_form(member.key());
    if (!member.value().is_string()) {
      invalid_options_error("rules[" + id + "] must be a string, got " +
                            std::string(json_type_name(member.value())));
      return std::nullopt;
    }
    const std::string& name = member.value().get_ref<const std::string&>();
    const std::optional<Severity> severity = severity_named(name);
    if (!severity) {
      invalid_options_error("rules[" + id + "]: unknown severity " + debug_form(name) +
                            "; expected \"off\", \"info\", \"warn\", or \"error\"");
      return std::nullopt;
    }
    result.severities.emplace(member.key(), *severity);
  }
  result.warning = unknown_rules_warning(result.severities);
  return result;
}

void module_count_error(std::size_t count) {
  resource_limit_error("modules exceeds maximum module count of " + size_text(kMaxModuleCount) +
                       " (" + size_text(count) + " provided)");
}

std::optional<ModuleSources> convert_modules_option(PyObject* modules) {
  if (PyDict_Check(modules)) {
    const Py_ssize_t size = PyDict_Size(modules);
    if (size > static_cast<Py_ssize_t>(kMaxModuleCount)) {
      module_count_error(static_cast<std::size_t>(size));
      return std::nullopt;
    }
  }
  std::string error;
  std::optional<Json> json = plain_data_to_json(modules, error);
  if (!json) {
    invalid_options_error("invalid modules: " + error);
    return std::nullopt;
  }
  if (!json->is_object()) {
    invalid_options_error("modules must be a mapping of str to str, got " +
                          std::string(json_type_name(*json)));
    return std::nullopt;
  }
  if (json->size() > kMaxModuleCount) {
    module_count_error(json->size());
    return std::nullopt;
  }
  ModuleSources sources;
  sources.reserve(json->size());
  std::size_t total = 0;
  for (auto member = json->begin(); member != json->end(); ++member) {
    if (!member.value().is_string()) {
      invalid_options_error("modules[" + debug_form(member.key()) + "] must be a string, got " +
                            std::string(json_type_name(member.value())));
      return std::nullopt;
    }
    std::string& text = member.value().get_ref<std::string&>();
    if (text.size() > kMaxModuleTableBytes) {
      resource_limit_error("modules[" + debug_form(member.key()) + "] exceeds maximum size of " +
                           size_text(kMaxModuleTableBytes) + " bytes (" + size_text(text.size()) +
                           " bytes provided)");
      return std::nullopt;
    }
    total += text.size();
    if (total > kMaxModuleTableBytes) {
      resource_limit_error("modules aggregate size exceeds maximum of " +
                           size_text(kMaxModuleTableBytes) + " bytes");
      return std::nullopt;
    }
    sources.emplace(member.key(), std::move(text));
  }
  return sources;
}

bool check_source_map_flags(const SourceMapFlags& flags) {
  if (flags.sources_content && !flags.source_map) {
    invalid_options_error("option \"sources_content\" requires \"source_map\" to be True");
    return false;
  }
  return true;
}

}  // namespace kym::py
