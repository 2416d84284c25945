// Rule "unreachable-branch": `@if`/`@elseif` conditions whose outcome is
// fixed, and `@elseif` conditions that repeat an earlier branch's.
//
// A condition counts as constant only when it is, as a whole, == or != of
// two literals; literals compare as trees do (numbers by bit pattern, values
// of different kinds unequal), so the verdict never depends on evaluation.
// Anything combined with &&, || or ! is left alone, since reasoning about
// it would mean evaluating it.
//
// Each `@elseif` is tested against every condition before it. Conditions
// are trees (up to 16 leaves, calls nested dozens of levels), so comparing
// them pair by pair could cost hundreds of whole-tree walks per branch; a
// structural hash of each condition, computed once, lets only conditions
// that may be equal reach the full comparison.
#include <bit>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/lint/rules.h"
#include "core/lint/rules/child_bodies.h"
#include "core/lint/rules/directive_words.h"
#include "core/parser.h"

namespace kym {

namespace {

using Removals = std::optional<std::vector<LineRemoval>>;

Diagnostic unreachable_branch_diagnostic(Severity severity, std::string_view file,
                                         std::string message, std::string help, std::size_t offset,
                                         std::size_t length, Removals removals) {
  return make_diagnostic(kUnreachableBranchRule, severity, std::move(message), std::move(help),
                         file, offset, length, std::move(removals));
}

/// The fixed outcome of a top-level comparison of two literals, if any.
std::optional<bool> constant_value(const Condition& condition) {
  if (const auto* eq = condition.as<Condition::Eq>()) {
    if (eq->left.is_literal() && eq->right.is_literal()) return expr_eq(eq->left, eq->right);
  } else if (const auto* ne = condition.as<Condition::Ne>()) {
    if (ne->left.is_literal() && ne->right.is_literal()) return !expr_eq(ne->left, ne->right);
  }
  return std::nullopt;
}

// ---- Structural hashes ------------------------------------------------------
//
// Equal by `condition_eq` implies equal hash: every field the comparison
// reads is mixed in, with each kind and list length, and nothing else.

std::uint64_t mix(std::uint64_t hash, std::uint64_t value) {
  hash ^= value + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2);
  hash ^= hash >> 31;
  return hash * 0xbf58476d1ce4e5b9ULL;
}

std::uint64_t mix_text(std::uint64_t hash, std::string_view text) {
  return mix(mix(hash, text.size()), std::hash<std::string_view>{}(text));
}

std::uint64_t mix_number(std::uint64_t hash, double value) {
  return mix(hash, std::bit_cast<std::uint64_t>(value));
}

std::uint64_t arg_hash(const Arg& arg);

std::uint64_t args_hash(std::uint64_t hash, const ArgList& args) {
  hash = mix(hash, args.size());
  for (const Arg& arg : args) hash = mix(hash, arg_hash(arg));
  return hash;
}

std::uint64_t path_hash(std::uint64_t hash, std::string_view root,
                        const AstArray<AstText>& fields) {
  hash = mix(mix_text(hash, root), fields.size());
  for (const AstText& field : fields) hash = mix_text(hash, field);
  return hash;
}

std::uint64_t arg_hash(const Arg& arg) {
  const std::uint64_t hash = mix(0, static_cast<std::uint64_t>(arg.kind()));
  switch (arg.kind()) {
    case Arg::Kind::String: return mix_text(hash, arg.as<Arg::String>()->value);
    case Arg::Kind::Number: return mix_number(hash, arg.as<Arg::Number>()->value);
    case Arg::Kind::Bool: return mix(hash, arg.as<Arg::Bool>()->value ? 1 : 0);
    case Arg::Kind::Null: return hash;
    case Arg::Kind::Variable: return mix_text(hash, arg.as<Arg::Variable>()->name);
    case Arg::Kind::Call: {
      const auto& call = *arg.as<Arg::Call>();
      return args_hash(mix_text(hash, call.name), call.args);
    }
    case Arg::Kind::DotPath: {
      const auto& path = *arg.as<Arg::DotPath>();
      return path_hash(hash, path.root, path.fields);
    }
  }
  return hash;
}

std::uint64_t expr_hash(const Expr& expr) {
  const std::uint64_t hash = mix(1, static_cast<std::uint64_t>(expr.kind()));
  switch (expr.kind()) {
    case Expr::Kind::Variable: return mix_text(hash, expr.as<Expr::Variable>()->name);
    case Expr::Kind::Call: {
      const auto& call = *expr.as<Expr::Call>();
      return args_hash(mix_text(hash, call.name), call.args);
    }
    case Expr::Kind::QualifiedCall: {
      const auto& call = *expr.as<Expr::QualifiedCall>();
      return args_hash(mix_text(mix_text(hash, call.ns), call.name), call.args);
    }
    case Expr::Kind::DotPath: {
      const auto& path = *expr.as<Expr::DotPath>();
      return path_hash(hash, path.root, path.fields);
    }
    case Expr::Kind::String: return mix_text(hash, expr.as<Expr::String>()->value);
    case Expr::Kind::Number: return mix_number(hash, expr.as<Expr::Number>()->value);
    case Expr::Kind::Bool: return mix(hash, expr.as<Expr::Bool>()->value ? 1 : 0);
    case Expr::Kind::Null: return hash;
  }
  return hash;
}

std::uint64_t condition_hash(const Condition& condition) {
  const std::uint64_t hash = mix(2, static_cast<std::uint64_t>(condition.kind()));
  switch (condition.kind()) {
    case Condition::Kind::Truthy:
      return mix(hash, expr_hash(condition.as<Condition::Truthy>()->expr));
    case Condition::Kind::Not: return mix(hash, expr_hash(condition.as<Condition::Not>()->expr));
    case Condition::Kind::Eq: {
      const auto& eq = *condition.as<Condition::Eq>();
      return mix(mix(hash, expr_hash(eq.left)), expr_hash(eq.right));
    }
    case Condition::Kind::Ne: {
      const auto& ne = *condition.as<Condition::Ne>();
      return mix(mix(hash, expr_hash(ne.left)), expr_hash(ne.right));
    }
    case Condition::Kind::And:
    case Condition::Kind::Or: {
      const auto& terms = condition.kind() == Condition::Kind::And
                              ? condition.as<Condition::And>()->terms
                              : condition.as<Condition::Or>()->terms;
      std::uint64_t out = mix(hash, terms.size());
      for (const Condition& term : terms) out = mix(out, condition_hash(term));
      return out;
    }
  }
  return hash;
}

/// The conditions tested so far in one `@if`, filed by structural hash.
/// Only conditions unequal to all others are kept: by transitivity the one
/// kept answers for every condition equal to it.
class SeenConditions {
 public:
  /// Whether a condition equal to `condition` (of hash `hash`) was added.
  bool contains(const Condition& condition, std::uint64_t hash) const {
    const auto [first, last] = by_hash_.equal_range(hash);
    for (auto it = first; it != last; ++it) {
      if (condition_eq(condition, *it->second)) return true;
    }
    return false;
  }

