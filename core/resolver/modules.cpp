// The resolver, the import route (path rule, cache, the stages, one render,
// the cached record) and the limits' errors.
#include <algorithm>

#include "core/resolver/stages.h"
#include "core/source_path.h"
#include "core/text.h"

namespace kym {
namespace {

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

std::optional<SharedString> prompt_of(std::string text) {
  if (is_blank(text)) return std::nullopt;
  return SharedString(std::move(text));
}

/// The text after the last '/' or '\' of a key.
std::string_view file_name_of(std::string_view key) {
  const std::size_t slash = key.find_last_of("/\\");
  return slash == std::string_view::npos ? key : key.substr(slash + 1);
}

/// What the record of an imported module keeps of its own frontmatter.
void keep_frontmatter_text(const ModuleJob& job, Module& module) {
  module.frontmatter = RecordFrontmatter{nullptr, job.doc.frontmatter, job.origin.source, nullptr};
}

/// The record of an imported module that does not extend: its own
/// frontmatter, texts and body.
[[gnu::noinline]] void fill_plain_record(ModuleJob& job) {
  Module& module = *job.module;
  keep_frontmatter_text(job, module);
  module.key = job.origin.key;
  module.display_name = job.origin.display_name;
  module.source = job.origin.source;
  module.definitions = std::move(job.declarations.definitions);
  module.exports = std::move(job.declarations.exports);
  module.has_explicit_exports = job.declarations.has_explicit_exports;
}

/// The `@extends` route of an imported module after its stages: rendered
/// once, without a map.
[[gnu::noinline]] Result<void> render_extending_import(Resolver& resolver, ModuleJob& job,
                                                       std::vector<std::string>& warnings) {
  ExtendsResult& result = *job.extends;
  Module& module = *job.module;
  auto text = evaluate(NodePieces(result.effective_body), result.scope, warnings, resolver.budget);
  if (!text) return Unexpected(std::move(text.error()));
  module.prompt = prompt_of(std::move(*text));
  keep_frontmatter_text(job, module);
  module.blocks = std::move(result.effective_blocks);
  module.definitions = std::move(result.definitions);
  module.exports = std::move(result.exports);
  module.has_explicit_exports = result.has_explicit_exports;
  // The skeleton and the texts it points into, as a parent record of this
  // chain holds them: a template that later extends this module renders the
  // chain root's body, located in the chain root's source.
  module.body = std::move(result.skeleton);
  module.key = result.skeleton_origin.key;
  module.display_name = result.skeleton_origin.display_name;
  module.source = result.skeleton_origin.source;
  return ok();
}

/// The plain route of an imported module after its stages: one render of
/// the body, with a map when the compile wants one and the body is exposed
/// as "prompt".
[[gnu::noinline]] Result<void> render_plain_import(Resolver& resolver, ModuleJob& job,
                                                   std::vector<std::string>& warnings) {
  fill_plain_record(job);
  const CompileRequest& request = job.request;
  Module& module = *job.module;
  Scope& scope = job.scope.scope;
  NodeList& body = job.doc.body;

  if (resolver.source_map && is_exported_name(module, "prompt")) {
    // The module's shared text is recorded as it is, not copied.
    MapBuilder builder = request.origin
                             ? MapBuilder{std::string(request.key),
                                          std::string(request.display_name), request.origin->source}
                             : MapBuilder{std::string(request.key),
                                          std::string(request.display_name), request.source};
    auto rendered =
        evaluate_with_map_fresh(body, scope, warnings, std::move(builder), resolver.budget);
    if (!rendered) return Unexpected(std::move(rendered.error()));
    module.prompt = prompt_of(std::move(rendered->text));
    MapBuilder& filled = rendered->builder;
    if (filled.overflow) {
      warnings.push_back("source map segment cap (" + std::to_string(kMaxSourceMapSegments) +
                         " segments) exceeded in imported module '" +
                         escape_control_chars(std::string(request.display_name)) +
                         "'; no source map will be generated");
    } else if (module.prompt) {
      module.source_map =
          pack_imported_source_map(std::move(filled.mappings), filled.sources, filled.contents);
    }
  } else {
    auto text =
        evaluate(body, scope, warnings, request.display_name, request.source, resolver.budget);
    if (!text) return Unexpected(std::move(text.error()));
    module.prompt = prompt_of(std::move(*text));
  }

  module.blocks = collect_block_bodies(body, job.declarations.block_names, job.origin);
  module.body = std::make_shared<const NodeList>(std::move(body));
  return ok();
}

/// The import route: the stages, then one render.
Result<void> compile_import(Resolver& resolver, ModuleJob& job,
                            std::vector<std::string>& warnings) {
  if (auto staged = run_module_stages(resolver, ModuleRoute::Import, job, warnings); !staged) {
    return staged;
  }
  return job.extends ? render_extending_import(resolver, job, warnings)
                     : render_plain_import(resolver, job, warnings);
}

/// The compiled import made shared and cached under its key.
[[gnu::noinline]] Result<SharedModule> cache_import(Resolver& resolver, ModuleJob& job) {
  const std::string& key = job.key();
  Module& module = *job.module;
  // The module's rendered text is kept until the compile ends.
  if (module.prompt && !resolver.budget.hold(module.prompt->size())) {
    return Unexpected(resolver.budget.exceeded_error());
  }
  if (const SharedModule* parent = resolver.module_cache.find_value(key)) {
    // A parent record of this key hands over what importers of a chain expect.
    module.blocks = (*parent)->blocks;
    module.body = (*parent)->body;
    module.key = (*parent)->key;
    module.display_name = (*parent)->display_name;
    module.source = (*parent)->source;
  }
  module.is_parent = false;
  SharedModule shared = std::move(job.module);
  resolver.cache_module(key, shared);
  return shared;
}

/// The first steps of loading an import: the path rule, the key, and a cached
/// record (left null when the module must be compiled).
[[gnu::noinline]] Result<std::string> resolve_import_key(Resolver& resolver,
                                                         std::string_view base_dir,
                                                         std::string_view import_path,
                                                         SharedModule& cached) {
  KYM_TRY(validate_import_path(import_path));
  auto key = resolver.loader->resolve_relative(base_dir, import_path);
  if (!key) return key;
  const SharedModule* found = resolver.module_cache.find_value(*key);
  if (found != nullptr && !(*found)->is_parent) cached = *found;
  return key;
}

}  // namespace

CoreError import_depth_error() {
  return make_error(CoreError::Import, "import depth exceeds maximum of " +
                                           std::to_string(kMaxImportDepth) +
                                           " (possible deep chain)");
}

CoreError module_count_error(std::size_t count) {
  return make_error(CoreError::ResourceLimit, "module count exceeds maximum of " +
                                                  std::to_string(kMaxModules) + " (" +
                                                  std::to_string(count) + " modules resolved)");
}

Result<void> ModuleCompileLevel::enter(std::size_t source_bytes) {
  if (!budget_.enter(kModuleNestingLevels)) return Unexpected(budget_.exceeded_error());
  entered_ = true;
  if (!budget_.load_source(source_bytes)) return Unexpected(budget_.exceeded_error());
  return ok();
}

bool Resolver::is_resolving(std::string_view key) const {
  return std::find(resolving_stack.begin(), resolving_stack.end(), key) != resolving_stack.end();
}

void Resolver::cache_module(std::string_view key, SharedModule module) {
  // Made as large as a compile may need at its first record, the table never
  // grows again, nor rebuilds its index on the way.
  if (module_cache.empty()) module_cache.reserve(kMaxModules);
  module_cache.insert_or_assign(key, std::move(module));
}

Resolver new_fs_resolver() { return Resolver(std::make_unique<FsModuleLoader>()); }

Resolver new_virtual_resolver(ModuleSources modules) {
  return Resolver(std::make_unique<VirtualModuleLoader>(std::move(modules)));
}

bool is_exported_name(const Module& module, std::string_view name) {
  return !module.has_explicit_exports || module.exports.contains(name);
}

std::string format_import_cycle(const std::vector<std::string>& stack, std::string_view key) {
  auto first = std::find(stack.begin(), stack.end(), key);
  if (first == stack.end()) first = stack.begin();
  std::string cycle;
  for (auto it = first; it != stack.end(); ++it) {
    cycle += file_name_of(*it);
    cycle += " → ";
  }
  cycle += file_name_of(key);
  return cycle;
}

Result<SharedModule> load_imported_module(Resolver& resolver, std::string_view base_dir,
                                          std::string_view import_path, const SharedVars& vars,
                                          std::vector<std::string>& warnings) {
  std::unique_ptr<ModuleJob> job;
  {
    SharedModule cached;
    auto key = resolve_import_key(resolver, base_dir, import_path, cached);
    if (!key) return failure_of<SharedModule>(key);
    if (cached) return cached;
    auto opened = open_module(resolver, *key, ModuleRoute::Import, vars);
    if (!opened) return failure_of<SharedModule>(opened);
    job = std::move(*opened);
    job->module = std::make_shared<Module>();
  }
  {
    OnResolvingStack on_stack(resolver, job->key());
    Result<void> compiled = compile_import(resolver, *job, warnings);
    on_stack.pop();
    if (!compiled) return failure_of<SharedModule>(compiled);
  }
  return cache_import(resolver, *job);
}

}  // namespace kym
