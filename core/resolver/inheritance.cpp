// Template inheritance: a child's `@extends` step, a chain parent's, the
// parent route (the stages up to the declaration pass, then the cached parent
// record), the effective blocks, the skeleton's pieces and their rendering.
#include "core/resolver/inheritance.h"

#include <algorithm>

#include "core/resolver/stages.h"
#include "core/text.h"
#include "core/validator.h"

namespace kym {
namespace {

/// The top-level `@block`s of `body` as blocks of the template whose origin
/// `make_origin()` gives, in source order: one record for them all rather
/// than one each; null when there are none.
template <typename MakeOrigin>
std::shared_ptr<TemplateBlocks> make_template_blocks(const NodeList& body,
                                                     const MakeOrigin& make_origin) {
  std::shared_ptr<TemplateBlocks> made;
  for (const Node& node : body) {
    const auto* block = node.as<Node::Block>();
    if (block == nullptr) continue;
    if (!made) {
      made = std::make_shared<TemplateBlocks>(TemplateBlocks{make_origin(), {}, nullptr});
      made->blocks.reserve(static_cast<std::size_t>(
          std::count_if(&node, body.data() + body.size(),
                        [](const Node& n) { return n.kind() == Node::Kind::Block; })));
    }
    made->blocks.push_back(
        EffectiveBlock{std::string(block->name), block->body, block->offset, &made->origin});
  }
  return made;
}

/// A parent's record, and the frontmatter a template extending it merges
/// under its own: the parent's own mapping, which its record keeps, or the
/// merged mapping of the chain it ends, made for this template alone, which
/// lives only as long as the template reads it (its own merge goes into it).
struct LoadedParent {
  SharedModule record;
  std::shared_ptr<const YamlMapping> own;  ///< null when none, or when `merged` is set
  std::optional<YamlMapping> merged;       ///< absent when empty

