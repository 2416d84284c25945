// Tokens of template sources, and the three lexer errors.
#include "core/lexer.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace kym {
namespace {

using K = TokenKind;

struct Expected {
  K kind;
  std::size_t offset;
  std::string text;
  friend bool operator==(const Expected&, const Expected&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Expected& t) {
    return os << "{" << static_cast<int>(t.kind) << ", " << t.offset << ", \"" << t.text << "\"}";
  }
};

std::vector<Expected> lex(std::string_view source) {
  auto tokens = tokenize(source, "<source>");
  EXPECT_TRUE(tokens.has_value()) << (tokens ? "" : core_error_message(tokens.error()));
  std::vector<Expected> out;
  if (!tokens) return out;
  for (const Token& token : *tokens) out.push_back({token.kind, token.offset, std::string(token.text)});
  return out;
}

struct LexCase {
  const char* name;
  std::string source;
  std::vector<Expected> tokens;
};

TEST(Lexer, TokenTable) {
  const std::string bom = "\xEF\xBB\xBF";
  const LexCase cases[] = {
      {"empty", "", {}},
      {"plain text spans lines", "a\nb\r\nc", {{K::Text, 0, "a\nb\r\nc"}}},
      {"empty frontmatter", "---\n---", {{K::FrontmatterDelimiter, 0, ""}, {K::Frontmatter, 4, ""}, {K::FrontmatterDelimiter, 4, ""}}},
      {"frontmatter then body", "---\na: 1\n---\nbody",
       {{K::FrontmatterDelimiter, 0, ""}, {K::Frontmatter, 4, "a: 1\n"}, {K::FrontmatterDelimiter, 9, ""}, {K::Text, 13, "body"}}},
      {"frontmatter with CRLF", "---\r\na: 1\r\n---\r\nb",
       {{K::FrontmatterDelimiter, 0, ""}, {K::Frontmatter, 5, "a: 1\n"}, {K::FrontmatterDelimiter, 11, ""}, {K::Text, 16, "b"}}},
      {"frontmatter hides fences, directives and braces", "---\n```\n@if x\n{{ y\n---\n",
       {{K::FrontmatterDelimiter, 0, ""}, {K::Frontmatter, 4, "```\n@if x\n{{ y\n"}, {K::FrontmatterDelimiter, 19, ""}}},
      {"four hyphens and '--- ' do not close", "---\n----\n--- \n---\n",
       {{K::FrontmatterDelimiter, 0, ""}, {K::Frontmatter, 4, "----\n--- \n"}, {K::FrontmatterDelimiter, 14, ""}}},
      {"byte-order mark means no frontmatter", bom + "---\nx\n---\n", {{K::Text, 0, bom + "---\nx\n---\n"}}},
      {"later --- line is text", "a\n---\n", {{K::Text, 0, "a\n---\n"}}},
      {"interpolation", "a {{ name }} b", {{K::Text, 0, "a "}, {K::Interpolation, 2, "name"}, {K::Text, 12, " b"}}},
      {"empty interpolation across lines", "{{\n}}", {{K::Interpolation, 0, ""}}},
      {"unicode white space trimmed", "{{\xC2\xA0x\xE3\x80\x80}}", {{K::Interpolation, 0, "x"}}},
      {"}} inside quotes", "{{ f(\"}}\") }}!", {{K::Interpolation, 0, "f(\"}}\")"}, {K::Text, 13, "!"}}},
      {"escaped quote stays in quote", "{{ 'a\\'}}' }}", {{K::Interpolation, 0, "'a\\'}}'"}}},
      {"backslash outside quotes is plain", "{{ a\\ }}", {{K::Interpolation, 0, "a\\"}}},
      {"escaped brace", "\\{{x}}", {{K::EscapedBrace, 0, ""}, {K::Text, 3, "x}}"}}},
      {"backslash before one brace is text", "\\{x} }", {{K::Text, 0, "\\{x} }"}}},
      {"lone braces are text", "a } {b}} c", {{K::Text, 0, "a } {b}} c"}}},
      {"directive at column 0", "x\n@if a\r\ny", {{K::Text, 0, "x\n"}, {K::Directive, 2, "@if a"}, {K::Text, 9, "y"}}},
      {"directive strips every trailing CR", "@end\r\r", {{K::Directive, 0, "@end"}}},
      {"indented directive is text", "  @if a\n", {{K::Text, 0, "  @if a\n"}}},
      {"@ inside a line is text", "mail@x\n", {{K::Text, 0, "mail@x\n"}}},
      {"directive after a run that starts with a line feed", "{{a}}\n@end\n",
       {{K::Interpolation, 0, "a"}, {K::Text, 5, "\n"}, {K::Directive, 6, "@end"}}},
      {"directive after a blank first line", "\n@if x:", {{K::Text, 0, "\n"}, {K::Directive, 1, "@if x:"}}},
      {"fence with info string", "```py\n{{x}}\n@if\n```\n",
       {{K::CodeFence, 0, "```py"}, {K::FencedCode, 6, "{{x}}\n@if\n"}, {K::CodeFence, 16, "```"}}},
      {"longer fence closes; shorter and other char do not", "```\n``\n~~~\n````\nz",
       {{K::CodeFence, 0, "```"}, {K::FencedCode, 4, "``\n~~~\n"}, {K::CodeFence, 11, "````"}, {K::Text, 16, "z"}}},
      {"closing fence with text after does not close", "~~~\n~~~ x\n~~~ \t\n",
       {{K::CodeFence, 0, "~~~"}, {K::FencedCode, 4, "~~~ x\n"}, {K::CodeFence, 10, "~~~ \t"}}},
      {"fences with blanks and quote markers", "> ```\n> a\n  > ```\r\n",
       {{K::CodeFence, 0, "> ```"}, {K::FencedCode, 6, "> a\n"}, {K::CodeFence, 10, "  > ```"}}},
      {"empty fenced block", "```\n```", {{K::CodeFence, 0, "```"}, {K::CodeFence, 4, "```"}}},
      {"text stops before a fence line", "a\n```\n```\n", {{K::Text, 0, "a\n"}, {K::CodeFence, 2, "```"}, {K::CodeFence, 6, "```"}}},
      {"two-char run is no fence", "``x\n", {{K::Text, 0, "``x\n"}}},
      {"multibyte text keeps byte offsets", "\xC3\xA9{{a}}", {{K::Text, 0, "\xC3\xA9"}, {K::Interpolation, 2, "a"}}},
  };
  for (const LexCase& c : cases) {
    EXPECT_EQ(lex(c.source), c.tokens) << c.name;
  }
}

TEST(Lexer, FrontmatterOwnsItsCarriageReturnFreeText) {
  const std::string source = "---\r\nk: v\r\n---\r\n";
  auto tokens = tokenize(source, "<source>");
  ASSERT_TRUE(tokens.has_value());
  TokenList moved = std::move(*tokens);  // the view must survive a move of the list
  EXPECT_EQ(moved[1].text, "k: v\n");
}

struct ErrorCase {
  const char* name;
  std::string source;
  const char* message;
  std::size_t offset;
  std::size_t length;
};

TEST(Lexer, Errors) {
  const char* interpolation =
      "unclosed `{{` interpolation — to include a literal `{{` in output, escape it as `\\{{`";
  const ErrorCase cases[] = {
      {"frontmatter alone", "---\n", "unclosed frontmatter (missing closing ---)", 0, 3},
      {"frontmatter never closed", "---\na\n--\n", "unclosed frontmatter (missing closing ---)", 0, 3},
      {"braces at the end", "ab{{", interpolation, 2, 2},
      {"no closing braces", "x {{ a\n", interpolation, 2, 2},
      {"quote never closed", "x {{ 'a }}", interpolation, 2, 2},
      {"fence never closed", "a\n  ```\nb", "unclosed code fence", 2, 3},
      {"fence with nothing after", "~~~", "unclosed code fence", 0, 3},
  };
  for (const ErrorCase& c : cases) {
    auto tokens = tokenize(c.source, "t.kym");
    ASSERT_FALSE(tokens.has_value()) << c.name;
    const CoreError& error = tokens.error();
    EXPECT_EQ(error.kind, CoreError::Syntax) << c.name;
    EXPECT_EQ(error.message, c.message) << c.name;
    EXPECT_EQ(error.span, (ByteSpan{c.offset, c.length})) << c.name;
    ASSERT_NE(error.source, nullptr) << c.name;
    EXPECT_EQ(error.source->name, "t.kym");
  }
}

TEST(Lexer, PathologicalInputsStayLinear) {
  // Each of these would take quadratic time with a rescan per character.
  const std::size_t n = 1 << 20;
  EXPECT_FALSE(tokenize("{{ '" + std::string(n, '}'), "<source>").has_value());
  EXPECT_EQ(lex(std::string(n, '\n')).size(), 1u);
  EXPECT_EQ(lex("```\n" + std::string(n, '\n') + "```").size(), 3u);
  std::string braces;
  for (std::size_t i = 0; i < n / 8; ++i) braces += "{{a}}\\{{";
  EXPECT_EQ(lex(braces + "}}").size(), n / 4 + 1);
}

}  // namespace
}  // namespace kym
