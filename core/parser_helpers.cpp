// Expressions, conditions, call arguments and directive arguments.
//
// The scanners work on bytes: every character they look for is ASCII, and a
// UTF-8 continuation byte never equals one, so byte positions are character
// boundaries wherever they cut. Conditions are parsed through a callback
// splitter, so an over-long condition is validated in one pass without
// storing more than the 16 leaves it may keep.
#include "core/parser_helpers.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>

#include "core/text.h"

namespace kym {

namespace {

// Short alias for trim_text; every scanner below trims the pieces it cuts through this name.
std::string_view trim(std::string_view text) { return trim_text(text); }

// Accepts only '0' to '9', so unlike std::isdigit it does not depend on the locale or on the sign
// of char.
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Wraps text in single quotes for error messages; quotes inside the text are not escaped.
std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  out += text;
  out += '\'';
  return out;
}

// Builds the Unexpected that each Result-returning parser here returns on a syntax error. The
// message carries no source position, unlike the located errors of parse_interpolation_expression.
Unexpected fail(std::string message) { return Unexpected(syntax_error(std::move(message))); }

/// The shared notion of the top level: quotes (with backslash escapes inside
/// them) and parentheses (never below depth 0).
class TopLevelScanner {
 public:
  /// Feeds one byte; true when it is an ordinary byte at the top level.
  bool step(char c) {
    // Inside a string every byte is consumed. A backslash arms escape_, so the next byte is
    // skipped even when it is the quote: in 'a\'b' the middle quote does not close the string.
    if (quote_ != 0) {
      if (escape_) {
        escape_ = false;
      } else if (c == '\\') {
        escape_ = true;
      } else if (c == quote_) {
        quote_ = 0;
      }
      return false;
    }
    // Either quote kind opens a string that only the same kind closes, so a single quote inside a
    // double-quoted string is an ordinary byte.
    if (c == '"' || c == '\'') {
      quote_ = c;
      return false;
    }
    if (c == '(') {
      ++depth_;
      return false;
    }
    // A stray ')' at depth 0 is dropped rather than driving the depth negative, yet it still never
    // counts as a top-level byte.
    if (c == ')') {
      if (depth_ > 0) --depth_;
      return false;
    }
    // Plain bytes are top level only outside every parenthesis. In f(a,b) the comma is seen at
    // depth 1, so this returns false for it.
    return depth_ == 0;
  }
  // Lets split_trailing_colon reject a head that leaves a '(' open.
  std::size_t depth() const { return depth_; }

 private:
  // quote_ holds the open quote character, or 0 outside strings. escape_ is set by a backslash
  // inside a string and cleared by the next byte. depth_ counts the unclosed '('.
  char quote_ = 0;
  bool escape_ = false;
  std::size_t depth_ = 0;
};

/// Yields, one at a time, the pieces between top-level occurrences of a
/// two-character operator; always at least one piece.
class TopLevelSplitter {
 public:
  TopLevelSplitter(std::string_view text, std::string_view op) : text_(text), op_(op) {}

  // Each call resumes the scan at pos_, so the scanner's quote and depth state carries across
  // calls. After the tail piece, which may be empty, it returns nothing. E.g. "a || (b || c)"
  // split at "||" yields "a " and " (b || c)".
  std::optional<std::string_view> next() {
    if (done_) return std::nullopt;
    for (; pos_ < text_.size(); ++pos_) {
      const char c = text_[pos_];
      // The operator must start on a top-level byte. Its second byte is only compared, never fed
      // to the scanner; with the '&&' and '||' used here that loses no state, because neither byte
      // is a quote or a parenthesis.
      if (scanner_.step(c) && c == op_[0] && pos_ + 1 < text_.size() && text_[pos_ + 1] == op_[1]) {
        const std::string_view piece = text_.substr(start_, pos_ - start_);
        pos_ += 2;  // the operator's second character belongs to neither piece
        start_ = pos_;
        return piece;
      }
    }
    // Reached once per splitter. The tail from start_ is the last piece, so empty text still
    // yields one empty piece.
    done_ = true;
    return text_.substr(start_);
  }

 private:
  // All members are plain values, so a copy resumes on its own. parse_pieces relies on this to
  // count the remaining pieces without consuming them. pos_ is the next byte to scan and start_
  // the start of the current piece.
  std::string_view text_;
  std::string_view op_;
  TopLevelScanner scanner_;
  std::size_t pos_ = 0;
  std::size_t start_ = 0;
  bool done_ = false;
};

/// Position of the first top-level "==" or "!=", if any.
std::optional<std::size_t> find_comparison(std::string_view text) {
  // Example: in "f(a == b) != 'x==y'" the '==' inside the parentheses is skipped, and the position
  // of the '!' is returned before the quoted '==' is ever reached.
  TopLevelScanner scanner;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (scanner.step(c) && (c == '=' || c == '!') && i + 1 < text.size() && text[i + 1] == '=') {
      return i;
    }
  }
  return std::nullopt;
}

bool has_top_level_char(std::string_view text, char wanted) {
  // Used after no comparison was found, to catch a lone '='. A quoted or parenthesised '=', as in
  // f(a='b'), is ignored.
  TopLevelScanner scanner;
  for (char c : text) {
    if (scanner.step(c) && c == wanted) return true;
  }
  return false;
}

/// The segments of a dot path: the text split at every '.', keeping at most
/// one segment more than the limit (enough to report it), so a hostile path
/// costs no memory.
struct DotSegments {
  // One slot past the limit holds the first excess segment; its presence is how dot_path_problem
  // detects the overflow.
  std::array<std::string_view, kMaxDotPathSegments + 1> items;
  // The number of filled slots: at least 1 and at most kMaxDotPathSegments + 1.
  std::size_t count = 0;
  std::span<const std::string_view> view() const { return {items.data(), count}; }
};

