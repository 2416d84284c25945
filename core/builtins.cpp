// The builtin functions.
//
// Substring search is KMP with memchr skipping (linear in the worst case);
// case mapping through ICU with the root locale (full mappings, SpecialCasing,
// Final_Sigma); White_Space through `trim_white_space` (core/text.h).
#include "core/builtins.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include "core/budget.h"
#include "core/text.h"

namespace kym {

namespace {

// ---- Shared helpers ----------------------------------------------------------

constexpr std::array<std::string_view, 3> kOrdinals = {"first", "second", "third"};
// Texts longer than this are case-mapped in pieces, so ICU's 32-bit lengths
// never overflow (a piece may grow threefold in UTF-16).
constexpr std::size_t kCaseChunkBytes = std::size_t{1} << 28;

CoreError builtin_error(std::string message) {
  return make_error(CoreError::Builtin, std::move(message));
}

std::string limit_text(std::size_t limit) { return std::to_string(limit); }

/// The ordinal of argument `index` when the builtin takes several arguments.
std::optional<std::string_view> ordinal_of(std::size_t index, bool several) {
  if (!several) return std::nullopt;
  return kOrdinals[index];
}

/// `args[index]` as a string, or the builtin type error for it.
Result<std::string_view> string_arg(std::string_view name, std::span<const Value> args,
                                    std::size_t index, bool several) {
  if (!args[index].is_string()) {
    return Unexpected(builtin_type_error(name, ordinal_of(index, several), "string", args[index]));
  }
  return args[index].as_string();
}

/// `args[index]` as an array, or the builtin type error for it.
Result<const ValueArray*> array_arg(std::string_view name, std::span<const Value> args,
                                    std::size_t index, bool several) {
  if (!args[index].is_array()) {
    return Unexpected(builtin_type_error(name, ordinal_of(index, several), "array", args[index]));
  }
  return &args[index].as_array();
}

/// Checks that `args[0]` is a string or an array.
Result<void> string_or_array_arg(std::string_view name, std::span<const Value> args, bool several) {
  if (args[0].is_string() || args[0].is_array()) return {};
  return Unexpected(builtin_type_error(name, ordinal_of(0, several), "string or array", args[0]));
}

/// Finds a non-empty needle in linear time: KMP over a border table, with
/// memchr skipping ahead whenever no prefix of the needle is matched.
class ByteSearcher {
 public:
  explicit ByteSearcher(std::string_view needle) : needle_(needle), borders_(needle.size(), 0) {
    for (std::size_t i = 1, k = 0; i < needle.size(); ++i) {
      while (k > 0 && needle[i] != needle[k]) k = borders_[k - 1];
      if (needle[i] == needle[k]) ++k;
      borders_[i] = k;
    }
  }

  /// The first occurrence at or after `from`, or npos.
  std::size_t find(std::string_view haystack, std::size_t from) const {
    const std::size_t m = needle_.size();
    std::size_t matched = 0;
    for (std::size_t i = from; i < haystack.size();) {
      if (matched == 0) {
        // The next byte is checked first: where matches are dense, a call
        // of memchr per match would cost more than the match.
        if (haystack[i] != needle_[0]) {
          const void* hit = std::memchr(haystack.data() + i, needle_[0], haystack.size() - i);
          if (hit == nullptr) return std::string_view::npos;
          i = static_cast<std::size_t>(static_cast<const char*>(hit) - haystack.data());
        }
        ++i;
        matched = 1;
      } else if (haystack[i] == needle_[matched]) {
        ++i, ++matched;
      } else {
        matched = borders_[matched - 1];
        continue;
      }
      if (matched == m) return i - m;
    }
    return std::string_view::npos;
  }

