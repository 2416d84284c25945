// The lexer's scanning: directive lines, interpolations, fences and the
// frontmatter, with the fast skip over plain prose.
#include "core/lexer.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <limits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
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

// A set of bytes to scan for; each scan below looks for one such set.
template <char... kBytes>
struct ByteSet {
  static constexpr bool contains(char c) { return ((c == kBytes) || ...); }
#if defined(__SSE2__)
  // A bit for each byte of `chunk` that is in the set.
  static int match(__m128i chunk) {
    __m128i hits = _mm_setzero_si128();
    ((hits = _mm_or_si128(hits, _mm_cmpeq_epi8(chunk, _mm_set1_epi8(kBytes)))), ...);
    return _mm_movemask_epi8(hits);
  }
#endif
};

// Where a text run may have to stop: a possible "\{{" or "{{", and the line
// feed after which a directive or a fence may start.
using TextStops = ByteSet<'\\', '{', '\n'>;
// What matters in an expression outside quotes: a possible "}}" and the
// quotes, inside which "}}" does not count.
using ExpressionStops = ByteSet<'}', '"', '\''>;
// What matters inside a quoted string: its closing quote, and the backslash
// that makes the next character literal.
using DoubleQuotedStops = ByteSet<'"', '\\'>;
using SingleQuotedStops = ByteSet<'\'', '\\'>;
using LineFeed = ByteSet<'\n'>;
using LineEnds = ByteSet<'\r', '\n'>;

// The first bytes a fence line can have; any other line is ruled out at once.
constexpr std::array<bool, 256> make_fence_line_starts() {
  std::array<bool, 256> starts{};
  starts[' '] = starts['\t'] = starts['>'] = starts['`'] = starts['~'] = true;
  return starts;
}
constexpr std::array<bool, 256> kFenceLineStarts = make_fence_line_starts();

// Token lists are sized by a small first guess, then, once it runs out, by
// the density of tokens in the text read so far. Density ranges from a few
// tokens per kilobyte of prose to one per ten bytes of directive-dense text,
// where the list of 16-byte tokens outweighs the source: regrowing
// it by doubling would copy it and touch fresh pages far more often.
constexpr std::size_t kFirstGuessBytesPerToken = 64;
constexpr std::size_t kFirstGuessMinTokens = 16;
constexpr double kGrowthMargin = 1.125;
constexpr std::size_t kMinGrowthFactor = 2;
constexpr std::size_t kMaxGrowthFactor = 8;
// A stream's batch: small enough to stay in cache, large enough that the
// lexer is resumed rarely.
constexpr std::size_t kStreamBatchTokens = 256;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// ' ' and '\t' to '\r', tested as one bit of a mask.
bool is_ascii_white_space(char c) {
  constexpr std::uint64_t kSpaces =
      1ull << ' ' | 1ull << '\t' | 1ull << '\n' | 1ull << '\v' | 1ull << '\f' | 1ull << '\r';
  const auto byte = static_cast<unsigned char>(c);
  return byte <= ' ' && ((kSpaces >> byte) & 1) != 0;
}

// The first position at or after `pos` that holds a byte of `Stops`, or the
// end (also when `pos` is past it). Prose, expressions and lines are all
// crossed with it, so it takes sixteen bytes at a time where SSE2 is available.
template <typename Stops>
std::size_t find_first_of(std::string_view text, std::size_t pos) {
  const std::size_t size = text.size();
#if defined(__SSE2__)
  while (pos < size && size - pos >= 16) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + pos));
    if (const int mask = Stops::match(chunk); mask != 0) {
      return pos + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
    }
    pos += 16;
  }
#endif
  while (pos < size && !Stops::contains(text[pos])) ++pos;
  return std::min(pos, size);
}