DotSegments split_dot_path(std::string_view text) {
  DotSegments segments;
  std::size_t start = 0;
  // The loop stops once the count passes the limit, so the rest of a long path is never scanned.
  // Text without a dot yields one segment. "a..b" and "a." yield an empty segment, which later
  // fails the identifier check.
  while (segments.count <= kMaxDotPathSegments) {
    const std::size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      // The final segment runs to the end of the text.
      segments.items[segments.count++] = text.substr(start);
      break;
    }
    segments.items[segments.count++] = text.substr(start, dot - start);
    start = dot + 1;
  }
  return segments;
}

std::optional<std::string> dot_path_problem(std::span<const std::string_view> segments) {
  // The count is checked first, so an over-long path reports the limit rather than a bad segment
  // among the ones that were kept.
  if (segments.size() > kMaxDotPathSegments) {
    return "dot path exceeds maximum segment count of " + std::to_string(kMaxDotPathSegments);
  }
  for (std::string_view segment : segments) {
    // Segments are trimmed, so "user . name" is accepted with the segments user and name.
    const std::string_view trimmed = trim(segment);
    if (!is_identifier(trimmed))
      return "each segment must be a valid identifier (got " + quoted(trimmed) + ")";
  }
  return std::nullopt;
}

/// The dot path `text` as `out` (an Expr or Arg DotPath), or the reason it
/// is none. Its own frame keeps the segments off the recursive frames of
/// call arguments.
template <typename DotPath>
[[gnu::noinline]] std::optional<std::string> parse_dot_path(std::string_view text, DotPath& out) {
  // On success the root is the first segment and the fields are the rest, all trimmed: "a.b.c"
  // gives root a and fields b and c. On failure out is left untouched, because the reason returns
  // before any assignment.
  const DotSegments segments = split_dot_path(text);
  if (auto reason = dot_path_problem(segments.view())) return reason;
  out.root = trim(segments.items[0]);
  out.fields = AstArray<AstText>::generate(
      segments.count - 1, [&](std::size_t i) { return AstText(trim(segments.items[i + 1])); });
  return std::nullopt;
}

std::string string_literal_value(std::string_view literal) {
  // Drops the surrounding quotes. Callers first check with is_complete_string_literal that both
  // quotes are present, so size is at least 2.
  return unescape_string_literal(literal.substr(1, literal.size() - 2));
}

/// The number grammar; `lenient` also admits a leading '+' and a fraction
/// without integer digits ('.5'), as `@define` defaults do.
std::optional<double> scan_number(std::string_view text, bool lenient) {
  // The whole text is validated against the grammar before from_chars converts it. Trailing bytes,
  // a bare exponent or missing digits return nothing.
  std::size_t i = 0;
  const std::size_t n = text.size();
  bool negative = false;
  // The sign is recorded for the out-of-range case below. A leading '+' passes only in lenient
  // mode.
  if (i < n && (text[i] == '-' || (lenient && text[i] == '+'))) {
    negative = text[i] == '-';
    ++i;
  }
  const std::size_t int_start = i;
  while (i < n && is_ascii_digit(text[i])) ++i;
  const std::string_view int_digits = text.substr(int_start, i - int_start);
  std::string_view frac_digits;
  if (i < n && text[i] == '.') {
    const std::size_t frac_start = ++i;
    while (i < n && is_ascii_digit(text[i])) ++i;
    frac_digits = text.substr(frac_start, i - frac_start);
  }
  // Strict mode needs integer digits: "5." passes this check and ".5" fails. Lenient mode needs
  // digits on at least one side of the point, so "." alone still fails.
  if (int_digits.empty() && (!lenient || frac_digits.empty())) return std::nullopt;
  // An 'e' or 'E' must be followed by at least one digit after its optional sign, so "1e" and
  // "1e+" fail.
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    const std::size_t exp_start = i;
    while (i < n && is_ascii_digit(text[i])) ++i;
    if (i == exp_start) return std::nullopt;
  }
  if (i != n) return std::nullopt;

  const std::size_t body = (n > 0 && text[0] == '+') ? 1 : 0;  // from_chars refuses '+'
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data() + body, text.data() + n, value);
  if (ec == std::errc() && end == text.data() + n) return value;
  // Out of range is the only conversion error turned into a value. When decimal_literal_overflows
  // holds, the result is infinity; otherwise it is zero. Either way it keeps the text's sign, so a
  // leading '-' gives -inf or -0.0. Callers refuse the non-finite results.
  if (ec != std::errc::result_out_of_range) return std::nullopt;
  const double limit =
      decimal_literal_overflows(text.substr(body)) ? std::numeric_limits<double>::infinity() : 0.0;
  return negative ? -limit : limit;
}

// ---- Conditions ------------------------------------------------------------

Unexpected operand_limit_error(std::size_t leaves) {
  // Reports the full leaf count, which parse_pieces keeps counting past the limit.
  return fail("logical expression has " + std::to_string(leaves) +
              " operands, exceeding maximum of " + std::to_string(kMaxConditionOperands));
}

