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

std::optional<std::string> prompt_of(std::string text) {
  if (is_blank(text)) return std::nullopt;
  return text;
}

/// The text after the last '/' or '\' of a key.
std::string_view file_name_of(std::string_view key) {
  const std::size_t slash = key.find_last_of("/\\");
  return slash == std::string_view::npos ? key : key.substr(slash + 1);
}

/// The `@extends` route of an imported module: rendered once, without a map.
Result<void> compile_extending_import(Resolver& resolver, const CompileRequest& request,
                                      const ParsedDocument& doc, const YamlMapping* mapping,
                                      std::vector<std::string>& warnings, Module& module) {
  auto result = apply_extends(resolver, doc.body, *doc.extends, request, mapping, warnings);
  if (!result) return Unexpected(std::move(result.error()));
  KYM_TRY(validate_effective_blocks(*result, result->scope));
  auto text = evaluate(result->effective_body, result->scope, warnings, "", "");
  if (!text) return Unexpected(std::move(text.error()));
  module.prompt = prompt_of(std::move(*text));
  module.blocks = std::move(result->effective_blocks);
  module.frontmatter_text = std::move(result->frontmatter_text);
  module.definitions = std::move(result->definitions);
  module.exports = std::move(result->exports);
  module.has_explicit_exports = result->has_explicit_exports;
  // The skeleton and the texts it points into, as a parent record of this
  // chain holds them: a template that later extends this module renders the
  // chain root's body, located in the chain root's source.
  module.body = std::move(result->skeleton);
  module.key = result->skeleton_origin.key;
  module.display_name = result->skeleton_origin.display_name;
  module.source = result->skeleton_origin.source;
  return ok();
}

/// The plain route of an imported module: declarations, validation and one
/// render of the body, with a map when the compile wants one and the body
/// is exposed as "prompt".
Result<void> compile_plain_import(Resolver& resolver, const CompileRequest& request,
                                  bool is_markdown, ParsedDocument& doc, const YamlValue* yaml,
                                  std::vector<std::string>& warnings, Module& module) {
  auto module_scope =
      build_module_scope_from(yaml, is_template_module(doc.frontmatter, is_markdown),
                              is_markdown, *request.vars);
  if (!module_scope) return Unexpected(std::move(module_scope.error()));
  Scope& scope = module_scope->scope;
  KYM_TRY(bind_frontmatter_imports(resolver, module_scope->imports, scope, request, warnings));
  auto declarations = collect_module_declarations(resolver, doc.body, scope, request, warnings);
  if (!declarations) return Unexpected(std::move(declarations.error()));
  KYM_TRY(validate_export_list(declarations->exports, declarations->definitions));
  KYM_TRY(validate_nodes(doc.body, scope, request.display_name, request.source));

  module.definitions = std::move(declarations->definitions);
  module.exports = std::move(declarations->exports);
  module.has_explicit_exports = declarations->has_explicit_exports;
  const bool prompt_exposed = is_exported_name(module, "prompt");

  if (resolver.source_map && prompt_exposed) {
    MapBuilder builder{std::string(request.key), std::string(request.display_name),
                       std::string(request.source)};
    auto rendered = evaluate_with_map_fresh(doc.body, scope, warnings, std::move(builder));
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
    auto text = evaluate(doc.body, scope, warnings, request.display_name, request.source);
    if (!text) return Unexpected(std::move(text.error()));
    module.prompt = prompt_of(std::move(*text));
  }

  module.blocks = collect_block_bodies(doc.body, declarations->block_names, *request.origin);
  module.body = std::make_shared<const NodeList>(std::move(doc.body));
  return ok();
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
  auto tokens = tokenize(request.source, request.display_name);
  if (!tokens) return Unexpected(std::move(tokens.error()));
  return parse_document(*tokens, request.display_name, request.source);
}

