#include "core/resolver/inheritance.h"

#include <algorithm>

#include "core/lexer.h"
#include "core/parser.h"
#include "core/source_path.h"
#include "core/text.h"
#include "core/validator.h"

namespace kym {
namespace {

/// Steps shared by a child and a chain parent: the path rule, the parent's
/// key and its record, failures moved onto the `@extends` line.
Result<std::pair<std::string, SharedModule>> load_extended(Resolver& resolver,
                                                           const ExtendsDirective& extends,
                                                           const CompileRequest& request,
                                                           std::vector<std::string>& warnings) {
  const auto relocate = [&](CoreError error) {
    return Unexpected(relocate_error_to_directive(std::move(error), extends.path,
                                                  request.display_name, request.source,
                                                  extends.offset));
  };
  if (auto valid = validate_import_path(extends.path); !valid) return relocate(valid.error());
  auto key = resolver.loader->resolve_relative(request.base_dir, extends.path);
  if (!key) return relocate(std::move(key.error()));
  auto parent = load_parent_template(resolver, *key, request.vars, warnings);
  if (!parent) return relocate(std::move(parent.error()));
  return std::pair{std::move(*key), std::move(*parent)};
}

Result<std::vector<FrontmatterImport>> imports_of(const YamlMapping* mapping) {
  if (mapping == nullptr) return std::vector<FrontmatterImport>{};
  const YamlValue* imports = mapping->find(std::string_view("imports"));
  if (imports == nullptr) return std::vector<FrontmatterImport>{};
  return parse_frontmatter_imports(*imports);
}

}  // namespace

Result<ExtendsResult> apply_extends(Resolver& resolver, const NodeList& body,
                                    const ExtendsDirective& extends, const CompileRequest& request,
                                    const YamlMapping* frontmatter,
                                    std::vector<std::string>& warnings) {
  auto loaded = load_extended(resolver, extends, request, warnings);
  if (!loaded) return Unexpected(std::move(loaded.error()));
  const auto& [parent_key, parent] = *loaded;

  KYM_TRY(check_extending_body(body, request));
  auto blocks = register_child_overrides(parent->blocks, body, request);
  if (!blocks) return Unexpected(std::move(blocks.error()));
  auto merged =
      merge_extends_frontmatter(resolver, *parent, frontmatter, parent_key, request, warnings);
  if (!merged) return Unexpected(std::move(merged.error()));
  auto frontmatter_text = serialize_frontmatter_yaml(merged->mapping);
  if (!frontmatter_text) return Unexpected(std::move(frontmatter_text.error()));
  auto declarations =
      collect_module_declarations(resolver, body, merged->scope, request, warnings);
  if (!declarations) return Unexpected(std::move(declarations.error()));

  FunctionMap definitions = parent->definitions;
  for (const auto& [name, function] : declarations->definitions) {
    definitions.insert_or_assign(name, function);
  }
  KYM_TRY(validate_export_list(declarations->exports, definitions));

  ExtendsResult result{
      apply_block_overrides(*parent->body, *blocks, parent->origin()),
      std::move(merged->scope),
      std::move(*blocks),
      std::move(*frontmatter_text),
      std::move(definitions),
      std::move(declarations->exports),
      declarations->has_explicit_exports,
      parent->body,
      parent->origin(),
  };
  return result;
}

Result<SharedModule> load_parent_template(Resolver& resolver, std::string_view key,
                                          const SharedVars& vars,
                                          std::vector<std::string>& warnings) {
  if (const SharedModule* cached = resolver.module_cache.find(key)) return *cached;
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

  resolver.resolving_stack.emplace_back(key);
  const FunctionOrigin origin{
      std::make_shared<const std::string>(key),
      std::make_shared<const std::string>(display_name_for_key(key, *resolver.loader)),
      std::make_shared<const std::string>(std::move(*source))};
  const std::string base_dir = resolver.loader->parent_dir(key);
  const CompileRequest request{*origin.key, *origin.display_name, *origin.source, base_dir, vars,
                               origin};
  auto compiled = pop_resolving_stack_checked(
      resolver, compile_parent_template(resolver, request, is_markdown, warnings), key);
  if (!compiled) return Unexpected(std::move(compiled.error()));

  auto shared = std::make_shared<const Module>(std::move(*compiled));
  resolver.module_cache.insert_or_assign(key, shared);
  return SharedModule(std::move(shared));
}

Result<Module> compile_parent_template(Resolver& resolver, const CompileRequest& request,
                                       bool is_markdown, std::vector<std::string>& warnings) {
  auto doc = parse_module(request);
  if (!doc) return Unexpected(std::move(doc.error()));
  auto loaded = load_document_frontmatter(*doc);
  if (!loaded) return Unexpected(std::move(loaded.error()));
  std::optional<YamlValue>& yaml = *loaded;
  const YamlMapping* mapping = yaml && yaml->is_mapping() ? &yaml->as_mapping() : nullptr;

  auto module_scope = build_module_scope_from(
      yaml ? &*yaml : nullptr, is_template_module(doc->frontmatter, is_markdown), is_markdown,
      *request.vars);
  if (!module_scope) return Unexpected(std::move(module_scope.error()));
  KYM_TRY(bind_frontmatter_imports(resolver, module_scope->imports, module_scope->scope, request,
                                   warnings));
  auto declarations =
      collect_module_declarations(resolver, doc->body, module_scope->scope, request, warnings);
  if (!declarations) return Unexpected(std::move(declarations.error()));

  Module module;
  module.is_parent = true;
  module.frontmatter_text = doc->frontmatter;
  module.definitions = std::move(declarations->definitions);
  module.exports = std::move(declarations->exports);
  module.has_explicit_exports = declarations->has_explicit_exports;

  if (!doc->extends) {
    const FunctionOrigin origin = request_origin(request);
    module.blocks = collect_block_bodies(doc->body, declarations->block_names, origin);
    if (mapping) module.frontmatter = *mapping;
    module.body = std::make_shared<const NodeList>(std::move(doc->body));
    module.key = origin.key;
    module.display_name = origin.display_name;
    module.source = origin.source;
    return module;
  }

  auto chain = apply_extends_in_chain(resolver, *doc->extends, mapping, doc->body, request,
                                      warnings);
  if (!chain) return Unexpected(std::move(chain.error()));
  module.blocks = std::move(chain->blocks);
  module.frontmatter = std::move(chain->frontmatter);
  module.body = std::move(chain->skeleton);
  module.key = chain->skeleton_origin.key;
  module.display_name = chain->skeleton_origin.display_name;
  module.source = chain->skeleton_origin.source;
  return module;
}

Result<ChainResult> apply_extends_in_chain(Resolver& resolver, const ExtendsDirective& extends,
                                           const YamlMapping* frontmatter, const NodeList& body,
                                           const CompileRequest& request,
                                           std::vector<std::string>& warnings) {
  auto loaded = load_extended(resolver, extends, request, warnings);
  if (!loaded) return Unexpected(std::move(loaded.error()));
  const SharedModule& parent = loaded->second;

  KYM_TRY(check_extending_body(body, request));
  auto blocks = register_child_overrides(parent->blocks, body, request);
  if (!blocks) return Unexpected(std::move(blocks.error()));
  const YamlMapping empty;
  auto merged = merge_frontmatter(parent->frontmatter ? *parent->frontmatter : empty,
                                  frontmatter ? *frontmatter : empty, 0);
  if (!merged) return Unexpected(std::move(merged.error()));

  ChainResult result{std::move(*blocks), parent->body, parent->origin(), std::nullopt};
  if (!merged->empty()) result.frontmatter = std::move(*merged);
  return result;
}

Result<void> check_extending_body(const NodeList& body, const CompileRequest& request) {
  for (const Node& node : body) {
    std::size_t offset = node.offset();
    if (const auto* text = node.as<Node::Text>()) {
      if (trim_white_space(text->text).empty()) continue;
      offset = 0;
    } else if (node.as<Node::Block>()) {
      continue;
    } else if (node.as<Node::Export>()) {
      offset = 0;
    }
    return Unexpected(extends_error_at("an extending template may contain only @block overrides",
                                       request.display_name, request.source, offset,
                                       line_length_at(request.source, offset)));
  }
  return ok();
}

Result<BlockMap> register_child_overrides(const BlockMap& parent_blocks, const NodeList& body,
                                          const CompileRequest& request) {
  BlockMap blocks = parent_blocks;
  std::optional<FunctionOrigin> origin;
  for (const Node& node : body) {
    const auto* block = node.as<Node::Block>();
    if (block == nullptr) continue;
    if (!blocks.contains(block->name)) {
      return Unexpected(extends_error_at("only the root template may declare @block placeholders",
                                         request.display_name, request.source, block->offset,
                                         block->name.size()));
    }
    if (!origin) origin = request_origin(request);
    blocks.insert_or_assign(block->name, std::make_shared<const EffectiveBlock>(EffectiveBlock{
                                             block->name, block->body, block->offset, *origin}));
  }
  return blocks;
}

BlockMap collect_block_bodies(const NodeList& body, const NameSet& names,
                              const FunctionOrigin& origin) {
  BlockMap blocks;
  for (const Node& node : body) {
    const auto* block = node.as<Node::Block>();
    if (block == nullptr || !names.contains(block->name)) continue;
    blocks.insert_or_assign(block->name, std::make_shared<const EffectiveBlock>(EffectiveBlock{
                                             block->name, block->body, block->offset, origin}));
  }
  return blocks;
}

std::vector<BlockSegment> collect_skeleton_segments(const NodeList& skeleton,
                                                    const BlockMap& blocks,
                                                    const FunctionOrigin& skeleton_origin) {
  std::vector<BlockSegment> segments;
  segments.reserve(skeleton.size());
  for (const Node& node : skeleton) {
    if (const auto* block = node.as<Node::Block>()) {
      const SharedBlock* entry = blocks.find(block->name);
      if (entry == nullptr) internal_fault("skeleton @block '" + block->name + "' has no entry");
      segments.push_back({(*entry)->body, (*entry)->origin});
    } else {
      segments.push_back({std::span<const Node>(&node, 1), skeleton_origin});
    }
  }
  return segments;
}

NodeList apply_block_overrides(const NodeList& skeleton, const BlockMap& blocks,
                               const FunctionOrigin& skeleton_origin) {
  NodeList nodes;
  for (const BlockSegment& segment : collect_skeleton_segments(skeleton, blocks, skeleton_origin)) {
    nodes.insert(nodes.end(), segment.nodes.begin(), segment.nodes.end());
  }
  return nodes;
}

Result<MergedFrontmatter> merge_extends_frontmatter(Resolver& resolver, const Module& parent,
                                                    const YamlMapping* child_frontmatter,
                                                    std::string_view parent_key,
                                                    const CompileRequest& request,
                                                    std::vector<std::string>& warnings) {
  const YamlMapping* parent_frontmatter = parent.frontmatter ? &*parent.frontmatter : nullptr;
  auto parent_imports = imports_of(parent_frontmatter);
  if (!parent_imports) return Unexpected(std::move(parent_imports.error()));
  auto child_imports = imports_of(child_frontmatter);
  if (!child_imports) return Unexpected(std::move(child_imports.error()));

  const YamlMapping empty;
  auto merged = merge_frontmatter(parent_frontmatter ? *parent_frontmatter : empty,
                                  child_frontmatter ? *child_frontmatter : empty, 0);
  if (!merged) return Unexpected(std::move(merged.error()));

  MergedFrontmatter out{Scope(), std::move(*merged)};
  for (const YamlEntry& entry : out.mapping) {
    if (!entry.key.is_string()) continue;
    auto value = value_from_yaml(YamlValue(entry.value), 0);
    if (!value) return Unexpected(std::move(value.error()));
    out.scope.set_var(entry.key.as_string(), std::move(*value));
  }
  for (const auto& [name, value] : *request.vars) out.scope.set_var(name, value);

  const std::string display_name = display_name_for_key(parent_key, *resolver.loader);
  const std::string base_dir = resolver.loader->parent_dir(parent_key);
  const CompileRequest parent_request{parent_key, display_name, *parent.source, base_dir,
                                      request.vars, std::nullopt};
  KYM_TRY(bind_frontmatter_imports(resolver, *parent_imports, out.scope, parent_request, warnings));
  KYM_TRY(bind_frontmatter_imports(resolver, *child_imports, out.scope, request, warnings));

  std::vector<std::pair<std::string, SharedFunction>> inherited(parent.definitions.begin(),
                                                                parent.definitions.end());
  std::sort(inherited.begin(), inherited.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [name, function] : inherited) {
    if (out.scope.lookup_function(name) != nullptr) {
      return Unexpected(make_error(CoreError::NameCollision, name));
    }
    out.scope.define_function(name, std::move(function));
  }
  return out;
}

Result<void> validate_effective_blocks(const ExtendsResult& result, Scope& scope) {
  for (const BlockSegment& segment :
       collect_skeleton_segments(*result.skeleton, result.effective_blocks, result.skeleton_origin)) {
    KYM_TRY(validate_nodes(segment.nodes, scope, *segment.origin.key, *segment.origin.source));
  }
  return ok();
}

Result<MappedRender> render_effective_blocks(const std::vector<BlockSegment>& segments,
                                             Scope& scope, std::vector<std::string>& warnings,
                                             MapBuilder builder) {
  MappedRender out{std::string(), std::move(builder), 0, 0};
  for (const BlockSegment& segment : segments) {
    out.builder.current_source = out.builder.add_source(
        *segment.origin.key, *segment.origin.display_name, *segment.origin.source);
    auto rendered = evaluate_with_map(segment.nodes, scope, warnings, std::move(out.builder),
                                      out.loop_iterations, out.message_bytes);
    if (!rendered) return Unexpected(std::move(rendered.error()));
    out.builder = std::move(rendered->builder);
    out.loop_iterations = rendered->loop_iterations;
    out.message_bytes = rendered->message_bytes;
    if (out.text.size() + rendered->text.size() > kMaxOutputBytes) {
      return Unexpected(make_error(CoreError::ResourceLimit,
                                   "output exceeds maximum size of " +
                                       std::to_string(kMaxOutputBytes) + " bytes"));
    }
    out.text += rendered->text;
  }
  return out;
}

}  // namespace kym
