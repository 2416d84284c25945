// Template inheritance: `@extends` chains and their effective blocks.
//
// The template at the top of a chain (its root) declares placeholders with
// top-level `@block` directives; every template below it may only override
// them. A child's output is the root's body (the skeleton) with each block
// replaced by the body the lowest template of the chain gave it, all rendered
// with the child's variables and functions. Parents are compiled up to their
// declaration pass only, cached as parent records, and never rendered on
// their own.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/resolver/internal.h"

namespace kym {

/// One piece of the skeleton in render order, with the template it came from.
struct BlockSegment {
  std::span<const Node> nodes;
  FunctionOrigin origin;
};

/// What a parent that itself extends gets from the templates above it.
struct ChainResult {
  BlockMap blocks;
  std::shared_ptr<const NodeList> skeleton;
  FunctionOrigin skeleton_origin;
  /// The merged mapping, absent when empty: handed to the template that
  /// loaded this parent, not kept in its record.
  std::optional<YamlMapping> frontmatter;
  SharedModule above;  ///< the parent's record, whose frontmatter the merge is over
};

/// What the `@extends` step of a child gives.
struct ExtendsResult {
  /// `effective_pieces` of the skeleton and the effective blocks below,
  /// each located in the template that supplied it.
  std::vector<NodePiece> effective_body;
  Scope scope;
  BlockMap effective_blocks;
  std::optional<std::string> frontmatter_text;
  FunctionTable definitions;
  NameSet exports;
  bool has_explicit_exports = false;
  std::shared_ptr<const NodeList> skeleton;
  FunctionOrigin skeleton_origin;
};

/// The `@extends` step of an entry or imported template into `out`: the
/// parent loaded, the overrides, the merged frontmatter and its imports, the
/// declaration pass and the export list.
Result<void> apply_extends_into(Resolver& resolver, const NodeList& body,
                                const ExtendsDirective& extends, const CompileRequest& request,
                                const YamlMapping* frontmatter, std::vector<std::string>& warnings,
                                ExtendsResult& out);

/// The `@extends` step of a parent that itself extends, into `out`.
Result<void> apply_extends_in_chain_into(Resolver& resolver, const ExtendsDirective& extends,
                                         const YamlMapping* frontmatter, const NodeList& body,
                                         const CompileRequest& request,
                                         std::vector<std::string>& warnings,
                                         std::unique_ptr<ChainResult>& out);

/// The top-level `@block` bodies of `body`, whose names the declaration
/// pass took into `names` in their order (and whose places it takes over).
BlockMap collect_block_bodies(const NodeList& body, BlockNames& names,
                              const FunctionOrigin& origin);

/// The skeleton's pieces: each `@block` replaced by its effective body.
std::vector<BlockSegment> collect_skeleton_segments(const NodeList& skeleton,
                                                    const BlockMap& blocks,
                                                    const FunctionOrigin& skeleton_origin);

/// Validates each piece of the skeleton against `scope`, located in the
/// source of the template that supplied it.
Result<void> validate_effective_blocks(const ExtendsResult& result, Scope& scope);

/// Renders the pieces while `builder` records segments, spending `budget`
/// (so the evaluation counters carry from piece to piece).
Result<MappedRender> render_effective_blocks(const std::vector<BlockSegment>& segments,
                                             Scope& scope, std::vector<std::string>& warnings,
                                             MapBuilder builder, CompileBudget& budget);

}  // namespace kym
