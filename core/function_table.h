// The table of `@define` function records by name that modules, import
// namespaces and captures keep.
//
// A module may declare a function for every few bytes of its source, so the
// table costs little per function: one flat list of (name, record) pairs in
// the order they were added, a name of up to seven bytes kept in place, and
// past a handful of entries an open-addressed index of 32-bit positions into
// the list. No entry has a node or a hashed copy of its name of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ast.h"

namespace kym {

struct FunctionDef;
using SharedFunction = std::shared_ptr<const FunctionDef>;

/// Function records by name, unique names, iterated in insertion order
/// (which nothing shown may rely on: callers sort).
class FunctionTable {
 public:
  using key_type = AstText;
  using mapped_type = SharedFunction;
  using value_type = std::pair<AstText, SharedFunction>;
  using const_iterator = const value_type*;
  using iterator = const_iterator;

  const_iterator begin() const { return entries_.data(); }
  const_iterator end() const { return entries_.data() + entries_.size(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  /// The entry of `name`, or `end()`.
  const_iterator find(std::string_view name) const {
    const std::uint32_t at = locate(name);
    return at == kNone ? end() : begin() + at;
  }
  bool contains(std::string_view name) const { return locate(name) != kNone; }
  /// The function `name`; throws `std::out_of_range` when there is none.
  const SharedFunction& at(std::string_view name) const {
    const std::uint32_t found = locate(name);
    if (found == kNone) throw std::out_of_range("FunctionTable::at: no such name");
    return entries_[found].second;
  }

  /// Room for `count` entries in all before the list or the index grows.
  void reserve(std::size_t count);
  /// Adds `function` as `name` unless the name is present; true when added.
  std::pair<const_iterator, bool> emplace(std::string_view name, SharedFunction function);
  std::pair<const_iterator, bool> try_emplace(std::string_view name, SharedFunction function) {
    return emplace(name, std::move(function));
  }
  /// Binds `name` to `function`, replacing its function if present; true
  /// when added.
  std::pair<const_iterator, bool> insert_or_assign(std::string_view name, SharedFunction function);

 private:
  static constexpr std::uint32_t kNone = UINT32_MAX;
  /// Most entries searched one by one, without an index.
  static constexpr std::size_t kListedEntries = 8;

  /// The position of `name` in the list, or `kNone`.
  std::uint32_t locate(std::string_view name) const;
  /// The index slot of `name`: its own, or the free one where it would go.
  std::size_t slot_of(std::string_view name) const;
  void append(std::string_view name, SharedFunction function);
  void rebuild_index(std::size_t slots);
  /// Index slots for `count` entries: at most two thirds are taken.
  static std::size_t slots_for(std::size_t count) { return count + count / 2 + 8; }

  std::vector<value_type> entries_;
  std::vector<std::uint32_t> index_;  ///< positions in `entries_`, `kNone` when free
};

}  // namespace kym
