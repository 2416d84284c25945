// The `fix_edits_json` reader: a small recursive-descent JSON parser of its
// own, so that every refusal names its fault in one fixed vocabulary
// ("expected value", "trailing characters", "EOF while parsing a list"...)
// and points at the byte that caused it (a token that cannot follow is
// reported where it starts, trailing text where it starts). Recursion is
// bounded by `kMaxFixEditsDepth`, checked before a container opens. Numbers
// are checked against the JSON grammar here and converted by the JSON
// library, so they keep the kind it gives them.
#include "python/fix_edits.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace kym::py {
namespace {

using Json = nlohmann::json;

// Only the four JSON whitespace bytes are skipped; any other byte, such as a form feed, is treated
// as the start of a token.
bool is_space(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; }
bool is_digit(char ch) { return ch >= '0' && ch <= '9'; }

// -1 marks a byte that is not a hex digit; `hex4` turns it into an "invalid escape" at that byte.
int hex_value(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// Encodes one scalar value as one to four UTF-8 bytes. For example, U+00E9 becomes 0xC3 0xA9. The
// values it receives are either plain four-digit escapes or combined surrogate pairs, so they
// never exceed four bytes.
void append_utf8(std::uint32_t code_point, std::string& out) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

// Names the value kind for the "invalid type" message. `read` calls it only with a scalar, since
// arrays and objects are turned away before it.
std::string_view scalar_kind(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::string: return "string";
    case Json::value_t::number_float: return "floating point";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer";
    default: return "null";
  }
}

constexpr std::string_view kEofInValue = "EOF while parsing a value";
constexpr std::string_view kEofInString = "EOF while parsing a string";

// The reader is used once: `pos_` only moves forward, and the first failure sets `problem_` and
// `fault_`. Every step then returns false, and its callers pass that false upward without
// recording another fault, so the reported fault is always the first one found.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  tl::expected<Json, std::string> read();

 private:
  // Records the fault at byte `offset` (the text's length: it ended too soon).
  bool fail(std::string_view problem, std::size_t offset) {
    problem_ = problem;
    fault_ = offset;
    return false;
  }
  bool fail_here(std::string_view problem) { return fail(problem, pos_); }
  bool fail_at_end(std::string_view problem) { return fail(problem, text_.size()); }
  std::string description() const;

  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  void skip_space() {
    while (!at_end() && is_space(peek())) ++pos_;
  }

  // `depth` is the nesting level a container starting here would have.
  bool value(Json& out, std::size_t depth);
  bool array(Json& out, std::size_t depth);
  bool object(Json& out, std::size_t depth);
  bool literal(std::string_view word, Json&& literal_value, Json& out);
  bool number(Json& out);
  bool digits();
  bool string(std::string& out);
  bool escape(std::string& out);
  bool unicode_escape(std::string& out);
  bool hex4(std::uint32_t& out);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string problem_;
  std::size_t fault_ = 0;
};

std::string Reader::description() const {
  const std::size_t end = std::min(fault_ + 1, text_.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t pos = 0; pos < end; ++pos) {
    if (text_[pos] == '\n') {
      ++line;
      line_start = pos + 1;
    }
  }
  std::string text = problem_;
  text += " at line " + std::to_string(line) + " column " + std::to_string(end - line_start);
  return text;
}

// The top level must be an array. An object is refused at its brace without being read, and any
// other value is parsed first so that a malformed one reports its own fault.
tl::expected<Json, std::string> Reader::read() {
  skip_space();
  Json root;
  bool parsed = false;
  if (at_end()) {
    fail_at_end(kEofInValue);
  } else if (peek() == '{') {
    fail_here("invalid type: map, expected a sequence");
  } else if (peek() != '[') {
    // Another value: read it, so that a malformed one is reported as such.
    const std::size_t first = pos_;
    Json scalar;
    if (value(scalar, 1)) {
      // A well-formed scalar is refused at its first byte, not where it ended.
      fail("invalid type: " + std::string(scalar_kind(scalar)) + ", expected a sequence", first);
    }
  } else if (array(root, 1)) {
    skip_space();
    // When text remains, `fail_here` records it and returns false, which leaves `parsed` false.
    parsed = at_end() || fail_here("trailing characters");
  }
  if (!parsed) return tl::unexpected(description());
  return root;
}

