// The resolver and the compile of imported modules.
#include <algorithm>

#include "core/lexer.h"
#include "core/parser.h"
#include "core/resolver.h"
#include "core/resolver/inheritance.h"
#include "core/source_path.h"
#include "core/text.h"
#include "core/validator.h"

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

/// What the compile of one imported module keeps while it runs. On the
/// heap: modules import each other up to `kMaxImportDepth` deep, and the
/// frames between one module's compile and the next must stay small.
struct ImportState {
  ParsedDocument doc;
  std::optional<YamlValue> yaml;
  ModuleScope scope;
  ModuleDeclarations declarations;
  std::optional<ExtendsResult> extends;
};

[[gnu::noinline]] Result<void> parse_import(const CompileRequest& request, ImportState& state,
                                            Module& module) {
  KYM_TRY(parse_module_and_frontmatter(request, state.doc, state.yaml));
  module.frontmatter_text = state.doc.frontmatter;
  if (state.yaml && state.yaml->is_mapping()) module.frontmatter = state.yaml->as_mapping();
  module.key = request.origin->key;
  module.display_name = request.origin->display_name;
  module.source = request.origin->source;
  return ok();
}

/// The `@extends` route of an imported module after the chain is applied:
/// validated and rendered once, without a map.
[[gnu::noinline]] Result<void> render_extending_import(Resolver& resolver, ExtendsResult& result,
                                                       std::vector<std::string>& warnings,
                                                       Module& module) {
  KYM_TRY(validate_effective_blocks(result, result.scope));
  auto text = evaluate(NodePieces(result.effective_body), result.scope, warnings, "", "",
                       resolver.budget);
  if (!text) return Unexpected(std::move(text.error()));
  module.prompt = prompt_of(std::move(*text));
  module.blocks = std::move(result.effective_blocks);
  module.frontmatter_text = std::move(result.frontmatter_text);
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

[[gnu::noinline]] Result<void> build_import_scope(const CompileRequest& request, bool is_markdown,
                                                  ImportState& state) {
  const YamlValue* yaml = state.yaml ? &*state.yaml : nullptr;
  auto module_scope =
      build_module_scope_from(yaml, is_template_module(state.doc.frontmatter, is_markdown),
                              is_markdown, *request.vars);
  if (!module_scope) return Unexpected(std::move(module_scope.error()));
  state.scope = std::move(*module_scope);
  return ok();
}

/// The plain route of an imported module after its declarations: the
/// export list, validation and one render of the body, with a map when the
/// compile wants one and the body is exposed as "prompt".
[[gnu::noinline]] Result<void> render_plain_import(Resolver& resolver,
                                                   const CompileRequest& request,
                                                   ImportState& state,
                                                   std::vector<std::string>& warnings,
                                                   Module& module) {
  ModuleDeclarations& declarations = state.declarations;
  Scope& scope = state.scope.scope;
  NodeList& body = state.doc.body;
  KYM_TRY(validate_export_list(declarations.exports, declarations.definitions));
  KYM_TRY(validate_nodes(body, scope, request.display_name, request.source));

  module.definitions = std::move(declarations.definitions);
  module.exports = std::move(declarations.exports);
  module.has_explicit_exports = declarations.has_explicit_exports;
  const bool prompt_exposed = is_exported_name(module, "prompt");

  if (resolver.source_map && prompt_exposed) {
    MapBuilder builder{std::string(request.key), std::string(request.display_name),
                       std::string(request.source)};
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
      module.source_map = pack_imported_source_map(std::move(filled.mappings), filled.sources,
                                                   filled.contents);
    }
  } else {
    auto text =
        evaluate(body, scope, warnings, request.display_name, request.source, resolver.budget);
    if (!text) return Unexpected(std::move(text.error()));
    module.prompt = prompt_of(std::move(*text));
  }

  module.blocks = collect_block_bodies(body, declarations.block_names, *request.origin);
  module.body = std::make_shared<const NodeList>(std::move(body));
  return ok();
}

/// The stages of an imported module's compile. Each step that loads other
/// modules is called from this frame, which holds nothing but the step's
/// outcome.
Result<void> compile_import_stages(Resolver& resolver, const CompileRequest& request,
                                   bool is_markdown, ImportState& state,
                                   std::vector<std::string>& warnings, Module& module) {
  // Each step's outcome lives only in its own `if`, so the frame holds one.
  if (auto parsed = parse_import(request, state, module); !parsed) return parsed;
  if (state.doc.extends) {
    state.extends.emplace();
    if (auto applied = apply_extends_into(resolver, state.doc.body, *state.doc.extends, request,
                                          module.frontmatter ? &*module.frontmatter : nullptr,
                                          warnings, *state.extends);
        !applied) {
      return applied;
    }
    return render_extending_import(resolver, *state.extends, warnings, module);
  }
  if (auto built = build_import_scope(request, is_markdown, state); !built) return built;
  if (auto bound = bind_frontmatter_imports(resolver, state.scope.imports, state.scope.scope,
                                            request, warnings);
      !bound) {
    return bound;
  }
  if (auto declared = collect_declarations_into(resolver, state.doc.body, state.scope.scope,
                                                request, warnings, state.declarations);
      !declared) {
    return declared;
  }
  return render_plain_import(resolver, request, state, warnings, module);
}

/// A failed step's error as the outcome of a load.
template <typename T>
[[gnu::noinline, gnu::cold]] Result<SharedModule> load_failure(Result<T>& failed) {
  return Unexpected(std::move(failed.error()));
}

