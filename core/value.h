// The one runtime value of the template language: its six kinds,
// its text form, truthiness and equality, and the conversion that brings the
// caller's JSON variables in (frontmatter YAML converts in `frontmatter/`).
//
// A value takes 16 bytes. Arrays, objects and texts longer than fit inside
// it are shared immutable records, counted in the record itself: copying a
// `Value` never copies a list, a map or the bytes of a long text, so binding
// a variable in a loop frame, a call frame or the scope of every imported
// module costs O(1) whatever the size of the data. Nothing mutates a record
// once it is built, so the sharing is invisible: a copy behaves exactly as a
// deep copy would.
// Every conversion refuses nesting deeper than `kMaxValueDepth`, so every
// recursive walk over a value (text form, equality, destruction) is bounded
// in depth. In length it is not: a record shared within a value (a list of
// the same list, nested) is walked once per path to it, many more items
// than the value holds. So every walk over items takes a `WorkMeter`, which
// charges the compile's budget as it goes, and every text form grows
// through a `TextBuilder` with a limit: both stop the walk where they refuse.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/budget.h"
#include "core/counted.h"
#include "core/error.h"
#include "core/name_table.h"
#include "core/object_table.h"
#include "core/text.h"
#include "core/text_map.h"

namespace kym {

class Value;

/// What every shared record (a long text, an array's items, an object's
/// entries) begins with: its count of references and how to free it.
/// Records are immutable once made, so the count is the only thing that
/// changes, and it may change on any thread: a record can be released far
/// from where it was made (a result holds values).
struct Record {
  enum class Type : std::uint8_t { Text, OwnedText, Array, Object };
  /// Where the record's memory came from: a block of its own on the heap,
  /// or a `ValueStore`, which frees it with the store.
  enum class Home : std::uint8_t { Heap, Store };
  /// What a store's records are aligned to in its chunks.
  static constexpr std::size_t kChunkUnit = 8;
  /// The count of a store's record: never reaching zero, so that a
  /// reference counted by mistake cannot free it, and never read as one.
  static constexpr std::uint32_t kPinned = std::uint32_t{1} << 31;

  Record(Type type, Home home) noexcept
      : refs(home == Home::Store ? kPinned : 1), type(type), home(home) {}
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  RefCount refs;
  const Type type;
  const Home home;
};

/// Takes a reference to `record`.
inline void retain_record(const Record* record) noexcept { record->refs.add(); }
/// Destroys a record whose last reference went, and frees its memory.
void destroy_record(const Record* record) noexcept;
/// Lets go of a reference to `record`, destroying it with the last one.
inline void release_record(const Record* record) noexcept {
  if (record->refs.drop()) destroy_record(record);
}

/// How `Shared` counts a record.
struct RecordCounting {
  using Object = const Record;
  static void retain(const Record* record) noexcept { retain_record(record); }
  static void release(const Record* record) noexcept { release_record(record); }
};

/// A long text: its bytes follow the record, or lie in a string it owns.
struct TextRecord : Record {
  TextRecord(Type type, Home home, const char* data, std::size_t size) noexcept
      : Record(type, home), data(data), size(size) {}
  std::string_view view() const noexcept { return {data, size}; }

  const char* data;
  std::size_t size;
};

/// A text record owning a string moved into it, whose bytes are not copied.
struct OwnedTextRecord : TextRecord {
  OwnedTextRecord(Home home, std::string&& owned) noexcept
      : TextRecord(Type::OwnedText, home, nullptr, 0), text(std::move(owned)) {
    data = text.data();
    size = text.size();
  }
  std::string text;
};

template <typename T>
struct RecordTraits;

/// A counted reference to the record that holds a `T` (const or not): a
/// text record, an array's items or an object's table. Copies share the
/// record; the last to go destroys it.
template <typename T>
class Shared {
  using Payload = std::remove_const_t<T>;
  using Traits = RecordTraits<Payload>;

 public:
  Shared() noexcept = default;
  Shared(std::nullptr_t) noexcept {}
  /// Takes over one reference to `record` (a record of `T`'s type).
  explicit Shared(const Record* record) noexcept : ref_(Ref::adopt(record)) {}
  template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  Shared(const Shared<U>& other) noexcept : ref_(other.ref_) {}
  template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  Shared(Shared<U>&& other) noexcept : ref_(std::move(other.ref_)) {}

