// Invariant checks shared by the fuzz targets.
#include "fuzz/invariants.h"

#include <optional>
#include <vector>

#include "core/json_writer.h"
#include "core/text.h"

namespace kym::fuzz {

namespace {

/// The length in UTF-16 code units of every '\n'-separated line of `text`.
std::vector<std::size_t> utf16_line_lengths(std::string_view text) {
  // Starts with one line of length zero, so empty text yields {0} and a trailing '\n' adds a final
  // empty line; for example "a😀\nb" gives {3, 1}.
  std::vector<std::size_t> lengths(1, 0);
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char ch = decode_utf8(text, pos);
    pos += ch.length;
    if (ch.code_point == '\n') {
      lengths.push_back(0);
    } else {
      // A code point above 0xFFFF takes a surrogate pair, two UTF-16 units; every other one takes
      // one.
      lengths.back() += ch.code_point > 0xFFFF ? 2 : 1;
    }
  }
  return lengths;
}

// Maps the standard Base64 alphabet to 0..63 and any other character to -1.
int base64_digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

/// Reads one Base64 VLQ number at `pos`; nothing when the text is malformed.
std::optional<std::int64_t> read_vlq(std::string_view text, std::size_t& pos) {
  // Each digit gives five value bits, least significant first, and bit 32 marks that another digit
  // follows; `pos` advances past every digit read, even on failure.
  std::uint64_t value = 0;
  for (unsigned shift = 0; pos < text.size(); shift += 5) {
    const int digit = base64_digit(text[pos++]);
    // Stopping once the shift passes 60 keeps the next five bits from being shifted out of the
    // 64-bit value.
    if (digit < 0 || shift > 60) return std::nullopt;
    value |= static_cast<std::uint64_t>(digit & 31) << shift;
    // The lowest bit of the finished value is the sign: "C" (2) reads as 1 and "D" (3) as -1.
    if ((digit & 32) == 0) {
      const auto magnitude = static_cast<std::int64_t>(value >> 1);
      return (value & 1) != 0 ? -magnitude : magnitude;
    }
  }
  // The text ended while a digit still signalled a continuation.
  return std::nullopt;
}

}  // namespace

// Every check returns an empty string when it holds, so a failure is any non-empty text; an empty
// detail leaves out the parentheses.
std::string broken(std::string_view what, std::string_view detail) {
  std::string out(what);
  if (!detail.empty()) {
    out += " (";
    out += detail;
    out += ")";
  }
  return out;
}

std::string utf8_input(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string text;
  text.reserve(size);
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Utf8Char ch = decode_utf8(bytes, pos);
    if (ch.valid) {
      text.append(bytes.substr(pos, ch.length));
    } else {
      // An undecodable sequence becomes U+FFFD, so the targets always receive valid UTF-8.
      text += "\xEF\xBF\xBD";
    }
    pos += ch.length;
  }
  return text;
}

std::string check_error_in_source(const CoreError& error, const SourceView& source,
                                  std::string_view name) {
  const std::string message = core_error_message(error);
  if (error.span) {
    const ByteSpan span = *error.span;
    // Span offsets count the bytes before the view (its head, such as a byte order mark), so the
    // head is subtracted before the bounds test.
    if (span.offset < source.head()) return broken("error span before its source", message);
    const std::size_t offset = span.offset - source.head();
    // Comparing the length with the remaining size avoids the overflow that offset + length could
    // give; with size 10 and offset 8, a length of 3 exceeds the 2 bytes left.
    if (offset > source.size() || span.length > source.size() - offset) {
      return broken("error span outside its source", message);
    }
  }
  if (error.source) {
    if (!error.span) return broken("error with a source but no span", message);
    if (error.source->name != escape_control_chars(std::string(name))) {
      return broken("error labelled with another source", message);
    }
    if (error.source->text.size() != source.size()) {
      return broken("error source text of another length", message);
    }
    if (error.source->head != source.head()) {
      return broken("error source with another head than its span counts", message);
    }
  }
  return "";
}

std::string check_json_document(const nlohmann::json& document) {
  const std::string text = to_compact_json(document);
  // Parses without a callback and without exceptions, so invalid text comes back as a discarded
  // value instead of throwing.
  const nlohmann::json reread = nlohmann::json::parse(text, nullptr, false);
  if (reread.is_discarded()) return broken("canonical document is not valid JSON", text);
  // The compact text must be a fixed point: writing the reread value gives the same bytes.
  if (to_compact_json(reread) != text) {
    return broken("canonical document does not write back the same", text);
  }
  return "";
}

std::string check_source_map(const SourceMap& map, std::string_view output) {
  if (map.version != 3) return broken("source map version is not 3");
  if (map.sources_content && map.sources_content->size() != map.sources.size()) {
    return broken("source map sourcesContent and sources differ in length");
  }
  const std::vector<std::size_t> output_lines = utf16_line_lengths(output);
  std::vector<std::vector<std::size_t>> source_lines;
  if (map.sources_content) {
    for (const std::string& content : *map.sources_content) {
      source_lines.push_back(utf16_line_lengths(content));
    }
  }
  const std::string_view mappings = map.mappings;
  // The output column resets at each ';', while the source index and original line and column stay
  // relative to the previous segment across the whole mappings string.
  std::size_t line = 0;
  std::int64_t column = 0;
  std::int64_t source = 0;
  std::int64_t orig_line = 0;
  std::int64_t orig_column = 0;
  for (std::size_t pos = 0; pos < mappings.size();) {
    if (mappings[pos] == ';') {
      ++line;
      column = 0;
      ++pos;
      continue;
    }
    if (mappings[pos] == ',') {
      ++pos;
      continue;
    }
    // Only four-field segments are accepted; a segment of one or five fields is reported.
    std::int64_t fields[4];
    for (std::int64_t& field : fields) {
      const auto value = read_vlq(mappings, pos);
      if (!value) return broken("source map segment is not four VLQ fields", map.mappings);
      field = *value;
    }
    if (pos < mappings.size() && mappings[pos] != ',' && mappings[pos] != ';') {
      return broken("source map segment has more than four fields", map.mappings);
    }
    column += fields[0];
    source += fields[1];
    orig_line += fields[2];
    orig_column += fields[3];
    // A column equal to the line's length is allowed, pointing just past its last unit.
    if (line >= output_lines.size() || column < 0 ||
        static_cast<std::size_t>(column) > output_lines[line]) {
      return broken("source map segment outside the output", map.mappings);
    }
    if (source < 0 || static_cast<std::size_t>(source) >= map.sources.size()) {
      return broken("source map segment names no listed source", map.mappings);
    }
    if (orig_line < 0 || orig_column < 0) {
      return broken("source map segment before the start of its source", map.mappings);
    }
    // Original positions are checked against source lines only when sourcesContent is present;
    // otherwise only their sign is checked.
    if (map.sources_content) {
      const std::vector<std::size_t>& lines = source_lines[static_cast<std::size_t>(source)];
      if (static_cast<std::size_t>(orig_line) >= lines.size() ||
          static_cast<std::size_t>(orig_column) > lines[static_cast<std::size_t>(orig_line)]) {
        return broken("source map segment outside its source", map.mappings);
      }
    }
  }
  return "";
}

}  // namespace kym::fuzz
