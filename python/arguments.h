// Argument binding for the module functions and the result-class
// constructors: a static description of each callable's parameters, a binder
// that raises Python's usual TypeError texts in a fixed order (positional
// count, then each keyword, then positional-only parameters given by
// keyword, then missing required ones), and the conversions of the typed
// parameters (text, path, flag), which add the note "while processing '{}'"
// to any error they raise.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kym::py {

/// Most parameters any callable of the extension has.
inline constexpr std::size_t kMaxParameters = 7;

/// A keyword-only parameter.
struct KeywordParameter {
  std::string_view name;
  bool required = false;
};

/// The parameters of one callable.
struct ArgSpec {
  /// The name shown in messages, with "()": "compile()", "Span.__new__()".
  std::string_view display_name;
  std::span<const std::string_view> positional;
  /// Leading positional parameters that cannot be passed by keyword.
  std::size_t positional_only = 0;
  /// Leading positional parameters that must be given.
  std::size_t required = 0;
  std::span<const KeywordParameter> keyword_only;
};

/// The bound arguments, borrowed, by parameter index (positional first,
/// then keyword-only); null where a parameter was not given.
class BoundArguments {
 public:
  PyObject* operator[](std::size_t index) const { return values_[index]; }
  PyObject*& slot(std::size_t index) { return values_[index]; }
  /// The argument, or None when it was not given.
  PyObject* or_none(std::size_t index) const {
    return values_[index] != nullptr ? values_[index] : Py_None;
  }

 private:
  std::array<PyObject*, kMaxParameters> values_{};
};

/// Binds a vectorcall: `args` holds the positional arguments, then the
/// values of the keywords named in `kwnames`. False with TypeError set.
bool bind_fastcall(const ArgSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   BoundArguments& bound);

/// Binds a call with an argument tuple and an optional keyword dict (the
/// constructors). False with TypeError set.
bool bind_tuple(const ArgSpec& spec, PyObject* args, PyObject* kwargs, BoundArguments& bound);

/// The UTF-8 text of a `str` argument, copied; nothing with the exception set.
std::optional<std::string> text_argument(PyObject* value, std::string_view parameter);

/// A path argument (`str` or `os.PathLike` giving `str`) in the file-system
/// encoding; `bytes` is refused. Nothing with the exception set.
std::optional<std::string> path_argument(PyObject* value, std::string_view parameter);

/// A boolean flag: `True`, `False`, or a numpy boolean scalar. Nothing with
/// the exception set.
std::optional<bool> flag_argument(PyObject* value, std::string_view parameter);

}  // namespace kym::py
