// The one runtime value of the template language: its six kinds,
// its text form, truthiness and equality, and the two conversions that bring
// outside data in (JSON for the caller's variables, YAML for frontmatter).
//
// A value takes 16 bytes. Arrays, objects and texts longer than fit inside
// it are shared immutable records, counted in the record itself: copying a
// `Value` never copies a list, a map or the bytes of a long text, so binding
// a variable in a loop frame, a call frame or the scope of every imported
// module costs O(1) whatever the size of the data. Nothing mutates a record
// once it is built, so the sharing is invisible: a copy behaves exactly as a
// deep copy would.
// Both conversions refuse nesting deeper than `kMaxValueDepth`, so every
// recursive walk over a value (text form, equality, destruction) is bounded.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/counted.h"
#include "core/error.h"
#include "core/text.h"
#include "core/text_map.h"

namespace kym {

class Value;
struct YamlValue;

/// A map keyed by text, kept as one flat list in insertion order. A few
/// entries are searched linearly (no hashing, no node per entry, one block
/// of memory); past `kLinearEntries` a hash index over the keys keeps every
/// lookup constant-time. Keys are unique; iteration follows insertion order,
/// which callers must not rely on for anything shown (they sort).
template <typename T>
class TextTable {
  using Entries = std::vector<std::pair<std::string, T>>;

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
  TextTable(const TextTable& other) : entries_(other.entries_) { reindex(); }
  TextTable& operator=(const TextTable& other) {
    if (this != &other) {
      entries_ = other.entries_;
      reindex();
    }
    return *this;
  }
  // The index refers to keys inside the list's buffer, which a move keeps.
  TextTable(TextTable&& other) noexcept = default;
  TextTable& operator=(TextTable&& other) noexcept = default;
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

  Entries entries_;
  /// Position of each key, by a view of the key in `entries_`; empty while
  /// the table holds at most `kLinearEntries`.
  std::unique_ptr<Index> index_;
};

/// Texts up to this many bytes are kept inside a value, or an object's key;
/// longer ones are shared (or, for a key, held apart).
inline constexpr std::size_t kInlineStringBytes = 14;

/// The bytes of a text of at most 14 bytes as two little-endian words,
/// zero past its end: bytes 0 to 7 in `first`, 8 to 13 in `second`. Reads
/// no byte past the text.
struct ShortTextWords {
  std::uint64_t first = 0;
  std::uint64_t second = 0;

  explicit ShortTextWords(std::string_view text) noexcept {
    static_assert(std::endian::native == std::endian::little);
    const std::size_t size = text.size();
    const char* const bytes = text.data();
    if (size >= 8) {
      first = load<std::uint64_t>(bytes);
      if (size > 8) second = load<std::uint64_t>(bytes + size - 8) >> (8 * (16 - size));
    } else if (size >= 4) {
      first = load<std::uint32_t>(bytes) | std::uint64_t{load<std::uint32_t>(bytes + size - 4)}
                                               << (8 * (size - 4));
    } else if (size > 0) {
      const auto byte = [&](std::size_t at) {
        return std::uint64_t{static_cast<unsigned char>(bytes[at])} << (8 * at);
      };
      first = byte(0) | byte(size / 2) | byte(size - 1);
    }
  }
  template <typename Word>
  static Word load(const char* bytes) noexcept {
    Word word;
    std::memcpy(&word, bytes, sizeof word);
    return word;
  }
};

/// The key of an object's entry: a text of up to `kInlineBytes` bytes kept
/// inside the key itself, a longer one in a block of its own. 16 bytes, so
/// that an entry (key and value) takes 32.
class TextKey {
 public:
  static constexpr std::size_t kInlineBytes = kInlineStringBytes;

  TextKey() noexcept { clear(); }
  TextKey(std::string_view text) { assign(text); }
  TextKey(const char* text) : TextKey(std::string_view(text)) {}
  TextKey(const std::string& text) : TextKey(std::string_view(text)) {}
  TextKey(const TextKey& other) {
    if (other.is_inline()) {
      std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    } else {
      assign(other.view());
    }
  }
  TextKey(TextKey&& other) noexcept {
    std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    other.clear();
  }
  TextKey& operator=(const TextKey& other) {
    if (this != &other) *this = TextKey(other);
    return *this;
  }
  TextKey& operator=(TextKey&& other) noexcept {
    if (this != &other) {
      free_block();
      std::memcpy(bytes_, other.bytes_, sizeof bytes_);
      other.clear();
    }
    return *this;
  }
  ~TextKey() { free_block(); }

