// Hash maps and sets keyed by text that can be searched by
// `std::string_view`, without building a string for each lookup.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace kym {

/// Hash of a text key that also accepts `std::string_view`.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};
/// A hash map keyed by text, searchable by `std::string_view`.
template <typename T>
using TextMap = std::unordered_map<std::string, T, TextHash, std::equal_to<>>;
/// A hash set of texts, searchable by `std::string_view`.
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

}  // namespace kym
