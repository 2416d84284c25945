// The extension module `_quorvel`: its definition with the one execution
// slot, and the module functions. Each function binds its arguments,
// converts them in parameter order, runs its checks in a fixed order with the
// interpreter lock held, then runs one entry operation of the core
// (core/lib.h) with the lock released, and turns the outcome into a result
// or a KymError.
#include <Python.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/lib.h"
#include "core/loader.h"
#include "python/arguments.h"
#include "python/errors.h"
#include "python/guard.h"
#include "python/json_members.h"
#include "python/lint_results.h"
#include "python/options.h"
#include "python/py_ref.h"
#include "python/results.h"
#include "python/text_memory.h"

namespace kym::py {
namespace {

// ---- Checks ----------------------------------------------------------------------

/// The UTF-8 text of a `source` argument, borrowed rather than copied: a
/// `str` never changes and keeps its UTF-8 form as long as it lives, and the
/// caller holds it for the whole call, so the core reads it in place (with
/// the lock released) and its records point into it; what the result keeps
/// of it is copied.
std::optional<std::string_view> source_argument(PyObject* value) {
  // Both failure paths add a note naming `source` to the exception that was set, so the caller can
  // see which argument was rejected.
  constexpr std::string_view kParameter = "source";
  // `PyUnicode_Check` also accepts subclasses of `str`. Anything else is rejected here, before any
  // UTF-8 is read.
  if (!PyUnicode_Check(value)) {
    set_wrong_type_error(value, "str");
    add_parameter_note(kParameter);
    return std::nullopt;
  }
  // If `utf8_view` gives nothing, it has already set the exception, and only the parameter note is
  // added here. On success the view points into the argument's own buffer.
  std::optional<std::string_view> text = utf8_view(value);
  if (!text) add_parameter_note(kParameter);
  return text;
}

// The size is counted in UTF-8 bytes, and the limit is inclusive. A source of exactly
// `kMaxSourceBytes` bytes passes; one byte more raises a resource-limit error whose message gives
// both the limit and the size provided.
bool check_source_size(std::string_view source) {
  if (source.size() <= kMaxSourceBytes) return true;
  resource_limit_error("source exceeds maximum size of " + std::to_string(kMaxSourceBytes) +
                       " bytes (" + std::to_string(source.size()) + " bytes provided)");
  return false;
}

// An absent `base_path` passes, and so does a non-empty one. Only a path that was given but
// converted to an empty string is refused. This check runs only after every argument has been
// converted.
bool check_base_path(const std::optional<std::string>& base_path) {
  if (!base_path || !base_path->empty()) return true;
  invalid_options_error("base_path must be a non-empty string");
  return false;
}

// ---- Argument conversions --------------------------------------------------------

// `base_path`: absent or None gives nothing. False with the exception set.
bool optional_path(PyObject* value, std::string_view parameter, std::optional<std::string>& out) {
  // `nullptr` means the keyword was not passed at all. `None` is treated the same way, so `out`
  // stays empty.
  if (value == nullptr || value == Py_None) return true;
  // `out` is overwritten even when conversion fails. `path_argument` gives nothing on failure, so
  // `has_value` also serves as the success flag.
  out = path_argument(value, parameter);
  return out.has_value();
}

// A compile switch: absent keeps `out` (False); otherwise a boolean.
bool compile_flag(PyObject* value, std::string_view parameter, bool& out) {
  // When the keyword is absent, `out` keeps whatever value the caller initialised it with. `None`
  // is not special here and goes to `flag_argument` like any other value.
  if (value == nullptr) return true;
  const std::optional<bool> flag = flag_argument(value, parameter);
  if (!flag) return false;
  out = *flag;
  return true;
}

// A switch of `check`: None or a boolean; `given` tells whether it was not None.
bool check_flag(PyObject* value, std::string_view parameter, bool& given) {
  // The converted value is thrown away, so even `False` counts as given. In `check()`, both
  // switches share one `given`, so `check(src, source_map=False)` sets it and is then refused.
  if (value == nullptr || value == Py_None) return true;
  if (!flag_argument(value, parameter)) return false;
  given = true;
  return true;
}

// ---- Core calls ------------------------------------------------------------------

/// What every module function shares around its own conversions: its bound
/// arguments, the store its `vars` are converted into, and the core call run
/// with the lock released, the store freed as soon as the core returns (the
/// core keeps none of those values, so the release too happens unlocked).
class CoreCall {
 public:
  // Gives the borrowed bound argument at `index`, or `nullptr` when it was not passed. The
  // converters in this file treat `nullptr` as absent.
  PyObject* operator[](std::size_t index) const { return bound_[index]; }