  std::string_view view() const noexcept {
    if (is_inline()) return {bytes_, tag()};
    return {block(), block_size()};
  }
  operator std::string_view() const noexcept { return view(); }
  const char* data() const noexcept { return is_inline() ? bytes_ : block(); }
  std::size_t size() const noexcept { return is_inline() ? tag() : block_size(); }
  bool empty() const noexcept { return size() == 0; }
  /// Whether the text lies inside the key, so that destroying it frees nothing.
  bool is_inline() const noexcept { return tag() <= kInlineBytes; }

  /// Whether the key is `text`, of at most `kInlineBytes` (kept inline).
  bool is_short(std::string_view text) const noexcept {
    return tag() == text.size() && same_short_text({bytes_, text.size()}, text);
  }

  /// The two words that a key of `text` (of at most `kInlineBytes`) holds,
  /// every byte of them set: a key holds these words exactly when it is
  /// `text`, which `holds` tells with two comparisons.
  struct Probe {
    std::uint64_t first = 0;
    std::uint64_t second = 0;
  };
  static Probe probe(std::string_view text) noexcept {
    const ShortTextWords words(text);
    return {words.first, words.second | std::uint64_t{text.size()} << 56};
  }
  bool holds(const Probe& probe) const noexcept {
    std::uint64_t first;
    std::uint64_t second;
    std::memcpy(&first, bytes_, sizeof first);
    std::memcpy(&second, bytes_ + sizeof first, sizeof second);
    return first == probe.first && second == probe.second;
  }

  friend bool operator==(const TextKey& a, const TextKey& b) noexcept {
    return a.view() == b.view();
  }
  friend bool operator==(const TextKey& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const TextKey& a, const std::string& b) noexcept {
    return a.view() == std::string_view(b);
  }
  friend bool operator==(const TextKey& a, const char* b) noexcept {
    return a.view() == std::string_view(b);
  }
  friend bool operator<(const TextKey& a, const TextKey& b) noexcept { return a.view() < b.view(); }

 private:
  /// The byte that holds an inline text's length, or `kOutOfLine`.
  static constexpr std::size_t kTag = 15;
  static constexpr unsigned char kOutOfLine = 0xff;

  std::size_t tag() const noexcept { return static_cast<unsigned char>(bytes_[kTag]); }
  const char* block() const noexcept {
    const char* pointer;
    std::memcpy(&pointer, bytes_, sizeof pointer);
    return pointer;
  }
  std::size_t block_size() const noexcept {
    std::uint32_t size;
    std::memcpy(&size, bytes_ + sizeof(char*), sizeof size);
    return size;
  }
  void assign(std::string_view text) {
    if (text.size() <= kInlineBytes) {
      const ShortTextWords words(text);
      set_words(words.first, words.second | std::uint64_t{text.size()} << 56);
      return;
    }
    if (text.size() > std::numeric_limits<std::uint32_t>::max()) throw std::bad_alloc();
    char* const copy = new char[text.size()];
    std::memcpy(copy, text.data(), text.size());
    const auto size = static_cast<std::uint32_t>(text.size());
    std::memcpy(bytes_, &copy, sizeof copy);
    std::memcpy(bytes_ + sizeof copy, &size, sizeof size);
    bytes_[kTag] = static_cast<char>(kOutOfLine);
  }
  void set_words(std::uint64_t first, std::uint64_t second) noexcept {
    std::memcpy(bytes_, &first, sizeof first);
    std::memcpy(bytes_ + 8, &second, sizeof second);
  }
  /// The empty text.
  void clear() noexcept { set_words(0, 0); }
  void free_block() noexcept {
    if (!is_inline()) delete[] block();
  }

  alignas(8) char bytes_[16];
};

/// The entries of an object value: text keys, unique, in insertion order (a
/// caller that shows them sorts). One flat block of 32-byte entries, searched
/// linearly up to `kLinearEntries` and through a hash index past that. A
/// table may start in memory set aside beside it (in the record that holds
/// it) and moves to the heap only if filled past that room.
template <typename T>
class ObjectTable {
 public:
  using key_type = TextKey;
  using mapped_type = T;
  using value_type = std::pair<TextKey, T>;
  using const_iterator = const value_type*;
  using iterator = const_iterator;
  /// Most entries searched without the hash index.
  static constexpr std::size_t kLinearEntries = 8;

