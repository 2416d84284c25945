// Compact JSON text of a JSON value, in the one form every canonical document
// of the system uses: no white space; object members in the byte order of
// their keys; integers in decimal; floating-point numbers in the shortest
// form that reads back to the same value (always with a '.' or an exponent);
// non-finite numbers as null; strings with '"' and '\' backslashed, \b \t \n
// \f \r, other characters below U+0020 as \u00xx (lowercase hexadecimal), and
// every other byte as itself. Deeply nested values are written without
// recursion.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace kym {

/// Appends the compact JSON text of `value` to `out`.
void write_compact_json(const nlohmann::json& value, std::string& out);

/// The compact JSON text of `value`.
std::string to_compact_json(const nlohmann::json& value);

/// Appends `text` as a JSON string literal, quotes included.
void write_json_string(std::string_view text, std::string& out);

/// Appends the shortest round-trip form of a finite `number` ("1.0", "0.5",
/// "1e16", "1.5e-7"), or "null" when it is not finite.
void write_json_double(double number, std::string& out);

}  // namespace kym
