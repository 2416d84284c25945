// Runtime values: text form, truthiness, equality and the JSON conversion.
#include "core/value.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/budget.h"
#include "core/number_text.h"
#include "core/text.h"

namespace kym {

namespace {

constexpr double kTwoPow63 = 9223372036854775808.0;

}  // namespace

CoreError value_nesting_error(CoreError::Kind kind) {
  return make_error(kind,
                    "value nesting exceeds maximum depth of " + std::to_string(kMaxValueDepth));
}

// ---- Construction ------------------------------------------------------------

Value Value::string(std::string text) {
  if (text.size() <= kInlineStringBytes) return inline_text(text);
  return string(SharedString(std::move(text)));
}

namespace {

constexpr std::size_t kRecordAlign = Record::kChunkUnit;
static_assert(alignof(ObjectRecord) <= kRecordAlign && alignof(ArrayRecord) <= kRecordAlign &&
              alignof(OwnedTextRecord) <= kRecordAlign);

constexpr std::size_t aligned(std::size_t bytes) {
  return (bytes + kRecordAlign - 1) / kRecordAlign * kRecordAlign;
}

/// Memory for a record counted on the heap, a block of its own.
void* heap_record_memory(std::size_t bytes) { return ::operator new(aligned(bytes)); }

/// A text record with `text`'s bytes after it, in `memory`.
TextRecord* text_record_in(void* memory, Record::Home home, std::string_view text) noexcept {
  char* const bytes = static_cast<char*>(memory) + sizeof(TextRecord);
  std::memcpy(bytes, text.data(), text.size());
  return ::new (memory) TextRecord(Record::Type::Text, home, bytes, text.size());
}

}  // namespace

Value Value::string(std::string_view text) {
  if (text.size() <= kInlineStringBytes) return inline_text(text);
  void* const memory = heap_record_memory(sizeof(TextRecord) + text.size());
  return of_record(String, text_record_in(memory, Record::Home::Heap, text), true);
}

Value Value::string(const SharedString& text) {
  const Record* const record = text.record().record();
  if (record == nullptr) return inline_text({});
  retain_record(record);
  return of_record(String, record, true);
}

SharedString Value::shared_string() const {
  const std::string_view text = as_string();
  if (!counted()) return SharedString(std::string(text));
  retain_record(record());
  return SharedString(Shared<const TextRecord>(record()));
}

SharedArray Value::shared_array() const {
  require(Array);
  retain_record(record());
  return SharedArray(record());
}

SharedObject Value::shared_object() const {
  require(Object);
  retain_record(record());
  return SharedObject(record());
}

std::uint64_t Value::unshared_bytes() const {
  switch (kind()) {
    case String: {
      const std::string_view text = as_string();
      if ((meta() & kRecordBit) == 0) return text.size();
      return use_count() == 1 ? text.size() : 0;
    }
    case Array: {
      if (use_count() != 1) return 0;
      const ValueArray& items = as_array();
      std::uint64_t bytes = items.size() * sizeof(Value);
      for (const Value& item : items) bytes += item.unshared_bytes();
      return bytes;
    }
    case Object: {
      if (use_count() != 1) return 0;
      std::uint64_t bytes = 0;
      for (const auto& [key, item] : as_object()) {
        bytes += key.size() + sizeof(ValueObject::value_type) + item.unshared_bytes();
      }
      return bytes;
    }
    case Number:
    case Bool:
    case Null: return 0;
  }
  return 0;
}

// ---- Records ----------------------------------------------------------------------

void destroy_record(const Record* record) noexcept {
  auto* const mutable_record = const_cast<Record*>(record);
  const Record::Home home = record->home;
  switch (record->type) {
    case Record::Type::Text: static_cast<TextRecord*>(mutable_record)->~TextRecord(); break;
    case Record::Type::OwnedText:
      static_cast<OwnedTextRecord*>(mutable_record)->~OwnedTextRecord();
      break;
    case Record::Type::Array: static_cast<ArrayRecord*>(mutable_record)->~ArrayRecord(); break;
    case Record::Type::Object: static_cast<ObjectRecord*>(mutable_record)->~ObjectRecord(); break;
  }
  // A store's record goes with its store.
  if (home == Record::Home::Heap) ::operator delete(mutable_record);
}

namespace {

/// Bytes of an object record with room for `capacity` entries.
std::size_t object_record_bytes(std::size_t capacity) {
  constexpr std::size_t kMaxEntries = (std::size_t{1} << 31) - 1;
  if (capacity > kMaxEntries) throw std::bad_alloc();
  return sizeof(ObjectRecord) + capacity * sizeof(ValueObject::value_type);
}

}  // namespace

SharedString::SharedString(std::string text) {
  void* const memory = heap_record_memory(sizeof(OwnedTextRecord));
  text_ =
      Shared<const TextRecord>(::new (memory) OwnedTextRecord(Record::Home::Heap, std::move(text)));
}

Shared<ValueObject> make_object_record(std::size_t capacity) {
  void* const memory = heap_record_memory(object_record_bytes(capacity));
  return Shared<ValueObject>(::new (memory) ObjectRecord(Record::Home::Heap, capacity));
}

Value Value::array(ValueArray items) {
  void* const memory = heap_record_memory(sizeof(ArrayRecord));
  return of_record(Array, ::new (memory) ArrayRecord(Record::Home::Heap, std::move(items)), true);
}

Value Value::array(SharedArray items) {
  if (!items) return array(ValueArray());
  return of_record(Array, items.release(), true);
}

Value Value::object(ValueObject entries) {
  constexpr Record::Home kHeap = Record::Home::Heap;
  // A short table moves into room beside its record, one block for both;
  // a long one keeps its entries and index where they are.
  if (entries.size() <= kListedNames) {
    void* const memory = heap_record_memory(object_record_bytes(entries.size()));
    auto* const record = ::new (memory) ObjectRecord(kHeap, entries.size());
    record->table.take_entries(entries);
    return of_record(Object, record, true);
  }
  void* const memory = heap_record_memory(sizeof(ObjectRecord));
  return of_record(Object, ::new (memory) ObjectRecord(kHeap, std::move(entries)), true);
}

Value Value::object(SharedObject entries) {
  if (!entries) return object(ValueObject());
  return of_record(Object, entries.release(), true);
}

// ---- Stores -----------------------------------------------------------------------

namespace {

template <typename T>
[[gnu::noinline]] void grow(std::vector<T>& list) {
  list.reserve(std::max<std::size_t>(16, list.capacity() * 2));
}

/// Makes room for one more item, growing the list geometrically.
template <typename T>
void reserve_one(std::vector<T>& list) {
  if (list.size() == list.capacity()) grow(list);
}

constexpr Record::Home kInStore = Record::Home::Store;

/// Bytes of a store's chunk; records above a quarter of it get blocks of
/// their own.
constexpr std::size_t kChunkBytes = std::size_t{64} << 10;

/// Chunks given back by stores, kept for the next stores up to
/// `kMaxCachedChunks`: a large input converted again and again (the
/// caller's variables of each call) then reuses the same memory rather than
/// having the heap hand it back to the system and take it anew (a page
/// fault per page) each time.
class ChunkCache {
 public:
  static constexpr std::size_t kMaxCachedChunks = 512;

