// The machinery the result classes share: the instance layout (the object
// header followed by plain C++ contents), allocation without the
// constructor, deallocation, comparison and the JSON-form methods. Each
// class supplies its contents type and a few overloads.
#pragma once

#include <Python.h>

#include <new>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/json_writer.h"
#include "python/errors.h"
#include "python/py_ref.h"

namespace kym::py {

/// The instance layout of a result class.
template <typename Contents>
struct ResultInstance {
  PyObject_HEAD Contents contents;
};

template <typename Contents>
const Contents& contents_of(PyObject* self) {
  return reinterpret_cast<ResultInstance<Contents>*>(self)->contents;
}

/// A new instance of `type_object` holding `contents`, made without calling
/// the constructor; null with the exception set.
template <typename Contents>
PyRef allocate_instance(PyObject* type_object, Contents&& contents) {
  if (type_object == nullptr) return PyRef();
  auto* type = reinterpret_cast<PyTypeObject*>(type_object);
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* object = alloc != nullptr ? alloc(type, 0) : nullptr;
  if (object == nullptr) return PyRef();
  new (&reinterpret_cast<ResultInstance<Contents>*>(object)->contents)
      Contents(std::move(contents));
  return PyRef(object);
}

/// Releases the contents, frees the object and drops its type reference.
template <typename Contents>
void dealloc_instance(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<ResultInstance<Contents>*>(self)->contents.~Contents();
  auto free_object = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_object(self);
  Py_DECREF(type);
}

/// == and != by `contents_equal` against the same class; NotImplemented
/// for every other case.
template <typename Contents>
PyObject* richcompare_instances(PyObject* self, PyObject* other, int op) {
  if (Py_TYPE(other) != Py_TYPE(self) || (op != Py_EQ && op != Py_NE)) {
    return Py_NewRef(Py_NotImplemented);
  }
  const bool equal = contents_equal(contents_of<Contents>(self), contents_of<Contents>(other));
  return Py_NewRef(equal == (op == Py_EQ) ? Py_True : Py_False);
}

/// The compact JSON text of `value` as a `str`, or null with the exception
/// set. The text is written into one buffer the process keeps for the next
/// call (up to a bound): a large one would otherwise be fresh memory each
/// time, taken from the system page by page.
PyRef json_text(const nlohmann::json& value);

/// `to_dict()` from the class's JSON form.
template <typename Contents>
PyObject* json_form_to_dict(PyObject* self, PyObject*) {
  return entry_point([&] { return value_to_py(json_form(contents_of<Contents>(self))).release(); });
}

/// `to_json()` from the class's JSON form.
template <typename Contents>
PyObject* json_form_to_json(PyObject* self, PyObject*) {
  return entry_point([&] { return json_text(json_form(contents_of<Contents>(self))).release(); });
}

/// `repr()` from the class's `repr_text`.
template <typename Contents>
PyObject* repr_instance(PyObject* self) {
  return entry_point([&] { return py_text(repr_text(contents_of<Contents>(self))).release(); });
}

/// Casts a function of another signature for a method or slot table.
template <typename Function>
void* slot_function(Function* function) {
  return reinterpret_cast<void*>(function);
}
template <typename Function>
PyCFunction method_function(Function* function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

/// A result class named `name` (a static text) with the shared slots.
template <typename Contents>
PyObject* create_type(const char* name, const char* doc, newfunc constructor, PyMethodDef* methods,
                      PyGetSetDef* getters) {
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(doc)},
      {Py_tp_new, slot_function(constructor)},
      {Py_tp_dealloc, slot_function(&dealloc_instance<Contents>)},
      {Py_tp_repr, slot_function(&repr_instance<Contents>)},
      {Py_tp_richcompare, slot_function(&richcompare_instances<Contents>)},
      {Py_tp_methods, methods},
      {Py_tp_getset, getters},
      {0, nullptr},
  };
  PyType_Spec spec{name, static_cast<int>(sizeof(ResultInstance<Contents>)), 0,
                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
  return PyType_FromSpec(&spec);
}

}  // namespace kym::py
