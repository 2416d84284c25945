// The lexer: turns a template source into tokens in one forward pass.
//
// It knows nothing of directive or expression syntax: a directive is a line
// that starts with '@' in column 0, an interpolation is the text between "{{"
// and the first "}}" outside quotes, and fenced code is copied verbatim.
// A token is sixteen bytes of offsets into the source (the caller keeps it
// alive); its text is read through the `TokenList`, which also owns the one
// text that is not a slice of the source: the frontmatter when carriage
// returns had to be removed from it. Offsets are 32-bit, so the lexer takes
// sources of up to `kMaxTokenizedBytes`.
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

/// Largest source the lexer takes, in bytes; every caller allows far less,
/// and a larger one is an internal fault.
inline constexpr std::size_t kMaxTokenizedBytes = 0xFFFFFFFF;

/// One lexical unit: the byte offset of its first character in the source,
/// where its text lies in the source (empty for EscapedBrace and
/// FrontmatterDelimiter), and its kind. An interpolation's text is its
/// trimmed expression, so it starts after the "{{" and any blanks.
struct Token {
  std::uint32_t offset;
  std::uint32_t text_offset;
  std::uint32_t text_length;
  TokenKind kind;
};
static_assert(sizeof(Token) == 16);

class Lexer;

/// The tokens of one source, in source order.
class TokenList {
 public:
  TokenList() = default;
  TokenList(TokenList&&) noexcept = default;
  TokenList& operator=(TokenList&&) noexcept = default;
  TokenList(const TokenList&) = delete;
  TokenList& operator=(const TokenList&) = delete;

  const std::vector<Token>& tokens() const { return tokens_; }
  /// The text of one of this list's tokens.
  std::string_view text(const Token& token) const {
    if (token.kind == TokenKind::Frontmatter && owned_frontmatter_) return *owned_frontmatter_;
    return source_.substr(token.text_offset, token.text_length);
  }
  /// The source the tokens point into.
  std::string_view source() const { return source_; }
  std::size_t size() const { return tokens_.size(); }
  bool empty() const { return tokens_.empty(); }
  const Token& operator[](std::size_t index) const { return tokens_[index]; }
  auto begin() const { return tokens_.begin(); }
  auto end() const { return tokens_.end(); }

 private:
  friend Result<TokenList> tokenize(const SourceView& source, std::string_view name);
  std::string_view source_;
  std::vector<Token> tokens_;
  std::unique_ptr<std::string> owned_frontmatter_;  // set when carriage returns were removed
};

/// A code fence found at a line start: the run of '`' or '~' and whether only
/// blanks follow it on its line.
struct FenceInfo {
  std::size_t run_length = 0;
  char fence_char = '`';
  bool only_blanks_after = false;
};

/// Tokenizes `source`; `name` is the display name used to locate errors.
/// Token offsets count in the view; errors count as every located error.
Result<TokenList> tokenize(const SourceView& source, std::string_view name);

/// The tokens of a source made a batch at a time, for a reader that never
/// needs the whole list at once. Gives the same tokens as `tokenize`, and
/// its first error ends it.
class TokenStream {
 public:
  TokenStream(const SourceView& source, std::string_view name);
  ~TokenStream();
  TokenStream(const TokenStream&) = delete;
  TokenStream& operator=(const TokenStream&) = delete;

  /// Appends the next tokens to `out`, at least one unless none are left;
  /// false once none are left or an error has ended the scan.
  bool read(std::vector<Token>& out);
  /// The error that ended the scan, if one did.
  const CoreError* error() const;
  /// The text of a token this stream gave.
  std::string_view text(const Token& token) const;

 private:
  std::unique_ptr<Lexer> lexer_;
  std::string_view source_;
};

/// The fence at the line that starts at byte `line_start`, if any: optional
/// spaces, tabs and '>' characters, then a run of at least three '`' or '~'.
std::optional<FenceInfo> detect_code_fence(std::string_view source, std::size_t line_start);

/// How the lexer passes over long runs of prose: a byte at a time, or in
/// blocks of 32 bytes (SSE2) or 64 (AVX2). Every scan gives the same tokens;
/// the fastest that the build and the processor have is used.
enum class ProseScan : std::uint8_t { Bytes, Sse2, Avx2 };

/// The scans this build can run on this processor, the fastest last.
std::vector<ProseScan> available_prose_scans();

/// Makes every lexer, in every thread, use `scan` from now on, so that tests
/// can hold each scan against the same expectations; one that is not
/// available is refused with false.
bool use_prose_scan(ProseScan scan);

}  // namespace kym
