// Rule "unused-import": an alias never used as a namespace or by @include, and
// a selectively imported name never called, used or exported. Imports of all
// exports are never reported.
#include <string>

#include "core/lint/rules.h"
#include "core/lint/rules/directive_words.h"
#include "core/lint/rules/exported_names.h"

namespace kym {

namespace {

Diagnostic unused_import_diagnostic(Severity severity, std::string_view file, std::string message,
                                    std::string help, std::size_t offset, std::size_t length) {
  return make_diagnostic(kUnusedImportRule, severity, std::move(message), std::move(help), file,
                         offset, length);
}

}  // namespace

void check_unused_imports(const LintFacts& facts, std::string_view file, Severity severity,
                          DiagnosticSink& sink) {
  const auto exported = lint::exported_names(facts);
  for (const ImportFact& fact : facts.imports) {
    if (fact.form == ImportForm::Alias) {
      // An alias-form fact with no alias breaks the facts' own invariant, so it is raised as an
      // internal fault rather than a lint finding.
      if (!fact.alias) internal_fault("unused-import: alias import without alias");
      const std::string& alias = *fact.alias;
      // The alias counts as used if it appears either as the namespace of a qualified call or in
      // an @include.
      if (facts.qualified_namespaces.contains(alias) || facts.included_aliases.contains(alias)) {
        continue;
      }
      // A false return means the sink takes no more diagnostics, so the whole check stops, not
      // just this import.
      if (!sink.push(unused_import_diagnostic(
              severity, file,
              "Import alias '" + alias + "' from '" + fact.path + "' is never used.",
              "Remove the @import or use the alias with @include or as a qualified call "
              "(`alias.func(...)`).",
              fact.offset, lint::kImportLength))) {
        return;
      }
    } else if (fact.form == ImportForm::Selective) {
      for (std::size_t i = 0; i < fact.names.size(); ++i) {
        const std::string& name = fact.names[i];
        // Exported names count as used, so re-exporting an imported name keeps it.
        if (facts.called_functions.contains(name) || facts.used_vars.contains(name) ||
            exported.contains(name)) {
          continue;
        }
        // name_offsets may be shorter than names: with names {a, b} and offsets {10}, b is
        // reported at the import's own offset with kImportLength instead of its own span.
        const bool located = i < fact.name_offsets.size();
        if (!sink.push(unused_import_diagnostic(
                severity, file,
                "Imported name '" + name + "' from '" + fact.path + "' is never used.",
                "Remove '" + name + "' from the selective import or use it in the body.",
                located ? fact.name_offsets[i] : fact.offset,
                located ? name.size() : lint::kImportLength))) {
          return;
        }
      }
    }
  }
}

}  // namespace kym
