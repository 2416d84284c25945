// The child bodies of a node in source order, as the structural lint rules
// descend through them, and the `@if` nodes of a tree, which two of those
// rules judge one at a time. Bodies nest only as deep as the parser allows
// blocks to, so callers may recurse through them.
#pragma once

#include <optional>
#include <span>

#include "core/ast.h"

namespace kym::lint {

/// Calls `visit` on each body `node` holds, in source order: an `@if`'s
/// then-body, its `@elseif` bodies and its else-body, or the body of a
/// `@for`, `@define`, `@message` or `@block`. Stops as soon as `visit`
/// returns false and then returns false itself.
template <typename Visit>
bool for_each_child_body(const Node& node, Visit&& visit) {
  switch (node.kind()) {
    case Node::Kind::If: {
      const auto& branch = *node.as<Node::If>();
      if (!visit(branch.then_body)) return false;
      for (const ElseIfBranch& elseif : branch.elseifs) {
        if (!visit(elseif.body)) return false;
      }
      return !branch.else_body || visit(*branch.else_body);
    }
    case Node::Kind::For: return visit(node.as<Node::For>()->body);
    case Node::Kind::Define: return visit(node.as<Node::Define>()->body);
    case Node::Kind::Message: return visit(node.as<Node::Message>()->body);
    case Node::Kind::Block: return visit(node.as<Node::Block>()->body);
    default: return true;
  }
}

/// Calls `visit` on every `@if` in `nodes` and in the bodies below them, in
/// source order, an `@if` before the `@if` nodes of its own bodies. Stops as
/// soon as `visit` returns false and then returns false itself.
template <typename Visit>
bool for_each_if(std::span<const Node> nodes, Visit&& visit) {
  for (const Node& node : nodes) {
    if (const auto* branch = node.as<Node::If>(); branch != nullptr && !visit(*branch)) {
      return false;
    }
    if (!for_each_child_body(
            node, [&visit](std::span<const Node> body) { return for_each_if(body, visit); })) {
      return false;
    }
  }
  return true;
}

}  // namespace kym::lint
