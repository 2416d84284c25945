// The compile, check and lint entry points of the seam: each builds the
// call's resolver, runs one entry operation of the core and gives the
// canonical compile document, the warnings or the lint result.
#include "python/core_entry.h"

#include <memory>
#include <utility>

#include "core/lib.h"
#include "core/resolver.h"

namespace kym::py {
namespace {

// Only the two source-map switches come from the caller; every other option keeps its default. The
// check functions skip this and pass a default-built `CompileOptions` instead.
CompileOptions options_of(SourceMapFlags flags) {
  CompileOptions options;
  options.source_map = flags.source_map;
  options.sources_content = flags.sources_content;
  return options;
}

// Moves the caller's overrides into one shared object that cannot be changed, so every call site
// here hands the compile the same read-only variables.
SharedVars share(VarOverrides vars) {
  return std::make_shared<const VarOverrides>(std::move(vars));
}

// Takes the same resolver that ran the compile, because `dependencies_of` is given that resolver
// and the entry key after compiling. The entry key must be the one the compile started from, so
// the dependencies are listed for that module.
nlohmann::json document(Resolver& resolver, CompileOutput output,
                        std::vector<std::string> warnings, std::string_view entry_key) {
  return make_compile_result(std::move(output), std::move(warnings),
                             dependencies_of(resolver, entry_key))
      .to_canonical_json();
}

// A failure here comes back as the call's error before any resolver or compile exists.
Result<std::string> base_dir_of(const std::optional<std::string>& base_path) {
  return resolve_base_dir(base_path);
}

}  // namespace

Result<nlohmann::json> compile_source_document(std::string source,
                                               std::optional<std::string> base_path,
                                               VarOverrides vars, SourceMapFlags flags) {
  // The base directory is resolved first, so a bad base path fails the call without compiling
  // anything.
  auto base_dir = base_dir_of(base_path);
  if (!base_dir) return Unexpected(std::move(base_dir.error()));
  // Each call builds its own resolver, so nothing loaded by one call is seen by another.
  Resolver resolver = new_fs_resolver();
  std::vector<std::string> warnings;
  // The compile appends to `warnings` as it runs; they reach the caller only when the compile
  // succeeds.
  auto output = compile_source_text(resolver, source, *base_dir, share(std::move(vars)),
                                    options_of(flags), warnings);
  if (!output) return Unexpected(std::move(output.error()));
  // Source text has no path of its own, so `kSourceKey` stands as the entry key for the dependency
  // list.
  return document(resolver, std::move(*output), std::move(warnings), kSourceKey);
}

Result<nlohmann::json> compile_file_document(std::string path, VarOverrides vars,
                                             SourceMapFlags flags) {
  // The path bytes must decode as UTF-8 before anything else; a path that does not decode fails
  // the call here.
  auto text = path_to_utf8_str(path);
  if (!text) return Unexpected(std::move(text.error()));
  Resolver resolver = new_fs_resolver();
  // An empty base key resolves the path as given. The key it yields is both where the compile
  // starts and the entry of the dependency list.
  auto key = resolver.loader->resolve("", *text);
  if (!key) return Unexpected(std::move(key.error()));
  std::vector<std::string> warnings;
  auto output = compile_module_at_key(resolver, *key, share(std::move(vars)), options_of(flags),
                                      warnings);
  if (!output) return Unexpected(std::move(output.error()));
  return document(resolver, std::move(*output), std::move(warnings), *key);
}

Result<nlohmann::json> compile_virtual_document(ModuleSources modules, std::string entry,
                                                VarOverrides vars, SourceMapFlags flags) {
  // There is no base directory or path decoding on this route: the table moves into the resolver
  // and the entry key goes straight to the compile.
  Resolver resolver = new_virtual_resolver(std::move(modules));
  std::vector<std::string> warnings;
  auto output = compile_module_at_key(resolver, entry, share(std::move(vars)), options_of(flags),
                                      warnings);
  if (!output) return Unexpected(std::move(output.error()));
  return document(resolver, std::move(*output), std::move(warnings), entry);
}

namespace {

/// The label of source text given to `lint`.
constexpr std::string_view kSourceLintLabel = "input.kym";

/// The label `lint_file` gives `path`: its final component, ignoring
/// trailing '/' and "." components, or the whole path when that final
/// component is ".." or there is none.
std::string_view lint_file_label(std::string_view path) {
  // Walks back from the end one component at a time. For "a/b/./", the trailing '/' is stripped
  // (end 5), the "." is skipped (end 4), the next '/' is stripped (end 3), and the result is "b".
  // For "/" the result is "/", and for "a/.." it is "a/..". The result views into `path`, so
  // `path` must outlive it.
  std::size_t end = path.size();
  while (true) {
    while (end > 0 && path[end - 1] == '/') --end;
    if (end == 0) return path;
    // Searching from `end - 1` finds the last slash before the current component, never one inside
    // it.
    const std::size_t slash = path.rfind('/', end - 1);
    const std::size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
    const std::string_view component = path.substr(begin, end - begin);
    if (component == "..") return path;
    if (component != ".") return component;
    // The next turn of the loop strips the slash that ended the previous component.
    end = begin;
  }
}

// The three checks, shared by the check and lint functions. A check of a
// file or table entry hands the entry's text to `entry_source` when asked.

Result<std::vector<std::string>> check_text(std::string_view source,
                                            const std::optional<std::string>& base_path,
                                            VarOverrides vars) {
  // Runs the same steps as `compile_source_document`, but with default options, and keeps only the
  // warnings.
  auto base_dir = base_dir_of(base_path);
  if (!base_dir) return Unexpected(std::move(base_dir.error()));
  Resolver resolver = new_fs_resolver();
  std::vector<std::string> warnings;
  auto output = compile_source_text(resolver, source, *base_dir, share(std::move(vars)),
                                    CompileOptions{}, warnings);
  if (!output) return Unexpected(std::move(output.error()));
  return warnings;
}

Result<std::vector<std::string>> check_path(std::string_view path, VarOverrides vars,
                                            std::string* entry_source) {
  auto text = path_to_utf8_str(path);
  if (!text) return Unexpected(std::move(text.error()));
  Resolver resolver = new_fs_resolver();
  std::vector<std::string> warnings;
  auto output =
      compile_entry_path(resolver, *text, share(std::move(vars)), warnings, entry_source);
  if (!output) return Unexpected(std::move(output.error()));
  return warnings;
}

Result<std::vector<std::string>> check_key(ModuleSources modules, std::string_view entry,
                                           VarOverrides vars, std::string* entry_source) {
  Resolver resolver = new_virtual_resolver(std::move(modules));
  std::vector<std::string> warnings;
  auto output =
      compile_entry_key(resolver, entry, share(std::move(vars)), warnings, entry_source);
  if (!output) return Unexpected(std::move(output.error()));
  return warnings;
}

}  // namespace

Result<std::vector<std::string>> check_source_warnings(std::string source,
                                                       std::optional<std::string> base_path,
                                                       VarOverrides vars) {
  // `check_text` only views `source`, so the string stays intact here as it does in
  // `lint_source_result`.
  return check_text(source, base_path, std::move(vars));
}

Result<std::vector<std::string>> check_file_warnings(std::string path, VarOverrides vars) {
  return check_path(path, std::move(vars), nullptr);
}

Result<std::vector<std::string>> check_virtual_warnings(ModuleSources modules, std::string entry,
                                                        VarOverrides vars) {
  return check_key(std::move(modules), entry, std::move(vars), nullptr);
}

Result<LintResult> lint_source_result(std::string source, std::optional<std::string> base_path,
                                      VarOverrides vars, const RuleSeverities& rules) {
  // `KYM_TRY` returns the check's error at once, so the lint runs only on text that compiled.
  // `source` is untouched by the check, so the lint sees exactly the text that was checked.
  KYM_TRY(check_text(source, base_path, std::move(vars)));
  return lint_source(source, kSourceLintLabel, rules);
}

Result<LintResult> lint_file_result(std::string path, VarOverrides vars,
                                    const RuleSeverities& rules) {
  std::string source;
  // `source` is filled through `entry_source` with the text the compile read from the file.
  KYM_TRY(check_path(path, std::move(vars), &source));
  // The check passed, so `path` is valid UTF-8.
  return lint_source(source, lint_file_label(path), rules);
}

Result<LintResult> lint_virtual_result(ModuleSources modules, std::string entry,
                                       VarOverrides vars, const RuleSeverities& rules) {
  std::string source;
  KYM_TRY(check_key(std::move(modules), entry, std::move(vars), &source));
  // `source` holds the table entry's text, filled by the check.
  return lint_source(source, entry, rules);
}

}  // namespace kym::py
