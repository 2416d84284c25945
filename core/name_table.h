// The small table of the core: things found by name in a list kept in
// insertion order.
//
// Most tables of a compile hold a handful of names (a frame's variables, an
// object's keys, a module's functions or blocks), and a few hold thousands.
// So a list is searched one by one up to `kListedNames` entries (no hashing,
// no node per entry, one block of memory), and past that through a
// `NameIndex`: an open-addressed table of 32-bit positions into the list,
// found by one hash of the name. The index holds positions, not names, so
// the list may move (grow, be copied, be moved) without the index changing.
// `NameTable` is the keyed table built on it; the tables that keep their
// entries their own way (`ObjectTable`, `BindingIndex`, `BlockMap`) use the
// index directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/text.h"
#include "core/text_map.h"

namespace kym {

/// Most names a table searches one by one, without its index.
inline constexpr std::size_t kListedNames = 8;

/// The places of names in a list kept elsewhere, found by name. Its owner
/// tells it the list's length, how to read the name at a place (`name_at`)
/// and whether the entry at a place is the one sought (`matches`). While the
/// list is short the index holds nothing and `find` searches one by one.
/// One pointer wide, so that a table that never grows past the search one
/// by one pays 8 bytes and no allocation for it.
class NameIndex {
 public:
  NameIndex() noexcept = default;
  NameIndex(const NameIndex& other) { copy_from(other); }
  NameIndex& operator=(const NameIndex& other) {
    if (this != &other) {
      NameIndex copy(other);
      std::swap(block_, copy.block_);
    }
    return *this;
  }
  NameIndex(NameIndex&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  NameIndex& operator=(NameIndex&& other) noexcept {
    std::swap(block_, other.block_);
    return *this;
  }
  ~NameIndex() { delete[] block_; }

  /// Whether lookups go through the slots rather than one by one.
  bool indexed() const noexcept { return block_ != nullptr && block_[kInUse] != 0; }
  /// Whether the index holds memory of its own.
  bool holds_memory() const noexcept { return block_ != nullptr; }
  /// The bytes of the slots an index holds for `count` names made at once
  /// (or added one by one): none while they are searched one by one.
  static std::size_t bytes_for(std::size_t count) {
    if (count <= kListedNames) return 0;
    return (kHeader + slots_for(count)) * sizeof(std::uint32_t);
  }

  /// The place of `name` among the first `count` entries, or `count`:
  /// `matches(place)` tells whether the entry there is `name`.
  template <typename Matches>
  std::size_t find(std::string_view name, std::size_t count, const Matches& matches) const {
    if (!indexed()) {
      for (std::size_t at = 0; at < count; ++at) {
        if (matches(at)) return at;
      }
      return count;
    }
    const std::uint32_t mask = block_[kSlotCount] - 1;
    const std::uint32_t* const slots = block_ + kHeader;
    for (std::uint32_t slot = hash(name) & mask; slots[slot] != 0; slot = (slot + 1) & mask) {
      const std::size_t at = slots[slot] - 1;
      if (matches(at)) return at;
    }
    return count;
  }

  /// Room for `room` names in all, of which the first `count` are listed:
  /// a list that will outgrow the search one by one has its slots made at
  /// once, at the size those names need.
  template <typename NameAt>
  void reserve(std::size_t room, std::size_t count, const NameAt& name_at) {
    if (room > kListedNames && (!indexed() || capacity() < room)) rebuild(room, count, name_at);
  }

  /// Takes in the name just added to the list in place `count - 1`.
  template <typename NameAt>
  void added(std::size_t count, const NameAt& name_at) {
    if (!indexed()) {
      if (count > kListedNames) rebuild(count, count, name_at);
    } else if (capacity() < count) {
      rebuild(2 * capacity(), count, name_at);
    } else {
      place(count - 1, name_at(count - 1));
    }
  }

  /// Indexes anew the first `count` entries, after the list was filled
  /// other than through `added` (or stops indexing while it is short).
  template <typename NameAt>
  void reindex(std::size_t count, const NameAt& name_at) {
    if (count <= kListedNames) {
      clear();
      return;
    }
    rebuild(count, count, name_at);
  }

  /// Forgets every name but keeps the memory, for a list emptied to be
  /// filled again.
  void clear() noexcept {
    if (block_ != nullptr) block_[kInUse] = 0;
  }

 private:
  /// The block: its count of slots (a power of two), whether it is in use,
  /// then the slots, each a place + 1 or 0 when free.
  static constexpr std::size_t kSlotCount = 0;
  static constexpr std::size_t kInUse = 1;
  static constexpr std::size_t kHeader = 2;
  static constexpr std::uint32_t kMinSlots = 16;

  /// One hash for every table: the standard library's hash of the bytes.
  static std::uint32_t hash(std::string_view name) noexcept {
    return static_cast<std::uint32_t>(TextHash{}(name));
  }
  /// Names the slots take before they grow: at most half are used, so a
  /// probe ends soon.
  std::size_t capacity() const noexcept { return block_ == nullptr ? 0 : block_[kSlotCount] / 2; }
  static std::size_t slots_for(std::size_t room) {
    if (room >= (std::size_t{1} << 30)) throw std::bad_alloc();
    std::size_t slots = kMinSlots;
    while (slots < 2 * room) slots *= 2;
    return slots;
  }

  void place(std::size_t at, std::string_view name) noexcept {
    const std::uint32_t mask = block_[kSlotCount] - 1;
    std::uint32_t* const slots = block_ + kHeader;
    std::uint32_t slot = hash(name) & mask;
    while (slots[slot] != 0) slot = (slot + 1) & mask;
    slots[slot] = static_cast<std::uint32_t>(at + 1);
  }

  /// Slots for `room` names (kept when large enough), holding the first
  /// `count`.
  template <typename NameAt>
  void rebuild(std::size_t room, std::size_t count, const NameAt& name_at) {
    const std::size_t slots = slots_for(room);
    if (block_ == nullptr || block_[kSlotCount] < slots) {
      std::uint32_t* const fresh = new std::uint32_t[kHeader + slots];
      delete[] block_;
      block_ = fresh;
      block_[kSlotCount] = static_cast<std::uint32_t>(slots);
    }
    std::memset(block_ + kHeader, 0, block_[kSlotCount] * sizeof(std::uint32_t));
    block_[kInUse] = 1;
    for (std::size_t at = 0; at < count; ++at) place(at, name_at(at));
  }

  void copy_from(const NameIndex& other) {
    if (other.block_ == nullptr) return;
    const std::size_t words = kHeader + other.block_[kSlotCount];
    block_ = new std::uint32_t[words];
    std::memcpy(block_, other.block_, words * sizeof(std::uint32_t));
  }

  std::uint32_t* block_ = nullptr;
};

/// A table of `T`s by name, names unique, kept as one flat list of
/// (name, value) pairs in insertion order with a `NameIndex` over it.
/// Iteration follows insertion order, which callers must not rely on for
/// anything shown (they sort). `Key` holds the name: a `std::string`, or a
/// type that keeps short names in place (`AstText`).
template <typename T, typename Key = std::string>
class NameTable {
  using Entries = std::vector<std::pair<Key, T>>;

