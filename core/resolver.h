// Modules and the compile of one template.
//
// A `Resolver` is the state one compile call shares between every module it
// touches: the cache of compiled modules (in the order their compiles
// finished, so a module follows the modules it imports), the stack of modules
// being compiled (cycles and the depth limit), the loader, and whether
// imported modules record source-map segments.
//
// The compile of a module runs the same stages wherever it starts:
// tokenize, parse, frontmatter, module scope, frontmatter imports, the
// declaration pass (`@define`, `@import`, `@export`, `@block`), the export
// list, validation, rendering. `compile_root_module` drives them for the
// entry template, `compile_imported_module` for an import, and the
// inheritance code for the templates of an `@extends` chain. Compiled
// `Module` records are immutable and shared.
//
// The Resolver also owns the call's `CompileBudget`: every module being
// compiled counts towards its nesting, every module's source towards the
// source loaded, its kept rendered text towards the text held, and every
// rendering spends it.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/ast.h"
#include "core/budget.h"
#include "core/error.h"
#include "core/evaluator.h"
#include "core/frontmatter.h"
#include "core/loader.h"
#include "core/scope.h"
#include "core/sourcemap.h"
#include "core/value.h"

namespace kym {

/// Deepest stack of modules being compiled at once, the entry included.
inline constexpr std::size_t kMaxImportDepth = 64;
/// Most modules (imports and `@extends` parents) one compile may load.
inline constexpr std::size_t kMaxModules = 256;
/// Most top-level `@block` directives of one module.
inline constexpr std::size_t kMaxBlocksPerModule = 256;

/// The caller's variables, bound in every module of a compile.
using VarOverrides = std::map<std::string, Value, std::less<>>;
using SharedVars = std::shared_ptr<const VarOverrides>;

/// A map that keeps its keys in first-insertion order; replacing the value
/// of a key keeps the key's position.
template <typename V>
class OrderedMap {
 public:
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

  const V* find(std::string_view key) const {
    const auto found = index_.find(key);
    return found == index_.end() ? nullptr : &entries_[found->second].second;
  }
  bool contains(std::string_view key) const { return index_.find(key) != index_.end(); }
  void insert_or_assign(std::string_view key, V value) {
    if (const auto found = index_.find(key); found != index_.end()) {
      entries_[found->second].second = std::move(value);
      return;
    }
    index_.emplace(std::string(key), entries_.size());
    entries_.emplace_back(std::string(key), std::move(value));
  }

 private:
  std::vector<std::pair<std::string, V>> entries_;
  TextMap<std::size_t> index_;
};

/// One block of an `@extends` chain as it will be rendered: the body that
/// the lowest template of the chain gave it, and where that body came from.
struct EffectiveBlock {
  std::string name;
  SharedBody body;  ///< shared with the `@block` node
  std::size_t offset = 0;  ///< of the `@block` directive in the origin's source
  FunctionOrigin origin;
};
using SharedBlock = std::shared_ptr<const EffectiveBlock>;
using BlockMap = OrderedMap<SharedBlock>;

using NameSet = std::set<std::string, std::less<>>;

/// A compiled module; immutable once cached.
struct Module {
  BlockMap blocks;
  std::optional<SharedString> prompt;  ///< the rendered body, absent when blank
  std::optional<std::string> frontmatter_text;
  std::optional<YamlMapping> frontmatter;
  FunctionMap definitions;
  NameSet exports;
  /// The module's body; for a module that extends, the body of its chain's
  /// root, with key, display name and source those of the chain's root.
  std::shared_ptr<const NodeList> body;
  SharedText key;
  SharedText display_name;
  SharedText source;
  SharedImportedSourceMap source_map;
  bool has_explicit_exports = false;
  bool is_parent = false;

  FunctionOrigin origin() const { return {key, display_name, source}; }
};
using SharedModule = std::shared_ptr<const Module>;

/// The state of one compile call.
struct Resolver {
  explicit Resolver(std::unique_ptr<ModuleLoader> module_loader)
      : loader(std::move(module_loader)) {}

