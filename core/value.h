// The one runtime value of the template language: its six kinds,
// its text form, truthiness and equality, and the two conversions that bring
// outside data in (JSON for the caller's variables, YAML for frontmatter).
//
// Arrays, objects and texts longer than a string's inline buffer are shared
// immutable records: copying a `Value` never copies a list, a map or the
// bytes of a long text, so binding a variable in a loop frame, a call frame
// or the scope of every imported module costs O(1) whatever the size of the
// data. Nothing mutates a record once it is built, so the sharing is
// invisible: a copy behaves exactly as a deep copy would.
// Both conversions refuse nesting deeper than `kMaxValueDepth`, so every
// recursive walk over a value (text form, equality, destruction) is bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "core/text.h"
#include "core/text_map.h"

namespace kym {

class Value;
struct YamlValue;

/// Memory set aside for a table's entries beside the table itself: `bytes`
/// at `*block`, read when the table is constructed (see `make_object_record`).
struct TableStorage {
  void* const* block;
  std::size_t bytes;
};

/// The allocator of a table's entries. Its first block may be memory set
/// aside beside the table, which it hands out once and never frees; every
/// other block comes from the heap. A copy of a table starts without it.
template <typename U>
class TableAllocator {
 public:
  using value_type = U;
  using propagate_on_container_copy_assignment = std::false_type;
  using propagate_on_container_move_assignment = std::false_type;
  using propagate_on_container_swap = std::false_type;
  using is_always_equal = std::false_type;

  TableAllocator() noexcept = default;
  TableAllocator(void* reserved, std::size_t bytes) noexcept
      : reserved_(reserved), reserved_bytes_(bytes) {}
  template <typename V>
  TableAllocator(const TableAllocator<V>& other) noexcept
      : reserved_(other.reserved_), reserved_bytes_(other.reserved_bytes_) {}

  TableAllocator select_on_container_copy_construction() const noexcept { return {}; }

  U* allocate(std::size_t count) {
    if (count <= reserved_bytes_ / sizeof(U)) {
      reserved_bytes_ = 0;  // handed out once only
      return static_cast<U*>(reserved_);
    }
    return std::allocator<U>().allocate(count);
  }
  void deallocate(U* block, std::size_t count) noexcept {
    if (block != reserved_) std::allocator<U>().deallocate(block, count);
  }
  /// Whether this allocator can hand out memory that is not the heap's.
  bool has_reserved() const noexcept { return reserved_ != nullptr; }
  /// Whether `block` is the memory set aside rather than the heap's.
  bool is_reserved(const void* block) const noexcept {
    return block != nullptr && block == reserved_;
  }

  friend bool operator==(const TableAllocator& a, const TableAllocator& b) noexcept {
    return a.reserved_ == b.reserved_;
  }

 private:
  template <typename V>
  friend class TableAllocator;
  void* reserved_ = nullptr;
  std::size_t reserved_bytes_ = 0;
};

/// Whether the bytes of `text` lie inside the string object itself (a short
/// text in its inline buffer), so that destroying it frees nothing.
inline bool text_in_place(const std::string& text) noexcept {
  const auto bytes = reinterpret_cast<std::uintptr_t>(text.data());
  const auto object = reinterpret_cast<std::uintptr_t>(&text);
  return bytes >= object && bytes < object + sizeof text;
}

/// A map keyed by text, kept as one flat list in insertion order. A few
/// entries are searched linearly (no hashing, no node per entry, one block
/// of memory); past `kLinearEntries` a hash index over the keys keeps every
/// lookup constant-time. Keys are unique; iteration follows insertion order,
/// which callers must not rely on for anything shown (they sort).
template <typename T>
class TextTable {
  using Entries = std::vector<std::pair<std::string, T>, TableAllocator<std::pair<std::string, T>>>;

 public:
  using key_type = std::string;
  using mapped_type = T;
  using value_type = std::pair<std::string, T>;
  using const_iterator = typename Entries::const_iterator;
  using iterator = const_iterator;
  /// Most entries searched without the hash index.
  static constexpr std::size_t kLinearEntries = 8;