/// Parses the pieces of `text` split at `op` with `parse_piece`, each
/// trimmed and non-empty. One piece gives its own result; several give the
/// list (`wrap`). Leaves are counted into `leaves`; unless `keep_all`, terms
/// past the limit are still validated but no longer stored, since the caller
/// will fail on the count.
template <typename ParsePiece>
Result<std::optional<AstArray<Condition>>> parse_pieces(std::string_view text, std::string_view op,
                                                        ParsePiece&& parse_piece,
                                                        std::size_t& leaves, bool keep_all,
                                                        Condition& single) {
  // The first next() always yields a piece, so dereferencing it is sound. A missing second piece
  // means the operator does not occur at the top level.
  TopLevelSplitter splitter(text, op);
  const std::string_view first = *splitter.next();
  std::optional<std::string_view> second = splitter.next();
  if (!second) {
    // A lone piece skips the empty check, so an empty condition is reported by parse_piece itself.
    auto term = parse_piece(trim(first), leaves);
    if (!term) return Unexpected(std::move(term.error()));
    single = std::move(*term);
    return std::optional<AstArray<Condition>>();
  }
  // Counts the remaining pieces on a copy of the splitter, so the real one still resumes after the
  // second piece. "a && b && c" gives 3.
  std::size_t count = 2;
  for (TopLevelSplitter rest = splitter; rest.next();) ++count;
  // Every term holds a leaf, so past the limit none is stored.
  AstArray<Condition>::Builder terms(keep_all ? count : std::min(count, kMaxConditionOperands));
  // Walks the first piece, then the buffered second, then the rest of the splitter, so each piece
  // is parsed exactly once.
  std::optional<std::string_view> piece = first;
  while (piece) {
    const std::string_view trimmed = trim(*piece);
    if (trimmed.empty()) return fail("empty operand in '" + std::string(op) + "' expression");
    auto term = parse_piece(trimmed, leaves);
    if (!term) return Unexpected(std::move(term.error()));
    // leaves is cumulative across the whole condition. With 20 leaves, only the terms reached
    // while the total was within the limit are stored; the rest are still validated and counted,
    // and parse_condition then fails with the count of 20.
    if (keep_all || leaves <= kMaxConditionOperands) terms.emplace(std::move(*term));
    piece = second ? std::exchange(second, std::nullopt) : splitter.next();
  }
  return std::optional<AstArray<Condition>>(std::move(terms).finish());
}

Result<Condition> parse_and_counted(std::string_view text, std::size_t& leaves, bool keep_all) {
  // Counts one leaf per term that parses; a failing term returns its error at once.
  const auto unary = [](std::string_view piece, std::size_t& count) {
    auto term = parse_unary_condition(piece);
    if (term) ++count;
    return term;
  };
  Condition single;
  auto terms = parse_pieces(text, "&&", unary, leaves, keep_all, single);
  if (!terms) return Unexpected(std::move(terms.error()));
  // A single term is returned bare, not wrapped in a one-element And.
  if (!*terms) return single;
  return Condition{Condition::And{std::move(**terms)}};
}

// ---- Calls and arguments ---------------------------------------------------

/// The text after `paren`, trimmed, without its final ')'; nothing when it
/// does not end with ')'.
std::optional<std::string_view> argument_text(std::string_view text, std::size_t paren) {
  // For "f( a, b )" with paren at 1 this returns "a, b ". For "f(a) x" the trimmed tail ends in
  // 'x', so nothing is returned and callers report an unclosed parenthesis.
  const std::string_view after = trim(text.substr(paren + 1));
  if (after.empty() || after.back() != ')') return std::nullopt;
  return after.substr(0, after.size() - 1);
}

/// "false", "true" and "null" as an Expr or Arg literal.
template <typename T>
std::optional<T> keyword_literal(std::string_view text) {
  // Matches exactly and case-sensitively, so "True" falls through to the identifier rules.
  if (text == "true") return T{typename T::Bool{true}};
  if (text == "false") return T{typename T::Bool{false}};
  if (text == "null") return T{typename T::Null{}};
  return std::nullopt;
}

// ---- Directive arguments ---------------------------------------------------

struct QuotedPath {
  // path and after are views into the trimmed input text.
  std::string_view path;
  std::string_view after;  ///< the text after the closing quote
};

Result<QuotedPath> split_quoted_path(std::string_view text) {
  const std::string_view t = trim(text);
  if (t.empty() || t.front() != '"') return fail("expected quoted path, got: " + std::string(t));
  // Only a double-quoted path is accepted. The path ends at the next '"', with no escape handling,
  // so a path cannot contain a double quote.
  const std::size_t close = t.find('"', 1);
  if (close == std::string_view::npos) return fail("unclosed quote in path");
  return QuotedPath{t.substr(1, close - 1), t.substr(close + 1)};
}

/// Tracks whether a scan stands inside a quoted string (a backslash inside
/// quotes makes the next character literal).
struct QuoteTracker {
  // Same quote and escape rules as TopLevelScanner, without the parenthesis depth.
  char quote = 0;
  bool escape = false;

  /// Feeds `c`; true when it stands outside any quote and opens none.
  bool outside(char c) {
    if (quote != 0) {
      if (escape) {
        escape = false;
      } else if (c == '\\') {
        escape = true;
      } else if (c == quote) {
        quote = 0;
      }
      return false;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      return false;
    }
    return true;
  }
};

/// Splits at every ',' outside quotes (backslash escapes inside them);
/// parentheses are not special.
template <typename Fn>
void for_each_param_piece(std::string_view text, Fn&& piece) {
  // The callback returns false to stop the walk. The tail after the last comma is fed only if no
  // call stopped it, so "a, b," gives "a", " b" and an empty tail.
  QuoteTracker quotes;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!quotes.outside(c)) continue;
    if (c == ',') {
      if (!piece(text.substr(start, i - start))) return;
      start = i + 1;
    }
  }
  piece(text.substr(start));
}

/// The first '=' outside quotes that is not immediately followed by '='.
std::optional<std::size_t> find_default_sign(std::string_view text) {
  // A '=' directly followed by '=' is skipped. In "x = 'a=b'" the sign at position 2 is returned
  // and the '=' inside the quotes is ignored.
  QuoteTracker quotes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!quotes.outside(c)) continue;
    if (c == '=' && !(i + 1 < text.size() && text[i + 1] == '=')) {
      return i;
    }
  }
  return std::nullopt;
}

// Defaults must be literals: a complete string, a keyword, or a lenient number such as "+1" or
// ".5". A number that converts to infinity is refused like any other text.
std::optional<Expr> parse_default_literal(std::string_view text) {
  if (is_complete_string_literal(text)) return Expr{Expr::String{string_literal_value(text)}};
  if (auto literal = keyword_literal<Expr>(text)) return literal;
  const auto number = scan_number(text, /*lenient=*/true);
  if (number && std::isfinite(*number)) return Expr{Expr::Number{*number}};
  return std::nullopt;
}

}  // namespace