  T* get() const noexcept {
    const Record* const record = ref_.get();
    return record == nullptr ? nullptr : Traits::payload(const_cast<Record*>(record));
  }
  T& operator*() const noexcept { return *get(); }
  T* operator->() const noexcept { return get(); }
  explicit operator bool() const noexcept { return static_cast<bool>(ref_); }
  const Record* record() const noexcept { return ref_.get(); }
  /// Gives up the reference without releasing it.
  const Record* release() noexcept { return ref_.release(); }

 private:
  template <typename>
  friend class Shared;
  using Ref = Counted<RecordCounting>;

  Ref ref_;
};

template <>
struct RecordTraits<TextRecord> {
  static TextRecord* payload(Record* record) noexcept { return static_cast<TextRecord*>(record); }
};

/// An immutable text shared by reference count: copies share one buffer.
/// What a module's rendered text travels as, so that every importer that
/// binds or includes it refers to the one copy. Made from and read as text
/// implicitly, like a `std::string`; a string moved in keeps its bytes.
class SharedString {
 public:
  /// The empty text.
  SharedString() = default;
  SharedString(std::string text);
  SharedString(const char* text) : SharedString(std::string(text)) {}
  explicit SharedString(Shared<const TextRecord> text) noexcept : text_(std::move(text)) {}

  std::string_view str() const noexcept { return text_ ? text_->view() : std::string_view(); }
  operator std::string_view() const noexcept { return str(); }
  std::size_t size() const noexcept { return str().size(); }
  bool empty() const noexcept { return str().empty(); }
  /// The shared record; null for the empty text made by default.
  const Shared<const TextRecord>& record() const noexcept { return text_; }

  friend bool operator==(const SharedString& a, std::string_view b) { return a.str() == b; }

 private:
  Shared<const TextRecord> text_;
};

/// The items of an array value, in order.
using ValueArray = std::vector<Value>;
/// The entries of an object value; keys unique, no order (shown sorted).
using ValueObject = ObjectTable<Value>;
using SharedArray = Shared<const ValueArray>;
using SharedObject = Shared<const ValueObject>;

/// An empty object table sharing one block of memory with its reference
/// count and with room for `capacity` entries: filled with at most that many
/// (and not moved from), then handed to `Value::object`, it costs a single
/// allocation.
Shared<ValueObject> make_object_record(std::size_t capacity);

/// Deepest nesting the conversions accept: a value inside 64 arrays or
/// objects converts, one inside 65 is refused.
inline constexpr std::size_t kMaxValueDepth = 64;

/// A runtime value: string, number (64-bit IEEE), boolean, array, object or
/// null, in 16 bytes. Cheap to copy: a short text is kept inline, anything
/// else lives in a shared record that a copy refers to (and counts, unless
/// the record belongs to a `ValueStore`).
class Value {
 public:
  enum class Kind : std::uint8_t { String, Number, Bool, Array, Object, Null };
  using enum Kind;

  /// Null.
  Value() noexcept : repr_{kNullHead, 0} {}
  Value(const Value& other) noexcept : repr_(other.repr_) {
    if (counted()) retain_record(record());
  }
  Value(Value&& other) noexcept : repr_(other.repr_) { other.repr_ = Repr::of(kNullHead, 0); }
  Value& operator=(const Value& other) noexcept {
    if (other.counted()) retain_record(other.record());
    const Repr old = repr_;
    repr_ = other.repr_;
    drop(old);
    return *this;
  }
  Value& operator=(Value&& other) noexcept {
    if (this != &other) {
      const Repr old = repr_;
      repr_ = other.repr_;
      other.repr_ = Repr::of(kNullHead, 0);
      drop(old);
    }
    return *this;
  }
  ~Value() { drop(repr_); }

  static Value string(std::string text);
  static Value string(const char* text) { return string(std::string_view(text)); }
  static Value string(std::string_view text);
  /// A string value sharing `text`'s bytes.
  static Value string(const SharedString& text);
  static Value number(double x) noexcept {
    return Value(Repr::of(head(Number, 0), std::bit_cast<std::uint64_t>(x)));
  }
  static Value boolean(bool b) noexcept { return Value(Repr::of(head(Bool, 0), b ? 1u : 0u)); }
  static Value array(ValueArray items);
  static Value array(SharedArray items);
  static Value object(ValueObject entries);
  static Value object(SharedObject entries);
  static Value null() noexcept { return Value(); }

  Kind kind() const noexcept { return static_cast<Kind>(repr_.head & 0xff); }
  /// "string", "number", "boolean", "array", "object" or "null".
  std::string_view kind_name() const { return kind_name(kind()); }
  static std::string_view kind_name(Kind kind);