 private:
  std::string_view needle_;
  std::vector<std::size_t> borders_;  // longest proper border of each needle prefix
};

/// Number of characters (bytes that start a character) of a UTF-8 text.
std::size_t count_chars(std::string_view text) {
  std::size_t count = 0;
  for (const char byte : text) count += is_utf8_continuation(byte) ? 0 : 1;
  return count;
}

/// The byte offset `count` characters after `pos`, or the end of the text.
std::size_t advance_chars(std::string_view text, std::size_t pos, std::uint64_t count) {
  while (pos < text.size() && count > 0) {
    ++pos;
    while (pos < text.size() && is_utf8_continuation(text[pos])) ++pos;
    --count;
  }
  return pos;
}

// ---- Case mapping --------------------------------------------------------------

enum class CaseMapping { Upper, Lower };

/// Appends the full case mapping of `text` (at most kCaseChunkBytes bytes).
void append_case_mapped(std::string_view text, CaseMapping mapping, std::string& out) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t utf16_length = 0;
  const auto length = static_cast<int32_t>(text.size());
  u_strFromUTF8WithSub(nullptr, 0, &utf16_length, text.data(), length, 0xFFFD, nullptr, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status))
    internal_fault("UTF-8 to UTF-16 failed");
  std::u16string source(static_cast<std::size_t>(utf16_length), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(source.data(), utf16_length, nullptr, text.data(), length, 0xFFFD, nullptr,
                       &status);
  if (U_FAILURE(status)) internal_fault("UTF-8 to UTF-16 failed");

  const auto map = [&](UChar* dest, int32_t capacity, UErrorCode* error) {
    // "" is the root locale: no language-specific mapping.
    return mapping == CaseMapping::Upper
               ? u_strToUpper(dest, capacity, source.data(), utf16_length, "", error)
               : u_strToLower(dest, capacity, source.data(), utf16_length, "", error);
  };
  status = U_ZERO_ERROR;
  const int32_t mapped_length = map(nullptr, 0, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) internal_fault("case mapping failed");
  std::u16string mapped(static_cast<std::size_t>(mapped_length), u'\0');
  status = U_ZERO_ERROR;
  map(mapped.data(), mapped_length, &status);
  if (U_FAILURE(status)) internal_fault("case mapping failed");

  int32_t utf8_length = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &utf8_length, mapped.data(), mapped_length, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status))
    internal_fault("UTF-16 to UTF-8 failed");
  const std::size_t start = out.size();
  out.resize(start + static_cast<std::size_t>(utf8_length));
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data() + start, utf8_length, nullptr, mapped.data(), mapped_length, &status);
  if (U_FAILURE(status)) internal_fault("UTF-16 to UTF-8 failed");
}

/// Where a piece of a very long text ends: a character boundary, after an
/// ASCII space or line feed when one is near, so Final_Sigma keeps its context.
std::size_t case_chunk_end(std::string_view text, std::size_t start) {
  std::size_t end = start + kCaseChunkBytes;
  if (end >= text.size()) return text.size();
  for (std::size_t pos = end; pos > end - 4096; --pos) {
    if (text[pos - 1] == ' ' || text[pos - 1] == '\n') return pos;
  }
  while (end > start && is_utf8_continuation(text[end])) --end;
  return end;
}

std::string case_mapped(std::string_view text, CaseMapping mapping) {
  std::string out;
  const bool ascii = std::all_of(text.begin(), text.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    out.reserve(text.size());
    for (const char c : text) {
      if (mapping == CaseMapping::Upper) {
        out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
      } else {
        out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      }
    }
    return out;
  }
  out.reserve(text.size());
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = case_chunk_end(text, start);
    append_case_mapped(text.substr(start, end - start), mapping, out);
    start = end;
  }
  return out;
}

// ---- number() ------------------------------------------------------------------

bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower_word) {
  if (text.size() != lower_word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_word[i]) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

/// Reads `text` (already trimmed) by the grammar of `number()`; nothing when
/// it does not match. The value may be NaN or infinite.
std::optional<double> parse_number_text(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  if (equals_ignoring_ascii_case(text, "inf") || equals_ignoring_ascii_case(text, "infinity")) {
    return negative ? -kInfinity : kInfinity;
  }
  if (equals_ignoring_ascii_case(text, "nan")) return std::numeric_limits<double>::quiet_NaN();

  // digits [. digits] [e [sign] digits], at least one mantissa digit.
  std::size_t pos = 0;
  bool nonzero = false;
  std::size_t mantissa_digits = 0;
  const auto skip_digits = [&] {
    for (; pos < text.size() && is_digit(text[pos]); ++pos, ++mantissa_digits) {
      nonzero = nonzero || text[pos] != '0';
    }
  };
  skip_digits();
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    skip_digits();
  }
  if (mantissa_digits == 0) return std::nullopt;
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    ++pos;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
    const std::size_t exponent_start = pos;
    while (pos < text.size() && is_digit(text[pos])) ++pos;
    if (pos == exponent_start) return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;

  double value = 0;
  if (nonzero) {
    const auto result =
        std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    if (result.ec == std::errc::result_out_of_range) {
      // Beyond the largest finite number or below half the smallest one.
      value = decimal_literal_overflows(text) ? kInfinity : 0.0;
    } else if (result.ec != std::errc() || result.ptr != text.data() + text.size()) {
      internal_fault("number(): the grammar and the decimal reader disagree");
    }
  }
  return negative ? -value : value;
}