// ---- Expressions, conditions and call arguments -----------------------------

bool is_identifier(std::string_view text) {
  // ASCII only: a letter or '_' first, then letters, digits or '_'. Empty text and any non-ASCII
  // byte fail.
  if (text.empty()) return false;
  const auto is_start = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  };
  if (!is_start(text.front())) return false;
  for (char c : text.substr(1)) {
    if (!is_start(c) && !is_ascii_digit(c)) return false;
  }
  return true;
}

// Collects every piece of a TopLevelSplitter, so the result always holds at least one piece. An
// operator at either end gives an empty piece there.
std::vector<std::string_view> split_top_level_operator(std::string_view text, std::string_view op) {
  std::vector<std::string_view> pieces;
  TopLevelSplitter splitter(text, op);
  while (auto piece = splitter.next()) pieces.push_back(*piece);
  return pieces;
}

std::optional<std::string_view> split_trailing_colon(std::string_view head) {
  std::optional<std::size_t> colon;
  // Fast path: with no quote or parenthesis in the head, ending in ':' is enough.
  if (!head.empty() && head.back() == ':' && std::none_of(head.begin(), head.end(), [](char c) {
        return c == '"' || c == '\'' || c == '(' || c == ')';
      })) {
    // No quote or parenthesis: every byte is at the top level, so the last
    // colon is the final byte.
    colon = head.size() - 1;
  } else {
    // Otherwise the last top-level colon is kept. The head is refused if a '(' is left open, no
    // colon is at top level, or anything other than white space follows the colon. E.g. "x ==
    // 'a:b' :" yields "x == 'a:b'".
    TopLevelScanner scanner;
    for (std::size_t i = 0; i < head.size(); ++i) {
      if (scanner.step(head[i]) && head[i] == ':') colon = i;
    }
    if (scanner.depth() != 0 || !colon || !trim(head.substr(*colon + 1)).empty()) {
      return std::nullopt;
    }
  }
  std::string_view before = head.substr(0, *colon);
  // ASCII white space (space, and tab through carriage return) is stripped by hand. Only when a
  // byte of 0x80 or above is left at the end is trim_white_space_end called on the rest.
  while (!before.empty() &&
         (before.back() == ' ' || (before.back() >= '\t' && before.back() <= '\r'))) {
    before.remove_suffix(1);
  }
  if (!before.empty() && static_cast<unsigned char>(before.back()) >= 0x80)
    return trim_white_space_end(before);
  return before;
}

Result<Condition> parse_condition(std::string_view text) {
  const std::string_view t = trim(text);
  // '||' binds loosest: the text splits at top-level '||' and each piece at '&&', so "a && b || c"
  // becomes Or{And{a, b}, c}. Parentheses only shield operators inside call arguments.
  const auto conjunction = [](std::string_view piece, std::size_t& count) {
    return parse_and_counted(piece, count, /*keep_all=*/false);
  };
  std::size_t leaves = 0;
  Condition single;
  auto terms = parse_pieces(t, "||", conjunction, leaves, /*keep_all=*/false, single);
  if (!terms) return Unexpected(std::move(terms.error()));
  // The count check runs only after every term has parsed, so a syntax error in any term is
  // reported instead of the operand limit.
  if (leaves > kMaxConditionOperands) return operand_limit_error(leaves);
  if (!*terms) return single;
  return Condition{Condition::Or{std::move(**terms)}};
}

Result<Condition> parse_and_condition(std::string_view text) {
  std::size_t leaves = 0;
  // Only '&&' is split here. Every term is stored and the operand limit is not checked.
  return parse_and_counted(trim(text), leaves, /*keep_all=*/true);
}

Result<Condition> parse_unary_condition(std::string_view text) {
  const std::string_view t = trim(text);
  // A leading '!' negates exactly one operand. "!!x", "!a == b", a bare "!" and "!'x'" are all
  // refused.
  if (!t.empty() && t.front() == '!') {
    const std::string_view rest = t.substr(1);
    if (!rest.empty() && rest.front() == '!') return fail("double negation is not supported");
    if (find_comparison(rest)) {
      return fail("cannot combine negation with comparison; use @if var != 'value': instead");
    }
    const std::string_view operand = trim(rest);
    if (operand.empty()) return fail("expected variable name after '!'");
    auto expr = parse_directive_operand(operand);
    if (!expr) return Unexpected(std::move(expr.error()));
    if (expr->is_literal()) {
      return fail("cannot use a literal value after '!' \u2014 use a variable or function call");
    }
    return Condition{Condition::Not{std::move(*expr)}};
  }
  // Otherwise the first top-level '==' or '!=' splits the text into two operands, either of which
  // may be a literal, as in "role == 'admin'".
  if (const auto at = find_comparison(t)) {
    const std::string op(t.substr(*at, 2));
    const std::string_view left_text = trim(t.substr(0, *at));
    const std::string_view right_text = trim(t.substr(*at + 2));
    if (left_text.empty()) return fail("expected expression before '" + op + "'");
    if (right_text.empty()) return fail("expected value after '" + op + "'");
    auto left = parse_directive_operand(left_text);
    if (!left) return Unexpected(std::move(left.error()));
    auto right = parse_directive_operand(right_text);
    if (!right) return Unexpected(std::move(right.error()));
    if (op == "==") return Condition{Condition::Eq{std::move(*left), std::move(*right)}};
    return Condition{Condition::Ne{std::move(*left), std::move(*right)}};
  }
  // Any single '=' left at the top level is refused, which also catches forms such as "a <= b".
  if (has_top_level_char(t, '=')) return fail("use '==' for comparison, not '='");
  auto expr = parse_directive_operand(t);
  if (!expr) return Unexpected(std::move(expr.error()));
  // A bare literal has a fixed truth value, so it is refused as a condition.
  if (expr->is_literal()) {
    return fail(
        "cannot use a literal value in @if condition \u2014 use a variable or function call");
  }
  return Condition{Condition::Truthy{std::move(*expr)}};
}

