// What the files of the resolver room share: the compiled module record, the
// request one module compile is given, and the steps that fill a module's
// scope and fix what it offers to importers (core/resolver/declarations.cpp,
// core/resolver/modules.cpp). Nothing outside the room and its tests
// includes this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/ast.h"
#include "core/frontmatter.h"
#include "core/frontmatter/keys.h"
#include "core/name_table.h"
#include "core/resolver.h"
#include "core/scope.h"

namespace kym {

/// Most top-level `@block` directives of one module.
inline constexpr std::size_t kMaxBlocksPerModule = 256;

/// The names of a module's top-level `@block`s, in source order. The names
/// are borrowed from the `@block` nodes of the module's body, which the
/// module's job holds for as long as these names are read.
class BlockNames {
  auto name_at() const {
    return [this](std::size_t at) { return names_[at]; };
  }

 public:
  std::size_t size() const { return names_.size(); }
  bool contains(std::string_view name) const {
    const auto is_at = [&](std::size_t at) { return same_short_text(names_[at], name); };
    return index_.find(name, names_.size(), is_at) < names_.size();
  }
  /// Room for `count` names before the list or its index grows.
  void reserve(std::size_t count) {
    names_.reserve(count);
    index_.reserve(count, names_.size(), name_at());
  }
  /// Adds `name` unless it is present; false then. The name must outlive
  /// this list.
  bool insert(std::string_view name) {
    if (contains(name)) return false;
    emplace(name);
    return true;
  }
  /// Adds `name`, which must be absent and outlive this list.
  void emplace(std::string_view name) {
    names_.push_back(name);
    index_.added(names_.size(), name_at());
  }
  /// The index of the names, for a list of the same names in the same
  /// order; this list searches one by one from then on.
  NameIndex take_index() { return std::exchange(index_, NameIndex()); }

 private:
  std::vector<std::string_view> names_;
  NameIndex index_;
};

/// One block of an `@extends` chain as it will be rendered: the body that
/// the lowest template of the chain gave it, and where that body came from.
struct EffectiveBlock {
  std::string name;
  BlockBody body;                          ///< shared with the `@block` node
  std::size_t offset = 0;                  ///< of the `@block` directive in the origin's source
  const FunctionOrigin* origin = nullptr;  ///< of the template, in its record
};

/// The blocks one template gives, made together in one record with the
/// template's origin. The record of a template below the root also keeps
/// the records of the templates above it, whose blocks it leaves in place.
struct TemplateBlocks {
  FunctionOrigin origin;
  std::vector<EffectiveBlock> blocks;
  std::shared_ptr<const TemplateBlocks> above;  ///< null for the root
};

/// The blocks of an `@extends` chain by name, in the order the chain's root
/// declared their placeholders. The root fixes the names and their places
/// once, in a record that every map of the chain shares; a template below
/// the root copies only the list of blocks and replaces those it overrides,
/// so no name is copied, hashed or indexed again on the way down. The list
/// points into the template records, which the map holds through the
/// lowest one.
class BlockMap {
 public:
  BlockMap() = default;
  /// The root's blocks (all of `root`'s, in declaration order, their names
  /// unique), with the places of those names in that order.
  BlockMap(std::shared_ptr<const TemplateBlocks> root, NameIndex index);

  std::size_t size() const { return blocks_.size(); }
  bool empty() const { return blocks_.empty(); }
  /// The block in place `at` of the declaration order.
  const EffectiveBlock& operator[](std::size_t at) const { return *blocks_[at]; }

  /// The block named `name`, or null.
  const EffectiveBlock* find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  /// This map with the blocks of `below` in the places of the blocks of
  /// their names, `below` keeping this map's records; else the first of
  /// them whose name the root declared no placeholder of.
  std::variant<BlockMap, const EffectiveBlock*> overridden_by(
      const std::shared_ptr<TemplateBlocks>& below) const;

 private:
  struct Names;
  /// The place of `name` in the declaration order, or `size()`.
  std::size_t place_of(std::string_view name) const;

