// The core's entry operations, one for each function of the Python API:
// compile, check and lint of source text, of a file and of an entry in an
// in-memory module table, and the import scan. Each takes plain values,
// builds the call's resolver, and gives the core's result or one
// `CoreError`; none touches Python. Below them, the same compiles over a
// resolver the caller made (for tests and benchmarks) and the canonical
// compile document; the lint of one template is the lint engine's
// (core/lint/engine.h).
//
// A lint runs the matching check first, with the caller's variables, and
// lints only when it passes, dropping the check's output and warnings. It
// lints the very text the check compiled: a file is read once, under the
// project-root and symbolic-link rules, and never again by its path.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "core/evaluator.h"
#include "core/lint/engine.h"
#include "core/resolver.h"
#include "core/sourcemap.h"

namespace kym {

/// The key and display name of source text given to compile, check or lint.
inline constexpr std::string_view kSourceKey = "<source>";
/// Largest source text the core compiles, in bytes.
inline constexpr std::size_t kMaxSourceBytes = 10485760;

/// The outcome of one successful compile call.
struct CompileResult {
  std::variant<std::string, std::vector<Message>> output;
  std::vector<std::string> warnings;
  std::vector<std::string> dependencies;
  std::optional<SourceMap> source_map;

  /// The canonical compile document: "dependencies", "kind", "messages" or
  /// "output", "sourceMap" when a map was made, and "warnings" (escaped).
  nlohmann::json to_canonical_json() &&;
};

// ---- Entry operations ---------------------------------------------------------

/// `compile`: source text, keyed "<source>", importing relative to the
/// canonical `base_path` (the current directory when none is given). The
/// text is read in place; the result keeps copies of what it quotes.
Result<CompileResult> compile_text(std::string_view source,
                                   const std::optional<std::string>& base_path, VarOverrides vars,
                                   const CompileOptions& options);
/// `compile_file`: the file at `path`, importing relative to its directory.
Result<CompileResult> compile_file(std::string_view path, VarOverrides vars,
                                   const CompileOptions& options);
/// `compile_virtual`: the entry `entry` of the module table, used unchanged.
Result<CompileResult> compile_virtual(ModuleSources modules, std::string_view entry,
                                      VarOverrides vars, const CompileOptions& options);

/// `check`, `check_file`, `check_virtual`: the compile with both source-map
/// switches off, giving its warnings exactly as they were produced.
Result<std::vector<std::string>> check_text(std::string_view source,
                                            const std::optional<std::string>& base_path,
                                            VarOverrides vars);
Result<std::vector<std::string>> check_file(std::string_view path, VarOverrides vars);
Result<std::vector<std::string>> check_virtual(ModuleSources modules, std::string_view entry,
                                               VarOverrides vars);

/// `lint`: the check, then the lint of the text labelled "input.kym".
Result<LintResult> lint_text(std::string_view source, const std::optional<std::string>& base_path,
                             VarOverrides vars, const RuleSeverities& rules);
/// `lint_file`: the check, then the lint labelled with the final component of
/// the path as given (the whole path when it has none).
Result<LintResult> lint_file(std::string_view path, VarOverrides vars, const RuleSeverities& rules);
/// `lint_virtual`: the check, then the lint labelled with the entry key.
Result<LintResult> lint_virtual(ModuleSources modules, std::string_view entry, VarOverrides vars,
                                const RuleSeverities& rules);

/// `scan_imports`: the `@extends` path, the frontmatter `imports` paths and
/// the top-level `@import`/`@export` paths, each once, in that order.
/// Nothing is loaded, resolved or normalised.
Result<std::vector<std::string>> scan_import_paths(std::string_view source);

// ---- Compiles over a given resolver ----------------------------------------------

/// The base directory of a source-text compile: the given path made
/// canonical, or the current directory when none is given.
Result<std::string> resolve_base_dir(const std::optional<std::string>& base_path);
/// The path as text; it must be UTF-8.
Result<std::string> path_to_utf8_str(std::string_view path);

/// Compiles source text as the entry "<source>"; `base_dir` becomes the
/// project root.
Result<CompileOutput> compile_source_text(Resolver& resolver, std::string_view source,
                                          std::string_view base_dir, const SharedVars& vars,
                                          const CompileOptions& options,
                                          std::vector<std::string>& warnings);
/// `compile_module_at_key` (core/resolver.h) with both map switches off.
Result<CompileOutput> compile_entry_key(Resolver& resolver, std::string_view key,
                                        const SharedVars& vars, std::vector<std::string>& warnings,
                                        SourceText* entry_source = nullptr);
/// Resolves a file path as an entry, then `compile_entry_key`.
Result<CompileOutput> compile_entry_path(Resolver& resolver, std::string_view path,
                                         const SharedVars& vars, std::vector<std::string>& warnings,
                                         SourceText* entry_source = nullptr);

/// The keys of the resolver's module cache in insertion order, without
/// `entry_key`.
std::vector<std::string> dependencies_of(const Resolver& resolver, std::string_view entry_key);

/// A `CompileResult` from an entry operation's output.
CompileResult make_compile_result(CompileOutput output, std::vector<std::string> warnings,
                                  std::vector<std::string> dependencies);

}  // namespace kym