  OrderedMap<SharedModule> module_cache;
  std::vector<std::string> resolving_stack;  ///< keys being compiled, the entry first
  std::unique_ptr<ModuleLoader> loader;
  bool source_map = false;
  CompileBudget budget;

  bool is_resolving(std::string_view key) const;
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

/// A resolver over the file system, and one over an in-memory table.
Resolver new_fs_resolver();
Resolver new_virtual_resolver(ModuleSources modules);

/// What one module compile is given; every text is borrowed for the call.
struct CompileRequest {
  std::string_view key;
  std::string_view display_name;
  std::string_view source;
  std::string_view base_dir;
  SharedVars vars;  ///< never null
  /// Shared copies of key, display name and source, when the caller made
  /// them already (function records and blocks point at them).
  std::optional<FunctionOrigin> origin;
};

/// The request's key, display name and source as shared texts.
FunctionOrigin request_origin(const CompileRequest& request);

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

// ---- Imported modules ----------------------------------------------------------

/// Loads, compiles and caches the module that `import_path` names from the
/// directory `base_dir`; a module already cached is returned as it is.
Result<SharedModule> load_imported_module(Resolver& resolver, std::string_view base_dir,
                                          std::string_view import_path, const SharedVars& vars,
                                          std::vector<std::string>& warnings);

/// Compiles an imported module into `module` and renders its body once as
/// its "prompt".
Result<void> compile_imported_module(Resolver& resolver, const CompileRequest& request,
                                     bool is_markdown, std::vector<std::string>& warnings,
                                     Module& module);

/// One module being loaded (an import or an `@extends` parent) and what its
/// compile keeps: made on the heap, since modules load each other up to
/// `kMaxImportDepth` deep and each may keep only a small frame on the stack.
struct ModuleJob {
  explicit ModuleJob(CompileBudget& budget) : level(budget) {}
  ModuleCompileLevel level;
  std::string key;
  FunctionOrigin origin;
  std::string base_dir;
  CompileRequest request;  ///< points into `origin` and `base_dir`
  bool is_markdown = false;
  Module module;
};

/// The common start of loading the module `key`: the cycle, depth and
/// module-count checks, reading and checking its source, and its job, which
/// has entered its nesting level and counted its source.
Result<std::unique_ptr<ModuleJob>> start_module_job(Resolver& resolver, std::string_view key,
                                                    const SharedVars& vars);

/// Pops the top of the resolving stack; a successful `outcome` becomes the
/// error of a popped key that is not `pushed`.
void pop_resolving_stack_into(Resolver& resolver, Result<void>& outcome, std::string_view pushed);

/// "a.kym → b.kym → a.kym": the stack from the first occurrence of `key`,
/// then `key` again, each by its file name.
std::string format_import_cycle(const std::vector<std::string>& stack, std::string_view key);

/// Pops the top of the resolving stack and checks that it is `pushed`; an
/// error of `outcome` wins over a broken stack.
template <typename T>
Result<T> pop_resolving_stack_checked(Resolver& resolver, Result<T> outcome,
                                      std::string_view pushed);

/// The error of a popped key that is not the pushed one, or nothing.
std::optional<CoreError> check_popped_key(const std::optional<std::string>& popped,
                                          std::string_view pushed);

/// "import depth exceeds maximum of 64 (possible deep chain)".
CoreError import_depth_error();
/// "module count exceeds maximum of 256 ({count} modules resolved)".
CoreError module_count_error(std::size_t count);

/// Tokenizes and parses a module's source, errors located by its display name.
Result<ParsedDocument> parse_module(const CompileRequest& request);
/// The document's frontmatter loaded as YAML; none without a frontmatter.
Result<std::optional<YamlValue>> load_document_frontmatter(const ParsedDocument& doc);
/// `parse_module`, then `load_document_frontmatter` of the result, into
/// `doc` and `yaml`: the first two stages of every module.
Result<void> parse_module_and_frontmatter(const CompileRequest& request, ParsedDocument& doc,
                                          std::optional<YamlValue>& yaml);

/// Whether `module` exposes `name` to importers.
bool is_exported_name(const Module& module, std::string_view name);

// ---- Declarations, import binding and exports ------------------------------------

/// What the declaration pass over a module's top-level nodes found.
struct ModuleDeclarations {
  FunctionMap definitions;
  NameSet exports;
  NameSet block_names;
  bool has_explicit_exports = false;
};

/// The module scope and its frontmatter import list.
struct ModuleScope {
  Scope scope;
  std::vector<FrontmatterImport> imports;
};

Result<void> validate_import_path(std::string_view path);

/// Binds the frontmatter keys, then the caller's variables, in a new scope.
Result<ModuleScope> build_module_scope(const std::optional<std::string>& frontmatter_text,
                                       bool is_markdown, const VarOverrides& vars);

/// `build_module_scope` over an already parsed frontmatter (or none).
Result<ModuleScope> build_module_scope_from(const YamlValue* frontmatter, bool template_module,
                                            bool is_markdown, const VarOverrides& vars);

/// Binds the caller's variables; a template module refuses "imports".
Result<void> bind_caller_vars(Scope& scope, const VarOverrides& vars, bool template_module);

/// Whether a module counts as a template module (reads `imports`).
bool is_template_module(const std::optional<std::string>& frontmatter_text, bool is_markdown);

Result<void> bind_frontmatter_imports(Resolver& resolver,
                                      const std::vector<FrontmatterImport>& imports, Scope& scope,
                                      const CompileRequest& request,
                                      std::vector<std::string>& warnings);

Result<ModuleDeclarations> collect_module_declarations(Resolver& resolver, const NodeList& body,
                                                       Scope& scope, const CompileRequest& request,
                                                       std::vector<std::string>& warnings);
/// `collect_module_declarations` into `out`.
Result<void> collect_declarations_into(Resolver& resolver, const NodeList& body, Scope& scope,
                                       const CompileRequest& request,
                                       std::vector<std::string>& warnings,
                                       ModuleDeclarations& out);

Result<void> validate_export_list(const NameSet& exports, const FunctionMap& definitions);

/// What an alias import of `module` binds.
ModuleNamespace module_namespace_value(const Module& module);
/// The function `name` when `module` defines and exposes it.
SharedFunction lookup_module_export(const Module& module, std::string_view name);

CoreError annotate_frontmatter_import_error(CoreError error, std::size_t index);
CoreError relocate_error_to_directive(CoreError error, std::string_view path,
                                      std::string_view name, std::string_view source,
                                      std::size_t offset);

/// Bytes from `offset` to the next line feed (or the end of `source`).
std::size_t line_length_at(std::string_view source, std::size_t offset);

// ---- The compile of the entry template ---------------------------------------------

/// Compiles the entry template. The caller has pushed `request.key` on the
/// resolving stack and pops it afterwards.
Result<CompileOutput> compile_root_module(Resolver& resolver, const CompileRequest& request,
                                          bool is_markdown, const CompileOptions& options,
                                          std::vector<std::string>& warnings);

/// Whether `node` holds a `@message` block outside `@define` bodies.
bool contains_message_block(const Node& node);
/// Carriage returns removed, trailing white space trimmed, one newline added.
std::string normalize_output_text(std::string text);
/// The output with the frontmatter lines put back in front of `body`.
std::string passthrough_frontmatter(const std::optional<std::string>& frontmatter,
                                    std::string body);

// ---- Template definitions ------------------------------------------------------------

template <typename T>
Result<T> pop_resolving_stack_checked(Resolver& resolver, Result<T> outcome,
                                      std::string_view pushed) {
  std::optional<std::string> popped;
  if (!resolver.resolving_stack.empty()) {
    popped = std::move(resolver.resolving_stack.back());
    resolver.resolving_stack.pop_back();
  }
  if (!outcome) return outcome;
  if (auto broken = check_popped_key(popped, pushed)) return Unexpected(std::move(*broken));
  return outcome;
}

}  // namespace kym
