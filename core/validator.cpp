// The static check of a body: names, call targets and argument counts, and
// the iterables of `@for`, each error located in the module's source.
#include "core/validator.h"

#include <string>

#include "core/builtins.h"
#include "core/evaluator.h"

namespace kym {
namespace {

/// Checks the operands of a condition, located at the directive's offset.
Result<void> validate_condition(const Condition& condition, Scope& scope, std::string_view name,
                                const SourceView& source, std::size_t offset);
/// Checks that `function` exists (a `@define` function, else a builtin) and
/// accepts `count` arguments.
Result<void> validate_call_target(std::string_view function, std::size_t count, Scope& scope,
                                  std::string_view name, const SourceView& source,
                                  std::size_t offset, std::size_t length);
/// Checks the names used in call arguments, nested `depth` levels deep.
Result<void> validate_call_arguments(const ArgList& args, Scope& scope, std::string_view name,
                                     const SourceView& source, std::size_t offset,
                                     std::size_t depth);

/// What a loop variable or a parameter is bound to while a body is checked.
Value placeholder() { return Value::array(ValueArray{}); }

/// The source the errors of one check are located in.
struct Where {
  // Display name of the module, passed to every error so the report names it.
  std::string_view name;
  SourceView source;

  // Builds an error of any kind at `offset`, underlining `length` bytes of `source`.
  CoreError at(CoreError::Kind kind, std::string message, std::size_t offset,
               std::size_t length) const {
    return make_error_at(kind, std::move(message), name, source, offset, length);
  }
  CoreError undefined_var(std::string_view var, std::size_t offset, std::size_t length) const {
    return undefined_var_error_at(var, name, source, offset, length);
  }
};

/// The name whose length locates a condition operand or a loop iterable.
std::string_view operand_name(const Expr& expr) {
  // For a dot path only the root counts, so in `user.name` the length covers `user`. Literals and
  // other expressions give an empty name, hence length 0.
  if (const auto* v = expr.as<Expr::Variable>()) return v->name;
  if (const auto* c = expr.as<Expr::Call>()) return c->name;
  if (const auto* q = expr.as<Expr::QualifiedCall>()) return q->name;
  if (const auto* d = expr.as<Expr::DotPath>()) return d->root;
  return {};
}

// Condition operands have no offsets of their own: each is located at the directive's offset with
// the length of its name. Literals need no check.
Result<void> validate_operand(const Expr& expr, Scope& scope, const Where& where,
                              std::size_t offset) {
  if (expr.is_literal()) return ok();
  return validate_expr(expr, scope, where.name, where.source, offset, operand_name(expr).size());
}

Result<void> validate_for(const Node::For& node, Scope& scope, const Where& where) {
  const Expr& iterable = node.iterable;
  // A plain variable is checked against its current value in scope, not just its name. With a key
  // variable, any bound value passes here.
  if (const auto* var = iterable.as<Expr::Variable>()) {
    const Value* value = scope.lookup_var(var->name);
    const std::size_t length = var->name.size();
    if (value == nullptr) return Unexpected(where.undefined_var(var->name, node.offset, length));
    if (!node.key_var && value->is_object()) {
      return Unexpected(where.at(CoreError::Syntax,
                                 "cannot iterate over object '" + var->name +
                                     "' with a single variable — use @for key, value in " +
                                     var->name + ": to iterate over an object's entries",
                                 node.offset, length));
    }
    // The message is only the value's kind name; for example, `@for x in count:` with a number
    // bound gives a TypeError reading "number".
    if (!node.key_var && !value->is_array()) {
      return Unexpected(
          where.at(CoreError::TypeError, std::string(value->kind_name()), node.offset, length));
    }
  } else if (const auto* path = iterable.as<Expr::DotPath>()) {
    // Only the root of a dot path must be bound; the path itself is not followed.
    if (scope.lookup_var(path->root) == nullptr) {
      return Unexpected(where.undefined_var(path->root, node.offset, path->root.size()));
    }
  } else if (iterable.is_literal()) {
    // The parser refuses literal iterables, so reaching this branch is an internal fault, not a
    // template error.
    internal_fault("literal value used as @for iterable: the parser refuses it");
  } else {
    // Calls and qualified calls are checked as expressions, underlined with the callee's name.
    KYM_TRY(validate_expr(iterable, scope, where.name, where.source, node.offset,
                          operand_name(iterable).size()));
  }

  // The frame is popped when this function returns, so the placeholders never outlive the loop
  // body. Because the placeholder is an empty array, a nested single-variable `@for` over the loop
  // variable passes the array check.
  const FramePush frame(scope);
  if (node.key_var) scope.set_var(*node.key_var, placeholder());
  scope.set_var(node.var, placeholder());
  return validate_nodes(node.body, scope, where.name, where.source);
}

Result<void> validate_node(const Node& node, Scope& scope, const Where& where) {
  switch (node.kind()) {
    case Node::Kind::Text:
    case Node::Kind::EscapedBrace:
    case Node::Kind::Import:
    // Imports and exports are not checked here.
    case Node::Kind::Export: return ok();
    case Node::Kind::Interpolation: {
      const auto& n = *node.as<Node::Interpolation>();
      return validate_expr(n.expr, scope, where.name, where.source, n.offset, n.length);
    }
    case Node::Kind::If: {
      const auto& n = *node.as<Node::If>();
      // Checked in source order: condition, then body, for each branch. The first error stops the
      // walk.
      KYM_TRY(validate_condition(n.condition, scope, where.name, where.source, n.offset));
      KYM_TRY(validate_nodes(n.then_body, scope, where.name, where.source));
      for (const ElseIfBranch& branch : n.elseifs) {
        KYM_TRY(
            validate_condition(branch.condition, scope, where.name, where.source, branch.offset));
        KYM_TRY(validate_nodes(branch.body, scope, where.name, where.source));
      }
      if (n.else_body) return validate_nodes(*n.else_body, scope, where.name, where.source);
      return ok();
    }
    case Node::Kind::For: return validate_for(*node.as<Node::For>(), scope, where);
    // Parameters are bound to placeholders in their own frame, so the body is checked once, where
    // the function is defined.
    case Node::Kind::Define: {
      const auto& n = *node.as<Node::Define>();
      const FramePush frame(scope);
      for (const DefineParam& param : n.params) scope.set_var(param.name, placeholder());
      return validate_nodes(n.body, scope, where.name, where.source);
    }
    case Node::Kind::Include: {
      const auto& n = *node.as<Node::Include>();
      // An include needs only that its alias names a module in scope; a missing one is reported as
      // an undefined variable.
      if (scope.lookup_module(n.alias) == nullptr) {
        return Unexpected(where.undefined_var(n.alias, n.offset, n.alias.size()));
      }
      return ok();
    }
    case Node::Kind::Message: {
      const auto& n = *node.as<Node::Message>();
      // A string literal role needs no check. Any other role expression is located at the
      // directive with length 0.
      if (!n.role.as<Expr::String>()) {
        KYM_TRY(validate_expr(n.role, scope, where.name, where.source, n.offset, 0));
      }
      return validate_nodes(n.body, scope, where.name, where.source);
    }
    case Node::Kind::Block:
      return validate_nodes(node.as<Node::Block>()->body, scope, where.name, where.source);
  }
  // Reached only by a kind value none of the cases name.
  return ok();
}

}  // namespace

// Checks the nodes in order and returns the first error; an empty span is accepted.
Result<void> validate_nodes(std::span<const Node> nodes, Scope& scope, std::string_view name,
                            const SourceView& source) {
  const Where where{name, source};
  for (const Node& node : nodes) KYM_TRY(validate_node(node, scope, where));
  return ok();
}

namespace {

// `And` and `Or` recurse into each term, and every term is located at the same directive offset.
Result<void> validate_condition(const Condition& condition, Scope& scope, std::string_view name,
                                const SourceView& source, std::size_t offset) {
  const Where where{name, source};
  switch (condition.kind()) {
    case Condition::Kind::Truthy:
      return validate_operand(condition.as<Condition::Truthy>()->expr, scope, where, offset);
    case Condition::Kind::Not:
      return validate_operand(condition.as<Condition::Not>()->expr, scope, where, offset);
    case Condition::Kind::Eq: {
      const auto& c = *condition.as<Condition::Eq>();
      KYM_TRY(validate_operand(c.left, scope, where, offset));
      return validate_operand(c.right, scope, where, offset);
    }
    case Condition::Kind::Ne: {
      const auto& c = *condition.as<Condition::Ne>();
      KYM_TRY(validate_operand(c.left, scope, where, offset));
      return validate_operand(c.right, scope, where, offset);
    }
    case Condition::Kind::And:
      for (const Condition& term : condition.as<Condition::And>()->terms) {
        KYM_TRY(validate_condition(term, scope, name, source, offset));
      }
      return ok();
    case Condition::Kind::Or:
      for (const Condition& term : condition.as<Condition::Or>()->terms) {
        KYM_TRY(validate_condition(term, scope, name, source, offset));
      }
      return ok();
  }
  return ok();
}

}  // namespace

Result<void> validate_expr(const Expr& expr, Scope& scope, std::string_view name,
                           const SourceView& source, std::size_t offset, std::size_t length) {
  const Where where{name, source};
  // Variables and dot paths are underlined with their own name's length, ignoring `length`.
  if (const auto* var = expr.as<Expr::Variable>()) {
    if (scope.lookup_var(var->name) == nullptr) {
      return Unexpected(where.undefined_var(var->name, offset, var->name.size()));
    }
    return ok();
  }
  if (const auto* path = expr.as<Expr::DotPath>()) {
    if (scope.lookup_var(path->root) == nullptr) {
      return Unexpected(where.undefined_var(path->root, offset, path->root.size()));
    }
    return ok();
  }
  // The target and its argument count are checked first, then the argument names, starting at
  // depth 0.
  if (const auto* call = expr.as<Expr::Call>()) {
    KYM_TRY(
        validate_call_target(call->name, call->args.size(), scope, name, source, offset, length));
    return validate_call_arguments(call->args, scope, name, source, offset, 0);
  }
  if (const auto* call = expr.as<Expr::QualifiedCall>()) {
    // An unknown namespace is reported as an undefined variable spanning `length`. Errors name the
    // call as "ns.name".
    const ModuleNamespace* module = scope.lookup_module(call->ns);
    if (module == nullptr) return Unexpected(where.undefined_var(call->ns, offset, length));
    const std::string called = call->ns + "." + call->name;
    const auto found = module->functions.find(call->name);
    if (found == module->functions.end()) {
      return Unexpected(where.at(CoreError::UndefinedFn, called, offset, length));
    }
    const FunctionDef& function = *found->second;
    const std::size_t required = count_required_params(function.params);
    const std::size_t total = function.params.size();
    const std::size_t count = call->args.size();
    // The count must lie between the required and total parameter counts. For example, with 1
    // required of 3 parameters, 1 to 3 arguments pass, while 0 or 4 give an arity error showing
    // the signature.
    if (count < required || count > total) {
      return Unexpected(arity_error_at(called, format_signature(called, function.params), required,
                                       total, count, name, source, offset, length));
    }
    // Argument names resolve in the calling scope, not in the module.
    return validate_call_arguments(call->args, scope, name, source, offset, 0);
  }
  return ok();
}

namespace {

Result<void> validate_call_target(std::string_view function, std::size_t count, Scope& scope,
                                  std::string_view name, const SourceView& source,
                                  std::size_t offset, std::size_t length) {
  // A `@define` function in scope wins over a builtin of the same name.
  if (const SharedFunction* found = scope.lookup_function(function)) {
    const auto& params = (*found)->params;
    const std::size_t required = count_required_params(params);
    if (count < required || count > params.size()) {
      return Unexpected(arity_error_at(function, format_signature(function, params), required,
                                       params.size(), count, name, source, offset, length));
    }
    return ok();
  }
  if (const Builtin* builtin = lookup_builtin(function)) {
    if (count < builtin->min_args || count > builtin->max_args) {
      // Builtins carry only minimum and maximum counts, so no signature text is given.
      return Unexpected(arity_error_at(function, std::nullopt, builtin->min_args, builtin->max_args,
                                       count, name, source, offset, length));
    }
    return ok();
  }
  // Neither a defined function nor a builtin: an undefined function, located like the call.
  return Unexpected(
      make_error_at(CoreError::UndefinedFn, std::string(function), name, source, offset, length));
}

Result<void> validate_call_arguments(const ArgList& args, Scope& scope, std::string_view name,
                                     const SourceView& source, std::size_t offset,
                                     std::size_t depth) {
  // Top-level arguments are at depth 0, so the limit of 64 fails at depth 65. This error carries
  // no source location, unlike the others.
  if (depth > kMaxArgValidationDepth) {
    return Unexpected(syntax_error("nested argument validation depth exceeded"));
  }
  const Where where{name, source};
  for (const Arg& arg : args) {
    // Literal arguments need nothing. Variables and dot paths must resolve in scope.
    if (const auto* var = arg.as<Arg::Variable>()) {
      if (scope.lookup_var(var->name) == nullptr) {
        return Unexpected(where.undefined_var(var->name, offset, var->name.size()));
      }
    } else if (const auto* path = arg.as<Arg::DotPath>()) {
      if (scope.lookup_var(path->root) == nullptr) {
        return Unexpected(where.undefined_var(path->root, offset, path->root.size()));
      }
    } else if (const auto* call = arg.as<Arg::Call>()) {
      // A nested call is located at the outer offset but underlined with its own name's length,
      // then its arguments are checked one level deeper.
      KYM_TRY(validate_call_target(call->name, call->args.size(), scope, name, source, offset,
                                   call->name.size()));
      KYM_TRY(validate_call_arguments(call->args, scope, name, source, offset, depth + 1));
    }
  }
  return ok();
}

}  // namespace
}  // namespace kym