  const YamlMapping* frontmatter() const { return merged ? &*merged : own.get(); }
};

Result<LoadedParent> load_parent_template(Resolver& resolver, std::string_view key,
                                          const SharedVars& vars,
                                          std::vector<std::string>& warnings);
Result<void> check_extending_body(const NodeList& body, const CompileRequest& request);
Result<BlockMap> register_child_overrides(const BlockMap& parent_blocks, const NodeList& body,
                                          const CompileRequest& request);
std::vector<NodePiece> effective_pieces(const NodeList& skeleton, const BlockMap& blocks,
                                        const FunctionOrigin& skeleton_origin);

/// The child's scope and the merged frontmatter of the chain.
struct MergedFrontmatter {
  Scope scope;
  YamlMapping mapping;
};
Result<MergedFrontmatter> merge_extends_frontmatter(Resolver& resolver, LoadedParent& parent,
                                                    const YamlMapping* child_frontmatter,
                                                    std::string_view parent_key,
                                                    const CompileRequest& request,
                                                    std::vector<std::string>& warnings);

[[gnu::noinline, gnu::cold]] CoreError relocated(CoreError error, const ExtendsDirective& extends,
                                                 const CompileRequest& request) {
  return relocate_error_to_directive(std::move(error), extends.path, request.display_name,
                                     request.source, extends.offset);
}

/// The key of the `@extends` path, failures moved onto the directive's line.
[[gnu::noinline]] Result<std::string> extended_key(Resolver& resolver,
                                                   const ExtendsDirective& extends,
                                                   const CompileRequest& request) {
  if (auto valid = validate_import_path(extends.path); !valid) {
    return Unexpected(relocated(std::move(valid.error()), extends, request));
  }
  auto key = resolver.loader->resolve_relative(request.base_dir, extends.path);
  if (!key) return Unexpected(relocated(std::move(key.error()), extends, request));
  return key;
}

/// Steps shared by a child and a chain parent: the path rule, the parent's
/// key and its record, failures moved onto the `@extends` line.
Result<LoadedParent> load_extended(Resolver& resolver, const ExtendsDirective& extends,
                                   const CompileRequest& request, std::string& key,
                                   std::vector<std::string>& warnings) {
  {
    auto resolved = extended_key(resolver, extends, request);
    if (!resolved) return failure_of<LoadedParent>(resolved);
    key = std::move(*resolved);
  }
  Result<LoadedParent> parent = load_parent_template(resolver, key, request.vars, warnings);
  if (!parent) parent = Unexpected(relocated(std::move(parent.error()), extends, request));
  return parent;
}

Result<std::vector<FrontmatterImport>> imports_of(const YamlMapping* mapping) {
  if (mapping == nullptr) return std::vector<FrontmatterImport>{};
  const YamlValue* imports = mapping->find(kImportsKey);
  if (imports == nullptr) return std::vector<FrontmatterImport>{};
  return parse_frontmatter_imports(*imports);
}

[[gnu::noinline]] Result<void> apply_overrides(const NodeList& body, const Module& parent,
                                               const CompileRequest& request, ExtendsResult& out) {
  KYM_TRY(check_extending_body(body, request));
  auto blocks = register_child_overrides(parent.blocks, body, request);
  if (!blocks) return Unexpected(std::move(blocks.error()));
  out.effective_blocks = std::move(*blocks);
  return ok();
}

[[gnu::noinline]] Result<void> finish_extends(const Module& parent,
                                              ModuleDeclarations& declarations,
                                              ExtendsResult& out) {
  FunctionTable definitions = parent.definitions;
  for (const auto& [name, function] : declarations.definitions) {
    definitions.insert_or_assign(name, function);
  }
  KYM_TRY(validate_export_list(declarations.exports, definitions));
  out.effective_body = effective_pieces(*parent.body, out.effective_blocks, parent.origin());
  out.definitions = std::move(definitions);
  out.exports = std::move(declarations.exports);
  out.has_explicit_exports = declarations.has_explicit_exports;
  out.skeleton = parent.body;
  out.skeleton_origin = parent.origin();
  return ok();
}

/// Whether writing `mapping` back takes more than `limit` bytes for its keys
/// and strings alone. Nodes and long strings are shared by the copies that
/// aliases and merges make, so a small mapping may stand for far more text
/// than an output may hold; it is refused before any of that text is
/// written.
bool written_past(const YamlMapping& mapping, std::uint64_t limit) {
  std::uint64_t bytes = 0;
  std::vector<const YamlValue*> pending;
  const auto add_entries = [&](const YamlMapping& entries) {
    for (const YamlEntry& entry : entries) {
      pending.push_back(&entry.key);
      pending.push_back(&entry.value);
    }
  };
  add_entries(mapping);
  while (!pending.empty() && bytes <= limit) {
    const YamlValue& value = *pending.back();
    pending.pop_back();
    switch (value.kind()) {
      case YamlValue::String: bytes += value.as_string().size(); break;
      case YamlValue::Sequence:
        for (const YamlValue& item : value.as_sequence()) pending.push_back(&item);
        break;
      case YamlValue::Mapping: add_entries(value.as_mapping()); break;
      case YamlValue::Tagged: pending.push_back(&value.as_tagged().value); break;
      default: break;
    }
  }
  return bytes > limit;
}

/// The merged frontmatter as the output will show it, held to the output's
/// size limit.
[[gnu::noinline]] Result<std::optional<std::string>> written_frontmatter(
    const YamlMapping& mapping) {
  if (written_past(mapping, kMaxOutputBytes)) return Unexpected(output_size_error(kMaxOutputBytes));
  auto text = serialize_frontmatter_yaml(mapping, kMaxOutputBytes);
  if (text && *text && (*text)->size() > kMaxOutputBytes)
    return Unexpected(output_size_error(kMaxOutputBytes));
  return text;
}

[[gnu::noinline]] Result<void> merge_into(Resolver& resolver, LoadedParent& parent,
                                          const YamlMapping* frontmatter,
                                          const std::string& parent_key,
                                          const CompileRequest& request,
                                          std::vector<std::string>& warnings, ExtendsResult& out) {
  auto merged =
      merge_extends_frontmatter(resolver, parent, frontmatter, parent_key, request, warnings);
  if (!merged) return Unexpected(std::move(merged.error()));
  auto frontmatter_text = written_frontmatter(merged->mapping);
  if (!frontmatter_text) return Unexpected(std::move(frontmatter_text.error()));
  out.scope = std::move(merged->scope);
  out.frontmatter_text = std::move(*frontmatter_text);
  return ok();
}

/// The child's side of `apply_extends` once its parent is loaded: the
/// overrides, the merged frontmatter (whose imports load modules) and the
/// declarations (whose imports do too), then the result.
Result<void> extend_parent(Resolver& resolver, const NodeList& body, const std::string& parent_key,
                           LoadedParent& loaded, const CompileRequest& request,
                           const YamlMapping* frontmatter, std::vector<std::string>& warnings,
                           ExtendsResult& out) {
  const Module& parent = *loaded.record;
  if (auto applied = apply_overrides(body, parent, request, out); !applied) return applied;
  if (auto merged = merge_into(resolver, loaded, frontmatter, parent_key, request, warnings, out);
      !merged) {
    return merged;
  }
  auto declarations = std::make_unique<ModuleDeclarations>();
  if (auto declared =
          collect_declarations_into(resolver, body, out.scope, request, warnings, *declarations);
      !declared) {
    return declared;
  }
  return finish_extends(parent, *declarations, out);
}

/// The parent record once its declarations are known: its own blocks and
/// body when it is the chain's root, else those its chain gives; and, into
/// `out`, the frontmatter a template extending it merges under its own.
[[gnu::noinline]] void finish_parent(ModuleJob& job, LoadedParent& out) {
  Module& module = *job.module;
  module.is_parent = true;
  if (job.frontmatter_mapping() != nullptr) {
    module.frontmatter.loaded =
        std::make_shared<const YamlMapping>(std::move(job.yaml->as_mapping()));
  }
  // The job ends here: what the record keeps is moved out of it.
  module.definitions = std::move(job.declarations.definitions);
  module.exports = std::move(job.declarations.exports);
  module.has_explicit_exports = job.declarations.has_explicit_exports;
  if (!job.chain) {
    const FunctionOrigin& origin = job.origin;
    module.blocks = collect_block_bodies(job.doc.body, job.declarations.block_names, origin);
    module.body = std::make_shared<const NodeList>(std::move(job.doc.body));
    module.key = origin.key;
    module.display_name = origin.display_name;
    module.source = origin.source;
    out.own = module.frontmatter.loaded;
    return;
  }
  ChainResult& chain = *job.chain;
  module.frontmatter.above = std::move(chain.above);
  module.blocks = std::move(chain.blocks);
  module.body = std::move(chain.skeleton);
  module.key = chain.skeleton_origin.key;
  module.display_name = chain.skeleton_origin.display_name;
  module.source = chain.skeleton_origin.source;
  out.merged = std::move(chain.frontmatter);
}

/// `own` merged over the frontmatter of `parent`, taking that over when it
/// is a chain's merged mapping (the merge then costs `own`'s entries only).
Result<YamlMapping> merge_over(LoadedParent& parent, const YamlMapping* own) {
  if (parent.merged) {
    if (own != nullptr) KYM_TRY(merge_frontmatter_over(*parent.merged, *own));
    return *std::exchange(parent.merged, std::nullopt);
  }
  const YamlMapping empty;
  return merge_frontmatter(parent.own ? *parent.own : empty, own ? *own : empty, 0);
}

/// A chain parent's side once its own parent is loaded.
[[gnu::noinline]] Result<void> chain_parent(LoadedParent& loaded, const YamlMapping* frontmatter,
                                            const NodeList& body, const CompileRequest& request,
                                            std::unique_ptr<ChainResult>& out) {
  const Module& parent = *loaded.record;
  KYM_TRY(check_extending_body(body, request));
  auto blocks = register_child_overrides(parent.blocks, body, request);
  if (!blocks) return Unexpected(std::move(blocks.error()));
  auto merged = merge_over(loaded, frontmatter);
  if (!merged) return Unexpected(std::move(merged.error()));

  out = std::make_unique<ChainResult>(
      ChainResult{std::move(*blocks), parent.body, parent.origin(), std::nullopt, loaded.record});
  if (!merged->empty()) out->frontmatter = std::move(*merged);
  return ok();
}

/// The compiled parent made shared and cached under its key.
[[gnu::noinline]] SharedModule cache_parent(Resolver& resolver, ModuleJob& job) {
  SharedModule shared = std::move(job.module);
  resolver.cache_module(job.key(), shared);
  return shared;
}

}  // namespace

Result<void> apply_extends_into(Resolver& resolver, const NodeList& body,
                                const ExtendsDirective& extends, const CompileRequest& request,
                                const YamlMapping* frontmatter, std::vector<std::string>& warnings,
                                ExtendsResult& out) {
  std::string parent_key;
  Result<LoadedParent> parent = load_extended(resolver, extends, request, parent_key, warnings);
  if (!parent) return failure_of<void>(parent);
  return extend_parent(resolver, body, parent_key, *parent, request, frontmatter, warnings, out);
}

Result<void> apply_extends_in_chain_into(Resolver& resolver, const ExtendsDirective& extends,
                                         const YamlMapping* frontmatter, const NodeList& body,
                                         const CompileRequest& request,
                                         std::vector<std::string>& warnings,
                                         std::unique_ptr<ChainResult>& out) {
  std::string parent_key;
  Result<LoadedParent> parent = load_extended(resolver, extends, request, parent_key, warnings);
  if (!parent) return failure_of<void>(parent);
  return chain_parent(*parent, frontmatter, body, request, out);
}

namespace {

/// The own frontmatter mapping a record keeps, loaded again from its text
/// where it keeps that; null when it has none.
Result<std::shared_ptr<const YamlMapping>> own_frontmatter(const RecordFrontmatter& kept) {
  if (kept.loaded || !kept.text) return kept.loaded;
  auto loaded = parse_frontmatter_yaml(*kept.text);
  if (!loaded) return Unexpected(std::move(loaded.error()));
  if (!loaded->is_mapping()) return std::shared_ptr<const YamlMapping>();
  return std::make_shared<const YamlMapping>(std::move(loaded->as_mapping()));
}

/// Into `out`, the frontmatter a template extending `record` merges under
/// its own, as when the record was made: the own mapping of a record that
/// merges nothing, else the own mappings of its chain merged from the top
/// down into one mapping (a merge over an empty mapping keeps what a merge
/// keeps, so the topmost needs no merge of its own).
Result<void> record_frontmatter(const SharedModule& record, LoadedParent& out) {
  out.record = record;
  std::vector<const Module*> chain{record.get()};
  while (chain.back()->frontmatter.above) chain.push_back(chain.back()->frontmatter.above.get());
  std::vector<std::shared_ptr<const YamlMapping>> owns;
  owns.reserve(chain.size());
  std::size_t entries = 0;
  for (auto level = chain.rbegin(); level != chain.rend(); ++level) {
    auto own = own_frontmatter((*level)->frontmatter);
    if (!own) return Unexpected(std::move(own.error()));
    entries += *own ? (*own)->size() : 0;
    owns.push_back(std::move(*own));
  }
  if (owns.size() == 1) {
    out.own = std::move(owns.front());
    return ok();
  }
  YamlMapping merged;
  merged.reserve(entries);  // sized once, however many levels add keys
  for (const std::shared_ptr<const YamlMapping>& own : owns) {
    if (own) KYM_TRY(merge_frontmatter_over(merged, *own));
  }
  if (!merged.empty()) out.merged = std::move(merged);
  return ok();
}

Result<LoadedParent> load_parent_template(Resolver& resolver, std::string_view key,
                                          const SharedVars& vars,
                                          std::vector<std::string>& warnings) {
  if (const SharedModule* cached = resolver.module_cache.find_value(key)) {
    LoadedParent loaded;
    if (auto made = record_frontmatter(*cached, loaded); !made)
      return failure_of<LoadedParent>(made);
    return loaded;
  }
  std::unique_ptr<ModuleJob> job;
  {
    auto opened = open_module(resolver, key, ModuleRoute::Parent, vars);
    if (!opened) return failure_of<LoadedParent>(opened);
    job = std::move(*opened);
    job->module = std::make_shared<Module>();
  }
  {
    OnResolvingStack on_stack(resolver, job->key());
    Result<void> compiled = run_module_stages(resolver, ModuleRoute::Parent, *job, warnings);
    on_stack.pop();
    if (!compiled) return failure_of<LoadedParent>(compiled);
  }
  LoadedParent loaded;
  finish_parent(*job, loaded);
  loaded.record = cache_parent(resolver, *job);
  return loaded;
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
  std::shared_ptr<TemplateBlocks> own =
      make_template_blocks(body, [&] { return request_origin(request); });
  if (!own) return parent_blocks;
  auto blocks = parent_blocks.overridden_by(own);
  if (auto* map = std::get_if<BlockMap>(&blocks)) return std::move(*map);
  const EffectiveBlock& stray = *std::get<const EffectiveBlock*>(blocks);
  return Unexpected(extends_error_at("only the root template may declare @block placeholders",
                                     request.display_name, request.source, stray.offset,
                                     stray.name.size()));
}

/// Calls `visit(nodes, origin)` for each piece of the skeleton in render
/// order: each `@block` replaced by its effective body. The skeleton's
/// blocks are the root's placeholders in the order of `blocks`, so each is
/// found in its place; a name out of step is looked up.
template <typename Visit>
void for_each_skeleton_segment(const NodeList& skeleton, const BlockMap& blocks,
                               const FunctionOrigin& skeleton_origin, Visit&& visit) {
  std::size_t place = 0;
  for (const Node& node : skeleton) {
    const auto* block = node.as<Node::Block>();
    if (block == nullptr) {
      visit(std::span<const Node>(&node, 1), skeleton_origin);
      continue;
    }
    const EffectiveBlock* entry = nullptr;
    if (place < blocks.size() && blocks[place].name == block->name.view()) {
      entry = &blocks[place++];
    } else {
      entry = blocks.find(block->name);
    }
    if (entry == nullptr) internal_fault("skeleton @block '" + block->name + "' has no entry");
    visit(std::span<const Node>(entry->body), *entry->origin);
  }
}

}  // namespace

/// The root's placeholder names and the place of each: the blocks as the
/// root declared them, whose names are the keys.
struct BlockMap::Names {
  std::shared_ptr<const TemplateBlocks> root;
  NameIndex index;

