// The seam between the binding and the core's entry operations. The module
// functions convert and check their arguments, then call exactly one of
// these with the interpreter lock released; each takes plain owned values
// and gives the core's result or one `CoreError`. None touches Python.
//
// Compiles give the canonical compile document; checks give the warnings
// exactly as the core produced them; lints give the core's lint result; the
// scan gives the import paths.
//
// A lint runs the matching check first, with the caller's variables, and
// lints only when it passes, dropping the check's output and warnings. It
// lints the very text the check compiled: a file is read once, under the
// project-root and symbolic-link rules, and never again by its path.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/lint/diagnostic.h"
#include "core/loader.h"
#include "python/options.h"

namespace kym::py {

/// `compile`: source text, the optional base path (file-system bytes).
Result<nlohmann::json> compile_source_document(std::string source,
                                               std::optional<std::string> base_path,
                                               VarOverrides vars, SourceMapFlags flags);
/// `compile_file`: the path (file-system bytes).
Result<nlohmann::json> compile_file_document(std::string path, VarOverrides vars,
                                             SourceMapFlags flags);
/// `compile_virtual`: the module table and the entry key, used unchanged.
Result<nlohmann::json> compile_virtual_document(ModuleSources modules, std::string entry,
                                                VarOverrides vars, SourceMapFlags flags);

/// `check`: as `compile_source_document` with both source-map switches off.
Result<std::vector<std::string>> check_source_warnings(std::string source,
                                                       std::optional<std::string> base_path,
                                                       VarOverrides vars);
/// `check_file`.
Result<std::vector<std::string>> check_file_warnings(std::string path, VarOverrides vars);
/// `check_virtual`.
Result<std::vector<std::string>> check_virtual_warnings(ModuleSources modules, std::string entry,
                                                        VarOverrides vars);

/// `lint`: the source text, labelled "input.kym".
Result<LintResult> lint_source_result(std::string source, std::optional<std::string> base_path,
                                      VarOverrides vars, const RuleSeverities& rules);
/// `lint_file`: labelled with the final component of the path as given
/// (the whole path when it has none).
Result<LintResult> lint_file_result(std::string path, VarOverrides vars,
                                    const RuleSeverities& rules);
/// `lint_virtual`: labelled with the entry key.
Result<LintResult> lint_virtual_result(ModuleSources modules, std::string entry,
                                       VarOverrides vars, const RuleSeverities& rules);

/// `scan_imports`: the `@extends` path, the frontmatter `imports` paths and
/// the top-level `@import`/`@export` paths, each once, in that order.
Result<std::vector<std::string>> scan_import_paths(std::string source);

}  // namespace kym::py
