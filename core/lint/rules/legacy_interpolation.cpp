// Rule "legacy-interpolation": the forms of the older single-brace syntax
// found in the token list: `{name}` written where `{{name}}` is meant, a
// backslash before a single brace, and a `@message` role in single braces.
// A finding carries the one fix edit that converts it only when that edit
// leaves a template that still parses and, for an escape, does not free a
// brace next to the same brace (a "{{" would start an interpolation that the
// template never had); otherwise the finding stands without a fix.
//
// The scan of a text token must stay linear even on hostile text such as
// "{ { { ... }" or `{"{"{"{`, where trying every '{' in turn would rescan the
// same far stretch of text for each of them. Two observations keep it linear
// while giving exactly the result of trying every '{':
// - The brace collection after a '{' is a fixed state machine (outside
//   quotes, inside '"', inside '\'', escape), so where it stops depends only
//   on the position and the state. One right-to-left pass computes, for
//   every '{', the '}' that closes it.
// - Whether the text between a '{' and its '}' reads like an expression is
//   decided by its prefix of white space, name characters, '.' and at most
//   one '(', plus whether it ends in ')' before trailing white space. That
//   last fact depends only on the closing '}', so the pass records it with
//   the '}'. The prefixes read for different '{' never overlap, since a
//   prefix cannot hold a '{'.
// The pass keeps four bytes per '{' of the token. Every character the scan
// reacts to is ASCII, so it walks bytes: in UTF-8 such a byte is always a
// character of its own, never part of a longer one.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ast.h"
#include "core/lexer.h"
#include "core/lint/rules.h"
#include "core/parser.h"
#include "core/text.h"

