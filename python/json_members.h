// Lenient reads of a JSON value that a result class keeps: a member is used
// only when it has the expected kind, so an instance built from arbitrary
// plain data answers every attribute with a default instead of failing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kym::py {

/// The member `key` of `value` when `value` is an object holding it.
inline const nlohmann::json* member(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto found = value.find(key);
  return found != value.end() ? &*found : nullptr;
}

/// The member `key` when it is a string.
inline const std::string* string_member(const nlohmann::json& value, std::string_view key) {
  const nlohmann::json* found = member(value, key);
  return found != nullptr && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

/// The string items of the array under `key`, in order; others skipped.
inline std::vector<std::string> string_list_from_key(const nlohmann::json& value,
                                                     std::string_view key) {
  std::vector<std::string> texts;
  const nlohmann::json* list = member(value, key);
  if (list == nullptr || !list->is_array()) return texts;
  for (const nlohmann::json& item : *list) {
    if (item.is_string()) texts.push_back(item.get<std::string>());
  }
  return texts;
}

}  // namespace kym::py
