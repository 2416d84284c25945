// The deep merge of an `@extends` chain's frontmatter: the child's mapping
// over the parent's, the child winning at every level, keys that are not text
// dropped everywhere and the chain's own keys (imports, type, extends)
// dropped at the top. Recursion follows nested mappings only, at most
// `kMaxFrontmatterMergeDepth` levels.
#include <utility>
#include <vector>

#include "core/frontmatter.h"
#include "core/frontmatter/keys.h"

namespace kym {

Result<YamlMapping> merge_frontmatter(const YamlMapping& base, const YamlMapping& overlay,
                                      std::size_t depth) {
  if (depth > kMaxFrontmatterMergeDepth) {
    return Unexpected(make_error(
        CoreError::ResourceLimit,
        "frontmatter merge depth exceeds maximum of " + std::to_string(kMaxFrontmatterMergeDepth)));
  }
  const auto kept = [depth](const YamlEntry& entry) {
    return entry.key.is_string() &&
           !(depth == 0 && is_reserved_frontmatter_key(entry.key.as_string()));
  };
  // Sized once: a large frontmatter is not grown by doubling.
  std::size_t count = 0;
  for (const YamlEntry& entry : base) count += kept(entry) ? 1 : 0;
  for (const YamlEntry& entry : overlay) count += kept(entry) && !base.contains(entry.key) ? 1 : 0;
  YamlMapping result;
  result.reserve(count);
  // The keys of each input are distinct, and an overlay key taken from
  // the base is not taken again: no entry needs a search before it is added.
  for (const YamlEntry& entry : base) {
    if (!kept(entry)) continue;
    const YamlValue* over = overlay.find(entry.key);
    if (over == nullptr) {
      result.insert_absent(entry.key, entry.value);
    } else if (entry.value.is_mapping() && over->is_mapping()) {
      auto merged = merge_frontmatter(entry.value.as_mapping(), over->as_mapping(), depth + 1);
      if (!merged) return Unexpected(std::move(merged.error()));
      result.insert(entry.key, YamlValue::mapping(std::move(*merged)));
    } else {
      result.insert_absent(entry.key, *over);
    }
  }
  for (const YamlEntry& entry : overlay) {
    if (!kept(entry)) continue;
    if (result.contains(entry.key)) continue;
    result.insert_absent(entry.key, entry.value);
  }
  return result;
}

Result<void> merge_frontmatter_over(YamlMapping& merged, const YamlMapping& overlay) {
  // The nested merges first, which alone may fail; then the entries, each
  // replacing its key's value in place or added after the others, as the
  // merge orders them.
  std::vector<std::pair<std::size_t, YamlValue>> nested;
  for (std::size_t at = 0; at < overlay.size(); ++at) {
    const YamlEntry& entry = overlay.entry(at);
    if (!entry.value.is_mapping() || !entry.key.is_string() ||
        is_reserved_frontmatter_key(entry.key.as_string())) {
      continue;
    }
    const YamlValue* current = merged.find(entry.key);
    if (current == nullptr || !current->is_mapping()) continue;
    auto inner = merge_frontmatter(current->as_mapping(), entry.value.as_mapping(), 1);
    if (!inner) return Unexpected(std::move(inner.error()));
    nested.emplace_back(at, YamlValue::mapping(std::move(*inner)));
  }
  auto next_nested = nested.begin();
  for (std::size_t at = 0; at < overlay.size(); ++at) {
    const YamlEntry& entry = overlay.entry(at);
    if (!entry.key.is_string() || is_reserved_frontmatter_key(entry.key.as_string())) continue;
    YamlValue* current = merged.find(entry.key);
    if (current == nullptr) {
      merged.insert_absent(entry.key, entry.value);
    } else if (next_nested != nested.end() && next_nested->first == at) {
      *current = std::move(next_nested++->second);
    } else {
      *current = entry.value;
    }
  }
  return ok();
}

}  // namespace kym
