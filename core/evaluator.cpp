// Rendering: expressions and `@define` calls, the Markdown renderer with its
// source-map segments, and messages mode, all over one `EvalContext`.
#include "core/evaluator.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "core/builtins.h"
#include "core/text.h"

namespace kym {
namespace {

constexpr std::uint32_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

std::uint32_t saturate32(std::uint64_t value) {
  return value > kMaxU32 ? kMaxU32 : static_cast<std::uint32_t>(value);
}

CoreError resource_limit(std::string message) {
  return make_error(CoreError::ResourceLimit, std::move(message));
}

CoreError output_limit_error() {
  return resource_limit("output exceeds maximum size of " + std::to_string(kMaxOutputBytes) +
                        " bytes");
}

[[gnu::noinline]] Result<void> output_limit_failure() { return Unexpected(output_limit_error()); }

Result<void> check_output_size(const std::string& out) {
  if (out.size() > kMaxOutputBytes) [[unlikely]] return output_limit_failure();
  return ok();
}

Value literal_value(const Expr& expr) {
  if (const auto* s = expr.as<Expr::String>()) return Value::string(s->value);
  if (const auto* n = expr.as<Expr::Number>()) return Value::number(n->value);
  if (const auto* b = expr.as<Expr::Bool>()) return Value::boolean(b->value);
  return Value::null();
}

/// While alive, nothing rendered adds segments to the map, not even the
/// segments an `@include` copies: used for values that are not written where
/// they are evaluated (conditions, loop iterables, message roles, arguments
/// of `@define` calls). The builder's cursor is put back afterwards, since
/// nothing was written.
class SuppressMapping {
 public:
  explicit SuppressMapping(EvalContext& ctx) : ctx_(ctx) {
    ++ctx_.discard_depth;
    if (ctx_.map_builder) {
      ++ctx_.map_builder->suppress_depth;
      saved_gen_base_ = ctx_.map_builder->gen_base;
    }
  }
  SuppressMapping(const SuppressMapping&) = delete;
  SuppressMapping& operator=(const SuppressMapping&) = delete;
  ~SuppressMapping() {
    --ctx_.discard_depth;
    if (!ctx_.map_builder) return;
    if (ctx_.map_builder->suppress_depth > 0) --ctx_.map_builder->suppress_depth;
    ctx_.map_builder->gen_base = saved_gen_base_;
  }

