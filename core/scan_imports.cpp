// The import scan: lists the paths a template refers to after one parse
// and at most one frontmatter load. Nothing is loaded, resolved or
// normalised; paths are kept exactly as written, each once, at the place of
// its first occurrence.
#include <string_view>
#include <unordered_set>
#include <utility>

#include "core/frontmatter.h"
#include "core/frontmatter/keys.h"
#include "core/lib.h"
#include "core/parser.h"
#include "core/source_text.h"

namespace kym {
namespace {

// Texts in first-insertion order, without duplicates.
class PathSet {
 public:
  void add(const std::string& path) {
    if (seen_.insert(path).second) paths_.push_back(path);
  }
  std::vector<std::string> take() { return std::move(paths_); }

 private:
  std::unordered_set<std::string> seen_;
  std::vector<std::string> paths_;
};

// The frontmatter `imports` paths. Only resource limits fail the scan; any
// other defect of the frontmatter or of its `imports` adds no path.
Result<void> add_frontmatter_paths(std::string_view frontmatter, PathSet& paths) {
  Result<YamlValue> loaded = parse_frontmatter_yaml(frontmatter);
  if (!loaded) {
    if (loaded.error().kind == CoreError::ResourceLimit) {
      return Unexpected(std::move(loaded.error()));
    }
    return {};
  }
  if (!loaded->is_mapping()) return {};
  const YamlValue* imports = loaded->as_mapping().find(kImportsKey);
  if (imports == nullptr) return {};
  Result<std::vector<FrontmatterImport>> entries = parse_frontmatter_imports(*imports);
  if (!entries) {
    if (entries.error().kind == CoreError::ResourceLimit) {
      return Unexpected(std::move(entries.error()));
    }
    return {};
  }
  for (const FrontmatterImport& entry : *entries) paths.add(entry.path);
  return {};
}

void add_directive_paths(const NodeList& body, PathSet& paths) {
  for (const Node& node : body) {
    if (const auto* import = node.as<Node::Import>()) {
      paths.add(import->path());
    } else if (const auto* exported = node.as<Node::Export>()) {
      if (const auto* reexport = exported->as<ExportDirective::Reexport>()) {
        paths.add(reexport->path);
      } else if (const auto* all = exported->as<ExportDirective::All>()) {
        paths.add(all->path);
      }
    }
  }
}

}  // namespace

Result<std::vector<std::string>> scan_import_paths(std::string_view source) {
  Result<ParsedDocument> document = parse_source(SourceView::past_byte_order_mark(source), "");
  if (!document) return Unexpected(std::move(document.error()));
  PathSet paths;
  if (document->extends) paths.add(document->extends->path);
  if (document->frontmatter) KYM_TRY(add_frontmatter_paths(*document->frontmatter, paths));
  add_directive_paths(document->body, paths);
  return paths.take();
}

}  // namespace kym
