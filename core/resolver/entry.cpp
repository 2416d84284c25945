// The entry route: the template a compile was asked for, read through the
// loader or given as text, through the load guard and the stages, then
// rendered as messages or as Markdown (normalised, its frontmatter passed
// through, its source map finished).
#include <algorithm>

#include "core/resolver/stages.h"
#include "core/text.h"

namespace kym {
namespace {

constexpr std::string_view kMessagesMapWarning =
    "source maps are not supported for messages-mode templates (@message blocks); no source map "
    "will be generated";

/// Whether `node` holds a `@message` block outside `@define` bodies.
bool contains_message_block(const Node& node);

bool any_message_block(std::span<const Node> nodes) {
  for (const Node& node : nodes) {
    if (contains_message_block(node)) return true;
  }
  return false;
}

bool any_message_block(NodePieces pieces) {
  for (const NodePiece& piece : pieces) {
    if (any_message_block(piece.nodes)) return true;
  }
  return false;
}

bool contains_message_block(const Node& node) {
  switch (node.kind()) {
    case Node::Kind::Message: return true;
    case Node::Kind::If: {
      const auto& n = *node.as<Node::If>();
      if (any_message_block(n.then_body)) return true;
      for (const ElseIfBranch& branch : n.elseifs) {
        if (any_message_block(branch.body)) return true;
      }
      return n.else_body && any_message_block(*n.else_body);
    }
    case Node::Kind::For: return any_message_block(node.as<Node::For>()->body);
    case Node::Kind::Block: return any_message_block(node.as<Node::Block>()->body);
    default: return false;
  }
}

/// Carriage returns removed (when it has some), trailing white space
/// trimmed, one newline added.
std::string normalize_output_text(std::string text, bool has_returns) {
  if (has_returns) std::erase(text, '\r');
  text.resize(trim_white_space_end(text).size());
  if (!text.empty()) text += '\n';
  return text;
}

/// Whether a line is the key line of the `imports` entry: the key imports,
/// plain or quoted, then ':' ending the key. Other keys that merely begin
/// with "imports:" (`imports:x: 1`, as the writer puts `'imports:x'`) stay.
bool is_imports_key_line(std::string_view line) {
  std::string_view rest;
  if (line.starts_with(kImportsKey)) {
    rest = line.substr(kImportsKey.size());
  } else if (!line.empty() && (line.front() == '"' || line.front() == '\'') &&
             line.substr(1).starts_with(kImportsKey) &&
             line.substr(1 + kImportsKey.size()).starts_with(line.front())) {
    rest = line.substr(kImportsKey.size() + 2);
  } else {
    return false;
  }
  rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of(" \t")));
  return rest.starts_with(':') && (rest.size() == 1 || rest[1] == ' ' || rest[1] == '\t');
}

/// Whether a line opens a block sequence entry: "-" then a space, a tab or
/// nothing.
bool starts_sequence_entry(std::string_view line) {
  return line.front() == '-' && (line.size() == 1 || line[1] == ' ' || line[1] == '\t');
}

/// The output with the frontmatter lines put back in front of `body`. The
/// kept lines are gathered in the output itself, after its opening marker.
std::string passthrough_frontmatter(std::optional<std::string_view> frontmatter, std::string body) {
  if (!frontmatter) return body;
  constexpr std::string_view kOpen = "---\n";
  constexpr std::string_view kClose = "\n---\n";
  std::string out;
  out.reserve(kOpen.size() + frontmatter->size() + kClose.size() + body.size());
  out += kOpen;
  bool skipping = false;
  std::string_view rest = *frontmatter;
  while (!rest.empty()) {
    const std::size_t newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    if (newline != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);

    if (line.empty() || line.front() == ' ' || line.front() == '\t' ||
        starts_sequence_entry(line)) {
      // An indented line, or an entry of a sequence written flush under its
      // key ("imports:\n- path: ..."), belongs to the block being dropped.
      if (skipping) continue;
    } else if (is_imports_key_line(line)) {
      skipping = true;
      continue;
    } else if (is_kym_type_line(line)) {
      skipping = false;
      continue;
    } else {
      skipping = false;
    }
    out += line;
    out += '\n';
  }
  const std::string_view kept = std::string_view(out).substr(kOpen.size());
  const std::string_view trimmed = trim_white_space(kept);
  if (trimmed.empty()) return body;
  const std::size_t lead = static_cast<std::size_t>(trimmed.data() - kept.data());
  const std::size_t length = trimmed.size();
  out.erase(kOpen.size(), lead);
  out.resize(kOpen.size() + length);
  out += kClose;
  out += body;
  return out;
}

/// What the entry's stages hand to rendering.
struct Prepared {
  Scope scope;
  std::vector<NodePiece> body;                  // what is rendered: the body, or the effective body
  std::optional<std::string_view> frontmatter;  // read from the job, which outlives this
  bool extends = false;
  BlockMap effective_blocks;  // @extends route
  std::shared_ptr<const NodeList> skeleton;
  FunctionOrigin skeleton_origin;
};

[[gnu::noinline]] void prepare(ModuleJob& job, Prepared& out) {
  if (!job.extends) {
    out.scope = std::move(job.scope.scope);
    out.body = {NodePiece{job.doc.body, job.request.display_name, job.request.source}};
    if (job.doc.frontmatter) out.frontmatter = job.doc.frontmatter->view();
    return;
  }
  ExtendsResult& result = *job.extends;
  out.extends = true;
  out.scope = std::move(result.scope);
  out.body = std::move(result.effective_body);
  out.frontmatter = result.frontmatter_text;
  out.effective_blocks = std::move(result.effective_blocks);
  out.skeleton = std::move(result.skeleton);
  out.skeleton_origin = std::move(result.skeleton_origin);
}

