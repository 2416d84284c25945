// Shared helpers of the extension: text conversion, the wrong-type error,
// parameter notes and the C++-exception boundary.
#include "python/py_ref.h"

#include <new>
#include <stdexcept>

#include "python/errors.h"

namespace kym::py {

// PyUnicode_FromStringAndSize decodes strictly, so invalid UTF-8 gives null with a
// UnicodeDecodeError set.
PyRef py_text(std::string_view text) {
  return PyRef(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

PyRef text_list(const std::vector<std::string>& texts) {
  PyRef list(PyList_New(static_cast<Py_ssize_t>(texts.size())));
  if (!list) return PyRef();
  for (std::size_t index = 0; index < texts.size(); ++index) {
    PyRef text = py_text(texts[index]);
    // PyList_SetItem steals the item even when it fails, so the reference is released into the
    // call before its result is known. On any failure, the partly filled list is dropped with
    // list.
    if (!text || PyList_SetItem(list.get(), static_cast<Py_ssize_t>(index), text.release()) < 0) {
      return PyRef();
    }
  }
  return list;
}

// The view points into the UTF-8 copy that the str object keeps, so it is valid only while text is
// alive.
std::optional<std::string_view> utf8_view(PyObject* text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (data == nullptr) return std::nullopt;
  return std::string_view(data, static_cast<std::size_t>(size));
}

std::string type_name(PyTypeObject* type) {
  // Each failure is cleared, so building an error message never replaces the exception being
  // described.
  PyRef name(PyType_GetName(type));
  if (!name) {
    PyErr_Clear();
    return "unknown";
  }
  const std::optional<std::string_view> text = utf8_view(name.get());
  if (!text) {
    PyErr_Clear();
    return "unknown";
  }
  return std::string(*text);
}

std::string wrong_type_text(PyObject* value, std::string_view expected) {
  std::string text = "'";
  // For example, wrong_type_text(5, "Sequence") gives "'int' object is not an instance of
  // 'Sequence'".
  text += value == Py_None ? std::string("None' is not")
                           : type_name(Py_TYPE(value)) + "' object is not";
  text += " an instance of '";
  text += expected;
  text += '\'';
  return text;
}

void set_wrong_type_error(PyObject* value, std::string_view expected) {
  PyErr_SetString(PyExc_TypeError, wrong_type_text(value, expected).c_str());
}

void add_parameter_note(std::string_view parameter) {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  // The exception is taken out first so that add_note can be called on it. Normalizing turns a
  // bare value into an exception instance that has that method.
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return;
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr) {
    const std::string note = "while processing '" + std::string(parameter) + "'";
    PyRef added(PyObject_CallMethod(value, "add_note", "s", note.c_str()));
    if (!added) PyErr_Clear();
    // Here the traceback is put on the instance, matching the traceback restored beside it.
    if (traceback != nullptr && PyException_SetTraceback(value, traceback) < 0) PyErr_Clear();
  }
  PyErr_Restore(type, value, traceback);
}

std::string take_exception_text() {
  PyObject* raw_type = nullptr;
  PyObject* raw_value = nullptr;
  PyObject* raw_traceback = nullptr;
  PyErr_Fetch(&raw_type, &raw_value, &raw_traceback);
  // For example, ValueError("bad") gives "ValueError: bad", and an empty message gives just
  // "ValueError".
  PyErr_NormalizeException(&raw_type, &raw_value, &raw_traceback);
  PyRef type(raw_type);
  PyRef value(raw_value);
  PyRef traceback(raw_traceback);
  if (!type) return "unknown error";
  std::string text = PyType_Check(type.get())
                         ? type_name(reinterpret_cast<PyTypeObject*>(type.get()))
                         : std::string("unknown error");
  if (value) {
    PyRef message(PyObject_Str(value.get()));
    const std::optional<std::string_view> view =
        message ? utf8_view(message.get()) : std::optional<std::string_view>();
    if (view && !view->empty()) {
      text += ": ";
      text += *view;
    }
  }
  // This clears any error raised by str() or the UTF-8 read while the text was built.
  PyErr_Clear();
  return text;
}

bool pending_exception_is_ordinary() {
  // When no exception is pending, this also returns true.
  return PyErr_Occurred() == nullptr || PyErr_ExceptionMatches(PyExc_Exception) != 0;
}

bool length_allows_reading(PyObject* container) {
  // The length itself is discarded; only whether reading it raised matters.
  if (PyObject_Size(container) >= 0) return true;
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
  PyErr_Clear();
  return true;
}

void set_error_for_cpp_exception() noexcept {
  try {
    // The rethrow needs an exception already being handled, so this may be called only from inside
    // a catch block, as entry_point does.
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return;
  } catch (const std::length_error&) {  // a container asked for more than it can hold
    PyErr_NoMemory();
    return;
  } catch (const PythonErrorRaised&) {
    // A PythonErrorRaised with nothing pending falls through, so the caller never returns null
    // without an exception set.
    if (PyErr_Occurred() != nullptr) return;
  } catch (...) {
  }
  try {
    internal_error();
  } catch (...) {
    // If setting the internal error throws, MemoryError is set instead, so nothing escapes this
    // noexcept function.
    PyErr_NoMemory();
  }
}

}  // namespace kym::py
