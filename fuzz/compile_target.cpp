// Fuzz target: a compile through the in-memory loader. The input is split
// into modules at lines "==> NAME": the text before the first such line is
// the entry "main.kym" (an input that starts with "==> NAME" names its entry
// itself), and a section named "@vars" holds the caller's variables as JSON.
// The entry is compiled without a source map (what a check does) and with
// one; both must agree, leave the resolving stack empty, locate errors in
// the module they name, and give a canonical document that is valid JSON
// with a map that points into the output and the sources. The merged
// frontmatter that an extending entry writes in front of its output must
// read back as YAML.
#include <algorithm>
#include <memory>
#include <set>
#include <variant>

#include "core/frontmatter.h"
#include "core/lexer.h"
#include "core/lib.h"
#include "core/parser.h"
#include "core/source_path.h"
#include "core/source_text.h"
#include "core/value.h"
#include "fuzz/invariants.h"
#include "fuzz/targets.h"

namespace kym::fuzz {

namespace {

constexpr std::string_view kSeparator = "==> ";
constexpr std::string_view kDefaultEntry = "main.kym";
constexpr std::string_view kVarsSection = "@vars";
/// Sections read from one input; a separator beyond them is text.
constexpr std::size_t kMaxSections = 16;

struct Input {
  std::string entry;
  ModuleSources modules;
  SharedVars vars = std::make_shared<const VarOverrides>();
};

void add_section(Input& input, std::string name, std::string_view text) {
  if (name == kVarsSection) {
    auto value = value_from_json_text(text);
    if (!value || !value->is_object()) return;
    auto vars = std::make_shared<VarOverrides>();
    for (const auto& [key, item] : value->as_object())
      vars->insert_or_assign(std::string(key), item);
    input.vars = std::move(vars);
    return;
  }
  input.modules.insert_or_assign(std::move(name), std::string(text));
}

Input split_input(std::string_view text) {
  Input input;
  std::string name(kDefaultEntry);
  std::size_t start = 0;
  if (text.starts_with(kSeparator)) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    name = std::string(text.substr(kSeparator.size(), end - kSeparator.size()));
    start = std::min(end + 1, text.size());
  }
  input.entry = name;
  for (std::size_t sections = 1;; ++sections) {
    std::size_t next = text.find(std::string("\n").append(kSeparator), start);
    if (sections == kMaxSections) next = std::string_view::npos;
    if (next == std::string_view::npos) {
      add_section(input, std::move(name), text.substr(start));
      return input;
    }
    add_section(input, std::move(name), text.substr(start, next + 1 - start));
    const std::size_t name_start = next + 1 + kSeparator.size();
    const std::size_t name_end = std::min(text.find('\n', name_start), text.size());
    name = std::string(text.substr(name_start, name_end - name_start));
    start = std::min(name_end + 1, text.size());
  }
}

struct Outcome {
  Result<CompileOutput> output;
  std::vector<std::string> warnings;
  std::vector<std::string> dependencies;
  std::string failure;
};

/// Where a located error points: into the module whose display name it
/// carries, with that module's length.
std::string check_error_location(const CoreError& error, const Input& input,
                                 const ModuleLoader& loader) {
  const std::string message = core_error_message(error);
  if (!error.source) {
    if (!error.span) return "";
    std::size_t longest = 0;
    for (const auto& [key, text] : input.modules) longest = std::max(longest, text.size());
    if (error.span->offset + error.span->length > longest) {
      return broken("error span outside every module", message);
    }
    return "";
  }
  // Keys that differ only in spelling ("a.kym", "./x/../a.kym") share a
  // display name, and the loader serves one of their texts: the error must
  // fit one of them.
  std::string failure = broken("error labelled with a source that is no module", message);
  for (const auto& [key, text] : input.modules) {
    const std::string name = display_name_for_key(key, loader);
    if (escape_control_chars(name) != error.source->name) continue;
    // A module is read past a leading byte order mark; spans count it.
    failure = check_error_in_source(error, SourceView::past_byte_order_mark(text), name);
    if (failure.empty()) return failure;
  }
  return failure;
}

std::string check_dependencies(const Outcome& outcome, const Input& input) {
  std::set<std::string_view> seen;
  for (const std::string& key : outcome.dependencies) {
    if (key == input.entry || !input.modules.contains(key) || !seen.insert(key).second) {
      return broken("dependency that is no other module or listed twice", key);
    }
  }
  return "";
}

Outcome compile(const Input& input, bool source_map) {
  Resolver resolver = new_virtual_resolver(input.modules);
  CompileOptions options;
  options.source_map = source_map;
  options.sources_content = source_map;
  std::vector<std::string> warnings;
  auto output = compile_module_at_key(resolver, input.entry, input.vars, options, warnings);
  Outcome outcome{
      std::move(output), std::move(warnings), dependencies_of(resolver, input.entry), {}};
  if (!resolver.resolving_stack.empty()) {
    outcome.failure = broken("resolving stack not empty after a compile");
  } else if (!outcome.output) {
    outcome.failure = check_error_location(outcome.output.error(), input, *resolver.loader);
  } else if (outcome.failure = check_dependencies(outcome, input); outcome.failure.empty()) {
    if (const auto* markdown = std::get_if<MarkdownOutput>(&*outcome.output)) {
      if (markdown->source_map) {
        outcome.failure = check_source_map(*markdown->source_map, markdown->text);
      }
    }
    if (outcome.failure.empty()) {
      CompileResult result =
          make_compile_result(*outcome.output, outcome.warnings, outcome.dependencies);
      outcome.failure = check_json_document(std::move(result).to_canonical_json());
    }
  }
  return outcome;
}

/// Whether the entry's own text parses with an `@extends`.
bool entry_extends(const Input& input) {
  const auto found = input.modules.find(input.entry);
  if (found == input.modules.end()) return false;
  Result<TokenList> tokens = tokenize(found->second, input.entry);
  if (!tokens) return false;
  Result<ParsedDocument> document = parse_document(*tokens, input.entry, found->second);
  return document && document->extends.has_value();
}

/// Whether any module opens with a frontmatter fence. Without one nothing
/// is written in front of the output, and a rendered text that happens to
/// start with "---" is only text.
bool some_module_has_frontmatter(const Input& input) {
  return std::any_of(input.modules.begin(), input.modules.end(), [](const auto& module) {
    const std::string_view text = module.second;
    return text.starts_with("---\n") || text.starts_with("---\r\n");
  });
}

/// The frontmatter written in front of Markdown output reads back.
std::string check_written_frontmatter(const CompileOutput& output) {
  const auto* markdown = std::get_if<MarkdownOutput>(&output);
  if (markdown == nullptr || !markdown->text.starts_with("---\n")) return "";
  const std::size_t end = markdown->text.find("\n---\n", 3);
  if (end == std::string::npos) return broken("written frontmatter is not closed", markdown->text);
  const std::string_view text = std::string_view(markdown->text).substr(4, end + 1 - 4);
  auto reread = parse_frontmatter_yaml(text);
  if (!reread) {
    return broken("written frontmatter does not read back",
                  std::string(text) + " -> " + core_error_message(reread.error()));
  }
  if (!reread->is_mapping()) return broken("written frontmatter is not a mapping", text);
  return "";
}

bool same_output(const CompileOutput& a, const CompileOutput& b) {
  if (a.index() != b.index()) return false;
  if (const auto* markdown = std::get_if<MarkdownOutput>(&a)) {
    return markdown->text == std::get<MarkdownOutput>(b).text;
  }
  const auto& left = std::get<std::vector<Message>>(a);
  const auto& right = std::get<std::vector<Message>>(b);
  return std::equal(left.begin(), left.end(), right.begin(), right.end(),
                    [](const Message& x, const Message& y) {
                      return x.role == y.role && x.content == y.content;
                    });
}

}  // namespace

std::string run_compile(const std::uint8_t* data, std::size_t size) {
  const Input input = split_input(utf8_input(data, size));
  const Outcome plain = compile(input, false);
  if (!plain.failure.empty()) return "without a source map: " + plain.failure;
  const Outcome mapped = compile(input, true);
  if (!mapped.failure.empty()) return "with a source map: " + mapped.failure;
  if (plain.output.has_value() != mapped.output.has_value()) {
    return broken("a source map changes whether the compile succeeds",
                  core_error_message(plain.output ? mapped.output.error() : plain.output.error()));
  }
  if (!plain.output) {
    const CoreError& a = plain.output.error();
    const CoreError& b = mapped.output.error();
    if (a.kind != b.kind || core_error_message(a) != core_error_message(b)) {
      return broken("a source map changes the error",
                    core_error_message(a) + " / " + core_error_message(b));
    }
    return "";
  }
  if (!same_output(*plain.output, *mapped.output)) return broken("a source map changes the output");
  if (plain.dependencies != mapped.dependencies) {
    return broken("a source map changes the dependencies");
  }
  if (entry_extends(input) && some_module_has_frontmatter(input)) {
    return check_written_frontmatter(*plain.output);
  }
  return "";
}

}  // namespace kym::fuzz