 public:
  using key_type = Key;
  using mapped_type = T;
  using value_type = std::pair<Key, T>;
  using const_iterator = typename Entries::const_iterator;
  using iterator = const_iterator;

  NameTable() = default;
  /// The entries in order; of entries with the same name the first is kept.
  NameTable(std::initializer_list<value_type> entries) {
    reserve(entries.size());
    for (const value_type& entry : entries) emplace(entry.first, entry.second);
  }

  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  /// The entry of `name`, or `end()`.
  const_iterator find(std::string_view name) const { return begin() + locate(name); }
  /// The value of `name`, or null.
  const T* find_value(std::string_view name) const {
    const std::size_t at = locate(name);
    return at < entries_.size() ? &entries_[at].second : nullptr;
  }
  bool contains(std::string_view name) const { return locate(name) < entries_.size(); }
  /// The value of `name`; throws `std::out_of_range` when there is none.
  const T& at(std::string_view name) const {
    if (const T* found = find_value(name)) return *found;
    throw std::out_of_range("NameTable::at: no such name");
  }

  /// Adds `name` unless present; true when added.
  template <typename Name, typename Mapped>
  std::pair<const_iterator, bool> emplace(Name&& name, Mapped&& value) {
    const std::size_t at = locate(name);
    if (at < entries_.size()) return {begin() + at, false};
    append(std::forward<Name>(name), std::forward<Mapped>(value));
    return {std::prev(end()), true};
  }
  template <typename Name, typename Mapped>
  std::pair<const_iterator, bool> try_emplace(Name&& name, Mapped&& value) {
    return emplace(std::forward<Name>(name), std::forward<Mapped>(value));
  }
  /// Binds `name`, replacing its value if present; true when added.
  template <typename Name, typename Mapped>
  std::pair<const_iterator, bool> insert_or_assign(Name&& name, Mapped&& value) {
    const std::size_t at = locate(name);
    if (at < entries_.size()) {
      entries_[at].second = std::forward<Mapped>(value);
      return {begin() + at, false};
    }
    append(std::forward<Name>(name), std::forward<Mapped>(value));
    return {std::prev(end()), true};
  }

  /// Room for `count` entries in all before the list or the index grows.
  void reserve(std::size_t count) {
    entries_.reserve(count);
    index_.reserve(count, entries_.size(), name_at());
  }

  /// Removes every entry but keeps the storage.
  void clear() noexcept {
    entries_.clear();
    index_.clear();
  }

 private:
  auto name_at() const {
    return [this](std::size_t at) { return std::string_view(entries_[at].first); };
  }
  /// The place of `name`, or `size()`.
  std::size_t locate(std::string_view name) const {
    return index_.find(name, entries_.size(), [&](std::size_t at) {
      return same_short_text(std::string_view(entries_[at].first), name);
    });
  }
  /// Adds an entry known to be absent.
  template <typename Name, typename Mapped>
  void append(Name&& name, Mapped&& value) {
    if (entries_.size() >= UINT32_MAX) throw std::bad_alloc();
    entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::forward<Name>(name)),
                          std::forward_as_tuple(std::forward<Mapped>(value)));
    index_.added(entries_.size(), name_at());
  }

  Entries entries_;
  NameIndex index_;
};

}  // namespace kym