/// The compiled import made shared and cached under its key.
[[gnu::noinline]] Result<SharedModule> cache_import(Resolver& resolver, const std::string& key,
                                                    Module& module) {
  // The module's rendered text is kept until the compile ends.
  if (module.prompt && !resolver.budget.hold(module.prompt->size())) {
    return Unexpected(resolver.budget.exceeded_error());
  }
  if (const SharedModule* parent = resolver.module_cache.find(key)) {
    // A parent record of this key hands over what importers of a chain expect.
    module.blocks = (*parent)->blocks;
    module.body = (*parent)->body;
    module.key = (*parent)->key;
    module.display_name = (*parent)->display_name;
    module.source = (*parent)->source;
  }
  module.is_parent = false;
  auto shared = std::make_shared<const Module>(std::move(module));
  resolver.module_cache.insert_or_assign(key, shared);
  return SharedModule(std::move(shared));
}

/// Steps 1 to 3 of loading an import: the path rule, the key, and a cached
/// record (left null when the module must be compiled).
[[gnu::noinline]] Result<std::string> resolve_import_key(Resolver& resolver,
                                                         std::string_view base_dir,
                                                         std::string_view import_path,
                                                         SharedModule& cached) {
  KYM_TRY(validate_import_path(import_path));
  auto key = resolver.loader->resolve_relative(base_dir, import_path);
  if (!key) return key;
  const SharedModule* found = resolver.module_cache.find(*key);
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

Result<ParsedDocument> parse_module(const CompileRequest& request) {
  return parse_source(request.source, request.display_name);
}

Result<std::optional<YamlValue>> load_document_frontmatter(const ParsedDocument& doc) {
  if (!doc.frontmatter) return std::optional<YamlValue>();
  auto parsed = parse_frontmatter_yaml(*doc.frontmatter);
  if (!parsed) return Unexpected(std::move(parsed.error()));
  return std::optional<YamlValue>(std::move(*parsed));
}

Result<void> parse_module_and_frontmatter(const CompileRequest& request, ParsedDocument& doc,
                                          std::optional<YamlValue>& yaml) {
  auto parsed = parse_module(request);
  if (!parsed) return Unexpected(std::move(parsed.error()));
  doc = std::move(*parsed);
  auto loaded = load_document_frontmatter(doc);
  if (!loaded) return Unexpected(std::move(loaded.error()));
  yaml = std::move(*loaded);
  return ok();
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

void pop_resolving_stack_into(Resolver& resolver, Result<void>& outcome, std::string_view pushed) {
  std::optional<std::string> popped;
  if (!resolver.resolving_stack.empty()) {
    popped = std::move(resolver.resolving_stack.back());
    resolver.resolving_stack.pop_back();
  }
  if (!outcome) return;
  if (auto broken = check_popped_key(popped, pushed)) outcome = Unexpected(std::move(*broken));
}

std::optional<CoreError> check_popped_key(const std::optional<std::string>& popped,
                                          std::string_view pushed) {
  if (popped && *popped == pushed) return std::nullopt;
  return syntax_error("internal error: resolving stack LIFO invariant violated (expected " +
                      std::string(pushed) + ", got " + (popped ? *popped : "<empty>") +
                      ") — this is a compiler bug, please report it");
}

Result<std::unique_ptr<ModuleJob>> start_module_job(Resolver& resolver, std::string_view key,
                                                    const SharedVars& vars) {
  if (resolver.is_resolving(key)) {
    return Unexpected(
        make_error(CoreError::CircularImport, format_import_cycle(resolver.resolving_stack, key)));
  }
  if (resolver.resolving_stack.size() >= kMaxImportDepth) return Unexpected(import_depth_error());
  if (resolver.module_cache.size() >= kMaxModules) {
    return Unexpected(module_count_error(resolver.module_cache.size()));
  }
  auto source = resolver.loader->read_source(key);
  if (!source) return Unexpected(std::move(source.error()));
  const bool is_markdown = resolver.loader->is_markdown(key);
  KYM_TRY(ensure_kym_module(key, *source));
  auto job = std::make_unique<ModuleJob>(resolver.budget);
  KYM_TRY(job->level.enter(source->size()));
  job->key = std::string(key);
  job->origin = FunctionOrigin{
      std::make_shared<const std::string>(key),
      std::make_shared<const std::string>(display_name_for_key(key, *resolver.loader)),
      std::make_shared<const std::string>(std::move(*source))};
  job->base_dir = resolver.loader->parent_dir(key);
  job->request = CompileRequest{*job->origin.key, *job->origin.display_name, *job->origin.source,
                                job->base_dir, vars, job->origin};
  job->is_markdown = is_markdown;
  return job;
}

Result<SharedModule> load_imported_module(Resolver& resolver, std::string_view base_dir,
                                          std::string_view import_path, const SharedVars& vars,
                                          std::vector<std::string>& warnings) {
  std::unique_ptr<ModuleJob> job;
  {
    SharedModule cached;
    auto key = resolve_import_key(resolver, base_dir, import_path, cached);
    if (!key) return load_failure(key);
    if (cached) return cached;
    auto started = start_module_job(resolver, *key, vars);
    if (!started) return load_failure(started);
    job = std::move(*started);
  }
  resolver.resolving_stack.push_back(job->key);
  {
    Result<void> compiled =
        compile_imported_module(resolver, job->request, job->is_markdown, warnings, job->module);
    pop_resolving_stack_into(resolver, compiled, job->key);
    if (!compiled) return load_failure(compiled);
  }
  return cache_import(resolver, job->key, job->module);
}

Result<void> compile_imported_module(Resolver& resolver, const CompileRequest& given,
                                     bool is_markdown, std::vector<std::string>& warnings,
                                     Module& module) {
  CompileRequest request = given;
  if (!request.origin) request.origin = request_origin(given);
  auto state = std::make_unique<ImportState>();
  return compile_import_stages(resolver, request, is_markdown, *state, warnings, module);
}

}  // namespace kym