// ---- Handlers --------------------------------------------------------------------

Result<Value> builtin_upper(std::span<const Value> args) {
  auto text = string_arg("upper", args, 0, false);
  if (!text) return Unexpected(std::move(text.error()));
  return Value::string(case_mapped(*text, CaseMapping::Upper));
}

Result<Value> builtin_lower(std::span<const Value> args) {
  auto text = string_arg("lower", args, 0, false);
  if (!text) return Unexpected(std::move(text.error()));
  return Value::string(case_mapped(*text, CaseMapping::Lower));
}

Result<Value> builtin_trim(std::span<const Value> args) {
  auto text = string_arg("trim", args, 0, false);
  if (!text) return Unexpected(std::move(text.error()));
  return Value::string(std::string(trim_white_space(*text)));
}

Result<Value> builtin_replace(std::span<const Value> args) {
  std::array<std::string_view, 3> strings{};
  for (std::size_t i = 0; i < 3; ++i) {
    auto arg = string_arg("replace", args, i, true);
    if (!arg) return Unexpected(std::move(arg.error()));
    strings[i] = *arg;
  }
  const std::string_view text = strings[0], search = strings[1], replacement = strings[2];
  if (search.empty()) return Unexpected(builtin_error("replace() search string must not be empty"));

  // The result's size first, stopping as soon as it passes the limit.
  const auto too_large = [] {
    return Unexpected(builtin_error("replace() output exceeds maximum size of " +
                                    limit_text(kMaxBuiltinOutputBytes) + " bytes"));
  };
  const bool grows = replacement.size() >= search.size();
  const std::size_t growth =
      grows ? replacement.size() - search.size() : search.size() - replacement.size();
  const ByteSearcher searcher(search);
  std::size_t size = text.size();
  std::size_t count = 0;
  if (search.size() == 1) {
    count = static_cast<std::size_t>(std::count(text.begin(), text.end(), search[0]));
    if (grows && growth > 0 &&
        count > (kMaxBuiltinOutputBytes - std::min(size, kMaxBuiltinOutputBytes)) / growth) {
      return too_large();
    }
    size = grows ? size + count * growth : size - count * growth;
  } else {
    for (std::size_t pos = searcher.find(text, 0); pos != std::string_view::npos;
         pos = searcher.find(text, pos + search.size())) {
      ++count;
      if (grows) {
        if (growth > kMaxBuiltinOutputBytes || size + growth > kMaxBuiltinOutputBytes)
          return too_large();
        size += growth;
      } else {
        size -= growth;
      }
    }
  }
  if (size > kMaxBuiltinOutputBytes) return too_large();
  if (count == 0) return Value::string(std::string(text));

  // The result is written through a pointer into a buffer of its final size.
  std::string out(size, '\0');
  char* dest = out.data();
  const auto put = [&dest](const char* bytes, std::size_t length) {
    std::memcpy(dest, bytes, length);
    dest += length;
  };
  std::size_t from = 0;
  if (search.size() == 1 && count > text.size() / 16) {
    // Dense matches: one pass over the bytes.
    for (const char byte : text) {
      if (byte == search[0]) {
        put(replacement.data(), replacement.size());
      } else {
        *dest++ = byte;
      }
    }
    from = text.size();
  } else {
    for (std::size_t pos = searcher.find(text, 0); pos != std::string_view::npos;
         pos = searcher.find(text, pos + search.size())) {
      put(text.data() + from, pos - from);
      put(replacement.data(), replacement.size());
      from = pos + search.size();
    }
  }
  put(text.data() + from, text.size() - from);
  return Value::string(std::move(out));
}

