// Modules and the compile of one template, as the entry layer sees them.
//
// A `Resolver` is the state one compile call shares between every module it
// touches: the cache of compiled modules (in the order their compiles
// finished, so a module follows the modules it imports), the stack of modules
// being compiled (cycles and the depth limit), the loader, whether imported
// modules record source-map segments, and the call's `CompileBudget`.
//
// The two entry routes compile the entry template, read through the loader or
// given as text; every module it imports or extends is loaded from inside
// that compile. How a module is compiled is the resolver room's own business
// (core/resolver/internal.h).
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/budget.h"
#include "core/error.h"
#include "core/evaluator.h"
#include "core/loader.h"
#include "core/sourcemap.h"
#include "core/value.h"

namespace kym {

/// Deepest stack of modules being compiled at once, the entry included.
inline constexpr std::size_t kMaxImportDepth = 64;
/// Most modules (imports and `@extends` parents) one compile may load.
inline constexpr std::size_t kMaxModules = 256;

/// The caller's variables, bound in every module of a compile.
using VarOverrides = std::map<std::string, Value, std::less<>>;
using SharedVars = std::shared_ptr<const VarOverrides>;

/// A compiled module; immutable once cached.
struct Module;
using SharedModule = std::shared_ptr<const Module>;

/// The state of one compile call.
struct Resolver {
  explicit Resolver(std::unique_ptr<ModuleLoader> module_loader)
      : loader(std::move(module_loader)) {}

  NameTable<SharedModule> module_cache;      ///< by key, in the order compiles finished
  std::vector<std::string> resolving_stack;  ///< keys being compiled, the entry first
  std::unique_ptr<ModuleLoader> loader;
  bool source_map = false;
  CompileBudget budget;

  bool is_resolving(std::string_view key) const;
  /// Caches `module` under `key`, replacing a record of the same key in
  /// its place.
  void cache_module(std::string_view key, SharedModule module);
};

/// A resolver over the file system, and one over an in-memory table.
Resolver new_fs_resolver();
Resolver new_virtual_resolver(ModuleSources modules);

struct CompileOptions {
  std::optional<std::string> sources_base_dir;
  bool source_map = false;
  bool sources_content = false;
};

/// Markdown text with its optional source map, or a list of messages.
struct MarkdownOutput {
  std::string text;
  std::optional<SourceMap> source_map;
};
using CompileOutput = std::variant<MarkdownOutput, std::vector<Message>>;

/// Compiles the module at `key`, read through the loader, as the entry of
/// the compile. When `entry_source` is given, a successful compile hands it
/// the entry's text exactly as it was read and vetted, shared, not copied.
Result<CompileOutput> compile_module_at_key(Resolver& resolver, std::string_view key,
                                            const SharedVars& vars, const CompileOptions& options,
                                            std::vector<std::string>& warnings,
                                            SourceText* entry_source = nullptr);

/// Compiles `source` as the entry of the compile under `key` (its key and
/// display name), importing relative to `base_dir`. The text is read in
/// place, never copied: it must stay alive and unchanged until the call
/// returns (the records of the compile point into it).
Result<CompileOutput> compile_entry_text(Resolver& resolver, std::string_view key,
                                         std::string_view source, std::string_view base_dir,
                                         const SharedVars& vars, const CompileOptions& options,
                                         std::vector<std::string>& warnings);

}  // namespace kym