#if defined(__x86_64__) && defined(__GNUC__)
#define KYM_LEXER_AVX2 1
// The stops among the 32 bytes at `at`, as `find_text_stop` tests them.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i avx2_stops(const char* at) {
  const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
  const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 1));
  const __m256i grave_or_at =
      _mm256_cmpeq_epi8(_mm256_or_si256(next, _mm256_set1_epi8(0x20)), _mm256_set1_epi8('`'));
  const __m256i tilde_or_greater =
      _mm256_cmpeq_epi8(_mm256_or_si256(next, _mm256_set1_epi8(0x40)), _mm256_set1_epi8('~'));
  const __m256i blank = _mm256_or_si256(_mm256_cmpeq_epi8(next, _mm256_set1_epi8(' ')),
                                        _mm256_cmpeq_epi8(next, _mm256_set1_epi8('\t')));
  const __m256i line_start = _mm256_or_si256(_mm256_or_si256(grave_or_at, tilde_or_greater), blank);
  const __m256i braces = _mm256_and_si256(_mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('{')),
                                          _mm256_cmpeq_epi8(next, _mm256_set1_epi8('{')));
  return _mm256_or_si256(
      _mm256_and_si256(_mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('\n')), line_start), braces);
}

// From `pos`: the first stop as `find_text_stop` tests them, or where 64
// bytes or fewer are left (`found` false).
[[gnu::target("avx2")]] std::size_t find_prose_stop_avx2(const char* data, std::size_t pos,
                                                         std::size_t size, bool& found) {
  found = false;
  for (; size - pos > 64; pos += 64) {
    const __m256i low = avx2_stops(data + pos);
    const __m256i high = avx2_stops(data + pos + 32);
    const __m256i both = _mm256_or_si256(low, high);
    if (_mm256_testz_si256(both, both)) continue;
    const auto mask =
        static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(low))) |
        static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(high))) << 32;
    found = true;
    return pos + static_cast<std::size_t>(std::countr_zero(mask));
  }
  return pos;
}
#endif

// From `pos`, byte by byte: the first byte that may begin a stop, or the end.
// Every scan ends its text this way.
std::size_t find_text_stop_bytes(std::string_view text, std::size_t pos) {
  const std::size_t size = text.size();
  while (pos < size && !TextStops::contains(text[pos])) ++pos;
  return std::min(pos, size);
}

#if defined(__SSE2__)
// The first position at or after `pos` where a text run may have to stop,
// or the end. Prose has a line feed every few dozen bytes, and few of its
// lines start with a byte that can open a directive or a fence, so blocks
// of 32 bytes (64 with AVX2) are passed over unless they hold "{{" or a
// line feed followed by '@', a blank, '>', '`' or '~'. The first block and
// the last bytes stop at every byte that may begin a stop.
template <ProseScan kScan>
std::size_t find_text_stop_blocks(std::string_view text, std::size_t pos) {
  const std::size_t size = text.size();
  const auto equal = [](__m128i bytes, int c) {
    return _mm_cmpeq_epi8(bytes, _mm_set1_epi8(static_cast<char>(c)));
  };
  const auto either = [](__m128i bytes, int bit, int c) {  // c, or c without `bit`
    return _mm_cmpeq_epi8(_mm_or_si128(bytes, _mm_set1_epi8(static_cast<char>(bit))),
                          _mm_set1_epi8(static_cast<char>(c)));
  };
  // The stops among the sixteen bytes at `at`, read with the byte after them.
  const auto stops = [&](const char* at) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 1));
    const __m128i line_start =
        _mm_or_si128(_mm_or_si128(either(next, 0x20, '`'), either(next, 0x40, '~')),  // @ ` > ~
                     _mm_or_si128(equal(next, ' '), equal(next, '\t')));
    return _mm_or_si128(_mm_and_si128(equal(bytes, '\n'), line_start),
                        _mm_and_si128(equal(bytes, '{'), equal(next, '{')));
  };
  // Runs between interpolations are short: the first block is looked at for
  // any byte that may begin a stop, which the caller then tells apart.
  if (pos < size && size - pos >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + pos));
    if (const int mask = TextStops::match(bytes); mask != 0) {
      return pos + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
    }
    pos += 16;
  }
#if defined(KYM_LEXER_AVX2)
  if constexpr (kScan == ProseScan::Avx2) {
    bool found = false;
    pos = find_prose_stop_avx2(text.data(), pos, size, found);
    if (found) return pos;
  }