Result<Value> builtin_split(std::span<const Value> args) {
  auto text_arg = string_arg("split", args, 0, true);
  if (!text_arg) return Unexpected(std::move(text_arg.error()));
  auto separator_arg = string_arg("split", args, 1, true);
  if (!separator_arg) return Unexpected(std::move(separator_arg.error()));
  const std::string_view text = *text_arg, separator = *separator_arg;
  if (separator.empty()) return Unexpected(builtin_error("split() separator must not be empty"));

  const ByteSearcher searcher(separator);
  ValueArray pieces;
  std::size_t from = 0;
  while (true) {
    const std::size_t found = searcher.find(text, from);
    if (pieces.size() == kMaxSplitParts) {
      return Unexpected(make_error(
          CoreError::ResourceLimit,
          "split() result exceeds maximum of " + limit_text(kMaxSplitParts) + " elements"));
    }
    if (found == std::string_view::npos) {
      pieces.push_back(Value::string(std::string(text.substr(from))));
      break;
    }
    pieces.push_back(Value::string(std::string(text.substr(from, found - from))));
    from = found + separator.size();
  }
  return Value::array(std::move(pieces));
}

/// starts_with and ends_with.
Result<Value> affix_test(std::string_view name, std::span<const Value> args, bool at_start) {
  auto text = string_arg(name, args, 0, true);
  if (!text) return Unexpected(std::move(text.error()));
  auto affix = string_arg(name, args, 1, true);
  if (!affix) return Unexpected(std::move(affix.error()));
  const std::string_view t = *text, a = *affix;
  return Value::boolean(at_start ? t.starts_with(a) : t.ends_with(a));
}

Result<Value> builtin_starts_with(std::span<const Value> args) {
  return affix_test("starts_with", args, true);
}

Result<Value> builtin_ends_with(std::span<const Value> args) {
  return affix_test("ends_with", args, false);
}

Result<Value> builtin_slice(std::span<const Value> args) {
  KYM_TRY(string_or_array_arg("slice", args, true));
  auto start = slice_index_arg(args[1], "second");
  if (!start) return Unexpected(std::move(start.error()));
  std::optional<std::uint64_t> end;
  if (args.size() > 2) {
    auto end_arg = slice_index_arg(args[2], "third");
    if (!end_arg) return Unexpected(std::move(end_arg.error()));
    end = *end_arg;
  }
  if (args[0].is_string()) {
    const std::string_view text = args[0].as_string();
    const std::size_t begin = advance_chars(text, 0, *start);
    if (!end) return Value::string(std::string(text.substr(begin)));
    if (*end < *start) return Value::string("");
    const std::size_t stop = advance_chars(text, begin, *end - *start);
    return Value::string(std::string(text.substr(begin, stop - begin)));
  }
  const ValueArray& items = args[0].as_array();
  const std::size_t n = items.size();
  const std::size_t s = static_cast<std::size_t>(std::min<std::uint64_t>(*start, n));
  std::size_t e = n;
  if (end) {
    if (*end < s) return Value::array(ValueArray{});
    e = static_cast<std::size_t>(std::min<std::uint64_t>(*end, n));
  }
  return Value::array(ValueArray(items.begin() + static_cast<std::ptrdiff_t>(s),
                                 items.begin() + static_cast<std::ptrdiff_t>(e)));
}

Result<Value> builtin_contains(std::span<const Value> args) {
  KYM_TRY(string_or_array_arg("contains", args, true));
  if (args[0].is_string()) {
    auto item = string_arg("contains", args, 1, true);
    if (!item) return Unexpected(std::move(item.error()));
    if (item->empty()) return Value::boolean(true);
    const ByteSearcher searcher(*item);
    return Value::boolean(searcher.find(args[0].as_string(), 0) != std::string_view::npos);
  }
  const ValueArray& items = args[0].as_array();
  // The call's charge paid for every value compared (see `builtin_charge`).
  WorkMeter paid = WorkMeter::unlimited();
  const bool found = std::any_of(items.begin(), items.end(), [&](const Value& v) {
    return values_equal_inner(v, args[1], paid);
  });
  return Value::boolean(found);
}

