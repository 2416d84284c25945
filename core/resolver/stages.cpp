// The load guard, the stage sequence and the frontmatter's binding of one
// module, shared by the entry, import and `@extends` parent routes. The step
// functions are kept out of line: modules load each other from inside these
// stages up to `kMaxImportDepth` deep, so the frames on that path hold little
// more than a step's outcome.
#include "core/resolver/stages.h"

#include <algorithm>
#include <utility>

#include "core/loader.h"
#include "core/validator.h"

namespace kym {
namespace {

CoreError import_cycle_error(const Resolver& resolver, std::string_view key) {
  return make_error(CoreError::CircularImport, format_import_cycle(resolver.resolving_stack, key));
}

/// Parses the module's source, then loads its frontmatter as YAML where a
/// chain merges it (a parent's, an extending template's). Where only the
/// module scope reads it, the scope is built straight from the text, which
/// finds the same errors first.
[[gnu::noinline]] Result<void> parse_with_frontmatter(ModuleJob& job, ModuleRoute route) {
  auto parsed = parse_source(job.request.source, job.request.display_name);
  if (!parsed) return Unexpected(std::move(parsed.error()));
  job.doc = std::move(*parsed);
  if (!job.doc.frontmatter) return ok();
  if (route != ModuleRoute::Parent && !job.doc.extends) return ok();
  auto yaml = parse_frontmatter_yaml(*job.doc.frontmatter);
  if (!yaml) return Unexpected(std::move(yaml.error()));
  job.yaml = std::move(*yaml);
  return ok();
}

/// Whether a module counts as a template module (reads `imports`).
bool is_template_module(const std::optional<AstText>& frontmatter_text, bool is_markdown) {
  return !is_markdown || (frontmatter_text && frontmatter_declares_type_kym(*frontmatter_text));
}

/// Binds a frontmatter's entries into a module scope as they load, as
/// `FrontmatterBinding::bind` binds a loaded one.
class ScopeBinder final : public FrontmatterBinder {
 public:
  ScopeBinder(ModuleScope& out, FrontmatterBinding binding) : out_(out), binding_(binding) {}

  void reserve(std::size_t entries) override { out_.scope.reserve_vars(entries); }
  bool contains(std::string_view key) const override {
    switch (binding_.role(key)) {
      case FrontmatterBinding::Role::Skipped: return skipped_seen_;
      case FrontmatterBinding::Role::Imports: return imports_seen_;
      case FrontmatterBinding::Role::Variable: break;
    }
    return out_.scope.lookup_var(key) != nullptr;
  }
  Take take(std::string_view key) override {
    switch (binding_.role(key)) {
      case FrontmatterBinding::Role::Skipped: skipped_seen_ = true; return Take::Skip;
      case FrontmatterBinding::Role::Imports: return Take::Yaml;
      case FrontmatterBinding::Role::Variable: break;
    }
    return Take::Value;
  }
  void bind(std::string_view key, Value value) override {
    out_.scope.set_var(key, std::move(value));
  }
  bool bind_yaml(std::string_view, YamlValue value) override {
    imports_seen_ = true;
    auto imports = parse_frontmatter_imports(value);
    if (!imports) return false;
    out_.imports = std::move(*imports);
    return true;
  }

