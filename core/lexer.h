// The lexer: turns a template source into tokens in one forward pass.
//
// It knows nothing of directive or expression syntax: a directive is a line
// that starts with '@' in column 0, an interpolation is the text between "{{"
// and the first "}}" outside quotes, and fenced code is copied verbatim.
// Token texts are views into the source (the caller keeps it alive), except
// the frontmatter text when carriage returns had to be removed from it; that
// copy is owned by the `TokenList`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace kym {

enum class TokenKind : std::uint8_t {
  Text,                  ///< a run of Markdown text, verbatim; never empty
  Interpolation,         ///< the trimmed text between "{{" and "}}"
  EscapedBrace,          ///< "\{{"; no text
  Directive,             ///< a line from '@', trailing carriage returns removed
  FrontmatterDelimiter,  ///< an opening or closing "---" line; no text
  Frontmatter,           ///< the text between the delimiters, carriage returns removed
  CodeFence,             ///< a fence line up to its line ending
  FencedCode,            ///< the verbatim content of a fenced block; never empty
};

/// One lexical unit: its kind, the byte offset of its first character in the
/// source, and its text (empty for EscapedBrace and FrontmatterDelimiter).
struct Token {
  TokenKind kind;
  std::size_t offset;
  std::string_view text;
};

/// The tokens of one source, in source order.
class TokenList {
 public:
  TokenList() = default;
  TokenList(TokenList&&) noexcept = default;
  TokenList& operator=(TokenList&&) noexcept = default;
  TokenList(const TokenList&) = delete;
  TokenList& operator=(const TokenList&) = delete;

  const std::vector<Token>& tokens() const { return tokens_; }
  std::size_t size() const { return tokens_.size(); }
  bool empty() const { return tokens_.empty(); }
  const Token& operator[](std::size_t index) const { return tokens_[index]; }
  auto begin() const { return tokens_.begin(); }
  auto end() const { return tokens_.end(); }

 private:
  friend class Lexer;
  std::vector<Token> tokens_;
  std::unique_ptr<std::string> owned_frontmatter_;  // stable address for the token's view
};

/// A code fence found at a line start: the run of '`' or '~' and whether only
/// blanks follow it on its line.
struct FenceInfo {
  std::size_t run_length = 0;
  char fence_char = '`';
  bool only_blanks_after = false;
};

/// Tokenizes `source`; `name` is the display name used to locate errors.
Result<TokenList> tokenize(std::string_view source, std::string_view name);

/// The fence at the line that starts at byte `line_start`, if any: optional
/// spaces, tabs and '>' characters, then a run of at least three '`' or '~'.
std::optional<FenceInfo> detect_code_fence(std::string_view source, std::size_t line_start);

}  // namespace kym