  bool is_string() const noexcept { return kind() == String; }
  bool is_number() const noexcept { return kind() == Number; }
  bool is_bool() const noexcept { return kind() == Bool; }
  bool is_array() const noexcept { return kind() == Array; }
  bool is_object() const noexcept { return kind() == Object; }
  bool is_null() const noexcept { return kind() == Null; }

  /// Payload accessors; each requires the matching kind (a fault otherwise).
  std::string_view as_string() const {
    require(String);
    if ((meta() & kRecordBit) == 0) return {inline_chars(), meta()};
    return static_cast<const TextRecord*>(record())->view();
  }
  /// The text of a string value as a `SharedString` (sharing it when the
  /// value's record is counted).
  SharedString shared_string() const;
  double as_number() const {
    require(Number);
    return std::bit_cast<double>(repr_.tail);
  }
  bool as_bool() const {
    require(Bool);
    return repr_.tail != 0;
  }
  inline const ValueArray& as_array() const;
  inline const ValueObject& as_object() const;
  /// The record of an array or object, shared.
  SharedArray shared_array() const;
  SharedObject shared_object() const;

  /// Bytes that this value alone holds: the texts, lists and maps inside it
  /// that no other value shares (a fresh result counts whole, a copy of a
  /// bound variable nothing). What the compile's budgets charge for a value
  /// computed while rendering.
  std::uint64_t unshared_bytes() const;

  /// Whether destroying this value would free no memory and release no
  /// record: a number, boolean or null, a text kept inline, or a value
  /// referring to a record of a `ValueStore`.
  bool frees_nothing() const noexcept { return !counted(); }

 private:
  friend class ValueStore;

  /// Bits of `meta` (besides an inline text's length, below both).
  static constexpr std::uint8_t kRecordBit = 0x80;   // the payload is a record
  static constexpr std::uint8_t kCountedBit = 0x40;  // ... whose count this value holds

  /// Two words, written whole by whatever makes a value.
  /// `head`: the kind (byte 0), the meta byte (1) and the first 6 bytes of
  /// an inline text (its length in the meta byte); `tail`: the number, the
  /// boolean, the record's address or the rest of an inline text.
  // A plain struct at the alignment of its words, which every compiler moves
  // with instructions that need no more (a vector type with its alignment
  // lowered was moved by some with aligned 16-byte instructions, and a value
  // at 8 mod 16, as in a pair, crashed). It is made in a register as one
  // piece and stored at once, so that a copy made straight after reads it
  // from the one store that wrote it.
  struct Repr {
    std::uint64_t head;
    std::uint64_t tail;

    static Repr of(std::uint64_t head, std::uint64_t tail) noexcept {
      using Words [[gnu::vector_size(16)]] = std::uint64_t;
      const Words words{head, tail};
      Repr repr;
      std::memcpy(&repr, &words, sizeof repr);
      return repr;
    }
  };
  static constexpr std::uint64_t head(Kind kind, std::uint8_t meta) noexcept {
    return static_cast<std::uint64_t>(kind) | std::uint64_t{meta} << 8;
  }
  static constexpr std::uint64_t kNullHead = static_cast<std::uint64_t>(Null);

  explicit Value(Repr repr) noexcept : repr_(repr) {}

  /// A value referring to `record`, counted (taking over one reference) or
  /// a store's.
  static Value of_record(Kind kind, const Record* record, bool counted) noexcept {
    const auto meta = static_cast<std::uint8_t>(kRecordBit | (counted ? kCountedBit : 0));
    return Value(Repr::of(head(kind, meta), reinterpret_cast<std::uintptr_t>(record)));
  }
  /// The words of a string value holding `text` (at most
  /// `kInlineStringBytes`) inline, read without touching a byte past it.
  static Repr inline_repr(std::string_view text) noexcept {
    const ShortTextWords words(text);
    return Repr::of(head(String, static_cast<std::uint8_t>(text.size())) | words.first << 16,
                    words.first >> 48 | words.second << 16);
  }
  static Value inline_text(std::string_view text) noexcept { return Value(inline_repr(text)); }
  std::uint8_t meta() const noexcept { return static_cast<std::uint8_t>(repr_.head >> 8); }
  const char* inline_chars() const noexcept { return reinterpret_cast<const char*>(&repr_) + 2; }
  const Record* record() const noexcept { return reinterpret_cast<const Record*>(repr_.tail); }
  bool counted() const noexcept { return (meta() & kCountedBit) != 0; }
  static void drop(const Repr& repr) noexcept {
    if ((repr.head & std::uint64_t{kCountedBit} << 8) != 0) {
      release_record(reinterpret_cast<const Record*>(repr.tail));
    }
  }
  /// The use count of a counted record; 0 for a store's.
  std::uint32_t use_count() const noexcept { return counted() ? record()->refs.load() : 0; }

