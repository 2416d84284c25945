// The core's entry operations: compile (and check) from source text, from a
// file and from an in-memory module table, the canonical compile document
// that a compile call ends in, and the lint of one template.
//
// Each entry operation fixes the base directory and the project root, pushes
// the entry key on the resolving stack, runs the compile of the entry
// template and pops the key again, checking that every module kept the
// stack's order.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/evaluator.h"
#include "core/lint/diagnostic.h"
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
  /// The compact JSON text of the canonical compile document, the same
  /// bytes as `to_compact_json` of `to_canonical_json()`, written straight
  /// from the result into one allocation of its exact length.
  std::string to_canonical_json_text() const;
};

/// The base directory of a source-text compile: the given path made
/// canonical, or the current directory when none is given.
Result<std::string> resolve_base_dir(const std::optional<std::string>& base_path);
/// The path as text; it must be UTF-8.
Result<std::string> path_to_utf8_str(std::string_view path);

Result<CompileOutput> compile_source_text(Resolver& resolver, std::string_view source,
                                          std::string_view base_dir, const SharedVars& vars,
                                          const CompileOptions& options,
                                          std::vector<std::string>& warnings);
/// Compiles the module at `key` as the entry. When `entry_source` is given,
/// a successful compile moves the entry's text into it, exactly as it was
/// read and vetted for this compile, so a caller (the lint gate) can go on
/// with that text instead of reading the module a second time.
Result<CompileOutput> compile_module_at_key(Resolver& resolver, std::string_view key,
                                            const SharedVars& vars, const CompileOptions& options,
                                            std::vector<std::string>& warnings,
                                            std::string* entry_source = nullptr);
/// `compile_module_at_key` with both map switches off.
Result<CompileOutput> compile_entry_key(Resolver& resolver, std::string_view key,
                                        const SharedVars& vars,
                                        std::vector<std::string>& warnings,
                                        std::string* entry_source = nullptr);
/// Resolves a file path as an entry, then `compile_entry_key`.
Result<CompileOutput> compile_entry_path(Resolver& resolver, std::string_view path,
                                         const SharedVars& vars,
                                         std::vector<std::string>& warnings,
                                         std::string* entry_source = nullptr);

/// The keys of the resolver's module cache in insertion order, without
/// `entry_key`.
std::vector<std::string> dependencies_of(const Resolver& resolver, std::string_view entry_key);

/// A `CompileResult` from an entry operation's output.
CompileResult make_compile_result(CompileOutput output, std::vector<std::string> warnings,
                                  std::vector<std::string> dependencies);

// ---- Lint -----------------------------------------------------------------

/// Lints one template source under the file label `file`: tokenizes and
/// parses it, gathers its facts and runs the ten rules at their configured
/// or default severities. Loads nothing. Fails only with a syntax error, a
/// resource-limit error of its frontmatter, or the facts walk's depth limit.
Result<LintResult> lint_source(std::string_view source, std::string_view file,
                               const RuleSeverities& rules);

/// The configured ids that are not lint rules, in no particular order.
std::vector<std::string> unknown_rule_names(const RuleSeverities& rules);

}  // namespace kym