  void* take() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (!chunks_.empty()) {
        void* chunk = chunks_.back();
        chunks_.pop_back();
        return chunk;
      }
    }
    return ::operator new(kChunkBytes);
  }
  void give(void* chunk) noexcept {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (chunks_.size() < kMaxCachedChunks) {
        chunks_.push_back(chunk);
        return;
      }
    }
    ::operator delete(chunk);
  }

  /// The one cache, never destroyed: a store may go at any time before the
  /// process ends.
  static ChunkCache& instance() {
    static ChunkCache* const cache = new ChunkCache();
    return *cache;
  }

 private:
  ChunkCache() { chunks_.reserve(kMaxCachedChunks); }
  std::mutex mutex_;
  std::vector<void*> chunks_;
};

}  // namespace

ValueStore::~ValueStore() { clear(); }

void ValueStore::clear() noexcept {
  for (auto record = cleanups_.rbegin(); record != cleanups_.rend(); ++record) {
    destroy_record(*record);
  }
  cleanups_.clear();
  for (void* block : blocks_) ::operator delete(block);
  blocks_.clear();
  for (void* chunk : chunks_) ChunkCache::instance().give(chunk);
  chunks_.clear();
  next_ = nullptr;
  end_ = nullptr;
}

void* ValueStore::allocate(std::size_t bytes) {
  bytes = aligned(bytes);
  if (bytes > kChunkBytes / 4) {
    reserve_one(blocks_);
    void* block = ::operator new(bytes);
    blocks_.push_back(block);
    return block;
  }
  if (static_cast<std::size_t>(end_ - next_) < bytes) {
    reserve_one(chunks_);
    void* chunk = ChunkCache::instance().take();
    chunks_.push_back(chunk);
    next_ = static_cast<char*>(chunk);
    end_ = next_ + kChunkBytes;
  }
  char* const block = next_;
  next_ += bytes;
  return block;
}

