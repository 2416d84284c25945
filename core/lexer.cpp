#include "core/lexer.h"

#include <array>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/text.h"

// Every character the lexer looks for is ASCII, and in UTF-8 an ASCII byte
// is always a whole character, so scanning bytes gives the same tokens and
// offsets as scanning code points, without decoding the source.

namespace kym {
namespace {

constexpr std::string_view kUnclosedFrontmatter = "unclosed frontmatter (missing closing ---)";
constexpr std::string_view kUnclosedInterpolation =
    "unclosed `{{` interpolation — to include a literal `{{` in output, escape it as `\\{{`";
constexpr std::string_view kUnclosedFence = "unclosed code fence";

constexpr std::size_t kMinFenceRun = 3;
constexpr std::size_t kDelimiterLength = 3;  // "---"

// Bytes at which a text run may have to stop: a possible "\{{" or "{{", and
// the line feed after which a directive or a fence may start.
constexpr std::array<bool, 256> make_text_stops() {
  std::array<bool, 256> stops{};
  stops['\\'] = stops['{'] = stops['\n'] = true;
  return stops;
}
constexpr std::array<bool, 256> kTextStops = make_text_stops();

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The first position at or after `pos` that holds a text-run stop byte, or
// the end. Plain prose is most of a template, so this loop is the hot path.
std::size_t find_text_stop(std::string_view text, std::size_t pos) {
  const std::size_t size = text.size();
#if defined(__SSE2__)
  const __m128i newline = _mm_set1_epi8('\n');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i brace = _mm_set1_epi8('{');
  while (size - pos >= 16) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + pos));
    const __m128i hits = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(chunk, newline), _mm_cmpeq_epi8(chunk, backslash)),
        _mm_cmpeq_epi8(chunk, brace));
    const int mask = _mm_movemask_epi8(hits);
    if (mask != 0) return pos + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    pos += 16;
  }
#endif
  while (pos < size && !kTextStops[static_cast<unsigned char>(text[pos])]) ++pos;
  return pos;
}

}  // namespace

std::optional<FenceInfo> detect_code_fence(std::string_view source, std::size_t line_start) {
  std::size_t pos = line_start;
  while (pos < source.size() && (is_blank(source[pos]) || source[pos] == '>')) ++pos;
  if (pos >= source.size() || (source[pos] != '`' && source[pos] != '~')) return std::nullopt;

  const char fence_char = source[pos];
  const std::size_t run_start = pos;
  while (pos < source.size() && source[pos] == fence_char) ++pos;
  const std::size_t run_length = pos - run_start;
  if (run_length < kMinFenceRun) return std::nullopt;

  while (pos < source.size() && is_blank(source[pos])) ++pos;
  const bool only_blanks =
      pos == source.size() || source[pos] == '\n' || source[pos] == '\r';
  return FenceInfo{run_length, fence_char, only_blanks};
}

/// One tokenize call: the source, the position, the open fence and the output.
class Lexer {
 public:
  Lexer(std::string_view source, std::string_view name) : src_(source), name_(name) {
    out_.tokens_.reserve(source.size() / 16);  // a guess that spares most regrowth copies
  }

  Result<TokenList> run() {
    KYM_TRY(lex_frontmatter());
    while (pos_ < src_.size()) {
      if (at_line_start(pos_)) {
        KYM_TRY(lex_line_start());
      } else if (fence_) {
        read_fenced_content();
      } else {
        KYM_TRY(lex_inline());
      }
    }
    if (fence_) return Unexpected(error_at(kUnclosedFence, fence_->line_offset, kMinFenceRun));
    return std::move(out_);
  }

 private:
  struct OpenFence {
    char fence_char;
    std::size_t run_length;
    std::size_t line_offset;
  };

  bool at_line_start(std::size_t pos) const { return pos == 0 || src_[pos - 1] == '\n'; }

  void emit(TokenKind kind, std::size_t offset, std::string_view text = {}) {
    out_.tokens_.push_back(Token{kind, offset, text});
  }

  CoreError error_at(std::string_view message, std::size_t offset, std::size_t length) const {
    return syntax_error_at(std::string(message), name_, src_, offset, length);
  }

  bool closes_open_fence(const FenceInfo& fence) const {
    return fence.fence_char == fence_->fence_char && fence.run_length >= fence_->run_length &&
           fence.only_blanks_after;
  }

  Result<void> lex_frontmatter() {
    if (!src_.starts_with("---\n") && !src_.starts_with("---\r\n")) return ok();
    emit(TokenKind::FrontmatterDelimiter, 0);

    std::size_t body_start = kDelimiterLength;
    if (src_[body_start] == '\r') ++body_start;
    if (src_[body_start] == '\n') ++body_start;

    std::size_t close = std::string_view::npos;
    for (std::size_t line = body_start; line < src_.size();) {
      if (src_.compare(line, kDelimiterLength, "---") == 0) {
        const std::size_t after = line + kDelimiterLength;
        if (after == src_.size() || src_[after] == '\n' || src_[after] == '\r') {
          close = line;
          break;
        }
      }
      const std::size_t newline = src_.find('\n', line);
      if (newline == std::string_view::npos) break;
      line = newline + 1;
    }
    if (close == std::string_view::npos) {
      return Unexpected(error_at(kUnclosedFrontmatter, 0, kDelimiterLength));
    }

    emit(TokenKind::Frontmatter, body_start, without_carriage_returns(body_start, close));
    emit(TokenKind::FrontmatterDelimiter, close);
    pos_ = close + kDelimiterLength;
    if (pos_ < src_.size() && src_[pos_] == '\r') ++pos_;
    if (pos_ < src_.size() && src_[pos_] == '\n') ++pos_;
    return ok();
  }

