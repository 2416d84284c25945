// The one way a frontmatter value becomes a runtime value, shared by the
// conversion of a loaded tree (`value_from_yaml`) and by the loader, which
// makes runtime values straight from a document's events.
//
// The rules: a value nests at most `kMaxValueDepth` levels, a tag is dropped
// but still counts as a level, only text keys convert, numbers become
// doubles. What a conversion meets again becomes the value it made the first
// time, not a new one: a node that several values share (the expansions of
// an anchor, what a merge took over), a text held in a shared buffer, and
// the empty list and the empty object.
#pragma once

#include <cstddef>
#include <optional>
#include <unordered_map>

#include "core/frontmatter.h"
#include "core/value.h"

namespace kym::frontmatter_detail {

/// The state of one conversion: the values made for shared nodes and
/// shared texts so far.
class ValueConversion {
 public:
  /// Whether a value at `depth` may still be made.
  static bool fits(std::size_t depth) { return depth <= kMaxValueDepth; }
  /// Whether a mapping key converts: only texts do.
  static bool convertible_key(const YamlValue& key) { return key.is_string(); }

  /// The value of a null, boolean, number or string, its text moved out.
  Value scalar(YamlValue&& yaml);
  /// The array of `items`; the empty array is made once.
  Value array(ValueArray&& items);
  /// The object of the filled table `entries`; the empty object is made once.
  Value object(Shared<ValueObject>&& entries);

  /// The value of `yaml` at `depth`, its texts moved out; fails with
  /// `CoreError::Yaml` for a key that is not text or for too deep a nesting.
  Result<Value> convert(YamlValue&& yaml, std::size_t depth);
  /// The same for a value that stays in use: its texts are copied.
  Result<Value> convert(const YamlValue& yaml, std::size_t depth);

 private:
  /// The value made for a shared node, and the levels it reaches below its own.
  struct MadeNode {
    Value value;
    std::size_t below = 0;
  };

  template <typename Node>
  Value scalar_of(Node& yaml, const void* identity);
  template <typename Node>
  Result<Value> walk(Node& yaml, std::size_t depth);
  template <typename Node>
  Result<Value> walk_node(Node& yaml, std::size_t depth);
  Result<Value> walk_shared(const YamlValue& yaml, std::size_t depth);

  std::unordered_map<const void*, Value> made_;  // by text buffer
  std::unordered_map<const void*, MadeNode> made_nodes_;
  std::optional<Value> empty_array_;
  std::optional<Value> empty_object_;
  std::size_t deepest_ = 0;  // the deepest level walked into
};

}  // namespace kym::frontmatter_detail