#endif
  while (pos < size && size - pos > 32) {
    const char* at = text.data() + pos;
    const auto mask = static_cast<std::uint32_t>(_mm_movemask_epi8(stops(at))) |
                      static_cast<std::uint32_t>(_mm_movemask_epi8(stops(at + 16))) << 16;
    if (mask != 0) return pos + static_cast<std::size_t>(std::countr_zero(mask));
    pos += 32;
  }
  return find_text_stop_bytes(text, pos);
}
#endif

// The fastest scan this build and processor run.
ProseScan best_prose_scan() {
#if defined(KYM_LEXER_AVX2)
  if (__builtin_cpu_supports("avx2")) return ProseScan::Avx2;
#endif
#if defined(__SSE2__)
  return ProseScan::Sse2;
#else
  return ProseScan::Bytes;
#endif
}

// The scan in use: the best one, unless a test chose another.
std::atomic<ProseScan>& prose_scan() {
  static std::atomic<ProseScan> scan{best_prose_scan()};
  return scan;
}

// Where a text run may have to stop, by the scan in use: every scan gives a
// position at or before the first real stop, at a byte that may begin one
// (or the end), and the caller tells the two apart.
std::size_t find_text_stop(std::string_view text, std::size_t pos) {
  switch (prose_scan().load(std::memory_order_relaxed)) {
#if defined(__SSE2__)
    case ProseScan::Avx2: return find_text_stop_blocks<ProseScan::Avx2>(text, pos);
    case ProseScan::Sse2: return find_text_stop_blocks<ProseScan::Sse2>(text, pos);
#endif
    default: return find_text_stop_bytes(text, pos);
  }
}

// An expression trimmed of White_Space at both ends. Expressions are mostly
// ASCII with ASCII blanks around them, which are trimmed here; the decoding
// trim runs only when a non-ASCII byte is left at either end.
std::string_view trim_expression(std::string_view text) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  while (begin < end && is_ascii_white_space(*begin)) ++begin;
  while (end > begin && is_ascii_white_space(end[-1])) --end;
  const auto is_ascii = [](char c) { return static_cast<unsigned char>(c) < 0x80; };
  const std::string_view trimmed(begin, static_cast<std::size_t>(end - begin));
  if (begin == end || (is_ascii(*begin) && is_ascii(end[-1]))) return trimmed;
  return trim_white_space(trimmed);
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
  const bool only_blanks = pos == source.size() || source[pos] == '\n' || source[pos] == '\r';
  return FenceInfo{run_length, fence_char, only_blanks};
}

/// One scan of a source: the position, the open fence, and the list that
/// tokens go to. A scan can stop after any step and go on later, so a
/// stream reads it a batch at a time.
class Lexer {
 public:
  Lexer(const SourceView& source, std::string_view name) : src_(source), name_(name) {}

  /// Lexes until `out` holds `until` tokens or the source is exhausted.
  /// False when an error has ended the scan (now or before).
  bool fill(std::vector<Token>& out, std::size_t until) {
    if (error_) return false;
    out_ = &out;
    if (!started_) {
      started_ = true;
      // Every caller bounds its sources far below this.
      if (src_.size() > kMaxTokenizedBytes) {
        internal_fault("a source of " + std::to_string(src_.size()) +
                       " bytes is past what 32-bit token offsets reach");
      }
      if (!lex_frontmatter()) return fail(error_at(kUnclosedFrontmatter, 0, kDelimiterLength));
    }
    // The steps of the body report only whether they could go on: the one
    // error they can meet is an unclosed interpolation, which leaves the
    // position at its "{{".
    until_ = until;
    while (pos_ < src_.size() && out.size() < until) {
      if (!lex_step()) return fail(error_at(kUnclosedInterpolation, pos_, 2));
    }
    if (pos_ >= src_.size() && fence_) {
      return fail(error_at(kUnclosedFence, fence_->line_offset, kMinFenceRun));
    }
    return true;
  }

  /// Whether every token has been made.
  bool exhausted() const { return started_ && pos_ >= src_.size(); }
  std::optional<CoreError>& error() { return error_; }
  /// The frontmatter text without carriage returns, when it had some.
  std::unique_ptr<std::string>& owned_frontmatter() { return owned_frontmatter_; }
  /// Sizes the list by the density of tokens seen so far whenever it fills
  /// up, for a scan that makes the whole list at once.
  void size_for_whole_list() { size_by_density_ = true; }