Result<MappedRender> render_with_map(const CompileRequest& request, Prepared& prepared,
                                     std::vector<std::string>& warnings, CompileBudget& budget) {
  if (!prepared.extends) {
    // The module's shared text is recorded as it is, not copied.
    MapBuilder builder = request.origin
                             ? MapBuilder{std::string(request.key),
                                          std::string(request.display_name), request.origin->source}
                             : MapBuilder{std::string(request.key),
                                          std::string(request.display_name), request.source};
    return evaluate_with_map_fresh(prepared.body.front().nodes, prepared.scope, warnings,
                                   std::move(builder), budget);
  }
  const FunctionOrigin& origin = prepared.skeleton_origin;
  const std::vector<BlockSegment> segments =
      collect_skeleton_segments(*prepared.skeleton, prepared.effective_blocks, origin);
  MapBuilder builder{*origin.key, *origin.display_name, origin.source};
  return render_effective_blocks(segments, prepared.scope, warnings, std::move(builder), budget);
}

/// Renders Markdown; with a map, the builder is given back when it survived
/// its limits.
Result<std::pair<std::string, std::optional<MapBuilder>>> render_markdown(
    const CompileRequest& request, const CompileOptions& options, Prepared& prepared,
    std::vector<std::string>& warnings, CompileBudget& budget) {
  if (!options.source_map) {
    auto text = evaluate(NodePieces(prepared.body), prepared.scope, warnings, budget);
    if (!text) return Unexpected(std::move(text.error()));
    return std::pair{std::move(*text), std::optional<MapBuilder>()};
  }

  Result<MappedRender> rendered = render_with_map(request, prepared, warnings, budget);
  if (!rendered) return Unexpected(std::move(rendered.error()));
  std::optional<MapBuilder> survived =
      finalize_source_map(std::move(rendered->builder), options.sources_content, warnings);
  return std::pair{std::move(rendered->text), std::move(survived)};
}

/// The entry route after the load guard: the stages, then messages or
/// Markdown with its frontmatter passed through and its map finished.
Result<CompileOutput> compile_entry(Resolver& resolver, ModuleJob& job,
                                    const CompileOptions& options,
                                    std::vector<std::string>& warnings) {
  resolver.source_map = options.source_map;
  const CompileRequest& request = job.request;
  KYM_TRY(run_module_stages(resolver, ModuleRoute::Entry, job, warnings));
  Prepared prepared;
  prepare(job, prepared);

  if (any_message_block(NodePieces(prepared.body))) {
    if (options.source_map) warnings.emplace_back(kMessagesMapWarning);
    auto messages =
        evaluate_messages(NodePieces(prepared.body), prepared.scope, warnings, resolver.budget);
    if (!messages) return Unexpected(std::move(messages.error()));
    return CompileOutput(std::move(*messages));
  }

  auto rendered = render_markdown(request, options, prepared, warnings, resolver.budget);
  if (!rendered) return Unexpected(std::move(rendered.error()));
  auto& [text, builder] = *rendered;
  // The map reads the carriage returns of the text as rendered: only a text
  // that has some is kept apart; any other is normalised in place.
  const bool has_returns = text.find('\r') != std::string::npos;
  const bool keep_rendered = builder && has_returns;
  std::string normalized =
      normalize_output_text(keep_rendered ? text : std::move(text), has_returns);
  const std::size_t body_length = normalized.size();
  std::string output = passthrough_frontmatter(prepared.frontmatter, std::move(normalized));
  const std::size_t prefix_length = output.size() - body_length;

  std::optional<SourceMap> map;
  if (builder) {
    const std::string_view as_rendered =
        keep_rendered ? std::string_view(text) : std::string_view(output).substr(prefix_length);
    map = build_source_map(std::move(*builder), as_rendered, output, prefix_length);
  }

  if (!resolver.loader->project_root_view() && !request.base_dir.empty()) {
    (void)resolver.loader->set_project_root(request.base_dir);
  }
  if (map) relativize_source_map_sources(*resolver.loader, options.sources_base_dir, *map);
  return CompileOutput(MarkdownOutput{std::move(output), std::move(map)});
}

}  // namespace

Result<CompileOutput> compile_module_at_key(Resolver& resolver, std::string_view key,
                                            const SharedVars& vars, const CompileOptions& options,
                                            std::vector<std::string>& warnings,
                                            SourceText* entry_source) {
  auto job = open_module(resolver, key, ModuleRoute::Entry, vars);
  if (!job) return Unexpected(std::move(job.error()));
  OnResolvingStack on_stack(resolver, (*job)->key());
  Result<CompileOutput> output = compile_entry(resolver, **job, options, warnings);
  on_stack.pop();
  if (output && entry_source != nullptr) *entry_source = (*job)->origin.source;
  return output;
}

Result<CompileOutput> compile_entry_text(Resolver& resolver, std::string_view key,
                                         std::string_view source, std::string_view base_dir,
                                         const SharedVars& vars, const CompileOptions& options,
                                         std::vector<std::string>& warnings) {
  auto job = open_entry_text(resolver, key, source, base_dir, vars);
  if (!job) return Unexpected(std::move(job.error()));
  OnResolvingStack on_stack(resolver, (*job)->key());
  Result<CompileOutput> output = compile_entry(resolver, **job, options, warnings);
  on_stack.pop();
  return output;
}

}  // namespace kym
