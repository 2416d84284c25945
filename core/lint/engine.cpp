// The lint engine: the table of the ten rules and the lint of one source.
//
// A lint tokenizes the source whole for the one rule that reads tokens,
// keeps only that rule's findings, then builds the tree and the facts and
// runs every rule in the table's order; the token rule's findings are
// replayed at its place in that order, so the output reads as if it had run
// there. The findings are finally sorted, stably, by label and offset.
#include "core/lint/engine.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "core/frontmatter.h"
#include "core/lexer.h"
#include "core/lint/facts.h"
#include "core/lint/rules.h"
#include "core/parser.h"

namespace kym {
namespace {

/// What the rules read, all of it ready before the first one runs.
struct LintInput {
  const ParsedDocument& document;
  const LintFacts& facts;
  std::string_view file;
  /// The token rule's findings, gathered before the tree was built.
  DiagnosticSink& token_findings;
};

/// Runs one rule at `severity`, pushing its findings into the sink.
using RunRule = void (*)(const LintInput& input, Severity severity, DiagnosticSink& sink);

/// Which templates a rule looks at: the unused-name rules skip partial
/// templates, whose names are for the templates that include them.
enum class Applies : std::uint8_t { Always, UnlessPartial, ExportingUnlessPartial };

/// One lint rule.
struct LintRule {
  std::string_view id;
  /// None: the rule runs only when configured.
  std::optional<Severity> default_severity;
  Applies applies;
  Fixability fixability;
  RunRule run;
};

template <void (*Check)(const NodeList&, std::string_view, Severity, DiagnosticSink&)>
void on_body(const LintInput& input, Severity severity, DiagnosticSink& sink) {
  Check(input.document.body, input.file, severity, sink);
}

template <void (*Check)(const LintFacts&, std::string_view, Severity, DiagnosticSink&)>
void on_facts(const LintInput& input, Severity severity, DiagnosticSink& sink) {
  Check(input.facts, input.file, severity, sink);
}

/// Pushes what the token rule would have pushed here, up to the first
/// refusal; a rule that met the capacity on its own meets it here too.
void replay_token_findings(const LintInput& input, Severity, DiagnosticSink& sink) {
  for (Diagnostic& diagnostic : input.token_findings.diagnostics) {
    if (!sink.push(std::move(diagnostic))) return;
  }
  if (input.token_findings.truncated) sink.truncated = true;
}

// The rules in the order they run.
constexpr std::array<LintRule, kLintRuleCount> kLintRules{{
    {kEmptyBlockRule, Severity::Warn, Applies::Always, Fixability::Always,
     on_body<check_empty_blocks>},
    {kRedundantElseRule, Severity::Warn, Applies::Always, Fixability::Never,
     on_body<check_redundant_else>},
    {kUnreachableBranchRule, Severity::Error, Applies::Always, Fixability::Always,
     on_body<check_unreachable_branches>},
    {kDuplicateImportRule, Severity::Error, Applies::Always, Fixability::Always,
     on_facts<check_duplicate_imports>},
    {kDuplicateExportRule, Severity::Error, Applies::Always, Fixability::Always,
     on_facts<check_duplicate_exports>},
    {kUnusedVariableRule, Severity::Warn, Applies::UnlessPartial, Fixability::Never,
     on_facts<check_unused_variables>},
    {kUnusedImportRule, Severity::Warn, Applies::UnlessPartial, Fixability::Never,
     on_facts<check_unused_imports>},
    {kUnusedFunctionRule, Severity::Warn, Applies::ExportingUnlessPartial,
     Fixability::WhenUnusedFixable, on_facts<check_unused_functions>},
    {kShadowVariableRule, std::nullopt, Applies::Always, Fixability::Never,
     on_facts<check_shadowed_variables>},
    {kLegacyInterpolationRule, Severity::Warn, Applies::Always, Fixability::Always,
     replay_token_findings},
}};

/// The row of the rule `id`, or the table's size.
constexpr std::size_t rule_index(std::string_view id) {
  std::size_t index = 0;
  while (index < kLintRules.size() && kLintRules[index].id != id) ++index;
  return index;
}

/// The one rule that reads the tokens, which `token_rule_findings` runs.
constexpr const LintRule& kTokenRule = kLintRules[rule_index(kLegacyInterpolationRule)];
static_assert(kTokenRule.run == replay_token_findings);

constexpr std::array<std::string_view, kLintRuleCount> kRecognisedRuleIds = [] {
  std::array<std::string_view, kLintRuleCount> ids{};
  for (std::size_t index = 0; index < ids.size(); ++index) ids[index] = kLintRules[index].id;
  std::sort(ids.begin(), ids.end());
  return ids;
}();
static_assert(std::adjacent_find(kRecognisedRuleIds.begin(), kRecognisedRuleIds.end()) ==
                  kRecognisedRuleIds.end(),
              "two lint rules share an id");

/// The severity a rule runs at, or nothing when it does not run.
std::optional<Severity> resolved_severity(const LintRule& rule, const RuleSeverities& rules) {
  const auto configured = rules.find(rule.id);
  const std::optional<Severity> severity =
      configured != rules.end() ? std::optional(configured->second) : rule.default_severity;
  if (!severity || *severity == Severity::Off) return std::nullopt;
  return severity;
}

bool applies_to(const LintRule& rule, const LintFacts& facts) {
  switch (rule.applies) {
    case Applies::Always: return true;
    case Applies::UnlessPartial: return !facts.is_partial;
    case Applies::ExportingUnlessPartial: return !facts.is_partial && facts.has_export;
  }
  internal_fault("lint rule applies to an unknown set of templates");
}

/// Whether the label's final '/'-separated component starts with '_'.
/// Trailing slashes and "." components are ignored; a label whose last
/// component is ".." (or that has none) is not partial by name.
bool is_partial_label(std::string_view label) {
  std::size_t end = label.size();
  while (end > 0) {
    while (end > 0 && label[end - 1] == '/') --end;
    const std::size_t slash = label.rfind('/', end == 0 ? 0 : end - 1);
    const std::size_t begin = (slash == std::string_view::npos || end == 0) ? 0 : slash + 1;
    const std::string_view component = label.substr(begin, end - begin);
    if (component == ".") {
      end = begin;
      continue;
    }
    return !component.empty() && component != ".." && component.front() == '_';
  }
  return false;
}

/// The frontmatter variables, or the error that ends the lint: only a
/// resource limit does; a frontmatter that is not valid YAML is linted as if
/// it bound nothing.
Result<void> gather_frontmatter_vars(std::string_view source, const ParsedDocument& document,
                                     LintFacts& facts) {
  if (!document.frontmatter) return ok();
  // Only the names of the top-level keys are linted.
  Result<YamlValue> frontmatter = parse_frontmatter_keys(*document.frontmatter);
  if (!frontmatter) {
    if (frontmatter.error().kind == CoreError::ResourceLimit) {
      return Unexpected(std::move(frontmatter.error()));
    }
    return ok();
  }
  facts.frontmatter_vars = locate_frontmatter_keys(source, *frontmatter);
  return ok();
}

/// The findings of the token rule on `source`, when it runs, in a sink of
/// their own; the tokens are released on return, before the tree is built,
/// so that the two are never held at once.
Result<DiagnosticSink> token_rule_findings(const SourceView& source, std::string_view file,
                                           const RuleSeverities& rules) {
  Result<TokenList> tokens = tokenize(source, file);
  if (!tokens) return Unexpected(std::move(tokens.error()));
  DiagnosticSink findings;
  if (const std::optional<Severity> severity = resolved_severity(kTokenRule, rules)) {
    check_legacy_interpolation(*tokens, source, file, *severity, findings);
  }
  return findings;
}

/// Moves every position of the findings, which the rules found in the view,
/// into the text as given.
void count_from_text_as_given(std::vector<Diagnostic>& diagnostics, const SourceView& source) {
  if (source.head() == 0) return;
  for (Diagnostic& diagnostic : diagnostics) {
    if (diagnostic.span) diagnostic.span->offset = source.as_given(diagnostic.span->offset);
    if (diagnostic.removals) {
      for (LineRemoval& removal : *diagnostic.removals) {
        removal.start = source.as_given(removal.start);
        removal.end = source.as_given(removal.end);
      }
    }
    if (diagnostic.fix_edits) {
      for (FixEdit& edit : *diagnostic.fix_edits) {
        edit.start = source.as_given(edit.start);
        edit.end = source.as_given(edit.end);
      }
    }
  }
}

/// Findings with a label first, by label; with a span before without; then
/// by offset. Stable, so ties keep the order of collection.
void sort_diagnostics(std::vector<Diagnostic>& diagnostics) {
  std::stable_sort(diagnostics.begin(), diagnostics.end(),
                   [](const Diagnostic& a, const Diagnostic& b) {
                     if (a.file.has_value() != b.file.has_value()) return a.file.has_value();
                     if (a.file && *a.file != *b.file) return *a.file < *b.file;
                     if (a.span.has_value() != b.span.has_value()) return a.span.has_value();
                     return a.span && a.span->offset < b.span->offset;
                   });
}

}  // namespace

Result<LintResult> lint_source(const SourceView& source, std::string_view file,
                               const RuleSeverities& rules) {
  // The source is tokenized twice: once whole for the token rule, then in
  // pieces as the tree is built. Once it tokenizes, it parses alike both ways.
  Result<DiagnosticSink> token_findings = token_rule_findings(source, file, rules);
  if (!token_findings) return Unexpected(std::move(token_findings.error()));
  Result<ParsedDocument> parsed = parse_source(source, file);
  if (!parsed) return Unexpected(std::move(parsed.error()));
  const ParsedDocument& document = *parsed;

  LintFacts facts;
  facts.is_partial = is_partial_label(file) || document.extends.has_value();
  KYM_TRY(gather_frontmatter_vars(source, document, facts));
  FactsContext context = make_facts_context(facts, document.body);
  KYM_TRY(collect_lint_facts(document.body, facts, context, 0));

  const LintInput input{document, facts, file, *token_findings};
  DiagnosticSink sink;
  for (const LintRule& rule : kLintRules) {
    const std::optional<Severity> severity = resolved_severity(rule, rules);
    if (severity && applies_to(rule, facts)) rule.run(input, *severity, sink);
  }

  LintResult result;
  result.diagnostics = std::move(sink.diagnostics);
  count_from_text_as_given(result.diagnostics, source);
  sort_diagnostics(result.diagnostics);
  result.truncated = sink.truncated;
  result.unused_fixable = !facts.is_partial && facts.imports.empty();
  return result;
}

const std::array<std::string_view, kLintRuleCount>& recognised_rule_ids() {
  return kRecognisedRuleIds;
}

std::vector<std::string> unknown_rule_names(const RuleSeverities& rules) {
  std::vector<std::string> unknown;
  for (const auto& entry : rules) {
    const std::string& id = entry.first;
    if (rule_index(id) == kLintRules.size()) unknown.push_back(id);
  }
  return unknown;
}

Fixability rule_fixability(std::string_view id) {
  const std::size_t index = rule_index(id);
  return index < kLintRules.size() ? kLintRules[index].fixability : Fixability::Never;
}

}  // namespace kym