 private:
  ModuleScope& out_;
  const FrontmatterBinding binding_;
  bool skipped_seen_ = false;
  bool imports_seen_ = false;
};

[[gnu::noinline]] Result<void> build_scope(ModuleJob& job) {
  const bool template_module = is_template_module(job.doc.frontmatter, job.is_markdown);
  // A `@define` moves the module's bindings into the scope's log: a module
  // that declares one binds its frontmatter there from the start.
  const bool logged = std::any_of(job.doc.body.begin(), job.doc.body.end(), [](const Node& node) {
    return node.kind() == Node::Kind::Define;
  });
  auto module_scope =
      job.doc.frontmatter && !job.yaml
          ? build_module_scope_from_text(*job.doc.frontmatter, template_module, job.is_markdown,
                                         *job.request.vars, logged)
          : build_module_scope_from(job.yaml ? &*job.yaml : nullptr, template_module,
                                    job.is_markdown, *job.request.vars);
  if (!module_scope) return Unexpected(std::move(module_scope.error()));
  job.scope = std::move(*module_scope);
  return ok();
}

/// The export list, then the body against the module's scope.
[[gnu::noinline]] Result<void> validate_module(ModuleJob& job) {
  KYM_TRY(validate_export_list(job.declarations.exports, job.declarations.definitions));
  return validate_nodes(job.doc.body, job.scope.scope, job.request.display_name,
                        job.request.source);
}

/// A child's `@extends` step, then its effective body against its scope.
Result<void> run_extends_step(Resolver& resolver, ModuleJob& job,
                              std::vector<std::string>& warnings) {
  job.extends = std::make_unique<ExtendsResult>();
  if (auto applied = apply_extends_into(resolver, job.doc.body, *job.doc.extends, job.request,
                                        job.frontmatter_mapping(), warnings, *job.extends);
      !applied) {
    return applied;
  }
  return validate_effective_blocks(*job.extends, job.extends->scope);
}

/// The job with its nesting level entered and its texts shared.
[[gnu::noinline]] Result<std::unique_ptr<ModuleJob>> make_job(Resolver& resolver,
                                                              FunctionOrigin origin,
                                                              std::string base_dir,
                                                              bool is_markdown,
                                                              const SharedVars& vars) {
  auto job = std::make_unique<ModuleJob>(resolver.budget);
  KYM_TRY(job->level.enter(origin.source->size()));
  job->origin = std::move(origin);
  job->base_dir = std::move(base_dir);
  job->request = CompileRequest{
      *job->origin.key, *job->origin.display_name, *job->origin.source, job->base_dir, vars,
      job->origin};
  job->is_markdown = is_markdown;
  return job;
}

}  // namespace

Result<void> FrontmatterBinding::bind(const YamlMapping* frontmatter, const VarOverrides& vars,
                                      Scope& scope, std::vector<FrontmatterImport>& imports) const {
  if (frontmatter != nullptr) KYM_TRY(bind_entries(*frontmatter, scope, imports));
  return bind_caller_vars(vars, scope);
}

Result<void> FrontmatterBinding::bind_entries(const YamlMapping& frontmatter, Scope& scope,
                                              std::vector<FrontmatterImport>& imports) const {
  // One conversion for all entries: an entry that aliases another's anchor
  // shares its value.
  YamlValueConversion convert;
  for (const YamlEntry& entry : frontmatter) {
    if (!entry.key.is_string()) continue;
    const std::string& key = entry.key.as_string();
    switch (role(key)) {
      case Role::Skipped: continue;
      case Role::Imports: {
        auto parsed = parse_frontmatter_imports(entry.value);
        if (!parsed) return Unexpected(std::move(parsed.error()));
        imports = std::move(*parsed);
        continue;
      }
      case Role::Variable: break;
    }
    auto value = convert(entry.value, 0);
    if (!value) return Unexpected(std::move(value.error()));
    scope.set_var(key, std::move(*value));
  }
  return ok();
}

Result<void> FrontmatterBinding::bind_caller_vars(const VarOverrides& vars, Scope& scope) const {
  for (const auto& [name, value] : vars) {
    if (template_module_ && is_imports_key(name)) {
      return Unexpected(make_error(CoreError::Import,
                                   "'imports' is a reserved frontmatter key for KYM files and "
                                   "cannot be set via --set"));
    }
    scope.set_var(name, value);
  }
  return ok();
}

Result<ModuleScope> build_module_scope_from(const YamlValue* frontmatter, bool template_module,
                                            bool is_markdown, const VarOverrides& vars) {
  ModuleScope out;
  const YamlMapping* mapping =
      frontmatter != nullptr && frontmatter->is_mapping() ? &frontmatter->as_mapping() : nullptr;
  KYM_TRY(
      FrontmatterBinding(template_module, is_markdown).bind(mapping, vars, out.scope, out.imports));
  return out;
}

Result<ModuleScope> build_module_scope_from_text(std::string_view frontmatter, bool template_module,
                                                 bool is_markdown, const VarOverrides& vars,
                                                 bool logged) {
  const FrontmatterBinding binding(template_module, is_markdown);
  {
    ModuleScope out;
    if (logged) (void)out.scope.global_log();
    ScopeBinder binder(out, binding);
    if (bind_frontmatter_yaml(frontmatter, binder)) {
      KYM_TRY(binding.bind_caller_vars(vars, out.scope));
      return out;
    }
  }
  // Something is wrong or unusual: the whole load says what, in its order.
  Result<YamlValue> loaded = parse_frontmatter_yaml(frontmatter);
  if (!loaded) return Unexpected(std::move(loaded.error()));
  return build_module_scope_from(&*loaded, template_module, is_markdown, vars);
}

Result<std::unique_ptr<ModuleJob>> open_module(Resolver& resolver, std::string_view key,
                                               ModuleRoute route, const SharedVars& vars) {
  if (resolver.is_resolving(key)) return Unexpected(import_cycle_error(resolver, key));
  if (resolver.resolving_stack.size() >= kMaxImportDepth) return Unexpected(import_depth_error());
  // The entry is the first module of a compile; only what it loads counts.
  if (route != ModuleRoute::Entry && resolver.module_cache.size() >= kMaxModules) {
    return Unexpected(module_count_error(resolver.module_cache.size()));
  }
  auto source = resolver.loader->read_shared_source(key);
  if (!source) return Unexpected(std::move(source.error()));
  const bool is_markdown = resolver.loader->is_markdown(key);
  SourceText text(std::move(*source));
  KYM_TRY(ensure_kym_module(key, *text));
  FunctionOrigin origin{
      std::make_shared<const std::string>(key),
      std::make_shared<const std::string>(display_name_for_key(key, *resolver.loader)),
      std::move(text)};
  return make_job(resolver, std::move(origin), resolver.loader->parent_dir(key), is_markdown, vars);
}

Result<std::unique_ptr<ModuleJob>> open_entry_text(Resolver& resolver, std::string_view key,
                                                   std::string_view source,
                                                   std::string_view base_dir,
                                                   const SharedVars& vars) {
  if (resolver.resolving_stack.size() >= kMaxImportDepth) return Unexpected(import_depth_error());
  auto shared_key = std::make_shared<const std::string>(key);
  // The caller keeps the text alive for the whole compile, which reads it in
  // place; whatever outlives the compile quotes it as copies.
  FunctionOrigin origin{shared_key, shared_key, SourceText::borrowed(source)};
  return make_job(resolver, std::move(origin), std::string(base_dir), false, vars);
}

OnResolvingStack::OnResolvingStack(Resolver& resolver, const std::string& key)
    : resolver_(&resolver), key_(key) {
  resolver.resolving_stack.push_back(key);
}

OnResolvingStack::~OnResolvingStack() {
  if (resolver_ != nullptr && !resolver_->resolving_stack.empty()) {
    resolver_->resolving_stack.pop_back();
  }
}

void OnResolvingStack::pop() {
  Resolver* resolver = std::exchange(resolver_, nullptr);
  if (resolver == nullptr) return;
  std::vector<std::string>& stack = resolver->resolving_stack;
  if (stack.empty() || stack.back() != key_) {
    internal_fault("resolving stack out of order: expected '" + key_ + "' on top");
  }
  stack.pop_back();
}

Result<void> run_module_stages(Resolver& resolver, ModuleRoute route, ModuleJob& job,
                               std::vector<std::string>& warnings) {
  // Each step's outcome lives only in its own `if`, so the frame holds one.
  if (auto parsed = parse_with_frontmatter(job, route); !parsed) return parsed;
  // A child takes its scope, imports and declarations from the chain; a
  // parent compiles its own and applies its `@extends` step last.
  if (job.doc.extends && route != ModuleRoute::Parent) {
    return run_extends_step(resolver, job, warnings);
  }
  if (auto built = build_scope(job); !built) return built;
  if (auto bound = bind_frontmatter_imports(resolver, job.scope.imports, job.scope.scope,
                                            job.request, warnings);
      !bound) {
    return bound;
  }
  if (auto declared = collect_declarations_into(resolver, job.doc.body, job.scope.scope,
                                                job.request, warnings, job.declarations);
      !declared) {
    return declared;
  }
  if (route == ModuleRoute::Parent) {
    if (!job.doc.extends) return ok();
    return apply_extends_in_chain_into(resolver, *job.doc.extends, job.frontmatter_mapping(),
                                       job.doc.body, job.request, warnings, job.chain);
  }
  return validate_module(job);
}

}  // namespace kym
