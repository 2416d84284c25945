// The "legacy-interpolation" lint rule: single-brace interpolations, escaped
// single braces and single-brace `@message` roles in real templates, the
// expression-shape test, applying the fix edits (offered only where the
// template stays whole), and a differential check of the rule's linear scan
// and local fix checks against a literal brace-by-brace scan that re-parses
// the whole template.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/lexer.h"
#include "core/lint/diagnostic.h"
#include "core/lint/rules.h"
#include "core/parser.h"
#include "core/text.h"

namespace kym {
namespace {

// File label handed to the rule, separate from the "<t>" name given to the tokenizer; printed
// checks that every finding carries this label back unchanged.
constexpr std::string_view kLabel = "docs/page.kym";
// The three help texts a finding can carry; printed picks the expected one by the start of the
// message.
constexpr std::string_view kEscapeHelp =
    "Run `kym lint --fix` to remove the backslash automatically.";
constexpr std::string_view kBraceHelp =
    "Run `kym lint --fix` to migrate to `{{x}}` syntax automatically.";
constexpr std::string_view kRoleHelp = "Run `kym lint --fix` to update to `{{expr}}` syntax.";

/// "offset+length message => [start,end) new_text" ("=> unfixable" for a
/// finding without fix edit), after checking the fields every finding of the
/// rule shares.
std::string printed(const Diagnostic& d) {
  EXPECT_EQ(d.rule, "legacy-interpolation");
  EXPECT_EQ(d.severity, Severity::Info);
  EXPECT_EQ(d.file, std::string(kLabel));
  EXPECT_FALSE(d.removals.has_value());
  // Messages that open with "legacy escape" are escapes, and those that open with "legacy
  // single-brace `@message`" are roles. Every other message is a single-brace interpolation, whose
  // text opens with "legacy single-brace interpolation" and so never matches the role prefix.
  const std::string_view expected_help = d.message.starts_with("legacy escape") ? kEscapeHelp
                                         : d.message.starts_with("legacy single-brace `@message`")
                                             ? kRoleHelp
                                             : kBraceHelp;
  EXPECT_EQ(d.help, std::string(expected_help)) << d.message;
  // An engaged but empty edit list also fails here, since its size is not one. Returning the bare
  // message makes the caller's comparison fail as well.
  if (!d.span || (d.fix_edits && d.fix_edits->size() != 1)) {
    ADD_FAILURE() << "a finding needs a span and at most one fix edit: " << d.message;
    return d.message;
  }
  // Spans of this rule carry only a byte offset and a length, never a line or a column.
  EXPECT_FALSE(d.span->line.has_value());
  EXPECT_FALSE(d.span->column.has_value());
  const std::string head =
      std::to_string(d.span->offset) + "+" + std::to_string(d.span->length) + " " + d.message;
  if (!d.fix_edits) return head + " => unfixable";
  const FixEdit& edit = d.fix_edits->front();
  return head + " => [" + std::to_string(edit.start) + "," + std::to_string(edit.end) + ") " +
         edit.new_text;
}

// What one run of the rule leaves in its sink: the findings, and whether any were dropped for lack
// of room.
struct Lint {
  std::vector<Diagnostic> diagnostics;
  bool truncated = false;
};

// A tokenizing failure is reported and yields an empty result rather than skipping the test, so
// later expectations also fail.
Lint lint(std::string_view source) {
  auto tokens = tokenize(source, "<t>");
  EXPECT_TRUE(tokens.has_value()) << (tokens ? "" : core_error_message(tokens.error()));
  DiagnosticSink sink;
  // The Info severity passed in is what printed later expects on every finding.
  if (tokens) check_legacy_interpolation(*tokens, source, kLabel, Severity::Info, sink);
  return {std::move(sink.diagnostics), sink.truncated};
}

// Every helper built on this expects an untruncated sink; only SinkCapacityStopsTheScan looks at
// truncation.
std::vector<std::string> findings(std::string_view source) {
  const Lint result = lint(source);
  EXPECT_FALSE(result.truncated);
  std::vector<std::string> out;
  for (const Diagnostic& d : result.diagnostics) out.push_back(printed(d));
  return out;
}

// Expected printed findings of each kind; `fixable` false expects no edit.
std::string edit_text(bool fixable, std::size_t start, std::size_t end, const std::string& text) {
  if (!fixable) return " => unfixable";
  return " => [" + std::to_string(start) + "," + std::to_string(end) + ") " + text;
}
// The span counts both braces. For example, brace(3, "name") gives "3+6 …" and the edit [3,9)
// "{{name}}", so x keeps any inner blanks exactly.
std::string brace(std::size_t offset, const std::string& x, bool fixable = true) {
  const std::size_t end = offset + x.size() + 2;
  return std::to_string(offset) + "+" + std::to_string(x.size() + 2) +
         " legacy single-brace interpolation `{" + x + "}` — use `{{" + x + "}}` (double braces)" +
         edit_text(fixable, offset, end, "{{" + x + "}}");
}
// The span covers the backslash and its brace (two bytes), while the edit removes only the
// backslash byte at offset.
std::string escape(std::size_t offset, char b, bool fixable = true) {
  return std::to_string(offset) + "+2 legacy escape `\\" + std::string(1, b) +
         "` — single-brace escapes are no longer needed; remove the backslash" +
         edit_text(fixable, offset, offset + 1, "");
}
// r includes its braces; x drops the first and last byte. For example, role(9, "{role}") gives
// "9+6 …" and the edit [9,15) "{{role}}".
std::string role(std::size_t offset, const std::string& r, bool fixable = true) {
  const std::string x = r.substr(1, r.size() - 2);
  return std::to_string(offset) + "+" + std::to_string(r.size()) +
         " legacy single-brace `@message` role `" + r + "` — use `{{" + x + "}}` (double braces)" +
         edit_text(fixable, offset, offset + r.size(), "{{" + x + "}}");
}

// The source gives one finding of each kind, in scan order: escape at 0, brace at 3, role after
// the directive. The closing loop is there only for printed's shared-field checks.
TEST(LegacyInterpolation, MessagesAreExact) {
  const Lint result = lint("\\} {a.b}\n@message {r}:\n@end\n");
  ASSERT_EQ(result.diagnostics.size(), 3u);
  const Diagnostic& esc = result.diagnostics[0];
  EXPECT_EQ(esc.message,
            "legacy escape `\\}` \xE2\x80\x94 single-brace escapes are no longer needed; remove "
            "the backslash");
  EXPECT_EQ(esc.help, "Run `kym lint --fix` to remove the backslash automatically.");
  const Diagnostic& single = result.diagnostics[1];
  EXPECT_EQ(single.message,
            "legacy single-brace interpolation `{a.b}` \xE2\x80\x94 use `{{a.b}}` (double braces)");
  EXPECT_EQ(single.help, "Run `kym lint --fix` to migrate to `{{x}}` syntax automatically.");
  const Diagnostic& message_role = result.diagnostics[2];
  EXPECT_EQ(message_role.message,
            "legacy single-brace `@message` role `{r}` \xE2\x80\x94 use `{{r}}` (double braces)");
  EXPECT_EQ(message_role.help, "Run `kym lint --fix` to update to `{{expr}}` syntax.");
  for (const Diagnostic& d : result.diagnostics) printed(d);
}

// Shared by the finding and edit tables; name labels a failing case.
struct Case {
  const char* name;
  std::string source;
  std::vector<std::string> expected;
};

TEST(LegacyInterpolation, Findings) {
  const std::vector<Case> cases = {
      {"a name", "Hi {name}!", {brace(3, "name")}},
      {"inner blanks kept", "Hi { name }", {brace(3, " name ")}},
      {"dotted path", "{user.name}", {brace(0, "user.name")}},
      {"call", "{greet(name)}", {brace(0, "greet(name)")}},
      {"qualified call", "{ns.greet(name, 2)}", {brace(0, "ns.greet(name, 2)")}},
      {"offsets are bytes", "\u00E9\u3000{x}", {brace(5, "x")}},
      {"not expressions",
       "{x + 1} {1} {} { } {a..b} {color: red} {\"key\": 1} {a b} {a.} {a.b.c(x)}",
       {}},
      {"inline code is plain text", "use `{name}` here", {brace(5, "name")}},
      {"a failed brace moves on by one character", "{ {name}", {brace(2, "name")}},
      {"quoted brace inside a call",
       "{f(\"}\")} {g('}')}",
       {brace(0, "f(\"}\")"), brace(9, "g('}')")}},
      {"escaped quote inside quotes", "{f(\"\\\"}\")}", {brace(0, "f(\"\\\"}\")")}},
      {"unclosed brace", "{name and more", {}},
      {"unclosed quote hides the brace", "{f(\"}) {x}", {brace(7, "x")}},
      {"foreign placeholder skipped", "${HOME} {name}", {brace(8, "name")}},
      {"foreign placeholder ends at the first brace", "${a {b} {c}", {brace(8, "c")}},
      {"unclosed foreign placeholder ends the token", "${HOME \\{ {x", {}},
      {"... but not the next token", "${HOME \\{\n@if a:\n\\{\n@end\n", {escape(17, '{')}},
      {"dollar alone", "$ {name} $", {brace(2, "name")}},
      {"escapes", "\\{ and \\} but not \\x or \\", {escape(0, '{'), escape(7, '}')}},
      {"escape skips its brace", "\\{name}", {escape(0, '{')}},
      {"failed brace then escape", "{name \\}", {escape(6, '}')}},
      {"escaped double brace is a token of its own", "\\{{x}} {{ y }}", {}},
      {"interpolation text is never scanned", "{{ f(\"{name}\") }}", {}},
      {"fenced code is never scanned",
       "```md\n{name} \\{\n@message {r}:\n```\n{b}",
       {brace(34, "b")}},
      {"frontmatter is never scanned", "---\na: {name}\n---\n{b}\n", {brace(18, "b")}},
      {"line feed inside braces", "{ name\n}", {brace(0, " name\n")}},
      {"findings in scan order",
       "\\{ {a} b {c.d}",
       {escape(0, '{'), brace(3, "a"), brace(9, "c.d")}},
      {"message role", "@message {role}:\nhi\n@end\n", {role(9, "{role}")}},
      {"message role with blanks", "@message  { role } :\n@end\n", {role(10, "{ role }")}},
      {"message role found after the directive's offset",
       "{role}\n@message {role}:\n@end\n",
       {brace(0, "role"), role(16, "{role}")}},
      {"message roles that are not legacy",
       "@message {{role}}:\n@end\n@message user:\n@end\n@message {1}:\n@end\n@message {}:\n@end\n"
       "@message {r}}:\n@end\n@message {r} x:\n@end\n@if {a}:\n@end\n",
       {}},
  };
  // Each case compares the whole ordered list, so an extra, missing or reordered finding fails.
  for (const Case& c : cases) {
    EXPECT_EQ(findings(c.source), c.expected) << c.name;
  }
}

TEST(LegacyInterpolation, FixEditsOnlyWhereTheTemplateStaysWhole) {
  // A false flag expects the finding without an edit. For example, removing the backslash in "a
  // {\{x}} b" would create "{{x}}", and in "{\{" would leave an unclosed "{{". A call such as
  // "upper(1x)" passes the shape test, yet "{{upper(1x)}}" would not parse.
  const std::vector<Case> cases = {
      {"freed brace beside an opening brace", "a {\\{x}} b", {escape(3, '{', false)}},
      {"freed brace left unclosed", "{\\{", {escape(1, '{', false)}},
      {"freed closing brace beside one before",
       "}\\} and {{a}}\\}",
       {escape(1, '}', false), escape(13, '}', false)}},
      {"freed closing brace beside one after", "\\}} x", {escape(0, '}', false)}},
      {"other neighbours keep the fix",
       "{ \\{ } \\}{a}",
       {escape(2, '{'), escape(7, '}'), brace(9, "a")}},
      {"call that does not parse",
       "{upper(1x)} {f())} {upper(x)}",
       {brace(0, "upper(1x)", false), brace(12, "f())", false), brace(19, "upper(x)")}},
      {"qualified call that does not parse", "{a.f(1x)}", {brace(0, "a.f(1x)", false)}},
      {"brace after an escaped brace", "\\{{{a}}", {brace(3, "a")}},
      {"brace before a stray closing brace", "{name}}", {brace(0, "name")}},
      {"role that does not parse", "@message {f(1x)}:\n@end\n", {role(9, "{f(1x)}", false)}},
      {"role call that parses", "@message {f(x)}:\n@end\n", {role(9, "{f(x)}")}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(findings(c.source), c.expected) << c.name;
  }
}

// Each "{a} " is four bytes and gives one finding. The sink keeps kMaxDiagnostics of them and sets
// truncated, and the last one kept sits at 4 * (kMaxDiagnostics - 1), so the kept findings are the
// first ones in scan order.
TEST(LegacyInterpolation, SinkCapacityStopsTheScan) {
  std::string source;
  for (int i = 0; i < 1001; ++i) source += "{a} ";
  const Lint result = lint(source);
  EXPECT_EQ(result.diagnostics.size(), kMaxDiagnostics);
  EXPECT_TRUE(result.truncated);
  EXPECT_EQ(result.diagnostics.back().span->offset, 4 * (kMaxDiagnostics - 1));
}

TEST(LooksLikeLegacyExpression, Table) {
  // Blanks, including U+3000 and U+00A0, may surround names. A call's arguments are not judged, as
  // in "a.f(\"}\")", and at most one dot may come before a call.
  const std::vector<std::string> yes = {
      "name",   " name ", "\u3000_x1\u00A0", "a.b",    "a.b.c",      "f()",      "f(x, 2)",
      "f (x) ", "a.f(x)", "a. f (x)",        "f(a.b)", "a.f(\"}\")", "a.b(c)\n",
  };
  // A blank after a dot is accepted only in a call ("a. f (x)"), not in a plain path ("a. b"). A
  // blank before a dot, a leading digit or a non-ASCII letter such as U+00E9 is rejected.
  const std::vector<std::string> no = {
      "",     " \n", "1",     "1a",   "x + 1",      "a..b",       "a.",       ".a",
      "a .b", "a b", "a.b c", "a. b", "color: red", "\"key\": 1", "a.b.c(x)", "a .f(x)",
      "f(x",  "f(",  "a.f(x", "(x)",  "a.(x)",      "f(x) y",     "a-b",      "\u00E9",
  };
  for (const std::string& text : yes) EXPECT_TRUE(looks_like_legacy_expression(text)) << text;
  for (const std::string& text : no) EXPECT_FALSE(looks_like_legacy_expression(text)) << text;
}

// Applies every fix edit of the findings, from the last to the first.
std::string migrated(const std::string& source) {
  const Lint result = lint(source);
  std::vector<FixEdit> edits;
  // Relies on every finding of the given source having an edit.
  for (const Diagnostic& d : result.diagnostics) edits.push_back(d.fix_edits->front());
  // Sorted by start and applied from the last, so an earlier edit's offsets stay valid after a
  // later replacement changes the length of the text.
  std::sort(edits.begin(), edits.end(),
            [](const FixEdit& a, const FixEdit& b) { return a.start < b.start; });
  std::string out = source;
  for (auto it = edits.rbegin(); it != edits.rend(); ++it) {
    out.replace(it->start, it->end - it->start, it->new_text);
  }
  return out;
}

TEST(LegacyInterpolation, FixEditsMigrateTheTemplate) {
  // The frontmatter "{keep}", the fenced "{code}" and "${PRICE}" stay untouched. "\{" loses its
  // backslash, the role and the brace spanning a line feed gain double braces, and the quoted "}"
  // inside the call does not close the brace.
  const std::string source =
      "---\ntitle: {keep}\n---\n"
      "Hi {name}, \\{ {user.first}!\n"
      "@message {role}:\n"
      "{ name\n} costs ${PRICE} and {fmt(total, \"}\")}\n"
      "```\n{code}\n```\n"
      "@end\n";
  const std::string expected =
      "---\ntitle: {keep}\n---\n"
      "Hi {{name}}, { {{user.first}}!\n"
      "@message {{role}}:\n"
      "{{ name\n}} costs ${PRICE} and {{fmt(total, \"}\")}}\n"
      "```\n{code}\n```\n"
      "@end\n";
  EXPECT_EQ(migrated(source), expected);
  // Linting the migrated text must find nothing. The streamed front() is only evaluated when the
  // expectation fails, that is, when the list is non-empty.
  const Lint again = lint(expected);
  EXPECT_TRUE(again.diagnostics.empty()) << printed(again.diagnostics.front());

  // The replacement text holds the real line feed, not an escape of it.
  const Lint result = lint("{ name\n}");
  ASSERT_EQ(result.diagnostics.size(), 1u);
  EXPECT_EQ(result.diagnostics[0].fix_edits->front().new_text, "{{ name\n}}");
}

// ---- Differential check -----------------------------------------------------

// The number of interpolations of a template that tokenizes and parses as a
// whole; nothing when it does not.
std::optional<std::size_t> interpolations_if_parsed(const std::string& source) {
  // Counts Interpolation tokens; nullopt when either tokenizing or parsing the whole text fails.
  const auto tokens = tokenize(source, "<t>");
  if (!tokens || !parse_document(*tokens, "<t>", source)) return std::nullopt;
  return static_cast<std::size_t>(std::count_if(tokens->begin(), tokens->end(), [](const Token& t) {
    return t.kind == TokenKind::Interpolation;
  }));
}

// The source is taken by value, so the caller's string is left as it was.
std::string with_edit(std::string source, const FixEdit& edit) {
  return source.replace(edit.start, edit.end - edit.start, edit.new_text);
}

// Whether the whole template with the one edit applied still parses; for an
// escape (the deletion of one backslash) also that it gained no
// interpolation and that the freed brace is not beside the same brace.
bool keeps_template_whole(const std::string& source, const FixEdit& edit) {
  // Both the original and the edited template must parse; a replacement (non-empty new text) needs
  // nothing more.
  const auto before = interpolations_if_parsed(source);
  const std::string edited = with_edit(source, edit);
  const auto after = interpolations_if_parsed(edited);
  if (!before || !after) return false;
  if (!edit.new_text.empty()) return true;
  // b is where the backslash was, so edited[b] is the freed brace. For "a {\{x}} b" the edit
  // starts at 3, edited is "a {{x}} b", and edited[2] equals edited[3], so the braces are joined.
  const std::size_t b = edit.start;
  const bool joined = (b > 0 && edited[b - 1] == edited[b]) ||
                      (b + 1 < edited.size() && edited[b + 1] == edited[b]);
  return *after == *before && !joined;
}

// The scan of one text token done literally: every '{' collects up to its
// closing '}' from scratch, and the collected text is judged by
// `looks_like_legacy_expression`; a fix is expected where the text, as a
// whole template with that one edit applied, still parses. Quadratic, so only
// for small texts.
std::vector<std::string> literal_scan(std::string_view text, std::size_t offset) {
  // at maps each character index to its byte offset; chars holds the decoded code points.
  std::vector<std::size_t> at;  // byte offset of each character
  std::vector<char32_t> chars;
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char ch = decode_utf8(text, pos);
    at.push_back(pos);
    chars.push_back(ch.code_point);
    pos += ch.length;
  }
  // A final entry equal to the text size lets at[close] and at[n] mark the end of the text.
  at.push_back(text.size());
  const std::size_t n = chars.size();
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < n) {
    const char32_t c = chars[i];
    // "${" skips to the first '}' with no regard for quotes. An unclosed placeholder ends the scan
    // of the whole text, as in the case "unclosed foreign placeholder ends the token".
    if (c == '$' && i + 1 < n && chars[i + 1] == '{') {
      std::size_t m = i + 2;
      while (m < n && chars[m] != '}') ++m;
      if (m == n) break;
      i = m + 1;
    } else if (c == '\\' && i + 1 < n && (chars[i + 1] == '{' || chars[i + 1] == '}')) {
      const FixEdit edit{at[i], at[i] + 1, ""};
      out.push_back(escape(offset + at[i], static_cast<char>(chars[i + 1]),
                           keeps_template_whole(std::string(text), edit)));
      i += 2;
    } else if (c == '{') {
      // Inside quotes a backslash escapes the next character and only the same quote closes.
      // Outside quotes the first '}' closes, and the loop stops there.
      bool in_quote = false, escaped = false;
      char32_t quote = 0;
      std::size_t close = n;
      for (std::size_t j = i + 1; j < n && close == n; ++j) {
        const char32_t d = chars[j];
        if (escaped) {
          escaped = false;
        } else if (in_quote) {
          if (d == '\\') escaped = true;
          else if (d == quote) in_quote = false;
        } else if (d == '"' || d == '\'') {
          in_quote = true, quote = d;
        } else if (d == '}') {
          close = j;
        }
      }
      // When no close was found, x is left empty; it is only used once the brace has closed.
      const std::string x(text.substr(at[i] + 1, close == n ? 0 : at[close] - at[i] - 1));
      // A brace that fails moves on by one character, so each '{' inside it gets its own try from
      // scratch. This is what makes the scan quadratic.
      if (close == n || !looks_like_legacy_expression(x)) {
        ++i;
        continue;
      }
      // The edit spans from the opening brace through its closing brace.
      const FixEdit edit{at[i], at[close] + 1, "{{" + x + "}}"};
      out.push_back(brace(offset + at[i], x, keeps_template_whole(std::string(text), edit)));
      // A found brace resumes the scan after its close, so braces inside it are not tried again.
      i = close + 1;
    } else {
      ++i;
    }
  }
  return out;
}

// The rule and the literal scan agree on a text that is one text token;
// gives the number of single-brace interpolations found.
std::size_t expect_same_as_literal(const std::string& text) {
  if (text.empty()) return 0;
  auto tokens = tokenize(text, "<t>");
  // The literal scan models a single text token, so any other tokenization counts as a bad test
  // input.
  if (!tokens || tokens->size() != 1 || (*tokens)[0].kind != TokenKind::Text) {
    ADD_FAILURE() << "not a single text token: " << text;
    return 0;
  }
  const std::vector<std::string> expected = literal_scan(text, 0);
  EXPECT_EQ(findings(text), expected) << text;
  // Counts only interpolation findings, picked out by message text; escapes are left out.
  return static_cast<std::size_t>(
      std::count_if(expected.begin(), expected.end(), [](const std::string& f) {
        return f.find(" legacy single-brace interpolation ") != std::string::npos;
      }));
}

TEST(LegacyInterpolation, SameAsLiteralScanOnHostileTexts) {
  // Texts stacking unclosed braces, quotes that hide closing braces, unclosed calls, blanks of
  // several kinds, and foreign placeholders that interleave with braces.
  const std::vector<std::string> texts = {
      "{ { { { x }",
      "{ { { { x } y }",
      "{\"{\"{\"{",
      "{\"{\"{\"{ }\"}",
      "{'{'{'{ }'} {a}",
      "{f( {f( {f( x }",
      "{f( \"{g( }\" {f( \"{g( }\" {f( x) }",
      "{f( \"{g}\" {f( \"{g}\" {f( }",
      "{a.b.c.d( } {a.b.c.d } {a.b.c.d} {a.b.c(x)}",
      "{a. b( } {a. b(x)} {a .b(x)}",
      "{ a\u3000}{\u00A0b\u2028}{c\u3000(\u3000)\u3000}",
      "{ \"\\\" } {x}\" }",
      "{ '\\' } {x}' } {y}",
      "$ {a} ${ {b} } \\{ {c}",
      "{ ${a} }",
      "{\\}",
      "{ x \\",
      "{x\n}{ y\n\n}",
  };
  for (const std::string& text : texts) expect_same_as_literal(text);
}

TEST(LegacyInterpolation, SameAsLiteralScanOnRandomTexts) {
  // A small alphabet with every character the scan treats specially, some
  // name characters, and multi-byte characters both blank and not.
  const std::vector<std::string> wild = {"{", "}", "\"", "'",      "\\",     "$",
                                         ".", "(", ")",  "a",      "b",      "_",
                                         "1", " ", "\n", "\u00A0", "\u3000", "\u00E9"};
  std::mt19937 random(20240611u);
  // Picks one option of the list uniformly.
  const auto pick = [&random](std::initializer_list<const char*> options) {
    return std::string(options.begin()[random() % options.size()]);
  };
  // Text shaped like names, paths and calls, with the near misses of each.
  const auto shape = [&] {
    // A shape is an optional leading blank and one to three names joined by a dot or a near miss,
    // optionally followed by a call with well-formed or broken parentheses, then an optional
    // trailing blank.
    std::string out = pick({"", "", " ", "\u3000"});
    const std::size_t names = 1 + random() % 3;
    for (std::size_t k = 0; k < names; ++k) {
      if (k > 0) out += pick({".", ".", ". ", " .", "..", " "});
      out += pick({"a", "b_1", "x", "", "1"});
    }
    if (random() % 2 == 0) {
      out += pick({"(", "(", " ("});
      out += pick({"", "x", "\"}\"", "'", ")", "a, b"});
      out += pick({")", ")", "", ") ", ")x", "\u3000)", ")\u00A0"});
    }
    out += pick({"", "", " ", "\n", "\u3000"});
    return out;
  };
  std::size_t total = 0;
  for (int round = 0; round < 30000; ++round) {
    const bool shaped = round % 2 != 0;
    const std::size_t length = random() % 40;
    std::string text;
    while (text.size() < length) {
      std::string piece;
      // In shaped rounds about a third of the pieces are an opening brace followed by a shape,
      // closed two times out of three.
      if (shaped && random() % 3 == 0) {
        piece = "{" + shape();
        piece += pick({"}", "}", ""});
      } else {
        piece = wild[random() % wild.size()];
      }
      // A brace piece after a text ending in '{' is skipped. Otherwise "{{" would start an
      // interpolation and the text would stop being one text token.
      if (piece.starts_with('{') && text.ends_with('{')) continue;  // "{{" starts an interpolation
      text += piece;
    }
    total += expect_same_as_literal(text);
  }
  // Summed over all rounds, so a generator that rarely produced findings would fail here.
  EXPECT_GT(total, 2000u);  // plenty of single-brace findings were compared
}

// Random templates of text lines, `@if` blocks and `@message` blocks, built
// from braces, backslashes, names, calls, quotes and interpolations: every
// offered fix, alone or all of them at once, leaves a template that parses,
// and an escape fix adds no interpolation.
TEST(LegacyInterpolation, OfferedFixesKeepRandomTemplatesWhole) {
  const std::vector<std::string> pieces = {"{",  "}", "\\",      "name", "f(", ")", "1x", ".", " ",
                                           "\"", "'", "{{ y }}", "\\{{", "$",  "a", ", ", "\n"};
  // Roles that parse, roles that look legacy but do not parse, and roles that are not legacy at
  // all.
  const std::vector<std::string> roles = {"{r}",      "{ r }",  "{f(1x)}", "{f(x)}",
                                          "{a.b(c)}", "{f())}", "user",    "{{ r }}"};
  std::mt19937 random(20240917u);
  // Zero to eleven pieces, then a line feed.
  const auto text_line = [&] {
    std::string line;
    for (std::size_t n = random() % 12; n > 0; --n) line += pieces[random() % pieces.size()];
    return line + "\n";
  };
  std::size_t offered = 0, withheld = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string source;
    for (std::size_t n = 1 + random() % 5; n > 0; --n) {
      // Half of the blocks are plain lines; the rest are split between @if and @message blocks.
      switch (random() % 4) {
        case 0: source += "@if a:\n" + text_line() + "@end\n"; break;
        case 1:
          source += "@message " + roles[random() % roles.size()] + ":\n" + text_line() + "@end\n";
          break;
        default: source += text_line();
      }
    }
    const auto before = interpolations_if_parsed(source);
    if (!before) continue;  // an unclosed "{{" or a stray quote, say
    std::vector<FixEdit> edits;
    for (const Diagnostic& d : lint(source).diagnostics) {
      // A finding without an edit is counted and left out of the combined edit.
      if (!d.fix_edits) {
        ++withheld;
        continue;
      }
      const FixEdit& edit = d.fix_edits->front();
      // Each offered edit alone must leave a template that parses; a deletion must also keep the
      // number of interpolations.
      const auto after = interpolations_if_parsed(with_edit(source, edit));
      ASSERT_TRUE(after.has_value()) << d.message << " in " << source;
      if (edit.new_text.empty()) {
        EXPECT_EQ(*after, *before) << d.message << " in " << source;
      }
      edits.push_back(edit);
      ++offered;
    }
    std::string all = source;
    // Applied in reverse of the order the findings came in, which relies on that order ascending
    // by offset, as the ordered expectations of the Findings table show.
    for (auto it = edits.rbegin(); it != edits.rend(); ++it) all = with_edit(all, *it);
    EXPECT_TRUE(interpolations_if_parsed(all).has_value()) << source;
  }
  // The templates gave fixes of both outcomes.
  EXPECT_GT(offered, 0u);
  // Both counts are positive, so the generator reached cases where the rule offers an edit and
  // cases where it holds one back.
  EXPECT_GT(withheld, 0u);
}

