// Rule "shadow-variable": one finding per recorded shadowing, pointing at the
// start of the binding @for or @define line.
#include <string>

#include "core/lint/rules.h"

namespace kym {

void check_shadowed_variables(const LintFacts& facts, std::string_view file, Severity severity,
                              DiagnosticSink& sink) {
  for (const ShadowFact& fact : facts.shadows) {
    std::string message = "Variable '" + fact.name + "' (";
    message += shadow_kind_name(fact.inner);
    message += ") shadows an outer ";
    message += shadow_kind_name(fact.outer);
    message += " with the same name.";
    Diagnostic diagnostic =
        make_diagnostic(kShadowVariableRule, severity, std::move(message),
                        "Rename '" + fact.name + "' in the inner scope to avoid shadowing.", file,
                        fact.offset, fact.name.size());
    if (!sink.push(std::move(diagnostic))) return;
  }
}

}  // namespace kym