 private:
  struct OpenFence {
    char fence_char;
    std::size_t run_length;
    std::size_t line_offset;
  };

  bool at_line_start(std::size_t pos) const { return pos == 0 || src_[pos - 1] == '\n'; }

  bool fail(CoreError error) {
    error_ = std::move(error);
    return false;
  }

  // `text` is a slice of the source (or empty).
  [[gnu::always_inline]] void emit(TokenKind kind, std::size_t offset, std::string_view text = {}) {
    const std::size_t text_offset =
        text.empty() ? offset : static_cast<std::size_t>(text.data() - src_.data());
    std::vector<Token>& tokens = *out_;
    if (tokens.size() == tokens.capacity()) [[unlikely]] {
      if (size_by_density_) reserve_for_the_rest(offset);
    }
    tokens.push_back(Token{static_cast<std::uint32_t>(offset),
                           static_cast<std::uint32_t>(text_offset),
                           static_cast<std::uint32_t>(text.size()), kind});
  }

  // Called when the list is full at `offset`: room for the rest of the source
  // at the density seen so far, within bounds that keep regrowth amortised
  // and stop a dense opening from reserving for a long prose rest.
  [[gnu::noinline]] void reserve_for_the_rest(std::size_t offset) {
    std::vector<Token>& tokens = *out_;
    const double tokens_per_byte =
        static_cast<double>(tokens.size()) / static_cast<double>(std::max<std::size_t>(offset, 1));
    const auto predicted = static_cast<std::size_t>(tokens_per_byte * kGrowthMargin *
                                                    static_cast<double>(src_.size()));
    tokens.reserve(
        std::clamp(predicted, kMinGrowthFactor * tokens.size(), kMaxGrowthFactor * tokens.size()));
  }

  CoreError error_at(std::string_view message, std::size_t offset, std::size_t length) const {
    return syntax_error_at(std::string(message), name_, src_, offset, length);
  }

  bool closes_open_fence(const FenceInfo& fence) const {
    return fence.fence_char == fence_->fence_char && fence.run_length >= fence_->run_length &&
           fence.only_blanks_after;
  }

  // The fence at the line that starts at `pos`, if any; most lines are ruled
  // out by their first byte.
  std::optional<FenceInfo> fence_at(std::size_t pos) const {
    if (!kFenceLineStarts[static_cast<unsigned char>(src_[pos])]) return std::nullopt;
    return detect_code_fence(src_, pos);
  }

  // The end of the line that holds `pos`: its line feed, or the end.
  std::size_t line_end(std::size_t pos) const { return find_first_of<LineFeed>(src_, pos); }

  // False when the frontmatter is never closed.
  bool lex_frontmatter() {
    if (!src_.starts_with("---\n") && !src_.starts_with("---\r\n")) return true;
    emit(TokenKind::FrontmatterDelimiter, 0);

    std::size_t body_start = kDelimiterLength;
    if (src_[body_start] == '\r') ++body_start;
    if (src_[body_start] == '\n') ++body_start;

    std::size_t close = std::string_view::npos;
    for (std::size_t line = body_start; line < src_.size(); line = line_end(line) + 1) {
      if (src_.compare(line, kDelimiterLength, "---") == 0) {
        const std::size_t after = line + kDelimiterLength;
        if (after == src_.size() || src_[after] == '\n' || src_[after] == '\r') {
          close = line;
          break;
        }
      }
    }
    if (close == std::string_view::npos) return false;

    emit(TokenKind::Frontmatter, body_start, without_carriage_returns(body_start, close));
    emit(TokenKind::FrontmatterDelimiter, close);
    pos_ = close + kDelimiterLength;
    if (pos_ < src_.size() && src_[pos_] == '\r') ++pos_;
    if (pos_ < src_.size() && src_[pos_] == '\n') ++pos_;
    return true;
  }

  // The token keeps the body's place in the source; when the body holds
  // carriage returns, a copy without them becomes its text.
  std::string_view without_carriage_returns(std::size_t begin, std::size_t end) {
    const std::string_view body = src_.substr(begin, end - begin);
    if (body.find('\r') == std::string_view::npos) return body;
    auto owned = std::make_unique<std::string>();
    owned->reserve(body.size());
    for (const char c : body) {
      if (c != '\r') owned->push_back(c);
    }
    owned_frontmatter_ = std::move(owned);
    return body;
  }

