// The span lengths of the directive words that lint findings point at. A
// finding on a directive covers its word ("@if"), not the whole line, so that
// an editor underlines the construct rather than its condition or arguments;
// each length is its word's own text, so the two cannot disagree.
#pragma once

#include <cstddef>
#include <string_view>

namespace kym::lint {

inline constexpr std::size_t kIfLength = std::string_view("@if").size();
inline constexpr std::size_t kElseIfLength = std::string_view("@elseif").size();
inline constexpr std::size_t kElseLength = std::string_view("@else").size();
inline constexpr std::size_t kForLength = std::string_view("@for").size();
inline constexpr std::size_t kMessageLength = std::string_view("@message").size();
inline constexpr std::size_t kImportLength = std::string_view("@import").size();
inline constexpr std::size_t kExportLength = std::string_view("@export").size();
/// "@define " before the function's name, which a finding on a definition
/// also covers.
inline constexpr std::size_t kDefinePrefixLength = std::string_view("@define ").size();

}  // namespace kym::lint
