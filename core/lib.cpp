#include "core/lib.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unistd.h>

#include "core/source_path.h"
#include "core/text.h"

namespace kym {
namespace {

bool is_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char ch = decode_utf8(text, pos);
    if (!ch.valid) return false;
    pos += ch.length;
  }
  return true;
}

/// The system's own wording for a path holding a NUL byte, as the loader
/// reports it.
constexpr std::string_view kNulInPath = "file name contained an unexpected NUL byte";

CoreError io_error(std::string message) { return make_error(CoreError::Io, std::move(message)); }

/// Pops the entry key after the compile, whatever its outcome.
Result<CompileOutput> finish_root_compile(Resolver& resolver, Result<CompileOutput> outcome,
                                          std::string_view expected) {
  return pop_resolving_stack_checked(resolver, std::move(outcome), expected);
}

}  // namespace

Result<std::string> resolve_base_dir(const std::optional<std::string>& base_path) {
  if (base_path && !base_path->empty()) {
    if (!is_utf8(*base_path)) return Unexpected(io_error("base_dir path is not valid UTF-8"));
    // The system sees a C string: a NUL byte would silently cut the path short.
    if (base_path->find('\0') != std::string::npos) {
      return Unexpected(io_error("cannot resolve base directory " + *base_path + ": " +
                                 std::string(kNulInPath)));
    }
    std::unique_ptr<char, decltype(&std::free)> resolved(realpath(base_path->c_str(), nullptr),
                                                         &std::free);
    if (!resolved) {
      return Unexpected(io_error("cannot resolve base directory " + *base_path + ": " +
                                 os_error_text(errno)));
    }
    std::string canonical(resolved.get());
    if (!is_utf8(canonical)) return Unexpected(io_error("base_dir path is not valid UTF-8"));
    return canonical;
  }
  std::string buffer(PATH_MAX, '\0');
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) {
      return Unexpected(io_error("cannot determine current directory: " + os_error_text(errno)));
    }
    buffer.resize(buffer.size() * 2);
  }
  buffer.resize(std::strlen(buffer.c_str()));
  if (!is_utf8(buffer)) return Unexpected(io_error("current directory path is not valid UTF-8"));
  return buffer;
}

Result<std::string> path_to_utf8_str(std::string_view path) {
  if (!is_utf8(path)) return Unexpected(io_error("path is not valid UTF-8"));
  return std::string(path);
}

Result<CompileOutput> compile_source_text(Resolver& resolver, std::string_view source,
                                          std::string_view base_dir, const SharedVars& vars,
                                          const CompileOptions& options,
                                          std::vector<std::string>& warnings) {
  if (source.size() > kMaxSourceBytes) {
    return Unexpected(make_error(CoreError::ResourceLimit,
                                 "file too large (" + std::to_string(source.size()) +
                                     " bytes, max " + std::to_string(kMaxSourceBytes) +
                                     " bytes): " + std::string(kSourceKey)));
  }
  auto canonical = resolver.loader->canonical_path(base_dir);
  if (!canonical) return Unexpected(std::move(canonical.error()));
  KYM_TRY(resolver.loader->set_project_root(*canonical));
  if (resolver.resolving_stack.size() >= kMaxImportDepth) return Unexpected(import_depth_error());

  resolver.resolving_stack.emplace_back(kSourceKey);
  const CompileRequest request{kSourceKey, kSourceKey, source, *canonical, vars, std::nullopt};
  return finish_root_compile(
      resolver, compile_root_module(resolver, request, false, options, warnings), kSourceKey);
}

Result<CompileOutput> compile_module_at_key(Resolver& resolver, std::string_view key,
                                            const SharedVars& vars, const CompileOptions& options,
                                            std::vector<std::string>& warnings) {
  if (resolver.is_resolving(key)) {
    return Unexpected(
        make_error(CoreError::CircularImport, format_import_cycle(resolver.resolving_stack, key)));
  }
  if (resolver.resolving_stack.size() >= kMaxImportDepth) return Unexpected(import_depth_error());
  auto source = resolver.loader->read_source(key);
  if (!source) return Unexpected(std::move(source.error()));
  const bool is_markdown = resolver.loader->is_markdown(key);
  KYM_TRY(ensure_kym_module(key, *source));

  resolver.resolving_stack.emplace_back(key);
  const std::string base_dir = resolver.loader->parent_dir(key);
  const std::string display_name = display_name_for_key(key, *resolver.loader);
  const CompileRequest request{key, display_name, *source, base_dir, vars, std::nullopt};
  return finish_root_compile(
      resolver, compile_root_module(resolver, request, is_markdown, options, warnings), key);
}

Result<CompileOutput> compile_entry_key(Resolver& resolver, std::string_view key,
                                        const SharedVars& vars,
                                        std::vector<std::string>& warnings) {
  auto output = compile_module_at_key(resolver, key, vars, CompileOptions{}, warnings);
  if (output) {
    if (auto* markdown = std::get_if<MarkdownOutput>(&*output)) markdown->source_map.reset();
  }
  return output;
}

Result<CompileOutput> compile_entry_path(Resolver& resolver, std::string_view path,
                                         const SharedVars& vars,
                                         std::vector<std::string>& warnings) {
  auto key = resolver.loader->resolve("", path);
  if (!key) return Unexpected(std::move(key.error()));
  return compile_entry_key(resolver, *key, vars, warnings);
}

std::vector<std::string> dependencies_of(const Resolver& resolver, std::string_view entry_key) {
  std::vector<std::string> keys;
  keys.reserve(resolver.module_cache.size());
  for (const auto& [key, module] : resolver.module_cache) {
    if (key != entry_key) keys.push_back(key);
  }
  return keys;
}

CompileResult make_compile_result(CompileOutput output, std::vector<std::string> warnings,
                                  std::vector<std::string> dependencies) {
  CompileResult result;
  result.warnings = std::move(warnings);
  result.dependencies = std::move(dependencies);
  if (auto* markdown = std::get_if<MarkdownOutput>(&output)) {
    result.output = std::move(markdown->text);
    result.source_map = std::move(markdown->source_map);
  } else {
    result.output = std::move(std::get<std::vector<Message>>(output));
  }
  return result;
}

nlohmann::json CompileResult::to_canonical_json() && {
  nlohmann::json document = nlohmann::json::object();
  nlohmann::json warning_list = nlohmann::json::array();
  for (std::string& warning : warnings) warning_list.push_back(escape_control_chars(std::move(warning)));
  document["warnings"] = std::move(warning_list);
  document["dependencies"] = std::move(dependencies);
  if (source_map) document["sourceMap"] = source_map_to_json(*source_map);
  if (auto* text = std::get_if<std::string>(&output)) {
    document["kind"] = "markdown";
    document["output"] = std::move(*text);
  } else {
    nlohmann::json messages = nlohmann::json::array();
    for (Message& message : std::get<std::vector<Message>>(output)) {
      messages.push_back({{"role", std::move(message.role)}, {"content", std::move(message.content)}});
    }
    document["kind"] = "messages";
    document["messages"] = std::move(messages);
  }
  return document;
}

}  // namespace kym
