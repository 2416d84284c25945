// Error kinds and codes, the message texts of every kind, and the filters
// that make texts safe to show.
#include "core/error.h"

#include <array>
#include <limits>
#include <utility>

#include "core/text.h"

namespace kym {
namespace {

struct KindInfo {
  CoreError::Kind kind;
  std::string_view name;
  // Holes are filled left to right: a hole with no field left is removed, and a field with no hole
  // left is ignored.
  std::string_view format;  // each "{}" takes the next field, in order
};

// One row per kind, in kind order; a test keeps this table and the enum in step.
constexpr std::array<KindInfo, kErrorKindCount> kKinds = {{
    {CoreError::Syntax, "syntax", "syntax error: {}"},
    {CoreError::UndefinedVar, "undefined_var", "undefined variable '{}'"},
    {CoreError::UndefinedFn, "undefined_fn", "undefined function '{}'"},
    {CoreError::Arity, "arity", "arity mismatch for '{}': {}, got {}"},
    {CoreError::Builtin, "builtin", "{}"},
    {CoreError::TypeError, "type_error", "type error: expected array for @for loop, got {}"},
    {CoreError::TypeMismatch, "type_mismatch", "type mismatch: cannot compare {} with {}"},
    {CoreError::CircularImport, "circular_import", "circular import detected: {}"},
    {CoreError::FileNotFound, "file_not_found", "file not found: {}"},
    {CoreError::Import, "import", "import error: {}"},
    {CoreError::NameCollision, "name_collision", "name collision: '{}' is already defined"},
    {CoreError::NotKym, "not_kym", "not an KYM file: {}"},
    {CoreError::Io, "io", "{}"},
    {CoreError::ResourceLimit, "resource_limit", "resource limit exceeded: {}"},
    {CoreError::Yaml, "yaml", "YAML parse error: {}"},
    {CoreError::Json, "json", "JSON parse error: {}"},
    {CoreError::InvalidVars, "invalid_vars", "invalid vars file: {}"},
    {CoreError::VarConflict, "var_conflict",
     "variable '{}' is set by both --set and --set-string; use only one"},
    {CoreError::ModuleNotFound, "module_not_found", "module '{}' is not in the virtual module map"},
    {CoreError::Recursion, "recursion", "recursion detected in function '{}'"},
    {CoreError::Export, "export", "export error: {}"},
    {CoreError::Extends, "extends", "extends error: {}"},
    {CoreError::MixedContent, "mixed_content",
     "mixed content: non-message content found outside @message blocks"},
    {CoreError::ExpectedMarkdown, "expected_markdown",
     "expected markdown output, but template produced messages"},
    {CoreError::ExpectedMessages, "expected_messages",
     "expected messages output, but template produced markdown"},
    {CoreError::FormatterInvariant, "formatter_invariant",
     "formatter produced non-equivalent output: {}"},
}};

// Runs at compile time so that info can index kKinds by kind_index directly; a table out of step
// with the enum stops the build.
constexpr bool table_in_kind_order() {
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    if (kind_index(kKinds[i].kind) != i) return false;
  }
  return true;
}
static_assert(table_in_kind_order(), "kKinds must list the kinds in enum order");

// A kind past the end of the table throws InternalFault instead of reading outside the array.
const KindInfo& info(CoreError::Kind kind) {
  const std::size_t index = kind_index(kind);
  if (index >= kKinds.size()) internal_fault("CoreError kind out of range");
  return kKinds[index];
}

// Writes `format` into `out`, replacing each "{}" with the next argument.
template <std::size_t N>
void substitute(std::string& out, std::string_view format,
                const std::array<std::string_view, N>& args) {
  // Example: the Arity format with "f", "expected 1-2 arguments" and "3" gives "arity mismatch for
  // 'f': expected 1-2 arguments, got 3".
  std::size_t next_arg = 0;
  std::size_t pos = 0;
  while (pos < format.size()) {
    const std::size_t hole = format.find("{}", pos);
    if (hole == std::string_view::npos) break;
    out.append(format, pos, hole - pos);
    if (next_arg < N) out.append(args[next_arg++]);
    pos = hole + 2;
  }
  // Appends whatever follows the last hole, or the whole format when it has none, such as the
  // MixedContent text.
  out.append(format.substr(pos));
}

bool is_value_kind_name(std::string_view text) {
  return text == "string" || text == "number" || text == "boolean" || text == "array" ||
         text == "object" || text == "null";
}

// (1,1) gives "expected 1 argument", (2,2) "expected 2 arguments", (0,0) "expected 0 arguments"
// and (1,3) "expected 1-3 arguments".
std::string arity_expectation(std::size_t min, std::size_t max) {
  if (min == max) {
    if (min == 1) return "expected 1 argument";
    return "expected " + std::to_string(min) + " arguments";
  }
  return "expected " + std::to_string(min) + "-" + std::to_string(max) + " arguments";
}

// Membership in the set that escape_control_chars writes as "\uXXXX".
bool is_escaped_char(char32_t cp) {
  // C0 controls except TAB, DEL, C1 controls, the Arabic letter mark, the left-to-right and
  // right-to-left marks, the line and paragraph separators, the bidi embeddings and overrides, the
  // bidi isolates and the byte order mark. LF is in the set, TAB is not.
  return cp <= 0x08 || (cp >= 0x0A && cp <= 0x1F) || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) ||
         cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x2028 && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFEFF;
}

