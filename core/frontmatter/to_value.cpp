// Frontmatter values into runtime values: the tree walk, the scalars that
// the loader's walk over events converts too, and the YAML key errors.
#include "core/frontmatter/to_value.h"

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace kym {

namespace frontmatter_detail {

namespace {

std::string_view yaml_key_kind(const YamlValue& key) {
  switch (key.kind()) {
    case YamlValue::Null: return "null";
    case YamlValue::Bool: return "boolean";
    case YamlValue::Number: return "integer/float";
    case YamlValue::String: return "string";
    case YamlValue::Sequence: return "sequence";
    case YamlValue::Mapping: return "mapping";
    case YamlValue::Tagged: return "tagged";
  }
  return "null";
}

CoreError yaml_nesting_error() { return value_nesting_error(CoreError::Yaml); }

CoreError yaml_key_error(const YamlValue& key) {
  return make_error(CoreError::Yaml, "KYM only supports string keys in objects; found " +
                                         std::string(yaml_key_kind(key)) +
                                         " key — use a quoted string key instead");
}

}  // namespace

/// The text is moved out when `Node` is a mutable `YamlValue` and copied
/// when it is const. A string whose `identity` (its shared buffer, or null
/// for one that no other value shares) was converted before gives that
/// value again.
template <typename Node>
Value ValueConversion::scalar_of(Node& yaml, const void* identity) {
  switch (yaml.kind()) {
    case YamlValue::Kind::Bool: return Value::boolean(yaml.as_bool());
    case YamlValue::Kind::Number: return Value::number(yaml.as_number().to_double());
    case YamlValue::Kind::String: break;
    default: return Value::null();
  }
  const auto text = [&yaml] {
    if constexpr (std::is_const_v<Node>) {
      return Value::string(yaml.as_string());
    } else {
      return Value::string(yaml.take_string());
    }
  };
  if (identity == nullptr) return text();
  const auto [made, added] = made_.try_emplace(identity);
  if (added) made->second = text();
  return made->second;
}

Value ValueConversion::array(ValueArray&& items) {
  if (!items.empty()) return Value::array(std::move(items));
  if (!empty_array_) empty_array_ = Value::array(ValueArray());
  return *empty_array_;
}

Value ValueConversion::object(Shared<ValueObject>&& entries) {
  if (!entries->empty()) return Value::object(SharedObject(std::move(entries)));
  if (!empty_object_) empty_object_ = Value::object(SharedObject(std::move(entries)));
  return *empty_object_;
}

/// Converts `yaml`, moving its texts out when `Node` is a mutable
/// `YamlValue` and copying them when it is const; a node that other values
/// share is never taken from. A text held in a shared buffer is known by
/// that buffer. (The kinds are spelled out in full: g++ 12 fails on `using
/// enum` names inside a template.)
template <typename Node>
Result<Value> ValueConversion::walk(Node& yaml, std::size_t depth) {
  if (!fits(depth)) return Unexpected(yaml_nesting_error());
  deepest_ = std::max(deepest_, depth);
  if (yaml.shares_node()) return walk_shared(std::as_const(yaml), depth);
  return walk_node(yaml, depth);
}

/// A shared node converts once; met again where the levels below it still
/// fit, it gives that value. Where they do not, it is walked again, which
/// finds the error.
Result<Value> ValueConversion::walk_shared(const YamlValue& yaml, std::size_t depth) {
  const void* const node = yaml.node();
  if (const auto found = made_nodes_.find(node); found != made_nodes_.end()) {
    const MadeNode& made = found->second;
    if (!fits(depth + made.below)) return walk_node(yaml, depth);
    deepest_ = std::max(deepest_, depth + made.below);
    return made.value;
  }
  const std::size_t deepest_before = std::exchange(deepest_, depth);
  Result<Value> converted = walk_node(yaml, depth);
  const std::size_t below = deepest_ - depth;
  deepest_ = std::max(deepest_before, deepest_);
  if (converted) made_nodes_.emplace(node, MadeNode{*converted, below});
  return converted;
}

template <typename Node>
Result<Value> ValueConversion::walk_node(Node& yaml, std::size_t depth) {
  constexpr bool kConsume = !std::is_const_v<Node>;
  switch (yaml.kind()) {
    case YamlValue::Kind::Null:
    case YamlValue::Kind::Bool:
    case YamlValue::Kind::Number: return scalar_of(yaml, nullptr);
    case YamlValue::Kind::String: return scalar_of(yaml, yaml.as_text().shared().get());
    case YamlValue::Kind::Sequence: {
      ValueArray items;
      items.reserve(yaml.as_sequence().size());
      for (Node& item : yaml.as_sequence()) {
        Result<Value> converted = walk(item, depth + 1);
        if (!converted) return Unexpected(std::move(converted.error()));
        items.push_back(std::move(*converted));
      }
      return array(std::move(items));
    }
    case YamlValue::Kind::Mapping: {
      Shared<ValueObject> entries = make_object_record(yaml.as_mapping().size());
      const auto add = [&](auto& entry) -> Result<void> {
        if (!convertible_key(entry.key)) return Unexpected(yaml_key_error(entry.key));
        Result<Value> converted = walk(entry.value, depth + 1);
        if (!converted) return Unexpected(std::move(converted.error()));
        if constexpr (kConsume) {
          entries->insert_or_assign(entry.key.take_string(), std::move(*converted));
        } else {
          entries->insert_or_assign(entry.key.as_string(), std::move(*converted));
        }
        return ok();
      };
      if constexpr (kConsume) {
        for (YamlEntry& entry : yaml.as_mapping().take_entries()) KYM_TRY(add(entry));
      } else {
        for (const YamlEntry& entry : yaml.as_mapping()) KYM_TRY(add(entry));
      }
      return object(std::move(entries));
    }
    case YamlValue::Kind::Tagged:
      // The tag is dropped but still counts as one level of nesting.
      return walk(yaml.as_tagged().value, depth + 1);
  }
  return Value::null();
}

Value ValueConversion::scalar(YamlValue&& yaml) { return scalar_of(yaml, nullptr); }

Result<Value> ValueConversion::convert(YamlValue&& yaml, std::size_t depth) {
  return walk(yaml, depth);
}

Result<Value> ValueConversion::convert(const YamlValue& yaml, std::size_t depth) {
  return walk(yaml, depth);
}

}  // namespace frontmatter_detail

Result<Value> value_from_yaml(YamlValue&& yaml, std::size_t depth) {
  return frontmatter_detail::ValueConversion().convert(std::move(yaml), depth);
}

Result<Value> value_from_yaml(const YamlValue& yaml, std::size_t depth) {
  return frontmatter_detail::ValueConversion().convert(yaml, depth);
}

YamlValueConversion::YamlValueConversion()
    : state_(std::make_unique<frontmatter_detail::ValueConversion>()) {}
YamlValueConversion::~YamlValueConversion() = default;

Result<Value> YamlValueConversion::operator()(const YamlValue& yaml, std::size_t depth) {
  return state_->convert(yaml, depth);
}

}  // namespace kym
