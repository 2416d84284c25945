// Fuzz target: frontmatter YAML. Whatever loads is written back, and the
// written text holds no document marker line, reads back as the same value
// and writes again as the same text; so does the merge of the value with
// itself. Errors carry no location and are of the kinds a load may give.
#include <algorithm>

#include "core/frontmatter.h"
#include "fuzz/invariants.h"
#include "fuzz/targets.h"

namespace kym::fuzz {

namespace {

/// Whether a line of `text` is "---" or "...", alone or before white space:
/// a document marker, which would end the frontmatter early for a reader.
bool has_document_marker_line(std::string_view text) {
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = text.substr(start, end - start);
    if ((line.starts_with("---") || line.starts_with("...")) &&
        (line.size() == 3 || line[3] == ' ' || line[3] == '\t')) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

/// `mapping` written, read back and written again.
std::string check_write_back(const YamlMapping& mapping) {
  auto text = serialize_frontmatter_yaml(mapping);
  if (!text) {
    return broken("a loaded value is refused by the writer", core_error_message(text.error()));
  }
  if (!*text) {
    if (!mapping.empty()) return broken("a non-empty mapping is written as nothing");
    return "";
  }
  if (has_document_marker_line(**text)) {
    return broken("written frontmatter holds a document marker line", **text);
  }
  auto reread = parse_frontmatter_yaml(**text);
  if (!reread) {
    return broken("written frontmatter does not read back",
                  **text + " -> " + core_error_message(reread.error()));
  }
  if (!reread->is_mapping() || !(reread->as_mapping() == mapping)) {
    return broken("written frontmatter reads back as another value", **text);
  }
  auto again = serialize_frontmatter_yaml(reread->as_mapping());
  if (!again || *again != *text) {
    return broken("written frontmatter does not write again the same", **text);
  }
  return "";
}

}  // namespace

std::string run_frontmatter(const std::uint8_t* data, std::size_t size) {
  const std::string text = utf8_input(data, size);
  Result<YamlValue> loaded = parse_frontmatter_yaml(text);
  if (!loaded) {
    const CoreError& error = loaded.error();
    if (error.span || error.source) return broken("frontmatter error with a location");
    if (error.kind != CoreError::Yaml && error.kind != CoreError::ResourceLimit) {
      return broken("frontmatter error of an unexpected kind", core_error_message(error));
    }
    return "";
  }
  YamlMapping mapping;
  if (loaded->is_mapping()) {
    mapping = std::move(loaded->as_mapping());
  } else {
    mapping.insert(YamlValue::string("v"), std::move(*loaded));
  }
  if (std::string failure = check_write_back(mapping); !failure.empty()) return failure;

  Result<YamlMapping> merged = merge_frontmatter(mapping, mapping, 0);
  if (merged) {
    if (std::string failure = check_write_back(*merged); !failure.empty()) return failure;
  } else if (merged.error().kind != CoreError::ResourceLimit) {
    return broken("merge error of an unexpected kind", core_error_message(merged.error()));
  }

  if (const YamlValue* imports = mapping.find("imports")) {
    auto parsed = parse_frontmatter_imports(*imports);
    if (!parsed && parsed.error().kind != CoreError::Import &&
        parsed.error().kind != CoreError::ResourceLimit) {
      return broken("imports error of an unexpected kind", core_error_message(parsed.error()));
    }
  }
  return "";
}

}  // namespace kym::fuzz
