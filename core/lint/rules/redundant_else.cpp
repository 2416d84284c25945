// Rule "redundant-else": an `@if` whose `@else` body says exactly what its
// then-body says, so the condition changes nothing. Only a plain if/else
// counts: with `@elseif` branches in between, the else-body still differs in
// effect from the then-body. Bodies compare as trees, so formatting and
// positions inside the directive lines do not matter.
#include "core/lint/rules.h"
#include "core/lint/rules/child_bodies.h"
#include "core/lint/rules/directive_words.h"
#include "core/parser.h"

namespace kym {

namespace {

bool is_redundant(const Node::If& branch) {
  return branch.else_body && branch.elseifs.empty() &&
         nodes_eq(branch.then_body, *branch.else_body);
}

}  // namespace

void check_redundant_else(const NodeList& nodes, std::string_view file, Severity severity,
                          DiagnosticSink& sink) {
  lint::for_each_if(nodes, [&](const Node::If& branch) {
    if (!is_redundant(branch)) return true;
    return sink.push(make_diagnostic(
        kRedundantElseRule, severity,
        "The @else body is identical to the @if body \u2014 the conditional produces the same "
        "output regardless of the condition.",
        "Remove the @else branch or make its content different from the @if body.", file,
        branch.offset, lint::kIfLength));
  });
}

}  // namespace kym
