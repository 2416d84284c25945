// Fuzz target: lint one template with every rule on, read past a leading
// byte order mark as the lint of source text reads it. A lint fails only
// with an error of the parser (syntax, or a misplaced `@extends`) or a
// resource limit, located in the template; findings point into the text as
// given and past the mark, their fix edits replace whole characters and do
// not overlap, at most the capacity is kept, and the canonical lint document
// is valid JSON. The fix edits of each finding, applied to the text as
// given, leave a template that still tokenizes and parses, and edits that
// only delete (the removal of an escape's backslash) add no interpolation.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/lexer.h"
#include "core/lib.h"
#include "core/parser.h"
#include "core/source_text.h"
#include "core/text.h"
#include "fuzz/invariants.h"
#include "fuzz/targets.h"

namespace kym::fuzz {

namespace {

constexpr std::string_view kFile = "main.kym";

bool inside(std::string_view source, std::size_t start, std::size_t end) {
  return start <= end && end <= source.size();
}

// `source` is the text as given, `head` the bytes the lint left out of it.
std::string check_diagnostic(const Diagnostic& diagnostic, std::string_view source,
                             std::size_t head) {
  if (diagnostic.span) {
    const DiagnosticSpan& span = *diagnostic.span;
    if (span.offset < head || span.offset > source.size() ||
        span.length > source.size() - span.offset) {
      return broken("finding span outside the source", diagnostic.message);
    }
  }
  if (diagnostic.removals) {
    for (const LineRemoval& removal : *diagnostic.removals) {
      if (removal.start < head || !inside(source, removal.start, removal.end)) {
        return broken("line removal outside the source", diagnostic.message);
      }
    }
  }
  if (diagnostic.fix_edits) {
    std::vector<FixEdit> edits = *diagnostic.fix_edits;
    std::sort(edits.begin(), edits.end(),
              [](const FixEdit& a, const FixEdit& b) { return a.start < b.start; });
    std::size_t previous_end = 0;
    for (const FixEdit& edit : edits) {
      if (edit.start < head || !inside(source, edit.start, edit.end) ||
          !is_char_boundary(source, edit.start) || !is_char_boundary(source, edit.end)) {
        return broken("fix edit outside the source or inside a character", diagnostic.message);
      }
      if (edit.start < previous_end) return broken("fix edits overlap", diagnostic.message);
      previous_end = edit.end;
    }
  }
  return "";
}

// The number of interpolations of `given` read past a leading byte order
// mark, or nothing when it does not tokenize and parse.
std::optional<std::size_t> interpolations_if_parsed(std::string_view given) {
  const SourceView source = SourceView::past_byte_order_mark(given);
  const Result<TokenList> tokens = tokenize(source, kFile);
  if (!tokens || !parse_document(*tokens, kFile, source)) return std::nullopt;
  return static_cast<std::size_t>(std::count_if(tokens->begin(), tokens->end(), [](const Token& t) {
    return t.kind == TokenKind::Interpolation;
  }));
}

// `source` with the fix edits of `diagnostic` applied; they lie inside it
// and do not overlap (`check_diagnostic`).
std::string with_fix_edits(const Diagnostic& diagnostic, std::string_view source) {
  std::vector<FixEdit> edits = *diagnostic.fix_edits;
  std::sort(edits.begin(), edits.end(),
            [](const FixEdit& a, const FixEdit& b) { return a.start < b.start; });
  std::string out;
  std::size_t done = 0;
  for (const FixEdit& edit : edits) {
    out.append(source.substr(done, edit.start - done)).append(edit.new_text);
    done = edit.end;
  }
  return out.append(source.substr(done));
}

std::string check_fix_keeps_template_whole(const Diagnostic& diagnostic, std::string_view source,
                                           std::size_t interpolations) {
  const auto fixed = interpolations_if_parsed(with_fix_edits(diagnostic, source));
  if (!fixed) return broken("fix edits give a template that does not parse", diagnostic.message);
  const bool only_deletes = std::all_of(diagnostic.fix_edits->begin(), diagnostic.fix_edits->end(),
                                        [](const FixEdit& edit) { return edit.new_text.empty(); });
  if (only_deletes && *fixed != interpolations) {
    return broken("a deleting fix edit changes the interpolations", diagnostic.message);
  }
  return "";
}

}  // namespace

std::string run_lint(const std::uint8_t* data, std::size_t size) {
  const std::string source = utf8_input(data, size);
  const SourceView view = SourceView::past_byte_order_mark(source);
  RuleSeverities rules;
  rules.emplace("shadow-variable", Severity::Warn);  // the one rule off by default
  Result<LintResult> linted = lint_source(view, kFile, rules);
  if (!linted) {
    const CoreError& error = linted.error();
    if (error.kind != CoreError::Syntax && error.kind != CoreError::Extends &&
        error.kind != CoreError::ResourceLimit) {
      return broken("lint error of an unexpected kind", core_error_message(error));
    }
    return check_error_in_source(error, view, kFile);
  }
  if (linted->diagnostics.size() > kMaxDiagnostics) return broken("more findings than kept");
  std::optional<std::size_t> interpolations;  // counted once a finding has fix edits
  for (const Diagnostic& diagnostic : linted->diagnostics) {
    if (std::string failure = check_diagnostic(diagnostic, source, view.head()); !failure.empty()) {
      return failure;
    }
    if (!diagnostic.fix_edits) continue;
    if (!interpolations) interpolations = interpolations_if_parsed(source);
    if (!interpolations) return broken("a template that lints does not parse");
    if (std::string failure = check_fix_keeps_template_whole(diagnostic, source, *interpolations);
        !failure.empty()) {
      return failure;
    }
  }
  return check_json_document(linted->to_canonical_json());
}

}  // namespace kym::fuzz