  /// The `vars` argument at `index`, converted into this call's store.
  std::optional<VarOverrides> vars(std::size_t index) {
    // The converted overrides live in `store_` and stay valid until `run` clears it, after the
    // core has returned.
    return convert_vars_option(bound_[index], store_);
  }

  /// Runs `work` with the lock released.
  template <typename T, typename Work>
  CoreOutcome<T> run(Work&& work) {
    // The lambda captures `work` by reference and runs it inside `run_unlocked`, so the core and
    // the freeing of the store both happen without the lock.
    return run_unlocked<T>([&] {
      auto result = work();
      // The store must be cleared only after `work()` returns, because the core reads the
      // converted `vars` values while it runs.
      store_.clear();
      return result;
    });
  }

 private:
  // `module_function` is a friend so that it can bind arguments straight into `bound_`.
  template <const ArgSpec& Spec, PyObject* (*Body)(CoreCall&)>
  friend PyObject* module_function(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

  BoundArguments bound_;
  ValueStore store_;
};

/// A module function: binds its arguments by `Spec`, then lets `Body`
/// convert them and run the core call.
template <const ArgSpec& Spec, PyObject* (*Body)(CoreCall&)>
PyObject* module_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The whole `CoreCall`, including its construction and destruction, lives inside the
  // `entry_point` callback.
  return entry_point([&]() -> PyObject* {
    CoreCall call;
    // When binding fails, `bind_fastcall` has set the exception, and `Body` never runs.
    if (!bind_fastcall(Spec, args, nargs, kwnames, call.bound_)) return nullptr;
    return Body(call);
  });
}

// A compile's `source_map` and `sources_content` switches, the arguments
// at `at` and after it. False with the exception set.
bool source_map_flags(const CoreCall& call, std::size_t at, SourceMapFlags& flags) {
  // The `&&` short-circuits: if `source_map` fails, `sources_content` is never converted. For
  // `compile`, `at` is 3, so `call[3]` is `source_map` and `call[4]` is `sources_content`, which
  // matches `kSourceKeywords` after `source` at 0, `vars` at 1 and `base_path` at 2.
  return compile_flag(call[at], "source_map", flags.source_map) &&
         compile_flag(call[at + 1], "sources_content", flags.sources_content);
}

// Only the two source-map switches are copied. Every other field keeps the default set by
// `CompileOptions`.
CompileOptions compile_options(SourceMapFlags flags) {
  CompileOptions options;
  options.source_map = flags.source_map;
  options.sources_content = flags.sources_content;
  return options;
}

// ---- Outcomes --------------------------------------------------------------------

template <typename T, typename Wrap>
PyObject* finish(CoreOutcome<T>&& outcome, Wrap&& wrap) {
  // An empty outer outcome means the unlocked run itself was aborted. That case is reported by
  // `raise_aborted`, apart from errors that come from the core.
  if (!outcome) {
    raise_aborted(outcome);
    return nullptr;
  }
  // The core returned an error `Result`. That error is moved into a `KymError`.
  if (!*outcome) {
    core_error_to_kym_error(std::move(outcome->error()));
    return nullptr;
  }
  // `wrap` gives an owned reference, and `release` hands it to the caller. If `wrap` fails and
  // gives null, the null is returned unchanged.
  return wrap(std::move(**outcome)).release();
}

// Runs a compile up to its canonical document, then wraps that. The memory
// of the output's `str`, made right after, is readied too while the lock is
// released (python/text_memory.h).
template <typename Compile>
PyObject* run_compile(CoreCall& call, Compile&& compile) {
  // The compile result is turned into its canonical document inside the unlocked region, so the
  // serialisation does not hold the lock.
  return finish(call.run<nlohmann::json>([&]() -> Result<nlohmann::json> {
    Result<CompileResult> result = compile();
    // A core error is passed on unchanged, so that `finish` raises it as a `KymError`.
    if (!result) return Unexpected(std::move(result.error()));
    nlohmann::json document = std::move(*result).to_canonical_json();
    // `string_member` gives a pointer only when `output` is present as a string. Otherwise no
    // memory is readied.
    if (const std::string* output = string_member(document, "output")) {
      // The memory is sized by the byte length of the output text.
      warm_text_memory(output->size());
    }
    return document;
  }),
                [](nlohmann::json&& document) { return wrap_compile_result(std::move(document)); });
}

// A check returns its warnings as a vector of strings, and `wrap_check_result` builds the Python
// result from them.
template <typename Check>
PyObject* run_check(CoreCall& call, Check&& check) {
  return finish(
      call.run<std::vector<std::string>>(std::forward<Check>(check)),
      [](std::vector<std::string>&& warnings) { return wrap_check_result(std::move(warnings)); });
}

// The canonical lint document, with the warning about configured ids that
// are not lint rules when there is one.
template <typename Lint>
PyObject* run_lint(CoreCall& call, Lint&& lint, const std::optional<std::string>& warning) {
  // Building the canonical document and attaching the warning happen in `finish`'s wrap step,
  // after the core call has returned.
  return finish(call.run<LintResult>(std::forward<Lint>(lint)), [&](LintResult&& result) {
    nlohmann::json document = result.to_canonical_json();
    // `warning` comes from the `rules` conversion, and it is attached before the document is
    // wrapped.
    attach_lint_warnings(document, warning);
    return wrap_lint_result(std::move(document));
  });
}

// ---- Argument descriptions -------------------------------------------------------

constexpr std::array<std::string_view, 1> kSourceParameter{"source"};
// Each file function takes one positional argument, so its keywords start at bound index 1.
constexpr std::array<std::string_view, 1> kPathParameter{"path"};
// `modules` is bound at index 0 and `entry` at index 1, so the keywords of the virtual functions
// start at index 2.
constexpr std::array<std::string_view, 2> kVirtualParameters{"modules", "entry"};

// The order of the keywords fixes their bound indices: `vars` 1, `base_path` 2, `source_map` 3,
// `sources_content` 4. The functions below read these positions directly.
constexpr std::array<KeywordParameter, 4> kSourceKeywords{
    {{"vars"}, {"base_path"}, {"source_map"}, {"sources_content"}}};
// For `compile_file` these bind at indices 1 to 3. For `compile_virtual` they shift by one, to
// indices 2 to 4.
constexpr std::array<KeywordParameter, 3> kCompileKeywords{
    {{"vars"}, {"source_map"}, {"sources_content"}}};
constexpr std::array<KeywordParameter, 1> kVarsKeyword{{{"vars"}}};
// For `lint`, this gives `vars` 1, `base_path` 2 and `rules` 3.
constexpr std::array<KeywordParameter, 3> kLintSourceKeywords{{{"vars"}, {"base_path"}, {"rules"}}};
// For `lint_file`, `vars` is 1 and `rules` is 2. For `lint_virtual`, they are 2 and 3.
constexpr std::array<KeywordParameter, 2> kLintKeywords{{{"vars"}, {"rules"}}};

// Each spec pairs a function with its positional names and keyword list. Together these decide
// which slot of the `CoreCall` each argument lands in.
constexpr ArgSpec kCompileArgs{"compile()", kSourceParameter, 0, 1, kSourceKeywords};
constexpr ArgSpec kCompileFileArgs{"compile_file()", kPathParameter, 0, 1, kCompileKeywords};
constexpr ArgSpec kCompileVirtualArgs{"compile_virtual()", kVirtualParameters, 0, 2,
                                      kCompileKeywords};
constexpr ArgSpec kCheckArgs{"check()", kSourceParameter, 0, 1, kSourceKeywords};
constexpr ArgSpec kCheckFileArgs{"check_file()", kPathParameter, 0, 1, kVarsKeyword};
constexpr ArgSpec kCheckVirtualArgs{"check_virtual()", kVirtualParameters, 0, 2, kVarsKeyword};
// `scan_imports` accepts no keywords at all.
constexpr ArgSpec kScanImportsArgs{"scan_imports()", kSourceParameter, 1, 1, {}};
constexpr ArgSpec kLintArgs{"lint()", kSourceParameter, 0, 1, kLintSourceKeywords};
constexpr ArgSpec kLintFileArgs{"lint_file()", kPathParameter, 0, 1, kLintKeywords};
constexpr ArgSpec kLintVirtualArgs{"lint_virtual()", kVirtualParameters, 0, 2, kLintKeywords};

// ---- The functions ---------------------------------------------------------------
// Each converts its arguments in parameter order and runs its checks in a
// fixed order, with the lock held, before the core call.

PyObject* compile(CoreCall& call) {
  // `source` is converted first. If it fails, no other argument is looked at.
  std::optional<std::string_view> source = source_argument(call[0]);
  if (!source) return nullptr;
  std::optional<std::string> base_path;
  SourceMapFlags flags;
  // Type errors from `base_path` or the two switches are raised before the size check is made.
  if (!optional_path(call[2], "base_path", base_path) || !source_map_flags(call, 3, flags)) {
    return nullptr;
  }
  // The size limit is checked before the emptiness of `base_path`, so an oversized source is
  // reported first.
  if (!check_source_size(*source) || !check_base_path(base_path)) return nullptr;
  // `vars` is converted only once the cheaper checks have passed. The check on how the source-map
  // switches combine comes last.
  std::optional<VarOverrides> vars = call.vars(1);
  if (!vars || !check_source_map_flags(flags)) return nullptr;
  return run_compile(call, [&] {
    // `*source` is still a view into the caller's `str`, which stays alive for the whole call.
    return kym::compile_text(*source, base_path, std::move(*vars), compile_options(flags));
  });
}

PyObject* compile_file(CoreCall& call) {
  // There is no `base_path` here and no size check; the core call gets only the converted path.
  std::optional<std::string> path = path_argument(call[0], "path");
  if (!path) return nullptr;
  SourceMapFlags flags;
  // The switches sit at indices 2 and 3, after `vars` at 1.
  if (!source_map_flags(call, 2, flags)) return nullptr;
  std::optional<VarOverrides> vars = call.vars(1);
  if (!vars || !check_source_map_flags(flags)) return nullptr;
  return run_compile(
      call, [&] { return kym::compile_file(*path, std::move(*vars), compile_options(flags)); });
}

PyObject* compile_virtual(CoreCall& call) {
  // `entry` is converted before `modules`, even though `modules` is the first parameter. So a bad
  // `entry` is reported first.
  std::optional<std::string> entry = text_argument(call[1], "entry");
  if (!entry) return nullptr;
  SourceMapFlags flags;
  if (!source_map_flags(call, 3, flags)) return nullptr;
  // On failure, `convert_modules_option` has already set the exception, and `vars` is not
  // converted.
  std::optional<ModuleSources> modules = convert_modules_option(call[0]);
  if (!modules) return nullptr;
  std::optional<VarOverrides> vars = call.vars(2);
  if (!vars || !check_source_map_flags(flags)) return nullptr;
  return run_compile(call, [&] {
    return kym::compile_virtual(std::move(*modules), *entry, std::move(*vars),
                                compile_options(flags));
  });
}

PyObject* check(CoreCall& call) {
  std::optional<std::string_view> source = source_argument(call[0]);
  if (!source) return nullptr;
  std::optional<std::string> base_path;
  // One flag is shared by both switches, so passing either of them as non-`None` is enough to
  // refuse the call.
  bool map_given = false;
  if (!optional_path(call[2], "base_path", base_path) ||
      !check_flag(call[3], "source_map", map_given) ||
      !check_flag(call[4], "sources_content", map_given)) {
    return nullptr;
  }
  if (!check_source_size(*source) || !check_base_path(base_path)) return nullptr;
  // This refusal comes after the size and `base_path` checks. An oversized source passed with
  // `source_map` therefore raises the resource-limit error instead.
  if (map_given) {
    invalid_options_error("source maps are not available for check(); use compile() instead");
    return nullptr;
  }
  // `vars` is converted only after the source-map refusal has passed.
  std::optional<VarOverrides> vars = call.vars(1);
  if (!vars) return nullptr;
  return run_check(call, [&] { return kym::check_text(*source, base_path, std::move(*vars)); });
}

PyObject* check_file(CoreCall& call) {
  // `check_file` has no switches and no `base_path`. It converts only the path and `vars`.
  std::optional<std::string> path = path_argument(call[0], "path");
  if (!path) return nullptr;
  std::optional<VarOverrides> vars = call.vars(1);
  if (!vars) return nullptr;
  return run_check(call, [&] { return kym::check_file(*path, std::move(*vars)); });
}

PyObject* check_virtual(CoreCall& call) {
  // Like `compile_virtual`, it converts `entry` first, then `modules`, then `vars`.
  std::optional<std::string> entry = text_argument(call[1], "entry");
  if (!entry) return nullptr;
  std::optional<ModuleSources> modules = convert_modules_option(call[0]);
  if (!modules) return nullptr;
  std::optional<VarOverrides> vars = call.vars(2);
  if (!vars) return nullptr;
  return run_check(
      call, [&] { return kym::check_virtual(std::move(*modules), *entry, std::move(*vars)); });
}

// `scan_imports` converts nothing into the store. Its only check is the size limit.
PyObject* scan_imports(CoreCall& call) {
  std::optional<std::string_view> source = source_argument(call[0]);
  if (!source || !check_source_size(*source)) return nullptr;
  // The list of paths from the core becomes a Python list of `str`.
  return finish(call.run<std::vector<std::string>>([&] { return kym::scan_import_paths(*source); }),
                [](std::vector<std::string>&& paths) { return text_list(paths); });
}

// Each lint function runs the matching check first and lints only when it
// passes (core/lib.h), on the very text the check compiled.

PyObject* lint(CoreCall& call) {
  // `lint` follows the same order as `check`: source, then `base_path`, then the size and path
  // checks, then `vars`.
  std::optional<std::string_view> source = source_argument(call[0]);
  if (!source) return nullptr;
  std::optional<std::string> base_path;
  if (!optional_path(call[2], "base_path", base_path)) return nullptr;
  if (!check_source_size(*source) || !check_base_path(base_path)) return nullptr;
  std::optional<VarOverrides> vars = call.vars(1);
  if (!vars) return nullptr;
  // `rules` is converted last. Its severities go to the core, and its warning is kept for the
  // result document.
  std::optional<RulesOption> rules = convert_rules_option(call[3]);
  if (!rules) return nullptr;
  // The lambda captures by reference. `rules` and `vars` outlive it, because the call completes
  // before this function returns.
  return run_lint(
      call, [&] { return kym::lint_text(*source, base_path, std::move(*vars), rules->severities); },
      rules->warning);
}

PyObject* lint_file(CoreCall& call) {
  // There is no `base_path` argument; `rules` is at index 2.
  std::optional<std::string> path = path_argument(call[0], "path");
  if (!path) return nullptr;
  std::optional<VarOverrides> vars = call.vars(1);
  if (!vars) return nullptr;
  std::optional<RulesOption> rules = convert_rules_option(call[2]);
  if (!rules) return nullptr;
  return run_lint(
      call, [&] { return kym::lint_file(*path, std::move(*vars), rules->severities); },
      rules->warning);
}

PyObject* lint_virtual(CoreCall& call) {
  // `entry` is converted before `modules` here too, matching the other virtual functions.
  std::optional<std::string> entry = text_argument(call[1], "entry");
  if (!entry) return nullptr;
  std::optional<ModuleSources> modules = convert_modules_option(call[0]);
  if (!modules) return nullptr;
  std::optional<VarOverrides> vars = call.vars(2);
  if (!vars) return nullptr;
  std::optional<RulesOption> rules = convert_rules_option(call[3]);
  if (!rules) return nullptr;
  return run_lint(
      call,
      [&] {
        // The modules and `vars` are moved into the core. The severities are read in place from
        // `rules`.
        return kym::lint_virtual(std::move(*modules), *entry, std::move(*vars), rules->severities);
      },
      rules->warning);
}

// ---- Definitions -----------------------------------------------------------------

constexpr int kFunctionFlags = METH_FASTCALL | METH_KEYWORDS | METH_STATIC;

// The cast goes through a generic function pointer so that the fastcall signature can be stored in
// the `PyCFunction` slot. The `METH_FASTCALL | METH_KEYWORDS` flags make Python call it with that
// signature.
template <typename Function>
PyCFunction fastcall(Function* function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// The table ends with a null entry, which `add_functions` uses as its stop. Each docstring begins
// with a `name(signature)\n--\n\n` header, which Python turns into the function's text signature.
PyMethodDef kFunctions[] = {
    {"compile", fastcall(&module_function<kCompileArgs, compile>), kFunctionFlags,
     "compile(source, *, vars=None, base_path=None, source_map=False, sources_content=False)\n"
     "--\n\n"
     "Compile an KYM template source string.\n"
     "\n"
     "`vars` is an optional mapping of runtime variable overrides; `base_path` (str or\n"
     "`os.PathLike`) sets the base directory for resolving `@import` paths (defaults to\n"
     "the current working directory; an explicit empty string raises `kym::invalid_options`\n"
     "rather than silently resolving against an empty path). `source_map=True` appends a\n"
     "Source Map v3 document to the result; `sources_content=True` embeds original source\n"
     "text in the map (requires `source_map=True`). All are keyword-only."},
    {"compile_file", fastcall(&module_function<kCompileFileArgs, compile_file>), kFunctionFlags,
     "compile_file(path, *, vars=None, source_map=False, sources_content=False)\n"
     "--\n\n"
     "Compile an KYM template file (`path` is a str or `os.PathLike`).\n"
     "\n"
     "The base directory is derived from the file's own directory, so there is no\n"
     "`base_path` argument. `vars`, `source_map`, and `sources_content` are keyword-only.\n"
     "Dependencies are absolute paths."},
    {"compile_virtual", fastcall(&module_function<kCompileVirtualArgs, compile_virtual>),
     kFunctionFlags,
     "compile_virtual(modules, entry, *, vars=None, source_map=False, sources_content=False)\n"
     "--\n\n"
     "Compile a module from an in-memory virtual filesystem.\n"
     "\n"
     "`modules` maps module key \u2192 source; `entry` is the key to compile and must be a\n"
     "key present in `modules`. `vars`, `source_map`, and `sources_content` are\n"
     "keyword-only. No source injection occurs \u2014 all modules (entry included) are\n"
     "supplied by the caller."},
    {"check", fastcall(&module_function<kCheckArgs, check>), kFunctionFlags,
     "check(source, *, vars=None, base_path=None, source_map=None, sources_content=None)\n"
     "--\n\n"
     "Check (validate) an KYM template source string without rendering output.\n"
     "\n"
     "`vars` and `base_path` mirror [`compile`]. Returns a [`CheckResult`].\n"
     "\n"
     "`source_map` and `sources_content` are **not** valid options for `check`\n"
     "\u2014 source maps are a compile-only concept. Passing either keyword raises\n"
     "`KymError(code=\"kym::invalid_options\")` immediately (mirrors the WASM and\n"
     "`packages/kym` `CheckOptions` split, B5/F9)."},
    {"check_file", fastcall(&module_function<kCheckFileArgs, check_file>), kFunctionFlags,
     "check_file(path, *, vars=None)\n"
     "--\n\n"
     "Check (validate) an KYM template file without rendering output."},
    {"check_virtual", fastcall(&module_function<kCheckVirtualArgs, check_virtual>), kFunctionFlags,
     "check_virtual(modules, entry, *, vars=None)\n"
     "--\n\n"
     "Check (validate) a module from an in-memory virtual filesystem."},
    {"scan_imports", fastcall(&module_function<kScanImportsArgs, scan_imports>), kFunctionFlags,
     "scan_imports(source, /)\n"
     "--\n\n"
     "Extract all import / re-export paths from an KYM source string.\n"
     "\n"
     "Returns a deduplicated `list[str]` in resolution order (frontmatter and\n"
     "`@extends` paths first), or `[]` when there are none. `source` is positional-only."},
    {"lint", fastcall(&module_function<kLintArgs, lint>), kFunctionFlags,
     "lint(source, *, vars=None, base_path=None, rules=None)\n"
     "--\n\n"
     "Lint an KYM template source string for static analysis findings.\n"
     "\n"
     "Runs the check gate first \u2014 on a compile error, raises [`KymError`] with the same\n"
     "attributes as [`compile`]. On a clean gate, applies the lint rules and returns the\n"
     "canonical [`LintResult`].\n"
     "\n"
     "`vars`, `base_path`, and `rules` are all keyword-only."},
    {"lint_file", fastcall(&module_function<kLintFileArgs, lint_file>), kFunctionFlags,
     "lint_file(path, *, vars=None, rules=None)\n"
     "--\n\n"
     "Lint an KYM template file (`path` is a str or `os.PathLike`).\n"
     "\n"
     "The base directory is derived from the file's own directory. `vars` and `rules`\n"
     "are keyword-only. No `base_path` argument \u2014 mirrors [`compile_file`]."},
    {"lint_virtual", fastcall(&module_function<kLintVirtualArgs, lint_virtual>), kFunctionFlags,
     "lint_virtual(modules, entry, *, vars=None, rules=None)\n"
     "--\n\n"
     "Lint a module from an in-memory virtual filesystem.\n"
     "\n"
     "`modules` maps module key \u2192 source string; `entry` is the key to lint. `vars` and\n"
     "`rules` are keyword-only. Mirrors [`compile_virtual`] for the virtual-FS surface."},
    {nullptr, nullptr, 0, nullptr},
};

// ---- Module execution ------------------------------------------------------------

// Appends `name` to the module's `__all__` (made when missing), then sets
// the attribute. False with the exception set.
bool add_name(PyObject* module, std::string_view name, PyObject* value) {
  // A null `value` means the type getter that produced it failed and set the exception. Passing
  // that failure on lets `exec_module` chain the getters directly.
  if (value == nullptr) return false;
  // Only an `AttributeError` is cleared, and then `__all__` is created as an empty list. Any other
  // lookup error is returned as a failure.
  PyRef all(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all.reset(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
  }
  // An existing `__all__` that is not a list is refused rather than replaced.
  if (!PyList_Check(all.get())) {
    set_wrong_type_error(all.get(), "list");
    return false;
  }
  // The name is appended to `__all__` before the attribute is set. If setting the attribute fails,
  // the name stays in the list.
  PyRef text = py_text(name);
  if (!text || PyList_Append(all.get(), text.get()) < 0) return false;
  return PyObject_SetAttr(module, text.get(), value) == 0;
}

bool add_functions(PyObject* module) {
  // The module's name is passed on as each function's module.
  PyRef module_name(PyModule_GetNameObject(module));
  if (!module_name) return false;
  for (PyMethodDef* definition = kFunctions; definition->ml_name != nullptr; ++definition) {
    // Each function is bound to the module as `self`. If creation fails, the null result is caught
    // by `add_name`'s first check.
    PyRef function(PyCMethod_New(definition, module, module_name.get(), nullptr));
    if (!add_name(module, definition->ml_name, function.get())) return false;
  }
  return true;
}

// This is the execution slot's callback. It returns 0 on success, or -1 with the exception set.
int exec_module(PyObject* module) {
  return entry_point_status([&] {
    if (!PyModule_Check(module)) {
      set_wrong_type_error(module, "module");
      return -1;
    }
    // The order of the `add_name` calls fixes the order of `__all__`: the error class, then the
    // types, then the functions in table order. The chain stops at the first failure.
    const bool added = add_name(module, "KymError", kym_error_type()) &&
                       add_name(module, "Span", span_type()) &&
                       add_name(module, "Message", message_type()) &&
                       add_name(module, "CheckResult", check_result_type()) &&
                       add_name(module, "CompileResult", compile_result_type()) &&
                       add_name(module, "LintDiagnostic", lint_diagnostic_type()) &&
                       add_name(module, "LintFileReport", lint_file_report_type()) &&
                       add_name(module, "LintResult", lint_result_type()) && add_functions(module);
    return added ? 0 : -1;
  });
}

// The only slot is the execution slot, and the table ends with a zero entry.
PyModuleDef_Slot kModuleSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

// `m_size` is 0, so the module keeps no per-module state. It has no methods table of its own,
// because the functions are added in `exec_module`.
PyModuleDef kModuleDefinition = {
    PyModuleDef_HEAD_INIT,
    "_quorvel",
    "The native extension module \u2014 registered as `quorvel._quorvel`.\n"
    "\n"
    "`gil_used = false` marks the module free-threading ready: the result classes are\n"
    "frozen, there is no mutable global state, and the GIL is released around every\n"
    "core call.",
    0,
    nullptr,
    kModuleSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace kym::py

// `PyModuleDef_Init` returns the definition for multi-phase initialisation. Python then runs
// `exec_module` on the module it creates.
PyMODINIT_FUNC PyInit__quorvel(void) { return PyModuleDef_Init(&kym::py::kModuleDefinition); }