std::size_t count_condition_operands(const Condition& condition) {
  // Counts leaves recursively through And and Or; anything else is one leaf. Or{And{a, b}, c}
  // gives 3.
  const auto* list = condition.as<Condition::And>()  ? &condition.as<Condition::And>()->terms
                     : condition.as<Condition::Or>() ? &condition.as<Condition::Or>()->terms
                                                     : nullptr;
  if (list == nullptr) return 1;
  std::size_t count = 0;
  for (const Condition& term : *list) count += count_condition_operands(term);
  return count;
}

bool looks_like_number(std::string_view text) {
  // A cheap prefix test: a digit, or '-' followed by a digit. ".5", "+1" and "-x" do not count as
  // numbers.
  if (text.empty()) return false;
  if (is_ascii_digit(text[0])) return true;
  return text[0] == '-' && text.size() > 1 && is_ascii_digit(text[1]);
}

std::optional<double> parse_decimal_number(std::string_view text) {
  // The strict grammar: no leading '+', and digits required before any point.
  return scan_number(text, /*lenient=*/false);
}

bool is_complete_string_literal(std::string_view text) {
  if (text.size() < 2) return false;
  const char quote = text.front();
  if ((quote != '"' && quote != '\'') || text.back() != quote) return false;
  std::size_t backslashes = 0;
  // Counts the backslashes right before the closing quote; an odd count means that quote is
  // escaped. The text 'ab\' is incomplete, while 'a\\' with two backslashes is complete. The
  // two-byte '' is a complete empty string.
  for (std::size_t i = text.size() - 1; i > 0 && text[i - 1] == '\\'; --i) ++backslashes;
  // The opening quote is never a backslash, so the count stops there.
  return backslashes % 2 == 0;
}

std::string unescape_string_literal(std::string_view content) {
  std::string out;
  out.reserve(content.size());
  for (std::size_t i = 0; i < content.size(); ++i) {
    const char c = content[i];
    // Only a backslash before a quote or before another backslash is dropped. Other pairs, such as
    // backslash n, keep both bytes, and a lone trailing backslash is copied as it is.
    if (c == '\\' && i + 1 < content.size()) {
      const char next = content[i + 1];
      if (next != '"' && next != '\'' && next != '\\') out += c;
      out += next;
      ++i;
    } else {
      out += c;
    }
  }
  return out;
}

Result<Expr> parse_directive_operand(std::string_view text) {
  const std::string_view t = trim(text);
  if (t.empty()) return fail("expected an expression");
  // The forms are tried in order: string literal, keyword, number, then the call and path shapes,
  // then a plain variable.
  if (is_complete_string_literal(t)) return Expr{Expr::String{string_literal_value(t)}};
  // Text that opens a quote but is not a complete literal is refused here instead of being read as
  // a name.
  if (t.front() == '"' || t.front() == '\'') {
    return fail("unterminated string literal in directive expression");
  }
  if (auto literal = keyword_literal<Expr>(t)) return std::move(*literal);
  // Text that looks numeric but fails the strict grammar falls through to the rules below. "1.5.2"
  // is then reported as a bad dot path, and "1abc" as an invalid expression.
  if (looks_like_number(t)) {
    if (const auto number = parse_decimal_number(t)) {
      if (!std::isfinite(*number))
        return fail("NaN and infinity are not valid directive expression values");
      return Expr{Expr::Number{*number}};
    }
  }
  // The first '.' and the first '(' choose the form. A dot before the paren is a qualified call
  // ("ns.f(x)"). A paren first is a plain call even when its arguments hold dots ("f(a.b)"). Dots
  // alone form a path.
  const std::size_t dot = t.find('.');
  const std::size_t paren = t.find('(');
  const bool has_dot = dot != std::string_view::npos;
  const bool has_paren = paren != std::string_view::npos;
  if (has_dot && has_paren && dot < paren) return parse_call_expression(t, paren, dot);
  if (has_dot && !has_paren) {
    Expr::DotPath path;
    if (auto reason = parse_dot_path(t, path)) {
      return fail("invalid dot-path in directive expression: " + quoted(t) + " \u2014 " + *reason);
    }
    return Expr{std::move(path)};
  }
  if (has_paren) return parse_call_expression(t, paren, std::nullopt);
  if (is_identifier(t)) return Expr{Expr::Variable{AstText(t)}};
  return fail("invalid expression in directive: " + quoted(t) +
              " \u2014 expected a variable, function call, or literal");
}

Result<Expr> parse_call_expression(std::string_view text, std::size_t paren,
                                   std::optional<std::size_t> dot) {
  // paren is the first '(' and dot, when given, is a '.' before it.
  if (!dot) {
    const std::string_view name = trim(text.substr(0, paren));
    if (!is_identifier(name))
      return fail("invalid function name in directive expression: " + quoted(name));
    const auto inner = argument_text(text, paren);
    if (!inner) return fail("unclosed parenthesis in directive expression");
    auto args = parse_call_arguments(*inner, 0);
    if (!args) return Unexpected(std::move(args.error()));
    return Expr{Expr::Call{AstText(name), std::move(*args)}};
  }
  // In the qualified form the name runs from after the dot to the first '(' after it, which exists
  // because dot lies before paren. "str . upper ( x )" gives namespace str, name upper and
  // argument text "x ".
  const std::string_view ns = trim(text.substr(0, *dot));
  const std::size_t open = text.find('(', *dot + 1);
  const std::string_view name = trim(text.substr(*dot + 1, open - *dot - 1));
  if (!is_identifier(ns)) return fail("invalid namespace in qualified call: " + quoted(ns));
  if (!is_identifier(name)) return fail("invalid function name in qualified call: " + quoted(name));
  const auto inner = argument_text(text, open);
  if (!inner) return fail("unclosed parenthesis in qualified call expression");
  auto args = parse_call_arguments(*inner, 0);
  if (!args) return Unexpected(std::move(args.error()));
  return Expr{Expr::QualifiedCall{AstText(ns), AstText(name), std::move(*args)}};
}

