// The lint engine: the lint of one template source by the ten rules, and what
// the rest of the system asks about those rules. One table (in engine.cpp)
// gives each rule its id, its default severity, the templates it looks at,
// whether its findings can be fixed, and its function; the recognised ids,
// the defaults and the order the rules run in all come from that table.
//
// A lint loads nothing: imports are only read as facts of the one source.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/lint/diagnostic.h"

namespace kym {

/// How many lint rules there are.
inline constexpr std::size_t kLintRuleCount = 10;

/// Lints one template source under the file label `file`: tokenizes and
/// parses it, gathers its facts and runs the ten rules at their configured
/// or default severities. Loads nothing. Fails only with a syntax error, a
/// resource-limit error of its frontmatter, or the facts walk's depth limit.
/// The rules read the view; every position of the result, as every span of
/// an error, counts from the start of the text as given.
Result<LintResult> lint_source(const SourceView& source, std::string_view file,
                               const RuleSeverities& rules);

/// The ten lint rule ids, in byte order.
const std::array<std::string_view, kLintRuleCount>& recognised_rule_ids();

/// The configured ids that are not lint rules, in no particular order.
std::vector<std::string> unknown_rule_names(const RuleSeverities& rules);

/// When a finding that carries removals or fix edits is marked fixable.
enum class Fixability : std::uint8_t {
  Never,
  Always,
  /// Only when `LintResult::unused_fixable` holds.
  WhenUnusedFixable,
};

/// The fixability of the rule `id`; `Never` for an id that is no rule.
Fixability rule_fixability(std::string_view id);

}  // namespace kym