  TextTable() = default;
  /// The entries in order; of entries with the same key the first is kept.
  TextTable(std::initializer_list<value_type> entries) {
    reserve(entries.size());
    for (const value_type& entry : entries) emplace(entry.first, entry.second);
  }
  /// An empty table whose entries, as many as fit, go into `storage`; that
  /// memory must outlive the table.
  explicit TextTable(TableStorage storage)
      : entries_(TableAllocator<value_type>(*storage.block, storage.bytes)) {
    entries_.reserve(storage.bytes / sizeof(value_type));
  }
  TextTable(const TextTable& other) : entries_(other.entries_) { reindex(); }
  TextTable& operator=(const TextTable& other) {
    if (this != &other) {
      entries_ = other.entries_;
      reindex();
    }
    return *this;
  }
  // The index refers to keys inside the list's buffer, which a move keeps.
  // Entries in memory set aside beside the other table are moved one by one
  // into a buffer of this table's instead; that allocates, so a table built
  // in such memory (a shared record's) is not meant to be moved from.
  TextTable(TextTable&& other) noexcept {
    if (other.entries_.get_allocator().has_reserved()) {
      take_entries(other);
    } else {
      entries_ = std::move(other.entries_);
      index_ = std::move(other.index_);
    }
  }
  TextTable& operator=(TextTable&& other) noexcept {
    if (this == &other) return *this;
    if (other.entries_.get_allocator().has_reserved() || entries_.get_allocator().has_reserved()) {
      take_entries(other);
    } else {
      entries_ = std::move(other.entries_);
      index_ = std::move(other.index_);
    }
    return *this;
  }
  ~TextTable() = default;

  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  /// The entry of `key`, or `end()`.
  const_iterator find(std::string_view key) const {
    const value_type* entry = locate(key);
    return entry ? entries_.begin() + (entry - entries_.data()) : entries_.end();
  }
  /// The value of `key`, or null.
  const T* find_value(std::string_view key) const {
    const value_type* entry = locate(key);
    return entry ? &entry->second : nullptr;
  }
  bool contains(std::string_view key) const { return locate(key) != nullptr; }
  /// The value of `key`; throws `std::out_of_range` when there is none.
  const T& at(std::string_view key) const {
    if (const T* found = find_value(key)) return *found;
    throw std::out_of_range("TextTable::at: no such key");
  }

  /// The value of the entry at `position` in insertion order, to be set
  /// while the table is being filled.
  T& value_at(std::size_t position) { return entries_[position].second; }

  /// Adds `key` unless present; true when added.
  template <typename Key, typename Mapped>
  std::pair<const_iterator, bool> emplace(Key&& key, Mapped&& value) {
    if (const value_type* entry = locate(key)) {
      return {entries_.begin() + (entry - entries_.data()), false};
    }
    append(std::forward<Key>(key), std::forward<Mapped>(value));
    return {std::prev(entries_.end()), true};
  }
  /// Binds `key`, replacing its value if present; true when added.
  template <typename Key, typename Mapped>
  std::pair<const_iterator, bool> insert_or_assign(Key&& key, Mapped&& value) {
    if (const value_type* entry = locate(key)) {
      const auto at = entry - entries_.data();
      entries_[static_cast<std::size_t>(at)].second = std::forward<Mapped>(value);
      return {entries_.begin() + at, false};
    }
    append(std::forward<Key>(key), std::forward<Mapped>(value));
    return {std::prev(entries_.end()), true};
  }

  void reserve(std::size_t count) {
    const value_type* before = entries_.data();
    entries_.reserve(count);
    if (entries_.data() != before) reindex();
  }
  /// Whether destroying the table would free no memory: it has no index,
  /// its entries lie in memory set aside for it (or there are none) and
  /// each key and value `frees_nothing` either.
  bool frees_nothing() const noexcept {
    if (index_ ||
        (entries_.capacity() > 0 && !entries_.get_allocator().is_reserved(entries_.data()))) {
      return false;
    }
    for (const value_type& entry : entries_) {
      if (!text_in_place(entry.first) || !entry.second.frees_nothing()) return false;
    }
    return true;
  }

  /// Removes every entry but keeps the storage.
  void clear() noexcept {
    entries_.clear();
    if (indexed()) index_->clear();
  }

 private:
  using Index = std::unordered_map<std::string_view, std::size_t, TextHash>;

  /// Whether lookups go through the index (kept, emptied, while the table
  /// is short, so that a table cleared and refilled reuses it).
  bool indexed() const noexcept { return index_ && !index_->empty(); }

  /// The entry of `key`, or null.
  const value_type* locate(std::string_view key) const {
    if (indexed()) return locate_indexed(key);
    for (const value_type& entry : entries_) {
      if (same_short_text(entry.first, key)) return &entry;
    }
    return nullptr;
  }
  const value_type* locate_indexed(std::string_view key) const {
    const auto found = index_->find(key);
    return found == index_->end() ? nullptr : &entries_[found->second];
  }

