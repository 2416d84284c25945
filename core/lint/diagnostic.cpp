// Lint findings: severity names, the capped sink, and the canonical lint
// document.
#include "core/lint/diagnostic.h"

#include <array>
#include <map>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/lint/engine.h"

namespace kym {

namespace {

// Indexed by the underlying value of `Severity`, so the order must match the enum's: Off, Info,
// Warn, Error.
constexpr std::array<std::string_view, 4> kSeverityNames{"off", "info", "warn", "error"};

// A finding with neither removals nor fix edits is never fixable. Otherwise the rule's fixability
// decides: a rule id the table does not know gives Never, and WhenUnusedFixable takes the lint
// result's `unused_fixable`.
bool is_fixable(const Diagnostic& diagnostic, bool unused_fixable) {
  if (!diagnostic.removals && !diagnostic.fix_edits) return false;
  switch (rule_fixability(diagnostic.rule)) {
    case Fixability::Never: return false;
    case Fixability::Always: return true;
    case Fixability::WhenUnusedFixable: return unused_fixable;
  }
  // Reached only for a `Fixability` value outside the three named ones.
  internal_fault("lint rule of an unknown fixability");
}

nlohmann::json span_json(const std::optional<DiagnosticSpan>& span) {
  // An absent span is written as null; line and column appear only when set, so a lint rule's span
  // has just "length" and "offset".
  if (!span) return nullptr;
  nlohmann::json object = {{"length", span->length}, {"offset", span->offset}};
  if (span->line) object["line"] = *span->line;
  if (span->column) object["column"] = *span->column;
  return object;
}

// Replacement texts go out as they are: they come from the template itself,
// and the JSON writer escapes control characters, so escaping them here
// would make a fixer insert "\u000A" where the template had a line feed.
nlohmann::json fix_edits_json(const std::optional<std::vector<FixEdit>>& edits) {
  // Absent edits give null, while edits that are present but empty give an empty array.
  if (!edits) return nullptr;
  nlohmann::json array = nlohmann::json::array();
  for (const FixEdit& edit : *edits) {
    array.push_back({{"end", edit.end}, {"new_text", edit.new_text}, {"start", edit.start}});
  }
  return array;
}

nlohmann::json diagnostic_json(const Diagnostic& diagnostic, bool unused_fixable) {
  // Removals and the file label are not written here; message and help are escaped, and an absent
  // help becomes null.
  return {
      {"fix_edits", fix_edits_json(diagnostic.fix_edits)},
      {"fixable", is_fixable(diagnostic, unused_fixable)},
      {"help", diagnostic.help ? nlohmann::json(escape_control_chars(*diagnostic.help))
                               : nlohmann::json(nullptr)},
      {"message", escape_control_chars(diagnostic.message)},
      {"rule", diagnostic.rule},
      {"severity", severity_name(diagnostic.severity)},
      {"span", span_json(diagnostic.span)},
  };
}

}  // namespace

std::string_view severity_name(Severity severity) {
  // Maps a severity to its name through its underlying value, e.g. Warn (2) gives "warn".
  return kSeverityNames[static_cast<std::size_t>(severity)];
}

std::optional<Severity> severity_named(std::string_view name) {
  // An exact, case-sensitive match: "warn" gives Warn, "Warn" gives nothing.
  for (std::size_t index = 0; index < kSeverityNames.size(); ++index) {
    if (kSeverityNames[index] == name) return static_cast<Severity>(index);
  }
  return std::nullopt;
}

bool DiagnosticSink::push(Diagnostic diagnostic) {
  // The capacity is checked before storing, so exactly `kMaxDiagnostics` are kept: the 1000th push
  // succeeds, and the 1001st is refused and marks the sink truncated.
  if (full()) {
    truncated = true;
    return false;
  }
  diagnostics.push_back(std::move(diagnostic));
  return true;
}

Diagnostic make_diagnostic(std::string_view rule, Severity severity, std::string message,
                           std::string help, std::string_view file, std::size_t offset,
                           std::size_t length, std::optional<std::vector<LineRemoval>> removals) {
  Diagnostic diagnostic;
  diagnostic.rule = rule;
  diagnostic.severity = severity;
  diagnostic.message = std::move(message);
  // Help is always present on the finding, even when the text given is empty.
  diagnostic.help = std::move(help);
  diagnostic.file = std::string(file);
  diagnostic.span = DiagnosticSpan{std::nullopt, std::nullopt, offset, length};
  diagnostic.removals = std::move(removals);
  return diagnostic;
}

nlohmann::json LintResult::to_canonical_json() const {
  // Labels in byte order; a finding without one goes under "<unknown>".
  std::map<std::string, nlohmann::json, std::less<>> by_label;
  // Findings keep their order within a label, so the sort done by the lint carries over into each
  // file's list.
  for (const Diagnostic& diagnostic : diagnostics) {
    const std::string& label = diagnostic.file ? *diagnostic.file : "<unknown>";
    auto entry = by_label.try_emplace(label, nlohmann::json::array()).first;
    entry->second.push_back(diagnostic_json(diagnostic, unused_fixable));
  }
  nlohmann::json files = nlohmann::json::array();
  for (auto& [label, entries] : by_label) {
    // Labels are escaped only here, as each file entry is written; the map itself is keyed by the
    // raw label.
    files.push_back({{"diagnostics", std::move(entries)}, {"file", escape_control_chars(label)}});
  }
  // The version is fixed at 1; `truncated` is the lint result's own flag.
  return {{"files", std::move(files)}, {"truncated", truncated}, {"version", 1}};
}

void attach_lint_warnings(nlohmann::json& document, const std::optional<std::string>& warning) {
  // With no warning, the document is left without a "lint_warnings" key.
  if (warning) document["lint_warnings"] = nlohmann::json::array({*warning});
}

}  // namespace kym