namespace kym {

namespace {

constexpr std::string_view kEscapeHelp =
    "Run `kym lint --fix` to remove the backslash automatically.";
constexpr std::string_view kBraceHelp =
    "Run `kym lint --fix` to migrate to `{{x}}` syntax automatically.";
constexpr std::string_view kRoleHelp = "Run `kym lint --fix` to update to `{{expr}}` syntax.";
constexpr std::string_view kMessagePrefix = "@message ";

// ---- Fix edits that keep the template whole ---------------------------------
//
// The sink keeps up to a thousand findings of a template of many megabytes,
// so an edit is judged on the bytes it changes instead of by parsing the
// whole template again. Each local check gives the answer of that re-parse:
// - `{X}` becomes `{{X}}` inside a text token. X holds no '}' outside quotes
//   and leaves no quote open (the brace collection stopped there), so the
//   lexer's interpolation, which ends at the first "}}" outside the same
//   quotes, is exactly the new `{{X}}`. The byte before the '{' is never '\'
//   (that pair is an escape finding) nor a '{' of the same text token (two
//   of them would have started an interpolation), and after "\{{" the lexer
//   starts afresh; X lies in one text token, so none of its lines starts a
//   directive or a fence, and after the "}}" the lexer goes on as the text
//   run did. Every other token stays as it was and the parser reads an
//   interpolation on its own, so the template parses exactly when `{{X}}`
//   alone does.
// - A `@message` head `{X}` becomes `{{X}}` on the same line: the directive
//   and the block structure stay, and a role is read from its line alone, so
//   the template parses exactly when that line heads a block of its own.
// - Removing the '\' of `\{` or `\}` leaves a plain brace in the text, which
//   the lexer reads as text unless it meets the same brace: "{{" opens an
//   interpolation, and "}}" is refused for symmetry, as a reader would take
//   it for a closing one. With other neighbours nothing else changes.

constexpr std::string_view kSnippetName = "<fix>";

bool parses(std::string_view snippet) {
  const Result<TokenList> tokens = tokenize(snippet, kSnippetName);
  return tokens && parse_document(*tokens, kSnippetName, snippet).has_value();
}

// Whether `interpolation` is one interpolation token that parses.
bool interpolation_parses(std::string_view interpolation) {
  const Result<TokenList> tokens = tokenize(interpolation, kSnippetName);
  return tokens && tokens->size() == 1 && (*tokens)[0].kind == TokenKind::Interpolation &&
         parse_document(*tokens, kSnippetName, interpolation).has_value();
}

// Whether the `@message` line `line`, with [start, end) replaced by
// `new_text`, heads a block that parses.
bool message_line_parses(std::string_view line, std::size_t start, std::size_t end,
                         std::string_view new_text) {
  std::string block;
  block.reserve(line.size() + new_text.size() + 8);
  block.append(line.substr(0, start)).append(new_text).append(line.substr(end)).append("\n@end\n");
  return parses(block);
}

// Whether deleting the backslash at `backslash` (before a brace) leaves that
// brace beside the same brace.
bool escape_joins_braces(std::string_view source, std::size_t backslash) {
  const char brace = source[backslash + 1];
  return (backslash > 0 && source[backslash - 1] == brace) ||
         (backslash + 2 < source.size() && source[backslash + 2] == brace);
}

// ---- Findings ---------------------------------------------------------------

// A finding spanning [start, end), fixed by replacing [start, edit_end) by
// `new_text` when `fixable`.
Diagnostic legacy_diagnostic(Severity severity, std::string_view file, std::string message,
                             std::string_view help, std::size_t start, std::size_t end,
                             std::size_t edit_end, std::string new_text, bool fixable) {
  Diagnostic diagnostic = make_diagnostic(kLegacyInterpolationRule, severity, std::move(message),
                                          std::string(help), file, start, end - start);
  if (fixable) {
    diagnostic.fix_edits = std::vector<FixEdit>{FixEdit{start, edit_end, std::move(new_text)}};
  }
  return diagnostic;
}

std::string double_braced(std::string_view expression) {
  std::string text;
  text.reserve(expression.size() + 4);
  text.append("{{").append(expression).append("}}");
  return text;
}

Diagnostic escape_diagnostic(Severity severity, std::string_view file, std::string_view source,
                             std::size_t backslash) {
  const char brace = source[backslash + 1];
  std::string message = "legacy escape `\\";
  message.push_back(brace);
  message.append("` \u2014 single-brace escapes are no longer needed; remove the backslash");
  // The finding shows the backslash and its brace; the fix deletes only the backslash.
  return legacy_diagnostic(severity, file, std::move(message), kEscapeHelp, backslash,
                           backslash + 2, backslash + 1, std::string(),
                           !escape_joins_braces(source, backslash));
}

Diagnostic brace_diagnostic(Severity severity, std::string_view file, std::size_t start,
                            std::string_view expression) {
  std::string message;
  message.reserve(2 * expression.size() + 80);
  message.append("legacy single-brace interpolation `{")
      .append(expression)
      .append("}` \u2014 use `{{")
      .append(expression)
      .append("}}` (double braces)");
  const std::size_t end = start + expression.size() + 2;
  std::string new_text = double_braced(expression);
  const bool fixable = interpolation_parses(new_text);
  return legacy_diagnostic(severity, file, std::move(message), kBraceHelp, start, end, end,
                           std::move(new_text), fixable);
}

// The role `role` found at `at` on the directive `line`, which starts at
// `line_offset` in the source.
Diagnostic role_diagnostic(Severity severity, std::string_view file, std::string_view line,
                           std::size_t line_offset, std::size_t at, std::string_view role,
                           std::string_view expression) {
  std::string message;
  message.reserve(role.size() + expression.size() + 80);
  message.append("legacy single-brace `@message` role `")
      .append(role)
      .append("` \u2014 use `{{")
      .append(expression)
      .append("}}` (double braces)");
  std::string new_text = double_braced(expression);
  const bool fixable = message_line_parses(line, at, at + role.size(), new_text);
  const std::size_t start = line_offset + at;
  return legacy_diagnostic(severity, file, std::move(message), kRoleHelp, start,
                           start + role.size(), start + role.size(), std::move(new_text), fixable);
}

// ---- Expression shape -------------------------------------------------------

bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

// Whether every part of `text` between '.' separators is a name.
bool is_dotted_path(std::string_view text) {
  for (;;) {
    const std::size_t dot = text.find('.');
    if (!is_identifier(text.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    text.remove_prefix(dot + 1);
  }
}

// The position after the White_Space characters that start at `pos`.
std::size_t skip_white_space(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    const Utf8Char ch = decode_utf8(text, pos);
    if (!ch.valid || !is_white_space(ch.code_point)) break;
    pos += ch.length;
  }
  return pos;
}

// The end of the name that starts at `pos`, or `pos` when none starts there.
std::size_t skip_name(std::string_view text, std::size_t pos) {
  if (pos >= text.size() || !is_name_start(text[pos])) return pos;
  do {
    ++pos;
  } while (pos < text.size() && is_name_char(text[pos]));
  return pos;
}

bool only_white_space_from(std::string_view text, std::size_t pos) {
  return skip_white_space(text, pos) == text.size();
}

// `looks_like_legacy_expression(text)` for a `text` that starts with a name
// followed directly by '.', reading on from just after that '.'. A dotted
// path may continue with further segments; a qualified call allows blanks
// around its second name.
bool reads_like_path_or_member_call(std::string_view text, std::size_t pos, bool ends_with_paren) {
  const std::size_t after_dot = pos;
  pos = skip_white_space(text, pos);
  const bool blank_after_dot = pos != after_dot;
  const std::size_t name_end = skip_name(text, pos);
  if (name_end == pos) return false;
  pos = name_end;
  if (!blank_after_dot) {
    bool more_segments = false;
    while (pos < text.size() && text[pos] == '.') {
      const std::size_t segment_end = skip_name(text, pos + 1);
      if (segment_end == pos + 1) return false;
      pos = segment_end;
      more_segments = true;
    }
    if (only_white_space_from(text, pos)) return true;
    if (more_segments) return false;  // "a.b.c(" is neither a path nor a member call
  }
  pos = skip_white_space(text, pos);
  return pos < text.size() && text[pos] == '(' && ends_with_paren;
}

// The same answer as `looks_like_legacy_expression(text)`, reading only the
// prefix of `text` made of white space, name characters, '.' and its first
// '('. `ends_with_paren` says whether the last character of `text` that is
// not white space is ')'; it is consulted only once `text` is known to hold a
// '(', so it does not matter for texts that are blank.
bool reads_like_expression(std::string_view text, bool ends_with_paren) {
  std::size_t pos = skip_white_space(text, 0);
  const std::size_t name_end = skip_name(text, pos);
  if (name_end == pos) return false;
  pos = name_end;
  if (only_white_space_from(text, pos)) return true;
  if (text[pos] == '.') return reads_like_path_or_member_call(text, pos + 1, ends_with_paren);
  pos = skip_white_space(text, pos);
  return text[pos] == '(' && ends_with_paren;
}

// ---- Closing braces ---------------------------------------------------------

// Whether the last character before `end` that is not white space is ')'.
bool ends_with_paren_before(std::string_view text, std::size_t end) {
  const std::string_view head = trim_white_space_end(text.substr(0, end));
  return !head.empty() && head.back() == ')';
}

// For every '{' of `text`, in order: where the brace collection that starts
// just after it stops. An entry holds the offset of the closing '}' shifted
// left by one, its low bit set when the last character before that '}' that
// is not white space is ')'; `kNoClose` when the text ends first.
//
// The collection is a machine with the states outside quotes, inside '"' and
// inside '\'' (an escape inside quotes just skips the next character), so the
// stop reached from each state at each position is computed from right to
// left, keeping only the results for the next two positions.
template <typename Word>
class ClosingBraces {
 public:
  static constexpr Word kNoClose = std::numeric_limits<Word>::max();

  explicit ClosingBraces(std::string_view text)
      : entries_(static_cast<std::size_t>(std::count(text.begin(), text.end(), '{'))) {
    if (entries_.empty()) return;
    std::size_t slot = entries_.size();
    // The stop reached from each state entered at p + 1, and from the quote
    // states entered at p + 2 (where an escape at p resumes).
    Word outside = kNoClose, in_double = kNoClose, in_single = kNoClose;
    Word in_double_next = kNoClose, in_single_next = kNoClose;
    for (std::size_t p = text.size(); p-- > 0;) {
      Word new_outside = outside, new_double = in_double, new_single = in_single;
      switch (text[p]) {
        case '{': entries_[--slot] = outside; break;
        case '}':
          new_outside = static_cast<Word>((static_cast<Word>(p) << 1) |
                                          static_cast<Word>(ends_with_paren_before(text, p)));
          break;
        case '"':
          new_outside = in_double;
          new_double = outside;
          break;
        case '\'':
          new_outside = in_single;
          new_single = outside;
          break;
        case '\\':
          new_double = in_double_next;
          new_single = in_single_next;
          break;
        default: break;
      }
      in_double_next = in_double;
      in_single_next = in_single;
      outside = new_outside;
      in_double = new_double;
      in_single = new_single;
    }
  }

  /// The entry of the '{' with `rank` earlier '{' in the text.
  Word operator[](std::size_t rank) const { return entries_[rank]; }

 private:
  std::vector<Word> entries_;
};

// ---- Text tokens ------------------------------------------------------------

template <typename Word>
void check_text(const Token& token, std::string_view text, std::string_view source,
                std::string_view file, Severity severity, DiagnosticSink& sink) {
  const ClosingBraces<Word> closes(text);
  std::size_t i = 0;
  std::size_t rank = 0;  // the number of '{' before i
  const auto move_to = [&](std::size_t target) {
    rank += static_cast<std::size_t>(std::count(text.begin() + static_cast<std::ptrdiff_t>(i),
                                                text.begin() + static_cast<std::ptrdiff_t>(target),
                                                '{'));
    i = target;
  };
  while (i < text.size()) {
    const bool has_next = i + 1 < text.size();
    switch (text[i]) {
      case '$':
        if (has_next && text[i + 1] == '{') {
          // A foreign placeholder such as ${HOME}: skipped whole, and when it
          // never closes the rest of the token is left alone.
          const std::size_t close = text.find('}', i + 2);
          if (close == std::string_view::npos) return;
          move_to(close + 1);
          continue;
        }
        break;
      case '\\':
        if (has_next && (text[i + 1] == '{' || text[i + 1] == '}')) {
          if (!sink.push(escape_diagnostic(severity, file, source, token.offset + i))) return;
          move_to(i + 2);
          continue;
        }
        break;
      case '{': {
        const Word entry = closes[rank];
        if (entry == ClosingBraces<Word>::kNoClose) break;
        const auto close = static_cast<std::size_t>(entry >> 1);
        const std::string_view expression = text.substr(i + 1, close - i - 1);
        if (!reads_like_expression(expression, (entry & 1) != 0)) break;
        if (!sink.push(brace_diagnostic(severity, file, token.offset + i, expression))) return;
        move_to(close + 1);
        continue;
      }
      default: break;
    }
    move_to(i + 1);
  }
}

// ---- Directive tokens -------------------------------------------------------

void check_message_role(const Token& token, std::string_view text, std::string_view file,
                        Severity severity, DiagnosticSink& sink) {
  const std::string_view line = trim_white_space(text);
  if (!line.starts_with(kMessagePrefix)) return;
  const std::string_view head = trim_white_space(line.substr(kMessagePrefix.size()));
  if (!head.ends_with(':')) return;
  const std::string_view role = trim_white_space(head.substr(0, head.size() - 1));
  if (role.size() < 3 || !role.starts_with('{') || role.starts_with("{{") || !role.ends_with('}') ||
      role.ends_with("}}")) {
    return;
  }
  const std::string_view expression = role.substr(1, role.size() - 2);
  if (!looks_like_legacy_expression(expression)) return;
  // The line is the source from the token's offset on, so its first `role`
  // is the first one of the source from there.
  const std::size_t at = text.find(role);
  if (at == std::string_view::npos) return;
  sink.push(role_diagnostic(severity, file, text, token.offset, at, role, expression));
}

}  // namespace

bool looks_like_legacy_expression(std::string_view text) {
  const std::string_view t = trim_white_space(text);
  if (t.empty()) return false;
  if (is_identifier(t)) return true;
  if (t.find('.') != std::string_view::npos && is_dotted_path(t)) return true;
  // name(...)
  const std::size_t paren = t.find('(');
  if (paren != std::string_view::npos && is_identifier(trim_white_space(t.substr(0, paren))) &&
      t.ends_with(')')) {
    return true;
  }
  // name.member(...)
  const std::size_t dot = t.find('.');
  if (dot == std::string_view::npos || !is_identifier(t.substr(0, dot))) return false;
  const std::string_view member = t.substr(dot + 1);
  const std::size_t call = member.find('(');
  if (call == std::string_view::npos || !is_identifier(trim_white_space(member.substr(0, call)))) {
    return false;
  }
  return member.ends_with(')');
}

void check_legacy_interpolation(const TokenList& tokens, std::string_view source,
                                std::string_view file, Severity severity, DiagnosticSink& sink) {
  // Closing-brace entries are 32 bits wide whenever the offsets fit, which is
  // always the case for sources of the accepted size.
  constexpr std::size_t kNarrowLimit = std::numeric_limits<std::uint32_t>::max() / 2 - 1;
  for (const Token& token : tokens) {
    if (token.kind == TokenKind::Text) {
      const std::string_view text = tokens.text(token);
      if (text.size() < kNarrowLimit) {
        check_text<std::uint32_t>(token, text, source, file, severity, sink);
      } else {
        check_text<std::uint64_t>(token, text, source, file, severity, sink);
      }
    } else if (token.kind == TokenKind::Directive) {
      check_message_role(token, tokens.text(token), file, severity, sink);
    }
  }
}

}  // namespace kym
