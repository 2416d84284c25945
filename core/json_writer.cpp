// Compact JSON writer: an explicit stack walks the value, objects come out
// in bytewise key order (the order of nlohmann::json's std::map, whose
// std::string keys compare as unsigned bytes), numbers are formatted with
// std::to_chars so no locale can interfere. Each text is walked twice, once
// to size it and once to write it.
#include "core/json_writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/number_text.h"

namespace kym {
namespace {

static_assert(
    std::is_same_v<nlohmann::json::object_t,
                   std::map<std::string, nlohmann::json, nlohmann::json::object_comparator_t>>,
    "objects must be kept in key order");

constexpr char kHexDigits[] = "0123456789abcdef";
// Longest text `format_double` makes: a sign, 17 digits, a point and four
// zeros, or an exponent of up to four characters.
constexpr std::size_t kDoubleBufferBytes = 32;
// Longest escape: "\u00xx".
constexpr std::size_t kLongEscapeBytes = 6;

bool needs_json_escape(unsigned char byte) { return byte < 0x20 || byte == '"' || byte == '\\'; }

// The control characters with a two-character escape; the others take six.
bool has_short_escape(unsigned char byte) {
  return byte == '\b' || byte == '\t' || byte == '\n' || byte == '\f' || byte == '\r' ||
         byte == '"' || byte == '\\';
}

// The bytes an escape adds to the one it replaces.
std::size_t escape_growth(unsigned char byte) {
  if (!needs_json_escape(byte)) return 0;
  return has_short_escape(byte) ? 1 : kLongEscapeBytes - 1;
}

#if defined(__SSE2__)
// A bit for each byte of `chunk` that needs an escape.
int escape_mask(__m128i chunk) {
  const __m128i control_max = _mm_set1_epi8(0x1F);
  const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(chunk, control_max), control_max);
  const __m128i quote = _mm_cmpeq_epi8(chunk, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(chunk, _mm_set1_epi8('\\'));
  return _mm_movemask_epi8(_mm_or_si128(control, _mm_or_si128(quote, backslash)));
}

__m128i load16(const char* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); }
#endif

// Writes the escape of `byte` at `out`; returns the end.
char* write_escape(unsigned char byte, char* out) {
  *out++ = '\\';
  switch (byte) {
    case '"': *out++ = '"'; break;
    case '\\': *out++ = '\\'; break;
    case '\b': *out++ = 'b'; break;
    case '\t': *out++ = 't'; break;
    case '\n': *out++ = 'n'; break;
    case '\f': *out++ = 'f'; break;
    case '\r': *out++ = 'r'; break;
    default:
      std::memcpy(out, "u00", 3);
      out[3] = kHexDigits[byte >> 4];
      out[4] = kHexDigits[byte & 0xF];
      out += 5;
  }
  return out;
}

// For each byte, the character after the backslash of its two-character
// escape, or 0 (a six-character escape, or none).
constexpr std::array<char, 256> make_short_escapes() {
  std::array<char, 256> table{};
  table['"'] = '"';
  table['\\'] = '\\';
  table['\b'] = 'b';
  table['\t'] = 't';
  table['\n'] = 'n';
  table['\f'] = 'f';
  table['\r'] = 'r';
  return table;
}
constexpr std::array<char, 256> kShortEscapes = make_short_escapes();

#if defined(__SSE2__)
constexpr std::size_t kBlockBytes = 64;
// How far ahead of the block at hand the text is fetched.
constexpr std::size_t kPrefetchBytes = 1024;
// Room a block of 64 bytes may need when each byte takes a long escape,
// and the copy after its last escape.
constexpr std::size_t kBlockRoom = kBlockBytes * kLongEscapeBytes + kBlockBytes;

// A bit for each byte of the 64 at `at` that needs an escape.
std::uint64_t block_escape_mask(const char* at) {
  const auto part = [&](int index) {
    return static_cast<std::uint64_t>(static_cast<unsigned>(escape_mask(load16(at + 16 * index))))
           << (16 * index);
  };
  return part(0) | part(1) | part(2) | part(3);
}

void store16(char* out, __m128i bytes) { _mm_storeu_si128(reinterpret_cast<__m128i*>(out), bytes); }

void copy_block(char* out, const char* at) {
  const __m128i a = load16(at);
  const __m128i b = load16(at + 16);
  const __m128i c = load16(at + 32);
  const __m128i d = load16(at + 48);
  store16(out, a);
  store16(out + 16, b);
  store16(out + 32, c);
  store16(out + 48, d);
}
#endif

// Escaped text is written through a buffer small enough to stay in the
// first-level cache, so that the string it goes to is written once, in
// order, and never filled before it is written.
constexpr std::size_t kEscapeBufferBytes = 16384;

// Writes the escapes of `text` from `pos` on into [out, end), as far as they
// fit; moves `pos` past what was written and returns the end of the output.
//
// Texts are long runs of plain text cut by line feeds every few dozen
// bytes, so they go 64 bytes at a time: a block without escapes is copied
// whole; in one with escapes, each run before an escape is copied by a
// whole-block copy from its start, which the escape and the next run then
// overwrite. Those copies read at most a block past the block and write at
// most a block past the run, so blocks are taken while two blocks of text
// are left and the room holds the worst a block can need.
char* write_escaped(std::string_view text, std::size_t& pos, char* out, const char* end) {
  const char* src = text.data();
  std::size_t i = pos;
  const std::size_t size = text.size();
#if defined(__SSE2__)
  while (size - i >= 2 * kBlockBytes && end - out >= static_cast<std::ptrdiff_t>(kBlockRoom)) {
    const char* block = src + i;
    _mm_prefetch(block + kPrefetchBytes, _MM_HINT_T0);
    std::uint64_t mask = block_escape_mask(block);
    i += kBlockBytes;
    if (mask == 0) {
      copy_block(out, block);
      out += kBlockBytes;
      continue;
    }
    std::size_t run = 0;
    do {
      const auto at = static_cast<std::size_t>(__builtin_ctzll(mask));
      mask &= mask - 1;
      copy_block(out, block + run);
      out += at - run;
      const auto byte = static_cast<unsigned char>(block[at]);
      if (const char escape = kShortEscapes[byte]; escape != 0) [[likely]] {
        out[0] = '\\';
        out[1] = escape;
        out += 2;
      } else {
        out = write_escape(byte, out);
      }
      run = at + 1;
    } while (mask != 0);
    copy_block(out, block + run);
    out += kBlockBytes - run;
  }
  // Where blocks stopped for want of room, they go on once the buffer is
  // emptied; the last bytes of the text go one at a time.
  if (size - i >= 2 * kBlockBytes) {
    pos = i;
    return out;
  }
#endif
  for (; i < size && end - out >= static_cast<std::ptrdiff_t>(kLongEscapeBytes); ++i) {
    const auto byte = static_cast<unsigned char>(src[i]);
    if (needs_json_escape(byte)) {
      out = write_escape(byte, out);
    } else {
      *out++ = static_cast<char>(byte);
    }
  }
  pos = i;
  return out;
}

// The length of `number` in shortest round-trip form, written to `buffer`.
std::size_t format_double(double number, char* buffer) {
  char* out = buffer;
  const auto put = [&](std::string_view text) {
    std::memcpy(out, text.data(), text.size());
    out += text.size();
  };
  if (!std::isfinite(number)) {
    put("null");
    return 4;
  }
  if (number == 0) {
    put(std::signbit(number) ? "-0.0" : "0.0");
    return static_cast<std::size_t>(out - buffer);
  }
  const ShortestDigits shortest = shortest_digits(number);
  if (shortest.negative) *out++ = '-';
  const std::string_view all = shortest.text();
  const int count = static_cast<int>(shortest.count);
  const int point = shortest.point;
  if (point >= count && point <= 16) {
    put(all);
    out = std::fill_n(out, point - count, '0');
    put(".0");
  } else if (point > 0 && point <= 16) {
    put(all.substr(0, static_cast<std::size_t>(point)));
    *out++ = '.';
    put(all.substr(static_cast<std::size_t>(point)));
  } else if (point > -5 && point <= 0) {
    put("0.");
    out = std::fill_n(out, -point, '0');
    put(all);
  } else {
    *out++ = all.front();
    if (count > 1) {
      *out++ = '.';
      put(all.substr(1));
    }
    *out++ = 'e';
    out = std::to_chars(out, buffer + kDoubleBufferBytes, point - 1).ptr;
  }
  return static_cast<std::size_t>(out - buffer);
}

template <typename Integer>
void add_integer(Integer number, JsonSink& sink) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
  sink.raw(std::string_view(buffer, static_cast<std::size_t>(result.ptr - buffer)));
}

