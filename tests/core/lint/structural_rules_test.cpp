// The structural lint rules ("empty-block", "redundant-else",
// "unreachable-branch") over parsed templates, blank-body detection, and the
// capacity of the diagnostic sink.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/lexer.h"
#include "core/lint/diagnostic.h"
#include "core/lint/rules.h"
#include "core/parser.h"

namespace kym {
namespace {

using RuleFn = void (*)(const NodeList&, std::string_view, Severity, DiagnosticSink&);

// File label handed to every rule call; printed() requires each diagnostic's file to equal it, so
// the label a rule is given must reach its findings unchanged.
constexpr std::string_view kLabel = "dir/page.kym";

// Every message a structural rule gives (the @define one by its prefix),
// with the help text that must accompany it.
std::string expected_help(const std::string& message) {
  // Built once, on first call. Keys are whole messages, so a rule message that differs by even one
  // character maps to "<unknown message>" and fails the help check in printed().
  static const std::map<std::string, std::string> kHelp = {
      {"@for body is empty.", "Add content inside the @for block or remove it."},
      {"@message body is empty.",
       "Add content to the message block or remove it. Empty @message is allowed for priming but "
       "often accidental."},
      {"@if then-body is empty.", "Add content inside the @if block or remove it."},
      {"@elseif body is empty.", "Add content inside the @elseif block or remove it."},
      {"@else body is empty.", "Add content inside the @else block or remove it."},
      {"The @else body is identical to the @if body — the conditional produces the same output "
       "regardless of the condition.",
       "Remove the @else branch or make its content different from the @if body."},
      {"@if condition is always false — the then-body is dead code.",
       "Replace the constant condition with a variable or remove the dead branch."},
      {"@if condition is always true — @elseif/@else branches are unreachable.",
       "Replace the constant condition with a variable or remove later branches."},
      {"@elseif condition is structurally identical to an earlier branch — this branch can never "
       "be reached.",
       "Remove the duplicate @elseif branch or change its condition."},
      {"@elseif condition is always true.", "Replace the constant condition with a variable."},
      {"@elseif condition is always false — this branch is dead code.",
       "Replace the constant condition with a variable or remove the dead branch."},
  };
  // @define messages carry the function's name, as in "@define 'greet' body is empty.", so they
  // cannot be a fixed key and are matched by prefix instead.
  if (message.starts_with("@define '"))
    return "Add a body to the function or remove the definition.";
  const auto found = kHelp.find(message);
  return found == kHelp.end() ? "<unknown message>" : found->second;
}

/// "offset+length message" and, when present, " rm" with each removal as
/// "(start,end,true|false)". Also checks the fields every finding shares.
std::string printed(const Diagnostic& d, std::string_view rule) {
  // These are EXPECTs, not ASSERTs: a wrong shared field is reported but the string is still
  // built, so the test's comparison also shows which finding it was.
  EXPECT_EQ(d.rule, rule);
  EXPECT_EQ(d.severity, Severity::Info);
  EXPECT_EQ(d.file, std::string(kLabel));
  EXPECT_EQ(d.help, expected_help(d.message)) << d.message;
  EXPECT_FALSE(d.fix_edits.has_value());
  // A finding without a span prints unlike any expected string, so it fails the comparison with
  // its message visible.
  if (!d.span) return "no span: " + d.message;
  // These rules give byte offsets only; line and column stay unset.
  EXPECT_FALSE(d.span->line.has_value());
  EXPECT_FALSE(d.span->column.has_value());
  // For example the empty @for at the start of a file prints as "0+4 @for body is empty.": offset
  // 0 and four bytes, covering the keyword "@for".
  std::string out =
      std::to_string(d.span->offset) + "+" + std::to_string(d.span->length) + " " + d.message;
  // Removals print in stored order. In "rm(0,15,true)" for "@for x in xs:\n\n@end\n", 0 is the
  // start of the @for line, 15 the start of the @end line, and true means the line starting at the
  // end offset goes too.
  if (d.removals) {
    out += " rm";
    for (const LineRemoval& r : *d.removals) {
      out += "(" + std::to_string(r.start) + "," + std::to_string(r.end) + "," +
             (r.include_end_line ? "true" : "false") + ")";
    }
  }
  return out;
}

// Tokenizes and parses under the name "<t>". A failure is recorded as a test failure and yields an
// empty body, so the test goes on instead of aborting.
NodeList parsed_body(std::string_view source) {
  auto tokens = tokenize(source, "<t>");
  EXPECT_TRUE(tokens.has_value()) << source;
  if (!tokens) return {};
  auto document = parse_document(*tokens, "<t>", source);
  // The streamed text is evaluated only when the expectation fails, so error() is read only when
  // there is no document.
  EXPECT_TRUE(document.has_value()) << source << ": " << document.error().message;
  if (!document) return {};
  // Only the top-level node list is kept; the rules take nothing else from the parse.
  return std::move(document->body);
}

// Runs one rule on a fresh sink at Info severity, which printed() then requires of every finding,
// so a rule must pass the given severity through. The sink must not be truncated, and findings
// print in the order the rule pushed them.
std::vector<std::string> findings(RuleFn rule_fn, std::string_view rule, std::string_view source) {
  DiagnosticSink sink;
  rule_fn(parsed_body(source), kLabel, Severity::Info, sink);
  EXPECT_FALSE(sink.truncated);
  std::vector<std::string> out;
  for (const Diagnostic& d : sink.diagnostics) out.push_back(printed(d, rule));
  return out;
}

// One source and the printed findings expected from it, in order; an empty list means no finding.
struct Case {
  std::string source;
  std::vector<std::string> expected;
};

// ---- empty-block -------------------------------------------------------------

TEST(IsBlankBody, OnlyWhiteSpaceTextIsBlank) {
  // Wraps a string as a body of a single text node.
  const auto text = [](std::string s) { return NodeList{Node{Node::Text{std::move(s), 0}}}; };
  // An empty body holds nothing, so it counts as blank.
  EXPECT_TRUE(is_blank_body({}));
  EXPECT_TRUE(is_blank_body(text("")));
  EXPECT_TRUE(is_blank_body(text(" \t\n\v\f\r")));
  // Every non-ASCII White_Space character.
  EXPECT_TRUE(
      is_blank_body(text("\u0085\u00A0\u1680\u2000\u2005\u200A\u2028\u2029\u202F\u205F\u3000")));
  // Blankness is judged over the whole list: two text nodes that are each white space are still
  // blank.
  EXPECT_TRUE(is_blank_body(NodeList{Node{Node::Text{" ", 0}}, Node{Node::Text{"\n", 1}}}));

  EXPECT_FALSE(is_blank_body(text(" x ")));
  EXPECT_FALSE(is_blank_body(text("\u200B")));  // zero width space is not White_Space
  EXPECT_FALSE(is_blank_body(text("\u180E")));  // nor the Mongolian vowel separator
  // A lead byte with no continuation is not decoded as white space, so it counts as content.
  EXPECT_FALSE(is_blank_body(text("\xC2")));    // a truncated sequence
  // Only text can be blank; an escaped brace beside white space makes the body non-blank.
  EXPECT_FALSE(is_blank_body(NodeList{Node{Node::Text{" ", 0}}, Node{Node::EscapedBrace{1}}}));
  // An interpolation is content whatever it would print.
  EXPECT_FALSE(is_blank_body(NodeList{Node{Node::Interpolation{Expr{Expr::Variable{"x"}}, 0, 1}}}));
}

// Spans cover the keyword ("@if" is 3 bytes, "@else" 5, "@elseif" 7, "@message" 8) or, for
// @define, keyword and name ("@define greet" is 13). Here a removal comes only with a branch that
// runs up to @end, never with @message. For @else and @elseif the @end line is kept (false), since
// it still closes the earlier branches. For "@if a:\nx\n@else:\n\n@end\n", @else starts at 9 and
// @end at 17, giving rm(9,17,false).
TEST(EmptyBlock, Findings) {
  const std::vector<Case> cases = {
      {"@for x in xs:\n\n@end\n", {"0+4 @for body is empty. rm(0,15,true)"}},
      {"@define greet():\n@end\n", {"0+13 @define 'greet' body is empty. rm(0,17,true)"}},
      {"@message user:\n \u3000\n@end\n", {"0+8 @message body is empty."}},
      {"@if a:\n@end\n", {"0+3 @if then-body is empty. rm(0,7,true)"}},
      {"@if a:\n\n@else:\nx\n@end\n", {"0+3 @if then-body is empty."}},
      {"@if a:\n@elseif b:\nx\n@end\n", {"0+3 @if then-body is empty."}},
      {"@if a:\nx\n@else:\n\n@end\n", {"9+5 @else body is empty. rm(9,17,false)"}},
      {"@if a:\nx\n@elseif b:\n@elseif c:\n@end\n",
       {"9+7 @elseif body is empty.", "20+7 @elseif body is empty. rm(20,31,false)"}},
      {"@if a:\nx\n@elseif b:\n@else:\ny\n@end\n", {"9+7 @elseif body is empty."}},
      {"@if a:\n@else:\n@end\n",
       {"0+3 @if then-body is empty.", "7+5 @else body is empty. rm(7,14,false)"}},
      // Searched below: blocks, the bodies of non-empty constructs and of
      // every branch; an outer construct holding only an empty one is not
      // itself empty.
      {"@block main:\n@for x in xs:\n@end\n@end\n", {"13+4 @for body is empty. rm(13,27,true)"}},
      {"@for x in xs:\n@if x:\n@end\n@end\n", {"14+3 @if then-body is empty. rm(14,21,true)"}},
      {"@if a:\n@for x in y:\n@end\n@elseif b:\n@message system:\n@end\n@else:\n@define "
       "f():\n@end\n@end\n",
       {"7+4 @for body is empty. rm(7,20,true)", "36+8 @message body is empty.",
        "65+9 @define 'f' body is empty. rm(65,78,true)"}},
      {"@define outer():\n@define inner():\n@end\n@end\n",
       {"17+13 @define 'inner' body is empty. rm(17,34,true)"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(findings(check_empty_blocks, "empty-block", c.source), c.expected) << c.source;
  }
}

// Each of these bodies holds content: text, an interpolation, an escaped brace or a code fence. A
// @block whose body is blank is not flagged, unlike @for, @define, @message and @if.
TEST(EmptyBlock, NoFindings) {
  const std::vector<std::string> sources = {
      "",
      "just text\n",
      "@block main:\n\n@end\n",
      "@for x in xs:\n{{ x }}\n@end\n",
      "@for x in xs:\n\\{{\n@end\n",
      "@define f():\nbody\n@end\n",
      "@message user:\nhi\n@end\n",
      "@if a:\nx\n@elseif b:\ny\n@else:\nz\n@end\n",
      "@for x in xs:\n```\n```\n@end\n",
  };
  for (const std::string& source : sources) {
    EXPECT_EQ(findings(check_empty_blocks, "empty-block", source), std::vector<std::string>{})
        << source;
  }
}

// ---- redundant-else ----------------------------------------------------------

TEST(RedundantElse, Cases) {
  // The only message this rule gives.
  const std::string kFinding =
      "The @else body is identical to the @if body — the conditional produces the same output "
      "regardless of the condition.";
  // Findings sit on the @if keyword (length 3) and carry no removals. Bodies compare as parsed
  // trees with their text byte for byte, so "x" and "x " differ, while two empty bodies are
  // identical. An @elseif anywhere in the chain rules the finding out. In the case with "@if b"
  // nested after "x", only the inner @if at 18 is flagged, since the outer @else body holds more
  // than "x".
  const std::vector<Case> cases = {
      {"@if a:\nsame {{ x }}\n@else:\nsame {{ x }}\n@end\n", {"0+3 " + kFinding}},
      {"@if a:\n@else:\n@end\n", {"0+3 " + kFinding}},
      // Trees compare without positions or directive spacing.
      {"@if a:\n@if   b :\nx\n@end\n@else:\n@if b:\nx\n@end\n@end\n", {"0+3 " + kFinding}},
      // Nested in every kind of body, in walk order.
      {"@for i in xs:\n@if a:\n{{ i }}\n@else:\n{{ i }}\n@end\n@end\n", {"14+3 " + kFinding}},
      {"@if a:\n@if b:\n@else:\n@end\n@elseif c:\n@if d:\n@else:\n@end\n@end\n",
       {"7+3 " + kFinding, "37+3 " + kFinding}},
      {"@if a:\nx\n@else:\nx\n@if b:\n@else:\n@end\n@end\n", {"18+3 " + kFinding}},
      {"@if a:\nx\n@elseif b:\ny\n@else:\nx\n@end\n", {}},
      {"@if a:\nx\n@else:\ny\n@end\n", {}},
      {"@if a:\nx\n@else:\nx \n@end\n", {}},
      {"@if a:\nx\n@end\n", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(findings(check_redundant_else, "redundant-else", c.source), c.expected) << c.source;
  }
}

// ---- unreachable-branch ------------------------------------------------------

TEST(UnreachableBranch, Cases) {
  // The five messages name which part of the chain is dead: the then-body, the later branches, or
  // one @elseif.
  const std::string kAlwaysFalse = "@if condition is always false — the then-body is dead code.";
  const std::string kAlwaysTrue =
      "@if condition is always true — @elseif/@else branches are unreachable.";
  const std::string kDuplicate =
      "@elseif condition is structurally identical to an earlier branch — this branch can never be "
      "reached.";
  const std::string kElseIfTrue = "@elseif condition is always true.";
  const std::string kElseIfFalse = "@elseif condition is always false — this branch is dead code.";
  // Removals are traced on "@if 0 == -0:\nx\n@else:\ny\n@end\n". The then-body ends at 15, where
  // "@else:" starts, and @end starts at 24. rm(0,15,true) drops everything from the @if line
  // through the @else line, and (24,24,true) drops only the @end line, leaving "y". 0 and -0
  // compare unequal because their bit patterns differ. For always true, (0,0,true) drops only the
  // @if line. An always-true @if with no later branch gives no finding, and an always-false one
  // followed by an @elseif gets no removal.
  const std::vector<Case> cases = {
      // The @if condition.
      {"@if 'a' == 1:\nx\n@end\n", {"0+3 " + kAlwaysFalse + " rm(0,16,true)"}},
      {"@if 0 == -0:\nx\n@else:\ny\n@end\n",
       {"0+3 " + kAlwaysFalse + " rm(0,15,true)(24,24,true)"}},
      {"@if null != null:\nx\n@elseif b:\ny\n@end\n", {"0+3 " + kAlwaysFalse}},
      {"@if 1 == 1:\nx\n@end\n", {}},
      {"@if \"s\" != 's':\nx\n@end\n", {"0+3 " + kAlwaysFalse + " rm(0,18,true)"}},
      {"@if 1 == 1:\nx\n@else:\ny\n@end\n", {"0+3 " + kAlwaysTrue + " rm(0,0,true)(14,23,true)"}},
      {"@if true != false:\nx\n@elseif b:\ny\n@end\n",
       {"0+3 " + kAlwaysTrue + " rm(0,0,true)(21,34,true)"}},
      // Only a top-level comparison of two literals is constant.
      {"@if 1 == 1 && a:\nx\n@else:\ny\n@end\n", {}},
      {"@if 1 == 2 || a:\nx\n@end\n", {}},
      {"@if a == 1:\nx\n@end\n", {}},
      {"@if a == a:\nx\n@else:\ny\n@end\n", {}},
      // @elseif branches: duplicates first, then constants.
      {"@if a:\nx\n@elseif a:\ny\n@end\n", {"9+7 " + kDuplicate + " rm(9,22,false)"}},
      {"@if a:\nx\n@elseif b:\n@elseif b:\ny\n@else:\nz\n@end\n",
       {"20+7 " + kDuplicate + " rm(20,33,false)"}},
      {"@if 1 == 1:\nx\n@elseif 1 == 1:\ny\n@end\n",
       {"0+3 " + kAlwaysTrue + " rm(0,0,true)(14,32,true)",
        "14+7 " + kDuplicate + " rm(14,32,false)"}},
      {"@if a:\nx\n@elseif true == true:\ny\n@else:\nz\n@end\n", {"9+7 " + kElseIfTrue}},
      {"@if a:\nx\n@elseif 'x' != 'x':\ny\n@elseif b:\nz\n@end\n",
       {"9+7 " + kElseIfFalse + " rm(9,31,false)"}},
      // A branch that gave a finding still counts as seen.
      {"@if a:\n@elseif 1 == 2:\n@elseif 1 == 2:\n@end\n",
       {"7+7 " + kElseIfFalse + " rm(7,23,false)", "23+7 " + kDuplicate + " rm(23,39,false)"}},
      {"@if a:\n@elseif b && c:\n@elseif b && c:\n@elseif c && b:\n@end\n",
       {"23+7 " + kDuplicate + " rm(23,39,false)"}},
      // Every part of a condition counts, down to call arguments and the
      // bit pattern of numbers; spacing, quote style and how a number is
      // written do not.
      {"@if f(a, 'x', g(b.c)) == 1:\n@elseif f(a,'x',g(b.c))==1:\n@elseif f(a, 'x', g(b.d)) == 1:\n"
       "@elseif f(a, \"x\", g(b.c)) == 1.0:\n@elseif a == 0:\n@elseif a == -0:\n@elseif "
       "!a:\n@elseif a:\n@end\n",
       {"28+7 " + kDuplicate + " rm(28,56,false)", "88+7 " + kDuplicate + " rm(88,122,false)"}},
      // Nested @if blocks are tested after their enclosing one.
      {"@if 1 == 2:\n@if 2 == 2:\n@else:\n@end\n@end\n",
       {"0+3 " + kAlwaysFalse + " rm(0,36,true)",
        "12+3 " + kAlwaysTrue + " rm(12,12,true)(24,31,true)"}},
      {"@message system:\n@if a:\n@elseif a:\n@end\n@end\n"
       "@block b:\n@for i in xs:\n@if 1 == 2:\n@end\n@end\n@end\n",
       {"24+7 " + kDuplicate + " rm(24,35,false)", "69+3 " + kAlwaysFalse + " rm(69,81,true)"}},
  };
  // The source is streamed so a failing case names itself.
  for (const Case& c : cases) {
    EXPECT_EQ(findings(check_unreachable_branches, "unreachable-branch", c.source), c.expected)
        << c.source;
  }
}

// Branches whose conditions agree in all but their last leaf: each @elseif is
// tested against every earlier condition, so the search must not compare
// whole trees pair by pair. Runs once at a size where that would be felt.
TEST(UnreachableBranch, ManyNearlyEqualConditions) {
  // A call nested 60 deep, f(f(...f(x)...)).
  std::string nested = "x";
  for (int level = 0; level < 60; ++level) nested = "f(" + nested + ")";
  // Fifteen copies of that comparison joined by && and then a final leaf vK. Conditions for
  // different k therefore differ only in that last leaf, and each one holds more than 900 nodes.
  const auto condition = [&](int k) {
    std::string out;
    for (int term = 0; term < 15; ++term) out += nested + " == y && ";
    return out + "v" + std::to_string(k);
  };
  // Four chains of 258 branches each: @if v0, @elseif v1 to v255, a repeat of v1, then @else.
  // repeats holds each repeat's offset, where its finding's span must start.
  std::string source;
  std::vector<std::size_t> repeats;
  for (int block = 0; block < 4; ++block) {
    source += "@if " + condition(0) + ":\nx\n";
    for (int k = 1; k < 256; ++k) source += "@elseif " + condition(k) + ":\ny\n";
    // The last branch repeats an earlier one.
    repeats.push_back(source.size());
    source += "@elseif " + condition(1) + ":\nz\n@else:\nw\n@end\n";
  }
  const NodeList body = parsed_body(source);
  // The chains are joined with nothing between them, so the body is exactly four @if nodes.
  ASSERT_EQ(body.size(), 4u);
  DiagnosticSink sink;
  check_unreachable_branches(body, kLabel, Severity::Info, sink);
  // Only the repeat in each chain may be flagged, since no other condition is constant or equal to
  // an earlier one.
  ASSERT_EQ(sink.diagnostics.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    const Diagnostic& d = sink.diagnostics[i];
    EXPECT_EQ(d.message,
              "@elseif condition is structurally identical to an earlier branch — this branch can "
              "never be reached.");
    EXPECT_EQ(d.span->offset, repeats[i]);
  }
}

// ---- The sink's capacity -----------------------------------------------------

Diagnostic numbered(std::size_t n) {
  // A finding whose message is n in decimal, so the stored order can be read back from the
  // messages.
  return make_diagnostic("empty-block", Severity::Warn, std::to_string(n), "help", kLabel, n, 1);
}

TEST(DiagnosticSink, StoresAtMostTheCapacity) {
  DiagnosticSink sink;
  // push reports true for each finding that fits; kMaxDiagnostics is 1000, as the next line
  // checks.
  for (std::size_t n = 0; n < kMaxDiagnostics; ++n) ASSERT_TRUE(sink.push(numbered(n)));
  EXPECT_EQ(sink.diagnostics.size(), 1000u);
  EXPECT_FALSE(sink.truncated);

  // Past capacity, push returns false, drops the finding and sets truncated. A further push
  // changes nothing, and the last stored message stays "999".
  EXPECT_FALSE(sink.push(numbered(1000)));
  EXPECT_TRUE(sink.truncated);
  EXPECT_FALSE(sink.push(numbered(1001)));
  ASSERT_EQ(sink.diagnostics.size(), 1000u);
  EXPECT_EQ(sink.diagnostics.back().message, "999");
}

// "@for x in xs:\n@end\n" is 19 bytes, so the first @if (always false, both bodies empty) starts
// at 19 and the second at 43.
TEST(DiagnosticSink, RulesStopAtTheCapacity) {
  // Each rule finds something at 0 or 19 first, then something more.
  const NodeList body =
      parsed_body("@for x in xs:\n@end\n@if 1 == 2:\n@else:\n@end\n@if 1 == 2:\n@else:\n@end\n");
  // Each rule gets its own sink, filled the same way.
  for (RuleFn rule : {check_empty_blocks, check_redundant_else, check_unreachable_branches}) {
    DiagnosticSink sink;
    // Leaves exactly one free slot.
    for (std::size_t n = 0; n + 1 < kMaxDiagnostics; ++n) sink.push(numbered(n));
    rule(body, kLabel, Severity::Info, sink);
    // The rule's first finding takes the last slot and its next one is refused, which sets
    // truncated.
    ASSERT_EQ(sink.diagnostics.size(), kMaxDiagnostics);
    EXPECT_EQ(sink.diagnostics.back().span->offset, rule == check_empty_blocks ? 0u : 19u);
    EXPECT_TRUE(sink.truncated);
  }
}

}  // namespace
}  // namespace kym