  /// Adds an entry known to be absent.
  template <typename Key, typename Mapped>
  void append(Key&& key, Mapped&& value) {
    const value_type* before = entries_.data();
    entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::forward<Key>(key)),
                          std::forward_as_tuple(std::forward<Mapped>(value)));
    if (entries_.size() <= kLinearEntries) return;
    if (entries_.data() != before || !indexed()) {
      reindex();
    } else {
      index_->emplace(entries_.back().first, entries_.size() - 1);
    }
  }

  /// Rebuilds the index after the keys moved (or drops it while the list is
  /// short enough to search).
  void reindex() {
    if (index_) index_->clear();
    if (entries_.size() <= kLinearEntries) return;
    if (!index_) index_ = std::make_unique<Index>();
    index_->reserve(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) index_->emplace(entries_[i].first, i);
  }

  /// Moves the entries of `other` one by one into this table's own memory,
  /// leaving `other` empty.
  void take_entries(TextTable& other) {
    if (index_) index_->clear();
    entries_.clear();
    entries_.reserve(other.entries_.size());
    for (value_type& entry : other.entries_) entries_.push_back(std::move(entry));
    other.clear();
    reindex();
  }

  Entries entries_;
  /// Position of each key, by a view of the key in `entries_`; empty while
  /// the table holds at most `kLinearEntries`.
  std::unique_ptr<Index> index_;
};

/// An immutable text shared by reference count: copies share one buffer.
/// What a module's rendered text travels as, so that every importer that
/// binds or includes it refers to the one copy. Made from and read as text
/// implicitly, like a `std::string`.
class SharedString {
 public:
  /// The empty text.
  SharedString() = default;
  SharedString(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}
  SharedString(const char* text) : SharedString(std::string(text)) {}
  explicit SharedString(std::shared_ptr<const std::string> text) : text_(std::move(text)) {}

  const std::string& str() const { return text_ ? *text_ : empty_text(); }
  operator std::string_view() const { return str(); }
  const std::string& operator*() const { return str(); }
  const std::string* operator->() const { return &str(); }
  std::size_t size() const { return str().size(); }
  bool empty() const { return str().empty(); }
  /// The shared record; null for the empty text made by default.
  const std::shared_ptr<const std::string>& record() const { return text_; }

  friend bool operator==(const SharedString& a, std::string_view b) { return a.str() == b; }

 private:
  static const std::string& empty_text();
  std::shared_ptr<const std::string> text_;
};

/// The items of an array value, in order.
using ValueArray = std::vector<Value>;
/// The entries of an object value; keys unique, no order (shown sorted).
using ValueObject = TextTable<Value>;
using SharedArray = std::shared_ptr<const ValueArray>;
using SharedObject = std::shared_ptr<const ValueObject>;

/// Memory for the shared records of many values made one after another
/// (the conversion of a large input, say), taken from the heap in large
/// chunks rather than a block per record. A chunk is given back with the
/// last record in it, whenever and on whichever thread that is released
/// (the arena itself may go first), to a bounded cache of free chunks that
/// later arenas take from before the heap. Only one thread at a time may
/// make records from one arena.
class RecordArena {
 public:
  struct Chunk;

  RecordArena() = default;
  RecordArena(const RecordArena&) = delete;
  RecordArena& operator=(const RecordArena&) = delete;
  ~RecordArena();

  /// `bytes` of memory aligned for any record.
  void* allocate(std::size_t bytes);
  /// The same from the heap alone, for a record made without an arena.
  static void* allocate_alone(std::size_t bytes);
  /// Gives back memory from either (of any arena, living or gone).
  static void deallocate(void* block) noexcept;

 private:
  /// Lets go of the chunk being filled.
  void leave_chunk() noexcept;

  Chunk* chunk_ = nullptr;
  char* next_ = nullptr;
  char* end_ = nullptr;
  /// Records made in `chunk_` so far.
  std::size_t made_ = 0;
};

/// An empty object table sharing one block of memory with its reference
/// count and with room for `capacity` entries: filled with at most that many
/// (and not moved from), then handed to `Value::object`, it costs a single
/// allocation, or none of its own when it comes from `arena`.
std::shared_ptr<ValueObject> make_object_record(std::size_t capacity, RecordArena* arena = nullptr);

/// Deepest nesting the conversions accept: a value inside 64 arrays or
/// objects converts, one inside 65 is refused.
inline constexpr std::size_t kMaxValueDepth = 64;

/// Texts up to this many bytes are kept inside the value (a string's inline
/// buffer); longer ones are shared.
inline constexpr std::size_t kInlineStringBytes = 15;

/// A runtime value: string, number (64-bit IEEE), boolean, array, object or
/// null. Cheap to copy: short strings are copied, everything else shared.
class Value {
 public:
  enum class Kind : std::uint8_t { String, Number, Bool, Array, Object, Null };
  using enum Kind;