// A container being written and the next member to write.
struct OpenContainer {
  const nlohmann::json* node;
  nlohmann::json::const_iterator next;
  bool first = true;
};

// Adds a scalar, or opens a container and pushes it.
void add_value(const nlohmann::json& value, JsonSink& sink, std::vector<OpenContainer>& stack) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::object:
      sink.raw("{");
      stack.push_back({&value, value.cbegin()});
      return;
    case Type::array:
      sink.raw("[");
      stack.push_back({&value, value.cbegin()});
      return;
    case Type::string: sink.string(value.get_ref<const std::string&>()); return;
    case Type::boolean: sink.raw(value.get<bool>() ? "true" : "false"); return;
    case Type::number_integer: add_integer(value.get<std::int64_t>(), sink); return;
    case Type::number_unsigned: add_integer(value.get<std::uint64_t>(), sink); return;
    case Type::number_float: {
      char buffer[kDoubleBufferBytes];
      sink.raw(std::string_view(buffer, format_double(value.get<double>(), buffer)));
      return;
    }
    case Type::null:
    case Type::binary:
    case Type::discarded: sink.raw("null"); return;
  }
}

void add_compact_json(const nlohmann::json& value, JsonSink& sink) {
  std::vector<OpenContainer> stack;
  add_value(value, sink, stack);
  while (!stack.empty()) {
    OpenContainer& container = stack.back();
    const bool is_object = container.node->is_object();
    if (container.next == container.node->cend()) {
      sink.raw(is_object ? "}" : "]");
      stack.pop_back();
      continue;
    }
    if (!container.first) sink.raw(",");
    container.first = false;
    const auto member = container.next++;
    if (is_object) {
      sink.string(member.key());
      sink.raw(":");
    }
    add_value(member.value(), sink, stack);  // may grow the stack: `container` is stale now
  }
}