// Skips leading space itself, so callers need not, and then chooses the parse from the first byte
// alone.
bool Reader::value(Json& out, std::size_t depth) {
  skip_space();
  if (at_end()) return fail_at_end(kEofInValue);
  switch (peek()) {
    case '[': return array(out, depth);
    case '{': return object(out, depth);
    case '"': {
      std::string text;
      if (!string(text)) return false;
      out = Json(std::move(text));
      return true;
    }
    case 'n': return literal("null", Json(nullptr), out);
    case 't': return literal("true", Json(true), out);
    case 'f': return literal("false", Json(false), out);
    default:
      // A number can only begin with '-' or a digit, so "+1" or ".5" is refused at that byte as
      // "expected value".
      if (peek() == '-' || is_digit(peek())) return number(out);
      return fail_here("expected value");
  }
}

bool Reader::array(Json& out, std::size_t depth) {
  // Depth is checked before the bracket is consumed, so the fault points at the opening bracket.
  // The root is depth 1, so at most `kMaxFixEditsDepth` containers can nest.
  if (depth > kMaxFixEditsDepth) return fail_here("recursion limit exceeded");
  ++pos_;
  out = Json::array();
  skip_space();
  if (at_end()) return fail_at_end("EOF while parsing a list");
  if (peek() == ']') {
    ++pos_;
    return true;
  }
  while (true) {
    Json item;
    if (!value(item, depth + 1)) return false;
    out.push_back(std::move(item));
    skip_space();
    if (at_end()) return fail_at_end("EOF while parsing a list");
    if (peek() == ']') {
      ++pos_;
      return true;
    }
    if (peek() != ',') return fail_here("expected `,` or `]`");
    ++pos_;
    skip_space();
    // A comma followed by the end of the text is left to the next `value` call, which reports "EOF
    // while parsing a value".
    if (!at_end() && peek() == ']') return fail_here("trailing comma");
  }
}

bool Reader::object(Json& out, std::size_t depth) {
  if (depth > kMaxFixEditsDepth) return fail_here("recursion limit exceeded");
  ++pos_;
  out = Json::object();
  skip_space();
  if (at_end()) return fail_at_end("EOF while parsing an object");
  if (peek() == '}') {
    ++pos_;
    return true;
  }
  while (true) {
    // This `peek` is safe: the checks before it, at the opening brace and after each comma, have
    // already ruled out the end of the text.
    if (peek() != '"') return fail_here("key must be a string");
    std::string key;
    if (!string(key)) return false;
    skip_space();
    if (at_end()) return fail_at_end("EOF while parsing an object");
    if (peek() != ':') return fail_here("expected `:`");
    ++pos_;
    Json item;
    if (!value(item, depth + 1)) return false;
    out[std::move(key)] = std::move(item);  // a repeated key keeps its last value
    skip_space();
    if (at_end()) return fail_at_end("EOF while parsing an object");
    if (peek() == '}') {
      ++pos_;
      return true;
    }
    if (peek() != ',') return fail_here("expected `,` or `}`");
    ++pos_;
    skip_space();
    // This end check is needed because the loop's first step peeks without checking for the end.
    if (at_end()) return fail_at_end(kEofInValue);
    if (peek() == '}') return fail_here("trailing comma");
  }
}

// Matches the word byte by byte: "nul" at the end reports EOF, and "nulx" reports "expected ident"
// at the x. The next byte is not checked, so "truex" parses `true` and the caller then refuses the
// x.
bool Reader::literal(std::string_view word, Json&& literal_value, Json& out) {
  for (const char expected : word) {
    if (at_end()) return fail_at_end(kEofInValue);
    if (peek() != expected) return fail_here("expected ident");
    ++pos_;
  }
  out = std::move(literal_value);
  return true;
}

// One or more digits, as a fraction or an exponent needs them.
bool Reader::digits() {
  // Requires at least one digit, so "1." and "1e" fail here.
  if (at_end()) return fail_at_end(kEofInValue);
  if (!is_digit(peek())) return fail_here("invalid number");
  while (!at_end() && is_digit(peek())) ++pos_;
  return true;
}

