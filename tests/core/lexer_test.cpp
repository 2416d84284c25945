// Tokens of template sources, and the three lexer errors: golden tables, and
// a plain character-by-character reference lexer that the real one (with its
// word-at-a-time scans) must match on tricky and on random sources.
#include "core/lexer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "core/text.h"

namespace kym {
namespace {

using K = TokenKind;

// One token as the tables state it. The text is copied into a std::string so that it outlives the
// token list it came from. The defaulted equality lets whole vectors be compared with EXPECT_EQ,
// and the stream operator prints the kind as an integer so that a failing row can be read.
struct Expected {
  K kind;
  std::size_t offset;
  std::string text;
  friend bool operator==(const Expected&, const Expected&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Expected& t) {
    return os << "{" << static_cast<int>(t.kind) << ", " << t.offset << ", \"" << t.text << "\"}";
  }
};

// Tokenizes under the name "<source>" and records a failure without stopping the test. On an error
// it returns an empty vector, so the table comparison fails instead of reading tokens that are not
// there. Texts are copied out because the TokenList is destroyed when the function returns.
std::vector<Expected> lex(std::string_view source) {
  auto tokens = tokenize(source, "<source>");
  // The conditional calls error() only when there is no value, and an empty message when there is
  // one.
  EXPECT_TRUE(tokens.has_value()) << (tokens ? "" : core_error_message(tokens.error()));
  std::vector<Expected> out;
  if (!tokens) return out;
  for (const Token& token : *tokens)
    out.push_back({token.kind, token.offset, std::string(tokens->text(token))});
  return out;
}

struct LexCase {
  const char* name;
  std::string source;
  std::vector<Expected> tokens;
};

// In each row, offsets are byte offsets into the source and delimiter tokens carry empty text.
// With CRLF frontmatter, the Frontmatter token starts at 5, after "---\r\n". Its text is "a: 1\n"
// with the CR gone, yet the closing delimiter still sits at source offset 11. For an empty
// frontmatter, the Frontmatter token and the closing delimiter share offset 4.
TEST(Lexer, TokenTable) {
  const std::string bom = "\xEF\xBB\xBF";
  const LexCase cases[] = {
      {"empty", "", {}},
      {"plain text spans lines", "a\nb\r\nc", {{K::Text, 0, "a\nb\r\nc"}}},
      {"empty frontmatter",
       "---\n---",
       {{K::FrontmatterDelimiter, 0, ""},
        {K::Frontmatter, 4, ""},
        {K::FrontmatterDelimiter, 4, ""}}},
      {"frontmatter then body",
       "---\na: 1\n---\nbody",
       {{K::FrontmatterDelimiter, 0, ""},
        {K::Frontmatter, 4, "a: 1\n"},
        {K::FrontmatterDelimiter, 9, ""},
        {K::Text, 13, "body"}}},
      {"frontmatter with CRLF",
       "---\r\na: 1\r\n---\r\nb",
       {{K::FrontmatterDelimiter, 0, ""},
        {K::Frontmatter, 5, "a: 1\n"},
        {K::FrontmatterDelimiter, 11, ""},
        {K::Text, 16, "b"}}},
      {"frontmatter hides fences, directives and braces",
       "---\n```\n@if x\n{{ y\n---\n",
       {{K::FrontmatterDelimiter, 0, ""},
        {K::Frontmatter, 4, "```\n@if x\n{{ y\n"},
        {K::FrontmatterDelimiter, 19, ""}}},
      {"four hyphens and '--- ' do not close",
       "---\n----\n--- \n---\n",
       {{K::FrontmatterDelimiter, 0, ""},
        {K::Frontmatter, 4, "----\n--- \n"},
        {K::FrontmatterDelimiter, 14, ""}}},
      {"byte-order mark means no frontmatter",
       bom + "---\nx\n---\n",
       {{K::Text, 0, bom + "---\nx\n---\n"}}},
      {"later --- line is text", "a\n---\n", {{K::Text, 0, "a\n---\n"}}},
      {"interpolation",
       "a {{ name }} b",
       {{K::Text, 0, "a "}, {K::Interpolation, 2, "name"}, {K::Text, 12, " b"}}},
      {"empty interpolation across lines", "{{\n}}", {{K::Interpolation, 0, ""}}},
      {"unicode white space trimmed", "{{\xC2\xA0x\xE3\x80\x80}}", {{K::Interpolation, 0, "x"}}},
      {"}} inside quotes",
       "{{ f(\"}}\") }}!",
       {{K::Interpolation, 0, "f(\"}}\")"}, {K::Text, 13, "!"}}},
      {"escaped quote stays in quote", "{{ 'a\\'}}' }}", {{K::Interpolation, 0, "'a\\'}}'"}}},
      {"backslash outside quotes is plain", "{{ a\\ }}", {{K::Interpolation, 0, "a\\"}}},
      {"escaped brace", "\\{{x}}", {{K::EscapedBrace, 0, ""}, {K::Text, 3, "x}}"}}},
      {"backslash before one brace is text", "\\{x} }", {{K::Text, 0, "\\{x} }"}}},
      {"lone braces are text", "a } {b}} c", {{K::Text, 0, "a } {b}} c"}}},
      {"directive at column 0",
       "x\n@if a\r\ny",
       {{K::Text, 0, "x\n"}, {K::Directive, 2, "@if a"}, {K::Text, 9, "y"}}},
      {"directive strips every trailing CR", "@end\r\r", {{K::Directive, 0, "@end"}}},
      {"indented directive is text", "  @if a\n", {{K::Text, 0, "  @if a\n"}}},
      {"@ inside a line is text", "mail@x\n", {{K::Text, 0, "mail@x\n"}}},
      {"directive after a run that starts with a line feed",
       "{{a}}\n@end\n",
       {{K::Interpolation, 0, "a"}, {K::Text, 5, "\n"}, {K::Directive, 6, "@end"}}},
      {"directive after a blank first line",
       "\n@if x:",
       {{K::Text, 0, "\n"}, {K::Directive, 1, "@if x:"}}},
      {"fence with info string",
       "```py\n{{x}}\n@if\n```\n",
       {{K::CodeFence, 0, "```py"}, {K::FencedCode, 6, "{{x}}\n@if\n"}, {K::CodeFence, 16, "```"}}},
      {"longer fence closes; shorter and other char do not",
       "```\n``\n~~~\n````\nz",
       {{K::CodeFence, 0, "```"},
        {K::FencedCode, 4, "``\n~~~\n"},
        {K::CodeFence, 11, "````"},
        {K::Text, 16, "z"}}},
      {"closing fence with text after does not close",
       "~~~\n~~~ x\n~~~ \t\n",
       {{K::CodeFence, 0, "~~~"}, {K::FencedCode, 4, "~~~ x\n"}, {K::CodeFence, 10, "~~~ \t"}}},
      {"fences with blanks and quote markers",
       "> ```\n> a\n  > ```\r\n",
       {{K::CodeFence, 0, "> ```"}, {K::FencedCode, 6, "> a\n"}, {K::CodeFence, 10, "  > ```"}}},
      {"empty fenced block", "```\n```", {{K::CodeFence, 0, "```"}, {K::CodeFence, 4, "```"}}},
      {"text stops before a fence line",
       "a\n```\n```\n",
       {{K::Text, 0, "a\n"}, {K::CodeFence, 2, "```"}, {K::CodeFence, 6, "```"}}},
      {"two-char run is no fence", "``x\n", {{K::Text, 0, "``x\n"}}},
      {"multibyte text keeps byte offsets",
       "\xC3\xA9{{a}}",
       {{K::Text, 0, "\xC3\xA9"}, {K::Interpolation, 2, "a"}}},
      {"directive at the end without a line feed",
       "a\n@end",
       {{K::Text, 0, "a\n"}, {K::Directive, 2, "@end"}}},
      {"lone @ lines", "@\n@", {{K::Directive, 0, "@"}, {K::Directive, 2, "@"}}},
      {"a lone CR does not end a line",
       "a\r@x\r\n@y",
       {{K::Text, 0, "a\r@x\r\n"}, {K::Directive, 6, "@y"}}},
      {"tilde fence holds backquote fences",
       "~~~~\n```\n~~~\n~~~~~\r\n",
       {{K::CodeFence, 0, "~~~~"}, {K::FencedCode, 5, "```\n~~~\n"}, {K::CodeFence, 13, "~~~~~"}}},
      {"closing fence at the end without a line feed",
       "```\nx\n```",
       {{K::CodeFence, 0, "```"}, {K::FencedCode, 4, "x\n"}, {K::CodeFence, 6, "```"}}},
      {"fence line text stops at the first CR",
       "```a\rb\r\n```",
       {{K::CodeFence, 0, "```a"}, {K::FencedCode, 5, "b\r\n"}, {K::CodeFence, 8, "```"}}},
      {"fence after text and an interpolation",
       "{{a}} x\n```\n```",
       {{K::Interpolation, 0, "a"},
        {K::Text, 5, " x\n"},
        {K::CodeFence, 8, "```"},
        {K::CodeFence, 12, "```"}}},
      {"blank before a fence char that is no fence",
       " ``\n@x",
       {{K::Text, 0, " ``\n"}, {K::Directive, 4, "@x"}}},
      {"non-ASCII blank does not indent a fence", "\xC2\xA0```\n", {{K::Text, 0, "\xC2\xA0```\n"}}},
      {"multibyte around a directive",
       "\xC3\xA9\n@\xC3\xA9\r\n\xC3\xA9",
       {{K::Text, 0, "\xC3\xA9\n"}, {K::Directive, 3, "@\xC3\xA9"}, {K::Text, 8, "\xC3\xA9"}}},
      {"multibyte around an escaped brace",
       "\xE2\x82\xAC\\{{\xE2\x82\xAC",
       {{K::Text, 0, "\xE2\x82\xAC"}, {K::EscapedBrace, 3, ""}, {K::Text, 6, "\xE2\x82\xAC"}}},
      {"backslash before an escaped brace",
       "\\\\{{",
       {{K::Text, 0, "\\"}, {K::EscapedBrace, 1, ""}}},
      {"three braces open at the first two",
       "{{{a}}}",
       {{K::Interpolation, 0, "{a"}, {K::Text, 6, "}"}}},
      {"non-ASCII white space trimmed, other non-ASCII kept",
       "{{\xC2\x85\xE2\x80\x83 \xC3\xA9 \xC2\xA0}}",
       {{K::Interpolation, 0, "\xC3\xA9"}}},
      {"interpolation of white space only",
       "{{ \t\xE3\x80\x80\r\n }}",
       {{K::Interpolation, 0, ""}}},
      {"invalid bytes are not trimmed", "{{ \xFF }}", {{K::Interpolation, 0, "\xFF"}}},
      {"quotes of the other kind inside a quote",
       "{{ \"'}}\" '\"}}' }}",
       {{K::Interpolation, 0, "\"'}}\" '\"}}'"}}},
      {"frontmatter closed at the end",
       "---\na\n---",
       {{K::FrontmatterDelimiter, 0, ""},
        {K::Frontmatter, 4, "a\n"},
        {K::FrontmatterDelimiter, 6, ""}}},
      {"frontmatter closed by --- and CR",
       "---\na\n---\rb",
       {{K::FrontmatterDelimiter, 0, ""},
        {K::Frontmatter, 4, "a\n"},
        {K::FrontmatterDelimiter, 6, ""},
        {K::Text, 10, "b"}}},
      {"empty CRLF frontmatter",
       "---\r\n---\r\n",
       {{K::FrontmatterDelimiter, 0, ""},
        {K::Frontmatter, 5, ""},
        {K::FrontmatterDelimiter, 5, ""}}},
      {"body directive right after frontmatter",
       "---\n---\n@if x",
       {{K::FrontmatterDelimiter, 0, ""},
        {K::Frontmatter, 4, ""},
        {K::FrontmatterDelimiter, 4, ""},
        {K::Directive, 8, "@if x"}}},
  };
  // Each row's whole token vector is compared at once, and the row's name goes into the failure
  // message.
  for (const LexCase& c : cases) {
    EXPECT_EQ(lex(c.source), c.tokens) << c.name;
  }
}

// A frontmatter holding CRs cannot be a view into the source once they are removed, so the list
// must hold that text itself. The view taken before the move is checked after it, so that storage
// has to stay where it is when the list is moved.
TEST(Lexer, FrontmatterOwnsItsCarriageReturnFreeText) {
  const std::string source = "---\r\nk: v\r\n---\r\n";
  auto tokens = tokenize(source, "<source>");
  ASSERT_TRUE(tokens.has_value());
  const std::string_view before = tokens->text((*tokens)[1]);
  TokenList moved = std::move(*tokens);  // a text read before must survive a move of the list
  EXPECT_EQ(moved.text(moved[1]), "k: v\n");
  EXPECT_EQ(before, "k: v\n");
}

// One failing source with the exact message and the byte span (offset and length) the error must
// carry.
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
  // Spans point at the opener. Interpolation errors cover the two braces, and frontmatter errors
  // cover the first "---". A fence error starts at the fence line's first byte, not at its first
  // backquote: "a\n  ```\nb" gives offset 2, not 4. Its length is 3 even when the run, as in
  // "````", is longer.
  const ErrorCase cases[] = {
      {"frontmatter alone", "---\n", "unclosed frontmatter (missing closing ---)", 0, 3},
      {"frontmatter never closed", "---\na\n--\n", "unclosed frontmatter (missing closing ---)", 0,
       3},
      {"braces at the end", "ab{{", interpolation, 2, 2},
      {"no closing braces", "x {{ a\n", interpolation, 2, 2},
      {"quote never closed", "x {{ 'a }}", interpolation, 2, 2},
      {"fence never closed", "a\n  ```\nb", "unclosed code fence", 2, 3},
      {"fence with nothing after", "~~~", "unclosed code fence", 0, 3},
      {"backslash ends the text inside a quote", "a\n{{ \"\\", interpolation, 2, 2},
      {"shorter fence does not close", "````\n```", "unclosed code fence", 0, 3},
  };
  for (const ErrorCase& c : cases) {
    // A distinct file name is passed so the error's source can be checked to carry it back.
    auto tokens = tokenize(c.source, "t.kym");
    ASSERT_FALSE(tokens.has_value()) << c.name;
    const CoreError& error = tokens.error();
    EXPECT_EQ(error.kind, CoreError::Syntax) << c.name;
    EXPECT_EQ(error.message, c.message) << c.name;
    EXPECT_EQ(error.span, (ByteSpan{c.offset, c.length})) << c.name;
    // ASSERT rather than EXPECT, so the name is never read through a null source.
    ASSERT_NE(error.source, nullptr) << c.name;
    EXPECT_EQ(error.source->name, "t.kym");
  }
}

// ---- Reference lexer ----------------------------------------------------------

constexpr std::string_view kUnclosedFrontmatter = "unclosed frontmatter (missing closing ---)";
// The reference keeps its own copies of the messages, so the real lexer's wording is checked
// against them and not against itself.
constexpr std::string_view kUnclosedInterpolation =
    "unclosed `{{` interpolation — to include a literal `{{` in output, escape it as `\\{{`";
constexpr std::string_view kUnclosedFence = "unclosed code fence";

/// What a caller can observe of one token: where its text lies in the source
/// is part of it (texts are views into the source).
std::string describe(K kind, std::size_t offset, std::string_view text, std::string_view source) {
  // Format is "kind@offset", then, for non-empty text, "+d" where d is how far past the token's
  // offset the text's bytes lie in the source. An owned copy outside the source gets "*" instead.
  // For "a {{ name }} b", the Interpolation at 2 has its text at byte 5, giving "1@2+3". Empty
  // text gets no marker, since where its pointer lies says nothing.
  std::string out = std::to_string(static_cast<int>(kind)) + "@" + std::to_string(offset);
  if (!text.empty()) {
    // Pointer range check: the whole text must lie inside the source's bytes to count as a view.
    const bool in_source =
        text.data() >= source.data() && text.data() + text.size() <= source.data() + source.size();
    out += in_source ? "+" + std::to_string(text.data() - source.data() - offset) : "*";
  }
  return out + " \"" + std::string(text) + "\"\n";
}

// `labelled` records whether the error named the right source; the reference always passes true.
std::string describe_error(std::string_view message, std::size_t offset, std::size_t length,
                           bool labelled) {
  return "error \"" + std::string(message) + "\" " + std::to_string(offset) + "+" +
         std::to_string(length) + (labelled ? " labelled" : "") + "\n";
}

/// Every token, or the error, of the real lexer.
std::string observed(std::string_view source) {
  auto tokens = tokenize(source, "t.kym");
  if (!tokens) {
    const CoreError& e = tokens.error();
    // Counts as labelled only when the error's source has the name passed in and a text of the
    // same length as the lexed source.
    const bool labelled =
        e.source && e.source->name == "t.kym" && e.source->text.size() == source.size();
    // An error that is not a syntax error or has no span yields a fixed line that the reference
    // never produces, so the comparison fails.
    if (e.kind != CoreError::Syntax || !e.span) return "error of the wrong shape\n";
    return describe_error(e.message, e.span->offset, e.span->length, labelled);
  }
  std::string out;
  for (const Token& t : *tokens) out += describe(t.kind, t.offset, tokens->text(t), source);
  return out;
}

/// `observed`, with the tokens read from a stream a batch at a time.
std::string streamed(std::string_view source) {
  // The stream is read until read() returns false, and only then is its error checked. The whole
  // output is compared with `observed`, so this depends on each read adding its batch to `tokens`.
  // Texts are taken through stream.text, so the stream must outlive the loop that describes the
  // tokens.
  TokenStream stream(source, "t.kym");
  std::vector<Token> tokens;
  while (stream.read(tokens)) {
  }
  if (const CoreError* e = stream.error()) {
    const bool labelled =
        e->source && e->source->name == "t.kym" && e->source->text.size() == source.size();
    if (e->kind != CoreError::Syntax || !e->span) return "error of the wrong shape\n";
    return describe_error(e->message, e->span->offset, e->span->length, labelled);
  }
  std::string out;
  for (const Token& t : tokens) out += describe(t.kind, t.offset, stream.text(t), source);
  return out;
}

// A fence candidate: the backquote or tilde used, how many of it in a row, and whether only spaces
// or tabs follow before the line's end. A closing fence needs that last condition.
struct RefFence {
  char fence_char;
  std::size_t run_length;
  bool only_blanks_after;
};

// Skips any mix of spaces, tabs and '>' markers, then needs a run of at least three of one fence
// character. "  > ```\r\n" gives a backquote run of 3 with only blanks after. "``x" gives nothing,
// and so does a non-ASCII blank before the run, since only ASCII bytes are skipped.
std::optional<RefFence> ref_fence_at(std::string_view s, std::size_t p) {
  while (p < s.size() && (s[p] == ' ' || s[p] == '\t' || s[p] == '>')) ++p;
  if (p == s.size() || (s[p] != '`' && s[p] != '~')) return std::nullopt;
  const char c = s[p];
  std::size_t run = 0;
  for (; p < s.size() && s[p] == c; ++p) ++run;
  if (run < 3) return std::nullopt;
  while (p < s.size() && (s[p] == ' ' || s[p] == '\t')) ++p;
  // Here a CR ends the rest of the line as well as an LF does, so "~~~ \t" followed by CRLF still
  // counts as bare.
  return RefFence{c, run, p == s.size() || s[p] == '\n' || s[p] == '\r'};
}

/// The lexer as the language describes it, one character at a time with no
/// shortcuts, kept apart from the real one on purpose.
std::string reference_observed(std::string_view s) {
  // Tokens are appended as describe lines. A failure returns only the error line and drops what
  // was emitted, matching `observed`, which prints nothing but the error.
  std::string out;
  const auto emit = [&](K kind, std::size_t offset, std::string_view text) {
    out += describe(kind, offset, text, s);
  };
  const auto fail = [&](std::string_view message, std::size_t offset, std::size_t length) {
    return describe_error(message, offset, length, true);
  };
  // Only an LF starts a line; after a lone CR, as in "a\r@x", the '@' is not at a line start and
  // stays text.
  const auto line_start = [&](std::size_t p) { return p == 0 || s[p - 1] == '\n'; };
  std::size_t p = 0;

  // Frontmatter is only looked for at byte 0, so a byte-order mark in front of "---" leaves the
  // whole source as text.
  if (s.starts_with("---\n") || s.starts_with("---\r\n")) {
    emit(K::FrontmatterDelimiter, 0, {});
    // The body starts after "---\n" (4) or "---\r\n" (5).
    const std::size_t body = s[3] == '\r' ? 5 : 4;
    std::size_t close = body;
    // The close is a "---" at a line start followed by the end, an LF or a CR. "----" and "--- "
    // fail because of the fourth byte. For "---\n---" the search stops at once at 4, giving empty
    // frontmatter.
    while (close < s.size() &&
           !(line_start(close) && s.substr(close, 3) == "---" &&
             (close + 3 == s.size() || s[close + 3] == '\n' || s[close + 3] == '\r'))) {
      ++close;
    }
    if (close >= s.size()) return fail(kUnclosedFrontmatter, 0, 3);
    const std::string_view text = s.substr(body, close - body);
    // Text without a CR stays a view into the source. Otherwise every CR is dropped into a copy,
    // which describe then marks with "*".
    if (text.find('\r') == std::string_view::npos) {
      emit(K::Frontmatter, body, text);
    } else {
      std::string copy;
      for (const char c : text) {
        if (c != '\r') copy += c;
      }
      emit(K::Frontmatter, body, copy);
    }
    emit(K::FrontmatterDelimiter, close, {});
    // Skips the "---", then at most one CR and one LF. In "---\na\n---\rb" the close is at 6, so
    // the text "b" starts at 10.
    p = close + 3;
    if (p < s.size() && s[p] == '\r') ++p;
    if (p < s.size() && s[p] == '\n') ++p;
  }

  // `open` is the fence of the block being read, `open_line` is its line's start (used for the
  // error offset), and `run_start` marks a pending run.
  std::optional<RefFence> open;
  std::size_t open_line = 0;
  std::size_t run_start = std::string_view::npos;  // of the Text or FencedCode being collected
  // The kind is chosen from `open` at the moment of flushing. That is why a fence opening flushes
  // before setting `open` (the run before it is Text) and a closing flushes before resetting it
  // (the run is FencedCode).
  const auto flush = [&](std::size_t end) {
    if (run_start != std::string_view::npos) {
      emit(open ? K::FencedCode : K::Text, run_start, s.substr(run_start, end - run_start));
    }
    run_start = std::string_view::npos;
  };
  // The fence token's text stops at the first CR or LF, then one CR and one LF are skipped. For
  // "```a\rb\r\n```" the token is "```a" and the block starts at 5 with "b\r\n".
  const auto fence_line = [&]() {
    std::size_t end = p;
    while (end < s.size() && s[end] != '\r' && s[end] != '\n') ++end;
    emit(K::CodeFence, p, s.substr(p, end - p));
    p = end;
    if (p < s.size() && s[p] == '\r') ++p;
    if (p < s.size() && s[p] == '\n') ++p;
  };
  const auto collect = [&]() {
    if (run_start == std::string_view::npos) run_start = p;
    ++p;
  };

  while (p < s.size()) {
    // Fences and directives are only recognised at a line start; elsewhere the bytes fall through
    // to brace handling or collection.
    if (line_start(p)) {
      const std::optional<RefFence> fence = ref_fence_at(s, p);
      if (!open && fence) {
        flush(p);
        open = fence;
        open_line = p;
        fence_line();
        continue;
      }
      // A closing fence needs the same character, a run at least as long and nothing but blanks
      // after. In "```\n``\n~~~\n````\nz", "``" and "~~~" stay in the block and "````" closes it.
      if (open && fence && fence->fence_char == open->fence_char &&
          fence->run_length >= open->run_length && fence->only_blanks_after) {
        flush(p);
        open.reset();
        fence_line();
        continue;
      }
      // Directives are only seen outside a fence. Every trailing CR is stripped from the text, so
      // "@end\r\r" gives "@end". The LF, if present, is consumed with the directive.
      if (!open && s[p] == '@') {
        flush(p);
        std::size_t end = p;
        while (end < s.size() && s[end] != '\n') ++end;
        std::size_t text_end = end;
        while (text_end > p && s[text_end - 1] == '\r') --text_end;
        emit(K::Directive, p, s.substr(p, text_end - p));
        p = end < s.size() ? end + 1 : end;
        continue;
      }
    }
    if (open) {
      collect();
    } else if (s.substr(p, 3) == "\\{{") {
      flush(p);
      emit(K::EscapedBrace, p, {});
      p += 3;
    } else if (s.substr(p, 2) == "{{") {
      flush(p);
      const std::size_t o = p;
      // A backslash only escapes inside a quote, where it makes the next byte be skipped. A quote
      // ends only at the same quote character, and "}}" only ends the interpolation outside
      // quotes, so "{{ 'a\\'}}' }}" keeps "'a\\'}}'" whole.
      bool in_quote = false;
      bool escape_pending = false;
      char quote = 0;
      std::size_t q = o + 2;
      for (; q < s.size(); ++q) {
        const char c = s[q];
        if (escape_pending) {
          escape_pending = false;
        } else if (in_quote) {
          if (c == '\\') escape_pending = true;
          else if (c == quote) in_quote = false;
        } else if (c == '"' || c == '\'') {
          in_quote = true;
          quote = c;
        } else if (c == '}' && q + 1 < s.size() && s[q + 1] == '}') {
          break;
        }
      }
      // Running out of source is an error at the two opening braces, even when a "}}" appeared
      // inside a quote that never closed, as in "x {{ 'a }}".
      if (q >= s.size()) return fail(kUnclosedInterpolation, o, 2);
      // The token's offset is that of the braces, not of the trimmed text, so describe shows where
      // the text lies with "+d". White space is trimmed by the shared trim_white_space.
      emit(K::Interpolation, o, trim_white_space(s.substr(o + 2, q - o - 2)));
      p = q + 2;
    } else {
      collect();
    }
  }
  flush(p);
  // A block still open at the end fails at its fence line's start with length 3, whatever the
  // run's length.
  if (open) return fail(kUnclosedFence, open_line, 3);
  return out;
}

TEST(Lexer, ReferenceAgreesWithTheTables) {
  // Keeps the reference honest: it must reproduce the golden rows too.
  const std::string sources[] = {
      "---\na: 1\n---\nbody",
      "---\r\na: 1\r\n---\r\nb",
      "{{ f(\"}}\") }}!",
      "{{ 'a\\'}}' }}",
      "\\{{x}}",
      "x\n@if a\r\ny",
      "```py\n{{x}}\n@if\n```\n",
      "> ```\n> a\n  > ```\r\n",
      "ab{{",
      "x {{ 'a }}",
      "a\n  ```\nb",
      "---\na\n--\n",
      "```a\rb\r\n```",
      "a\r@x\r\n@y",
  };
  for (const std::string& source : sources)
    EXPECT_EQ(observed(source), reference_observed(source)) << source;
  // Pins the describe format itself: Text is kind 0 and Interpolation kind 1, with "name" three
  // bytes past the braces at 2.
  EXPECT_EQ(reference_observed("a {{ name }} b"), "0@0+0 \"a \"\n1@2+3 \"name\"\n0@12+0 \" b\"\n");
  // The CR-stripped frontmatter "k\n" is an owned copy, shown as "*", between delimiter tokens of
  // kind 4 with empty text.
  EXPECT_EQ(reference_observed("---\r\nk\r\n---"), "4@0 \"\"\n5@5* \"k\n\"\n4@8 \"\"\n");
}

// Pieces that meet every special byte, with multi-byte characters (valid,
// white space, truncated, invalid) and long plain runs around them, so that
// stops fall at every position of a scan word.
constexpr std::string_view kPieces[] = {
    "\n",
    "\n",
    "\r\n",
    "\r",
    "@",
    "@if x",
    " ",
    "\t",
    ">",
    "`",
    "```",
    "````",
    "~",
    "~~~",
    "-",
    "---",
    "---\n",
    "{",
    "{{",
    "}",
    "}}",
    "\\",
    "\\{{",
    "'",
    "\"",
    "{{ x }}",
    "{{ 'a}}' }}",
    "{{\"q\\\"}}\"}}",
    "\xC3\xA9",
    "\xE2\x80\x83",
    "\xC2\xA0",
    "\xC2\x85",
    "\xE3\x80\x80",
    "\xF0\x9F\x98\x80",
    "\xFF",
    "\xC3",
    "a",
    "x y",
    "abcdefghijklmnopqrstuvwxyz0123456789",
    "word ",
    "0123456789abcde",
    "\n@end\n",
    "\n```\n",
};

/// Runs `check` once with each prose scan this machine has (the fastest
/// one alone would leave the others untested), then puts the fastest back.
template <typename Check>
void with_every_prose_scan(Check&& check) {
  // The last scan listed is taken as the fastest. Restore's destructor puts it back even when an
  // ASSERT in `check` makes the loop return early.
  const std::vector<ProseScan> scans = available_prose_scans();
  struct Restore {
    ProseScan fastest;
    ~Restore() { use_prose_scan(fastest); }
  } restore{scans.back()};
  for (const ProseScan scan : scans) {
    ASSERT_TRUE(use_prose_scan(scan));
    SCOPED_TRACE("prose scan " + std::to_string(static_cast<int>(scan)));
    check();
    // A fatal failure only returns from `check` itself, so the loop stops here rather than running
    // the remaining scans.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// The byte scan is always offered first, and use_prose_scan succeeds exactly for the scans listed.
// The test ends by selecting the last one again.
TEST(Lexer, ProseScansOnOffer) {
  const std::vector<ProseScan> scans = available_prose_scans();
  ASSERT_FALSE(scans.empty());
  EXPECT_EQ(scans.front(), ProseScan::Bytes);
  for (const ProseScan scan : {ProseScan::Bytes, ProseScan::Sse2, ProseScan::Avx2}) {
    const bool offered = std::find(scans.begin(), scans.end(), scan) != scans.end();
    EXPECT_EQ(use_prose_scan(scan), offered) << static_cast<int>(scan);
  }
  use_prose_scan(scans.back());
}

TEST(Lexer, MatchesReferenceOnRandomSources) {
  with_every_prose_scan([] {
    // A fixed seed makes every round repeatable, and a failing source is printed in full.
    std::mt19937_64 random(20250117);
    for (int round = 0; round < 30000; ++round) {
      std::string source;
      const std::size_t pieces = random() % 48;
      for (std::size_t i = 0; i < pieces; ++i) source += kPieces[random() % std::size(kPieces)];
      ASSERT_EQ(observed(source), reference_observed(source)) << "source: \"" << source << "\"";
      // Close fences left open, so that what the blocks held is compared too.
      for (const char fence_char : {'`', '~'}) {
        // Only when a three-run of that character exists is a 48-long run added on a new line,
        // long enough to close the fences most sources open.
        if (source.find(std::string(3, fence_char)) == std::string::npos) continue;
        source += "\n" + std::string(48, fence_char);
        ASSERT_EQ(observed(source), reference_observed(source)) << "source: \"" << source << "\"";
      }
    }
  });
}

TEST(Lexer, MatchesReferenceOnLongSources) {
  // Long runs between stops, as in real documents, over every alignment.
  with_every_prose_scan([] {
    std::mt19937_64 random(7);
    const std::string prose = "Plain prose, long enough to span several scan words before a stop. ";
    for (int round = 0; round < 2000; ++round) {
      // A leading run of 0 to 39 bytes shifts where the later stops fall within scan words.
      std::string source(random() % 40, 'p');
      for (int i = 0; i < 12; ++i) {
        source += prose.substr(0, random() % prose.size());
        source += kPieces[random() % std::size(kPieces)];
      }
      ASSERT_EQ(observed(source), reference_observed(source)) << "source: \"" << source << "\"";
    }
  });
}

/// `source` changed until it lexes: an unclosed fence closed, the "{{" of an
/// unclosed interpolation and a leading "---" made text.
std::string lexing(std::string source) {
  // The source is tokenized again after each change until it lexes. A fence error's offset is its
  // line start, so find_first_of skips the blanks and '>' markers to reach the fence character,
  // and a 64-long run of it is appended. Any other error overwrites its first byte with 'x',
  // breaking the "{{" pair or turning "---" into "x--".
  for (auto tokens = tokenize(source, "t.kym"); !tokens; tokens = tokenize(source, "t.kym")) {
    const std::size_t at = tokens.error().span->offset;
    if (tokens.error().message == "unclosed code fence") {
      const std::size_t fence = source.find_first_of("`~", at);
      source += "\n" + std::string(64, source[fence]);
    } else {
      source[at] = 'x';
    }
  }
  return source;
}

TEST(Lexer, StreamsTheTokensOfAWholeList) {
  // Sources of many batches, whose boundaries fall among every kind of
  // token, and sources whose error ends a stream after some batches.
  std::mt19937_64 random(11);
  for (int round = 0; round < 200; ++round) {
    // Short sources that lex, one after another on lines of their own.
    std::string source;
    for (int chunk = 0; chunk < 300; ++chunk) {
      std::string text;
      const std::size_t pieces = 1 + random() % 24;
      for (std::size_t i = 0; i < pieces; ++i) text += kPieces[random() % std::size(kPieces)];
      // Each chunk ends with its own line feed so that the next chunk starts at a line start.
      source += lexing(std::move(text)) + "\n";
    }
    // Chunks that lex alone may not lex side by side (a fence closed by what
    // follows it, say): the whole is made to lex as well.
    source = lexing(std::move(source));
    const Result<TokenList> tokens = tokenize(source, "t.kym");
    ASSERT_TRUE(tokens) << tokens.error().message;
    // A list this long makes the stream deliver it across many reads.
    ASSERT_GT(tokens->size(), 600u);
    ASSERT_EQ(streamed(source), observed(source)) << "source: \"" << source << "\"";
    // The appended "{{" comes after a source that lexes, so both paths must report the same
    // unclosed interpolation after earlier tokens have been read.
    source += "{{";
    ASSERT_EQ(streamed(source), observed(source)) << "source: \"" << source << "\"";
  }
}

TEST(Lexer, StopsAtEveryOffsetOfALongRun) {
  // Runs long enough for every block width of the prose scan, with each kind
  // of stop (and near-stops it must pass over) at every offset.
  with_every_prose_scan([] {
    // Each stop is placed after 0 to 200 plain bytes and followed by 90 more, so it falls at every
    // offset of each block width. Entries such as "{ {", "\\{" and "\n`\n" are near-stops that
    // must be passed over as text.
    const std::string prose = std::string(260, 'p');
    const std::string_view stops[] = {"\n@x\n",  "\n```\n", "{{ x }}", "\\{{", "\n \n", "\n>\n",
                                      "\n~~~\n", "\n\t\n",  "\n`\n",   "{ {",  "\n\n",  "\\{"};
    for (const std::string_view stop : stops) {
      for (std::size_t at = 0; at <= 200; ++at) {
        std::string source = prose.substr(0, at);
        source += stop;
        source += prose.substr(0, 90);
        source += "\n```\n";  // closes a fence the stop may open
        ASSERT_EQ(observed(source), reference_observed(source)) << "source: \"" << source << "\"";
      }
    }
  });
}

// Expected counts: n line feeds are one Text token, and a fence around them gives three tokens.
// Each "{{a}}\\{{" gives an Interpolation and an EscapedBrace; n/8 repeats make n/4 tokens, and
// the final "}}" is one Text, giving n/4+1. The first source fails because its quote never closes.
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
