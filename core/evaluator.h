// Rendering a validated template body: expressions and calls, the Markdown
// renderer, and messages mode.
//
// `evaluate` turns a body into Markdown text, `evaluate_with_map` does the
// same while recording source-map segments in a `MapBuilder`, and
// `evaluate_messages` turns a body made of `@message` blocks into chat
// messages. Every evaluation limit is checked inside the loop that could
// exceed it, so no template can make a rendering hold much more than the
// output limit in memory. Every rendering also spends the `CompileBudget` of
// its compile: nesting (nested bodies summed over the active calls, calls,
// nested arguments), `@define` calls, loop iterations, render steps, bytes
// processed and text held; work that is neither a node nor a byte copied
// (condition operands, the searches a name read makes, values compared or
// visited by a builtin, the text of a call rendered anew) is charged at its
// weight (core/budget.h). The recursive walk keeps its frames small (errors
// live in the context, not in each frame), so the nesting budget bounds the
// stack a rendering takes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/ast.h"
#include "core/budget.h"
#include "core/error.h"
#include "core/scope.h"
#include "core/sourcemap.h"
#include "core/value.h"

namespace kym {

/// Most bytes one rendering may produce.
inline constexpr std::size_t kMaxOutputBytes = 52428800;
/// Most items (or entries) one `@for` may iterate.
inline constexpr std::size_t kMaxLoopItems = 100000;
/// Most fields of a dot path.
inline constexpr std::size_t kMaxDotPathFields = 32;
/// Most bytes of message content in one rendering.
inline constexpr std::uint64_t kMaxMessageBytes = 52428800;

/// One chat message of a messages-mode template.
struct Message {
  std::string role;     ///< as the role expression evaluated, untrimmed
  std::string content;  ///< the rendered body, trimmed; never empty
  friend bool operator==(const Message&, const Message&) = default;
};

// ---- Entry operations -------------------------------------------------------

// Each entry operation spends the given compile budget; without one, the
// rendering has a budget of its own.

/// A run of body nodes and the display name and text of the source they
/// were parsed from, which locate the errors of rendering them.
struct NodePiece {
  std::span<const Node> nodes;
  std::string_view name;
  SourceView source;
};

/// A body given in pieces, rendered as one list of their nodes: the
/// effective body of an `@extends` chain is the skeleton's nodes with each
/// block's body in place of its `@block`, and is never copied into one list.
/// Its nodes come from several templates, so each piece says which.
using NodePieces = std::span<const NodePiece>;

/// Renders the pieces to Markdown text, errors located in each piece's source.
Result<std::string> evaluate(NodePieces pieces, Scope& scope, std::vector<std::string>& warnings,
                             CompileBudget& budget);
/// Renders `nodes` to Markdown text; `name` and `source` locate errors.
Result<std::string> evaluate(std::span<const Node> nodes, Scope& scope,
                             std::vector<std::string>& warnings, std::string_view name,
                             const SourceView& source, CompileBudget& budget);
Result<std::string> evaluate(std::span<const Node> nodes, Scope& scope,
                             std::vector<std::string>& warnings, std::string_view name,
                             const SourceView& source);

/// What `evaluate_with_map` gives back.
struct MappedRender {
  std::string text;
  MapBuilder builder;
  std::uint64_t loop_iterations = 0;  ///< the compile's, after this rendering
  std::uint64_t message_bytes = 0;
};

/// Renders `nodes` while `builder` records segments; errors are located in
/// the builder's current source. The message-byte count continues from the
/// given value; the loop count is the budget's.
Result<MappedRender> evaluate_with_map(std::span<const Node> nodes, Scope& scope,
                                       std::vector<std::string>& warnings, MapBuilder builder,
                                       CompileBudget& budget, std::uint64_t message_bytes);

/// `evaluate_with_map` with the message-byte count starting at 0.
Result<MappedRender> evaluate_with_map_fresh(std::span<const Node> nodes, Scope& scope,
                                             std::vector<std::string>& warnings, MapBuilder builder,
                                             CompileBudget& budget);
Result<MappedRender> evaluate_with_map_fresh(std::span<const Node> nodes, Scope& scope,
                                             std::vector<std::string>& warnings,
                                             MapBuilder builder);

/// Renders a body of `@message` blocks into messages, errors located in
/// each piece's source.
Result<std::vector<Message>> evaluate_messages(NodePieces pieces, Scope& scope,
                                               std::vector<std::string>& warnings,
                                               CompileBudget& budget);
Result<std::vector<Message>> evaluate_messages(std::span<const Node> nodes, Scope& scope,
                                               std::vector<std::string>& warnings,
                                               std::string_view name, const SourceView& source);

// ---- Signatures and dot paths -----------------------------------------------

/// "name(a, b = 2)".
std::string format_signature(std::string_view name, const std::vector<DefineParam>& params);
/// The number of parameters without a default.
std::size_t count_required_params(const std::vector<DefineParam>& params);

/// A copy of the value a dot path names.
Result<Value> resolve_dot_path(std::string_view root, const AstArray<AstText>& fields,
                               const Scope& scope);
/// The root and the first `count` fields joined by ".".
std::string join_path_prefix(std::string_view root, const AstArray<AstText>& fields,
                             std::size_t count);

}  // namespace kym