// Appends the text that `add` gives a sink, sized first.
template <typename Add>
void append_sized(std::string& out, Add&& add) {
  JsonSink sizing;
  add(sizing);
  out.reserve(out.size() + sizing.length());
  JsonSink writing(out);
  add(writing);
  check_json_text_length(sizing, writing);
}

}  // namespace

void JsonSink::raw(std::string_view text) {
  length_ += text.size();
  if (out_ != nullptr) out_->append(text);
}

void JsonSink::string_array(const std::vector<std::string>& texts) {
  raw("[");
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) raw(",");
    string(texts[i]);
  }
  raw("]");
}

void JsonSink::string(std::string_view text) {
  if (out_ == nullptr) {
    length_ += json_string_length(text);
    return;
  }
  const std::size_t start = out_->size();
  out_->push_back('"');
  char buffer[kEscapeBufferBytes];
  for (std::size_t pos = 0; pos < text.size();) {
    const char* end = write_escaped(text, pos, buffer, buffer + sizeof buffer);
    out_->append(buffer, static_cast<std::size_t>(end - buffer));
  }
  out_->push_back('"');
  length_ += out_->size() - start;
}

void check_json_text_length(const JsonSink& sizing, const JsonSink& writing) {
  if (sizing.length() != writing.length()) {
    internal_fault("a JSON text was sized at " + std::to_string(sizing.length()) +
                   " bytes and written in " + std::to_string(writing.length()));
  }
}

#if defined(__SSE2__)
namespace {
// Blocks whose escapes the vector loops count in byte lanes before adding
// the lanes up: each block adds at most 1 to a lane, which holds 255.
constexpr std::size_t kBlocksPerGather = 255;
}  // namespace
#endif