std::optional<std::string> validate_dot_path(const std::vector<std::string_view>& segments) {
  // Entry point for callers that split the path themselves. Unlike split_dot_path, the vector may
  // hold any number of segments, and the count check still applies.
  return dot_path_problem(segments);
}

namespace {

// Call arguments nest up to kMaxCallArgumentNesting levels, each level a frame
// of the two functions below; they return a bool and leave the error in
// `error`, so that no `Result` sits in those frames, and every other step runs
// in a function of its own.

bool parse_arguments_into(std::string_view text, std::size_t depth, ArgList& out,
                          std::optional<CoreError>& error);

// Kept cold and out of line, so building the message adds nothing to the recursive frames. It
// always returns false, so callers can return its result directly.
[[gnu::noinline, gnu::cold]] bool fail_into(std::optional<CoreError>& error, std::string message) {
  error = syntax_error(std::move(message));
  return false;
}

/// The number of pieces of an argument list: its top-level commas, plus one.
[[gnu::noinline]] std::size_t count_arguments(std::string_view text) {
  // Uses the same scanner as the loop in parse_arguments_into, so the capacity covers every piece
  // it will emplace. "a, f(b, c)" has one top-level comma and gives 2.
  std::size_t commas = 0;
  TopLevelScanner scanner;
  for (const char c : text) commas += scanner.step(c) && c == ',' ? 1 : 0;
  return commas + 1;
}

/// An argument that is no call: a literal, a dot path or a variable.
[[gnu::noinline]] bool parse_plain_argument(std::string_view t, Arg& out,
                                            std::optional<CoreError>& error) {
  // Unlike parse_directive_operand, numeric-looking text that fails the grammar is an error here
  // ("1abc"). Any '.' leads to the dot-path rules, and an empty piece reaches the final error.
  if (is_complete_string_literal(t)) {
    out = Arg{Arg::String{string_literal_value(t)}};
    return true;
  }
  if (auto literal = keyword_literal<Arg>(t)) {
    out = std::move(*literal);
    return true;
  }
  if (looks_like_number(t)) {
    const auto number = parse_decimal_number(t);
    if (!number) return fail_into(error, "invalid numeric argument: " + quoted(t));
    if (!std::isfinite(*number)) {
      return fail_into(error, "NaN and infinity are not valid argument values: " + quoted(t));
    }
    out = Arg{Arg::Number{*number}};
    return true;
  }
  if (t.find('.') != std::string_view::npos) {
    Arg::DotPath path;
    if (auto reason = parse_dot_path(t, path)) {
      return fail_into(error, "invalid dot-path in argument: " + quoted(t) + " \u2014 " + *reason);
    }
    out = Arg{std::move(path)};
    return true;
  }
  if (is_identifier(t)) {
    out = Arg{Arg::Variable{AstText(t)}};
    return true;
  }
  return fail_into(error, "invalid function argument: " + quoted(t));
}

bool parse_argument_into(std::string_view text, std::size_t depth, Arg& out,
                         std::optional<CoreError>& error) {
  const std::string_view t = trim(text);
  const std::size_t paren = t.find('(');
  // A '(' makes a nested call unless the whole text is a string literal, so "'a(b'" stays a
  // string.
  if (paren == std::string_view::npos || is_complete_string_literal(t)) {
    return parse_plain_argument(t, out, error);
  }
  // The name is everything before the first '(' and must be an identifier, so a qualified name
  // such as "ns.f(x)" fails here.
  const std::string_view name = trim(t.substr(0, paren));
  if (!is_identifier(name))
    return fail_into(error, "invalid function name in argument: " + quoted(name));
  const std::string_view after = t.substr(paren + 1);
  if (after.empty() || after.back() != ')') {
    return fail_into(error, "unclosed parenthesis in nested function call");
  }
  // The Call is stored in out first and its arguments are parsed straight into it, so no temporary
  // list sits in this frame. depth grows by one per nested call.
  out = Arg{Arg::Call{AstText(name), {}}};
  return parse_arguments_into(after.substr(0, after.size() - 1), depth + 1,
                              out.as<Arg::Call>()->args, error);
}

bool parse_arguments_into(std::string_view text, std::size_t depth, ArgList& out,
                          std::optional<CoreError>& error) {
  // depth counts the enclosing calls, with 0 for the top-level list. Nesting deeper than
  // kMaxCallArgumentNesting fails before anything at that level is scanned.
  if (depth > kMaxCallArgumentNesting) {
    return fail_into(error, "nested function call depth exceeds maximum of " +
                                std::to_string(kMaxCallArgumentNesting));
  }
  const std::string_view t = trim(text);
  // An empty list, as in "f()", leaves out as it was and allocates nothing.
  if (t.empty()) return true;
  ArgList::Builder args(count_arguments(t));
  TopLevelScanner scanner;
  std::size_t start = 0;
  // The loop runs one step past the end, so the last piece goes through the same code as the
  // pieces ended by a comma.
  for (std::size_t i = 0; i <= t.size(); ++i) {
    const bool at_end = i == t.size();
    if (!at_end && !(scanner.step(t[i]) && t[i] == ',')) continue;
    const std::string_view piece = trim(t.substr(start, i - start));
    start = i + 1;
    if (at_end && piece.empty()) break;  // 'f(a,)' has one argument
    // Each slot is emplaced as Null and filled in place. An empty piece in the middle, as in
    // "f(a,,b)", reaches parse_plain_argument and is refused there.
    if (!parse_argument_into(piece, depth, args.emplace(Arg::Null{}), error)) return false;
  }
  out = std::move(args).finish();
  return true;
}

}  // namespace

