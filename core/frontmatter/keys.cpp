// The textual tests of a frontmatter's keys, made before (or instead of)
// loading it as YAML: a Markdown file is a template only when a line of its
// frontmatter reads `type: kym`.
#include "core/frontmatter/keys.h"

#include "core/text.h"

namespace kym {

bool is_kym_type_line(std::string_view line) {
  if (!line.starts_with(kTypeKey) || !line.substr(kTypeKey.size()).starts_with(':')) return false;
  const std::string_view value = trim_white_space(line.substr(kTypeKey.size() + 1));
  if (value.size() == kTemplateType.size() + 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    return value.substr(1, kTemplateType.size()) == kTemplateType;
  }
  return value == kTemplateType;
}

bool frontmatter_declares_type_kym(std::string_view frontmatter) {
  std::size_t pos = 0;
  while (pos < frontmatter.size()) {
    std::size_t end = frontmatter.find('\n', pos);
    if (end == std::string_view::npos) end = frontmatter.size();
    std::string_view line = frontmatter.substr(pos, end - pos);
    pos = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (is_kym_type_line(trim_white_space_start(line))) return true;
  }
  return false;
}

}  // namespace kym