Value ValueStore::string(std::string_view text) {
  if (text.size() <= kInlineStringBytes) return Value::inline_text(text);
  // The bytes follow the record; nothing in it needs destroying.
  void* const memory = allocate(sizeof(TextRecord) + text.size());
  return Value::of_record(Value::String, text_record_in(memory, kInStore, text), false);
}

Value ValueStore::array(ValueArray items) {
  // The slot is taken first, so that a record once made is always destroyed.
  reserve_one(cleanups_);
  auto* const record =
      ::new (allocate(sizeof(ArrayRecord))) ArrayRecord(kInStore, std::move(items));
  cleanups_.push_back(record);
  return Value::of_record(Value::Array, record, false);
}

ValueObject& ValueStore::object_table(std::size_t capacity) {
  reserve_one(cleanups_);
  // The table and its entries in one block.
  auto* const record =
      ::new (allocate(object_record_bytes(capacity))) ObjectRecord(kInStore, capacity);
  cleanups_.push_back(record);
  return record->table;
}

ValueObject& ValueStore::object_table_slow(std::span<const ValueObject::value_type> model) {
  const std::size_t size = model.size();
  // With its entries beside it, inline keys and values that free nothing,
  // a table without an index needs no destroying.
  const bool indexed = size > kListedNames;
  if (indexed) reserve_one(cleanups_);
  auto* const record = ::new (allocate(object_record_bytes(size))) ObjectRecord(kInStore, size);
  if (indexed) cleanups_.push_back(record);
  record->table.copy_plain_entries(model);
  return record->table;
}

namespace {

/// The record that holds `table`, a table of an object record.
/// The table follows the record's header directly.
ObjectRecord* record_of(ValueObject& table) noexcept {
  static_assert(sizeof(Record) % alignof(ValueObject) == 0);
  return static_cast<ObjectRecord*>(
      reinterpret_cast<Record*>(reinterpret_cast<char*>(&table) - sizeof(Record)));
}

}  // namespace

Value ValueStore::object(ValueObject& table) {
  ObjectRecord* const record = record_of(table);
  // Most tables (a few short keys, values that free nothing) need not be
  // visited when the store goes.
  if (!cleanups_.empty() && cleanups_.back() == record && table.frees_nothing()) {
    cleanups_.pop_back();
  }
  return Value::of_record(Value::Object, record, false);
}

void Value::wrong_kind(Kind wanted) const {
  internal_fault("a " + std::string(kind_name()) + " value read as " +
                 std::string(kind_name(wanted)));
}

std::string_view Value::kind_name(Kind kind) {
  switch (kind) {
    case String: return "string";
    case Number: return "number";
    case Bool: return "boolean";
    case Array: return "array";
    case Object: return "object";
    case Null: return "null";
  }
  return "null";
}

// ---- Text form ---------------------------------------------------------------

namespace {

constexpr std::array<double, 18> kPowersOfTen = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,
                                                 1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                                 1e12, 1e13, 1e14, 1e15, 1e16, 1e17};