  void require(Kind kind) const {
    if (this->kind() != kind) wrong_kind(kind);
  }
  [[noreturn]] void wrong_kind(Kind wanted) const;

  Repr repr_;
};

static_assert(sizeof(Value) == 16 && alignof(Value) == 8);
static_assert(sizeof(ValueObject::value_type) == 32);

/// The record of an array value: its items.
struct ArrayRecord : Record {
  ArrayRecord(Home home, ValueArray&& items) noexcept
      : Record(Type::Array, home), items(std::move(items)) {}
  ValueArray items;
};

/// The record of an object value: its table, whose entries (as many as
/// there was room for) follow the record in the same block.
struct ObjectRecord : Record {
  ObjectRecord(Home home, std::size_t capacity) noexcept
      : Record(Type::Object, home), table(this + 1, capacity) {}
  ObjectRecord(Home home, ValueObject&& entries) noexcept
      : Record(Type::Object, home), table(std::move(entries)) {}
  ValueObject table;
};

template <>
struct RecordTraits<ValueArray> {
  static ValueArray* payload(Record* record) noexcept {
    return &static_cast<ArrayRecord*>(record)->items;
  }
};
template <>
struct RecordTraits<ValueObject> {
  static ValueObject* payload(Record* record) noexcept {
    return &static_cast<ObjectRecord*>(record)->table;
  }
};

inline const ValueArray& Value::as_array() const {
  require(Array);
  return static_cast<const ArrayRecord*>(record())->items;
}
inline const ValueObject& Value::as_object() const {
  require(Object);
  return static_cast<const ObjectRecord*>(record())->table;
}

/// Memory for the values of one call (the caller's variables, say), whose
/// records are not reference counted: a value made here refers to its
/// record without owning it, so copying and dropping such values touches no
/// count, and every record goes at once with the store, most of them without
/// being visited. The store must therefore outlive every value that refers
/// to it, copies included. Only one thread at a time may make values in it.
class ValueStore {
 public:
  ValueStore() = default;
  ValueStore(const ValueStore&) = delete;
  ValueStore& operator=(const ValueStore&) = delete;
  ~ValueStore();

  /// Releases every record made here, as destroying the store does; no
  /// value may refer to them any more.
  void clear() noexcept;

  /// A string value of `text`; a long text is copied into a record here.
  Value string(std::string_view text);
  /// Makes `slot` the value `string(text)` gives.
  void set_string(Value& slot, std::string_view text) {
    if (text.size() > kInlineStringBytes) {
      slot = string(text);
      return;
    }
    // Written in place: a value made apart and then moved would be read
    // back before its stores have landed.
    const Value::Repr old = slot.repr_;
    slot.repr_ = Value::inline_repr(text);
    Value::drop(old);
  }
  /// An array value of `items`, its record here.
  Value array(ValueArray items);
  /// An empty object table here with room for `capacity` entries: fill it
  /// with at most that many, then `object` makes it a value.
  ValueObject& object_table(std::size_t capacity);
  /// An object table here holding copies of the entries of `model`, plain
  /// (`ValueObject::plain_entries`) and with keys all different: set its
  /// values in place, to values that free nothing (as this store's do),
  /// then `object` makes it a value. A short table is not visited when the
  /// store goes. (Inlined: it is made for each of many objects.)
  [[gnu::always_inline]] ValueObject& object_table(std::span<const ValueObject::value_type> model) {
    const std::size_t size = model.size();
    const std::size_t bytes = sizeof(ObjectRecord) + size * sizeof(ValueObject::value_type);
    static_assert(sizeof(ObjectRecord) % Record::kChunkUnit == 0 &&
                  sizeof(ValueObject::value_type) % Record::kChunkUnit == 0);
    if (size > kListedNames || static_cast<std::size_t>(end_ - next_) < bytes) {
      return object_table_slow(model);
    }
    // With its entries beside it, inline keys and values that free nothing,
    // a table without an index needs no destroying.
    auto* const record = ::new (next_) ObjectRecord(Record::Home::Store, size);
    next_ += bytes;
    record->table.copy_plain_entries(model);
    return record->table;
  }
  /// The object value of `table`, one that `object_table` gave.
  Value object(ValueObject& table);

 private:
  /// `object_table(model)` when a new chunk is needed, or for a table
  /// with an index (which the store must destroy).
  ValueObject& object_table_slow(std::span<const ValueObject::value_type> model);

  /// `bytes` aligned for any record.
  void* allocate(std::size_t bytes);

