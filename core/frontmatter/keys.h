// The frontmatter keys that the template language reads itself rather than
// binding them as variables: `imports` (the import list of a template
// module), `type` (`type: kym` makes a Markdown file a template) and
// `extends` (the chain's own, never merged). Every room that tells these
// keys apart asks here, so a key is added or renamed in one place.
#pragma once

#include <string_view>

namespace kym {

/// The key of a template module's import list.
inline constexpr std::string_view kImportsKey = "imports";
/// The key whose value `kym` makes a Markdown file a template module.
inline constexpr std::string_view kTypeKey = "type";
/// The value of `kTypeKey` that names the template language.
inline constexpr std::string_view kTemplateType = "kym";
/// The key an `@extends` chain keeps for itself.
inline constexpr std::string_view kExtendsKey = "extends";

/// Whether `key` is the import list's key.
inline bool is_imports_key(std::string_view key) { return key == kImportsKey; }

/// Whether `key` is the document type's key.
inline bool is_type_key(std::string_view key) { return key == kTypeKey; }

/// Whether `key` is one of the keys the language reserves at the top of a
/// frontmatter (imports, type, extends).
inline bool is_reserved_frontmatter_key(std::string_view key) {
  static_assert(kExtendsKey.size() == kImportsKey.size() && kTypeKey.size() != kImportsKey.size());
  // Told apart by length first: most keys have none of these lengths.
  switch (key.size()) {
    case kTypeKey.size(): return key == kTypeKey;
    case kImportsKey.size(): return key == kImportsKey || key == kExtendsKey;
    default: return false;
  }
}

/// Whether a frontmatter line (its indentation already removed) reads
/// `type: kym`, the value also in double or single quotes; a textual test,
/// without YAML parsing.
bool is_kym_type_line(std::string_view line);

/// Whether a line of `frontmatter` reads `type: kym` (also quoted), ignoring
/// indentation; a textual test, without YAML parsing.
bool frontmatter_declares_type_kym(std::string_view frontmatter);

}  // namespace kym
