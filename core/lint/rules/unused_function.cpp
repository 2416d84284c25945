// Rule "unused-function": a @define that is neither exported nor called
// anywhere (a call inside its own body counts).
#include <string>
#include <vector>

#include "core/lint/rules.h"
#include "core/lint/rules/directive_words.h"
#include "core/lint/rules/exported_names.h"

namespace kym {

void check_unused_functions(const LintFacts& facts, std::string_view file, Severity severity,
                            DiagnosticSink& sink) {
  const auto exported = lint::exported_names(facts);
  for (const FunctionFact& fact : facts.functions) {
    if (exported.contains(fact.name) || facts.called_functions.contains(fact.name)) continue;
    Diagnostic diagnostic = make_diagnostic(
        kUnusedFunctionRule, severity,
        "Function '" + fact.name + "' is defined but never exported or called.",
        "Export the function with @export or call it somewhere, or remove the definition.", file,
        fact.offset, fact.name.size() + lint::kDefinePrefixLength,
        std::vector<LineRemoval>{{fact.offset, fact.end_offset, true}});
    if (!sink.push(std::move(diagnostic))) return;
  }
}

}  // namespace kym