  /// Adds `condition`, which `contains` has just denied.
  void add(const Condition& condition, std::uint64_t hash) { by_hash_.emplace(hash, &condition); }

 private:
  std::unordered_multimap<std::uint64_t, const Condition*> by_hash_;
};

/// Judges the branches of one `@if` at a time, pushing what it finds.
struct BranchChecker {
  std::string_view file;
  Severity severity;
  DiagnosticSink& sink;

  // Each returns false once the sink has refused a finding.

  bool check_unreachable_if(const Node::If& node) {
    return check_if_condition(node) && check_elseif_conditions(node);
  }

  bool check_if_condition(const Node::If& node) {
    const std::optional<bool> value = constant_value(node.condition);
    if (!value) return true;
    const bool has_elseif = !node.elseifs.empty();
    const std::size_t end = node.end_offset;
    if (!*value) {
      // Dead then-body: delete the `@if` through the then-body, or the whole
      // block when nothing else is there; with an `@else` alone, keep its
      // body and drop its `@else` and `@end` lines. With `@elseif` branches
      // deleting lines would leave the first `@elseif` without its `@if`, so
      // no removal is offered.
      Removals removals;
      if (!has_elseif) {
        if (!node.else_body) {
          removals = std::vector{LineRemoval{node.offset, end, true}};
        } else {
          removals = std::vector{LineRemoval{node.offset, node.else_offset.value_or(end), true},
                                 LineRemoval{end, end, true}};
        }
      }
      return sink.push(unreachable_branch_diagnostic(
          severity, file, "@if condition is always false \u2014 the then-body is dead code.",
          "Replace the constant condition with a variable or remove the dead branch.", node.offset,
          lint::kIfLength, std::move(removals)));
    }
    if (!has_elseif && !node.else_body) return true;
    // Always true: keep the then-body, drop the `@if` line and everything
    // from the first later branch through the `@end`.
    const std::size_t first_later =
        has_elseif ? node.elseifs.front().offset : node.else_offset.value_or(end);
    return sink.push(unreachable_branch_diagnostic(
        severity, file,
        "@if condition is always true \u2014 @elseif/@else branches are unreachable.",
        "Replace the constant condition with a variable or remove later branches.", node.offset,
        lint::kIfLength,
        std::vector{LineRemoval{node.offset, node.offset, true},
                    LineRemoval{first_later, end, true}}));
  }

