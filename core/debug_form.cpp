// Debug form: printable characters pass, the rest are escaped. Printability
// and grapheme extension come from ICU's character database.
#include "core/debug_form.h"

#include <unicode/uchar.h>

#include <cstdint>

#include "core/text.h"

namespace kym {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// The plain space is the one space separator kept as it is; no-break and other spaces are escaped,
// as are controls, format characters, surrogates, private-use and unassigned code points.
bool is_printable(char32_t code_point) {
  if (code_point == U' ') return true;
  switch (u_charType(static_cast<UChar32>(code_point))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR: return false;
    default: return true;
  }
}

// Grapheme extenders are escaped even when printable, so none can combine with the quote or
// character written before it.
bool needs_code_point_escape(char32_t code_point) {
  return !is_printable(code_point) ||
         u_hasBinaryProperty(static_cast<UChar32>(code_point), UCHAR_GRAPHEME_EXTEND);
}

void append_code_point_escape(char32_t code_point, std::string& out) {
  char digits[8];
  int count = 0;
  do {
    digits[count++] = kHexDigits[code_point & 0xF];
    code_point >>= 4;
  } while (code_point != 0);
  out += "\\u{";
  while (count > 0) out += digits[--count];
  out += '}';
}

}  // namespace

void append_debug_form(std::string_view text, std::string& out) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  for (std::size_t pos = 0; pos < text.size();) {
    const unsigned char byte = static_cast<unsigned char>(text[pos]);
    // Bytes 0x20 to 0x7E skip decoding; DEL and every byte from 0x80 up go through the decoder
    // below.
    if (byte >= 0x20 && byte < 0x7F) {  // printable ASCII: the common case
      if (byte == '"' || byte == '\\') out += '\\';
      out += static_cast<char>(byte);
      ++pos;
      continue;
    }
    // pos moves past the whole sequence before the checks, so the copy below reaches back by
    // ch.length.
    const Utf8Char ch = decode_utf8(text, pos);
    pos += ch.length;
    switch (ch.code_point) {
      case U'\t': out += "\\t"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\0': out += "\\0"; continue;
      default: break;
    }
    // An invalid sequence is never copied; it is written as an escape of the code point the
    // decoder reports.
    if (!ch.valid || needs_code_point_escape(ch.code_point)) {
      append_code_point_escape(ch.code_point, out);
    } else {
      out.append(text.substr(pos - ch.length, ch.length));
    }
  }
  out += '"';
}

std::string debug_form(std::string_view text) {
  std::string out;
  append_debug_form(text, out);
  return out;
}

void append_list_form(const std::vector<std::string>& texts, std::string& out) {
  out += '[';
  for (std::size_t index = 0; index < texts.size(); ++index) {
    if (index > 0) out += ", ";
    append_debug_form(texts[index], out);
  }
  out += ']';
}

}  // namespace kym
