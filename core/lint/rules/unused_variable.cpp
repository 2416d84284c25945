// Rule "unused-variable": a frontmatter variable that the body never uses.
// A key whose line was not found is reported without a span.
#include <string>

#include "core/lint/rules.h"

namespace kym {

void check_unused_variables(const LintFacts& facts, std::string_view file, Severity severity,
                            DiagnosticSink& sink) {
  for (const FrontmatterVarFact& fact : facts.frontmatter_vars) {
    if (facts.used_vars.contains(fact.name)) continue;
    Diagnostic diagnostic =
        make_diagnostic(kUnusedVariableRule, severity,
                        "Variable '" + std::string(fact.name) +
                            "' is defined in frontmatter but never referenced in the body.",
                        "Remove the frontmatter key or reference it in the template body.", file,
                        fact.offset.value_or(0), fact.name.size());
    if (!fact.offset) diagnostic.span.reset();
    if (!sink.push(std::move(diagnostic))) return;
  }
}

}  // namespace kym
