// Compact JSON writer: an explicit stack walks the value, objects come out
// in bytewise key order (the order of nlohmann::json's std::map, whose
// std::string keys compare as unsigned bytes), numbers are formatted with
// std::to_chars so no locale can interfere.
#include "core/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <map>
#include <string_view>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kym {
namespace {

static_assert(std::is_same_v<nlohmann::json::object_t,
                             std::map<std::string, nlohmann::json,
                                      nlohmann::json::object_comparator_t>>,
              "objects must be kept in key order");

constexpr char kHexDigits[] = "0123456789abcdef";

bool needs_json_escape(unsigned char byte) { return byte < 0x20 || byte == '"' || byte == '\\'; }

// The first position at or after `pos` whose byte needs an escape, or the
// end. Outputs are mostly plain text, so the scan goes 16 bytes at a time.
std::size_t find_json_escape(std::string_view text, std::size_t pos) {
  const std::size_t size = text.size();
#if defined(__SSE2__)
  const __m128i control_max = _mm_set1_epi8(0x1F);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  while (size - pos >= 16) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + pos));
    const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(chunk, control_max), control_max);
    const __m128i hits = _mm_or_si128(
        control, _mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash)));
    const int mask = _mm_movemask_epi8(hits);
    if (mask != 0) return pos + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    pos += 16;
  }
#endif
  while (pos < size && !needs_json_escape(static_cast<unsigned char>(text[pos]))) ++pos;
  return pos;
}

// A container being written and the next member to write.
struct Frame {
  const nlohmann::json* node;
  nlohmann::json::const_iterator next;
  bool first = true;
};

template <typename Integer>
void write_integer(Integer number, std::string& out) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
  out.append(buffer, result.ptr);
}

void write_exponent(int exponent, std::string& out) {
  out.push_back('e');
  write_integer(exponent, out);
}

// Writes a scalar, or opens a container and pushes its frame.
void write_value(const nlohmann::json& value, std::string& out, std::vector<Frame>& stack) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::object:
      out.push_back('{');
      stack.push_back({&value, value.cbegin()});
      return;
    case Type::array:
      out.push_back('[');
      stack.push_back({&value, value.cbegin()});
      return;
    case Type::string:
      write_json_string(value.get_ref<const std::string&>(), out);
      return;
    case Type::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Type::number_integer:
      write_integer(value.get<std::int64_t>(), out);
      return;
    case Type::number_unsigned:
      write_integer(value.get<std::uint64_t>(), out);
      return;
    case Type::number_float:
      write_json_double(value.get<double>(), out);
      return;
    case Type::null:
    case Type::binary:
    case Type::discarded:
      out += "null";
      return;
  }
}

}  // namespace

void write_json_string(std::string_view text, std::string& out) {
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = find_json_escape(text, 0); i < text.size(); i = find_json_escape(text, i)) {
    const auto byte = static_cast<unsigned char>(text[i]);
    out.append(text, run, i - run);
    run = ++i;
    out.push_back('\\');
    switch (byte) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '\b': out.push_back('b'); break;
      case '\t': out.push_back('t'); break;
      case '\n': out.push_back('n'); break;
      case '\f': out.push_back('f'); break;
      case '\r': out.push_back('r'); break;
      default:
        out += "u00";
        out.push_back(kHexDigits[byte >> 4]);
        out.push_back(kHexDigits[byte & 0xF]);
    }
  }
  out.append(text, run);
  out.push_back('"');
}

void write_json_double(double number, std::string& out) {
  if (!std::isfinite(number)) {
    out += "null";
    return;
  }
  if (number == 0) {
    out += std::signbit(number) ? "-0.0" : "0.0";
    return;
  }
  // Shortest digits and exponent first: "d.ddde±x".
  char buffer[32];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  if (text.front() == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  std::string digits(text.substr(0, e));
  if (digits.size() > 1) digits.erase(1, 1);  // the '.'
  int exponent = 0;
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+'), text.data() + text.size(), exponent);

  // The value is 0.DIGITS times 10^point.
  const int length = static_cast<int>(digits.size());
  const int point = exponent + 1;
  if (point >= length && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    write_exponent(point - 1, out);
  }
}

void write_compact_json(const nlohmann::json& value, std::string& out) {
  std::vector<Frame> stack;
  write_value(value, out, stack);
  while (!stack.empty()) {
    Frame& frame = stack.back();
    const bool is_object = frame.node->is_object();
    if (frame.next == frame.node->cend()) {
      out.push_back(is_object ? '}' : ']');
      stack.pop_back();
      continue;
    }
    if (!frame.first) out.push_back(',');
    frame.first = false;
    const auto member = frame.next++;
    if (is_object) {
      write_json_string(member.key(), out);
      out.push_back(':');
    }
    write_value(member.value(), out, stack);  // may grow the stack: `frame` is stale now
  }
}

std::string to_compact_json(const nlohmann::json& value) {
  std::string out;
  write_compact_json(value, out);
  return out;
}

}  // namespace kym
