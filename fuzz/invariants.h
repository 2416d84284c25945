// Cheap invariants that the fuzz targets check on every result, each giving
// "" when it holds or a description of what broke.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/sourcemap.h"

namespace kym::fuzz {

/// The input as UTF-8 text, each invalid byte replaced by U+FFFD: every
/// caller of the core hands it valid UTF-8.
std::string utf8_input(const std::uint8_t* data, std::size_t size);

/// An error found in the one source read as the view `source`, named
/// `name`: its span lies inside the text as given, past what the view left
/// out, and an attached source is the view, labelled so.
std::string check_error_in_source(const CoreError& error, const SourceView& source,
                                  std::string_view name);

/// The compact text of `document` is JSON that reads back and writes again
/// as the same text.
std::string check_json_document(const nlohmann::json& document);

/// Every segment of `map` points into the generated `output` and into a
/// listed source, within the lines of its kept content.
std::string check_source_map(const SourceMap& map, std::string_view output);

/// "what (detail)": the description of a broken invariant.
std::string broken(std::string_view what, std::string_view detail = {});

}  // namespace kym::fuzz