/// Appends the shortest round-trip fixed text of `x`, as `std::to_chars`
/// writes it, for the common case of a value with a fractional part whose
/// text has few digits; false (nothing appended) for any other value.
///
/// The decimals that read back as `x` are those in the interval of reals
/// that round to `x`, whose half-width is half an ulp. At the most
/// fractional digits `k` for which ulp * 10^k < 1/4, that interval scaled by
/// 10^k is narrower than 1/4, so it holds at most one integer `d`; and
/// rounding the computed x * 10^k (off by at most an ulp of x, scaled) to the
/// nearest integer finds it when it exists. Dividing `d` by 10^k (both exact)
/// rounds like reading the decimal back, so comparing the quotient with `x`
/// tells whether `d` is that integer. A shorter decimal that reads back as
/// `x` is the same number, so it shows as trailing zeros of `d`: stripping
/// them gives the shortest text, which is unique at its length.
bool append_short_fraction(double x, std::string& out) {
  const auto bits = std::bit_cast<std::uint64_t>(x);
  const auto biased_exponent = static_cast<int>((bits >> 52) & 0x7ff);
  // Subnormals, infinities and NaN, and every value below 2^-1000, are left
  // to the general conversion (the ulp below stays a normal number).
  if (biased_exponent < 75 || biased_exponent == 0x7ff) return false;
  const int exponent = biased_exponent - 1075;  // the ulp of x is 2^exponent
  if (exponent >= 0) return false;              // an integer
  const std::uint64_t significand =
      (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
  if (exponent > -53 && (significand & ((std::uint64_t{1} << -exponent) - 1)) == 0) {
    return false;  // an integer
  }
  const double ulp = std::bit_cast<double>(static_cast<std::uint64_t>(biased_exponent - 52) << 52);
  // The most digits with ulp * 10^digits < 1/4: about log10(2) * -exponent
  // - log10(4), estimated and then settled against the table.
  const std::size_t most = kPowersOfTen.size() - 1;
  const int estimate = ((-exponent * 78913) >> 18) - 1;
  std::size_t digits = std::min<std::size_t>(most, static_cast<std::size_t>(std::max(estimate, 0)));
  while (digits < most && ulp * kPowersOfTen[digits + 1] < 0.25) ++digits;
  while (digits > 0 && ulp * kPowersOfTen[digits] >= 0.25) --digits;
  if (digits == 0) return false;

  // Below 2^51, so adding and removing 2^52 rounds it to the nearest integer.
  const double magnitude = std::fabs(x);
  const double scaled = magnitude * kPowersOfTen[digits];
  const double nearest = (scaled + 0x1p52) - 0x1p52;
  if (nearest / kPowersOfTen[digits] != magnitude) return false;

  // `x` has a fractional part, so fewer than `digits` (at most 17) zeros end
  // `decimal`; these steps strip any count up to 31, dividing by constants.
  auto decimal = static_cast<std::uint64_t>(nearest);
  if (decimal % 10000000000000000ULL == 0) {
    decimal /= 10000000000000000ULL;
    digits -= 16;
  }
  if (decimal % 100000000 == 0) {
    decimal /= 100000000;
    digits -= 8;
  }
  if (decimal % 10000 == 0) {
    decimal /= 10000;
    digits -= 4;
  }
  if (decimal % 100 == 0) {
    decimal /= 100;
    digits -= 2;
  }
  if (decimal % 10 == 0) {
    decimal /= 10;
    digits -= 1;
  }

  // The digits of `decimal`, then the point put `digits` places from the end.
  char text[24];
  char* const text_end = text + sizeof text;
  char* first = text_end;
  do {
    *--first = static_cast<char>('0' + decimal % 10);
    decimal /= 10;
  } while (decimal != 0);
  const auto length = static_cast<std::size_t>(text_end - first);
  char buffer[48];
  char* end = buffer;
  if (x < 0) *end++ = '-';
  if (length > digits) {
    end = std::copy(first, text_end - digits, end);
  } else {
    *end++ = '0';
  }
  *end++ = '.';
  if (digits > length) end = std::fill_n(end, digits - length, '0');
  end = std::copy(text_end - std::min(digits, length), text_end, end);
  out.append(buffer, end);
  return true;
}

/// Appends the shortest round-trip fixed text of `x` when it has at most six
/// fractional digits and a magnitude below 2^31, which is what most numbers
/// shown look like (counts, prices, ratios); false (nothing appended)
/// otherwise. Integers are written with their sign, -0 as "-0".
bool append_short_decimal(double x, std::string& out) {
  char buffer[kCommonNumberBytes];
  char* const end = buffer + sizeof buffer;
  const char* const first = short_decimal_text(x, end, 0);
  if (first == nullptr) return false;
  out.append(first, static_cast<std::size_t>(end - first));
  return true;
}

/// Appends the shortest round-trip digits of a finite `x`, without an
/// exponent: zeros appended, or a leading zero and point, as the magnitude
/// needs. The library's fixed conversion is not used for this: above 2^53
/// it writes the exact binary value (2^64 as 18446744073709551616) where
/// the shortest digits read back just as well (18446744073709552000).
void append_shortest_digits(double x, std::string& out) {
  const ShortestDigits shortest = shortest_digits(x);
  const std::string_view digits = shortest.text();
  const auto count = static_cast<int>(shortest.count);
  const int point = shortest.point;
  if (shortest.negative) out += '-';
  if (point >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
  } else if (point > 0) {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  }
}

}  // namespace