  std::vector<void*> chunks_;
  /// Blocks too large for a chunk, each from the heap.
  std::vector<void*> blocks_;
  /// Records to destroy with the store (those that own memory).
  std::vector<Record*> cleanups_;
  char* next_ = nullptr;
  char* end_ = nullptr;
};

/// What `values_equal` finds.
enum class EqualityOutcome : std::uint8_t { Equal, Unequal, Incomparable };

/// A text form being written: a string that grows to at most `limit` bytes
/// in all, every byte written charged to a `WorkMeter` at `byte_weight`
/// processed bytes before it is written. Every text form grows through one,
/// so it stops at its limit, or once the budget is spent, as it grows,
/// never building first what is then refused.
class TextBuilder {
 public:
  /// `out` is at most `limit` bytes long already.
  TextBuilder(std::string& out, std::size_t limit, WorkMeter& meter, std::uint64_t byte_weight)
      : out_(out), limit_(limit), meter_(meter), byte_weight_(byte_weight) {
    if (out.size() > limit) internal_fault("a text builder begun past its limit");
  }
  TextBuilder(const TextBuilder&) = delete;
  TextBuilder& operator=(const TextBuilder&) = delete;

  /// Appends `text`; false, appending nothing, when the text would pass the
  /// limit (`over_limit` then tells) or the meter refuses.
  [[nodiscard, gnu::always_inline]] bool append(std::string_view text) {
    if (text.size() > limit_ - out_.size()) return refuse_growth();
    if (!meter_.add(byte_weight_ * text.size())) return false;
    out_.append(text);
    return true;
  }
  /// Appends the text of a number as `fmt_number` writes it, as `append` does.
  [[nodiscard]] bool append_number(double x);
  /// Whether an append was refused for the limit.
  bool over_limit() const { return over_limit_; }

 private:
  [[gnu::cold, gnu::noinline]] bool refuse_growth() {
    over_limit_ = true;
    return false;
  }

  std::string& out_;
  std::size_t limit_;
  WorkMeter& meter_;
  std::uint64_t byte_weight_;
  bool over_limit_ = false;
};

/// Appends the text form of `value` (what an interpolation writes); false
/// when `out` refused to grow, the text then cut short.
[[nodiscard]] bool fmt_value(const Value& value, TextBuilder& out);
/// The whole text form of `value`, of any length and charged nowhere: for
/// tests and diagnostics, never for a value a template controls.
std::string fmt_value_unbounded(const Value& value);

/// Appends the text form of a number as `fmt_value` writes it: integral
/// values of magnitude up to 2^63 through a saturating signed 64-bit integer
/// (so -0 is "0"), others in the shortest round-trip digits, no exponent.
void fmt_number(double x, std::string& out);
/// Appends the shortest round-trip text of a number without an exponent, a
/// '-' before every negative value (-0 included); "NaN", "inf", "-inf".
void fmt_shortest_number(double x, std::string& out);
std::string shortest_number_text(double x);

/// The truthiness of a value in conditions.
bool is_truthy(const Value& value);

/// == at the top level: different kinds are Incomparable. What it compares
/// is added to `meter` as it goes, in processed bytes: the bytes of texts
/// and keys, and the weights of values and members (core/budget.h). When
/// the meter refuses, the walk stops there and gives Unequal; the caller
/// settles the meter, which refuses again, and reports the budget.
EqualityOutcome values_equal(const Value& left, const Value& right, WorkMeter& meter);
/// The equality used inside arrays and objects: different kinds are unequal.
bool values_equal_inner(const Value& left, const Value& right, WorkMeter& meter);

/// The error of comparing values of different kinds, located at the line
/// starting at `offset` when it is given and falls on a character boundary
/// inside a non-empty `source`.
CoreError type_mismatch_error_at(std::string_view display_name, const SourceView& source,
                                 std::optional<std::size_t> offset, std::string_view left,
                                 std::string_view right);

/// The error of a value nested deeper than `kMaxValueDepth` allows, as the
/// conversions give it (`kind` is `CoreError::Json` or `CoreError::Yaml`).
CoreError value_nesting_error(CoreError::Kind kind);

/// Converts a JSON value at `depth` (0 for a top-level variable), consuming it.
Result<Value> value_from_json(nlohmann::json&& json, std::size_t depth);
/// Parses JSON text straight into a `Value` (depth 0). Nesting beyond the
/// limit is refused while parsing, so no input can exhaust the stack.
/// Syntax errors become `CoreError::Json` with the parser's description.
Result<Value> value_from_json_text(std::string_view text);

}  // namespace kym