  bool check_elseif_conditions(const Node::If& node) {
    // Every condition tested before the current branch, findings or not.
    SeenConditions seen;
    seen.add(node.condition, condition_hash(node.condition));
    for (std::size_t index = 0; index < node.elseifs.size(); ++index) {
      const ElseIfBranch& branch = node.elseifs[index];
      const std::size_t next = index + 1 < node.elseifs.size()
                                   ? node.elseifs[index + 1].offset
                                   : node.else_offset.value_or(node.end_offset);
      const std::uint64_t hash = condition_hash(branch.condition);
      const bool repeated = seen.contains(branch.condition, hash);
      if (auto finding = elseif_finding(branch, next, repeated);
          finding && !sink.push(std::move(*finding))) {
        return false;
      }
      if (!repeated) seen.add(branch.condition, hash);
    }
    return true;
  }

  std::optional<Diagnostic> elseif_finding(const ElseIfBranch& branch, std::size_t next,
                                           bool repeated) const {
    // The branch's lines up to the next branch (or the `@end`).
    const auto dead_branch = [&] { return std::vector{LineRemoval{branch.offset, next, false}}; };
    if (repeated) {
      return unreachable_branch_diagnostic(
          severity, file,
          "@elseif condition is structurally identical to an earlier branch \u2014 this branch can "
          "never be reached.",
          "Remove the duplicate @elseif branch or change its condition.", branch.offset,
          lint::kElseIfLength, dead_branch());
    }
    const std::optional<bool> value = constant_value(branch.condition);
    if (!value) return std::nullopt;
    if (*value) {
      return unreachable_branch_diagnostic(severity, file, "@elseif condition is always true.",
                                           "Replace the constant condition with a variable.",
                                           branch.offset, lint::kElseIfLength, std::nullopt);
    }
    return unreachable_branch_diagnostic(
        severity, file, "@elseif condition is always false \u2014 this branch is dead code.",
        "Replace the constant condition with a variable or remove the dead branch.", branch.offset,
        lint::kElseIfLength, dead_branch());
  }
};

}  // namespace

void check_unreachable_branches(const NodeList& nodes, std::string_view file, Severity severity,
                                DiagnosticSink& sink) {
  BranchChecker checker{file, severity, sink};
  lint::for_each_if(nodes,
                    [&](const Node::If& node) { return checker.check_unreachable_if(node); });
}

}  // namespace kym
