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
// processed and text held. The recursive walk keeps its frames small (errors
// live in the context, not in each frame), so the nesting budget bounds the
// stack a rendering takes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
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
/// Most nested `@define` calls.
inline constexpr std::size_t kMaxCallDepth = 128;
/// Deepest nesting of calls inside call arguments.
inline constexpr std::size_t kMaxArgDepth = 128;
/// Most fields of a dot path.
inline constexpr std::size_t kMaxDotPathFields = 32;
/// The renderer adds warnings only while the list is shorter than this.
inline constexpr std::size_t kMaxRendererWarnings = 1000;
/// Most messages one messages-mode rendering may produce.
inline constexpr std::size_t kMaxMessages = 10000;
/// Most bytes of message content in one rendering.
inline constexpr std::uint64_t kMaxMessageBytes = 52428800;

/// One chat message of a messages-mode template.
struct Message {
  std::string role;     ///< as the role expression evaluated, untrimmed
  std::string content;  ///< the rendered body, trimmed; never empty
  friend bool operator==(const Message&, const Message&) = default;
};

/// The state of one rendering; made by an entry operation, never kept.
struct EvalContext {
 private:
  std::optional<CompileBudget> own_budget_;

 public:
  /// A rendering with a budget of its own.
  explicit EvalContext(std::vector<std::string>& warning_list)
      : own_budget_(std::in_place), budget(*own_budget_), warnings(warning_list) {}
  /// A rendering that spends the budget of its compile.
  EvalContext(std::vector<std::string>& warning_list, CompileBudget& compile_budget)
      : budget(compile_budget), warnings(warning_list) {}
  EvalContext(const EvalContext&) = delete;
  EvalContext& operator=(const EvalContext&) = delete;

  CompileBudget& budget;
  /// The names of the `@define` calls in progress, outermost first (each
  /// viewing a name that outlives its call).
  std::vector<std::string_view> call_stack;
  std::optional<MapBuilder> map_builder;
  std::vector<std::string>& warnings;
  /// Builder source indices of each imported map already copied, by identity.
  std::unordered_map<const ImportedSourceMap*, std::vector<std::uint32_t>> include_map_cache;
  std::string_view file_name;
  std::string_view source;
  std::uint64_t message_bytes = 0;
  /// The origin of the `@define` body being rendered, which locates errors
  /// instead of the rendering's own source; null outside calls.
  const FunctionOrigin* origin_override = nullptr;
  bool function_mapped = false;

  /// The display name and source that located errors use now.
  std::string_view error_name() const;
  std::string_view error_source() const;
  /// Appends a renderer warning while the list holds fewer than the maximum.
  void warn(std::string text);

  /// Under `evaluate_with_map`: the builder source whose name and text
  /// locate errors (read in place; a builder never changes a source it holds).
  std::optional<std::size_t> location_source;
  /// Above 0 while a value that is not written where it is evaluated is
  /// computed (a condition, a loop iterable, an argument of a `@define`
  /// call): nothing rendered meanwhile may add segments to the map.
  std::uint32_t discard_depth = 0;

  /// The error that ended the walk, until an entry operation hands it on.
  std::optional<CoreError> failure;
  /// The held bytes of the text being rendered now (its growth is charged
  /// to the budget after every node); null outside a rendering.
  HeldBytes* output_held = nullptr;

  /// Buffers reused by every call at one depth: the text of a `@define` body
  /// by call depth, the values of a call's arguments by argument-list depth.
  /// A deque keeps each buffer in place while deeper ones are added.
  std::deque<std::string> body_buffers;
  std::deque<std::vector<Value>> argument_buffers;
  std::size_t argument_depth = 0;
};

// ---- Entry operations -------------------------------------------------------

// Each entry operation spends the given compile budget; without one, the
// rendering has a budget of its own.

/// A body given in pieces, rendered as one list of their nodes: the
/// effective body of an `@extends` chain is the skeleton's nodes with each
/// block's body in place of its `@block`, and is never copied into one list.
using NodePieces = std::span<const std::span<const Node>>;

/// Renders `nodes` to Markdown text; `name` and `source` locate errors.
Result<std::string> evaluate(NodePieces pieces, Scope& scope, std::vector<std::string>& warnings,
                             std::string_view name, std::string_view source,
                             CompileBudget& budget);
