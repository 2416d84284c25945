// The seam between the binding and the core's entry operations. The module
// functions convert and check their arguments, then call exactly one of
// these with the interpreter lock released; each takes plain owned values
// and gives the core's result or one `CoreError`. None touches Python.
//
// Compiles give the canonical compile document; checks give the warnings
// exactly as the core produced them; the scan gives the import paths.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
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

/// `scan_imports`: the `@extends` path, the frontmatter `imports` paths and
/// the top-level `@import`/`@export` paths, each once, in that order.
Result<std::vector<std::string>> scan_import_paths(std::string source);

}  // namespace kym::py