// Bytes that may start a member of that set: ASCII controls and DEL, and the
// lead bytes of U+0080-U+009F, U+061C, U+20xx and U+FEFF.
bool may_start_escaped_char(unsigned char byte) {
  // A cheap pre-filter, never a final answer: 0xE2 also starts every code point from U+2000 to
  // U+2FFF, so a match only means the sequence must be decoded and checked with is_escaped_char.
  return byte < 0x20 || byte == 0x7F || byte == 0xC2 || byte == 0xD8 || byte == 0xE2 ||
         byte == 0xEF;
}

// The replacement neutralize_source_for_render uses for `cp`, or empty.
std::string_view neutral_replacement(char32_t cp) {
  // Each replacement has the byte length of what it replaces: one-byte controls give "?", two-byte
  // C1 controls and U+061C give U+00A0, three-byte marks give U+FFFD. TAB and LF are kept, while
  // CR becomes "?".
  if (cp <= 0x08 || (cp >= 0x0B && cp <= 0x1F) || cp == 0x7F) return "?";
  if ((cp >= 0x80 && cp <= 0x9F) || cp == 0x061C) return "\xC2\xA0";
  if (cp == 0x200E || cp == 0x200F || (cp >= 0x2028 && cp <= 0x202E) ||
      (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFEFF) {
    return "\xEF\xBF\xBD";
  }
  return {};
}

void append_escape(std::string& out, char32_t cp) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
}

// Invalid sequences are not counted; the count sizes the reserve in escape_control_chars.
std::size_t count_escaped_chars(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    if (!may_start_escaped_char(static_cast<unsigned char>(text[pos]))) {
      ++pos;
      continue;
    }
    const Utf8Char ch = decode_utf8(text, pos);
    if (ch.valid && is_escaped_char(ch.code_point)) ++count;
    pos += ch.length;
  }
  return count;
}

