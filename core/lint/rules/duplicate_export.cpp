// Rule "duplicate-export": a name exported again (directly or by re-export),
// or a wildcard export repeated from the same path as written.
#include <string>
#include <vector>

#include "core/lint/rules.h"
#include "core/lint/rules/directive_words.h"
#include "core/text_map.h"

namespace kym {

namespace {}  // namespace

// Names and wildcard paths are kept in separate sets, so `@export * from "x"` and a name "x` never
// clash; the first export of each key passes and every later one is flagged, e.g. names a, b, a
// flag only the third.
void check_duplicate_exports(const LintFacts& facts, std::string_view file, Severity severity,
                             DiagnosticSink& sink) {
  TextSet names;
  TextSet wildcard_paths;
  for (const ExportFact& fact : facts.exports) {
    const bool wildcard = fact.form == ExportForm::All;
    // An all-exports fact is keyed by its path and any other form by its name; a fact missing that
    // field goes to internal_fault rather than being dereferenced.
    if (!(wildcard ? fact.path : fact.name)) {
      internal_fault("duplicate-export: incomplete export fact");
    }
    const std::string& key = wildcard ? *fact.path : *fact.name;
    TextSet& seen = wildcard ? wildcard_paths : names;
    if (seen.insert(key).second) continue;
    std::string message =
        wildcard ? "Duplicate wildcard export from '" + key + "': already exported above."
                 : "Duplicate export: '" + key + "' is exported more than once.";
    std::string help = wildcard ? "Remove the duplicate @export * from directive."
                                : "Remove the duplicate @export directive.";
    // The finding spans the word "@export" and carries one removal starting and ending at that
    // directive's own line.
    Diagnostic diagnostic = make_diagnostic(
        kDuplicateExportRule, severity, std::move(message), std::move(help), file, fact.offset,
        lint::kExportLength, std::vector<LineRemoval>{{fact.offset, fact.offset, true}});
    // Once the sink refuses a push, every later one would be refused too.
    if (!sink.push(std::move(diagnostic))) return;
  }
}

}  // namespace kym