 private:
  EvalContext& ctx_;
  std::uint32_t saved_gen_base_ = 0;
};

Result<void> render_into(std::span<const Node> nodes, Scope& scope, EvalContext& ctx, std::string& out);

// ---- The loop shared by the renderer and messages mode ----------------------

/// Runs `body` once per item of the loop, with a frame holding the loop
/// variables around each run. Checks the per-loop and total limits first.
template <typename Body>
Result<void> for_each_iteration(const Node::For& node, Scope& scope, EvalContext& ctx,
                                Body&& body) {
  Value iterable;
  {
    SuppressMapping suppress(ctx);
    auto evaluated = evaluate_expr(node.iterable, scope, ctx);
    if (!evaluated) return Unexpected(std::move(evaluated.error()));
    iterable = std::move(*evaluated);
  }
  const auto count_iteration = [&ctx]() -> Result<void> {
    if (++ctx.loop_iterations > kMaxTotalLoopIterations) {
      return Unexpected(resource_limit("total loop iterations exceeded maximum of " +
                                       std::to_string(kMaxTotalLoopIterations) +
                                       " across all loops in this compilation"));
    }
    return ok();
  };

  if (!node.key_var) {
    if (iterable.is_object()) {
      return Unexpected(syntax_error(
          "to iterate over an object's entries, use `@for key, value in obj:` syntax"));
    }
    if (!iterable.is_array()) {
      return Unexpected(make_error(CoreError::Kind::TypeError, std::string(iterable.kind_name())));
    }
    const SharedArray items = iterable.shared_array();
    if (items->size() > kMaxLoopItems) {
      return Unexpected(resource_limit("array has " + std::to_string(items->size()) +
                                       " elements, exceeding maximum loop iteration limit of " +
                                       std::to_string(kMaxLoopItems)));
    }
    for (const Value& item : *items) {
      KYM_TRY(count_iteration());
      FramePush frame(scope);
      scope.set_var(node.var, item);
      KYM_TRY(body());
      KYM_TRY(frame.pop());
    }
    return ok();
  }

  if (!iterable.is_object()) {
    return Unexpected(syntax_error("key-value iteration requires an object, but got " +
                                   std::string(iterable.kind_name())));
  }
  const SharedObject entries = iterable.shared_object();
  if (entries->size() > kMaxLoopItems) {
    return Unexpected(resource_limit("object has " + std::to_string(entries->size()) +
                                     " entries, exceeding maximum loop iteration limit of " +
                                     std::to_string(kMaxLoopItems)));
  }
  std::vector<const ValueObject::value_type*> sorted;
  sorted.reserve(entries->size());
  for (const auto& entry : *entries) sorted.push_back(&entry);
  std::sort(sorted.begin(), sorted.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  for (const auto* entry : sorted) {
    KYM_TRY(count_iteration());
    FramePush frame(scope);
    scope.set_var(*node.key_var, Value::string(entry->first));
    scope.set_var(node.var, entry->second);
    KYM_TRY(body());
    KYM_TRY(frame.pop());
  }
  return ok();
}

// ---- Markdown rendering -----------------------------------------------------

/// One `render_into` call: where its text starts in `out` and in the output
/// that the map builder counts.
class NodeRenderer {
 public:
  NodeRenderer(Scope& scope, EvalContext& ctx, std::string& out)
      : scope_(scope),
        ctx_(ctx),
        out_(out),
        start_(out.size()),
        gen_start_(ctx.map_builder ? ctx.map_builder->gen_base : 0) {}

  Result<void> render(const Node& node) {
    switch (node.kind()) {
      case Node::Kind::Text:
        return text(*node.as<Node::Text>());
      case Node::Kind::Interpolation:
        return interpolation(*node.as<Node::Interpolation>());
      case Node::Kind::EscapedBrace:
        return escaped_brace(*node.as<Node::EscapedBrace>());
      case Node::Kind::If:
        return nested([&] { return render_if(*node.as<Node::If>()); });
      case Node::Kind::For:
        return nested([&] { return kym::render_for(*node.as<Node::For>(), scope_, ctx_, out_); });
      case Node::Kind::Include:
        sync();
        return include(*node.as<Node::Include>());
      case Node::Kind::Message:
        return nested([&] { return render_into(node.as<Node::Message>()->body, scope_, ctx_, out_); });
      case Node::Kind::Block:
        return nested([&] { return render_into(node.as<Node::Block>()->body, scope_, ctx_, out_); });
      case Node::Kind::Define:
      case Node::Kind::Import:
      case Node::Kind::Export:
        return ok();
    }
    return ok();
  }

 private:
  std::uint32_t cursor() const { return saturate32(gen_start_ + (out_.size() - start_)); }
  bool recording() const { return ctx_.map_builder && ctx_.map_builder->suppress_depth == 0; }
  void sync() {
    if (ctx_.map_builder) ctx_.map_builder->gen_base = cursor();
  }
  void check_cursor(const char* node_kind) const {
    if (ctx_.map_builder->gen_base != cursor()) {
      internal_fault(std::string("source-map cursor desynchronised from the output length at ") +
                     node_kind +
                     ": every following segment would map to the wrong output offset");
    }
  }
  void record(std::size_t orig_offset, std::size_t orig_len) {
    ctx_.map_builder->record_mapping(cursor(), saturate32(orig_offset), saturate32(orig_len));
  }

  template <typename F>
  Result<void> nested(F&& render_body) {
    sync();
    KYM_TRY(render_body());
    sync();
    return ok();
  }

  Result<void> text(const Node::Text& node) {
    if (recording()) {
      check_cursor("a Text node");
      record(node.offset, node.text.size());
    }
    out_ += node.text;
    sync();
    return ok();
  }

  Result<void> escaped_brace(const Node::EscapedBrace& node) {
    if (recording()) {
      check_cursor("an EscapedBrace node");
      record(node.offset, 3);
    }
    out_ += "{{";
    sync();
    return ok();
  }

  Result<void> interpolation(const Node::Interpolation& node) {
    ctx_.function_mapped = false;
    if (ctx_.map_builder) {
      if (ctx_.map_builder->suppress_depth == 0) check_cursor("an Interpolation node");
      ctx_.map_builder->gen_base = cursor();
    }
    // Variables and dot paths are written in place; anything else is
    // evaluated into a value of its own first.
    const Value* shown = nullptr;
    Value computed;
    if (const Value* bound = peek_value(node.expr)) {
      shown = bound;
    } else {
      auto value = evaluate_expr(node.expr, scope_, ctx_);
      if (!value) return Unexpected(std::move(value.error()));
      computed = std::move(*value);
      shown = &computed;
    }
    if (shown->is_object()) return Unexpected(object_interpolation_error(node.expr));
    if (recording() && !ctx_.function_mapped) record(node.offset, node.length);
    fmt_value(*shown, out_);
    sync();
    return ok();
  }

  /// The bound value a variable or dot path names, when it resolves without
  /// error; null otherwise (the caller then evaluates it and reports).
  const Value* peek_value(const Expr& expr) const {
    if (const auto* var = expr.as<Expr::Variable>()) return scope_.lookup_var(var->name);
    if (const auto* path = expr.as<Expr::DotPath>()) {
      if (scope_.lookup_var(path->root) == nullptr) return nullptr;
      auto found = find_dot_path(path->root, path->fields, scope_);
      return found ? *found : nullptr;
    }
    return nullptr;
  }

  static CoreError object_interpolation_error(const Expr& expr) {
    if (const auto* var = expr.as<Expr::Variable>()) {
      return syntax_error("cannot interpolate object '" + var->name +
                          "' directly, access a specific field with dot notation (e.g. {{" +
                          var->name + ".field}})");
    }
    if (const auto* path = expr.as<Expr::DotPath>()) {
      const std::string& last = path->fields.empty() ? std::string("field") : path->fields.back();
      return syntax_error(
          "cannot interpolate object directly, access a specific field with dot notation (e.g. "
          "{{" + path->root + "." + last + "}})");
    }
    return syntax_error("cannot interpolate an object value directly");
  }

  Result<void> render_if(const Node::If& node) {
    auto chosen = choose_branch(node, scope_, ctx_);
    if (!chosen) return Unexpected(std::move(chosen.error()));
    if (*chosen == nullptr) return ok();
    return render_into(**chosen, scope_, ctx_, out_);
  }

  Result<void> include(const Node::Include& node) {
    const ModuleNamespace* module = scope_.lookup_module(node.alias);
    if (module == nullptr) return Unexpected(undefined_var_error(node.alias));
    if (!module->prompt) {
      const std::string alias = escape_control_chars(node.alias);
      if (module->has_body) {
        ctx_.warn("warning: @include of '" + alias +
                  "' produced empty output — module has body text, but its explicit @export "
                  "list does not export 'prompt'; add `@export prompt` to the module, or call "
                  "its functions directly: {{" + alias + ".fn()}}");
      } else {
        ctx_.warn("warning: @include of '" + alias +
                  "' produced empty output — module has no body text; to use the module's "
                  "functions, call them directly: {{" + alias + ".fn()}}");
      }
      return ok();
    }
    if (module->source_map && ctx_.map_builder && ctx_.discard_depth == 0) {
      copy_imported_segments(*module->source_map);
    }
    out_ += *module->prompt;
    sync();
    return ok();
  }

  void copy_imported_segments(const ImportedSourceMap& imported) {
    MapBuilder& builder = *ctx_.map_builder;
    auto [cached, inserted] = ctx_.include_map_cache.try_emplace(&imported);
    if (inserted) {
      for (const auto& [name, content] : imported.sources) {
        cached->second.push_back(builder.add_source(*name, *name, *content));
      }
    }
    const std::vector<std::uint32_t>& indices = cached->second;
    for (const RawMapping& mapping : imported.mappings) {
      if (builder.mappings.size() >= kMaxSourceMapSegments) {
        builder.overflow = true;
        continue;
      }
      if (mapping.source >= indices.size()) continue;
      builder.append_mapping({saturate32(std::uint64_t{mapping.gen_offset} + builder.gen_base),
                              indices[mapping.source], mapping.orig_offset, mapping.orig_len});
    }
  }

 public:
  /// The body an `@if` chooses, or null when none is.
  static Result<const NodeList*> choose_branch(const Node::If& node, Scope& scope,
                                               EvalContext& ctx) {
    SuppressMapping suppress(ctx);
    auto holds = evaluate_condition(node.condition, scope, ctx, node.offset);
    if (!holds) return Unexpected(std::move(holds.error()));
    if (*holds) return &node.then_body;
    for (const ElseIfBranch& branch : node.elseifs) {
      holds = evaluate_condition(branch.condition, scope, ctx, branch.offset);
      if (!holds) return Unexpected(std::move(holds.error()));
      if (*holds) return &branch.body;
    }
    return node.else_body ? &*node.else_body : nullptr;
  }

 private:
  Scope& scope_;
  EvalContext& ctx_;
  std::string& out_;
  std::size_t start_;
  std::uint64_t gen_start_;
};

Result<void> render_into(std::span<const Node> nodes, Scope& scope, EvalContext& ctx, std::string& out) {
  NodeRenderer renderer(scope, ctx, out);
  for (const Node& node : nodes) {
    KYM_TRY(renderer.render(node));
    KYM_TRY(check_output_size(out));
  }
  return ok();
}

// ---- Messages mode ----------------------------------------------------------

struct MessageWalk {
  Scope& scope;
  EvalContext& ctx;
  std::vector<Message>& out;
  std::string_view name;
  std::string_view source;

  Result<void> collect(std::span<const Node> nodes) {
    for (const Node& node : nodes) KYM_TRY(collect_node(node));
    return ok();
  }

  Result<void> collect_node(const Node& node) {
    switch (node.kind()) {
      case Node::Kind::Text: {
        const auto& text = *node.as<Node::Text>();
        const std::string_view rest = trim_white_space_start(text.text);
        const std::string_view trimmed = trim_white_space_end(rest);
        if (trimmed.empty()) return ok();
        const std::size_t lead = text.text.size() - rest.size();
        return Unexpected(
            mixed_content_error_at(name, source, text.offset + lead, trimmed.size()));
      }
      case Node::Kind::Interpolation: {
        const auto& interpolation = *node.as<Node::Interpolation>();
        return Unexpected(mixed_content_error_at(name, source, interpolation.offset,
                                                 interpolation.length));
      }
      case Node::Kind::EscapedBrace:
      case Node::Kind::Define:
      case Node::Kind::Import:
      case Node::Kind::Export:
        return ok();
      case Node::Kind::If: {
        auto chosen = NodeRenderer::choose_branch(*node.as<Node::If>(), scope, ctx);
        if (!chosen) return Unexpected(std::move(chosen.error()));
        if (*chosen == nullptr) return ok();
        return collect(**chosen);
      }
      case Node::Kind::For:
        return collect_for(*node.as<Node::For>());
      case Node::Kind::Include:
        ctx.warn("warning: @include '" + escape_control_chars(node.as<Node::Include>()->alias) +
                 "' inside messages mode is ignored");
        return ok();
      case Node::Kind::Message:
        return message(*node.as<Node::Message>());
      case Node::Kind::Block:
        return collect(node.as<Node::Block>()->body);
    }
    return ok();
  }

  Result<void> collect_for(const Node::For& loop) {
    return for_each_iteration(loop, scope, ctx, [&] { return collect(loop.body); });
  }

  Result<void> message(const Node::Message& node) {
    auto role = evaluate_expr(node.role, scope, ctx);
    if (!role) return Unexpected(std::move(role.error()));
    if (!role->is_string()) {
      return Unexpected(make_error(CoreError::TypeError,
                                   "@message role must evaluate to a string, but got " +
                                       std::string(role->kind_name())));
    }
    if (trim_white_space(role->as_string()).empty()) {
      return Unexpected(
          make_error(CoreError::TypeError, "@message role must evaluate to a non-empty string"));
    }
    auto body = render_nodes(node.body, scope, ctx);
    if (!body) return Unexpected(std::move(body.error()));
    const std::string_view content = trim_white_space(*body);
    if (content.empty()) return ok();
    if (out.size() >= kMaxMessages) {
      return Unexpected(resource_limit("message count exceeded maximum of " +
                                       std::to_string(kMaxMessages)));
    }
    const std::uint64_t size = content.size();
    ctx.message_bytes = size > std::numeric_limits<std::uint64_t>::max() - ctx.message_bytes
                            ? std::numeric_limits<std::uint64_t>::max()
                            : ctx.message_bytes + size;
    if (ctx.message_bytes > kMaxMessageBytes) {
      return Unexpected(resource_limit("total message content exceeds maximum cumulative size of " +
                                       std::to_string(kMaxMessageBytes) + " bytes"));
    }
    out.push_back(Message{role->as_string(), std::string(content)});
    return ok();
  }
};

// ---- Calls --------------------------------------------------------------------

/// Whether the arguments of a call of `callee` must record no segments: a
/// `@define` body decides where an argument's text appears, if anywhere, so
/// the segments of a call made inside an argument would point at output that
/// is not there, and would move the cursor that the callee then starts from.
bool discards_argument_segments(const EvalContext& ctx, const Scope& scope, const ArgList& args,
                                std::string_view callee, bool qualified) {
  if (!ctx.map_builder) return false;
  const bool nested_call = std::any_of(args.begin(), args.end(),
                                       [](const Arg& arg) { return arg.as<Arg::Call>() != nullptr; });
  return nested_call && (qualified || scope.lookup_function(callee) != nullptr);
}

Result<std::vector<Value>> evaluate_arguments(const ArgList& args, Scope& scope, EvalContext& ctx,
                                              std::size_t depth, bool discard_segments) {
  std::optional<SuppressMapping> suppress;
  if (discard_segments) suppress.emplace(ctx);
  std::vector<Value> values;
  values.reserve(args.size());
  for (const Arg& arg : args) {
    auto value = evaluate_call_argument(arg, scope, ctx, depth);
    if (!value) return Unexpected(std::move(value.error()));
    values.push_back(std::move(*value));
  }
  return values;
}

void append_default_text(const Expr& value, std::string& out) {
  if (const auto* s = value.as<Expr::String>()) {
    out += '"';
    out += s->value;
    out += '"';
  } else if (const auto* n = value.as<Expr::Number>()) {
    const double x = n->value;
    if (std::isfinite(x) && std::trunc(x) == x) {
      std::int64_t integral;
      if (x >= 9223372036854775807.0) {
        integral = std::numeric_limits<std::int64_t>::max();
      } else if (x <= -9223372036854775808.0) {
        integral = std::numeric_limits<std::int64_t>::min();
      } else {
        integral = static_cast<std::int64_t>(x);
      }
      out += std::to_string(integral);
    } else {
      fmt_shortest_number(x, out);
    }
  } else if (const auto* b = value.as<Expr::Bool>()) {
    out += b->value ? "true" : "false";
  } else {
    out += "null";
  }
}

}  // namespace

// ---- EvalContext ----------------------------------------------------------------

std::string_view EvalContext::error_name() const {
  if (origin_override) return *origin_override->display_name;
  if (location_source && map_builder) {
    return *location_source < map_builder->display_names.size()
               ? std::string_view(map_builder->display_names[*location_source])
               : std::string_view();
  }
  return file_name;
}

std::string_view EvalContext::error_source() const {
  if (origin_override) return *origin_override->source;
  if (location_source && map_builder) {
    return *location_source < map_builder->contents.size()
               ? std::string_view(map_builder->contents[*location_source])
               : std::string_view();
  }
  return source;
}

void EvalContext::warn(std::string text) {
  if (warnings.size() < kMaxRendererWarnings) warnings.push_back(std::move(text));
}

// ---- Entry operations -------------------------------------------------------------

namespace {

/// An output buffer sized for the body's own top-level text, which every
/// rendering writes at least once; loops and calls grow it further.
std::string output_buffer(std::span<const Node> nodes) {
  std::size_t text_bytes = 0;
  for (const Node& node : nodes) {
    if (const auto* text = node.as<Node::Text>()) text_bytes += text->text.size();
  }
  std::string out;
  out.reserve(std::min(text_bytes, kMaxOutputBytes) + 1);
  return out;
}

}  // namespace

Result<std::string> evaluate(std::span<const Node> nodes, Scope& scope,
                             std::vector<std::string>& warnings, std::string_view name,
                             std::string_view source) {
  EvalContext ctx(warnings);
  ctx.file_name = name;
  ctx.source = source;
  std::string out = output_buffer(nodes);
  KYM_TRY(render_into(nodes, scope, ctx, out));
  return out;
}

Result<MappedRender> evaluate_with_map(std::span<const Node> nodes, Scope& scope,
                                       std::vector<std::string>& warnings, MapBuilder builder,
                                       std::uint64_t loop_iterations,
                                       std::uint64_t message_bytes) {
  EvalContext ctx(warnings);
  ctx.location_source = builder.current_source;
  ctx.map_builder = std::move(builder);
  ctx.loop_iterations = loop_iterations;
  ctx.message_bytes = message_bytes;
  std::string out = output_buffer(nodes);
  KYM_TRY(render_into(nodes, scope, ctx, out));
  if (!ctx.map_builder) {
    return Unexpected(
        syntax_error("internal: MapBuilder disappeared during evaluate_with_map — compiler bug"));
  }
  return MappedRender{std::move(out), std::move(*ctx.map_builder), ctx.loop_iterations,
                      ctx.message_bytes};
}

Result<MappedRender> evaluate_with_map_fresh(std::span<const Node> nodes, Scope& scope,
                                             std::vector<std::string>& warnings,
                                             MapBuilder builder) {
  return evaluate_with_map(nodes, scope, warnings, std::move(builder), 0, 0);
}

Result<std::vector<Message>> evaluate_messages(std::span<const Node> nodes, Scope& scope,
                                               std::vector<std::string>& warnings,
                                               std::string_view name, std::string_view source) {
  EvalContext ctx(warnings);
  ctx.file_name = name;
  ctx.source = source;
  std::vector<Message> messages;
  KYM_TRY(collect_messages(nodes, scope, ctx, messages, name, source));
  return messages;
}

Result<std::string> render_nodes(std::span<const Node> nodes, Scope& scope, EvalContext& ctx) {
  std::string out;
  KYM_TRY(render_into(nodes, scope, ctx, out));
  return out;
}

Result<void> render_for(const Node::For& node, Scope& scope, EvalContext& ctx, std::string& out) {
  // The whole buffer is measured after every iteration, so a loop stops as
  // soon as the text it builds passes the limit.
  return for_each_iteration(node, scope, ctx, [&]() -> Result<void> {
    KYM_TRY(render_into(node.body, scope, ctx, out));
    return check_output_size(out);
  });
}

// ---- Messages mode ------------------------------------------------------------------

Result<void> collect_messages(std::span<const Node> nodes, Scope& scope, EvalContext& ctx,
                              std::vector<Message>& out, std::string_view name,
                              std::string_view source) {
  MessageWalk walk{scope, ctx, out, name, source};
  return walk.collect(nodes);
}

Result<void> collect_for_messages(const Node::For& node, Scope& scope, EvalContext& ctx,
                                  std::vector<Message>& out, std::string_view name,
                                  std::string_view source) {
  MessageWalk walk{scope, ctx, out, name, source};
  return walk.collect_for(node);
}

Result<void> evaluate_message_directive(const Node::Message& node, Scope& scope,
                                        EvalContext& ctx, std::vector<Message>& out) {
  MessageWalk walk{scope, ctx, out, {}, {}};
  return walk.message(node);
}

// ---- Conditions and expressions -------------------------------------------------------

Result<bool> evaluate_condition(const Condition& condition, Scope& scope, EvalContext& ctx,
                                std::optional<std::size_t> offset) {
  const auto truthy = [&](const Expr& expr) -> Result<bool> {
    auto value = evaluate_expr(expr, scope, ctx);
    if (!value) return Unexpected(std::move(value.error()));
    return is_truthy(*value);
  };
  const auto compare = [&](const Expr& left, const Expr& right) -> Result<EqualityOutcome> {
    auto lhs = evaluate_expr(left, scope, ctx);
    if (!lhs) return Unexpected(std::move(lhs.error()));
    auto rhs = evaluate_expr(right, scope, ctx);
    if (!rhs) return Unexpected(std::move(rhs.error()));
    const EqualityOutcome outcome = values_equal(*lhs, *rhs);
    if (outcome == EqualityOutcome::Incomparable) {
      return Unexpected(type_mismatch_error_at(ctx.error_name(), ctx.error_source(), offset,
                                               lhs->kind_name(), rhs->kind_name()));
    }
    return outcome;
  };

  switch (condition.kind()) {
    case Condition::Kind::Truthy:
      return truthy(condition.as<Condition::Truthy>()->expr);
    case Condition::Kind::Not: {
      auto holds = truthy(condition.as<Condition::Not>()->expr);
      if (!holds) return holds;
      return !*holds;
    }
    case Condition::Kind::Eq: {
      const auto& eq = *condition.as<Condition::Eq>();
      auto outcome = compare(eq.left, eq.right);
      if (!outcome) return Unexpected(std::move(outcome.error()));
      return *outcome == EqualityOutcome::Equal;
    }
    case Condition::Kind::Ne: {
      const auto& ne = *condition.as<Condition::Ne>();
      auto outcome = compare(ne.left, ne.right);
      if (!outcome) return Unexpected(std::move(outcome.error()));
      return *outcome == EqualityOutcome::Unequal;
    }
    case Condition::Kind::And:
      for (const Condition& term : condition.as<Condition::And>()->terms) {
        auto holds = evaluate_condition(term, scope, ctx, offset);
        if (!holds || !*holds) return holds;
      }
      return true;
    case Condition::Kind::Or:
      for (const Condition& term : condition.as<Condition::Or>()->terms) {
        auto holds = evaluate_condition(term, scope, ctx, offset);
        if (!holds || *holds) return holds;
      }
      return false;
  }
  return false;
}

Result<Value> evaluate_expr(const Expr& expr, Scope& scope, EvalContext& ctx) {
  switch (expr.kind()) {
    case Expr::Kind::Variable: {
      const auto& var = *expr.as<Expr::Variable>();
      if (const Value* value = scope.lookup_var(var.name)) return *value;
      return Unexpected(undefined_var_error(var.name));
    }
    case Expr::Kind::Call: {
      const auto& call = *expr.as<Expr::Call>();
      auto args = evaluate_arguments(
          call.args, scope, ctx, 0,
          discards_argument_segments(ctx, scope, call.args, call.name, false));
      if (!args) return Unexpected(std::move(args.error()));
      return call_function(call.name, std::move(*args), scope, ctx);
    }
    case Expr::Kind::QualifiedCall: {
      const auto& call = *expr.as<Expr::QualifiedCall>();
      auto args = evaluate_arguments(
          call.args, scope, ctx, 0, discards_argument_segments(ctx, scope, call.args, {}, true));
      if (!args) return Unexpected(std::move(args.error()));
      const std::string called = call.ns + "." + call.name;
      const ModuleNamespace* module = scope.lookup_module(call.ns);
      if (module == nullptr) return Unexpected(undefined_var_error(call.ns));
      const auto found = module->functions.find(call.name);
      if (found == module->functions.end()) {
        return Unexpected(make_error(CoreError::UndefinedFn, called));
      }
      const SharedFunction function = found->second;
      auto text = call_user_function(function, called, std::move(*args), scope, ctx);
      if (!text) return Unexpected(std::move(text.error()));
      return Value::string(std::move(*text));
    }
    case Expr::Kind::DotPath: {
      const auto& path = *expr.as<Expr::DotPath>();
      if (scope.lookup_var(path.root) == nullptr && scope.lookup_module(path.root) != nullptr) {
        return Unexpected(syntax_error("'" + path.root +
                                       "' is an imported module, not a variable — to call a "
                                       "function use {" + path.root + ".func()}"));
      }
      return resolve_dot_path(path.root, path.fields, scope);
    }
    case Expr::Kind::String:
    case Expr::Kind::Number:
    case Expr::Kind::Bool:
    case Expr::Kind::Null:
      return literal_value(expr);
  }
  return Value::null();
}

Result<Value> evaluate_call_argument(const Arg& arg, Scope& scope, EvalContext& ctx,
                                     std::size_t depth) {
  switch (arg.kind()) {
    case Arg::Kind::String:
      return Value::string(arg.as<Arg::String>()->value);
    case Arg::Kind::Number:
      return Value::number(arg.as<Arg::Number>()->value);
    case Arg::Kind::Bool:
      return Value::boolean(arg.as<Arg::Bool>()->value);
    case Arg::Kind::Null:
      return Value::null();
    case Arg::Kind::Variable: {
      const auto& var = *arg.as<Arg::Variable>();
      if (const Value* value = scope.lookup_var(var.name)) return *value;
      return Unexpected(undefined_var_error(var.name));
    }
    case Arg::Kind::DotPath: {
      const auto& path = *arg.as<Arg::DotPath>();
      return resolve_dot_path(path.root, path.fields, scope);
    }
    case Arg::Kind::Call: {
      const auto& call = *arg.as<Arg::Call>();
      const std::size_t nested = depth + 1;
      if (nested > kMaxArgDepth) {
        return Unexpected(make_error(CoreError::Recursion, "argument expression depth exceeds " +
                                                               std::to_string(kMaxArgDepth)));
      }
      auto args = evaluate_arguments(
          call.args, scope, ctx, nested,
          discards_argument_segments(ctx, scope, call.args, call.name, false));
      if (!args) return Unexpected(std::move(args.error()));
      return call_function(call.name, std::move(*args), scope, ctx);
    }
  }
  return Value::null();
}

Result<Value> call_function(std::string_view name, std::vector<Value> args, Scope& scope,
                            EvalContext& ctx) {
  if (const SharedFunction* found = scope.lookup_function(name)) {
    const SharedFunction function = *found;  // the frame holding it may be replaced meanwhile
    auto text = call_user_function(function, name, std::move(args), scope, ctx);
    if (!text) return Unexpected(std::move(text.error()));
    return Value::string(std::move(*text));
  }
  if (const Builtin* builtin = lookup_builtin(name)) {
    if (args.size() < builtin->min_args || args.size() > builtin->max_args) {
      return Unexpected(
          arity_error(name, std::nullopt, builtin->min_args, builtin->max_args, args.size()));
    }
    return builtin->handler(args);
  }
  return Unexpected(make_error(CoreError::UndefinedFn, std::string(name)));
}

Result<std::string> call_user_function(const SharedFunction& function, std::string_view called,
                                       std::vector<Value> args, Scope& scope, EvalContext& ctx) {
  ctx.function_mapped = false;
  if (std::find(ctx.call_stack.begin(), ctx.call_stack.end(), called) != ctx.call_stack.end()) {
    return Unexpected(make_error(CoreError::Recursion, std::string(called)));
  }
  if (ctx.call_stack.size() >= kMaxCallDepth) {
    return Unexpected(make_error(CoreError::Recursion, std::string(called) +
                                                           " (call depth exceeds " +
                                                           std::to_string(kMaxCallDepth) + ")"));
  }
  const FunctionDef& fn = *function;
  const std::size_t required = count_required_params(fn.params);
  if (args.size() < required || args.size() > fn.params.size()) {
    return Unexpected(arity_error(called, format_signature(called, fn.params), required,
                                  fn.params.size(), args.size()));
  }

  FramePush frame(scope, fn);  // the frame sees the function's captured names
  for (std::size_t i = 0; i < fn.params.size(); ++i) {
    const DefineParam& param = fn.params[i];
    if (i < args.size()) {
      scope.set_var(param.name, std::move(args[i]));
    } else if (!param.default_value) {
      return Unexpected(syntax_error("internal error: non-optional param '" + param.name +
                                     "' missing but arity check passed"));
    } else if (!param.default_value->is_literal()) {
      return Unexpected(
          syntax_error("internal error: non-literal expression in parameter default position"));
    } else {
      scope.set_var(param.name, literal_value(*param.default_value));
    }
  }

  std::optional<FunctionOrigin> saved_origin = std::exchange(ctx.origin_override, fn.origin);
  MapBuilder* builder = ctx.map_builder ? &*ctx.map_builder : nullptr;
  const bool mapped = builder && builder->suppress_depth == 0 && fn.origin;
  std::size_t first_segment = 0;
  std::uint32_t base = 0;
  std::uint32_t saved_source = 0;
  if (mapped) {
    first_segment = builder->mappings.size();
    base = builder->gen_base;
    saved_source = builder->current_source;
    builder->current_source =
        builder->add_source(*fn.origin->key, *fn.origin->display_name, *fn.origin->source);
  } else if (builder) {
    ++builder->suppress_depth;
  }

  ctx.call_stack.emplace_back(called);
  std::string body;
  const Result<void> rendered = render_into(fn.body, scope, ctx, body);
  std::optional<std::string> popped;
  if (!ctx.call_stack.empty()) {
    popped = std::move(ctx.call_stack.back());
    ctx.call_stack.pop_back();
  }

  builder = ctx.map_builder ? &*ctx.map_builder : nullptr;
  if (builder && mapped) {
    builder->current_source = saved_source;
  } else if (builder && builder->suppress_depth > 0) {
    --builder->suppress_depth;
  }
  ctx.origin_override = std::move(saved_origin);
  const Result<void> popped_frame = frame.pop();

  if (!rendered) return Unexpected(rendered.error());
  if (popped != called) {
    return Unexpected(syntax_error("internal error: call_stack LIFO violated: expected '" +
                                   std::string(called) + "', got " +
                                   (popped ? "Some(\"" + *popped + "\")" : std::string("None"))));
  }
  if (!popped_frame) return Unexpected(popped_frame.error());

  const std::string_view rest = trim_white_space_start(body);
  const std::string_view trimmed = trim_white_space_end(rest);
  const std::size_t lead = body.size() - rest.size();
  const std::size_t trail = rest.size() - trimmed.size();
  if (mapped && builder) {
    builder->trim_since(first_segment, base, saturate32(lead), saturate32(body.size()),
                        saturate32(trail));
    builder->gen_base = saturate32(std::uint64_t{base} + trimmed.size());
    ctx.function_mapped = true;
  }
  if (lead == 0 && trail == 0) return body;
  return std::string(trimmed);
}

Result<Value> resolve_dot_path(std::string_view root, const std::vector<std::string>& fields,
                               const Scope& scope) {
  auto found = find_dot_path(root, fields, scope);
  if (!found) return Unexpected(std::move(found.error()));
  return **found;
}

Result<const Value*> find_dot_path(std::string_view root, const std::vector<std::string>& fields,
                                   const Scope& scope) {
  if (fields.size() > kMaxDotPathFields) {
    return Unexpected(syntax_error("dot path exceeds maximum segment count of " +
                                   std::to_string(kMaxDotPathFields)));
  }
  const Value* current = scope.lookup_var(root);
  if (current == nullptr) return Unexpected(undefined_var_error(root));
  // Every value on the path is owned by the bound root, which the scope keeps.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::string& field = fields[i];
    if (!current->is_object()) {
      return Unexpected(syntax_error("cannot access field '" + field + "' on " +
                                     std::string(current->kind_name()) + " '" +
                                     join_path_prefix(root, fields, i) + "'"));
    }
    const ValueObject& object = current->as_object();
    const auto entry = object.find(field);
    if (entry == object.end()) {
      return Unexpected(syntax_error("field '" + field + "' not found on '" +
                                     join_path_prefix(root, fields, i) + "'"));
    }
    current = &entry->second;
  }
  return current;
}

std::string join_path_prefix(std::string_view root, const std::vector<std::string>& fields,
                             std::size_t count) {
  std::string out(root);
  for (std::size_t i = 0; i < count && i < fields.size(); ++i) {
    out += '.';
    out += fields[i];
  }
  return out;
}

std::string format_signature(std::string_view name, const std::vector<DefineParam>& params) {
  std::string out(name);
  out += '(';
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (i > 0) out += ", ";
    out += params[i].name;
    if (params[i].default_value) {
      out += " = ";
      append_default_text(*params[i].default_value, out);
    }
  }
  out += ')';
  return out;
}

std::size_t count_required_params(const std::vector<DefineParam>& params) {
  return static_cast<std::size_t>(std::count_if(
      params.begin(), params.end(), [](const DefineParam& p) { return !p.default_value; }));
}

CoreError undefined_var_error(std::string_view name) {
  return make_error(CoreError::UndefinedVar, std::string(name));
}

}  // namespace kym