void fmt_shortest_number(double x, std::string& out) {
  if (append_short_decimal(x, out) || append_short_fraction(x, out)) return;
  if (std::isnan(x)) {
    out += "NaN";
    return;
  }
  if (std::isinf(x)) {
    out += x < 0 ? "-inf" : "inf";
    return;
  }
  append_shortest_digits(x, out);
}

std::string shortest_number_text(double x) {
  std::string out;
  fmt_shortest_number(x, out);
  return out;
}

void fmt_number(double x, std::string& out) {
  char buffer[kCommonNumberBytes];
  char* const end = buffer + sizeof buffer;
  if (const char* first = common_number_text(x, end)) {
    out.append(first, static_cast<std::size_t>(end - first));
    return;
  }
  if (std::isfinite(x) && x - std::trunc(x) == 0 && std::fabs(x) <= kTwoPow63) {
    std::int64_t integer = 0;
    if (x >= kTwoPow63) {
      integer = std::numeric_limits<std::int64_t>::max();
    } else if (x <= -kTwoPow63) {
      integer = std::numeric_limits<std::int64_t>::min();
    } else {
      integer = static_cast<std::int64_t>(x);
    }
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, integer);
    out.append(buffer, result.ptr);
    return;
  }
  fmt_shortest_number(x, out);
}

namespace {

/// Most bytes `fmt_number` writes: the digits of the largest finite
/// magnitude or of the smallest subnormal, a sign and a point.
constexpr std::size_t kMaxNumberTextBytes = 400;

}  // namespace

bool TextBuilder::append_number(double x) {
  if (limit_ - out_.size() < kMaxNumberTextBytes) {
    std::string digits;
    fmt_number(x, digits);
    return append(digits);
  }
  // The room is there: written in place, then charged.
  const std::size_t before = out_.size();
  fmt_number(x, out_);
  return meter_.add(byte_weight_ * (out_.size() - before));
}

bool fmt_value(const Value& value, TextBuilder& out) {
  switch (value.kind()) {
    case Value::String: return out.append(value.as_string());
    case Value::Number: return out.append_number(value.as_number());
    case Value::Bool: return out.append(value.as_bool() ? "true" : "false");
    case Value::Array: {
      bool first = true;
      for (const Value& item : value.as_array()) {
        if (!first && !out.append(", ")) return false;
        first = false;
        if (!fmt_value(item, out)) return false;
      }
      return true;
    }
    case Value::Object: {
      const ValueObject& object = value.as_object();
      std::vector<const ValueObject::value_type*> entries;
      entries.reserve(object.size());
      for (const auto& entry : object) entries.push_back(&entry);
      std::sort(entries.begin(), entries.end(),
                [](const auto* a, const auto* b) { return a->first < b->first; });
      bool first = true;
      for (const auto* entry : entries) {
        if ((!first && !out.append(", ")) || !out.append(entry->first) || !out.append(": ") ||
            !fmt_value(entry->second, out)) {
          return false;
        }
        first = false;
      }
      return true;
    }
    case Value::Null: return true;
  }
  return true;
}