  std::shared_ptr<const Names> names_;             ///< null while empty
  std::shared_ptr<const TemplateBlocks> records_;  ///< the lowest template's, keeping those above
  std::vector<const EffectiveBlock*> blocks_;
};

using NameSet = std::set<std::string, std::less<>>;

struct Module;

/// What a module record keeps of its own frontmatter for the templates that
/// extend it. A parent's, which each of them reads, is kept loaded (its
/// nodes shared, never expanded); an imported module's, which a template
/// extends only now and then, as the text to load it from again, since a
/// tree costs many times its text and every module would hold one for the
/// whole compile. A chain parent keeps the record it extends, whose
/// frontmatter it merges its own over, rather than the merged mapping,
/// which would hold every level above it again at every level.
struct RecordFrontmatter {
  std::shared_ptr<const YamlMapping> loaded;  ///< a parent's own mapping, null when none
  std::optional<AstText> text;                ///< an imported module's own frontmatter
  SourceText source;                          ///< the source `text` may point into
  std::shared_ptr<const Module> above;        ///< a chain parent's parent record, else null
};

struct Module {
  BlockMap blocks;
  std::optional<SharedString> prompt;  ///< the rendered body, absent when blank
  RecordFrontmatter frontmatter;
  FunctionTable definitions;
  NameSet exports;
  /// The module's body; for a module that extends, the body of its chain's
  /// root, with key, display name and source those of the chain's root.
  std::shared_ptr<const NodeList> body;
  SharedText key;
  SharedText display_name;
  SourceText source;
  SharedImportedSourceMap source_map;
  bool has_explicit_exports = false;
  bool is_parent = false;

  FunctionOrigin origin() const { return {key, display_name, source}; }
};

/// Counts one module being compiled against the nesting budget for its
/// lifetime, and its source against the source loaded by the compile.
class ModuleCompileLevel {
 public:
  explicit ModuleCompileLevel(CompileBudget& budget) : budget_(budget) {}
  ModuleCompileLevel(const ModuleCompileLevel&) = delete;
  ModuleCompileLevel& operator=(const ModuleCompileLevel&) = delete;
  ~ModuleCompileLevel() {
    if (entered_) budget_.leave(kModuleNestingLevels);
  }
  /// Enters the level and counts `source_bytes` of source loaded; the
  /// budget's error otherwise.
  Result<void> enter(std::size_t source_bytes);

 private:
  CompileBudget& budget_;
  bool entered_ = false;
};

/// What one module compile is given; every text is borrowed for the call.
struct CompileRequest {
  std::string_view key;
  std::string_view display_name;
  SourceView source;
  std::string_view base_dir;
  SharedVars vars;  ///< never null
  /// Shared copies of key, display name and source, when the caller made
  /// them already (function records and blocks point at them).
  std::optional<FunctionOrigin> origin;
};

/// A failed step's error as the outcome `Result<T>`. Out of line and cold:
/// modules load each other from inside their stages, so the frames on that
/// path keep only a step's outcome.
template <typename T, typename U>
[[gnu::noinline, gnu::cold]] Result<T> failure_of(Result<U>& failed) {
  return Unexpected(std::move(failed.error()));
}

/// The request's key, display name and source as shared texts.
FunctionOrigin request_origin(const CompileRequest& request);

/// "a.kym → b.kym → a.kym": the stack from the first occurrence of `key`,
/// then `key` again, each by its file name.
std::string format_import_cycle(const std::vector<std::string>& stack, std::string_view key);

/// "import depth exceeds maximum of 64 (possible deep chain)".
CoreError import_depth_error();
/// "module count exceeds maximum of 256 ({count} modules resolved)".
CoreError module_count_error(std::size_t count);

// ---- Imported modules ------------------------------------------------------------

/// Loads, compiles and caches the module that `import_path` names from the
/// directory `base_dir`; a module already cached is returned as it is.
Result<SharedModule> load_imported_module(Resolver& resolver, std::string_view base_dir,
                                          std::string_view import_path, const SharedVars& vars,
                                          std::vector<std::string>& warnings);

/// Whether `module` exposes `name` to importers.
bool is_exported_name(const Module& module, std::string_view name);
/// What an alias import of `module` binds; its functions are shared with
/// the module's record, not copied, when the module exposes them all.
ModuleNamespace module_namespace_value(const SharedModule& module);
/// The function `name` when `module` defines and exposes it.
SharedFunction lookup_module_export(const Module& module, std::string_view name);

// ---- Scope, import binding, declarations and exports ------------------------------

/// The functions a module defines or re-exports, each under the name it
/// carries (`FunctionDef::name`).
class Definitions {
 public:
  /// One function, as a map entry is read.
  using Entry = FunctionTable::value_type;
  using Iterator = FunctionTable::const_iterator;