// Texts that make a brace-by-brace rescan quadratic; each runs once at a size
// where that would be felt, with its outcome known in advance.
TEST(LegacyInterpolation, PathologicalTexts) {
  // Large enough that a rescan starting at every brace would be felt.
  constexpr std::size_t kCopies = 100000;
  const auto repeated = [](std::string_view piece, std::size_t count) {
    std::string out;
    out.reserve(piece.size() * count);
    for (std::size_t i = 0; i < count; ++i) out += piece;
    return out;
  };
  struct Pathological {
    std::string text;
    std::vector<std::string> expected;
  };
  // In the first case only the last "{ " closes on " x " at 2*(kCopies-1), since every earlier
  // brace holds another brace. In the "a." case the first brace holds a blank and fails, and
  // "{a.a.a.a}" starts after 1 + 2*kCopies + 4 + 1 bytes, that is, at 2*kCopies + 6.
  const std::vector<Pathological> cases = {
      {repeated("{ ", kCopies) + "x }", {brace(2 * (kCopies - 1), " x ")}},
      {repeated("{ ", kCopies) + "}", {}},
      {repeated("{ a", kCopies), {}},
      {repeated("{\"", kCopies), {}},
      {repeated("{'", kCopies) + "}", {}},
      {repeated("{f( ", kCopies) + "x }", {}},
      {repeated("{f( ", kCopies) + repeated(" ", kCopies) + "}", {}},
      {repeated("{f( \"{g( }\" ", kCopies) + "}", {}},
      {repeated("{a.", kCopies) + "b}", {brace(3 * (kCopies - 1), "a.b")}},
      {"{" + repeated("a.", kCopies) + "a x} {" + repeated("a.", 3) + "a}",
       {brace(2 * kCopies + 6, "a.a.a.a")}},
      {repeated("${", kCopies) + " {a}", {}},
  };
  // Only the first 40 bytes of a failing text are printed.
  for (const Pathological& c : cases)
    EXPECT_EQ(findings(c.text), c.expected) << c.text.substr(0, 40);
}

}  // namespace
}  // namespace kym
