// The lint engine (rule order, severities, gates, sorting, the cap) and the
// canonical lint document.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "core/json_writer.h"
#include "core/lib.h"
#include "tests/core/compile_harness.h"

namespace kym {
namespace {

using testing::describe;

// Records a test failure instead of aborting when the lint fails and returns an empty result, so
// the remaining checks still run.
LintResult lint_ok(const SourceView& source, std::string_view file = "t.kym",
                   const RuleSeverities& rules = {}) {
  Result<LintResult> result = lint_source(source, file, rules);
  if (!result) ADD_FAILURE() << describe(result.error());
  return result ? std::move(*result) : LintResult{};
}

/// "rule@offset" for each finding, "rule@-" without a span.
std::vector<std::string> summary(const LintResult& result) {
  // Offsets are byte offsets into the text as given. Findings without a span print "-" so that
  // their position in the order stays visible.
  std::vector<std::string> out;
  for (const Diagnostic& d : result.diagnostics) {
    out.push_back(d.rule + "@" + (d.span ? std::to_string(d.span->offset) : "-"));
  }
  return out;
}

using Summary = std::vector<std::string>;

// With no warning, the document gets no "lint_warnings" key, as the WithoutFindings test shows.
std::string document_text(const LintResult& result,
                          const std::optional<std::string>& warning = std::nullopt) {
  nlohmann::json document = result.to_canonical_json();
  attach_lint_warnings(document, warning);
  return to_compact_json(document);
}

TEST(LintEngine, SeveritiesComeFromTheConfigurationOrTheDefaults) {
  // The @for loop at offset 0 has an empty body. The @if begins at byte 19, after the 14-byte
  // "@for x in xs:\n" and the 5-byte "@end\n", and its condition can never hold.
  const std::string source = "@for x in xs:\n@end\n@if 1 == 2:\nA\n@end\n";
  const LintResult defaults = lint_ok(source);
  ASSERT_EQ(summary(defaults), (Summary{"empty-block@0", "unreachable-branch@19"}));
  EXPECT_EQ(defaults.diagnostics[0].severity, Severity::Warn);
  EXPECT_EQ(defaults.diagnostics[1].severity, Severity::Error);

  // Severity Off removes the rule's findings entirely rather than keeping them at a lower level.
  const LintResult off = lint_ok(source, "t.kym", {{"empty-block", Severity::Off}});
  EXPECT_EQ(summary(off), (Summary{"unreachable-branch@19"}));

  // Configured severities replace the defaults in both directions: empty-block is raised and
  // unreachable-branch is lowered.
  const LintResult raised = lint_ok(
      source, "t.kym", {{"empty-block", Severity::Error}, {"unreachable-branch", Severity::Info}});
  EXPECT_EQ(raised.diagnostics[0].severity, Severity::Error);
  EXPECT_EQ(raised.diagnostics[1].severity, Severity::Info);
}

TEST(LintEngine, ShadowVariableRunsOnlyWhenConfigured) {
  // Offset 21 is the @for that rebinds x: the frontmatter takes 13 bytes and the "{{ x }}\n" line
  // takes 8.
  const std::string source = "---\nx: 1\n---\n{{ x }}\n@for x in xs:\n{{ x }}\n@end\n";
  // Unconfigured, and set to Off, the shadow rule reports nothing. Only an explicit severity other
  // than Off enables it.
  EXPECT_EQ(summary(lint_ok(source)), Summary{});
  EXPECT_EQ(summary(lint_ok(source, "t.kym", {{"shadow-variable", Severity::Off}})), Summary{});
  const LintResult on = lint_ok(source, "t.kym", {{"shadow-variable", Severity::Info}});
  ASSERT_EQ(summary(on), (Summary{"shadow-variable@21"}));
  EXPECT_EQ(on.diagnostics[0].severity, Severity::Info);
}

TEST(LintEngine, PartialTemplatesSkipTheUnusedRules) {
  // The three unused findings sit at 4 (the key "unused"), 18 (the @import) and 41 (the @define).
  // The @import line is 23 bytes long.
  const std::string body =
      "---\nunused: 1\n---\n@import \"./a.kym\" as a\n@define f():\nx\n@end\n@export g\n";
  struct Case {
    std::string_view label;
    bool partial;
  };
  // A label is partial when its final path component starts with an underscore; trailing slashes
  // and "." components are ignored. A leading underscore on a directory, a final "..", an empty
  // label and "/" are not partial.
  for (const Case& c : std::initializer_list<Case>{
           {"t.kym", false},
           {"_card.kym", true},
           {"partials/_card.kym", true},
           {"partials/_card.kym/", true},
           {"partials/_card.kym/./.", true},
           {"_partials/card.kym", false},
           {"_x/..", false},
           {"", false},
           {"/", false},
       }) {
    const LintResult result = lint_ok(body, c.label);
    const Summary unused{"unused-variable@4", "unused-import@18", "unused-function@41"};
    EXPECT_EQ(summary(result), c.partial ? Summary{} : unused) << c.label;
    EXPECT_FALSE(result.unused_fixable) << c.label;  // it has an @import either way
  }

  // A template that uses @extends is not unused-fixable, and neither is a partial, even when its
  // text is plain.
  const LintResult extends = lint_ok("@extends \"./base.kym\"\n@block b:\n{{ y }}\n@end\n");
  EXPECT_FALSE(extends.unused_fixable);
  EXPECT_TRUE(lint_ok("x\n").unused_fixable);
  EXPECT_FALSE(lint_ok("x\n", "_x.kym").unused_fixable);
}

TEST(LintEngine, UnusedFunctionNeedsAnExport) {
  // Without any @export, an unexported @define is not reported. Once g is exported, f at offset 0
  // becomes unused.
  EXPECT_EQ(summary(lint_ok("@define f():\nx\n@end\n")), Summary{});
  const LintResult result = lint_ok("@define f():\nx\n@end\n@define g():\ny\n@end\n@export g\n");
  EXPECT_EQ(summary(result), (Summary{"unused-function@0"}));
  EXPECT_TRUE(result.unused_fixable);
}

TEST(LintEngine, FrontmatterErrors) {
  // Not YAML: linted as if it bound nothing.
  EXPECT_EQ(summary(lint_ok("---\na: [\n---\nbody\n")), Summary{});
  // A resource limit of the frontmatter ends the lint.
  const std::string big = "---\nk: \"" + std::string(1048577, 'x') + "\"\n---\n";
  // A frontmatter value of 1048577 bytes trips the resource limit, which fails the whole lint
  // instead of being skipped like invalid YAML.
  Result<LintResult> too_big = lint_source(big, "t.kym", {});
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().kind, CoreError::ResourceLimit);
}

TEST(LintEngine, SyntaxErrorsFailTheLint) {
  // An unclosed @if is a syntax error, which fails the lint instead of producing findings.
  Result<LintResult> unclosed = lint_source("@if x:\nA\n", "t.kym", {});
  ASSERT_FALSE(unclosed.has_value());
  EXPECT_EQ(unclosed.error().kind, CoreError::Syntax);
}

TEST(LintEngine, FindingsAreSortedByOffsetSpanlessLast) {
  // At the @if, "empty-block" (rule 1) comes before "redundant-else" (rule
  // 2); the key found nowhere at a line start gives a finding without a span.
  const std::string source = "---\n\"q\": 1\n---\n@if x:\n@else:\n@end\n{y}\n";
  // The frontmatter takes 15 bytes, so the @if is at 15, the @else line at 22 and "{y}" at 34.
  // Findings at the same offset keep rule order, and spanless ones go last.
  const LintResult result = lint_ok(source);
  EXPECT_EQ(summary(result), (Summary{"empty-block@15", "redundant-else@15", "empty-block@22",
                                      "legacy-interpolation@34", "unused-variable@-"}));
}

TEST(LintEngine, PositionsCountTheBytesLeftOutBeforeTheView) {
  // Every position of the result counts from the start of the text as given,
  // so that an edit applied to it replaces what the rule found in the view.
  const std::string plain = "{a}\n@if x:\n@end\n";
  // The view past the byte order mark skips three bytes, so every position from the given text is
  // three greater.
  const std::string given = std::string(kByteOrderMark) + plain;
  const LintResult from_plain = lint_ok(plain);
  const LintResult from_given = lint_ok(SourceView::past_byte_order_mark(given));
  EXPECT_EQ(summary(from_plain), (Summary{"legacy-interpolation@0", "empty-block@4"}));
  EXPECT_EQ(summary(from_given), (Summary{"legacy-interpolation@3", "empty-block@7"}));
  // The fix edit's range, read in the given text, must cover exactly the braces it replaces.
  const std::vector<FixEdit>& edits = *from_given.diagnostics[0].fix_edits;
  ASSERT_EQ(edits.size(), 1u);
  EXPECT_EQ(given.substr(edits[0].start, edits[0].end - edits[0].start), "{a}");
  const LineRemoval& removal = from_given.diagnostics[1].removals->front();
  EXPECT_EQ(removal.start, from_plain.diagnostics[1].removals->front().start + 3);
  EXPECT_EQ(removal.end, from_plain.diagnostics[1].removals->front().end + 3);
  // A syntax error counts them too.
  const Result<LintResult> broken =
      lint_source(SourceView::past_byte_order_mark(std::string(kByteOrderMark) + "x\n{{"), "t", {});
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().span, (ByteSpan{5, 2}));
}