  /// Room for `count` more functions before the table grows.
  void reserve(std::size_t count) { functions_.reserve(functions_.size() + count); }
  bool contains(std::string_view name) const { return functions_.contains(name); }
  /// Binds `function` under its own name, replacing a function of that name.
  void insert_or_assign(SharedFunction function) {
    const std::string_view name = function->name.view();  // the record stays where it is
    functions_.insert_or_assign(name, std::move(function));
  }
  std::size_t size() const { return functions_.size(); }

  Iterator begin() const { return functions_.begin(); }
  Iterator end() const { return functions_.end(); }
  /// The functions as a map by name, leaving this table empty.
  operator FunctionTable() && { return std::exchange(functions_, FunctionTable()); }  // NOLINT

 private:
  FunctionTable functions_;
};

/// What the declaration pass over a module's top-level nodes found.
struct ModuleDeclarations {
  Definitions definitions;
  NameSet exports;
  BlockNames block_names;
  bool has_explicit_exports = false;
};

/// The module scope and its frontmatter import list.
struct ModuleScope {
  Scope scope;
  std::vector<FrontmatterImport> imports;
};

/// Refuses an import path that is not relative or holds a NUL byte.
Result<void> validate_import_path(std::string_view path);

/// Binds the keys of a parsed frontmatter (or none), then the caller's
/// variables, in a new scope; a template module's `imports` key becomes
/// the import list instead.
Result<ModuleScope> build_module_scope_from(const YamlValue* frontmatter, bool template_module,
                                            bool is_markdown, const VarOverrides& vars);

/// `build_module_scope_from` for frontmatter text not loaded yet: its keys
/// are bound as they load, without the tree of the whole text, with the
/// same outcome and the same first error as loading it first. With
/// `logged`, the scope's log of bindings is started before the first one
/// (what a `@define` does later, moving every binding made so far into it).
Result<ModuleScope> build_module_scope_from_text(std::string_view frontmatter, bool template_module,
                                                 bool is_markdown, const VarOverrides& vars,
                                                 bool logged);

/// Loads and binds the frontmatter imports of a module in their order.
Result<void> bind_frontmatter_imports(Resolver& resolver,
                                      const std::vector<FrontmatterImport>& imports, Scope& scope,
                                      const CompileRequest& request,
                                      std::vector<std::string>& warnings);

/// The declaration pass (`@define`, `@import`, `@export`, `@block`) over a
/// module's top-level nodes into `out`, binding into `scope` as it goes.
Result<void> collect_declarations_into(Resolver& resolver, const NodeList& body, Scope& scope,
                                       const CompileRequest& request,
                                       std::vector<std::string>& warnings, ModuleDeclarations& out);

/// Refuses an exported name that the module does not define.
Result<void> validate_export_list(const NameSet& exports, const FunctionTable& definitions);
Result<void> validate_export_list(const NameSet& exports, const Definitions& definitions);

/// A load error without a location located on the directive that loaded.
CoreError relocate_error_to_directive(CoreError error, std::string_view path, std::string_view name,
                                      const SourceView& source, std::size_t offset);

/// Bytes from `offset` to the next line feed (or the end of `source`).
std::size_t line_length_at(std::string_view source, std::size_t offset);

}  // namespace kym