std::string fmt_value_unbounded(const Value& value) {
  std::string out;
  WorkMeter uncharged = WorkMeter::unlimited();
  TextBuilder builder(out, out.max_size(), uncharged, 0);
  static_cast<void>(fmt_value(value, builder));
  return out;
}

// ---- Truthiness and equality ---------------------------------------------------

bool is_truthy(const Value& value) {
  switch (value.kind()) {
    case Value::String: return !value.as_string().empty();
    case Value::Number: return value.as_number() != 0 && !std::isnan(value.as_number());
    case Value::Bool: return value.as_bool();
    case Value::Array: return !value.as_array().empty();
    case Value::Object: return !value.as_object().empty();
    case Value::Null: return false;
  }
  return false;
}

bool values_equal_inner(const Value& left, const Value& right, WorkMeter& meter) {
  if (!meter.add(kCompareValueBytes)) return false;
  if (left.kind() != right.kind()) return false;
  switch (left.kind()) {
    case Value::String: {
      const std::string_view a = left.as_string();
      const std::string_view b = right.as_string();
      if (a.size() != b.size()) return false;
      return meter.add(a.size()) && a == b;
    }
    case Value::Number: return left.as_number() == right.as_number();
    case Value::Bool: return left.as_bool() == right.as_bool();
    case Value::Null: return true;
    case Value::Array: {
      const ValueArray& a = left.as_array();
      const ValueArray& b = right.as_array();
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!values_equal_inner(a[i], b[i], meter)) return false;
      }
      return true;
    }
    case Value::Object: {
      const ValueObject& a = left.as_object();
      const ValueObject& b = right.as_object();
      if (a.size() != b.size()) return false;
      for (const auto& [key, item] : a) {
        if (!meter.add(kCompareMemberBytes + key.size())) return false;
        const auto found = b.find(key);
        if (found == b.end() || !values_equal_inner(item, found->second, meter)) return false;
      }
      return true;
    }
  }
  return false;
}

EqualityOutcome values_equal(const Value& left, const Value& right, WorkMeter& meter) {
  if (left.kind() != right.kind()) return EqualityOutcome::Incomparable;
  return values_equal_inner(left, right, meter) ? EqualityOutcome::Equal : EqualityOutcome::Unequal;
}

CoreError type_mismatch_error_at(std::string_view display_name, const SourceView& source,
                                 std::optional<std::size_t> offset, std::string_view left,
                                 std::string_view right) {
  CoreError error = type_mismatch_error(left, right);
  if (!offset || source.empty() || *offset > source.size() || !is_char_boundary(source, *offset)) {
    return error;
  }
  const std::size_t line_end = source.find('\n', *offset);
  const std::size_t end = line_end == std::string_view::npos ? source.size() : line_end;
  ErrorLocation location = locate_span(display_name, source, *offset, end - *offset);
  error.span = location.span;
  error.source = std::move(location.source);
  return error;
}

// ---- JSON --------------------------------------------------------------------

