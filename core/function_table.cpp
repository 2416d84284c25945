// The function table: a flat list and an open-addressed index into it.
#include "core/function_table.h"

#include <algorithm>

#include "core/text.h"
#include "core/text_map.h"

namespace kym {

void FunctionTable::reserve(std::size_t count) {
  // Asking for no more than is already held does nothing, so the index never shrinks here.
  if (count <= entries_.size()) return;
  entries_.reserve(count);
  if (count > kListedEntries && index_.size() < slots_for(count)) rebuild_index(slots_for(count));
}

std::pair<FunctionTable::const_iterator, bool> FunctionTable::emplace(std::string_view name,
                                                                      SharedFunction function) {
  const std::uint32_t found = locate(name);
  // An existing name keeps its old function; only insert_or_assign replaces it.
  if (found != kNone) return {begin() + found, false};
  append(name, std::move(function));
  return {end() - 1, true};
}

std::pair<FunctionTable::const_iterator, bool> FunctionTable::insert_or_assign(
    std::string_view name, SharedFunction function) {
  const std::uint32_t found = locate(name);
  if (found != kNone) {
    entries_[found].second = std::move(function);
    return {begin() + found, false};
  }
  append(name, std::move(function));
  return {end() - 1, true};
}

std::uint32_t FunctionTable::locate(std::string_view name) const {
  if (!index_.empty()) return index_[slot_of(name)];
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (same_short_text(entries_[i].first.view(), name)) return static_cast<std::uint32_t>(i);
  }
  return kNone;
}

std::size_t FunctionTable::slot_of(std::string_view name) const {
  // The hash's low 32 bits times the slot count, shifted right by 32, always fall in [0, slots): a
  // low half of 0x80000000 with 64 slots gives slot 32.
  const std::size_t slots = index_.size();
  // The hash's low half scaled to the table, then linear probing.
  std::size_t slot = static_cast<std::size_t>(
      (static_cast<std::uint64_t>(static_cast<std::uint32_t>(TextHash{}(name))) * slots) >> 32);
  // Probing stops only at an empty slot or at the name, so the index must always keep at least one
  // kNone slot or this loop never ends.
  while (index_[slot] != kNone && entries_[index_[slot]].first.view() != name) {
    if (++slot == slots) slot = 0;
  }
  return slot;
}

void FunctionTable::append(std::string_view name, SharedFunction function) {
  // Positions must stay below kNone, because kNone marks an empty slot in the index.
  if (entries_.size() >= kNone) internal_fault("too many functions in one table");
  const auto position = static_cast<std::uint32_t>(entries_.size());
  entries_.emplace_back(AstText(name), std::move(function));
  // A table stays a plain list, searched linearly, until it holds more than kListedEntries names.
  if (entries_.size() <= kListedEntries && index_.empty()) return;
  if (index_.size() < slots_for(entries_.size())) {
    // Growing to at least twice the slots keeps rebuilds rare as functions are appended one by
    // one.
    rebuild_index(std::max(index_.size() * 2, slots_for(entries_.size())));
  } else {
    // Both callers locate the name first and append only when it is absent, so slot_of stops at an
    // empty slot here.
    index_[slot_of(name)] = position;
  }
}

void FunctionTable::rebuild_index(std::size_t slots) {
  // Every entry is placed again, because a name's slot depends on the slot count.
  index_.assign(slots, kNone);
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    index_[slot_of(entries_[i].first.view())] = static_cast<std::uint32_t>(i);
  }
}

}  // namespace kym
