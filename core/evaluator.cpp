// Rendering: expressions and `@define` calls, the Markdown renderer with its
// source-map segments, and messages mode, all over one `EvalContext`.
//
// An `Evaluation` walks the nodes over one scope and context; its steps give false on
// failure and leave the error in `ctx.failure`. Errors are built in cold
// functions of their own, so no frame of the recursion (body, call,
// argument) holds an error object; what one nesting level costs on the
// stack is what the nesting budget's weights count. The entry operations
// turn the outcome back into a `Result`.
//
// A rendering allocates nothing per loop item or per `@define` call once its
// buffers have grown: a loop keeps one frame for all its items (an array
// item is bound there only when a call or a nested loop needs it), a call's
// parameters are read from its arguments in the same way until a frame is
// pushed above the call's, the arguments are read in place from their
// bindings or computed into buffers of the context reused by every call at
// the same depth, as is the body's text, and a called body's text is
// appended where it is shown. Text is appended in place to an `OutputText`,
// and a dot path rooted at a loop's variable looks for its field first where
// the previous item had it.
#include "core/evaluator.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "core/builtins.h"
#include "core/evaluator/context.h"
#include "core/evaluator/trim.h"
#include "core/number_text.h"
#include "core/text.h"

namespace kym {
namespace {

constexpr std::uint32_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

std::uint32_t saturate32(std::uint64_t value) {
  return value > kMaxU32 ? kMaxU32 : static_cast<std::uint32_t>(value);
}

/// An unlocated `CoreError::UndefinedVar`.
CoreError undefined_var_error(std::string_view name) {
  return make_error(CoreError::UndefinedVar, std::string(name));
}

CoreError resource_limit(std::string message) {
  return make_error(CoreError::ResourceLimit, std::move(message));
}

Value literal_value(const Expr& expr) {
  if (const auto* s = expr.as<Expr::String>()) return Value::string(std::string(s->value));
  if (const auto* n = expr.as<Expr::Number>()) return Value::number(n->value);
  if (const auto* b = expr.as<Expr::Bool>()) return Value::boolean(b->value);
  return Value::null();
}

// ---- Failures ----------------------------------------------------------------------

/// Stores the error that `make` builds and gives false. Out of line, so the
/// error object lives in this frame only.
template <typename Make>
[[gnu::noinline, gnu::cold]] bool fail(EvalContext& ctx, Make&& make) {
  ctx.failure.emplace(make());
  return false;
}

[[gnu::noinline, gnu::cold]] bool fail_budget(EvalContext& ctx) {
  ctx.failure.emplace(ctx.budget.exceeded_error());
  return false;
}

[[gnu::noinline, gnu::cold]] bool fail_output_size(EvalContext& ctx) {
  ctx.failure.emplace(output_size_error(kMaxOutputBytes));
  return false;
}

[[gnu::noinline, gnu::cold]] bool fail_undefined_var(EvalContext& ctx, std::string_view name) {
  ctx.failure.emplace(undefined_var_error(name));
  return false;
}

/// Stores the error of a failed `Result`.
template <typename T>
[[gnu::noinline, gnu::cold]] bool fail_from(EvalContext& ctx, Result<T>& result) {
  ctx.failure.emplace(std::move(result.error()));
  return false;
}

/// The error a failed walk left, handed on by an entry operation.
CoreError take_failure(EvalContext& ctx) {
  if (!ctx.failure) internal_fault("a rendering failed without an error");
  CoreError error = std::move(*ctx.failure);
  ctx.failure.reset();
  return error;
}

CoreError object_interpolation_error(const Expr& expr) {
  if (const auto* var = expr.as<Expr::Variable>()) {
    return syntax_error("cannot interpolate object '" + var->name +
                        "' directly, access a specific field with dot notation (e.g. {{" +
                        var->name + ".field}})");
  }
  if (const auto* path = expr.as<Expr::DotPath>()) {
    const std::string last(path->fields.empty() ? std::string_view("field")
                                                : path->fields.back().view());
    return syntax_error(
        "cannot interpolate object directly, access a specific field with dot notation (e.g. "
        "{{" +
        path->root + "." + last + "}})");
  }
  return syntax_error("cannot interpolate an object value directly");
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

/// The value a dot path names inside `bound`, the value bound to its root
/// (null when the root is unbound), or null with `error` (when given) set to
/// why not.
const Value* walk_fields(const Value* bound, std::string_view root, const AstArray<AstText>& fields,
                         std::optional<CoreError>* error) {
  if (fields.size() > kMaxDotPathFields) {
    if (error) {
      error->emplace(syntax_error("dot path exceeds maximum segment count of " +
                                  std::to_string(kMaxDotPathFields)));
    }
    return nullptr;
  }
  if (bound == nullptr) {
    if (error) error->emplace(undefined_var_error(root));
    return nullptr;
  }
  // Every value on the path is owned by the bound root, which the scope keeps.
  const Value* current = bound;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const AstText& field = fields[i];
    if (!current->is_object()) [[unlikely]] {
      if (error) {
        error->emplace(syntax_error("cannot access field '" + field + "' on " +
                                    std::string(current->kind_name()) + " '" +
                                    join_path_prefix(root, fields, i) + "'"));
      }
      return nullptr;
    }
    const Value* next = current->as_object().find_value(field.view());
    if (next == nullptr) [[unlikely]] {
      if (error) {
        error->emplace(syntax_error("field '" + field + "' not found on '" +
                                    join_path_prefix(root, fields, i) + "'"));
      }
      return nullptr;
    }
    current = next;
  }
  return current;
}

/// The value a dot path names inside `bound` when every field is there;
/// null otherwise (`walk_fields` then tells why). Reads the objects in place,
/// adding to `steps` a step per `kNameBytesPerStep` bytes of the fields'
/// names searched for (each hashed or compared byte by byte).
[[gnu::always_inline]] inline const Value* find_fields(const Value& bound,
                                                       const AstArray<AstText>& fields,
                                                       std::uint64_t& steps) {
  if (fields.size() > kMaxDotPathFields) [[unlikely]]
    return nullptr;
  const Value* current = &bound;
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!current->is_object()) [[unlikely]] {
      current = nullptr;
      break;
    }
    const std::string_view field = fields[i].view();
    bytes += field.size();
    current = current->as_object().find_value(field);
    if (current == nullptr) [[unlikely]]
      break;
  }
  if (bytes >= kNameBytesPerStep) [[unlikely]]
    steps += bytes / kNameBytesPerStep;
  return current;
}

/// The render steps of a name read that compared it with `searched` others
/// (a step per `kSearchesPerStep`) and hashed or compared its `name_bytes`
/// (a step per `kNameBytesPerStep`).
constexpr std::uint64_t search_steps(std::size_t searched, std::size_t name_bytes) {
  return searched / kSearchesPerStep + name_bytes / kNameBytesPerStep;
}

