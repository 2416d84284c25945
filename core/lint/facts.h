// The facts about names that the name lint rules judge: what one template
// imports, exports, defines and binds in its frontmatter, where a loop
// variable or a parameter hides an outer name, and which names its body uses.
//
// Gathered once per lint run from the parsed document and the frontmatter
// mapping; nothing is loaded. The walk follows block nesting and refuses a
// list deeper than `kMaxLintDepth`, so no template drives it deeper.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/ast.h"
#include "core/error.h"
#include "core/text_map.h"

namespace kym {

struct YamlValue;

/// Deepest node list the facts walk visits (the top-level body is depth 0).
inline constexpr std::size_t kMaxLintDepth = 64;

enum class ImportForm : std::uint8_t { Alias, All, Selective };
enum class ExportForm : std::uint8_t { Name, Reexport, All };

/// One `@import` of the body, at any depth.
struct ImportFact {
  std::string path;                       ///< as written
  std::vector<std::string> names;         ///< selective form only
  std::vector<std::size_t> name_offsets;  ///< parallel to `names`
  std::optional<std::string> alias;       ///< alias form only
  std::size_t offset = 0;                 ///< of the `@import` line
  ImportForm form = ImportForm::All;
};

/// One `@export` of the body, at any depth.
struct ExportFact {
  std::optional<std::string> name;  ///< name and re-export forms
  std::optional<std::string> path;  ///< re-export and all-exports forms, as written
  std::size_t offset = 0;           ///< of the `@export` line
  ExportForm form = ExportForm::Name;
};

/// One `@define`.
struct FunctionFact {
  std::string name;
  std::size_t offset = 0;      ///< of the `@define` line
  std::size_t end_offset = 0;  ///< of its closing "@end" line
};

/// A frontmatter key that counts as a variable, and where its line is.
struct FrontmatterVarFact {
  std::optional<std::size_t> offset;
  /// The key: the source text at `offset` when the key was found there,
  /// otherwise a copy held by the `FrontmatterVars` the fact belongs to.
  std::string_view name;
};

/// The frontmatter keys that count as variables, in mapping order. The names
/// are views, into the source or into this object's own copies of the keys
/// that were not found in it: the source must outlive them, and the object
/// moves but does not copy.
class FrontmatterVars {
 public:
  FrontmatterVars() = default;
  FrontmatterVars(FrontmatterVars&&) noexcept = default;
  FrontmatterVars& operator=(FrontmatterVars&&) noexcept = default;
  FrontmatterVars(const FrontmatterVars&) = delete;
  FrontmatterVars& operator=(const FrontmatterVars&) = delete;
  ~FrontmatterVars() = default;

  std::size_t size() const { return facts_.size(); }
  bool empty() const { return facts_.empty(); }
  const FrontmatterVarFact& operator[](std::size_t index) const { return facts_[index]; }
  const FrontmatterVarFact& back() const { return facts_.back(); }
  std::vector<FrontmatterVarFact>::const_iterator begin() const { return facts_.begin(); }
  std::vector<FrontmatterVarFact>::const_iterator end() const { return facts_.end(); }

 private:
  friend FrontmatterVars locate_frontmatter_keys(std::string_view source,
                                                 const YamlValue& frontmatter);
  std::vector<FrontmatterVarFact> facts_;
  std::unique_ptr<char[]> unlocated_names_;  // the names of the keys not found, end to end
};

enum class ShadowKind : std::uint8_t {
  FrontmatterVariable,
  ImportAlias,
  ForLoopVariable,
  DefineParameter,
};
/// "frontmatter variable", "import alias", "@for loop variable" or
/// "@define parameter".
std::string_view shadow_kind_name(ShadowKind kind);

/// A binding (`inner`) that hides an outer name (`outer`).
struct ShadowFact {
  std::string name;
  std::size_t offset = 0;  ///< of the binding `@for` or `@define` line
  ShadowKind inner = ShadowKind::ForLoopVariable;
  ShadowKind outer = ShadowKind::FrontmatterVariable;
};

/// Everything the name rules read. The frontmatter names view the linted
/// source, which outlives the facts.
struct LintFacts {
  std::vector<ImportFact> imports;
  std::vector<ExportFact> exports;
  std::vector<FunctionFact> functions;
  FrontmatterVars frontmatter_vars;
  std::vector<ShadowFact> shadows;
  TextSet used_vars;
  TextSet called_functions;
  TextSet qualified_namespaces;
  TextSet included_aliases;
  bool has_export = false;
  bool is_partial = false;
};

/// The state of one facts walk.
struct FactsContext {
  std::vector<std::string> loop_vars;  ///< innermost last
  std::vector<std::string> key_vars;   ///< innermost last
  /// Views of the names of `LintFacts::frontmatter_vars`.
  std::unordered_set<std::string_view> frontmatter_names;
  /// Aliases of the alias-form `@import` nodes of the top-level body only.
  TextSet import_aliases;
};

/// The frontmatter keys that count as variables, in mapping order, each
/// with the offset of the first line (from the end of the opening "---"
/// line onwards, through the body) that begins with the key and ':'.
FrontmatterVars locate_frontmatter_keys(std::string_view source, const YamlValue& frontmatter);

/// The context for a walk of `body` once `facts.frontmatter_vars` is filled.
FactsContext make_facts_context(const LintFacts& facts, const NodeList& body);

/// Walks `nodes` at nesting `depth`, filling the facts. Fails only with the
/// resource-limit error for a depth above `kMaxLintDepth`.
Result<void> collect_lint_facts(std::span<const Node> nodes, LintFacts& facts,
                                FactsContext& context, std::size_t depth);

/// The names an expression, a condition or a call argument uses.
void collect_expr_names(const Expr& expr, LintFacts& facts);
void collect_condition_names(const Condition& condition, LintFacts& facts);
void collect_arg_names(const Arg& arg, LintFacts& facts);

/// Records whether the `@for` variable `name` hides a frontmatter variable,
/// a top-level import alias or an enclosing loop variable (first match).
void record_shadowing(std::string_view name, std::size_t offset, const FactsContext& context,
                      LintFacts& facts);

}  // namespace kym
