// The names a template exports, directly or by re-export, which count as uses
// for the unused-import and unused-function rules.
#pragma once

#include <string_view>
#include <unordered_set>

#include "core/lint/facts.h"

namespace kym::lint {

/// Views into `facts`, valid while it lives.
inline std::unordered_set<std::string_view> exported_names(const LintFacts& facts) {
  std::unordered_set<std::string_view> names;
  for (const ExportFact& fact : facts.exports) {
    if (fact.form != ExportForm::All && fact.name) names.insert(*fact.name);
  }
  return names;
}

}  // namespace kym::lint