Result<Value> builtin_join(std::span<const Value> args) {
  auto items_arg = array_arg("join", args, 0, true);
  if (!items_arg) return Unexpected(std::move(items_arg.error()));
  auto separator_arg = string_arg("join", args, 1, true);
  if (!separator_arg) return Unexpected(std::move(separator_arg.error()));
  const ValueArray& items = **items_arg;
  const std::string_view separator = *separator_arg;

  std::string out;
  const std::size_t per_item = separator.size() + 10;
  const std::size_t estimate = items.size() > kMaxBuiltinOutputBytes / per_item
                                   ? kMaxBuiltinOutputBytes
                                   : items.size() * per_item;
  out.reserve(std::min(estimate, kMaxBuiltinOutputBytes));
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!items[i].is_string()) {
      return Unexpected(builtin_error("join() requires an array of strings, but found " +
                                      std::string(items[i].kind_name()) + " in array"));
    }
    if (i > 0) out += separator;
    out += items[i].as_string();
    if (out.size() > kMaxBuiltinOutputBytes) {
      return Unexpected(builtin_error("join() output exceeds maximum size of " +
                                      limit_text(kMaxBuiltinOutputBytes) + " bytes"));
    }
  }
  return Value::string(std::move(out));
}

Result<Value> builtin_length(std::span<const Value> args) {
  KYM_TRY(string_or_array_arg("length", args, false));
  if (args[0].is_string())
    return Value::number(static_cast<double>(count_chars(args[0].as_string())));
  return Value::number(static_cast<double>(args[0].as_array().size()));
}

Result<Value> builtin_first(std::span<const Value> args) {
  auto items = array_arg("first", args, 0, false);
  if (!items) return Unexpected(std::move(items.error()));
  return (*items)->empty() ? Value::null() : (*items)->front();
}

Result<Value> builtin_last(std::span<const Value> args) {
  auto items = array_arg("last", args, 0, false);
  if (!items) return Unexpected(std::move(items.error()));
  return (*items)->empty() ? Value::null() : (*items)->back();
}

Result<Value> builtin_reverse(std::span<const Value> args) {
  KYM_TRY(string_or_array_arg("reverse", args, false));
  if (args[0].is_array()) {
    const ValueArray& items = args[0].as_array();
    return Value::array(ValueArray(items.rbegin(), items.rend()));
  }
  const std::string_view text = args[0].as_string();
  std::string out;
  out.reserve(text.size());
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && is_utf8_continuation(text[start])) --start;
    out.append(text, start, end - start);
    end = start;
  }
  return Value::string(std::move(out));
}

Result<Value> builtin_sort(std::span<const Value> args) {
  auto items_arg = array_arg("sort", args, 0, false);
  if (!items_arg) return Unexpected(std::move(items_arg.error()));
  const ValueArray& items = **items_arg;
  if (items.empty()) return Value::array(ValueArray{});

  const Value::Kind kind = items.front().kind();
  if (kind != Value::String && kind != Value::Number) {
    return Unexpected(
        builtin_error("sort() requires an array of strings or numbers, got array of " +
                      std::string(items.front().kind_name())));
  }
  const std::string expected(Value::kind_name(kind));
  for (const Value& item : items) {
    if (item.kind() != kind) {
      return Unexpected(builtin_error("sort() requires a homogeneous array; found " +
                                      std::string(item.kind_name()) + " mixed with " + expected));
    }
    if (kind == Value::Number && !std::isfinite(item.as_number())) {
      return Unexpected(builtin_error("sort() cannot sort non-finite number: " +
                                      shortest_number_text(item.as_number())));
    }
  }
  ValueArray sorted = items;
  if (kind == Value::String) {
    std::stable_sort(sorted.begin(), sorted.end(), [](const Value& a, const Value& b) {
      return a.as_string() < b.as_string();  // char_traits<char> compares as unsigned bytes
    });
  } else {
    // IEEE total order over finite numbers: -0 before 0.
    std::stable_sort(sorted.begin(), sorted.end(), [](const Value& a, const Value& b) {
      const double x = a.as_number(), y = b.as_number();
      if (x != y) return x < y;
      return std::signbit(x) && !std::signbit(y);
    });
  }
  return Value::array(std::move(sorted));
}

