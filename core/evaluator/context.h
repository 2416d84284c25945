// The renderer's own state: the context of one rendering and the limits
// that only the renderer checks. Shared by the renderer's sources and its
// tests; nothing else includes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/ast.h"
#include "core/budget.h"
#include "core/error.h"
#include "core/evaluator/output_text.h"
#include "core/scope.h"
#include "core/sourcemap.h"
#include "core/value.h"

namespace kym {

/// Most nested `@define` calls.
inline constexpr std::size_t kMaxDefineCallDepth = 128;
/// Deepest nesting of calls inside call arguments.
inline constexpr std::size_t kMaxArgDepth = 128;
/// The renderer adds warnings only while the list is shorter than this.
inline constexpr std::size_t kMaxRendererWarnings = 1000;
/// Most messages one messages-mode rendering may produce.
inline constexpr std::size_t kMaxMessages = 10000;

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
  SourceView source;
  std::uint64_t message_bytes = 0;
  /// The origin of the `@define` body being rendered, which locates errors
  /// instead of the rendering's own source; null outside calls.
  const FunctionOrigin* origin_override = nullptr;
  bool function_mapped = false;

  /// The display name and source that located errors use now.
  std::string_view error_name() const;
  SourceView error_source() const;
  /// Appends a renderer warning while the list holds fewer than the maximum.
  void warn(std::string text);
  /// Whether `warn` would keep a warning now.
  bool wants_warning() const { return warnings.size() < kMaxRendererWarnings; }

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

  /// The arguments of one call: the values computed for it and, for a
  /// `@define` call, where the value of each argument is (a binding read in
  /// place, or one of `values`).
  struct Arguments {
    std::vector<Value> values;
    std::vector<const Value*> places;
  };
  /// Buffers reused by every call at one depth, each staying in place while
  /// deeper ones are added: the text of a `@define` body by call depth (room
  /// for every depth is made at once), the arguments of a call by
  /// argument-list depth.
  std::vector<OutputText> body_buffers;
  /// Where a value of a rarely written kind is given its text first.
  std::string scratch;
  std::vector<std::unique_ptr<Arguments>> argument_buffers;
  std::size_t argument_depth = 0;
};

/// The value of an expression at render time.
Result<Value> evaluate_expr(const Expr& expr, Scope& scope, EvalContext& ctx);

}  // namespace kym