#if defined(__x86_64__) && defined(__GNUC__)
#define KYM_JSON_AVX2 1
namespace {

bool has_avx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

// The bytes escapes add to the 32-byte blocks of `text` from `i` on, as
// the SSE2 loop below counts them, 32 bytes at a time; moves `i` to where
// fewer than 32 bytes are left.
[[gnu::target("avx2")]] std::size_t escape_growth_avx2(std::string_view text, std::size_t& i) {
  const std::size_t size = text.size();
  const __m256i zero = _mm256_setzero_si256();
  const __m256i control_max = _mm256_set1_epi8(0x1F);
  const __m256i short_span = _mm256_set1_epi8(5);
  std::size_t growth = 0;
  while (size - i >= 32) {
    __m256i escapes = zero;
    __m256i long_escapes = zero;
    for (std::size_t block = 0; block < kBlocksPerGather && size - i >= 32; ++block, i += 32) {
      const __m256i chunk = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text.data() + i));
      const __m256i control = _mm256_cmpeq_epi8(_mm256_max_epu8(chunk, control_max), control_max);
      const __m256i from_8 = _mm256_sub_epi8(chunk, _mm256_set1_epi8(8));
      const __m256i short_control =
          _mm256_andnot_si256(_mm256_cmpeq_epi8(chunk, _mm256_set1_epi8(11)),
                              _mm256_cmpeq_epi8(_mm256_max_epu8(from_8, short_span), short_span));
      const __m256i any = _mm256_or_si256(
          control, _mm256_or_si256(_mm256_cmpeq_epi8(chunk, _mm256_set1_epi8('"')),
                                   _mm256_cmpeq_epi8(chunk, _mm256_set1_epi8('\\'))));
      escapes = _mm256_sub_epi8(escapes, any);
      long_escapes = _mm256_sub_epi8(long_escapes, _mm256_andnot_si256(short_control, control));
    }
    // Each escape adds one byte, and each long one four more.
    const __m256i sums = _mm256_add_epi64(
        _mm256_sad_epu8(escapes, zero), _mm256_slli_epi64(_mm256_sad_epu8(long_escapes, zero), 2));
    const __m128i halves =
        _mm_add_epi64(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
    growth += static_cast<std::size_t>(_mm_cvtsi128_si64(halves)) +
              static_cast<std::size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(halves, halves)));
  }
  return growth;
}

}  // namespace
#endif

// The control characters with a two-character escape are 8 to 13 but 11.
std::size_t json_string_length(std::string_view text) {
  std::size_t length = text.size() + 2;
  std::size_t i = 0;
  const std::size_t size = text.size();
#if defined(KYM_JSON_AVX2)
  if (has_avx2()) length += escape_growth_avx2(text, i);
#endif
#if defined(__SSE2__)
  // Per-byte counts of escapes and of six-character ones, summed in byte
  // lanes and gathered before a lane can overflow.
  const __m128i zero = _mm_setzero_si128();
  const __m128i control_max = _mm_set1_epi8(0x1F);
  const __m128i short_span = _mm_set1_epi8(5);
  while (size - i >= 16) {
    __m128i escapes = zero;
    __m128i long_escapes = zero;
    for (std::size_t block = 0; block < kBlocksPerGather && size - i >= 16; ++block, i += 16) {
      const __m128i chunk = load16(text.data() + i);
      const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(chunk, control_max), control_max);
      const __m128i from_8 = _mm_sub_epi8(chunk, _mm_set1_epi8(8));
      const __m128i short_control =
          _mm_andnot_si128(_mm_cmpeq_epi8(chunk, _mm_set1_epi8(11)),
                           _mm_cmpeq_epi8(_mm_max_epu8(from_8, short_span), short_span));
      const __m128i any =
          _mm_or_si128(control, _mm_or_si128(_mm_cmpeq_epi8(chunk, _mm_set1_epi8('"')),
                                             _mm_cmpeq_epi8(chunk, _mm_set1_epi8('\\'))));
      escapes = _mm_sub_epi8(escapes, any);
      long_escapes = _mm_sub_epi8(long_escapes, _mm_andnot_si128(short_control, control));
    }
    const __m128i sums =
        _mm_add_epi64(_mm_sad_epu8(escapes, zero),
                      _mm_slli_epi64(_mm_sad_epu8(long_escapes, zero), 2));  // each adds 4 more
    length += static_cast<std::size_t>(_mm_cvtsi128_si64(sums)) +
              static_cast<std::size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
  }
#endif
  for (; i < size; ++i) length += escape_growth(static_cast<unsigned char>(text[i]));
  return length;
}

void write_json_string(std::string_view text, std::string& out) {
  append_sized(out, [&](JsonSink& sink) { sink.string(text); });
}

void write_json_double(double number, std::string& out) {
  char buffer[kDoubleBufferBytes];
  out.append(buffer, format_double(number, buffer));
}

void write_compact_json(const nlohmann::json& value, std::string& out) {
  append_sized(out, [&](JsonSink& sink) { add_compact_json(value, sink); });
}

std::string to_compact_json(const nlohmann::json& value) {
  std::string out;
  write_compact_json(value, out);
  return out;
}

}  // namespace kym