/// The key under which `unique` tells items apart. An array's or an
/// object's is its text form, which the call's charge paid for.
std::string unique_key(const Value& value) {
  std::string key;
  switch (value.kind()) {
    case Value::String:
      key = "s:";
      key += value.as_string();
      break;
    case Value::Number:
      key = "n:";
      fmt_shortest_number(value.as_number(), key);
      break;
    case Value::Bool: key = value.as_bool() ? "b:true" : "b:false"; break;
    case Value::Array:
    case Value::Object: {
      key = value.is_array() ? "a:" : "o:";
      WorkMeter paid = WorkMeter::unlimited();
      TextBuilder text(key, key.max_size(), paid, 0);
      static_cast<void>(fmt_value(value, text));
      break;
    }
    case Value::Null: key = "null:"; break;
  }
  return key;
}

Result<Value> builtin_unique(std::span<const Value> args) {
  auto items_arg = array_arg("unique", args, 0, false);
  if (!items_arg) return Unexpected(std::move(items_arg.error()));
  ValueArray result;
  std::unordered_set<std::string> seen;
  for (const Value& item : **items_arg) {
    if (seen.insert(unique_key(item)).second) result.push_back(item);
  }
  return Value::array(std::move(result));
}

Result<Value> builtin_string(std::span<const Value> args) {
  std::string out;
  // The call's charge paid for every value visited (see `builtin_charge`).
  WorkMeter paid = WorkMeter::unlimited();
  TextBuilder text(out, kMaxBuiltinOutputBytes, paid, 0);
  if (!fmt_value(args[0], text)) {
    return Unexpected(builtin_error("string() output exceeds maximum size of " +
                                    limit_text(kMaxBuiltinOutputBytes) + " bytes"));
  }
  return Value::string(std::move(out));
}

Result<Value> builtin_number(std::span<const Value> args) {
  const Value& value = args[0];
  switch (value.kind()) {
    case Value::Number: return value;
    case Value::Bool: return Value::number(value.as_bool() ? 1 : 0);
    case Value::Null: return Value::number(0);
    case Value::Array:
    case Value::Object:
      return Unexpected(builtin_error("number() cannot convert " + std::string(value.kind_name()) +
                                      " to a number"));
    case Value::String: break;
  }
  const std::string_view text = value.as_string();
  const std::optional<double> parsed = parse_number_text(trim_white_space(text));
  if (!parsed) {
    return Unexpected(
        builtin_error("number() cannot convert string '" + std::string(text) + "' to a number"));
  }
  if (!std::isfinite(*parsed)) {
    return Unexpected(
        builtin_error("number() produced a non-finite value from '" + std::string(text) + "'"));
  }
  return Value::number(*parsed);
}

constexpr std::array<Builtin, 18> kBuiltins = {{
    {"upper", builtin_upper, 1, 1},
    {"lower", builtin_lower, 1, 1},
    {"trim", builtin_trim, 1, 1},
    {"replace", builtin_replace, 3, 3},
    {"split", builtin_split, 2, 2},
    {"starts_with", builtin_starts_with, 2, 2},
    {"ends_with", builtin_ends_with, 2, 2},
    {"slice", builtin_slice, 2, 3},
    // An item compared may be an object whose members are each searched for.
    {"contains", builtin_contains, 2, 2, Builtin::Reads::Items, kCompareMemberBytes},
    {"join", builtin_join, 2, 2, Builtin::Reads::Items, 4},
    {"length", builtin_length, 1, 1},
    {"first", builtin_first, 1, 1},
    {"last", builtin_last, 1, 1},
    {"reverse", builtin_reverse, 1, 1},
    {"sort", builtin_sort, 1, 1, Builtin::Reads::SortedItems, 4},
    // A key made, hashed and kept for each item: up to 300 ns for a number.
    {"unique", builtin_unique, 1, 1, Builtin::Reads::Items, 128},
    // A number's text form: about 40 ns.
    {"string", builtin_string, 1, 1, Builtin::Reads::Items, 32},
    {"number", builtin_number, 1, 1},
}};

/// What reading `item` costs besides the weight of an item: the bytes of a
/// text, nothing for an array or an object (walked on its own), one for
/// anything else.
std::uint64_t leaf_bytes(const Value& item) {
  switch (item.kind()) {
    case Value::String: return item.as_string().size();
    case Value::Array:
    case Value::Object: return 0;
    case Value::Number:
    case Value::Bool:
    case Value::Null: return 1;
  }
  return 0;
}

