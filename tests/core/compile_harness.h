// Compiles templates from an in-memory module table for the compile tests,
// and describes the outcome compactly.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/lib.h"
#include "core/resolver.h"

namespace kym::testing {

// Parses the JSON text into shared variable overrides, one entry per top-level member; text that
// fails to parse or is not an object throws, so a malformed test fails loudly.
inline SharedVars vars_from_json(std::string_view json) {
  auto vars = std::make_shared<VarOverrides>();
  auto value = value_from_json_text(json);
  if (!value || !value->is_object()) throw std::runtime_error("bad vars in test");
  for (const auto& [name, item] : value->as_object()) vars->emplace(name, item);
  return vars;
}

/// An error as "message @offset+length in name", the location only when set.
inline std::string describe(const CoreError& error) {
  // For example, offset 4 with length 2 in a.kym reads "msg @4+2 in a.kym"; the source name is
  // only added inside the span branch.
  std::string out = core_error_message(error);
  if (error.span) {
    out += " @" + std::to_string(error.span->offset) + "+" + std::to_string(error.span->length);
    if (error.source) out += " in " + error.source->name;
  }
  return out;
}

// On failure only output, error, warnings and dependencies are filled.
struct Compiled {
  std::string output;  // Markdown output, or "ERROR " + describe()
  std::vector<Message> messages;
  std::vector<std::string> warnings;
  std::vector<std::string> dependencies;
  std::optional<SourceMap> source_map;
  std::optional<CoreError> error;
};

inline Compiled compile_table(ModuleSources modules, std::string_view entry,
                              std::string_view vars_json = "{}", CompileOptions options = {}) {
  Resolver resolver = new_virtual_resolver(std::move(modules));
  Compiled out;
  // Warnings collect straight into out.warnings, so they are kept even when compilation fails.
  auto compiled =
      compile_module_at_key(resolver, entry, vars_from_json(vars_json), options, out.warnings);
  // Dependencies are read before the error check, so failed compiles still report them.
  out.dependencies = dependencies_of(resolver, entry);
  // A frame left on the resolving stack marks the output, so any expectation on it fails.
  if (!resolver.resolving_stack.empty()) out.output = "STACK NOT EMPTY ";
  if (!compiled) {
    // Appends rather than assigns, keeping the stack marker.
    out.output += "ERROR " + describe(compiled.error());
    out.error = compiled.error();
    return out;
  }
  // A markdown result carries text and an optional map; the other alternative is the message list.
  if (auto* markdown = std::get_if<MarkdownOutput>(&*compiled)) {
    out.output += markdown->text;
    out.source_map = std::move(markdown->source_map);
  } else {
    out.messages = std::get<std::vector<Message>>(*compiled);
  }
  return out;
}

}  // namespace kym::testing