TEST(LintEngine, KeepsAtMostAThousandFindings) {
  // Each repetition is 19 bytes and gives one empty-block finding.
  const auto empty_loops = [](int count) {
    std::string source;
    for (int i = 0; i < count; ++i) source += "@for x in xs:\n@end\n";
    return source;
  };
  // Exactly 1000 findings fit under the cap without setting truncated. A 1001st is dropped and
  // sets it.
  const LintResult exactly = lint_ok(empty_loops(1000));
  EXPECT_EQ(exactly.diagnostics.size(), 1000u);
  EXPECT_FALSE(exactly.truncated);
  const LintResult over = lint_ok(empty_loops(1001));
  EXPECT_EQ(over.diagnostics.size(), 1000u);
  EXPECT_TRUE(over.truncated);
  // The last kept finding is the 1000th loop, at 999 * 19 = 18981, so the first findings are the
  // ones kept.
  EXPECT_EQ(over.diagnostics.back().span->offset, 999u * 19);
}

// The token rule runs last, so it gets what room the other rules leave: up
// to the cap, and "truncated" once one of its findings is dropped.
TEST(LintEngine, TheTokenRuleGetsTheRoomTheOtherRulesLeave) {
  struct Case {
    int empty_loops;
    int legacy_braces;
    std::size_t legacy_kept;
    bool truncated;
  };
  // The expected total is min(loops, 1000) plus the legacy findings kept. With 1000 loops, a
  // single "{y}" has no room left and sets truncated; with 999 loops, one of two fits.
  for (const Case& c : std::vector<Case>{{0, 1000, 1000, false},
                                         {0, 1001, 1000, true},
                                         {400, 600, 600, false},
                                         {400, 601, 600, true},
                                         {1000, 1, 0, true},
                                         {999, 2, 1, true}}) {
    std::string source;
    for (int i = 0; i < c.empty_loops; ++i) source += "@for x in xs:\n@end\n";
    for (int i = 0; i < c.legacy_braces; ++i) source += "{y}\n";
    const LintResult result = lint_ok(source);
    const auto legacy =
        std::count_if(result.diagnostics.begin(), result.diagnostics.end(),
                      [](const Diagnostic& d) { return d.rule == "legacy-interpolation"; });
    const std::size_t kept = std::min<std::size_t>(c.empty_loops, 1000) + c.legacy_kept;
    EXPECT_EQ(result.diagnostics.size(), kept) << c.empty_loops << "+" << c.legacy_braces;
    EXPECT_EQ(static_cast<std::size_t>(legacy), c.legacy_kept)
        << c.empty_loops << "+" << c.legacy_braces;
    EXPECT_EQ(result.truncated, c.truncated) << c.empty_loops << "+" << c.legacy_braces;
  }
}

