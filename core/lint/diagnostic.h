// The record of one lint finding, the collector that every lint rule pushes
// its findings into, and the outcome of a lint run with its canonical JSON
// document.
//
// Findings own their texts, which are stored unescaped; escaping happens only
// when the canonical document is written. The sink holds at most
// `kMaxDiagnostics` findings: a lint run's output stays small whatever the
// template, and a refused push only sets `truncated`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/text_map.h"

namespace kym {

/// The severity a lint rule runs at; a rule that is off does not run.
enum class Severity : std::uint8_t { Off, Info, Warn, Error };

/// "off", "info", "warn" or "error".
std::string_view severity_name(Severity severity);
/// The severity of one of the four names, or nothing.
std::optional<Severity> severity_named(std::string_view name);

/// The caller's lint configuration: rule id to severity. Ids that are not
/// lint rules may be present; the engine reads only the ten rule ids.
using RuleSeverities = TextMap<Severity>;

/// The region of the source that a finding points at, in bytes of the text
/// as given (a leading byte order mark included). Lint rules leave `line`
/// and `column` absent.
struct DiagnosticSpan {
  std::optional<std::size_t> line;
  std::optional<std::size_t> column;
  std::size_t offset = 0;
  std::size_t length = 0;
};

/// Whole lines a fixer deletes: from the line holding `start` through the
/// line holding `end`, that last line only when `include_end_line`.
struct LineRemoval {
  std::size_t start = 0;
  std::size_t end = 0;
  bool include_end_line = false;
};

/// Replace the bytes [start, end) of the text as given by `new_text`.
struct FixEdit {
  std::size_t start = 0;
  std::size_t end = 0;
  std::string new_text;
};

/// One lint finding.
struct Diagnostic {
  std::string rule;
  Severity severity = Severity::Warn;
  std::string message;
  std::optional<std::string> help;
  std::optional<std::string> file;
  std::optional<DiagnosticSpan> span;
  /// Never written out; only makes the finding fixable.
  std::optional<std::vector<LineRemoval>> removals;
  std::optional<std::vector<FixEdit>> fix_edits;
};

/// Findings a lint run keeps.
inline constexpr std::size_t kMaxDiagnostics = 1000;

/// The collector of one lint run.
struct DiagnosticSink {
  std::vector<Diagnostic> diagnostics;
  bool truncated = false;

  /// Stores `diagnostic` and returns true while fewer than `kMaxDiagnostics`
  /// are stored; otherwise drops it, sets `truncated` and returns false.
  bool push(Diagnostic diagnostic);
  /// Whether every further push will be refused.
  bool full() const { return diagnostics.size() >= kMaxDiagnostics; }
};

/// A finding with a span of `offset`/`length` (no line, no column), a copy of
/// the file label and no fix edits.
Diagnostic make_diagnostic(std::string_view rule, Severity severity, std::string message,
                           std::string help, std::string_view file, std::size_t offset,
                           std::size_t length,
                           std::optional<std::vector<LineRemoval>> removals = std::nullopt);

/// The outcome of `lint_source`.
struct LintResult {
  /// Sorted: by file label, findings with a span before those without, then
  /// by offset; ties keep the order of collection.
  std::vector<Diagnostic> diagnostics;
  /// At least one finding was dropped at the capacity.
  bool truncated = false;
  /// Whether the removals of "unused-function" findings make them fixable:
  /// the template is not partial and has no `@import`.
  bool unused_fixable = false;

  /// The canonical lint document: "files" (one entry per label, in byte
  /// order), "truncated" and "version" 1; texts escaped as they are written.
  nlohmann::json to_canonical_json() const;
};

/// Sets "lint_warnings" of a canonical lint document to the one-item list
/// holding `warning` (already escaped), when there is one.
void attach_lint_warnings(nlohmann::json& document, const std::optional<std::string>& warning);

}  // namespace kym