// Adapts the bool-and-out-parameter form to a Result. error is always set when false comes back,
// because every false path ends in fail_into.
Result<ArgList> parse_call_arguments(std::string_view text, std::size_t depth) {
  ArgList args;
  std::optional<CoreError> error;
  if (!parse_arguments_into(text, depth, args, error)) return Unexpected(std::move(*error));
  return args;
}

// Same adapter for a single argument. A call inside it starts counting its nesting from depth.
Result<Arg> parse_call_argument(std::string_view text, std::size_t depth) {
  Arg arg{Arg::Null{}};
  std::optional<CoreError> error;
  if (!parse_argument_into(text, depth, arg, error)) return Unexpected(std::move(*error));
  return arg;
}

Result<Node::Interpolation> parse_interpolation_expression(std::string_view text,
                                                           std::size_t offset,
                                                           std::string_view name,
                                                           const SourceView& source) {
  // Errors raised here carry offset and the trimmed text's length. Errors from
  // parse_call_arguments are passed on as they come.
  const std::string_view t = trim(text);
  const auto located = [&](std::string message) {
    return Unexpected(syntax_error_at(std::move(message), name, source, offset, t.size()));
  };
  // The node stores offset and the trimmed length as 32-bit values.
  const auto done = [&](Expr expr) {
    return Node::Interpolation{std::move(expr), static_cast<std::uint32_t>(offset),
                               static_cast<std::uint32_t>(t.size())};
  };
  // The most common interpolation, a variable, holds neither '.' nor '('.
  if (is_identifier(t)) return done(Expr{Expr::Variable{AstText(t)}});
  const std::size_t dot = t.find('.');
  const std::size_t paren = t.find('(');
  const bool has_dot = dot != std::string_view::npos;
  const bool has_paren = paren != std::string_view::npos;

  // Neither dot nor paren and not an identifier, so literals such as 42 are refused: an
  // interpolation holds no literal.
  if (!has_dot && !has_paren) {
    return located("invalid interpolation expression '" + std::string(t) +
                   "': use a variable name, function call like func(), or dot path like obj.field. "
                   "To output a literal `{{` in the document, escape it as `\\{{`.");
  }
  // A paren with no dot, or before the first dot, is a plain call. The callee is the trimmed text
  // before '(', as in "fmt(a.b)".
  if (has_paren && (!has_dot || paren < dot)) {
    const std::string_view callee = trim(t.substr(0, paren));
    const auto inner = argument_text(t, paren);
    if (!inner) return located("unclosed parenthesis in function call");
    auto args = parse_call_arguments(*inner, 0);
    if (!args) return Unexpected(std::move(args.error()));
    return done(Expr{Expr::Call{AstText(callee), std::move(*args)}});
  }
  // Here the dot precedes the paren: "ns.f(x)" is a qualified call, split at the first dot.
  if (has_paren) {
    const std::string_view ns = trim(t.substr(0, dot));
    const std::string_view callee = trim(t.substr(dot + 1, paren - dot - 1));
    if (!is_identifier(ns)) {
      return located("invalid namespace in qualified call: " + quoted(ns) +
                     " \u2014 must be a valid identifier");
    }
    if (!is_identifier(callee)) {
      return located("invalid function name in qualified call: " + quoted(callee) +
                     " \u2014 must be a valid identifier");
    }
    const auto inner = argument_text(t, paren);
    if (!inner) return located("unclosed parenthesis in function call");
    auto args = parse_call_arguments(*inner, 0);
    if (!args) return Unexpected(std::move(args.error()));
    return done(Expr{Expr::QualifiedCall{AstText(ns), AstText(callee), std::move(*args)}});
  }
  // Dots without any paren form a path such as user.name.
  Expr::DotPath path;
  if (auto reason = parse_dot_path(t, path)) {
    return located("invalid dot-path in interpolation: " + quoted(t) + " \u2014 " + *reason);
  }
  return done(Expr{std::move(path)});
}

// ---- Directive arguments -------------------------------------------------

Result<std::string> parse_quoted_path(std::string_view text) {
  // Copies the path out of the view, so the result does not borrow from text.
  auto path = split_quoted_path(text);
  if (!path) return Unexpected(std::move(path.error()));
  return std::string(path->path);
}

bool directive_has_keyword(std::string_view line, std::string_view keyword) {
  // A prefix match that also needs the keyword to end the line or to be followed by a space, tab
  // or '{'. The keyword import matches "import {a}" and "import{a}", but not "imports".
  if (line.substr(0, keyword.size()) != keyword) return false;
  if (line.size() == keyword.size()) return true;
  const char next = line[keyword.size()];
  return next == ' ' || next == '\t' || next == '{';
}

Result<std::vector<DefineParam>> parse_define_params(std::string_view text,
                                                     std::string_view function_name) {
  // Only pieces that hold a parameter count: an empty list allocates nothing.
  std::size_t pieces = 0;
  // A first pass counts the non-empty pieces, so the vector is reserved once and the duplicate
  // check can choose its method.
  for_each_param_piece(text, [&](std::string_view raw) {
    if (!trim(raw).empty()) ++pieces;
    return true;
  });
  std::vector<DefineParam> params;
  if (pieces != 0) params.reserve(pieces);
  // A short list is searched for a repeated name; a long one is hashed.
  constexpr std::size_t kLinearSearchPieces = 16;
  std::unordered_set<std::string_view> seen;
  const auto repeated = [&](std::string_view name) {
    // seen is filled only in hashed mode. In linear mode the names already pushed to params are
    // searched instead.
    if (pieces > kLinearSearchPieces) return !seen.insert(name).second;
    return std::any_of(params.begin(), params.end(),
                       [&](const DefineParam& p) { return p.name == name; });
  };
  // Once a default is seen, every later parameter needs one too: "a, b = 1, c" fails at c.
  bool seen_default = false;
  std::optional<CoreError> error;
  // Records the error and returns false, which ends for_each_param_piece.
  const auto stop = [&](std::string message) {
    error = syntax_error(std::move(message));
    return false;
  };
  for_each_param_piece(text, [&](std::string_view raw) {
    const std::string_view piece = trim(raw);
    if (piece.empty()) return true;
    DefineParam param;
    std::string_view name = piece;
    // The name is validated before the default. A default such as "x = f()" is refused, because
    // only literals are allowed.
    if (const auto eq = find_default_sign(piece)) {
      name = trim(piece.substr(0, *eq));
      const std::string_view default_text = trim(piece.substr(*eq + 1));
      if (!is_identifier(name)) return stop("invalid parameter name: " + quoted(name));
      param.default_value = parse_default_literal(default_text);
      if (!param.default_value) {
        return stop("invalid default value for parameter '" + std::string(name) + "': " +
                    quoted(default_text) + " \u2014 must be a string, number, boolean, or null");
      }
      seen_default = true;
    } else {
      if (!is_identifier(name)) return stop("invalid parameter name: " + quoted(name));
      if (seen_default) {
        return stop("required parameter '" + std::string(name) +
                    "' cannot follow an optional parameter in @define " +
                    std::string(function_name));
      }
    }
    // The duplicate check runs after the name and default have passed, so "a, a = 1" reports the
    // duplicate.
    if (repeated(name)) {
      return stop("duplicate parameter name '" + std::string(name) + "' in @define " +
                  std::string(function_name));
    }
    param.name = name;
    params.push_back(std::move(param));
    return true;
  });
  // error is set only when a callback stopped the walk.
  if (error) return Unexpected(std::move(*error));
  return params;
}