// Only names missing from the recognised rule ids are returned; the severity attached to a name
// plays no part.
TEST(LintEngine, UnknownRuleNames) {
  EXPECT_EQ(unknown_rule_names({{"empty-block", Severity::Warn}, {"no-such", Severity::Off}}),
            std::vector<std::string>{"no-such"});
  EXPECT_TRUE(unknown_rule_names({{"unused-import", Severity::Info}}).empty());
}

// Inserting every id into the map without losing one shows the ids are distinct, and all of them
// count as known.
TEST(LintEngine, RecognisedRulesAreTheRuleIdsInByteOrder) {
  const auto& ids = recognised_rule_ids();
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  RuleSeverities every_rule;
  for (std::string_view id : ids) every_rule.emplace(std::string(id), Severity::Info);
  EXPECT_EQ(every_rule.size(), ids.size());
  EXPECT_TRUE(unknown_rule_names(every_rule).empty());
}

TEST(CanonicalLintDocument, WithoutFindings) {
  // An empty lint still lists "files" (empty), "truncated" and "version". Passing a warning adds
  // "lint_warnings" in byte order among the keys.
  EXPECT_EQ(document_text(lint_ok("plain\n")), R"({"files":[],"truncated":false,"version":1})");
  EXPECT_EQ(document_text(lint_ok("plain\n"), "w"),
            R"({"files":[],"lint_warnings":["w"],"truncated":false,"version":1})");
}

