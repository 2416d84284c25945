// Rule "duplicate-import": a path imported again after its first import,
// paths compared with "." segments dropped and ".." folded.
#include <string>
#include <vector>

#include "core/lint/rules.h"
#include "core/lint/rules/directive_words.h"
#include "core/text_map.h"

namespace kym {

namespace {}  // namespace

// Splits on '/', drops "." segments, and lets ".." pop the previous segment unless there is none
// or it is itself "..". For example, "./a/b/../c" gives "a/c" and "../../x" stays "../../x". Empty
// segments from "a//b" are kept, so that path does not match "a/b".
std::string import_path_key(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t from = 0;
  while (true) {
    const std::size_t slash = path.find('/', from);
    const std::string_view segment =
        path.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from);
    if (segment == "..") {
      if (!segments.empty() && segments.back() != "..") {
        segments.pop_back();
      } else {
        segments.push_back(segment);
      }
    } else if (segment != ".") {
      segments.push_back(segment);
    }
    if (slash == std::string_view::npos) break;
    from = slash + 1;
  }
  std::string key;
  key.reserve(path.size());
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) key += '/';
    key += segments[i];
  }
  return key;
}

// Only the normalised path is compared, not the form: an alias import and a selective import of
// the same file still count as duplicates. The first import of a key passes, and each later one
// gets a finding on "@import" with a removal of its own line.
void check_duplicate_imports(const LintFacts& facts, std::string_view file, Severity severity,
                             DiagnosticSink& sink) {
  TextSet seen;
  for (const ImportFact& fact : facts.imports) {
    std::string key = import_path_key(fact.path);
    if (!seen.contains(key)) {
      seen.insert(std::move(key));
      continue;
    }
    Diagnostic diagnostic = make_diagnostic(
        kDuplicateImportRule, severity,
        "Duplicate import: '" + fact.path + "' is imported more than once.",
        "Remove the duplicate import. If different forms are needed (alias vs merge), "
        "consolidate into one import directive.",
        file, fact.offset, lint::kImportLength,
        std::vector<LineRemoval>{{fact.offset, fact.offset, true}});
    // Stop at the first refused push.
    if (!sink.push(std::move(diagnostic))) return;
  }
}

}  // namespace kym
