// The one runtime value of the template language: its six kinds,
// its text form, truthiness and equality, and the two conversions that bring
// outside data in (JSON for the caller's variables, YAML for frontmatter).
//
// Arrays and objects are shared immutable records: copying a `Value` never
// copies a list or a map, so binding a loop variable or a frame costs O(1)
// whatever the size of the data. Nothing mutates a record once it is built,
// so the sharing is invisible: a copy behaves exactly as a deep copy would.
// Both conversions refuse nesting deeper than `kMaxValueDepth`, so every
// recursive walk over a value (text form, equality, destruction) is bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace kym {

class Value;
struct YamlValue;

/// Hash of a text key that also accepts `std::string_view` (lookups by view
/// without building a string).
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};
/// A hash map keyed by text, searchable by `std::string_view`.
template <typename T>
using TextMap = std::unordered_map<std::string, T, TextHash, std::equal_to<>>;

/// The items of an array value, in order.
using ValueArray = std::vector<Value>;
/// The entries of an object value; keys unique, no order (shown sorted).
using ValueObject = TextMap<Value>;
using SharedArray = std::shared_ptr<const ValueArray>;
using SharedObject = std::shared_ptr<const ValueObject>;

/// Deepest nesting the conversions accept: a value inside 64 arrays or
/// objects converts, one inside 65 is refused.
inline constexpr std::size_t kMaxValueDepth = 64;

/// A runtime value: string, number (64-bit IEEE), boolean, array, object or
/// null. Cheap to copy: strings are copied, arrays and objects shared.
class Value {
 public:
  enum class Kind : std::uint8_t { String, Number, Bool, Array, Object, Null };
  using enum Kind;

  /// Null.
  Value() = default;

  static Value string(std::string text) { return Value(std::in_place_index<0>, std::move(text)); }
  static Value number(double x) { return Value(std::in_place_index<1>, x); }
  static Value boolean(bool b) { return Value(std::in_place_index<2>, b); }
  static Value array(ValueArray items);
  static Value array(SharedArray items);
  static Value object(ValueObject entries);
  static Value object(SharedObject entries);
  static Value null() { return Value(); }

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  /// "string", "number", "boolean", "array", "object" or "null".
  std::string_view kind_name() const { return kind_name(kind()); }
  static std::string_view kind_name(Kind kind);

  bool is_string() const { return kind() == String; }
  bool is_number() const { return kind() == Number; }
  bool is_bool() const { return kind() == Bool; }
  bool is_array() const { return kind() == Array; }
  bool is_object() const { return kind() == Object; }
  bool is_null() const { return kind() == Null; }

  /// Payload accessors; each requires the matching kind.
  const std::string& as_string() const { return std::get<0>(data_); }
  double as_number() const { return std::get<1>(data_); }
  bool as_bool() const { return std::get<2>(data_); }
  const ValueArray& as_array() const { return *std::get<3>(data_); }
  const ValueObject& as_object() const { return *std::get<4>(data_); }
  const SharedArray& shared_array() const { return std::get<3>(data_); }
  const SharedObject& shared_object() const { return std::get<4>(data_); }

 private:
  using Data = std::variant<std::string, double, bool, SharedArray, SharedObject, std::monostate>;
  template <std::size_t I, typename Arg>
  Value(std::in_place_index_t<I> index, Arg&& arg) : data_(index, std::forward<Arg>(arg)) {}
  Data data_{std::in_place_index<5>};
};

/// What `values_equal` finds.
enum class EqualityOutcome : std::uint8_t { Equal, Unequal, Incomparable };

/// Appends the text form of `value` (what an interpolation writes).
void fmt_value(const Value& value, std::string& out);
/// The text form of `value`.
std::string fmt_value(const Value& value);

/// Appends the text form of a number as `fmt_value` writes it: integral
/// values of magnitude up to 2^63 through a saturating signed 64-bit integer
/// (so -0 is "0"), others in the shortest round-trip digits, no exponent.
void fmt_number(double x, std::string& out);
/// Appends the shortest round-trip text of a number without an exponent, a
/// '-' before every negative value (-0 included); "NaN", "inf", "-inf".
void fmt_shortest_number(double x, std::string& out);
std::string shortest_number_text(double x);

/// The truthiness of a value in conditions.
bool is_truthy(const Value& value);

/// == at the top level: different kinds are Incomparable.
EqualityOutcome values_equal(const Value& left, const Value& right);
/// The equality used inside arrays and objects: different kinds are unequal.
bool values_equal_inner(const Value& left, const Value& right);

/// The error of comparing values of different kinds, located at the line
/// starting at `offset` when it is given and falls on a character boundary
/// inside a non-empty `source`.
CoreError type_mismatch_error_at(std::string_view display_name, std::string_view source,
                                 std::optional<std::size_t> offset, std::string_view left,
                                 std::string_view right);

/// Converts a JSON value at `depth` (0 for a top-level variable), consuming it.
Result<Value> value_from_json(nlohmann::json&& json, std::size_t depth);
/// Parses JSON text straight into a `Value` (depth 0). Nesting beyond the
/// limit is refused while parsing, so no input can exhaust the stack.
/// Syntax errors become `CoreError::Json` with the parser's description.
Result<Value> value_from_json_text(std::string_view text);

/// Converts a frontmatter value at `depth` (0 for a top-level key), consuming it.
Result<Value> value_from_yaml(YamlValue&& yaml, std::size_t depth);

}  // namespace kym
