// Rule "unreachable-branch": `@if`/`@elseif` conditions whose outcome is
// fixed, and `@elseif` conditions that repeat an earlier branch's.
//
// A condition counts as constant only when it is, as a whole, == or != of
// two literals; literals compare as trees do (numbers by bit pattern, values
// of different kinds unequal), so the verdict never depends on evaluation.
// Anything combined with &&, || or ! is left alone, since reasoning about
// it would mean evaluating it.
#include <optional>
#include <utility>
#include <vector>

#include "core/lint/rules.h"
#include "core/lint/rules/child_bodies.h"
#include "core/parser.h"

namespace kym {

namespace {

constexpr std::string_view kRule = "unreachable-branch";
constexpr std::size_t kIfLength = 3;      // "@if"
constexpr std::size_t kElseIfLength = 7;  // "@elseif"

using Removals = std::optional<std::vector<LineRemoval>>;

Diagnostic unreachable_branch_diagnostic(Severity severity, std::string_view file,
                                         std::string message, std::string help, std::size_t offset,
                                         std::size_t length, Removals removals) {
  return make_diagnostic(kRule, severity, std::move(message), std::move(help), file, offset, length,
                         std::move(removals));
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

struct Walk {
  std::string_view file;
  Severity severity;
  DiagnosticSink& sink;

  // Each returns false once the sink has refused a finding.

  bool walk(const NodeList& nodes) {
    for (const Node& node : nodes) {
      if (const auto* branch = node.as<Node::If>(); branch != nullptr && !check_unreachable_if(*branch)) {
        return false;
      }
      if (!lint::for_each_child_body(node, [this](const NodeList& body) { return walk(body); })) {
        return false;
      }
    }
    return true;
  }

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
          kIfLength, std::move(removals)));
    }
    if (!has_elseif && !node.else_body) return true;
    // Always true: keep the then-body, drop the `@if` line and everything
    // from the first later branch through the `@end`.
    const std::size_t first_later = has_elseif ? node.elseifs.front().offset : node.else_offset.value_or(end);
    return sink.push(unreachable_branch_diagnostic(
        severity, file,
        "@if condition is always true \u2014 @elseif/@else branches are unreachable.",
        "Replace the constant condition with a variable or remove later branches.", node.offset,
        kIfLength,
        std::vector{LineRemoval{node.offset, node.offset, true}, LineRemoval{first_later, end, true}}));
  }

  bool check_elseif_conditions(const Node::If& node) {
    // Every condition tested before the current branch, findings or not. At
    // most 257 per `@if`, so the pairwise search stays small.
    std::vector<const Condition*> seen{&node.condition};
    seen.reserve(node.elseifs.size() + 1);
    for (std::size_t index = 0; index < node.elseifs.size(); ++index) {
      const ElseIfBranch& branch = node.elseifs[index];
      const std::size_t next = index + 1 < node.elseifs.size() ? node.elseifs[index + 1].offset
                                                               : node.else_offset.value_or(node.end_offset);
      if (auto finding = elseif_finding(branch, next, seen); finding && !sink.push(std::move(*finding))) {
        return false;
      }
      seen.push_back(&branch.condition);
    }
    return true;
  }

  std::optional<Diagnostic> elseif_finding(const ElseIfBranch& branch, std::size_t next,
                                           const std::vector<const Condition*>& seen) const {
    // The branch's lines up to the next branch (or the `@end`).
    const auto dead_branch = [&] { return std::vector{LineRemoval{branch.offset, next, false}}; };
    for (const Condition* earlier : seen) {
      if (condition_eq(branch.condition, *earlier)) {
        return unreachable_branch_diagnostic(
            severity, file,
            "@elseif condition is structurally identical to an earlier branch \u2014 this branch can "
            "never be reached.",
            "Remove the duplicate @elseif branch or change its condition.", branch.offset,
            kElseIfLength, dead_branch());
      }
    }
    const std::optional<bool> value = constant_value(branch.condition);
    if (!value) return std::nullopt;
    if (*value) {
      return unreachable_branch_diagnostic(severity, file, "@elseif condition is always true.",
                                           "Replace the constant condition with a variable.",
                                           branch.offset, kElseIfLength, std::nullopt);
    }
    return unreachable_branch_diagnostic(
        severity, file, "@elseif condition is always false \u2014 this branch is dead code.",
        "Replace the constant condition with a variable or remove the dead branch.", branch.offset,
        kElseIfLength, dead_branch());
  }
};

}  // namespace

void check_unreachable_branches(const NodeList& nodes, std::string_view file, Severity severity,
                                DiagnosticSink& sink) {
  Walk{file, severity, sink}.walk(nodes);
}

}  // namespace kym
