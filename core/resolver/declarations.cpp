// Import binding, the declaration pass and exports.
//
// These steps fill a module's global scope (after its frontmatter, which the
// stages bind) before its body is validated and fix what the module offers
// to importers. Errors of frontmatter imports carry no location and name the
// entry's index; errors of directives are located on the directive's line.
#include <algorithm>
#include <functional>

#include "core/resolver/internal.h"
#include "core/text.h"

namespace kym {
namespace {

constexpr std::string_view kPromptName = "prompt";
/// Most `@import`s of a module without `@define`s whose names are bound in
/// its global frame's own table; past them they go into its log, which
/// grows without rebuilding anything.
constexpr std::size_t kImportsBoundInAFrame = 8;

/// The exposed functions of `module`, sorted by name so that the name an
/// error reports does not depend on hashing.
std::vector<std::pair<std::string, SharedFunction>> exposed_functions(const Module& module) {
  std::vector<std::pair<std::string, SharedFunction>> exposed;
  for (const auto& [name, function] : module.definitions) {
    if (is_exported_name(module, name)) exposed.emplace_back(name, function);
  }
  std::sort(exposed.begin(), exposed.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return exposed;
}

/// The module's prompt text when it is exposed and present.
const SharedString* exposed_prompt(const Module& module) {
  if (!is_exported_name(module, kPromptName) || !module.prompt) return nullptr;
  return &*module.prompt;
}

std::string in_quotes(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  out += text;
  out += '"';
  return out;
}

Result<SharedModule> load(Resolver& resolver, const CompileRequest& request, std::string_view path,
                          std::vector<std::string>& warnings) {
  return load_imported_module(resolver, request.base_dir, path, request.vars, warnings);
}

/// Binds the selected `name` of `module`: the prompt text as a variable, any
/// other name as the exported function. False when the module does not
/// expose it.
bool bind_selected_name(const Module& module, std::string_view name, Scope& scope) {
  if (name == kPromptName) {
    const SharedString* prompt = exposed_prompt(module);
    if (prompt == nullptr) return false;
    scope.set_var(kPromptName, Value::string(*prompt));
    return true;
  }
  SharedFunction function = lookup_module_export(module, name);
  if (!function) return false;
  scope.define_function(name, std::move(function));
  return true;
}

/// Binds every exposed function of `module` and its exposed prompt; a
/// function name already bound is reported through `collision`.
template <typename Collision>
Result<void> bind_all_exports(const Module& module, Scope& scope, Collision&& collision) {
  for (auto& [name, function] : exposed_functions(module)) {
    if (scope.lookup_function(name) != nullptr) return Unexpected(collision(name));
    scope.define_function(name, std::move(function));
  }
  if (const SharedString* prompt = exposed_prompt(module)) {
    scope.set_var(kPromptName, Value::string(*prompt));
  }
  return ok();
}

/// `function`, which a module exposes as `name`: every module exposes a
/// function under the name it was declared as.
SharedFunction exposed_as(SharedFunction function, std::string_view name) {
  if (function->name != name) {
    internal_fault("function '" + std::string(function->name.view()) + "' exposed as '" +
                   std::string(name) + "'");
  }
  return function;
}

std::shared_ptr<FunctionDef> make_function(const Node::Define& define, Scope& scope,
                                           const SharedOrigin& origin) {
  auto function = std::make_shared<FunctionDef>();
  function->params = define.params;
  function->body = define.body;
  function->captured = capture_bindings(scope);
  function->origin = origin;
  function->name = define.name;
  return function;
}

/// A load error of frontmatter import number `index`, naming the entry.
CoreError annotate_frontmatter_import_error(CoreError error, std::size_t index) {
  if (error.span) return error;
  const std::string suffix = " (in frontmatter imports[" + std::to_string(index) + "])";
  switch (error.kind) {
    case CoreError::CircularImport:
      return make_error(CoreError::Import, "circular import detected: " + error.message + suffix);
    case CoreError::FileNotFound:
      return make_error(CoreError::Import, "file not found: " + in_quotes(error.message) + suffix);
    case CoreError::ModuleNotFound:
      return make_error(CoreError::Import,
                        "module not found: " + in_quotes(error.message) + suffix);
    case CoreError::Import:
      if (error.message.find("in frontmatter") != std::string::npos) return error;
      return make_error(CoreError::Import, error.message + suffix);
    default: return error;
  }
}

/// One declaration pass over a module's top-level nodes. Loading an import
/// compiles it from inside this pass, so the frames on that path (`run`,
/// `import_module`, `export_names`) hold little more than a step's outcome;
/// the work with larger locals is done in functions of its own.
class DeclarationPass {
 public:
  DeclarationPass(Resolver& resolver, Scope& scope, const CompileRequest& request,
                  std::vector<std::string>& warnings, ModuleDeclarations& out)
      : resolver_(resolver), scope_(scope), request_(request), warnings_(warnings), out_(out) {}

  Result<void> run(const NodeList& body) {
    // The table is sized once for the module's functions, never rebuilt as
    // they arrive; so is the scope's log of global bindings, which a
    // module's many imports also go into rather than into a frame's table.
    std::size_t defines = 0;
    std::size_t imports = 0;
    std::size_t blocks = 0;
    for (const Node& node : body) {
      if (node.kind() == Node::Kind::Define) ++defines;
      if (node.kind() == Node::Kind::Import) ++imports;
      if (node.kind() == Node::Kind::Block) ++blocks;
    }
    out_.definitions.reserve(defines);
    // One list for every name, up to the count the pass takes.
    out_.block_names.reserve(std::min(blocks, kMaxBlocksPerModule));
    if (defines > 0 || imports > kImportsBoundInAFrame) {
      scope_.reserve_global_log(defines + imports);
    }
    for (const Node& node : body) {
      Result<void> step = declare(node);
      if (!step) return step;
    }
    return ok();
  }

 private:
  Result<void> declare(const Node& node) {
    if (const auto* define = node.as<Node::Define>()) return declare_function(*define);
    if (const auto* import = node.as<Node::Import>()) return import_module(*import);
    if (const auto* exported = node.as<Node::Export>()) return export_names(*exported);
    if (const auto* block = node.as<Node::Block>()) return declare_block(*block);
    return ok();
  }

  CoreError collision_at(std::string_view name, std::size_t offset, std::size_t length) const {
    return name_collision_error_at(name, request_.display_name, request_.source, offset, length);
  }
  std::size_t line_length(std::size_t offset) const {
    return line_length_at(request_.source, offset);
  }
  /// One origin record for every function the module declares.
  const SharedOrigin& origin() {
    if (!origin_) origin_ = request_origin(request_);
    return origin_;
  }

  [[gnu::noinline]] Result<void> declare_function(const Node::Define& define) {
    if (out_.definitions.contains(define.name) || out_.block_names.contains(define.name)) {
      return Unexpected(collision_at(define.name, define.offset, define.name.size()));
    }
    SharedFunction function = make_function(define, scope_, origin());
    out_.definitions.insert_or_assign(function);
    scope_.define_function(define.name, std::move(function));
    return ok();
  }

  Result<SharedModule> load_for(const ImportDirective& import) {
    Result<SharedModule> module = load(resolver_, request_, import.path(), warnings_);
    if (!module) relocate(module, import);
    return module;
  }

  [[gnu::noinline, gnu::cold]] void relocate(Result<SharedModule>& failed,
                                             const ImportDirective& import) const {
    failed = Unexpected(relocate_error_to_directive(std::move(failed.error()), import.path(),
                                                    request_.display_name, request_.source,
                                                    import.offset()));
  }

  [[gnu::noinline]] Result<void> check_alias(const ImportDirective::Alias& alias) const {
    if (scope_.lookup_module(alias.alias) == nullptr) return ok();
    return Unexpected(make_error_at(CoreError::NameCollision, alias.alias, request_.display_name,
                                    request_.source, alias.offset, alias.alias.size()));
  }

  Result<void> import_module(const ImportDirective& import) {
    if (const auto* alias = import.as<ImportDirective::Alias>()) {
      if (auto free = check_alias(*alias); !free) return free;
    }
    Result<SharedModule> module = load_for(import);
    if (!module) return failure_of<void>(module);
    return bind_import(import, *module);
  }

  /// Binds what an `@import` of the loaded `module` names.
  [[gnu::noinline]] Result<void> bind_import(const ImportDirective& import,
                                             const SharedModule& loaded) {
    if (const auto* alias = import.as<ImportDirective::Alias>()) {
      scope_.define_module(alias->alias, module_namespace_value(loaded));
      return ok();
    }
    const Module& module = *loaded;
    const std::size_t offset = import.offset();
    if (import.as<ImportDirective::All>()) {
      return bind_all_exports(module, scope_, [&](std::string_view name) {
        return collision_at(name, offset, line_length(offset));
      });
    }
    for (const std::string& name : import.as<ImportDirective::Selective>()->names) {
      if (!bind_selected_name(module, name, scope_)) {
        return Unexpected(
            import_error_at("'" + name + "' is not exported from '" + import.path() + "'",
                            request_.display_name, request_.source, offset, line_length(offset)));
      }
    }
    return ok();
  }

  Result<void> export_names(const ExportDirective& exported) {
    out_.has_explicit_exports = true;
    if (const auto* name = exported.as<ExportDirective::Name>()) {
      out_.exports.insert(name->name);
      return ok();
    }
    const bool reexport = exported.as<ExportDirective::Reexport>() != nullptr;
    const std::string& path = reexport ? exported.as<ExportDirective::Reexport>()->path
                                       : exported.as<ExportDirective::All>()->path;
    Result<SharedModule> module = load(resolver_, request_, path, warnings_);
    if (!module) return failure_of<void>(module);
    return export_from(exported, **module);
  }

  /// Adds what a re-export or an export of all takes from `module`.
  [[gnu::noinline]] Result<void> export_from(const ExportDirective& exported,
                                             const Module& module) {
    if (const auto* reexport = exported.as<ExportDirective::Reexport>()) {
      SharedFunction function = lookup_module_export(module, reexport->name);
      if (!function) {
        return Unexpected(make_error(CoreError::Export, "cannot re-export '" + reexport->name +
                                                            "': not exported from " +
                                                            in_quotes(reexport->path)));
      }
      out_.definitions.insert_or_assign(exposed_as(std::move(function), reexport->name));
      out_.exports.insert(reexport->name);
      return ok();
    }
    const auto& all = *exported.as<ExportDirective::All>();
    for (auto& [name, function] : exposed_functions(module)) {
      if (out_.definitions.contains(name)) {
        return Unexpected(collision_at(name, all.offset, line_length(all.offset)));
      }
      out_.definitions.insert_or_assign(exposed_as(std::move(function), name));
      out_.exports.insert(name);
    }
    return ok();
  }

  [[gnu::noinline]] Result<void> declare_block(const Node::Block& block) {
    if (++block_count_ > kMaxBlocksPerModule) {
      return Unexpected(make_error(
          CoreError::ResourceLimit,
          "module has more than " + std::to_string(kMaxBlocksPerModule) + " @block declarations"));
    }
    const std::string_view name = block.name;
    if (out_.definitions.contains(name) || !out_.block_names.insert(name)) {
      return Unexpected(collision_at(name, block.offset, name.size()));
    }
    return ok();
  }

  Resolver& resolver_;
  Scope& scope_;
  const CompileRequest& request_;
  std::vector<std::string>& warnings_;
  ModuleDeclarations& out_;
  SharedOrigin origin_;
  std::size_t block_count_ = 0;
};

/// Binds frontmatter import number `index`, loaded as `module`.
[[gnu::noinline]] Result<void> bind_frontmatter_import(const FrontmatterImport& import,
                                                       std::size_t index,
                                                       const SharedModule& loaded, Scope& scope) {
  const FrontmatterSelection& selection = import.selection;
  const Module& module = *loaded;
  switch (selection.kind) {
    case FrontmatterSelection::Alias:
      scope.define_module(selection.alias, module_namespace_value(loaded));
      break;
    case FrontmatterSelection::All:
      KYM_TRY(bind_all_exports(module, scope, [](std::string_view name) {
        return make_error(CoreError::NameCollision, std::string(name));
      }));
      break;
    case FrontmatterSelection::Names:
      for (const std::string& name : selection.names) {
        if (!bind_selected_name(module, name, scope)) {
          return Unexpected(make_error(
              CoreError::Import, "'" + name + "' is not exported from '" + import.path +
                                     "' (in frontmatter imports[" + std::to_string(index) + "])"));
        }
      }
      break;
  }
  return ok();
}

[[gnu::noinline, gnu::cold]] Result<void> frontmatter_import_failure(Result<SharedModule>& failed,
                                                                     std::size_t index) {
  return Unexpected(annotate_frontmatter_import_error(std::move(failed.error()), index));
}

[[gnu::noinline]] Result<void> check_frontmatter_alias(const FrontmatterSelection& selection,
                                                       const Scope& scope) {
  if (selection.kind != FrontmatterSelection::Alias ||
      scope.lookup_module(selection.alias) == nullptr) {
    return ok();
  }
  return Unexpected(make_error(CoreError::NameCollision, selection.alias));
}

/// Refuses the first exported name, other than "prompt", that `defined`
/// does not know.
Result<void> check_exports_defined(const NameSet& exports,
                                   const std::function<bool(std::string_view)>& defined) {
  for (const std::string& name : exports) {
    if (name != kPromptName && !defined(name)) {
      return Unexpected(make_error(CoreError::Export,
                                   "cannot export '" + name + "': not defined in this module"));
    }
  }
  return ok();
}

}  // namespace

FunctionOrigin request_origin(const CompileRequest& request) {
  if (request.origin) return *request.origin;
  return {std::make_shared<const std::string>(request.key),
          std::make_shared<const std::string>(request.display_name),
          std::make_shared<const std::string>(request.source)};
}

std::size_t line_length_at(std::string_view source, std::size_t offset) {
  if (offset > source.size()) return 0;
  const std::size_t newline = source.find('\n', offset);
  return (newline == std::string_view::npos ? source.size() : newline) - offset;
}

Result<void> validate_import_path(std::string_view path) {
  if (!path.starts_with("./") && !path.starts_with("../")) {
    return Unexpected(
        make_error(CoreError::Import,
                   "import path must be relative (start with './' or '../'): " + in_quotes(path)));
  }
  if (path.find('\0') != std::string_view::npos) {
    return Unexpected(make_error(CoreError::Import, "import path contains null byte"));
  }
  return ok();
}

Result<void> bind_frontmatter_imports(Resolver& resolver,
                                      const std::vector<FrontmatterImport>& imports, Scope& scope,
                                      const CompileRequest& request,
                                      std::vector<std::string>& warnings) {
  for (std::size_t index = 0; index < imports.size(); ++index) {
    const FrontmatterImport& import = imports[index];
    if (auto free = check_frontmatter_alias(import.selection, scope); !free) return free;
    Result<SharedModule> loaded = load(resolver, request, import.path, warnings);
    if (!loaded) return frontmatter_import_failure(loaded, index);
    if (auto bound = bind_frontmatter_import(import, index, *loaded, scope); !bound) return bound;
  }
  return ok();
}

Result<void> collect_declarations_into(Resolver& resolver, const NodeList& body, Scope& scope,
                                       const CompileRequest& request,
                                       std::vector<std::string>& warnings,
                                       ModuleDeclarations& out) {
  return DeclarationPass(resolver, scope, request, warnings, out).run(body);
}

Result<void> validate_export_list(const NameSet& exports, const FunctionTable& definitions) {
  return check_exports_defined(exports,
                               [&](std::string_view name) { return definitions.contains(name); });
}

Result<void> validate_export_list(const NameSet& exports, const Definitions& definitions) {
  return check_exports_defined(exports,
                               [&](std::string_view name) { return definitions.contains(name); });
}

ModuleNamespace module_namespace_value(const SharedModule& shared) {
  const Module& module = *shared;
  ModuleNamespace ns;
  if (module.has_explicit_exports) {
    auto exposed = std::make_shared<FunctionTable>();
    for (const auto& [name, function] : module.definitions) {
      if (is_exported_name(module, name)) exposed->emplace(name, function);
    }
    ns.functions = NamespaceFunctions(std::move(exposed));
  } else {
    // Every function is exposed: the namespace shares the module's own map.
    ns.functions =
        NamespaceFunctions(std::shared_ptr<const FunctionTable>(shared, &module.definitions));
  }
  if (is_exported_name(module, kPromptName)) {
    ns.prompt = module.prompt;
    ns.source_map = module.source_map;
  } else {
    ns.has_body = module.prompt.has_value();
  }
  return ns;
}

SharedFunction lookup_module_export(const Module& module, std::string_view name) {
  if (!is_exported_name(module, name)) return nullptr;
  const auto found = module.definitions.find(name);
  return found == module.definitions.end() ? nullptr : found->second;
}

CoreError relocate_error_to_directive(CoreError error, std::string_view path, std::string_view name,
                                      const SourceView& source, std::size_t offset) {
  if (error.span) return error;
  const std::size_t length = line_length_at(source, offset);
  switch (error.kind) {
    case CoreError::CircularImport:
    case CoreError::ModuleNotFound:
      return make_error_at(error.kind, std::move(error.message), name, source, offset, length);
    case CoreError::FileNotFound:
      return make_error_at(error.kind, std::string(path), name, source, offset, length);
    default: return error;
  }
}

}  // namespace kym