Result<std::string> evaluate(std::span<const Node> nodes, Scope& scope,
                             std::vector<std::string>& warnings, std::string_view name,
                             std::string_view source, CompileBudget& budget);
Result<std::string> evaluate(std::span<const Node> nodes, Scope& scope,
                             std::vector<std::string>& warnings, std::string_view name,
                             std::string_view source);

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
                                             std::vector<std::string>& warnings,
                                             MapBuilder builder, CompileBudget& budget);
Result<MappedRender> evaluate_with_map_fresh(std::span<const Node> nodes, Scope& scope,
                                             std::vector<std::string>& warnings,
                                             MapBuilder builder);

/// Renders a body of `@message` blocks into messages.
Result<std::vector<Message>> evaluate_messages(NodePieces pieces, Scope& scope,
                                               std::vector<std::string>& warnings,
                                               std::string_view name, std::string_view source,
                                               CompileBudget& budget);
Result<std::vector<Message>> evaluate_messages(std::span<const Node> nodes, Scope& scope,
                                               std::vector<std::string>& warnings,
                                               std::string_view name, std::string_view source,
                                               CompileBudget& budget);
Result<std::vector<Message>> evaluate_messages(std::span<const Node> nodes, Scope& scope,
                                               std::vector<std::string>& warnings,
                                               std::string_view name, std::string_view source);

// ---- Rendering --------------------------------------------------------------

/// Renders `nodes` into a new text.
Result<std::string> render_nodes(std::span<const Node> nodes, Scope& scope, EvalContext& ctx);

/// Whether a condition holds; `offset` locates a type mismatch.
Result<bool> evaluate_condition(const Condition& condition, Scope& scope, EvalContext& ctx,
                                std::optional<std::size_t> offset);

/// Renders a `@for` and appends the body texts to `out`.
Result<void> render_for(const Node::For& node, Scope& scope, EvalContext& ctx, std::string& out);

// ---- Messages mode ----------------------------------------------------------

/// Appends the messages of `nodes` to `out`; `name` and `source` locate the
/// mixed-content errors.
Result<void> collect_messages(std::span<const Node> nodes, Scope& scope, EvalContext& ctx,
                              std::vector<Message>& out, std::string_view name,
                              std::string_view source);
/// `collect_messages` over the body of a `@for`, once per item.
Result<void> collect_for_messages(const Node::For& node, Scope& scope, EvalContext& ctx,
                                  std::vector<Message>& out, std::string_view name,
                                  std::string_view source);
/// Evaluates one `@message` block and appends its message unless it is blank.
Result<void> evaluate_message_directive(const Node::Message& node, Scope& scope,
                                        EvalContext& ctx, std::vector<Message>& out);

// ---- Expressions and calls --------------------------------------------------

/// The value of an expression at render time.
Result<Value> evaluate_expr(const Expr& expr, Scope& scope, EvalContext& ctx);
/// The value of one call argument; `depth` counts the calls around it.
Result<Value> evaluate_call_argument(const Arg& arg, Scope& scope, EvalContext& ctx,
                                     std::size_t depth);
/// Calls a `@define` function of that name, else the builtin. The
/// arguments may be moved from.
Result<Value> call_function(std::string_view name, std::vector<Value> args, Scope& scope,
                            EvalContext& ctx);
/// Renders the body of `function` called as `called`; gives the trimmed text.
Result<std::string> call_user_function(const SharedFunction& function, std::string_view called,
                                       std::vector<Value> args, Scope& scope, EvalContext& ctx);
/// A copy of the value a dot path names.
Result<Value> resolve_dot_path(std::string_view root, const AstArray<AstText>& fields,
                               const Scope& scope);

/// The value a dot path names, inside the value bound to its root.
Result<const Value*> find_dot_path(std::string_view root, const AstArray<AstText>& fields,
                                   const Scope& scope);

/// The root and the first `count` fields joined by ".".
std::string join_path_prefix(std::string_view root, const AstArray<AstText>& fields,
                             std::size_t count);
/// "name(a, b = 2)".
std::string format_signature(std::string_view name, const std::vector<DefineParam>& params);
/// The number of parameters without a default.
std::size_t count_required_params(const std::vector<DefineParam>& params);
/// An unlocated `CoreError::UndefinedVar`.
CoreError undefined_var_error(std::string_view name);

}  // namespace kym