TEST(CanonicalLintDocument, ExactText) {
  const LintResult result =
      lint_ok("---\n\"q\": 1\n---\n{name}\n@message user:\n@end\n", "dir/x\n.kym");
  EXPECT_EQ(
      document_text(result),
      R"J({"files":[{"diagnostics":[)J"
      R"J({"fix_edits":[{"end":21,"new_text":"{{name}}","start":15}],"fixable":true,)J"
      R"J("help":"Run `kym lint --fix` to migrate to `{{x}}` syntax automatically.",)J"
      R"J("message":"legacy single-brace interpolation `{name}` — use `{{name}}` (double braces)",)J"
      R"J("rule":"legacy-interpolation","severity":"warn","span":{"length":6,"offset":15}},)J"
      R"J({"fix_edits":null,"fixable":false,"help":"Add content to the message block or remove it. )J"
      R"J(Empty @message is allowed for priming but often accidental.",)J"
      R"J("message":"@message body is empty.","rule":"empty-block","severity":"warn",)J"
      R"J("span":{"length":8,"offset":22}},)J"
      R"J({"fix_edits":null,"fixable":false,)J"
      R"J("help":"Remove the frontmatter key or reference it in the template body.",)J"
      R"J("message":"Variable 'q' is defined in frontmatter but never referenced in the body.",)J"
      R"J("rule":"unused-variable","severity":"warn","span":null}],"file":"dir/x\\u000A.kym"}],)J"
      R"J("truncated":false,"version":1})J");
}

TEST(CanonicalLintDocument, Fixability) {
  // "unused-function" is fixable only in a template with no @import.
  const std::string functions = "@define f():\nx\n@end\n@export g\n@define g():\ny\n@end\n";
  // Returns the "fixable" flag of the first finding of the given rule in the first file, and fails
  // the test if there is none.
  const auto fixable_of = [](const LintResult& result, std::string_view rule) {
    const nlohmann::json document = result.to_canonical_json();
    for (const auto& d : document["files"][0]["diagnostics"]) {
      if (d["rule"] == rule) return d["fixable"].get<bool>();
    }
    ADD_FAILURE() << "no " << rule;
    return false;
  };
  EXPECT_TRUE(fixable_of(lint_ok(functions), "unused-function"));
  EXPECT_FALSE(fixable_of(lint_ok("@import \"./a.kym\"\n" + functions), "unused-function"));
  // Findings that carry removals are fixable, the same rule without is not.
  EXPECT_TRUE(fixable_of(lint_ok("@for x in xs:\n@end\n"), "empty-block"));
  // An empty @message finding carries no removals, so it is not fixable, unlike the empty loop
  // above.
  EXPECT_FALSE(fixable_of(lint_ok("@message user:\n@end\n"), "empty-block"));
  // An unused import is reported as not fixable.
  EXPECT_FALSE(fixable_of(lint_ok("@import \"./a.kym\" as a\n"), "unused-import"));
}

TEST(CanonicalLintDocument, ReplacementTextsKeepTheirLineFeeds) {
  // Escaping the replacement would make a fixer write "\u000A" into the
  // template; messages are escaped, replacement texts only JSON-escaped.
  const LintResult result = lint_ok("{ name\n}\n");
  // "{ name\n}" is a single legacy interpolation that spans the line break.
  ASSERT_EQ(result.diagnostics.size(), 1u);
  const nlohmann::json document = result.to_canonical_json();
  const nlohmann::json& d = document["files"][0]["diagnostics"][0];
  // The replacement text keeps a real line feed.
  EXPECT_EQ(d["fix_edits"][0]["new_text"], "{{ name\n}}");
  EXPECT_EQ(d["message"],
            "legacy single-brace interpolation `{ name\\u000A}` \u2014 use "
            "`{{ name\\u000A}}` (double braces)");
}

}  // namespace
}  // namespace kym