  bool lex_step() {
    if (at_line_start(pos_)) return lex_line_start();
    if (!fence_) return lex_inline();
    read_fenced_content();
    return true;
  }

  bool lex_line_start() {
    if (fence_) {
      read_fenced_content();
      return true;
    }
    // '@' starts no fence, so a directive is told apart first.
    if (src_[pos_] == '@') {
      read_directive();
      return true;
    }
    if (const std::optional<FenceInfo> fence = fence_at(pos_)) {
      fence_ = OpenFence{fence->fence_char, fence->run_length, pos_};
      read_fence_line();
      return true;
    }
    return lex_inline();
  }

  void read_fence_line() {
    const std::size_t end = find_first_of<LineEnds>(src_, pos_);
    emit(TokenKind::CodeFence, pos_, src_.substr(pos_, end - pos_));
    pos_ = end;
    if (pos_ < src_.size() && src_[pos_] == '\r') ++pos_;
    if (pos_ < src_.size() && src_[pos_] == '\n') ++pos_;
  }

  void read_directive() {
    const std::size_t end = line_end(pos_);
    std::string_view text = src_.substr(pos_, end - pos_);
    while (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    emit(TokenKind::Directive, pos_, text);
    pos_ = std::min(end + 1, src_.size());
  }

  // Collects fenced content line by line up to the closing fence line, then
  // that line, which closes the fence; content is never empty, so a closing
  // line right at the start makes no content token.
  void read_fenced_content() {
    const std::size_t start = pos_;
    bool closed = false;
    while (pos_ < src_.size()) {
      if (at_line_start(pos_)) {
        const std::optional<FenceInfo> fence = fence_at(pos_);
        if (fence && closes_open_fence(*fence)) {
          closed = true;
          break;
        }
      }
      pos_ = std::min(line_end(pos_) + 1, src_.size());
    }
    if (pos_ > start) emit(TokenKind::FencedCode, start, src_.substr(start, pos_ - start));
    if (closed) {
      fence_.reset();
      read_fence_line();
    }
  }

  bool escaped_brace_at(std::size_t pos) const {
    return src_.size() - pos >= 3 && src_[pos] == '\\' && src_[pos + 1] == '{' &&
           src_[pos + 2] == '{';
  }

  bool open_braces_at(std::size_t pos) const {
    return src_.size() - pos >= 2 && src_[pos] == '{' && src_[pos + 1] == '{';
  }

  // The tokens of inline text from `pos_`, one after another: text runs,
  // interpolations and escaped braces, until a line that starts with '@' or
  // a code fence, the end, or a full batch.
  bool lex_inline() {
    const std::size_t size = src_.size();
    do {
      const char first = src_[pos_];
      if (first == '{' && open_braces_at(pos_)) {
        if (!lex_interpolation()) return false;
      } else if (first == '\\' && escaped_brace_at(pos_)) {
        emit(TokenKind::EscapedBrace, pos_);
        pos_ += 3;
      } else if (!lex_text_run()) {
        return true;
      }
    } while (pos_ < size && out_->size() < until_);
    return true;
  }

  // A run of text up to (not including) "\{{", "{{", or a line that starts
  // with '@' or a code fence. The callers have already ruled out each stop
  // at the run's start, so the run is never empty. True when it stops at
  // braces, which are read next as inline text whether or not a line
  // starts there: the run has already found no directive or fence there.
  [[gnu::always_inline]] bool lex_text_run() {
    const std::size_t start = pos_;
    std::size_t pos = pos_;
    const std::size_t size = src_.size();
    bool at_braces = false;
    while (pos < size) {
      pos = find_text_stop(src_, pos);
      if (pos >= size) break;
      if (src_[pos] == '\n') {
        ++pos;
        if (pos < size && (src_[pos] == '@' || fence_at(pos))) break;
      } else if (open_braces_at(pos)) {
        // The block scan finds "\{{" by its braces.
        if (pos > start && src_[pos - 1] == '\\') --pos;
        at_braces = true;
        break;
      } else if (escaped_brace_at(pos)) {
        at_braces = true;
        break;
      } else {
        ++pos;
      }
    }
    emit(TokenKind::Text, start, src_.substr(start, pos - start));
    pos_ = pos;
    return at_braces;
  }

  // After "{{": up to the first "}}" outside single or double quotes; false
  // when there is none.
  [[gnu::always_inline]] bool lex_interpolation() {
    const std::size_t open = pos_;
    const std::size_t size = src_.size();
    for (std::size_t pos = open + 2; pos < size;) {
      pos = find_first_of<ExpressionStops>(src_, pos);
      if (pos >= size) break;
      if (src_[pos] != '}') {
        pos = past_quoted(pos);
      } else if (pos + 1 < size && src_[pos + 1] == '}') {
        const std::string_view inner = src_.substr(open + 2, pos - open - 2);
        emit(TokenKind::Interpolation, open, trim_expression(inner));
        pos_ = pos + 2;
        return true;
      } else {
        ++pos;
      }
    }
    return false;
  }

  // From the opening quote at `pos`: the position just past its closing
  // quote, or the end.
  std::size_t past_quoted(std::size_t pos) const {
    return src_[pos] == '"' ? past_quoted<DoubleQuotedStops>(pos)
                            : past_quoted<SingleQuotedStops>(pos);
  }

  // Each step stops at the closing quote or at a backslash, which is skipped
  // with the character it makes literal (the quote included).
  template <typename Stops>
  std::size_t past_quoted(std::size_t pos) const {
    const char quote = src_[pos];
    const std::size_t size = src_.size();
    for (++pos; pos < size; pos += 2) {
      pos = find_first_of<Stops>(src_, pos);
      if (pos < size && src_[pos] == quote) return pos + 1;
    }
    return size;
  }

  SourceView src_;
  std::string_view name_;
  std::size_t pos_ = 0;
  std::optional<OpenFence> fence_;
  bool started_ = false;
  bool size_by_density_ = false;
  std::vector<Token>* out_ = nullptr;
  std::size_t until_ = 0;  // the size of `*out_` at which a fill stops
  std::unique_ptr<std::string> owned_frontmatter_;
  std::optional<CoreError> error_;
};

Result<TokenList> tokenize(const SourceView& source, std::string_view name) {
  Lexer lexer(source, name);
  lexer.size_for_whole_list();
  TokenList list;
  list.source_ = source;
  list.tokens_.reserve(source.size() / kFirstGuessBytesPerToken + kFirstGuessMinTokens);
  if (!lexer.fill(list.tokens_, std::numeric_limits<std::size_t>::max())) {
    return Unexpected(std::move(*lexer.error()));
  }
  list.owned_frontmatter_ = std::move(lexer.owned_frontmatter());
  return list;
}

TokenStream::TokenStream(const SourceView& source, std::string_view name)
    : lexer_(std::make_unique<Lexer>(source, name)), source_(source) {}

TokenStream::~TokenStream() = default;

bool TokenStream::read(std::vector<Token>& out) {
  if (lexer_->exhausted()) return false;
  const std::size_t before = out.size();
  return lexer_->fill(out, before + kStreamBatchTokens) && out.size() > before;
}

const CoreError* TokenStream::error() const {
  return lexer_->error() ? &*lexer_->error() : nullptr;
}

std::string_view TokenStream::text(const Token& token) const {
  const std::unique_ptr<std::string>& owned = lexer_->owned_frontmatter();
  if (token.kind == TokenKind::Frontmatter && owned) return *owned;
  return source_.substr(token.text_offset, token.text_length);
}

std::vector<ProseScan> available_prose_scans() {
  std::vector<ProseScan> scans{ProseScan::Bytes};
  for (const ProseScan scan : {ProseScan::Sse2, ProseScan::Avx2}) {
    if (scan <= best_prose_scan()) scans.push_back(scan);
  }
  return scans;
}

bool use_prose_scan(ProseScan scan) {
  if (scan > best_prose_scan()) return false;
  prose_scan().store(scan, std::memory_order_relaxed);
  return true;
}

}  // namespace kym