/// The render steps of searching for a dot path's fields, besides the step
/// of the node, operand or argument that reads it (which covers the first
/// field): one per further field and one per `kNameBytesPerStep` bytes of
/// the fields' names (hashed and compared byte by byte). Its root is a name
/// read as any other.
template <typename Path>
[[gnu::always_inline]] inline std::uint64_t path_steps(const Path& path) {
  std::size_t bytes = 0;
  for (const AstText& field : path.fields) bytes += field.size();
  return path.fields.size() - 1 + bytes / kNameBytesPerStep;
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

/// Where a dot path of one field, rooted at a loop's variable, last found
/// its field: the path (a node of the body being rendered, which stays in
/// place and unchanged while the walk lasts), the field's key and its
/// position in the object. A loop over objects of one shape then finds each
/// field with a check of that position instead of a search by name.
struct PathMemo {
  const void* path = nullptr;
  TextKey::Probe key;
  std::size_t position = 0;
};

/// Most dot paths of one loop whose fields are remembered at once.
constexpr std::size_t kPathMemos = 16;

/// The variable of a running `@for`: its name, the value bound to it now,
/// the scope depth of the loop's frame, and whether the frame holds that
/// value yet; and where the loop's dot paths found their fields.
struct LoopVariable {
  std::string_view name;
  const Value* value = nullptr;
  std::size_t depth = 0;
  bool in_scope = false;
  std::uint32_t memo_count = 0;
  std::array<PathMemo, kPathMemos> memos;
};

/// The slot of one loop's variable in the list of running loops, held for
/// the loop's lifetime.
class LoopSlot {
 public:
  explicit LoopSlot(std::vector<LoopVariable>& loops) : loops_(loops) { loops.emplace_back(); }
  LoopSlot(const LoopSlot&) = delete;
  LoopSlot& operator=(const LoopSlot&) = delete;
  ~LoopSlot() { loops_.pop_back(); }
  // Field by field: a whole new struct written through a temporary makes the
  // processor wait for the temporary's stores before copying it.
  void bind(std::string_view name, const Value& value, std::size_t depth, bool in_scope) {
    LoopVariable& loop = loops_.back();
    loop.name = name;
    loop.value = &value;
    loop.depth = depth;
    loop.in_scope = in_scope;
  }

 private:
  std::vector<LoopVariable>& loops_;
};

/// The given parameters of a running `@define` call: its function, where
/// the values given are (bindings of the caller's, or its argument buffer),
/// the scope depth of the call's frame, and whether the frame binds them yet.
struct CallParameters {
  const FunctionDef* function = nullptr;
  std::span<const Value* const> args;
  std::size_t depth = 0;
  bool in_scope = false;
  /// The caller's `Evaluation::call_state_`, given back when the call ends.
  std::uint64_t caller_state = 0;
};

/// The slot of one call's parameters in the list of running calls, held
/// while the call's body renders.
class CallSlot {
 public:
  /// Also gives the running call a state number of its own in `state`
  /// (one never given before, counted by `last_state`).
  CallSlot(std::vector<CallParameters>& calls, const FunctionDef& function,
           std::span<const Value* const> args, std::size_t depth, std::uint64_t& state,
           std::uint64_t& last_state)
      : calls_(calls), state_(state) {
    CallParameters& call = calls.emplace_back();  // filled in place (see `LoopSlot::bind`)
    call.function = &function;
    call.args = args;
    call.depth = depth;
    call.caller_state = std::exchange(state, ++last_state);
  }
  CallSlot(const CallSlot&) = delete;
  CallSlot& operator=(const CallSlot&) = delete;
  ~CallSlot() {
    state_ = calls_.back().caller_state;
    calls_.pop_back();
  }

 private:
  std::vector<CallParameters>& calls_;
  std::uint64_t& state_;
};

/// Most bytes of capacity a reused buffer keeps between calls.
constexpr std::size_t kMaxKeptBufferBytes = 65536;

/// The arguments of one call: a buffer of the context's, taken for the
/// call's lifetime and given back empty (keeping its storage) at its end.
/// Calls inside the arguments or the body take deeper buffers.
class ArgumentBuffer {
 public:
  explicit ArgumentBuffer(EvalContext& ctx) : ctx_(ctx) {
    auto& buffers = ctx.argument_buffers;
    if (buffers.size() <= ctx.argument_depth) {
      buffers.push_back(std::make_unique<EvalContext::Arguments>());
    }
    args_ = buffers[ctx.argument_depth++].get();
  }
  ArgumentBuffer(const ArgumentBuffer&) = delete;
  ArgumentBuffer& operator=(const ArgumentBuffer&) = delete;
  ~ArgumentBuffer() {
    args_->values.clear();
    args_->places.clear();
    if (args_->values.capacity() * sizeof(Value) > kMaxKeptBufferBytes) {
      std::vector<Value>().swap(args_->values);
      std::vector<const Value*>().swap(args_->places);
    }
    --ctx_.argument_depth;
  }
  /// The values computed for the call (every argument's, for a builtin).
  std::vector<Value>& values() { return args_->values; }
  /// Where each argument's value is, for a `@define` call.
  std::vector<const Value*>& places() { return args_->places; }
  /// The places of the values, when every argument was computed. Out of
  /// line, keeping the frames of the callers (nested calls) small.
  [[gnu::noinline]] std::span<const Value* const> places_of_values() {
    args_->places.clear();
    for (const Value& value : args_->values) args_->places.push_back(&value);
    return args_->places;
  }

 private:
  EvalContext& ctx_;
  EvalContext::Arguments* args_;
};

/// The context of one `@define` call while its body renders, put back on
/// every path out of it: the call stack, the origin that locates errors,
/// the held bytes that the body's text grows, and the map builder's source
/// (a function with an origin records segments against its own source;
/// one without records none).
class CallGuard {
 public:
  CallGuard(EvalContext& ctx, const FunctionDef& fn, std::string_view called, HeldBytes& body_held)
      : ctx_(ctx),
        saved_origin_(std::exchange(ctx.origin_override, fn.origin ? &*fn.origin : nullptr)),
        saved_held_(std::exchange(ctx.output_held, &body_held)) {
    if (ctx.map_builder) {
      MapBuilder& builder = *ctx.map_builder;
      mapped_ = builder.suppress_depth == 0 && fn.origin;
      if (mapped_) {
        first_segment_ = builder.mappings.size();
        base_ = builder.gen_base;
        saved_source_ = builder.current_source;
        builder.current_source =
            builder.add_source(*fn.origin->key, *fn.origin->display_name, fn.origin->source);
      } else {
        ++builder.suppress_depth;
      }
    }
    ctx.call_stack.push_back(called);
  }
  CallGuard(const CallGuard&) = delete;
  CallGuard& operator=(const CallGuard&) = delete;
  ~CallGuard() {
    ctx_.call_stack.pop_back();
    if (ctx_.map_builder) {
      MapBuilder& builder = *ctx_.map_builder;
      if (mapped_) {
        builder.current_source = saved_source_;
      } else if (builder.suppress_depth > 0) {
        --builder.suppress_depth;
      }
    }
    ctx_.output_held = saved_held_;
    ctx_.origin_override = saved_origin_;
  }

  /// Whether the body records segments of its own.
  bool mapped() const { return mapped_; }
  /// The builder's segment count and cursor when the body started.
  std::size_t first_segment() const { return first_segment_; }
  std::uint32_t base() const { return base_; }

 private:
  EvalContext& ctx_;
  const FunctionOrigin* saved_origin_;
  HeldBytes* saved_held_;
  bool mapped_ = false;
  std::size_t first_segment_ = 0;
  std::uint32_t base_ = 0;
  std::uint32_t saved_source_ = 0;
};

/// The text one `render` call appends to, kept in step with the map
/// builder's cursor (the offset in the whole output that the builder
/// counts): a segment is recorded where its text starts, and the cursor
/// follows every append. Without a builder only the text is kept.
class Writer {
 public:
  Writer(OutputText& text, EvalContext& ctx)
      : text_(text),
        builder_(ctx.map_builder ? &*ctx.map_builder : nullptr),
        shift_((builder_ ? builder_->gen_base : 0) - std::uint64_t{text.size()}) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  OutputText& text() { return text_; }
  /// The builder's offset of the end of the text.
  std::uint32_t cursor() const { return saturate32(shift_ + text_.size()); }
  /// Whether segments are recorded now.
  bool recording() const { return builder_ && builder_->suppress_depth == 0; }
  /// Moves the builder's cursor to the end of the text (after text was
  /// added by a nested body or a call, or before one starts).
  void sync() {
    if (builder_) builder_->gen_base = cursor();
  }
  /// Stops the compile unless the builder's cursor is at the end of the
  /// text: every segment recorded from then on would point at the wrong
  /// output offset.
  void check(const char* node_kind) const {
    if (builder_->gen_base != cursor()) cursor_fault(node_kind);
  }
  /// Records a segment of output starting at `position` that comes from
  /// `length` bytes of the current source at `offset`.
  void record_at(std::uint32_t position, std::size_t offset, std::size_t length) {
    builder_->record_mapping(position, saturate32(offset), saturate32(length));
  }
  /// Appends `text`, which comes from `length` bytes of the current source
  /// at `offset` (a node of kind `node_kind`), recording its segment.
  void write_source(std::string_view text, std::size_t offset, std::size_t length,
                    const char* node_kind) {
    if (recording()) {
      check(node_kind);
      record_at(cursor(), offset, length);
    }
    text_.append(text);
    sync();
  }
  /// Appends text whose segments, if any, were recorded by whoever made it.
  void write(std::string_view text) {
    text_.append(text);
    sync();
  }

 private:
  [[noreturn, gnu::noinline, gnu::cold]] static void cursor_fault(const char* node_kind) {
    internal_fault(std::string("source-map cursor desynchronised from the output length at ") +
                   node_kind + ": every following segment would map to the wrong output offset");
  }

  OutputText& text_;
  MapBuilder* builder_;
  /// The builder's cursor when the text was empty: its cursor at the start
  /// less the text's size then (modulo 2^64, so never out of range).
  std::uint64_t shift_;
};

/// What messages mode appends to, and where its mixed-content errors point.
struct MessageSink {
  std::vector<Message>& out;
};

/// Whether the arguments of a call of `callee` must record no segments: a
/// `@define` body decides where an argument's text appears, if anywhere, so
/// the segments of a call made inside an argument would point at output that
/// is not there, and would move the cursor that the callee then starts from.
bool discards_argument_segments(const EvalContext& ctx, const Scope& scope, const ArgList& args,
                                std::string_view callee, bool qualified) {
  if (!ctx.map_builder) return false;
  const bool nested_call = std::any_of(
      args.begin(), args.end(), [](const Arg& arg) { return arg.as<Arg::Call>() != nullptr; });
  return nested_call && (qualified || scope.lookup_function(callee) != nullptr);
}

std::size_t node_count(NodePieces pieces) {
  std::size_t count = 0;
  for (const NodePiece& piece : pieces) count += piece.nodes.size();
  return count;
}

/// Makes the piece's source the one that locates errors from here on.
void locate_in(EvalContext& ctx, const NodePiece& piece) {
  ctx.file_name = piece.name;
  ctx.source = piece.source;
}

// ---- The walk ---------------------------------------------------------------------------

class Evaluation {
 public:
  Evaluation(Scope& scope, EvalContext& ctx) : scope_(scope), ctx_(ctx) {}

  /// Renders the pieces' nodes as one list, appending to `out`.
  bool render(NodePieces pieces, OutputText& out);
  /// Appends the messages of the pieces' nodes to the sink.
  bool collect(NodePieces pieces, MessageSink& sink);
  /// The value of an expression.
  bool eval(const Expr& expr, Value& out);

 private:
  // Markdown.
  bool render(std::span<const Node> nodes, OutputText& out);
  bool render_for(const Node::For& node, OutputText& out);
  bool choose_branch(const Node::If& node, const NodeList*& chosen);
  bool condition(const Condition& condition, std::optional<std::size_t> offset, bool& holds);

  // Expressions and calls.
  /// The value bound to `name`, or the undefined-variable failure.
  bool eval_variable(std::string_view name, Value& out);
  bool eval_arg(const Arg& arg, std::size_t depth, Value& out);
  bool eval_args(const ArgList& args, std::size_t depth, bool discard_segments,
                 std::vector<Value>& values, HeldBytes& held,
                 std::vector<const Value*>* places = nullptr);
  bool call(std::string_view name, ArgumentBuffer& args, Value& out);
  /// Renders the body of `function` called as `called` and appends its
  /// trimmed text to `out`.
  bool call_user(const FunctionDef& fn, std::string_view called, std::span<const Value* const> args,
                 OutputText& out);

  // Messages mode.
  bool collect(std::span<const Node> nodes, MessageSink& sink);
  bool collect_for(const Node::For& node, MessageSink& sink);
  bool message(const Node::Message& node, MessageSink& sink);

  bool render_node(const Node& node, Writer& at);
  bool nested_body(std::span<const Node> body, Writer& at);
  bool after_node(const OutputText& out);
  bool text(const Node::Text& node, Writer& at);
  bool escaped_brace(const Node::EscapedBrace& node, Writer& at);
  bool interpolation(const Node::Interpolation& node, Writer& at);
  bool write_value(const Node::Interpolation& node, const Value& value, std::uint32_t start,
                   Writer& at);
  const SharedFunction* user_function(const Expr& expr);
  bool call_for_output(const Expr::Call& call, const FunctionDef& fn, OutputText& out);
  bool include(const Node::Include& node, Writer& at);
  void copy_imported_segments(const ImportedSourceMap& imported);
  bool collect_node(const Node& node, MessageSink& sink);
  bool operand(const Expr& expr, Value& computed, const Value*& value);
  const Value* variable(std::string_view name) const;
  const Value* variable_outside_loop(std::string_view name) const;
  [[gnu::noinline]] void count_search(std::size_t searched, std::string_view name) const;
  [[gnu::noinline]] const Value* scope_variable(std::string_view name, std::size_t searched) const;
  const SharedFunction* scope_function(std::string_view name);
  const ModuleNamespace* scope_module(std::string_view alias);
  void bind_pending();
  template <typename Operand>
  const Value* peek(const Operand& operand) const;
  template <typename Path>
  const Value* path_value(const Path& path) const;
  template <typename Path>
  const Value* path_value_searched(const Path& path) const;
  bool truthy(const Expr& expr, bool& holds);
  /// Charges the steps that reading names has added up since the last
  /// charge (see `search_steps_`).
  bool count_search_steps();
  bool compare(const Expr& left, const Expr& right, std::optional<std::size_t> offset,
               EqualityOutcome& outcome);
  bool qualified_call(const Expr::QualifiedCall& call, Value& out);
  bool dot_path(const Expr::DotPath& path, Value& out);
  bool call_builtin(const Builtin& builtin, std::string_view name, std::vector<Value>& args,
                    Value& out);
  bool bind_defaults(const FunctionDef& function, std::size_t given);
  /// `text` without the white space at either end, in `kept`; every byte
  /// the trim scans is charged (see `trim_charged`).
  bool trim(std::string_view text, std::string_view& kept);
  /// `trim` of a body's text, which is charged as well (see the definition).
  bool trim_body(const OutputText& body, std::string_view& kept);
  /// The emptied buffer that calls at `depth` render their bodies into.
  OutputText& body_buffer(std::size_t depth);
  template <typename Body>
  bool for_each_iteration(const Node::For& node, Body&& body);
  bool loop_iterable(const Node::For& node, Value& iterable);

  Scope& scope_;
  EvalContext& ctx_;
  /// The render steps of the searches that reading names made since they
  /// were last charged: dot paths not found where the loop's last item had
  /// them, names looked up among a call's parameters and in the scope (a
  /// step per `kSearchesPerStep` parameters or frames), long names, and
  /// condition operands past the first of an `@if`. Reads are many and
  /// mostly cheap, so they only add here, and the sum is charged with the
  /// next body's nodes (every loop iteration and call renders one), before a
  /// builtin runs, and at the end of a rendering.
  mutable std::uint64_t search_steps_ = 0;
  /// The variables of the running `@for`s, the innermost last (their
  /// remembered fields change as lookups find them).
  mutable std::vector<LoopVariable> loop_variables_;
  /// The parameters of the running `@define` calls, the innermost last.
  std::vector<CallParameters> call_parameters_;
  /// A number for the running calls as a whole: what a lookup of a function
  /// finds depends only on them, as a rendering binds no functions, and the
  /// frames of every call made since the walk started had numbers of their
  /// own. 0 outside calls.
  std::uint64_t call_state_ = 0;
  std::uint64_t last_call_state_ = 0;
  /// The function the last interpolated call found (maybe none), and where
  /// and in which call state it looked: a loop calling one function finds it
  /// without a search each time.
  struct FunctionSite {
    const Expr::Call* call = nullptr;
    std::uint64_t call_state = 0;
    const SharedFunction* found = nullptr;
  };
  FunctionSite last_function_site_;
};

/// Binds in the scope's innermost frame what a loop or a call left unbound
/// there (the innermost loop's variable, the given parameters of the
/// innermost call), unless the frame holds it already: called before any
/// frame is pushed, since lookups from a frame above search the scope. Only
/// the innermost frame can hold unbound names, as every push binds them.
inline void Evaluation::bind_pending() {
  if (!loop_variables_.empty()) {
    LoopVariable& loop = loop_variables_.back();
    if (!loop.in_scope) {
      if (loop.depth != scope_.depth())
        internal_fault("a loop variable is unbound under another frame");
      scope_.bind_var(loop.name, *loop.value);  // the loop holds its item
      loop.in_scope = true;
    }
  }
  if (!call_parameters_.empty()) {
    CallParameters& call = call_parameters_.back();
    if (!call.in_scope) {
      if (call.depth != scope_.depth())
        internal_fault("a call's parameters are unbound under another frame");
      const std::vector<DefineParam>& params = call.function->params;
      // The values stay in place until the frame is popped (see `eval_args`).
      // Past the few that a frame searches one by one, they are copied into
      // its indexed table, so that binding many parameters, and every lookup
      // through the frame, takes a search of a few names each.
      const std::size_t given = call.args.size();
      const std::size_t borrowed = std::min(given, kListedNames);
      for (std::size_t i = 0; i < borrowed; ++i) {
        scope_.bind_var(params[i].name.view(), *call.args[i]);
      }
      if (given > borrowed) scope_.reserve_vars(given - borrowed);
      for (std::size_t i = borrowed; i < given; ++i) {
        scope_.set_var(params[i].name.view(), *call.args[i]);
      }
      call.in_scope = true;
    }
  }
}

/// The value bound to `name`, or null. While the frame of the innermost
/// loop or call is the scope's innermost one, its variable or given
/// parameters are read without a search: they are that frame's first
/// bindings (a parameter left to its default is bound in the frame itself).
[[gnu::always_inline]] inline const Value* Evaluation::variable(std::string_view name) const {
  if (!loop_variables_.empty()) {
    const LoopVariable& loop = loop_variables_.back();
    if (loop.depth == scope_.depth() && same_short_text(loop.name, name)) {
      if (name.size() >= kNameBytesPerStep) [[unlikely]]
        count_search(0, name);
      return loop.value;
    }
  }
  return variable_outside_loop(name);
}

/// `variable` past the innermost loop's variable.
const Value* Evaluation::variable_outside_loop(std::string_view name) const {
  std::size_t given = 0;
  if (!call_parameters_.empty()) {
    const CallParameters& call = call_parameters_.back();
    if (call.depth == scope_.depth()) {
      // Parameter names are unique (the parser refuses a repeated one).
      const std::vector<DefineParam>& params = call.function->params;
      given = call.args.size();
      for (std::size_t i = 0; i < given; ++i) {
        if (same_short_text(params[i].name.view(), name)) {
          if (i >= kSearchesPerStep || name.size() >= kNameBytesPerStep) [[unlikely]]
            count_search(i, name);
          return call.args[i];
        }
      }
    }
  }
  return scope_variable(name, given);
}

/// Adds the steps of a search that compared `name` with `searched` others.
void Evaluation::count_search(std::size_t searched, std::string_view name) const {
  search_steps_ += search_steps(searched, name.size());
}

/// The scope's binding of `name`, after `searched` parameters were compared
/// with it: the lookup may search every frame.
const Value* Evaluation::scope_variable(std::string_view name, std::size_t searched) const {
  search_steps_ += search_steps(searched + scope_.depth(), name.size());
  return scope_.lookup_var(name);
}

/// The scope's `@define` function `name`, or null; a builtin's name is
/// searched for in every frame, and every call frame's captured names.
const SharedFunction* Evaluation::scope_function(std::string_view name) {
  search_steps_ += search_steps(scope_.depth(), name.size());
  return scope_.lookup_function(name);
}

/// The scope's imported module `alias`, or null (a search as `scope_function`'s).
const ModuleNamespace* Evaluation::scope_module(std::string_view alias) {
  search_steps_ += search_steps(scope_.depth(), alias.size());
  return scope_.lookup_module(alias);
}

/// The bound value a variable or dot path (an expression or an argument)
/// names, when it resolves without error; null otherwise (the caller then
/// evaluates it and reports).
template <typename Operand>
[[gnu::flatten]] const Value* Evaluation::peek(const Operand& operand) const {
  if (const auto* var = operand.template as<typename Operand::Variable>()) {
    return variable(var->name.view());
  }
  if (const auto* path = operand.template as<typename Operand::DotPath>()) {
    return path_value(*path);
  }
  return nullptr;
}

/// Remembers where the loop's path `path` found its field `field`, in the
/// memo it had or a new one (the oldest one's, once every memo is taken).
void remember_field(LoopVariable& loop, const void* path, std::string_view field,
                    std::size_t position) {
  std::uint32_t at = 0;
  while (at < loop.memo_count && loop.memos[at].path != path) ++at;
  if (at == loop.memo_count) {
    if (loop.memo_count < kPathMemos) {
      ++loop.memo_count;
    } else {
      std::move(loop.memos.begin() + 1, loop.memos.end(), loop.memos.begin());
      at = kPathMemos - 1;
    }
  }
  loop.memos[at] = PathMemo{path, TextKey::probe(field), position};
}

/// The bound value a dot path names, or null (see `peek`): found again
/// where the last search for the path found it, when it is there.
template <typename Path>
[[gnu::always_inline]] inline const Value* Evaluation::path_value(const Path& path) const {
  if (!loop_variables_.empty()) {
    const LoopVariable& loop = loop_variables_.back();
    // A remembered path's root is the loop's variable, still the innermost
    // binding of its name while the loop's frame is the innermost frame.
    for (std::uint32_t i = 0; i < loop.memo_count; ++i) {
      const PathMemo& memo = loop.memos[i];
      if (memo.path != &path) continue;
      if (loop.depth == scope_.depth() && loop.value->is_object()) {
        const Value* found = loop.value->as_object().value_at_if(memo.position, memo.key);
        if (found != nullptr) return found;
      }
      break;
    }
  }
  return path_value_searched(path);
}

/// `path_value` by a search, remembering what it found for a path of one
/// short field rooted at the innermost loop's variable.
template <typename Path>
[[gnu::noinline]] const Value* Evaluation::path_value_searched(const Path& path) const {
  if (path.fields.size() > 1) search_steps_ += path.fields.size() - 1;
  const std::string_view root = path.root.view();
  const Value* bound = variable(root);
  if (bound == nullptr) return nullptr;
  if (path.fields.size() == 1 && bound->is_object() && !loop_variables_.empty()) {
    LoopVariable& loop = loop_variables_.back();
    const std::string_view field = path.fields[0].view();
    if (bound == loop.value && loop.depth == scope_.depth() && same_short_text(loop.name, root) &&
        field.size() <= TextKey::kInlineBytes) {
      const ValueObject& table = bound->as_object();
      const auto entry = table.find(field);
      if (entry == table.end()) return nullptr;
      remember_field(loop, &path, field, static_cast<std::size_t>(entry - table.begin()));
      return &entry->second;
    }
  }
  return find_fields(*bound, path.fields, search_steps_);
}

[[gnu::always_inline]] inline bool Evaluation::count_search_steps() {
  if (search_steps_ == 0) return true;
  return ctx_.budget.count_steps(std::exchange(search_steps_, 0)) || fail_budget(ctx_);
}

// ---- Markdown rendering ----------------------------------------------------------------

bool Evaluation::render(std::span<const Node> nodes, OutputText& out) {
  // Every node of the body is a render step, counted before the first, with
  // the steps of the searches made since the last count.
  if (!ctx_.budget.count_steps(nodes.size() + std::exchange(search_steps_, 0))) {
    return fail_budget(ctx_);
  }
  Writer at(out, ctx_);
  for (const Node& node : nodes) {
    if (!render_node(node, at) || !after_node(out)) return false;
  }
  return true;
}

/// Renders the pieces' nodes as one list.
bool Evaluation::render(NodePieces pieces, OutputText& out) {
  if (!ctx_.budget.count_steps(node_count(pieces))) return fail_budget(ctx_);
  Writer at(out, ctx_);
  for (const NodePiece& piece : pieces) {
    locate_in(ctx_, piece);
    for (const Node& node : piece.nodes) {
      if (!render_node(node, at) || !after_node(out)) return false;
    }
  }
  return count_search_steps();
}

/// The checks after every node: the output limit (an append past it was
/// refused), and the output's growth charged to the held-text budget.
[[gnu::always_inline]] inline bool Evaluation::after_node(const OutputText& out) {
  if (out.over_limit()) [[unlikely]]
    return fail_output_size(ctx_);
  if (ctx_.output_held && !ctx_.output_held->grow_to(out.size())) return fail_budget(ctx_);
  return true;
}

[[gnu::always_inline]] inline bool Evaluation::render_node(const Node& node, Writer& at) {
  switch (node.kind()) {
    case Node::Kind::Text: return text(*node.as<Node::Text>(), at);
    case Node::Kind::Interpolation: return interpolation(*node.as<Node::Interpolation>(), at);
    case Node::Kind::EscapedBrace: return escaped_brace(*node.as<Node::EscapedBrace>(), at);
    case Node::Kind::If: {
      NestingLevels level(ctx_.budget, kBodyNestingLevels);
      if (!level.entered()) return fail_budget(ctx_);
      at.sync();
      const NodeList* chosen = nullptr;
      if (!choose_branch(*node.as<Node::If>(), chosen)) return false;
      if (chosen != nullptr && !render(*chosen, at.text())) return false;
      at.sync();
      return true;
    }
    case Node::Kind::For: {
      NestingLevels level(ctx_.budget, kLoopNestingLevels);
      if (!level.entered()) return fail_budget(ctx_);
      at.sync();
      if (!render_for(*node.as<Node::For>(), at.text())) return false;
      at.sync();
      return true;
    }
    case Node::Kind::Include: at.sync(); return include(*node.as<Node::Include>(), at);
    case Node::Kind::Message: return nested_body(node.as<Node::Message>()->body, at);
    case Node::Kind::Block: return nested_body(node.as<Node::Block>()->body, at);
    case Node::Kind::Define:
    case Node::Kind::Import:
    case Node::Kind::Export: return true;
  }
  return true;
}

bool Evaluation::nested_body(std::span<const Node> body, Writer& at) {
  NestingLevels level(ctx_.budget, kBodyNestingLevels);
  if (!level.entered()) return fail_budget(ctx_);
  at.sync();
  if (!render(body, at.text())) return false;
  at.sync();
  return true;
}

bool Evaluation::text(const Node::Text& node, Writer& at) {
  const std::string_view text = node.text.view();
  at.write_source(text, node.offset, text.size(), "a Text node");
  return true;
}

bool Evaluation::escaped_brace(const Node::EscapedBrace& node, Writer& at) {
  at.write_source("{{", node.offset, 3, "an EscapedBrace node");
  return true;
}

[[gnu::noinline]] bool Evaluation::interpolation(const Node::Interpolation& node, Writer& at) {
  ctx_.function_mapped = false;
  if (at.recording()) at.check("an Interpolation node");
  at.sync();
  const std::size_t before = at.text().size();
  const std::uint32_t start = at.cursor();
  // Variables and dot paths are written in place, the text of a `@define`
  // call as it is; anything else is evaluated into a value of its own first.
  if (const Value* shown = peek(node.expr)) {
    // A string with no segment to record is written here at once.
    if (shown->is_string() && !at.recording()) {
      at.text().append(shown->as_string());
    } else if (!write_value(node, *shown, start, at)) {
      return false;
    }
  } else if (const SharedFunction* function = user_function(node.expr)) {
    if (!call_for_output(*node.expr.as<Expr::Call>(), **function, at.text())) return false;
    // A call recorded the segments of its body; one without them maps the
    // whole interpolation.
    if (at.recording() && !ctx_.function_mapped) at.record_at(start, node.offset, node.length);
  } else {
    Value computed;
    if (!eval(node.expr, computed) || !write_value(node, computed, start, at)) return false;
  }
  at.sync();
  return ctx_.budget.process(at.text().size() - before) || fail_budget(ctx_);
}

/// Appends the text form of `value` by way of `scratch`, a string kept for
/// it (let go when it grew large). The text form grows only as far as the
/// output's limit, each byte charged as it is written; false when either
/// refused, with the failure stored.
[[gnu::noinline]] bool write_formatted(EvalContext& ctx, const Value& value, OutputText& out) {
  std::string& scratch = ctx.scratch;
  scratch.clear();
  bool written = false;
  bool over_limit = false;
  {
    // Formatting costs more than the copy the interpolation is charged for.
    WorkMeter meter(ctx.budget);
    TextBuilder text(scratch, out.room(), meter, kFormattedByteBytes - 1);
    written = fmt_value(value, text) && meter.settle();
    over_limit = text.over_limit();
  }
  if (written) out.append(scratch);
  if (scratch.capacity() > kMaxKeptBufferBytes) std::string().swap(scratch);
  if (written) return true;
  return over_limit ? fail_output_size(ctx) : fail_budget(ctx);
}

/// Writes the text form of an interpolated value, which starts at `start`.
bool Evaluation::write_value(const Node::Interpolation& node, const Value& value,
                             std::uint32_t start, Writer& at) {
  if (value.is_object()) [[unlikely]] {
    return fail(ctx_, [&] { return object_interpolation_error(node.expr); });
  }
  if (at.recording() && !ctx_.function_mapped) at.record_at(start, node.offset, node.length);
  // Strings and the commonest numbers are written in place; anything else
  // takes the general text form.
  if (value.is_string()) {
    at.text().append(value.as_string());
    return true;
  }
  if (value.is_number()) {
    char digits[kCommonNumberBytes];
    char* const end = digits + sizeof digits;
    if (const char* first = common_number_text(value.as_number(), end)) {
      at.text().append({first, static_cast<std::size_t>(end - first)});
      return true;
    }
  }
  return write_formatted(ctx_, value, at.text());
}

/// The `@define` function `expr` calls, when it is a call of one. Out of
/// line, so that the frame of `interpolation`, which the text of every
/// nested call passes through, stays small.
[[gnu::noinline]] const SharedFunction* Evaluation::user_function(const Expr& expr) {
  const auto* call = expr.as<Expr::Call>();
  if (call == nullptr) return nullptr;
  FunctionSite& site = last_function_site_;
  if (site.call != call || site.call_state != call_state_) {
    site.found = scope_function(call->name.view());
    site.call = call;
    site.call_state = call_state_;
  }
  return site.found;
}

/// An interpolated call of the `@define` function `found`: its text is
/// appended to `out` as it is, never becoming a value.
[[gnu::noinline]] bool Evaluation::call_for_output(const Expr::Call& call,
                                                   const FunctionDef& function, OutputText& out) {
  // Evaluating the arguments leaves the scope's bindings as they were, so
  // the function found now is the one a lookup after them would find. Its
  // record stays in place meanwhile: the binding that holds it is in a frame
  // at or below the current one (frames move with their tables' storage)
  // or in an immutable record, and a rendering binds no functions.
  ArgumentBuffer args(ctx_);
  HeldBytes held(ctx_.budget);
  return eval_args(call.args, 0,
                   discards_argument_segments(ctx_, scope_, call.args, call.name.view(), false),
                   args.values(), held, &args.places()) &&
         call_user(function, call.name.view(), args.places(), out);
}

[[gnu::noinline]] bool Evaluation::include(const Node::Include& node, Writer& at) {
  const ModuleNamespace* module = scope_module(node.alias);
  if (module == nullptr) return fail_undefined_var(ctx_, node.alias);
  if (!module->prompt) {
    // The text is made only while the list takes it: an @include in a loop
    // would otherwise make it for nothing on every pass.
    if (!ctx_.wants_warning()) return true;
    const std::string alias = escape_control_chars(std::string(node.alias));
    if (module->has_body) {
      ctx_.warn("warning: @include of '" + alias +
                "' produced empty output — module has body text, but its explicit @export "
                "list does not export 'prompt'; add `@export prompt` to the module, or call "
                "its functions directly: {{" +
                alias + ".fn()}}");
    } else {
      ctx_.warn("warning: @include of '" + alias +
                "' produced empty output — module has no body text; to use the module's "
                "functions, call them directly: {{" +
                alias + ".fn()}}");
    }
    return true;
  }
  if (module->source_map && ctx_.map_builder && ctx_.discard_depth == 0) {
    copy_imported_segments(*module->source_map);
  }
  at.write(module->prompt->str());
  return true;
}

void Evaluation::copy_imported_segments(const ImportedSourceMap& imported) {
  MapBuilder& builder = *ctx_.map_builder;
  auto [cached, inserted] = ctx_.include_map_cache.try_emplace(&imported);
  if (inserted) {
    for (const auto& [name, content] : imported.sources) {
      cached->second.push_back(builder.add_source(*name, *name, content));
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

bool Evaluation::choose_branch(const Node::If& node, const NodeList*& chosen) {
  SuppressMapping suppress(ctx_);
  bool holds = false;
  // The commonest condition, a bound operand alone, is tested here at once
  // (anything computed is left to calls that hold the value, keeping this
  // frame small).
  const auto* lone = node.condition.as<Condition::Truthy>();
  if (const Value* bound = lone ? peek(lone->expr) : nullptr) {
    holds = is_truthy(*bound);
  } else if (!condition(node.condition, node.offset, holds)) {
    return false;
  }
  if (holds) {
    chosen = &node.then_body;
    return true;
  }
  for (const ElseIfBranch& branch : node.elseifs) {
    if (!condition(branch.condition, branch.offset, holds)) return false;
    if (holds) {
      chosen = &branch.body;
      return true;
    }
  }
  chosen = node.else_body ? &*node.else_body : nullptr;
  return true;
}

/// Makes room in `out` for `left` more iterations a quarter larger than the
/// first (within the output limit), so that a long loop's text grows in
/// place instead of by copies, even when later items are a little longer
/// (wider numbers, say). Only room is taken: nothing is charged.
[[gnu::noinline]] void reserve_for_loop(OutputText& out, std::size_t first_size, std::size_t left) {
  if (first_size == 0 || left == 0) return;
  const std::size_t item = first_size + first_size / 4;
  const std::size_t room = left > kMaxOutputBytes / item ? kMaxOutputBytes : item * left;
  const std::size_t wanted = std::min(out.size() + room, kMaxOutputBytes + 1);
  if (wanted > out.capacity()) out.reserve(wanted);
}

[[gnu::noinline]] bool Evaluation::render_for(const Node::For& node, OutputText& out) {
  // The whole buffer is measured after every node of the body (an empty
  // body leaves it as it was), so a loop stops as soon as the text it builds
  // passes the limit.
  bool first = true;
  return for_each_iteration(
      node, [&](std::size_t left) __attribute__((always_inline)) {
        const std::size_t before = out.size();
        if (!render(node.body, out)) return false;
        if (first) {
          first = false;
          reserve_for_loop(out, out.size() - before, left);
        }
        return true;
      });
}

// ---- The loop shared by the renderer and messages mode -----------------------------

[[gnu::noinline, gnu::cold]] bool fail_loop_kind(EvalContext& ctx, const Node::For& node,
                                                 const Value& iterable) {
  if (!node.key_var) {
    if (iterable.is_object()) {
      ctx.failure.emplace(syntax_error(
          "to iterate over an object's entries, use `@for key, value in obj:` syntax"));
    } else {
      ctx.failure.emplace(
          make_error(CoreError::Kind::TypeError, std::string(iterable.kind_name())));
    }
  } else {
    ctx.failure.emplace(syntax_error("key-value iteration requires an object, but got " +
                                     std::string(iterable.kind_name())));
  }
  return false;
}

[[gnu::noinline, gnu::cold]] bool fail_loop_size(EvalContext& ctx, std::size_t count, bool object) {
  ctx.failure.emplace(
      resource_limit((object ? "object has " : "array has ") + std::to_string(count) +
                     (object ? " entries, exceeding maximum loop iteration limit of "
                             : " elements, exceeding maximum loop iteration limit of ") +
                     std::to_string(kMaxLoopItems)));
  return false;
}

/// The entries of an object in bytewise order of their keys.
[[gnu::noinline]] std::vector<const ValueObject::value_type*> sorted_entries(
    const ValueObject& entries) {
  std::vector<const ValueObject::value_type*> sorted;
  sorted.reserve(entries.size());
  for (const auto& entry : entries) sorted.push_back(&entry);
  std::sort(sorted.begin(), sorted.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  return sorted;
}

/// What a key-value loop over `entries` is charged before it starts, in
/// processed bytes: sorting them (each entry and its key once per pass,
/// about log2 of their number) and copying each key into the loop's
/// variable once.
std::uint64_t key_value_loop_bytes(const ValueObject& entries) {
  std::uint64_t key_bytes = 0;
  for (const auto& entry : entries) key_bytes += entry.first.size();
  const std::uint64_t passes = static_cast<std::uint64_t>(std::bit_width(entries.size()));
  return (key_bytes + kSortEntryBytes * entries.size()) * passes + key_bytes;
}

/// Runs `body` once per item of the loop, in a frame for the loop
/// variables. Nothing a body renders binds names in that frame, so one frame
/// serves every iteration. Checks the per-loop
/// limit first and counts every iteration against the compile's budget.
template <typename Body>
[[gnu::noinline]] bool Evaluation::for_each_iteration(const Node::For& node, Body&& body) {
  Value iterable;
  if (!loop_iterable(node, iterable)) return false;
  // A computed iterable (a `split` result, say) lives as long as the loop.
  HeldBytes held(ctx_.budget);
  if (!held.add(iterable.unshared_bytes())) return fail_budget(ctx_);

  if (!node.key_var) {
    if (!iterable.is_array()) return fail_loop_kind(ctx_, node, iterable);
    const ValueArray& items = iterable.as_array();
    if (items.size() > kMaxLoopItems) return fail_loop_size(ctx_, items.size(), false);
    std::size_t left = items.size();
    bind_pending();
    FramePush frame(scope_);
    LoopSlot slot(loop_variables_);
    const std::string_view name = node.var.view();
    const std::size_t depth = scope_.depth();
    // The item is bound in the frame only when a frame above it is pushed
    // (see `bind_loop_variable`); until then it is read from the slot.
    for (const Value& item : items) {
      if (!ctx_.budget.count_loop_iteration()) return fail_budget(ctx_);
      slot.bind(name, item, depth, false);
      if (!body(--left)) return false;
    }
    return true;
  }

  if (!iterable.is_object()) return fail_loop_kind(ctx_, node, iterable);
  const ValueObject& entries = iterable.as_object();
  if (entries.size() > kMaxLoopItems) return fail_loop_size(ctx_, entries.size(), true);
  if (!ctx_.budget.process(key_value_loop_bytes(entries))) return fail_budget(ctx_);
  std::size_t left = entries.size();
  bind_pending();
  FramePush frame(scope_);
  LoopSlot slot(loop_variables_);
  for (const auto* entry : sorted_entries(entries)) {
    if (!ctx_.budget.count_loop_iteration()) return fail_budget(ctx_);
    scope_.set_var(*node.key_var, Value::string(entry->first));
    scope_.bind_var(node.var, entry->second);
    slot.bind(node.var, entry->second, scope_.depth(), true);
    if (!body(--left)) return false;
  }
  return true;
}

/// The value a `@for` iterates, evaluated without recording segments.
[[gnu::noinline]] bool Evaluation::loop_iterable(const Node::For& node, Value& iterable) {
  SuppressMapping suppress(ctx_);
  return eval(node.iterable, iterable);
}

// ---- Messages mode ----------------------------------------------------------------------

bool Evaluation::collect(std::span<const Node> nodes, MessageSink& sink) {
  if (!ctx_.budget.count_steps(nodes.size() + std::exchange(search_steps_, 0))) {
    return fail_budget(ctx_);
  }
  for (const Node& node : nodes) {
    if (!collect_node(node, sink)) return false;
  }
  return true;
}

/// Collects the pieces' nodes as one list.
bool Evaluation::collect(NodePieces pieces, MessageSink& sink) {
  if (!ctx_.budget.count_steps(node_count(pieces))) return fail_budget(ctx_);
  for (const NodePiece& piece : pieces) {
    locate_in(ctx_, piece);
    for (const Node& node : piece.nodes) {
      if (!collect_node(node, sink)) return false;
    }
  }
  return count_search_steps();
}

/// The failure of visible text outside a message: `kept` is `text` trimmed.
[[gnu::noinline, gnu::cold]] bool fail_mixed_text(EvalContext& ctx, const Node::Text& text,
                                                  std::string_view kept) {
  const std::size_t lead = static_cast<std::size_t>(kept.data() - text.text.data());
  ctx.failure.emplace(mixed_content_error_at(ctx.error_name(), ctx.error_source(),
                                             text.offset + lead, kept.size()));
  return false;
}

bool Evaluation::collect_node(const Node& node, MessageSink& sink) {
  switch (node.kind()) {
    case Node::Kind::Text: {
      // The blank lines between messages, scanned anew in every iteration.
      const auto& text = *node.as<Node::Text>();
      std::string_view kept;
      if (!trim(text.text, kept)) return false;
      return kept.empty() || fail_mixed_text(ctx_, text, kept);
    }
    case Node::Kind::Interpolation: {
      const auto& interpolation = *node.as<Node::Interpolation>();
      return fail(ctx_, [&] {
        return mixed_content_error_at(ctx_.error_name(), ctx_.error_source(), interpolation.offset,
                                      interpolation.length);
      });
    }
    case Node::Kind::EscapedBrace:
    case Node::Kind::Define:
    case Node::Kind::Import:
    case Node::Kind::Export: return true;
    case Node::Kind::If: {
      NestingLevels level(ctx_.budget, kBodyNestingLevels);
      if (!level.entered()) return fail_budget(ctx_);
      const NodeList* chosen = nullptr;
      if (!choose_branch(*node.as<Node::If>(), chosen)) return false;
      return chosen == nullptr || collect(*chosen, sink);
    }
    case Node::Kind::For: {
      NestingLevels level(ctx_.budget, kLoopNestingLevels);
      if (!level.entered()) return fail_budget(ctx_);
      return collect_for(*node.as<Node::For>(), sink);
    }
    case Node::Kind::Include:
      if (!ctx_.wants_warning()) return true;
      ctx_.warn("warning: @include '" +
                escape_control_chars(std::string(node.as<Node::Include>()->alias)) +
                "' inside messages mode is ignored");
      return true;
    case Node::Kind::Message: return message(*node.as<Node::Message>(), sink);
    case Node::Kind::Block: {
      NestingLevels level(ctx_.budget, kBodyNestingLevels);
      if (!level.entered()) return fail_budget(ctx_);
      return collect(node.as<Node::Block>()->body, sink);
    }
  }
  return true;
}

bool Evaluation::collect_for(const Node::For& loop, MessageSink& sink) {
  return for_each_iteration(loop, [&](std::size_t) { return collect(loop.body, sink); });
}

[[gnu::noinline]] bool Evaluation::message(const Node::Message& node, MessageSink& sink) {
  Value role;
  if (!eval(node.role, role)) return false;
  if (!role.is_string()) {
    return fail(ctx_, [&] {
      return make_error(CoreError::TypeError, "@message role must evaluate to a string, but got " +
                                                  std::string(role.kind_name()));
    });
  }
  std::string_view role_kept;
  if (!trim(role.as_string(), role_kept)) return false;
  if (role_kept.empty()) {
    return fail(ctx_, [] {
      return make_error(CoreError::TypeError, "@message role must evaluate to a non-empty string");
    });
  }
  NestingLevels level(ctx_.budget, kBodyNestingLevels);
  if (!level.entered()) return fail_budget(ctx_);
  OutputText body(kMaxOutputBytes);
  {
    HeldBytes body_held(ctx_.budget);
    HeldBytes* const saved = std::exchange(ctx_.output_held, &body_held);
    const bool rendered = render(node.body, body);
    ctx_.output_held = saved;
    if (!rendered) return false;
  }
  std::string_view content;
  if (!trim_body(body, content)) return false;
  if (content.empty()) return true;
  if (sink.out.size() >= kMaxMessages) {
    return fail(ctx_, [] {
      return resource_limit("message count exceeded maximum of " + std::to_string(kMaxMessages));
    });
  }
  // A message's role counts toward the limit with its content: both are
  // kept until the compile ends, the role copied into its message.
  const std::uint64_t role_size = role.as_string().size();
  const std::uint64_t size = content.size() + role_size;
  ctx_.message_bytes = size > std::numeric_limits<std::uint64_t>::max() - ctx_.message_bytes
                           ? std::numeric_limits<std::uint64_t>::max()
                           : ctx_.message_bytes + size;
  if (ctx_.message_bytes > kMaxMessageBytes) {
    return fail(ctx_, [] {
      return resource_limit("total message content exceeds maximum cumulative size of " +
                            std::to_string(kMaxMessageBytes) + " bytes");
    });
  }
  if (!ctx_.budget.process(role_size) || (ctx_.output_held && !ctx_.output_held->add(size))) {
    return fail_budget(ctx_);
  }
  sink.out.push_back(Message{std::string(role.as_string()), std::string(content)});
  return true;
}

// ---- Conditions ------------------------------------------------------------------------

/// Whether evaluating `expr` may call a function (and so push frames).
bool calls_a_function(const Expr& expr) {
  return expr.kind() == Expr::Kind::Call || expr.kind() == Expr::Kind::QualifiedCall;
}

/// The value of an operand: a bound variable or dot path read in place,
/// anything else evaluated into `computed`.
bool Evaluation::operand(const Expr& expr, Value& computed, const Value*& value) {
  ++search_steps_;
  value = peek(expr);
  if (value != nullptr) return true;
  value = &computed;
  return eval(expr, computed);
}

bool Evaluation::truthy(const Expr& expr, bool& holds) {
  ++search_steps_;
  if (const Value* bound = peek(expr)) {
    holds = is_truthy(*bound);
    return true;
  }
  Value computed;
  if (!eval(expr, computed)) return false;
  holds = is_truthy(computed);
  return true;
}

bool Evaluation::compare(const Expr& left, const Expr& right, std::optional<std::size_t> offset,
                         EqualityOutcome& outcome) {
  Value computed_lhs;
  const Value* lhs = nullptr;
  if (!operand(left, computed_lhs, lhs)) return false;
  // A call on the right may push frames, which may move the bindings the
  // left operand was read from: it is copied out of the scope first.
  if (lhs != &computed_lhs && calls_a_function(right)) {
    computed_lhs = *lhs;
    lhs = &computed_lhs;
  }
  Value computed_rhs;
  const Value* rhs = nullptr;
  if (!operand(right, computed_rhs, rhs)) return false;
  WorkMeter meter(ctx_.budget);
  outcome = values_equal(*lhs, *rhs, meter);
  if (!meter.settle()) return fail_budget(ctx_);
  if (outcome == EqualityOutcome::Incomparable) {
    return fail(ctx_, [&] {
      return type_mismatch_error_at(ctx_.error_name(), ctx_.error_source(), offset,
                                    lhs->kind_name(), rhs->kind_name());
    });
  }
  return true;
}

bool Evaluation::condition(const Condition& condition, std::optional<std::size_t> offset,
                           bool& holds) {
  switch (condition.kind()) {
    case Condition::Kind::Truthy: return truthy(condition.as<Condition::Truthy>()->expr, holds);
    case Condition::Kind::Not:
      if (!truthy(condition.as<Condition::Not>()->expr, holds)) return false;
      holds = !holds;
      return true;
    case Condition::Kind::Eq: {
      const auto& eq = *condition.as<Condition::Eq>();
      EqualityOutcome outcome = EqualityOutcome::Equal;
      if (!compare(eq.left, eq.right, offset, outcome)) return false;
      holds = outcome == EqualityOutcome::Equal;
      return true;
    }
    case Condition::Kind::Ne: {
      const auto& ne = *condition.as<Condition::Ne>();
      EqualityOutcome outcome = EqualityOutcome::Equal;
      if (!compare(ne.left, ne.right, offset, outcome)) return false;
      holds = outcome == EqualityOutcome::Unequal;
      return true;
    }
    case Condition::Kind::And:
      for (const Condition& term : condition.as<Condition::And>()->terms) {
        if (!this->condition(term, offset, holds)) return false;
        if (!holds) return true;
      }
      holds = true;
      return true;
    case Condition::Kind::Or:
      for (const Condition& term : condition.as<Condition::Or>()->terms) {
        if (!this->condition(term, offset, holds)) return false;
        if (holds) return true;
      }
      holds = false;
      return true;
  }
  holds = false;
  return true;
}

// ---- Expressions -----------------------------------------------------------------------

bool Evaluation::eval_variable(std::string_view name, Value& out) {
  if (const Value* value = variable(name)) {
    out = *value;
    return true;
  }
  return fail_undefined_var(ctx_, name);
}

bool Evaluation::eval(const Expr& expr, Value& out) {
  switch (expr.kind()) {
    case Expr::Kind::Variable: return eval_variable(expr.as<Expr::Variable>()->name, out);
    case Expr::Kind::Call: {
      const auto& call = *expr.as<Expr::Call>();
      ArgumentBuffer args(ctx_);
      HeldBytes held(ctx_.budget);
      return eval_args(call.args, 0,
                       discards_argument_segments(ctx_, scope_, call.args, call.name, false),
                       args.values(), held) &&
             this->call(call.name, args, out);
    }
    case Expr::Kind::QualifiedCall: return qualified_call(*expr.as<Expr::QualifiedCall>(), out);
    case Expr::Kind::DotPath: return dot_path(*expr.as<Expr::DotPath>(), out);
    case Expr::Kind::String:
      // A text literal is copied each time it is evaluated.
      if (!ctx_.budget.process(expr.as<Expr::String>()->value.view().size())) {
        return fail_budget(ctx_);
      }
      [[fallthrough]];
    case Expr::Kind::Number:
    case Expr::Kind::Bool:
    case Expr::Kind::Null: out = literal_value(expr); return true;
  }
  out = Value::null();
  return true;
}

[[gnu::noinline]] bool Evaluation::qualified_call(const Expr::QualifiedCall& call, Value& out) {
  ArgumentBuffer args(ctx_);
  HeldBytes held(ctx_.budget);
  if (!eval_args(call.args, 0, discards_argument_segments(ctx_, scope_, call.args, {}, true),
                 args.values(), held, &args.places())) {
    return false;
  }
  // The name is copied into the call's and searched for in the module's.
  search_steps_ += search_steps(0, call.name.size());
  const std::string called = call.ns + "." + call.name;
  const ModuleNamespace* module = scope_module(call.ns);
  if (module == nullptr) return fail_undefined_var(ctx_, call.ns);
  const auto found = module->functions.find(call.name);
  if (found == module->functions.end()) {
    return fail(ctx_, [&] { return make_error(CoreError::UndefinedFn, called); });
  }
  OutputText text(kMaxOutputBytes);
  if (!call_user(*found->second, called, args.places(), text)) return false;
  out = Value::string(text.take());
  return true;
}

[[gnu::noinline]] bool Evaluation::dot_path(const Expr::DotPath& path, Value& out) {
  search_steps_ += path_steps(path);
  const Value* bound = variable(path.root);
  if (bound == nullptr && scope_.lookup_module(path.root) != nullptr) {
    return fail(ctx_, [&] {
      return syntax_error("'" + path.root +
                          "' is an imported module, not a variable — to call a function use {" +
                          path.root + ".func()}");
    });
  }
  const Value* found = walk_fields(bound, path.root, path.fields, &ctx_.failure);
  if (found == nullptr) return false;
  out = *found;
  return true;
}

[[gnu::noinline, gnu::cold]] bool fail_argument_depth(EvalContext& ctx) {
  ctx.failure.emplace(make_error(
      CoreError::Recursion, "argument expression depth exceeds " + std::to_string(kMaxArgDepth)));
  return false;
}

bool Evaluation::eval_arg(const Arg& arg, std::size_t depth, Value& out) {
  switch (arg.kind()) {
    case Arg::Kind::String: {
      const std::string_view text = arg.as<Arg::String>()->value.view();
      if (!ctx_.budget.process(text.size())) return fail_budget(ctx_);
      out = Value::string(std::string(text));
      return true;
    }
    case Arg::Kind::Number: out = Value::number(arg.as<Arg::Number>()->value); return true;
    case Arg::Kind::Bool: out = Value::boolean(arg.as<Arg::Bool>()->value); return true;
    case Arg::Kind::Null: out = Value::null(); return true;
    case Arg::Kind::Variable: return eval_variable(arg.as<Arg::Variable>()->name, out);
    case Arg::Kind::DotPath: {
      const auto& path = *arg.as<Arg::DotPath>();
      const Value* found = walk_fields(variable(path.root), path.root, path.fields, &ctx_.failure);
      if (found == nullptr) return false;
      out = *found;
      return true;
    }
    case Arg::Kind::Call: {
      const auto& call = *arg.as<Arg::Call>();
      const std::size_t nested = depth + 1;
      if (nested > kMaxArgDepth) return fail_argument_depth(ctx_);
      NestingLevels level(ctx_.budget, kArgumentNestingLevels);
      if (!level.entered()) return fail_budget(ctx_);
      ArgumentBuffer args(ctx_);
      HeldBytes held(ctx_.budget);
      return eval_args(call.args, nested,
                       discards_argument_segments(ctx_, scope_, call.args, call.name, false),
                       args.values(), held) &&
             this->call(call.name, args, out);
    }
  }
  out = Value::null();
  return true;
}

/// Evaluates the arguments of one call into `values`. Values computed by
/// calls are held against the budget (through `held`) as long as the call
/// that receives them.
bool Evaluation::eval_args(const ArgList& args, std::size_t depth, bool discard_segments,
                           std::vector<Value>& values, HeldBytes& held,
                           std::vector<const Value*>* places) {
  std::optional<SuppressMapping> suppress;
  if (discard_segments) suppress.emplace(ctx_);
  if (!ctx_.budget.count_steps(args.size())) return fail_budget(ctx_);
  // With room for every argument, no value moves while the list fills.
  values.reserve(args.size());
  if (places) places->reserve(args.size());
  for (const Arg& arg : args) {
    if (const Value* bound = peek(arg)) {
      // A bound variable or dot path is read in place by a `@define` call:
      // its binding is in a frame at or below the current one, which neither
      // the later arguments nor the call change. Anything else copies it.
      if (places) {
        places->push_back(bound);
      } else {
        values.push_back(*bound);
      }
      continue;
    }
    Value& computed = values.emplace_back();
    if (!eval_arg(arg, depth, computed)) return false;
    if (arg.as<Arg::Call>() != nullptr && !held.add(computed.unshared_bytes())) {
      return fail_budget(ctx_);
    }
    if (places) places->push_back(&computed);
  }
  return true;
}

// ---- Calls -----------------------------------------------------------------------------

bool Evaluation::call(std::string_view name, ArgumentBuffer& args, Value& out) {
  if (const SharedFunction* found = scope_function(name)) {
    // The binding holding the function stays in place during the call (see
    // `call_for_output`).
    OutputText text(kMaxOutputBytes);
    if (!call_user(**found, name, args.places_of_values(), text)) return false;
    out = Value::string(text.take());
    return true;
  }
  if (const Builtin* builtin = lookup_builtin(name)) {
    return call_builtin(*builtin, name, args.values(), out);
  }
  return fail(ctx_, [&] { return make_error(CoreError::UndefinedFn, std::string(name)); });
}

/// A builtin call: what it reads and visits, and the bytes of its result, are
/// charged to the budget.
[[gnu::noinline]] bool Evaluation::call_builtin(const Builtin& builtin, std::string_view name,
                                                std::vector<Value>& args, Value& out) {
  if (args.size() < builtin.min_args || args.size() > builtin.max_args) {
    return fail(ctx_, [&] {
      return arity_error(name, std::nullopt, builtin.min_args, builtin.max_args, args.size());
    });
  }
  if (!ctx_.budget.count_steps(1 + std::exchange(search_steps_, 0))) return fail_budget(ctx_);
  {
    WorkMeter meter(ctx_.budget);
    if (!builtin_charge(builtin, args, meter) || !meter.settle()) return fail_budget(ctx_);
  }
  Result<Value> result = builtin.handler(args);
  if (!result) return fail_from(ctx_, result);
  out = std::move(*result);
  return ctx_.budget.process(out.unshared_bytes()) || fail_budget(ctx_);
}

[[gnu::noinline, gnu::cold]] bool fail_call_entry(EvalContext& ctx, const FunctionDef& function,
                                                  std::string_view called, std::size_t given) {
  const auto& stack = ctx.call_stack;
  if (std::find(stack.begin(), stack.end(), called) != stack.end()) {
    ctx.failure.emplace(make_error(CoreError::Recursion, std::string(called)));
  } else if (stack.size() >= kMaxDefineCallDepth) {
    ctx.failure.emplace(make_error(
        CoreError::Recursion,
        std::string(called) + " (call depth exceeds " + std::to_string(kMaxDefineCallDepth) + ")"));
  } else {
    const std::size_t required = count_required_params(function.params);
    ctx.failure.emplace(arity_error(called, format_signature(called, function.params), required,
                                    function.params.size(), given));
  }
  return false;
}

/// Binds into a call's frame the parameters given no argument, to their
/// defaults; the given ones are read from the arguments until a frame is
/// pushed above (see `bind_pending`). The caller has checked the argument
/// count; defaults are literals, as the parser accepts nothing else there.
/// Each default bound is a render step, like an argument, and the bytes of
/// a text default are copied.
bool Evaluation::bind_defaults(const FunctionDef& fn, std::size_t given) {
  if (given < fn.params.size() && !ctx_.budget.count_steps(fn.params.size() - given)) {
    return fail_budget(ctx_);
  }
  for (std::size_t i = given; i < fn.params.size(); ++i) {
    const DefineParam& param = fn.params[i];
    if (!param.default_value) {
      internal_fault("parameter '" + param.name + "' has no argument and no default");
    } else if (!param.default_value->is_literal()) {
      internal_fault("parameter '" + param.name + "' has a default that is not a literal");
    }
    if (const auto* text = param.default_value->as<Expr::String>();
        text != nullptr && !ctx_.budget.process(text->value.view().size())) {
      return fail_budget(ctx_);
    }
    scope_.set_var(param.name, literal_value(*param.default_value));
  }
  return true;
}

/// Whether `name` is among the calls in progress (a recursive call).
bool is_running(const std::vector<std::string_view>& call_stack, std::string_view name) {
  for (const std::string_view running : call_stack) {
    if (same_short_text(running, name)) return true;
  }
  return false;
}

bool Evaluation::call_user(const FunctionDef& fn, std::string_view called,
                           std::span<const Value* const> args, OutputText& out) {
  ctx_.function_mapped = false;
  const auto& stack = ctx_.call_stack;
  if (stack.size() >= kMaxDefineCallDepth || args.size() > fn.params.size() ||
      is_running(stack, called) ||
      (args.size() < fn.params.size() && args.size() < count_required_params(fn.params))) {
    return fail_call_entry(ctx_, fn, called, args.size());
  }
  if (!ctx_.budget.count_define_call()) return fail_budget(ctx_);
  NestingLevels level(ctx_.budget, kCallNestingLevels);
  if (!level.entered()) return fail_budget(ctx_);

  bind_pending();
  FramePush frame(scope_, fn);  // the frame sees the function's captured names
  if (!bind_defaults(fn, args.size())) return false;
  CallSlot parameters(call_parameters_, fn, args, scope_.depth(), call_state_, last_call_state_);

  OutputText& body = body_buffer(stack.size());
  bool mapped = false;
  std::size_t first_segment = 0;
  std::uint32_t base = 0;
  {
    HeldBytes body_held(ctx_.budget);
    CallGuard guard(ctx_, fn, called, body_held);
    if (!render(fn.body, body)) return false;
    mapped = guard.mapped();
    first_segment = guard.first_segment();
    base = guard.base();
  }

  std::string_view trimmed;
  if (!trim_body(body, trimmed)) return false;
  if (mapped) {
    const std::size_t lead = static_cast<std::size_t>(trimmed.data() - body.data());
    const std::size_t trail = body.size() - lead - trimmed.size();
    MapBuilder& builder = *ctx_.map_builder;
    builder.trim_since(first_segment, base, saturate32(lead), saturate32(body.size()),
                       saturate32(trail));
    builder.gen_base = saturate32(std::uint64_t{base} + trimmed.size());
    ctx_.function_mapped = true;
  }
  out.append(trimmed);
  // A large body's buffer is let go rather than kept for the next call.
  if (body.capacity() > kMaxKeptBufferBytes) body.release();
  return true;
}

bool Evaluation::trim(std::string_view text, std::string_view& kept) {
  return trim_charged(ctx_.budget, text, kept) || fail_budget(ctx_);
}

/// Charges the text of a body rendered anew for each call or message, kept
/// or not (a condition or an argument may throw a call's text away, and
/// trimming may leave none of it), with the trim's own charge.
bool Evaluation::trim_body(const OutputText& body, std::string_view& kept) {
  return trim_charged(ctx_.budget, body.view(), kept, body.size()) || fail_budget(ctx_);
}

OutputText& Evaluation::body_buffer(std::size_t depth) {
  std::vector<OutputText>& buffers = ctx_.body_buffers;
  // Room for every depth up front, so that no buffer moves while in use.
  if (buffers.empty()) buffers.reserve(kMaxDefineCallDepth);
  if (depth >= kMaxDefineCallDepth) internal_fault("a call deeper than the call-depth limit");
  while (buffers.size() <= depth) buffers.emplace_back(kMaxOutputBytes);
  OutputText& body = buffers[depth];
  body.clear();
  return body;
}

/// An output buffer sized for the body's own top-level text, which every
/// rendering writes at least once; loops and calls grow it further.
OutputText output_buffer(NodePieces pieces) {
  std::size_t text_bytes = 0;
  for (const NodePiece& piece : pieces) {
    for (const Node& node : piece.nodes) {
      if (const auto* text = node.as<Node::Text>()) text_bytes += text->text.size();
    }
  }
  OutputText out(kMaxOutputBytes);
  out.reserve(std::min(text_bytes, kMaxOutputBytes) + 1);
  return out;
}

/// Appends the messages of the pieces' nodes to `out`. The messages are
/// held against the budget while the rendering lasts.
Result<void> collect_entry(NodePieces pieces, Scope& scope, EvalContext& ctx,
                           std::vector<Message>& out) {
  MessageSink sink{out};
  HeldBytes held(ctx.budget);
  HeldBytes* const saved = std::exchange(ctx.output_held, &held);
  const bool collected = Evaluation(scope, ctx).collect(pieces, sink);
  ctx.output_held = saved;
  if (!collected) return Unexpected(take_failure(ctx));
  return ok();
}

/// Renders the pieces' nodes as the text of an entry operation: its growth
/// is held against the budget while it renders.
Result<std::string> render_entry(NodePieces pieces, Scope& scope, EvalContext& ctx) {
  OutputText out = output_buffer(pieces);
  HeldBytes held(ctx.budget);
  HeldBytes* const saved = std::exchange(ctx.output_held, &held);
  const bool rendered = Evaluation(scope, ctx).render(pieces, out);
  ctx.output_held = saved;
  if (!rendered) return Unexpected(take_failure(ctx));
  return out.take();
}

}  // namespace

// ---- EvalContext ----------------------------------------------------------------

namespace {

/// Entry `index` of one of the map builder's per-source lists; empty when
/// the list has no such entry.
std::string_view entry_or_empty(const std::vector<std::string>& entries, std::size_t index) {
  return index < entries.size() ? std::string_view(entries[index]) : std::string_view();
}

}  // namespace

std::string_view EvalContext::error_name() const {
  if (origin_override) return *origin_override->display_name;
  if (location_source && map_builder) {
    return entry_or_empty(map_builder->display_names, *location_source);
  }
  return file_name;
}

SourceView EvalContext::error_source() const {
  if (origin_override) return *origin_override->source;
  if (location_source && map_builder) return map_builder->content(*location_source);
  return source;
}

void EvalContext::warn(std::string text) {
  if (warnings.size() < kMaxRendererWarnings) warnings.push_back(std::move(text));
}

// ---- Entry operations -------------------------------------------------------------

Result<std::string> evaluate(NodePieces pieces, Scope& scope, std::vector<std::string>& warnings,
                             CompileBudget& budget) {
  EvalContext ctx(warnings, budget);
  return render_entry(pieces, scope, ctx);
}

Result<std::string> evaluate(std::span<const Node> nodes, Scope& scope,
                             std::vector<std::string>& warnings, std::string_view name,
                             const SourceView& source, CompileBudget& budget) {
  const NodePiece whole[] = {{nodes, name, source}};
  return evaluate(whole, scope, warnings, budget);
}

Result<std::string> evaluate(std::span<const Node> nodes, Scope& scope,
                             std::vector<std::string>& warnings, std::string_view name,
                             const SourceView& source) {
  CompileBudget budget;
  return evaluate(nodes, scope, warnings, name, source, budget);
}

Result<MappedRender> evaluate_with_map(std::span<const Node> nodes, Scope& scope,
                                       std::vector<std::string>& warnings, MapBuilder builder,
                                       CompileBudget& budget, std::uint64_t message_bytes) {
  EvalContext ctx(warnings, budget);
  ctx.location_source = builder.current_source;
  ctx.map_builder = std::move(builder);
  ctx.message_bytes = message_bytes;
  // Errors are located by the builder's source; the piece names none.
  const NodePiece whole[] = {{nodes, {}, {}}};
  Result<std::string> out = render_entry(whole, scope, ctx);
  if (!out) return Unexpected(std::move(out.error()));
  if (!ctx.map_builder) internal_fault("the map builder of a mapped rendering is gone");
  return MappedRender{std::move(*out), std::move(*ctx.map_builder), budget.loop_iterations(),
                      ctx.message_bytes};
}

Result<MappedRender> evaluate_with_map_fresh(std::span<const Node> nodes, Scope& scope,
                                             std::vector<std::string>& warnings, MapBuilder builder,
                                             CompileBudget& budget) {
  return evaluate_with_map(nodes, scope, warnings, std::move(builder), budget, 0);
}

Result<MappedRender> evaluate_with_map_fresh(std::span<const Node> nodes, Scope& scope,
                                             std::vector<std::string>& warnings,
                                             MapBuilder builder) {
  CompileBudget budget;
  return evaluate_with_map_fresh(nodes, scope, warnings, std::move(builder), budget);
}

Result<std::vector<Message>> evaluate_messages(NodePieces pieces, Scope& scope,
                                               std::vector<std::string>& warnings,
                                               CompileBudget& budget) {
  EvalContext ctx(warnings, budget);
  std::vector<Message> messages;
  KYM_TRY(collect_entry(pieces, scope, ctx, messages));
  return messages;
}

Result<std::vector<Message>> evaluate_messages(std::span<const Node> nodes, Scope& scope,
                                               std::vector<std::string>& warnings,
                                               std::string_view name, const SourceView& source) {
  CompileBudget budget;
  const NodePiece whole[] = {{nodes, name, source}};
  return evaluate_messages(whole, scope, warnings, budget);
}

// ---- Expressions and dot paths ---------------------------------------------------

Result<Value> evaluate_expr(const Expr& expr, Scope& scope, EvalContext& ctx) {
  Value value;
  if (!Evaluation(scope, ctx).eval(expr, value)) return Unexpected(take_failure(ctx));
  return value;
}

Result<Value> resolve_dot_path(std::string_view root, const AstArray<AstText>& fields,
                               const Scope& scope) {
  std::optional<CoreError> error;
  const Value* found = walk_fields(scope.lookup_var(root), root, fields, &error);
  if (found == nullptr) return Unexpected(std::move(*error));
  return *found;
}

std::string join_path_prefix(std::string_view root, const AstArray<AstText>& fields,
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

}  // namespace kym