  std::size_t place_of(std::string_view name) const {
    const auto is_at = [&](std::size_t at) { return same_short_text(root->blocks[at].name, name); };
    return index.find(name, root->blocks.size(), is_at);
  }
};

BlockMap::BlockMap(std::shared_ptr<const TemplateBlocks> root, NameIndex index) {
  if (root->blocks.empty()) return;
  blocks_.reserve(root->blocks.size());
  for (const EffectiveBlock& block : root->blocks) blocks_.push_back(&block);
  records_ = root;
  names_ = std::make_shared<const Names>(Names{std::move(root), std::move(index)});
}

std::size_t BlockMap::place_of(std::string_view name) const {
  return names_ ? names_->place_of(name) : blocks_.size();
}

const EffectiveBlock* BlockMap::find(std::string_view name) const {
  const std::size_t at = place_of(name);
  return at < blocks_.size() ? blocks_[at] : nullptr;
}

std::variant<BlockMap, const EffectiveBlock*> BlockMap::overridden_by(
    const std::shared_ptr<TemplateBlocks>& below) const {
  BlockMap out;
  out.names_ = names_;
  out.blocks_ = blocks_;
  for (const EffectiveBlock& block : below->blocks) {
    const std::size_t at = place_of(block.name);
    if (at >= blocks_.size()) return &block;
    out.blocks_[at] = &block;
  }
  below->above = records_;
  out.records_ = below;
  return out;
}

BlockMap collect_block_bodies(const NodeList& body, BlockNames& names,
                              const FunctionOrigin& origin) {
  std::shared_ptr<TemplateBlocks> blocks = make_template_blocks(body, [&] { return origin; });
  if ((blocks ? blocks->blocks.size() : 0) != names.size()) {
    internal_fault("declared @block names out of step");
  }
  return blocks ? BlockMap(std::move(blocks), names.take_index()) : BlockMap();
}

std::vector<BlockSegment> collect_skeleton_segments(const NodeList& skeleton,
                                                    const BlockMap& blocks,
                                                    const FunctionOrigin& skeleton_origin) {
  std::vector<BlockSegment> segments;
  segments.reserve(skeleton.size());
  for_each_skeleton_segment(skeleton, blocks, skeleton_origin,
                            [&](std::span<const Node> nodes, const FunctionOrigin& origin) {
                              segments.push_back({nodes, origin});
                            });
  return segments;
}

namespace {

// The pieces view the origins' shared texts, which the blocks and the
// skeleton's record keep alive, so they stay valid when the result moves.
std::vector<NodePiece> effective_pieces(const NodeList& skeleton, const BlockMap& blocks,
                                        const FunctionOrigin& skeleton_origin) {
  std::vector<NodePiece> pieces;
  pieces.reserve(skeleton.size());
  for_each_skeleton_segment(
      skeleton, blocks, skeleton_origin,
      [&](std::span<const Node> nodes, const FunctionOrigin& origin) {
        if (nodes.empty()) return;
        const SourceView& source = *origin.source;
        // Neighbouring skeleton nodes make one piece.
        if (!pieces.empty() && pieces.back().source.data() == source.data() &&
            pieces.back().nodes.data() + pieces.back().nodes.size() == nodes.data()) {
          const std::span<const Node> joined = pieces.back().nodes;
          pieces.back().nodes = std::span<const Node>(joined.data(), joined.size() + nodes.size());
        } else {
          pieces.push_back({nodes, *origin.display_name, source});
        }
      });
  return pieces;
}

Result<MergedFrontmatter> merge_extends_frontmatter(Resolver& resolver, LoadedParent& loaded,
                                                    const YamlMapping* child_frontmatter,
                                                    std::string_view parent_key,
                                                    const CompileRequest& request,
                                                    std::vector<std::string>& warnings) {
  const Module& parent = *loaded.record;
  auto parent_imports = imports_of(loaded.frontmatter());
  if (!parent_imports) return Unexpected(std::move(parent_imports.error()));
  auto child_imports = imports_of(child_frontmatter);
  if (!child_imports) return Unexpected(std::move(child_imports.error()));

  auto merged = merge_over(loaded, child_frontmatter);
  if (!merged) return Unexpected(std::move(merged.error()));

  MergedFrontmatter out{Scope(), std::move(*merged)};
  std::vector<FrontmatterImport> no_imports;  // the merge dropped the key
  KYM_TRY(FrontmatterBinding::merged().bind(&out.mapping, *request.vars, out.scope, no_imports));

  if (!parent_imports->empty()) {
    const std::string display_name = display_name_for_key(parent_key, *resolver.loader);
    const std::string base_dir = resolver.loader->parent_dir(parent_key);
    const CompileRequest parent_request{parent_key, display_name, *parent.source,
                                        base_dir,   request.vars, std::nullopt};
    KYM_TRY(
        bind_frontmatter_imports(resolver, *parent_imports, out.scope, parent_request, warnings));
  }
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

}  // namespace

Result<void> validate_effective_blocks(const ExtendsResult& result, Scope& scope) {
  Result<void> outcome = ok();
  for_each_skeleton_segment(*result.skeleton, result.effective_blocks, result.skeleton_origin,
                            [&](std::span<const Node> nodes, const FunctionOrigin& origin) {
                              if (outcome)
                                outcome = validate_nodes(nodes, scope, *origin.display_name,
                                                         *origin.source);
                            });
  return outcome;
}

Result<MappedRender> render_effective_blocks(const std::vector<BlockSegment>& segments,
                                             Scope& scope, std::vector<std::string>& warnings,
                                             MapBuilder builder, CompileBudget& budget) {
  MappedRender out{std::string(), std::move(builder), 0, 0};
  for (const BlockSegment& segment : segments) {
    out.builder.current_source = out.builder.add_source(
        *segment.origin.key, *segment.origin.display_name, segment.origin.source);
    auto rendered = evaluate_with_map(segment.nodes, scope, warnings, std::move(out.builder),
                                      budget, out.message_bytes);
    if (!rendered) return Unexpected(std::move(rendered.error()));
    out.builder = std::move(rendered->builder);
    out.loop_iterations = rendered->loop_iterations;
    out.message_bytes = rendered->message_bytes;
    if (out.text.size() + rendered->text.size() > kMaxOutputBytes) {
      return Unexpected(output_size_error(kMaxOutputBytes));
    }
    out.text += rendered->text;
  }
  return out;
}

}  // namespace kym