// Follows the JSON number grammar: an optional minus, a lone 0 or digits starting with 1 to 9, an
// optional fraction, and an optional exponent. "01" fails at the '1', and a lone "-" at the end
// fails with EOF.
bool Reader::number(Json& out) {
  const std::size_t start = pos_;
  if (peek() == '-') ++pos_;
  if (at_end()) return fail_at_end(kEofInValue);
  if (peek() == '0') {
    ++pos_;
    if (!at_end() && is_digit(peek())) return fail_here("invalid number");
  } else if (!digits()) {
    return false;
  }
  if (!at_end() && peek() == '.') {
    ++pos_;
    if (!digits()) return false;
  }
  if (!at_end() && (peek() == 'e' || peek() == 'E')) {
    ++pos_;
    if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
    if (!digits()) return false;
  }
  // The token is valid JSON, so the library refuses it only when it
  // overflows a double.
  Json parsed = Json::parse(text_.substr(start, pos_ - start), nullptr, false);
  // The fault points at the token's last byte.
  if (parsed.is_discarded()) return fail("number out of range", pos_ - 1);
  out = std::move(parsed);
  return true;
}

// Copies each run of ordinary bytes in one append. Bytes of 0x80 and above pass through as they
// are, with no check of their UTF-8.
bool Reader::string(std::string& out) {
  ++pos_;
  while (true) {
    const std::size_t run = pos_;
    while (!at_end() && peek() != '"' && peek() != '\\' &&
           static_cast<unsigned char>(peek()) >= 0x20) {
      ++pos_;
    }
    out.append(text_.substr(run, pos_ - run));
    if (at_end()) return fail_at_end(kEofInString);
    if (peek() == '"') {
      ++pos_;
      return true;
    }
    if (peek() != '\\') {
      return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    }
    ++pos_;
    if (!escape(out)) return false;
  }
}

// An unknown escape letter is reported at the letter itself, which is the byte just consumed.
bool Reader::escape(std::string& out) {
  if (at_end()) return fail_at_end(kEofInString);
  const char ch = peek();
  ++pos_;
  switch (ch) {
    case '"':
    case '\\':
    case '/': out += ch; return true;
    case 'b': out += '\b'; return true;
    case 'f': out += '\f'; return true;
    case 'n': out += '\n'; return true;
    case 'r': out += '\r'; return true;
    case 't': out += '\t'; return true;
    case 'u': return unicode_escape(out);
    default: return fail("invalid escape", pos_ - 1);
  }
}

// After "\u": four hex digits, and for a leading surrogate the "\u" and
// four hex digits of the trailing one.
bool Reader::unicode_escape(std::string& out) {
  std::uint32_t code_point = 0;
  if (!hex4(code_point)) return false;
  // A value in the trailing range with no leading one before it is refused at its last hex digit.
  if (code_point >= 0xDC00 && code_point <= 0xDFFF) {
    return fail("lone leading surrogate in hex escape", pos_ - 1);
  }
  if (code_point >= 0xD800 && code_point <= 0xDBFF) {
    for (const char expected : {'\\', 'u'}) {
      if (at_end()) return fail_at_end(kEofInString);
      if (peek() != expected) return fail_here("unexpected end of hex escape");
      ++pos_;
    }
    std::uint32_t low = 0;
    if (!hex4(low)) return false;
    if (low < 0xDC00 || low > 0xDFFF) {
      return fail("lone leading surrogate in hex escape", pos_ - 1);
    }
    code_point = 0x10000 + ((code_point - 0xD800) << 10) + (low - 0xDC00);
  }
  append_utf8(code_point, out);
  return true;
}

// Reads exactly four hex digits, most significant first. Running out of text reports "EOF while
// parsing a string", since every escape lies inside a string.
bool Reader::hex4(std::uint32_t& out) {
  out = 0;
  for (int count = 0; count < 4; ++count) {
    if (at_end()) return fail_at_end(kEofInString);
    const int digit = hex_value(peek());
    if (digit < 0) return fail_here("invalid escape");
    out = out * 16 + static_cast<std::uint32_t>(digit);
    ++pos_;
  }
  return true;
}

}  // namespace

// Each call gets a fresh reader, and gives either the top-level array or the first fault,
// described with its line and column.
tl::expected<nlohmann::json, std::string> parse_fix_edits_json(std::string_view text) {
  return Reader(text).read();
}

}  // namespace kym::py
