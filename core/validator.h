// The static check of a template body before it is rendered.
//
// `validate_nodes` walks a body once, evaluating nothing, and verifies that
// every variable, function and import alias it names resolves in the module's
// scope and that every call has an acceptable number of arguments; a `@for`
// over a variable is also refused when the variable's current value cannot be
// iterated that way. Loop variables and `@define` parameters are bound to
// placeholders while their bodies are checked. Errors are located in the
// module's source, so a wrong template is reported at the line that is wrong.
// Every frame the check pushes is popped again; the module's own bindings are
// never changed.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "core/ast.h"
#include "core/error.h"
#include "core/scope.h"

namespace kym {

/// Deepest nesting of call argument lists the check walks.
inline constexpr std::size_t kMaxArgValidationDepth = 64;

/// Checks `nodes` against `scope`; `name` and `source` locate the errors.
Result<void> validate_nodes(std::span<const Node> nodes, Scope& scope, std::string_view name,
                            const SourceView& source);

/// Checks one expression, located at `offset` with `length`.
Result<void> validate_expr(const Expr& expr, Scope& scope, std::string_view name,
                           const SourceView& source, std::size_t offset, std::size_t length);

}  // namespace kym