Result<std::optional<YamlValue>> load_document_frontmatter(const ParsedDocument& doc) {
  if (!doc.frontmatter) return std::optional<YamlValue>();
  auto parsed = parse_frontmatter_yaml(*doc.frontmatter);
  if (!parsed) return Unexpected(std::move(parsed.error()));
  return std::optional<YamlValue>(std::move(*parsed));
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

std::optional<CoreError> check_popped_key(const std::optional<std::string>& popped,
                                          std::string_view pushed) {
  if (popped && *popped == pushed) return std::nullopt;
  return syntax_error("internal error: resolving stack LIFO invariant violated (expected " +
                      std::string(pushed) + ", got " + (popped ? *popped : "<empty>") +
                      ") — this is a compiler bug, please report it");
}

Result<SharedModule> load_imported_module(Resolver& resolver, std::string_view base_dir,
                                          std::string_view import_path, const SharedVars& vars,
                                          std::vector<std::string>& warnings) {
  KYM_TRY(validate_import_path(import_path));
  auto key = resolver.loader->resolve_relative(base_dir, import_path);
  if (!key) return Unexpected(std::move(key.error()));
  const SharedModule* cached = resolver.module_cache.find(*key);
  if (cached != nullptr && !(*cached)->is_parent) return *cached;
  if (resolver.is_resolving(*key)) {
    return Unexpected(
        make_error(CoreError::CircularImport, format_import_cycle(resolver.resolving_stack, *key)));
  }
  if (resolver.resolving_stack.size() >= kMaxImportDepth) return Unexpected(import_depth_error());
  if (resolver.module_cache.size() >= kMaxModules) {
    return Unexpected(module_count_error(resolver.module_cache.size()));
  }
  auto source = resolver.loader->read_source(*key);
  if (!source) return Unexpected(std::move(source.error()));
  const bool is_markdown = resolver.loader->is_markdown(*key);
  KYM_TRY(ensure_kym_module(*key, *source));

  resolver.resolving_stack.push_back(*key);
  const FunctionOrigin origin{
      std::make_shared<const std::string>(*key),
      std::make_shared<const std::string>(display_name_for_key(*key, *resolver.loader)),
      std::make_shared<const std::string>(std::move(*source))};
  const std::string module_dir = resolver.loader->parent_dir(*key);
  const CompileRequest request{*origin.key, *origin.display_name, *origin.source, module_dir,
                               vars, origin};
  auto compiled = pop_resolving_stack_checked(
      resolver, compile_imported_module(resolver, request, is_markdown, warnings), *key);
  if (!compiled) return Unexpected(std::move(compiled.error()));

  Module& module = *compiled;
  if (const SharedModule* parent = resolver.module_cache.find(*key)) {
    // A parent record of this key hands over what importers of a chain expect.
    module.blocks = (*parent)->blocks;
    module.body = (*parent)->body;
    module.key = (*parent)->key;
    module.display_name = (*parent)->display_name;
    module.source = (*parent)->source;
  }
  module.is_parent = false;
  auto shared = std::make_shared<const Module>(std::move(module));
  resolver.module_cache.insert_or_assign(*key, shared);
  return SharedModule(std::move(shared));
}

Result<Module> compile_imported_module(Resolver& resolver, const CompileRequest& given,
                                       bool is_markdown, std::vector<std::string>& warnings) {
  CompileRequest request = given;
  if (!request.origin) request.origin = request_origin(given);

  auto doc = parse_module(request);
  if (!doc) return Unexpected(std::move(doc.error()));
  auto loaded = load_document_frontmatter(*doc);
  if (!loaded) return Unexpected(std::move(loaded.error()));
  std::optional<YamlValue>& yaml = *loaded;

  Module module;
  module.frontmatter_text = doc->frontmatter;
  if (yaml && yaml->is_mapping()) module.frontmatter = yaml->as_mapping();
  module.key = request.origin->key;
  module.display_name = request.origin->display_name;
  module.source = request.origin->source;

  if (doc->extends) {
    KYM_TRY(compile_extending_import(resolver, request, *doc,
                                     module.frontmatter ? &*module.frontmatter : nullptr,
                                     warnings, module));
  } else {
    KYM_TRY(compile_plain_import(resolver, request, is_markdown, *doc, yaml ? &*yaml : nullptr,
                                 warnings, module));
  }
  return module;
}

}  // namespace kym
