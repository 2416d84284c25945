// Reading the `imports` list of a frontmatter: each entry a mapping with a
// relative `path` and at most one of `as` (an alias) and `names` (the names
// to import). Checks run in a fixed order, so the first defect of the first
// bad entry is the one reported.
#include <string>
#include <unordered_set>

#include "core/ast.h"
#include "core/frontmatter.h"

namespace kym {

namespace {

// Shared wording for identifier errors, so the 'as' and 'names' messages state the same rule.
constexpr std::string_view kIdentifierRule =
    "must start with a letter or '_' and contain only alphanumeric characters or '_'";

// Prefixes the detail with the entry's 0-based position. For example, index 2 with "names cannot
// be empty" gives "imports[2]: names cannot be empty (in frontmatter)".
CoreError entry_error(std::size_t index, std::string_view detail) {
  return make_error(CoreError::Import, "imports[" + std::to_string(index) +
                                           "]: " + std::string(detail) + " (in frontmatter)");
}

/// The relative-path rule of import paths: "./" or "../" first, no NUL.
bool is_relative_import_path(std::string_view path) {
  // Both prefixes are needed because "../x" does not start with "./". "./a.md" passes, while
  // "a.md" and "/a.md" fail. A NUL byte anywhere in the path also fails.
  return (path.starts_with("./") || path.starts_with("../")) &&
         path.find('\0') == std::string_view::npos;
}

Result<FrontmatterSelection> read_alias(std::size_t index, const YamlValue& as) {
  // The type is checked before the identifier rule, so a non-string 'as' reports its type and not
  // the rule.
  if (!as.is_string()) return Unexpected(entry_error(index, "'as' must be a string"));
  if (!is_identifier(as.as_string())) {
    return Unexpected(entry_error(index, "invalid identifier '" + as.as_string() +
                                             "' for 'as': " + std::string(kIdentifierRule)));
  }
  return FrontmatterSelection::alias_of(as.as_string());
}

Result<FrontmatterSelection> read_names(std::size_t index, const YamlValue& names) {
  if (!names.is_sequence()) return Unexpected(entry_error(index, "'names' must be a sequence"));
  const YamlSequence& items = names.as_sequence();
  // An empty list is refused outright, not read as importing nothing.
  if (items.empty()) return Unexpected(entry_error(index, "names cannot be empty"));
  std::vector<std::string> out;
  // Views into the sequence's own strings, which stay alive for the whole loop because `items`
  // refers into `names`.
  std::unordered_set<std::string_view> seen;
  for (const YamlValue& item : items) {
    if (!item.is_string()) {
      return Unexpected(entry_error(index, "each name in 'names' must be a string"));
    }
    const std::string& name = item.as_string();
    if (!is_identifier(name)) {
      return Unexpected(entry_error(
          index, "invalid identifier '" + name + "' in 'names': " + std::string(kIdentifierRule)));
    }
    // Runs after the identifier check, so the first bad item decides the error. For names [a, b,
    // a], the third item fails with "duplicate name 'a'".
    if (!seen.insert(name).second) {
      return Unexpected(entry_error(index, "duplicate name '" + name + "' in 'names'"));
    }
    out.push_back(name);
  }
  return FrontmatterSelection::names_of(std::move(out));
}

}  // namespace

Result<FrontmatterImport> parse_frontmatter_import(std::size_t index, const YamlValue& entry) {
  if (!entry.is_mapping()) return Unexpected(entry_error(index, "each entry must be a mapping"));
  const YamlMapping& fields = entry.as_mapping();
  // Every key is checked before 'path' is looked up, so an entry with an unknown key and no path
  // reports the unknown key.
  for (const YamlEntry& field : fields) {
    if (!field.key.is_string()) return Unexpected(entry_error(index, "keys must be strings"));
    const std::string& key = field.key.as_string();
    if (key != "path" && key != "as" && key != "names") {
      return Unexpected(entry_error(index, "unknown key '" + key + "'"));
    }
  }
  const YamlValue* path = fields.find("path");
  if (path == nullptr) return Unexpected(entry_error(index, "missing required key 'path'"));
  if (!path->is_string()) return Unexpected(entry_error(index, "'path' must be a string"));
  if (!is_relative_import_path(path->as_string())) {
    return Unexpected(entry_error(
        index, "invalid path \"" + path->as_string() + "\": must start with './' or '../'"));
  }
  const YamlValue* as = fields.find("as");
  const YamlValue* names = fields.find("names");
  FrontmatterImport out;
  out.path = path->as_string();
  // Checked only after the path is valid, so a bad path is reported ahead of having both 'as' and
  // 'names'.
  if (as != nullptr && names != nullptr) {
    return Unexpected(entry_error(index, "'as' and 'names' are mutually exclusive"));
  }
  // When neither key is present, `out.selection` keeps its default value.
  if (as != nullptr) {
    auto selection = read_alias(index, *as);
    if (!selection) return Unexpected(std::move(selection.error()));
    out.selection = std::move(*selection);
  } else if (names != nullptr) {
    auto selection = read_names(index, *names);
    if (!selection) return Unexpected(std::move(selection.error()));
    out.selection = std::move(*selection);
  }
  return out;
}

Result<std::vector<FrontmatterImport>> parse_frontmatter_imports(const YamlValue& imports) {
  if (!imports.is_sequence()) {
    return Unexpected(
        make_error(CoreError::Import, "imports must be a YAML sequence (in frontmatter)"));
  }
  const YamlSequence& entries = imports.as_sequence();
  // The size limit is checked before any entry is read, so an oversized list reports the limit
  // rather than an entry's defect.
  if (entries.size() > kMaxFrontmatterImports) {
    return Unexpected(
        make_error(CoreError::ResourceLimit, "imports exceeds maximum of " +
                                                 std::to_string(kMaxFrontmatterImports) +
                                                 " entries (in frontmatter)"));
  }
  std::vector<FrontmatterImport> out;
  out.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // The loop index is the entry's position, which `entry_error` prints in its messages.
    auto entry = parse_frontmatter_import(i, entries[i]);
    // Parsing stops at the first failing entry, and no partial list is returned.
    if (!entry) return Unexpected(std::move(entry.error()));
    out.push_back(std::move(*entry));
  }
  return out;
}

}  // namespace kym