/// Adds to `meter`, as it walks `value`, what a call reads of it: the bytes
/// of the texts inside it plus one for every other item, and `value_bytes`
/// for every item and member inside it, all of it `passes` times; false as
/// soon as the meter refuses. Within one array or object the items' own
/// costs are added up first and handed to the meter before each nested
/// container is walked (the walks that a shared value multiplies) and at
/// the end, so a walk stops within a chunk and one container's own items
/// of where the budget ends.
bool read_within(const Value& value, std::uint64_t value_bytes, std::uint64_t passes,
                 WorkMeter& meter) {
  std::uint64_t bytes = 0;
  const auto item = [&](const Value& inner) {
    if (!inner.is_array() && !inner.is_object()) {
      bytes += leaf_bytes(inner);
      return true;
    }
    const bool read = meter.add(passes * bytes) && read_within(inner, value_bytes, passes, meter);
    bytes = 0;
    return read;
  };
  switch (value.kind()) {
    case Value::Array: {
      const ValueArray& items = value.as_array();
      bytes = items.size() * (1 + value_bytes);
      for (const Value& inner : items) {
        if (!item(inner)) return false;
      }
      break;
    }
    case Value::Object:
      for (const auto& [key, inner] : value.as_object()) {
        bytes += key.size() + 1 + value_bytes;
        if (!item(inner)) return false;
      }
      break;
    case Value::String:
    case Value::Number:
    case Value::Bool:
    case Value::Null: bytes = leaf_bytes(value); break;
  }
  return meter.add(passes * bytes);
}

/// Adds to `meter` what a call of `builtin` reads of `args`, the items of a
/// sorted array once per pass (about log2 of their number), each value inside
/// weighing `value_bytes` more; false as soon as the meter refuses.
bool read_args(const Builtin& builtin, std::span<const Value> args, std::uint64_t value_bytes,
               WorkMeter& meter) {
  if (builtin.reads == Builtin::Reads::Length) {
    // Texts whole, and the length of anything else.
    std::uint64_t bytes = 0;
    for (const Value& arg : args) {
      if (arg.is_string()) {
        bytes += arg.as_string().size();
      } else if (arg.is_array()) {
        bytes += arg.as_array().size();
      } else if (arg.is_object()) {
        bytes += arg.as_object().size();
      } else {
        bytes += 1;
      }
    }
    return meter.add(bytes);
  }
  for (const Value& arg : args) {
    const std::uint64_t passes =
        builtin.reads == Builtin::Reads::SortedItems && arg.is_array()
            ? static_cast<std::uint64_t>(std::bit_width(arg.as_array().size()))
            : 1;
    if (!read_within(arg, value_bytes, passes, meter)) return false;
  }
  return true;
}

}  // namespace

std::span<const Builtin> builtin_table() { return kBuiltins; }

const Builtin* lookup_builtin(std::string_view name) {
  for (const Builtin& row : kBuiltins) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

std::uint64_t builtin_read_bytes(const Builtin& builtin, std::span<const Value> args) {
  WorkMeter reading = WorkMeter::unlimited();
  static_cast<void>(read_args(builtin, args, 0, reading));
  return reading.added();
}

bool builtin_charge(const Builtin& builtin, std::span<const Value> args, WorkMeter& meter) {
  return read_args(builtin, args, builtin.value_bytes, meter);
}

CoreError builtin_type_error(std::string_view name, std::optional<std::string_view> ordinal,
                             std::string_view expected, const Value& got) {
  std::string message(name);
  message += "() requires a ";
  message += expected;
  message += " argument";
  if (ordinal) {
    message += " for ";
    message += *ordinal;
  }
  message += ", got ";
  message += got.kind_name();
  return builtin_error(std::move(message));
}

Result<std::uint64_t> slice_index_arg(const Value& value, std::string_view ordinal) {
  if (!value.is_number()) return Unexpected(builtin_type_error("slice", ordinal, "number", value));
  const double number = value.as_number();
  if (!std::isfinite(number)) {
    return Unexpected(builtin_error("slice() " + std::string(ordinal) +
                                    " argument must be a finite number, got " +
                                    shortest_number_text(number)));
  }
  constexpr double kTwoPow64 = 18446744073709551616.0;
  const double index = std::floor(number > 0 ? number : 0.0);
  if (index > kTwoPow64) {
    return Unexpected(builtin_error("slice() " + std::string(ordinal) +
                                    " argument is too large: " + shortest_number_text(number)));
  }
  if (index >= kTwoPow64) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(index);
}

}  // namespace kym
