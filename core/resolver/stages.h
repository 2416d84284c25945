// One module's way through the compile, the same for every route by which a
// module is reached (core/resolver/stages.cpp).
//
// The load guard: a module is refused when it is being compiled already (a
// cycle), when the stack of modules being compiled is full, and (for an
// import or a parent) when the compile has loaded its most modules; then its
// source is read and vetted, counted against the budget, and its key stays
// on the resolving stack while it compiles.
//
// The stages: tokenize and parse, frontmatter, then either the `@extends`
// step of a child, or the module scope, frontmatter imports and the
// declaration pass. A parent stops there (after its own `@extends` step, if
// it extends); the entry and an import go on to the export list and
// validation. Rendering is the route's own. The order of the stages is the
// order in which a broken template's errors are found, so it is fixed here
// and nowhere else.
//
// The module scope's binding: which frontmatter entries become variables,
// which are the language's own, and where the caller's variables go. A
// module's scope, built from a loaded tree or from the text as it loads,
// and an `@extends` chain's merged frontmatter all follow it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/parser.h"
#include "core/resolver/inheritance.h"
#include "core/resolver/internal.h"

namespace kym {

/// How a module was reached.
enum class ModuleRoute {
  Entry,   ///< the template the compile was asked for
  Import,  ///< an `@import`, `@export ... from` or frontmatter import
  Parent,  ///< the template an `@extends` names
};

/// One module being compiled and what its compile keeps. Made on the heap,
/// since modules load each other up to `kMaxImportDepth` deep and each may
/// keep only a small frame on the stack.
struct ModuleJob {
  explicit ModuleJob(CompileBudget& budget) : level(budget) {}
  ModuleCompileLevel level;
  FunctionOrigin origin;  ///< key, display name and source, shared
  std::string base_dir;
  CompileRequest request;  ///< points into `origin` and `base_dir`
  bool is_markdown = false;

  // What the stages find.
  ParsedDocument doc;
  std::optional<YamlValue> yaml;
  ModuleScope scope;
  ModuleDeclarations declarations;
  // Made only when needed, which keeps a job small enough for the
  // allocator's fast path.
  std::unique_ptr<ExtendsResult> extends;  ///< a child's `@extends` step
  std::unique_ptr<ChainResult> chain;      ///< a parent's own `@extends` step
  std::shared_ptr<Module> module;          ///< the record an import or a parent is cached as

  const std::string& key() const { return *origin.key; }
  /// The frontmatter when it is a mapping, else null.
  const YamlMapping* frontmatter_mapping() const {
    return yaml && yaml->is_mapping() ? &yaml->as_mapping() : nullptr;
  }
};

/// The load guard's checks for the module `key` reached by `route`, then its
/// source read and vetted: the job, which has entered its nesting level and
/// counted its source.
Result<std::unique_ptr<ModuleJob>> open_module(Resolver& resolver, std::string_view key,
                                               ModuleRoute route, const SharedVars& vars);

/// The load guard for source text given as the entry under `key`.
Result<std::unique_ptr<ModuleJob>> open_entry_text(Resolver& resolver, std::string_view key,
                                                   std::string_view source,
                                                   std::string_view base_dir,
                                                   const SharedVars& vars);

/// Keeps a module's key on the resolving stack while it compiles.
class OnResolvingStack {
 public:
  OnResolvingStack(Resolver& resolver, const std::string& key);
  OnResolvingStack(const OnResolvingStack&) = delete;
  OnResolvingStack& operator=(const OnResolvingStack&) = delete;
  /// Takes the key off again (when `pop` has not).
  ~OnResolvingStack();
  /// Takes the key off; the key on top being another is a fault of the
  /// compiler, never of the template.
  void pop();

 private:
  Resolver* resolver_;
  const std::string& key_;
};

/// How a module's frontmatter is bound into its scope, the same on every
/// route: each entry of its top-level mapping (text keys only) becomes a
/// variable, except that a Markdown module's `type` is skipped and a
/// template module's `imports` becomes its import list; the caller's
/// variables are bound after them, a template module refusing `imports`.
class FrontmatterBinding {
 public:
  /// What one entry of the top-level mapping becomes.
  enum class Role : std::uint8_t { Variable, Skipped, Imports };

  FrontmatterBinding(bool template_module, bool is_markdown)
      : template_module_(template_module), is_markdown_(is_markdown) {}
  /// The binding of an `@extends` chain's merged frontmatter, whose
  /// reserved keys the merge dropped: every entry is a variable.
  static FrontmatterBinding merged() { return {false, false}; }

  /// What the entry under `key` becomes.
  Role role(std::string_view key) const {
    if (is_markdown_ && is_type_key(key)) return Role::Skipped;
    if (template_module_ && is_imports_key(key)) return Role::Imports;
    return Role::Variable;
  }

  /// Binds the entries of `frontmatter` (or none), then `vars`, into
  /// `scope`; a template module's import list goes to `imports`.
  Result<void> bind(const YamlMapping* frontmatter, const VarOverrides& vars, Scope& scope,
                    std::vector<FrontmatterImport>& imports) const;
  /// Binds the caller's variables into `scope`; a template module refuses
  /// one named `imports`.
  Result<void> bind_caller_vars(const VarOverrides& vars, Scope& scope) const;

 private:
  Result<void> bind_entries(const YamlMapping& frontmatter, Scope& scope,
                            std::vector<FrontmatterImport>& imports) const;

  bool template_module_;
  bool is_markdown_;
};

/// The stages of the module of `job`, reached by `route`, in their order.
Result<void> run_module_stages(Resolver& resolver, ModuleRoute route, ModuleJob& job,
                               std::vector<std::string>& warnings);

}  // namespace kym