  ObjectTable() noexcept = default;
  /// The entries in order; of entries with the same key the first is kept.
  ObjectTable(std::initializer_list<value_type> entries) {
    reserve(entries.size());
    for (const value_type& entry : entries) emplace(entry.first, entry.second);
  }
  /// An empty table whose first `capacity` entries go into `storage`, memory
  /// that outlives the table.
  ObjectTable(void* storage, std::size_t capacity) noexcept {
    if (capacity == 0) return;
    entries_ = static_cast<value_type*>(storage);
    capacity_ = static_cast<std::uint32_t>(capacity) | kBorrowed;
  }
  ObjectTable(const ObjectTable& other) {
    reserve(other.size());
    for (const value_type& entry : other) new_entry(entry.first, entry.second);
    reindex();
  }
  ObjectTable& operator=(const ObjectTable& other) {
    if (this != &other) {
      ObjectTable copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  // Entries in memory set aside beside the other table are moved one by one
  // into a buffer of this table's; that allocates, so a table built in such
  // memory (a record's) is not meant to be moved from.
  ObjectTable(ObjectTable&& other) noexcept { take(other); }
  ObjectTable& operator=(ObjectTable&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  ~ObjectTable() { release(); }

  const_iterator begin() const noexcept { return entries_; }
  const_iterator end() const noexcept { return entries_ + size_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  /// The entry of `key`, or `end()`.
  const_iterator find(std::string_view key) const {
    const value_type* entry = locate(key);
    return entry ? entry : end();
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
    throw std::out_of_range("ObjectTable::at: no such key");
  }
  /// The value of the entry at `position` (in insertion order) when its key
  /// is the text `probe` was made from; null otherwise. A caller that found
  /// a key at some position finds it again without a search in the next
  /// table of the same shape (keys are unique, so a match is the entry).
  const T* value_at_if(std::size_t position, const TextKey::Probe& probe) const noexcept {
    return position < size_ && entries_[position].first.holds(probe) ? &entries_[position].second
                                                                     : nullptr;
  }

  /// The value of the entry at `position` in insertion order, to be set
  /// while the table is being filled.
  T& value_at(std::size_t position) noexcept { return entries_[position].second; }

  /// Adds `key` unless present; true when added.
  template <typename Key, typename Mapped>
  std::pair<const_iterator, bool> emplace(Key&& key, Mapped&& value) {
    if (const value_type* entry = locate(std::string_view(key))) return {entry, false};
    return {append(std::forward<Key>(key), std::forward<Mapped>(value)), true};
  }
  /// Adds `key`, which the caller knows to be absent, without looking for it.
  template <typename Key, typename Mapped>
  void emplace_absent(Key&& key, Mapped&& value) {
    append(std::forward<Key>(key), std::forward<Mapped>(value));
  }
  /// Binds `key`, replacing its value if present; true when added.
  template <typename Key, typename Mapped>
  std::pair<const_iterator, bool> insert_or_assign(Key&& key, Mapped&& value) {
    if (const value_type* entry = locate(std::string_view(key))) {
      value_type* const at = entries_ + (entry - entries_);
      at->second = std::forward<Mapped>(value);
      return {at, false};
    }
    return {append(std::forward<Key>(key), std::forward<Mapped>(value)), true};
  }

  void reserve(std::size_t count) {
    if (count > capacity()) relocate(count);
  }
  /// Whether destroying the table would free no memory: it has no index,
  /// its entries lie in memory set aside for it (or there are none) and
  /// each key and value `frees_nothing` either.
  bool frees_nothing() const noexcept {
    if (index_ != nullptr || (capacity() > 0 && !borrowed())) return false;
    for (const value_type& entry : *this) {
      if (!entry.first.is_inline() || !entry.second.frees_nothing()) return false;
    }
    return true;
  }

  /// Removes every entry but keeps the storage.
  void clear() noexcept {
    destroy_entries();
    if (index_ != nullptr) index_->clear();
  }

  /// Whether every key of `entries` is kept inline and no value holds a
  /// counted record: such entries are copied by their bytes alone.
  static bool plain_entries(std::span<const value_type> entries) noexcept {
    for (const value_type& entry : entries) {
      if (!entry.first.is_inline() || !entry.second.frees_nothing()) return false;
    }
    return true;
  }
  /// Copies `entries`, plain (see `plain_entries`) and with keys all
  /// different, into this table, empty and with room for them.
  void copy_plain_entries(std::span<const value_type> entries) {
    // Entry by entry: a few fixed-size copies, no call.
    const value_type* const from = entries.data();
    value_type* const to = entries_;
    const auto count = static_cast<std::uint32_t>(entries.size());
    for (std::uint32_t i = 0; i < count; ++i) {
      std::memcpy(static_cast<void*>(to + i), static_cast<const void*>(from + i),
                  sizeof(value_type));
    }
    size_ = count;
    if (size_ > kLinearEntries) reindex();
  }

  /// Moves the entries of `other` one by one into this table (empty), into
  /// the room it has when that is enough, leaving `other` empty.
  void take_entries(ObjectTable& other) {
    reserve(other.size_);
    for (std::uint32_t i = 0; i < other.size_; ++i) {
      new_entry(std::move(other.entries_[i].first), std::move(other.entries_[i].second));
    }
    reindex();
    other.clear();
  }

 private:
  using Index = std::unordered_map<std::string_view, std::uint32_t, TextHash>;
  /// The bit of `capacity_` that says the entries lie in memory set aside.
  static constexpr std::uint32_t kBorrowed = std::uint32_t{1} << 31;

  std::size_t capacity() const noexcept { return capacity_ & ~kBorrowed; }
  bool borrowed() const noexcept { return (capacity_ & kBorrowed) != 0; }
  /// Whether lookups go through the index (kept, emptied, while the table
  /// is short, so that a table cleared and refilled reuses it).
  bool indexed() const noexcept { return index_ != nullptr && !index_->empty(); }

  /// The entry of `key`, or null.
  const value_type* locate(std::string_view key) const {
    if (indexed()) {
      const auto found = index_->find(key);
      return found == index_->end() ? nullptr : entries_ + found->second;
    }
    if (key.size() <= TextKey::kInlineBytes) {
      // A short text is always kept inline, its length in the tag byte.
      for (const value_type& entry : *this) {
        if (entry.first.is_short(key)) return &entry;
      }
      return nullptr;
    }
    for (const value_type& entry : *this) {
      if (!entry.first.is_inline() && entry.first.view() == key) return &entry;
    }
    return nullptr;
  }

  /// Makes an entry at the end, room for it given.
  template <typename Key, typename Mapped>
  value_type* new_entry(Key&& key, Mapped&& value) {
    value_type* const entry = ::new (static_cast<void*>(entries_ + size_))
        value_type(std::piecewise_construct, std::forward_as_tuple(std::forward<Key>(key)),
                   std::forward_as_tuple(std::forward<Mapped>(value)));
    ++size_;
    return entry;
  }

  /// Adds an entry known to be absent.
  template <typename Key, typename Mapped>
  value_type* append(Key&& key, Mapped&& value) {
    if (size_ == capacity()) relocate(std::max<std::size_t>({4, 2 * capacity(), size_ + 1}));
    value_type* const entry = new_entry(std::forward<Key>(key), std::forward<Mapped>(value));
    if (size_ > kLinearEntries) {
      if (indexed()) {
        index_->emplace(entry->first.view(), size_ - 1);
      } else {
        reindex();
      }
    }
    return entry;
  }

  /// Moves the entries into a heap buffer of `count` entries.
  void relocate(std::size_t count) {
    if (count >= kBorrowed) throw std::bad_alloc();
    auto* const fresh = static_cast<value_type*>(::operator new(count * sizeof(value_type)));
    for (std::uint32_t i = 0; i < size_; ++i) {
      ::new (static_cast<void*>(fresh + i)) value_type(std::move(entries_[i]));
      entries_[i].~value_type();
    }
    if (!borrowed() && entries_ != nullptr) ::operator delete(entries_);
    entries_ = fresh;
    capacity_ = static_cast<std::uint32_t>(count);
    if (size_ > kLinearEntries) reindex();
  }

  /// Rebuilds the index after the keys moved (or empties it while the list
  /// is short enough to search).
  void reindex() {
    if (index_ != nullptr) index_->clear();
    if (size_ <= kLinearEntries) return;
    if (index_ == nullptr) index_ = new Index();
    index_->reserve(size_);
    for (std::uint32_t i = 0; i < size_; ++i) index_->emplace(entries_[i].first.view(), i);
  }

  /// Makes this (empty, owning nothing) table hold the entries of `other`,
  /// leaving it empty.
  void take(ObjectTable& other) noexcept {
    if (!other.borrowed()) {
      entries_ = std::exchange(other.entries_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
      index_ = std::exchange(other.index_, nullptr);
      return;
    }
    entries_ = nullptr;
    size_ = 0;
    capacity_ = 0;
    index_ = nullptr;
    // Allocates: running out of memory here ends the process, as a move
    // cannot report it.
    take_entries(other);
  }

  void destroy_entries() noexcept {
    for (std::uint32_t i = 0; i < size_; ++i) entries_[i].~value_type();
    size_ = 0;
  }
  /// Destroys the entries and gives back the memory the table owns.
  void release() noexcept {
    destroy_entries();
    if (!borrowed() && entries_ != nullptr) ::operator delete(entries_);
    entries_ = nullptr;
    capacity_ = 0;
    delete index_;
    index_ = nullptr;
  }

  value_type* entries_ = nullptr;
  std::uint32_t size_ = 0;
  /// Room in `entries_`, with `kBorrowed` set when that is memory set aside.
  std::uint32_t capacity_ = 0;
  /// Position of each key, by a view of the key in `entries_`; null until
  /// the table first holds more than `kLinearEntries`.
  Index* index_ = nullptr;
};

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
  Value(Value&& other) noexcept : repr_(other.repr_) { other.repr_ = Repr{kNullHead, 0}; }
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
      other.repr_ = Repr{kNullHead, 0};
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
    return Value(Repr{head(Number, 0), std::bit_cast<std::uint64_t>(x)});
  }
  static Value boolean(bool b) noexcept { return Value(Repr{head(Bool, 0), b ? 1u : 0u}); }
  static Value array(ValueArray items);
  static Value array(SharedArray items);
  static Value object(ValueObject entries);
  static Value object(SharedObject entries);
  static Value null() noexcept { return Value(); }

  Kind kind() const noexcept { return static_cast<Kind>(repr_[0] & 0xff); }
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
    return std::bit_cast<double>(repr_[1]);
  }
  bool as_bool() const {
    require(Bool);
    return repr_[1] != 0;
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

  /// Two words, written whole by whatever makes a value, so that a copy made
  /// straight after reads them from the store that wrote them.
  /// `head`: the kind (byte 0), the meta byte (1) and the first 6 bytes of
  /// an inline text (its length in the meta byte); `tail`: the number, the
  /// boolean, the record's address or the rest of an inline text.
  // A vector of two words rather than a struct: made in a register and
  // stored at once, then copied as one piece.
  using Repr [[gnu::vector_size(16), gnu::aligned(8)]] = std::uint64_t;
  static constexpr std::uint64_t head(Kind kind, std::uint8_t meta) noexcept {
    return static_cast<std::uint64_t>(kind) | std::uint64_t{meta} << 8;
  }
  static constexpr std::uint64_t kNullHead = static_cast<std::uint64_t>(Null);

  explicit Value(Repr repr) noexcept : repr_(repr) {}

  /// A value referring to `record`, counted (taking over one reference) or
  /// a store's.
  static Value of_record(Kind kind, const Record* record, bool counted) noexcept {
    const auto meta = static_cast<std::uint8_t>(kRecordBit | (counted ? kCountedBit : 0));
    return Value(Repr{head(kind, meta), reinterpret_cast<std::uintptr_t>(record)});
  }
  /// The words of a string value holding `text` (at most
  /// `kInlineStringBytes`) inline, read without touching a byte past it.
  static Repr inline_repr(std::string_view text) noexcept {
    const ShortTextWords words(text);
    return Repr{head(String, static_cast<std::uint8_t>(text.size())) | words.first << 16,
                words.first >> 48 | words.second << 16};
  }
  static Value inline_text(std::string_view text) noexcept { return Value(inline_repr(text)); }
  std::uint8_t meta() const noexcept { return static_cast<std::uint8_t>(repr_[0] >> 8); }
  const char* inline_chars() const noexcept { return reinterpret_cast<const char*>(&repr_) + 2; }
  const Record* record() const noexcept { return reinterpret_cast<const Record*>(repr_[1]); }
  bool counted() const noexcept { return (meta() & kCountedBit) != 0; }
  static void drop(const Repr& repr) noexcept {
    if ((repr[0] & std::uint64_t{kCountedBit} << 8) != 0) {
      release_record(reinterpret_cast<const Record*>(repr[1]));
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
    if (size > ValueObject::kLinearEntries || static_cast<std::size_t>(end_ - next_) < bytes) {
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