  /// Null.
  Value() noexcept : number_(0) {}
  Value(const Value& other) : kind_(other.kind_), shared_text_(other.shared_text_) {
    copy_payload(other);
  }
  Value(Value&& other) noexcept : kind_(other.kind_), shared_text_(other.shared_text_) {
    move_payload(std::move(other));
  }
  Value& operator=(const Value& other) {
    if (this != &other) {
      Value copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  Value& operator=(Value&& other) noexcept {
    if (this != &other) {
      destroy_payload();
      kind_ = other.kind_;
      shared_text_ = other.shared_text_;
      move_payload(std::move(other));
    }
    return *this;
  }
  ~Value() { destroy_payload(); }

  static Value string(std::string text) {
    if (text.size() > kInlineStringBytes) return string(SharedString(std::move(text)));
    return Value(std::move(text));
  }
  static Value string(const char* text) { return string(std::string(text)); }
  /// A string value of `text`; a long text's record comes from `arena`.
  static Value string(std::string_view text, RecordArena& arena);
  /// A string value sharing `text`'s bytes.
  static Value string(SharedString text);
  static Value number(double x) { return Value(x); }
  static Value boolean(bool b) { return Value(b, Bool); }
  static Value array(ValueArray items);
  static Value array(SharedArray items);
  /// An array value whose record (not its items' buffer) comes from `arena`.
  static Value array(ValueArray items, RecordArena& arena);
  static Value object(ValueObject entries);
  static Value object(SharedObject entries);
  static Value null() { return Value(); }

  Kind kind() const { return kind_; }
  /// "string", "number", "boolean", "array", "object" or "null".
  std::string_view kind_name() const { return kind_name(kind()); }
  static std::string_view kind_name(Kind kind);

  bool is_string() const { return kind_ == String; }
  bool is_number() const { return kind_ == Number; }
  bool is_bool() const { return kind_ == Bool; }
  bool is_array() const { return kind_ == Array; }
  bool is_object() const { return kind_ == Object; }
  bool is_null() const { return kind_ == Null; }

  /// Payload accessors; each requires the matching kind (a fault otherwise).
  const std::string& as_string() const {
    require(String);
    return shared_text_ ? *text_ : string_;
  }
  /// The text of a string value as a `SharedString` (sharing it when the
  /// value already does).
  SharedString shared_string() const;
  double as_number() const {
    require(Number);
    return number_;
  }
  bool as_bool() const {
    require(Bool);
    return bool_;
  }
  const ValueArray& as_array() const {
    require(Array);
    return *array_;
  }
  const ValueObject& as_object() const {
    require(Object);
    return *object_;
  }
  const SharedArray& shared_array() const {
    require(Array);
    return array_;
  }
  const SharedObject& shared_object() const {
    require(Object);
    return object_;
  }

  /// Bytes that this value alone holds: the texts, lists and maps inside it
  /// that no other value shares (a fresh result counts whole, a copy of a
  /// bound variable nothing). What the compile's budgets charge for a value
  /// computed while rendering.
  std::uint64_t unshared_bytes() const;

  /// Whether destroying this value would free no memory and release no
  /// record: a number, boolean or null, a text kept inline, or a value
  /// referring to a record of a `ValueStore`.
  bool frees_nothing() const noexcept {
    switch (kind_) {
      case String: return shared_text_ ? text_.use_count() == 0 : text_in_place(string_);
      case Array: return array_.use_count() == 0;
      case Object: return object_.use_count() == 0;
      case Number:
      case Bool:
      case Null: return true;
    }
    return true;
  }

 private:
  friend class ValueStore;

  // Each constructor sets the kind and the text flag together, so that the
  // two are written at once: a move reads them as one, and a value is often
  // moved straight after it is made.
  explicit Value(double x) noexcept : number_(x), kind_(Number) {}
  Value(bool b, Kind) noexcept : bool_(b), kind_(Bool) {}
  explicit Value(SharedArray&& items) noexcept : array_(std::move(items)), kind_(Array) {}
  explicit Value(SharedObject&& entries) noexcept : object_(std::move(entries)), kind_(Object) {}
  /// A string value holding `text` inline.
  explicit Value(std::string&& text) noexcept : string_(std::move(text)), kind_(String) {}
  explicit Value(std::string_view text) : string_(text), kind_(String) {}
  /// A string value sharing `text` (not null).
  explicit Value(std::shared_ptr<const std::string>&& text) noexcept
      : text_(std::move(text)), kind_(String), shared_text_(true) {}

  // A tagged union rather than `std::variant`: copies, moves and
  // destruction of the payload-free kinds stay inline and branch-cheap,
  // which matters since values are passed around on every evaluation.
  void require(Kind kind) const {
    if (kind_ != kind) wrong_kind(kind);
  }
  [[noreturn]] void wrong_kind(Kind wanted) const;

  void copy_payload(const Value& other) {
    switch (other.kind_) {
      case String:
        if (shared_text_) {
          ::new (&text_) SharedText(other.text_);
        } else {
          ::new (&string_) std::string(other.string_);
        }
        break;
      case Array: ::new (&array_) SharedArray(other.array_); break;
      case Object: ::new (&object_) SharedObject(other.object_); break;
      case Number: number_ = other.number_; break;
      case Bool: bool_ = other.bool_; break;
      case Null: number_ = 0; break;
    }
  }
  void move_payload(Value&& other) noexcept {
    switch (other.kind_) {
      case String:
        if (shared_text_) {
          ::new (&text_) SharedText(std::move(other.text_));
        } else {
          ::new (&string_) std::string(std::move(other.string_));
        }
        break;
      case Array: ::new (&array_) SharedArray(std::move(other.array_)); break;
      case Object: ::new (&object_) SharedObject(std::move(other.object_)); break;
      case Number: number_ = other.number_; break;
      case Bool: bool_ = other.bool_; break;
      case Null: number_ = 0; break;
    }
  }
  void destroy_payload() noexcept {
    switch (kind_) {
      case String:
        if (shared_text_) {
          text_.~SharedText();
        } else {
          string_.~basic_string();
        }
        break;
      case Array: array_.~SharedArray(); break;
      case Object: object_.~SharedObject(); break;
      case Number:
      case Bool:
      case Null: break;
    }
  }

  using SharedText = std::shared_ptr<const std::string>;

  union {
    std::string string_;  // a text of at most kInlineStringBytes
    SharedText text_;     // a longer text (never null)
    double number_;
    bool bool_;
    SharedArray array_;
    SharedObject object_;
  };
  Kind kind_ = Null;
  bool shared_text_ = false;  // a String held in `text_`
};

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
  /// Makes `slot` the value `string(text)` gives, in place.
  void set_string(Value& slot, std::string_view text);
  /// An array value of `items`, its record here.
  Value array(ValueArray items);
  /// An empty object table here with room for `capacity` entries: fill it
  /// with at most that many, then `object` makes it a value.
  ValueObject& object_table(std::size_t capacity);
  /// The object value of `table`, the last one `object_table` gave.
  Value object(ValueObject& table);

 private:
  /// A record to destroy with the store.
  struct Cleanup {
    void* record;
    void (*destroy)(void*) noexcept;
  };

  /// `bytes` aligned for any record.
  void* allocate(std::size_t bytes);
  /// Makes a T of `args` here, to be destroyed with the store.
  template <typename T, typename... Args>
  T& make(Args&&... args);

  std::vector<void*> chunks_;
  /// Blocks too large for a chunk, each from the heap.
  std::vector<void*> blocks_;
  std::vector<Cleanup> cleanups_;
  char* next_ = nullptr;
  char* end_ = nullptr;
};

/// What `values_equal` finds.
enum class EqualityOutcome : std::uint8_t { Equal, Unequal, Incomparable };

/// Appends the text form of `value` (what an interpolation writes).
void fmt_value(const Value& value, std::string& out);
/// The text form of `value`.
std::string fmt_value(const Value& value);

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

/// == at the top level: different kinds are Incomparable.
EqualityOutcome values_equal(const Value& left, const Value& right);
/// The same, adding to `work` the bytes of text and the items it compared.
EqualityOutcome values_equal(const Value& left, const Value& right, std::uint64_t& work);
/// The equality used inside arrays and objects: different kinds are unequal.
bool values_equal_inner(const Value& left, const Value& right);
bool values_equal_inner(const Value& left, const Value& right, std::uint64_t& work);

/// The error of comparing values of different kinds, located at the line
/// starting at `offset` when it is given and falls on a character boundary
/// inside a non-empty `source`.
CoreError type_mismatch_error_at(std::string_view display_name, std::string_view source,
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

/// Converts a frontmatter value at `depth` (0 for a top-level key), consuming it.
Result<Value> value_from_yaml(YamlValue&& yaml, std::size_t depth);
/// The same for a frontmatter value that stays in use: its texts are copied,
/// the tree is not.
Result<Value> value_from_yaml(const YamlValue& yaml, std::size_t depth);

}  // namespace kym