Result<Value> value_from_json(nlohmann::json&& json, std::size_t depth) {
  if (depth > kMaxValueDepth) return Unexpected(value_nesting_error(CoreError::Json));
  using Type = nlohmann::json::value_t;
  switch (json.type()) {
    case Type::null:
    case Type::discarded: return Value::null();
    case Type::boolean: return Value::boolean(json.get<bool>());
    case Type::number_unsigned:
      return Value::number(static_cast<double>(json.get<std::uint64_t>()));
    case Type::number_integer: return Value::number(static_cast<double>(json.get<std::int64_t>()));
    case Type::number_float: return Value::number(json.get<double>());
    case Type::string: return Value::string(std::move(json.get_ref<std::string&>()));
    case Type::binary: return Value::null();
    case Type::array: {
      ValueArray items;
      items.reserve(json.size());
      for (auto& item : json) {
        Result<Value> converted = value_from_json(std::move(item), depth + 1);
        if (!converted) return Unexpected(std::move(converted.error()));
        items.push_back(std::move(*converted));
      }
      return Value::array(std::move(items));
    }
    case Type::object: {
      Shared<ValueObject> entries = make_object_record(json.size());
      for (auto& [key, item] : json.items()) {
        Result<Value> converted = value_from_json(std::move(item), depth + 1);
        if (!converted) return Unexpected(std::move(converted.error()));
        entries->insert_or_assign(key, std::move(*converted));
      }
      return Value::object(SharedObject(std::move(entries)));
    }
  }
  return Value::null();
}

namespace {

// Builds a `Value` from SAX events. The open containers are an explicit stack,
// and a value that would sit deeper than the limit stops the parse at once.
class JsonValueBuilder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return add(Value::null()); }
  bool boolean(bool b) override { return add(Value::boolean(b)); }
  bool number_integer(number_integer_t x) override {
    return add(Value::number(static_cast<double>(x)));
  }
  bool number_unsigned(number_unsigned_t x) override {
    return add(Value::number(static_cast<double>(x)));
  }
  bool number_float(number_float_t x, const string_t&) override { return add(Value::number(x)); }
  bool string(string_t& text) override { return add(Value::string(std::move(text))); }
  bool binary(binary_t&) override { return add(Value::null()); }

  bool start_object(std::size_t) override {
    if (!room_for_value()) return false;
    stack_.push_back(Open{ValueArray{}, ValueObject{}, {}, true});
    return true;
  }
  bool key(string_t& key) override {
    stack_.back().key = std::move(key);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    if (!room_for_value()) return false;
    stack_.push_back(Open{ValueArray{}, ValueObject{}, {}, false});
    return true;
  }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    std::string_view what = ex.what();
    // Drop the library's "[json.exception.parse_error.NNN] " prefix.
    if (!what.empty() && what.front() == '[') {
      const std::size_t close = what.find("] ");
      if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    error_ = make_error(CoreError::Json, std::string(what));
    return false;
  }

  Result<Value> finish(bool parsed) {
    if (error_) return Unexpected(std::move(*error_));
    if (!parsed || !result_) return Unexpected(make_error(CoreError::Json, "invalid JSON text"));
    return std::move(*result_);
  }

 private:
  struct Open {
    ValueArray items;
    ValueObject entries;
    std::string key;
    bool is_object;
  };

  bool room_for_value() {
    if (stack_.size() <= kMaxValueDepth) return true;
    error_ = value_nesting_error(CoreError::Json);
    return false;
  }

  bool add(Value value) {
    if (!room_for_value()) return false;
    if (stack_.empty()) {
      result_ = std::move(value);
    } else if (Open& open = stack_.back(); open.is_object) {
      open.entries.insert_or_assign(std::move(open.key), std::move(value));
      open.key.clear();
    } else {
      open.items.push_back(std::move(value));
    }
    return true;
  }

  bool close() {
    Open open = std::move(stack_.back());
    stack_.pop_back();
    // The container was admitted at its own depth when it opened.
    Value value = open.is_object ? Value::object(std::move(open.entries))
                                 : Value::array(std::move(open.items));
    if (stack_.empty()) {
      result_ = std::move(value);
    } else if (Open& parent = stack_.back(); parent.is_object) {
      parent.entries.insert_or_assign(std::move(parent.key), std::move(value));
      parent.key.clear();
    } else {
      parent.items.push_back(std::move(value));
    }
    return true;
  }

  std::vector<Open> stack_;
  std::optional<Value> result_;
  std::optional<CoreError> error_;
};

}  // namespace

Result<Value> value_from_json_text(std::string_view text) {
  JsonValueBuilder builder;
  const bool parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
  return builder.finish(parsed);
}

}  // namespace kym