// True means no byte could start a member of the set, so the text needs no change; text such as
// "é" (C3 A9) passes here without decoding.
bool fast_scan_clean(std::string_view text) {
  for (const char c : text) {
    if (may_start_escaped_char(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

std::string_view kind_name(CoreError::Kind kind) { return info(kind).name; }

// Appends to out and fills the holes by kind: Arity takes its name, expectation and count,
// TypeMismatch its two kinds, and every other kind its message.
void fmt_core_error(const CoreError& error, std::string& out) {
  const std::string_view format = info(error.kind).format;
  switch (error.kind) {
    case CoreError::Arity: {
      const std::string expectation = arity_expectation(error.min, error.max);
      const std::string got = std::to_string(error.got);
      substitute<3>(out, format, {error.name, expectation, got});
      return;
    }
    case CoreError::TypeMismatch: substitute<2>(out, format, {error.left, error.right}); return;
    // A message of "string", for instance, gives "type error: expected array for @for loop, got
    // string".
    case CoreError::TypeError:
      // The template speaks of a loop over a value of the named kind; the
      // two @message role errors carry a sentence of their own instead.
      if (!is_value_kind_name(error.message)) {
        out += "type error: ";
        out += error.message;
        return;
      }
      substitute<1>(out, format, {error.message});
      return;
    // The kinds whose format is only "{}" (Builtin, Io) show the message as it stands; kinds whose
    // format has no hole drop the message.
    default: substitute<1>(out, format, {error.message}); return;
  }
}

std::string core_error_message(const CoreError& error) {
  std::string out;
  fmt_core_error(error, out);
  return out;
}

void internal_fault(std::string_view what) { throw InternalFault(std::string(what)); }

// The span is always recorded; the labelled source is attached only when the span lies inside the
// source and both ends fall on character boundaries, and otherwise stays null.
ErrorLocation locate_span(std::string_view name, const SourceView& source, std::size_t offset,
                          std::size_t length) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  // The end saturates instead of wrapping: an offset one below the maximum with a length of 5
  // gives the maximum, which the size check then rejects.
  const std::size_t end = length > kMax - offset ? kMax : offset + length;
  ErrorLocation location{ByteSpan{source.as_given(offset), length}, nullptr};
  const bool fits =
      end <= source.size() && is_char_boundary(source, offset) && is_char_boundary(source, end);
  if (!fits) return location;
  // The name is escaped and the source neutralized without changing its byte length, so offset and
  // length still point at the same characters in the copy.
  location.source = std::make_shared<const LabelledSource>(
      LabelledSource{escape_control_chars(std::string(name)), neutralize_source_for_render(source),
                     source.head()});
  return location;
}

CoreError make_error(CoreError::Kind kind, std::string message) {
  CoreError error;
  error.kind = kind;
  error.message = std::move(message);
  return error;
}

// A limit of 1000 formats as "resource limit exceeded: output exceeds maximum size of 1000 bytes".
CoreError output_size_error(std::size_t limit) {
  return make_error(CoreError::ResourceLimit,
                    "output exceeds maximum size of " + std::to_string(limit) + " bytes");
}

CoreError make_error_at(CoreError::Kind kind, std::string message, std::string_view name,
                        const SourceView& source, std::size_t offset, std::size_t length) {
  CoreError error = make_error(kind, std::move(message));
  ErrorLocation location = locate_span(name, source, offset, length);
  error.span = location.span;
  error.source = std::move(location.source);
  return error;
}

CoreError syntax_error(std::string message) {
  return make_error(CoreError::Syntax, std::move(message));
}

CoreError syntax_error_at(std::string message, std::string_view name, const SourceView& source,
                          std::size_t offset, std::size_t length) {
  return make_error_at(CoreError::Syntax, std::move(message), name, source, offset, length);
}

// The variable's name is the message, filling the single hole of the UndefinedVar format.
CoreError undefined_var_error_at(std::string_view var, std::string_view name,
                                 const SourceView& source, std::size_t offset, std::size_t length) {
  return make_error_at(CoreError::UndefinedVar, std::string(var), name, source, offset, length);
}

CoreError import_error_at(std::string message, std::string_view name, const SourceView& source,
                          std::size_t offset, std::size_t length) {
  return make_error_at(CoreError::Import, std::move(message), name, source, offset, length);
}

CoreError name_collision_error_at(std::string_view collided, std::string_view name,
                                  const SourceView& source, std::size_t offset,
                                  std::size_t length) {
  return make_error_at(CoreError::NameCollision, std::string(collided), name, source, offset,
                       length);
}

CoreError extends_error_at(std::string message, std::string_view name, const SourceView& source,
                           std::size_t offset, std::size_t length) {
  return make_error_at(CoreError::Extends, std::move(message), name, source, offset, length);
}

CoreError mixed_content_error_at(std::string_view name, const SourceView& source,
                                 std::size_t offset, std::size_t length) {
  // The message stays empty because the MixedContent format has no hole for it.
  return make_error_at(CoreError::MixedContent, {}, name, source, offset, length);
}

CoreError type_mismatch_error(std::string_view left, std::string_view right) {
  CoreError error;
  error.kind = CoreError::TypeMismatch;
  error.left = left;
  error.right = right;
  return error;
}

CoreError arity_error(std::string_view function, std::optional<std::string_view> signature,
                      std::size_t min, std::size_t max, std::size_t got) {
  CoreError error;
  error.kind = CoreError::Arity;
  error.name = function;
  if (signature) {
    // The note starts with a newline so that the expected signature stands on its own line after
    // the message.
    error.signature_note = "\nexpected: ";
    error.signature_note += *signature;
  }
  error.min = min;
  error.max = max;
  error.got = got;
  return error;
}

CoreError arity_error_at(std::string_view function, std::optional<std::string_view> signature,
                         std::size_t min, std::size_t max, std::size_t got, std::string_view name,
                         const SourceView& source, std::size_t offset, std::size_t length) {
  CoreError error = arity_error(function, signature, min, max, got);
  ErrorLocation location = locate_span(name, source, offset, length);
  error.span = location.span;
  error.source = std::move(location.source);
  return error;
}

CoreError with_location_if_missing(CoreError error, std::string_view name, const SourceView& source,
                                   std::size_t offset, std::size_t length) {
  // Only a Syntax error with neither span nor source is located here; any other error, or one
  // already located, is returned unchanged.
  if (error.kind != CoreError::Syntax || error.span || error.source) return error;
  ErrorLocation location = locate_span(name, source, offset, length);
  error.span = location.span;
  error.source = std::move(location.source);
  return error;
}

std::string neutralize_source_for_render(std::string_view source) {
  bool clean = true;
  // A first pass stops at the first character that needs a replacement, so text without one is
  // copied once and never rebuilt.
  for (std::size_t pos = 0; pos < source.size() && clean;) {
    const Utf8Char ch = decode_utf8(source, pos);
    if (ch.valid && !neutral_replacement(ch.code_point).empty()) clean = false;
    pos += ch.length;
  }
  if (clean) return std::string(source);

  std::string out;
  out.reserve(source.size());
  for (std::size_t pos = 0; pos < source.size();) {
    const Utf8Char ch = decode_utf8(source, pos);
    // Invalid sequences are copied byte for byte, like characters without a replacement.
    const std::string_view replacement = ch.valid ? neutral_replacement(ch.code_point) : "";
    if (replacement.empty()) {
      out.append(source, pos, ch.length);
    } else {
      out.append(replacement);
    }
    pos += ch.length;
  }
  // Every replacement keeps the length, so this only trips if neutral_replacement gains a
  // replacement of another length.
  if (out.size() != source.size()) {
    internal_fault(
        "neutralize_source_for_render changed the byte length of the source: every span offset "
        "and caret column after the first substitution would be shifted");
  }
  return out;
}

bool needs_control_escape(std::string_view text) {
  // The fast scan settles most texts; the decoding count runs only when a byte could start a
  // member of the set.
  return !fast_scan_clean(text) && count_escaped_chars(text) > 0;
}

std::string escape_control_chars(std::string text) {
  if (fast_scan_clean(text)) return text;
  const std::size_t count = count_escaped_chars(text);
  if (count == 0) return text;

  std::string out;
  // Each escape is six bytes in place of at least one, so five extra bytes per escaped character
  // is the most the output can grow.
  out.reserve(text.size() + 5 * count);
  std::size_t run_start = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    if (!may_start_escaped_char(static_cast<unsigned char>(text[pos]))) {
      ++pos;
      continue;
    }
    const Utf8Char ch = decode_utf8(text, pos);
    if (ch.valid && is_escaped_char(ch.code_point)) {
      out.append(text, run_start, pos - run_start);
      append_escape(out, ch.code_point);
      run_start = pos + ch.length;
    }
    pos += ch.length;
  }
  out.append(text, run_start, std::string::npos);
  return out;
}

}  // namespace kym