Result<ImportDirective> parse_import_directive(std::string_view line, std::size_t offset) {
  // Skips the first seven bytes of line; min keeps a shorter line from making substr throw
  // out_of_range. The rest is then trimmed.
  const std::string_view rest = trim(line.substr(std::min<std::size_t>(line.size(), 7)));
  // A '{' starts the selective form: names up to the first '}', then from and a quoted path.
  if (!rest.empty() && rest.front() == '{') {
    const std::size_t close = rest.find('}');
    if (close == std::string_view::npos) return fail("unclosed { in selective import");
    ImportDirective::Selective selective;
    selective.offset = offset;
    const std::string_view inner = rest.substr(1, close - 1);
    std::size_t start = 0;
    while (true) {
      // Names are split at each ',' and empty pieces are skipped, so "{ a, , b }" yields a and b.
      const std::size_t comma = inner.find(',', start);
      const std::string_view piece = trim(inner.substr(
          start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
      if (!piece.empty()) {
        selective.names.emplace_back(piece);
        // Each name's offset is offset plus its byte distance from the start of line. For the line
        // @import { a } from "x" at offset 100, a sits at byte 10 and is recorded as 110.
        selective.name_offsets.push_back(offset +
                                         static_cast<std::size_t>(piece.data() - line.data()));
      }
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    // Names are validated only after all are collected, and the first invalid one is reported.
    for (const std::string& name : selective.names) {
      if (!is_identifier(name)) return fail("invalid import name: " + quoted(name));
    }
    const std::string_view after = trim(rest.substr(close + 1));
    // from must be followed by a space or tab. The path after those five bytes is trimmed by
    // split_quoted_path.
    if (!(after.starts_with("from ") || after.starts_with("from\t"))) {
      return fail("selective import requires 'from' keyword");
    }
    auto path = parse_quoted_path(after.substr(5));
    if (!path) return Unexpected(std::move(path.error()));
    selective.path = std::move(*path);
    return ImportDirective{std::move(selective)};
  }
  // Otherwise this is the whole-module form: a quoted path, alone or followed by as and an
  // identifier alias.
  auto path = split_quoted_path(rest);
  if (!path) return Unexpected(std::move(path.error()));
  const std::string_view tail = trim(path->after);
  if (tail.empty()) return ImportDirective{ImportDirective::All{std::string(path->path), offset}};
  // as must be followed by a space; a tab there falls through to the final error.
  if (tail.starts_with("as ")) {
    const std::string_view alias = trim(tail.substr(3));
    if (!is_identifier(alias)) return fail("invalid import alias: " + quoted(alias));
    return ImportDirective{
        ImportDirective::Alias{std::string(path->path), std::string(alias), offset}};
  }
  return fail("unexpected text after import path: " + quoted(tail));
}

Result<ExportDirective> parse_export_directive(std::string_view line, std::size_t offset) {
  // The same seven-byte skip as in parse_import_directive, with the same min guard.
  const std::string_view rest = trim(line.substr(std::min<std::size_t>(line.size(), 7)));
  // Accepts "* from" with or without a space after '*'. rest[1] tells which, so the path starts at
  // byte 7 or byte 6.
  if (rest.starts_with("* from ") || rest.starts_with("*from ")) {
    auto path = parse_quoted_path(rest.substr(rest[1] == ' ' ? 7 : 6));
    if (!path) return Unexpected(std::move(path.error()));
    return ExportDirective{ExportDirective::All{std::move(*path), offset}};
  }
  // A name, one space, from, one space, then the path. The word between the first two spaces must
  // be exactly from, so a doubled space falls through to the name rules and fails there.
  if (const std::size_t first = rest.find(' '); first != std::string_view::npos) {
    const std::size_t second = rest.find(' ', first + 1);
    if (second != std::string_view::npos && rest.substr(first + 1, second - first - 1) == "from") {
      const std::string_view name = rest.substr(0, first);
      if (!is_identifier(name)) return fail("invalid re-export name: " + quoted(name));
      auto path = parse_quoted_path(rest.substr(second + 1));
      if (!path) return Unexpected(std::move(path.error()));
      return ExportDirective{
          ExportDirective::Reexport{std::string(name), std::move(*path), offset}};
    }
  }
  // Otherwise the whole text must be a single identifier to export.
  if (rest.empty()) return fail("@export requires a name");
  if (is_identifier(rest)) return ExportDirective{ExportDirective::Name{std::string(rest), offset}};
  return fail("invalid export name: " + quoted(rest));
}

}  // namespace kym
