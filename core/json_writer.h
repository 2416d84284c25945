// Compact JSON text of a JSON value, in the one form every canonical document
// of the system uses: no white space; object members in the byte order of
// their keys; integers in decimal; floating-point numbers in the shortest
// form that reads back to the same value (always with a '.' or an exponent);
// non-finite numbers as null; strings with '"' and '\' backslashed, \b \t \n
// \f \r, other characters below U+0020 as \u00xx (lowercase hexadecimal), and
// every other byte as itself. Deeply nested values are written without
// recursion.
//
// Every text is measured before it is written, so a document of any size is
// written into one allocation of its exact length: a 10 MB string costs one
// pass to count its escapes and one to copy it, never a regrowth.
// `make_json_text` lets a document be written straight from its own records in
// the same way, without first building a JSON value of them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kym {

/// Appends the compact JSON text of `value` to `out`.
void write_compact_json(const nlohmann::json& value, std::string& out);

/// The compact JSON text of `value`.
std::string to_compact_json(const nlohmann::json& value);

/// Appends `text` as a JSON string literal, quotes included.
void write_json_string(std::string_view text, std::string& out);

/// The length of `text` written as a JSON string literal, quotes included.
std::size_t json_string_length(std::string_view text);

/// Appends the shortest round-trip form of a finite `number` ("1.0", "0.5",
/// "1e16", "1.5e-7"), or "null" when it is not finite.
void write_json_double(double number, std::string& out);

/// Where a JSON text made of raw pieces and string literals goes: a sizing
/// sink only adds up their lengths; a writing sink appends them to a string.
class JsonSink {
 public:
  /// A sizing sink.
  JsonSink() = default;
  /// A sink that appends to `out`.
  explicit JsonSink(std::string& out) : out_(&out) {}

  /// Adds `text` as it is.
  void raw(std::string_view text);
  /// Adds `text` as a JSON string literal, quotes included.
  void string(std::string_view text);
  /// Adds `texts` as a JSON array of string literals.
  void string_array(const std::vector<std::string>& texts);

  /// The bytes added so far.
  std::size_t length() const { return length_; }

 private:
  std::size_t length_ = 0;
  std::string* out_ = nullptr;
};

/// Faults when two passes over the same pieces disagreed on their length.
void check_json_text_length(const JsonSink& sizing, const JsonSink& writing);

/// The JSON text that `emit`, a function of a `JsonSink&`, makes: `emit` is
/// called once to size the text and once to write it into a string
/// reserved at that exact length, so it must add the same pieces each time.
template <typename Emit>
std::string make_json_text(Emit&& emit) {
  JsonSink sizing;
  emit(sizing);
  std::string out;
  out.reserve(sizing.length());
  JsonSink writing(out);
  emit(writing);
  check_json_text_length(sizing, writing);
  return out;
}

}  // namespace kym