  std::string_view without_carriage_returns(std::size_t begin, std::size_t end) {
    const std::string_view body = src_.substr(begin, end - begin);
    if (body.find('\r') == std::string_view::npos) return body;
    auto owned = std::make_unique<std::string>();
    owned->reserve(body.size());
    for (const char c : body) {
      if (c != '\r') owned->push_back(c);
    }
    out_.owned_frontmatter_ = std::move(owned);
    return *out_.owned_frontmatter_;
  }

  Result<void> lex_line_start() {
    const std::optional<FenceInfo> fence = detect_code_fence(src_, pos_);
    if (!fence_ && fence) {
      fence_ = OpenFence{fence->fence_char, fence->run_length, pos_};
      read_fence_line();
    } else if (fence_ && fence && closes_open_fence(*fence)) {
      fence_.reset();
      read_fence_line();
    } else if (fence_) {
      read_fenced_content();
    } else if (src_[pos_] == '@') {
      read_directive();
    } else {
      KYM_TRY(lex_inline());
    }
    return ok();
  }

  void read_fence_line() {
    const std::size_t end = std::min(src_.find_first_of("\r\n", pos_), src_.size());
    emit(TokenKind::CodeFence, pos_, src_.substr(pos_, end - pos_));
    pos_ = end;
    if (pos_ < src_.size() && src_[pos_] == '\r') ++pos_;
    if (pos_ < src_.size() && src_[pos_] == '\n') ++pos_;
  }

  void read_directive() {
    const std::size_t newline = src_.find('\n', pos_);
    const std::size_t end = newline == std::string_view::npos ? src_.size() : newline;
    std::string_view text = src_.substr(pos_, end - pos_);
    while (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    emit(TokenKind::Directive, pos_, text);
    pos_ = newline == std::string_view::npos ? src_.size() : newline + 1;
  }

  // Collects fenced content line by line up to the closing fence line, which
  // is left for the main loop to emit.
  void read_fenced_content() {
    const std::size_t start = pos_;
    while (pos_ < src_.size()) {
      if (at_line_start(pos_)) {
        const std::optional<FenceInfo> fence = detect_code_fence(src_, pos_);
        if (fence && closes_open_fence(*fence)) break;
      }
      const std::size_t newline = src_.find('\n', pos_);
      pos_ = newline == std::string_view::npos ? src_.size() : newline + 1;
    }
    if (pos_ > start) emit(TokenKind::FencedCode, start, src_.substr(start, pos_ - start));
  }

  bool escaped_brace_at(std::size_t pos) const {
    return src_.size() - pos >= 3 && src_[pos] == '\\' && src_[pos + 1] == '{' &&
           src_[pos + 2] == '{';
  }

  bool open_braces_at(std::size_t pos) const {
    return src_.size() - pos >= 2 && src_[pos] == '{' && src_[pos + 1] == '{';
  }

  Result<void> lex_inline() {
    if (escaped_brace_at(pos_)) {
      emit(TokenKind::EscapedBrace, pos_);
      pos_ += 3;
      return ok();
    }
    if (open_braces_at(pos_)) return lex_interpolation();
    lex_text_run();
    return ok();
  }

  // A run of text up to (not including) "\{{", "{{", or a line that starts
  // with '@' or a code fence. The callers have already ruled out each stop
  // at the run's start, so the run is never empty.
  void lex_text_run() {
    const std::size_t start = pos_;
    std::size_t pos = pos_;
    const std::size_t size = src_.size();
    while (pos < size) {
      pos = find_text_stop(src_, pos);
      if (pos >= size) break;
      if (src_[pos] == '\n') {
        ++pos;
        if (pos < size && (src_[pos] == '@' || detect_code_fence(src_, pos))) break;
      } else if (escaped_brace_at(pos) || open_braces_at(pos)) {
        break;
      } else {
        ++pos;
      }
    }
    emit(TokenKind::Text, start, src_.substr(start, pos - start));
    pos_ = pos;
  }

  // After "{{": up to the first "}}" outside single or double quotes; inside
  // quotes a backslash makes the next character literal.
  Result<void> lex_interpolation() {
    const std::size_t open = pos_;
    bool in_quote = false;
    bool escape_pending = false;
    char quote = '\0';
    for (std::size_t pos = open + 2; pos < src_.size(); ++pos) {
      const char c = src_[pos];
      if (escape_pending) {
        escape_pending = false;
      } else if (in_quote) {
        if (c == '\\') {
          escape_pending = true;
        } else if (c == quote) {
          in_quote = false;
        }
      } else if (c == '"' || c == '\'') {
        in_quote = true;
        quote = c;
      } else if (c == '}' && pos + 1 < src_.size() && src_[pos + 1] == '}') {
        const std::string_view inner = src_.substr(open + 2, pos - open - 2);
        emit(TokenKind::Interpolation, open, trim_white_space(inner));
        pos_ = pos + 2;
        return ok();
      }
    }
    return Unexpected(error_at(kUnclosedInterpolation, open, 2));
  }

  std::string_view src_;
  std::string_view name_;
  std::size_t pos_ = 0;
  std::optional<OpenFence> fence_;
  TokenList out_;
};

Result<TokenList> tokenize(std::string_view source, std::string_view name) {
  return Lexer(source, name).run();
}

}  // namespace kym
