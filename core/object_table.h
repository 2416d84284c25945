// The entries of an object value and their keys.
//
// An object's table is a `NameIndex` over a flat block of 32-byte entries
// whose keys keep texts of up to 14 bytes in place, so that the objects a
// template mostly sees (a few short keys) cost one block and no allocation
// per key. A table can start in memory set aside in the record that holds
// it, which lets `ValueStore` copy the entries of a call's many objects of
// one shape by their bytes.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "core/name_table.h"
#include "core/text.h"

namespace kym {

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
/// caller that shows them sorts). One flat block of 32-byte entries with a
/// `NameIndex` over it. A table may start in memory set aside beside it (in
/// the record that holds it) and moves to the heap only if filled past that
/// room.
///
/// A kind of its own beside `NameTable` for that room and for the copy of
/// plain entries by their bytes: with a `NameTable<Value, TextKey>` in its
/// place (entries in a vector of their own, copied one by one), peers.py's
/// W2 (100000 `@define` calls over rows given from Python) took 36.9 ms
/// against 16.0 ms, and building render_bench's 100000 rows through
/// `Value::object` 204 M instructions against 127 M (callgrind).
template <typename T>
class ObjectTable {
 public:
  using key_type = TextKey;
  using mapped_type = T;
  using value_type = std::pair<TextKey, T>;
  using const_iterator = const value_type*;
  using iterator = const_iterator;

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
    index_.reindex(size_, name_at());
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
    if (index_.holds_memory() || (capacity() > 0 && !borrowed())) return false;
    for (const value_type& entry : *this) {
      if (!entry.first.is_inline() || !entry.second.frees_nothing()) return false;
    }
    return true;
  }

  /// Removes every entry but keeps the storage.
  void clear() noexcept {
    destroy_entries();
    index_.clear();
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
    if (size_ > kListedNames) index_.reindex(size_, name_at());
  }

  /// Moves the entries of `other` one by one into this table (empty), into
  /// the room it has when that is enough, leaving `other` empty.
  void take_entries(ObjectTable& other) {
    reserve(other.size_);
    for (std::uint32_t i = 0; i < other.size_; ++i) {
      new_entry(std::move(other.entries_[i].first), std::move(other.entries_[i].second));
    }
    index_.reindex(size_, name_at());
    other.clear();
  }

 private:
  /// The bit of `capacity_` that says the entries lie in memory set aside.
  static constexpr std::uint32_t kBorrowed = std::uint32_t{1} << 31;

  std::size_t capacity() const noexcept { return capacity_ & ~kBorrowed; }
  bool borrowed() const noexcept { return (capacity_ & kBorrowed) != 0; }
  auto name_at() const {
    return [this](std::size_t at) { return entries_[at].first.view(); };
  }

  /// The entry of `key`, or null.
  const value_type* locate(std::string_view key) const {
    std::size_t at;
    if (key.size() <= TextKey::kInlineBytes) {
      // A short text is always kept inline, its length in the tag byte.
      at = index_.find(key, size_, [&](std::size_t i) { return entries_[i].first.is_short(key); });
    } else {
      at = index_.find(key, size_, [&](std::size_t i) {
        return !entries_[i].first.is_inline() && entries_[i].first.view() == key;
      });
    }
    return at < size_ ? entries_ + at : nullptr;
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
    index_.added(size_, name_at());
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
  }

  /// Makes this (empty, owning nothing) table hold the entries of `other`,
  /// leaving it empty.
  void take(ObjectTable& other) noexcept {
    if (!other.borrowed()) {
      entries_ = std::exchange(other.entries_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
      index_ = std::move(other.index_);
      return;
    }
    entries_ = nullptr;
    size_ = 0;
    capacity_ = 0;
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
    index_ = NameIndex();
  }

  value_type* entries_ = nullptr;
  std::uint32_t size_ = 0;
  /// Room in `entries_`, with `kBorrowed` set when that is memory set aside.
  std::uint32_t capacity_ = 0;
  /// Holds no memory until the table first holds more than `kListedNames`.
  NameIndex index_;
};

}  // namespace kym
