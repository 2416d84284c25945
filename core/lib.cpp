// The core's entry operations: the compile, check and lint of source text,
// of a file and of a table entry, the compiles over a given resolver, and
// the canonical compile document.
#include "core/lib.h"

#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <nlohmann/json.hpp>

#include "core/loader.h"
#include "core/source_path.h"
#include "core/source_text.h"
#include "core/text.h"

namespace kym {
namespace {

// Decodes one character at a time and advances by its length; the first invalid sequence makes the
// whole text fail, and empty text passes.
bool is_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char ch = decode_utf8(text, pos);
    if (!ch.valid) return false;
    pos += ch.length;
  }
  return true;
}

CoreError io_error(std::string message) { return make_error(CoreError::Io, std::move(message)); }

/// The label of source text given to `lint`.
constexpr std::string_view kSourceLintLabel = "input.kym";

/// The label `lint_file` gives `path`: its final component, ignoring
/// trailing '/' and "." components, or the whole path when that final
/// component is ".." or there is none.
std::string_view lint_file_label(std::string_view path) {
  // Walks components from the right. For "a/b/./", the trailing '/' is dropped so end is 5, the
  // component "." moves end back to 4, and the next pass drops that slash and returns "b". The
  // view returned points into `path`, so it lives only as long as the caller's string.
  std::size_t end = path.size();
  while (true) {
    while (end > 0 && path[end - 1] == '/') --end;
    // Only slashes were left, as in "/" or "//", so there is no final component and the path
    // itself is the label.
    if (end == 0) return path;
    const std::size_t slash = path.rfind('/', end - 1);
    const std::size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
    const std::string_view component = path.substr(begin, end - begin);
    // ".." names no file of its own, so a path such as "a/.." is labelled as given.
    if (component == "..") return path;
    if (component != ".") return component;
    end = begin;
  }
}

// Moves the overrides into a shared object that can no longer be changed.
SharedVars share(VarOverrides vars) {
  return std::make_shared<const VarOverrides>(std::move(vars));
}

/// The result of a finished compile over `resolver` whose entry is `entry_key`.
Result<CompileResult> result_of(const Resolver& resolver, Result<CompileOutput> output,
                                std::vector<std::string> warnings, std::string_view entry_key) {
  // A failed compile returns its error and no dependencies; otherwise the dependencies are read
  // from the resolver's module cache after the compile has finished, leaving out the entry itself.
  if (!output) return Unexpected(std::move(output.error()));
  return make_compile_result(std::move(*output), std::move(warnings),
                             dependencies_of(resolver, entry_key));
}

/// The warnings of a finished check, or its error.
Result<std::vector<std::string>> warnings_of(Result<CompileOutput> output,
                                             std::vector<std::string> warnings) {
  // A check keeps only the warnings; the compiled output is dropped on success.
  if (!output) return Unexpected(std::move(output.error()));
  return warnings;
}

// The checks of a file and of a table entry hand the entry's text to
// `entry_source` when asked, for the lint that follows.

Result<std::vector<std::string>> check_path(std::string_view path, VarOverrides vars,
                                            SourceText* entry_source) {
  // The path must be UTF-8 before it is resolved. The compile goes through `compile_entry_path`,
  // so the check runs with the default compile options and, when `entry_source` is not null,
  // receives the entry's text for a later lint.
  auto text = path_to_utf8_str(path);
  if (!text) return Unexpected(std::move(text.error()));
  Resolver resolver = new_fs_resolver();
  std::vector<std::string> warnings;
  auto output = compile_entry_path(resolver, *text, share(std::move(vars)), warnings, entry_source);
  return warnings_of(std::move(output), std::move(warnings));
}

Result<std::vector<std::string>> check_key(ModuleSources modules, std::string_view entry,
                                           VarOverrides vars, SourceText* entry_source) {
  // The module table is moved into an in-memory resolver, and `entry` is used as its key
  // unchanged.
  Resolver resolver = new_virtual_resolver(std::move(modules));
  std::vector<std::string> warnings;
  auto output = compile_entry_key(resolver, entry, share(std::move(vars)), warnings, entry_source);
  return warnings_of(std::move(output), std::move(warnings));
}

}  // namespace

Result<std::string> resolve_base_dir(const std::optional<std::string>& base_path) {
  // An empty `base_path` is treated like an absent one and falls through to the current directory.
  if (base_path && !base_path->empty()) {
    // UTF-8 is checked before resolving and again after, since `realpath` can follow symbolic
    // links to a name that is not UTF-8.
    if (!is_utf8(*base_path)) return Unexpected(io_error("base_dir path is not valid UTF-8"));
    // The system sees a C string: a NUL byte would silently cut the path short.
    if (base_path->find('\0') != std::string::npos) {
      return Unexpected(
          io_error("cannot resolve base directory " + *base_path + ": " + std::string(kNulInPath)));
    }
    // With a null buffer `realpath` allocates the result with malloc; the unique_ptr frees it on
    // every return path.
    std::unique_ptr<char, decltype(&std::free)> resolved(realpath(base_path->c_str(), nullptr),
                                                         &std::free);
    if (!resolved) {
      return Unexpected(
          io_error("cannot resolve base directory " + *base_path + ": " + os_error_text(errno)));
    }
    std::string canonical(resolved.get());
    if (!is_utf8(canonical)) return Unexpected(io_error("base_dir path is not valid UTF-8"));
    return canonical;
  }
  // The current directory is read into a buffer of PATH_MAX bytes; ERANGE means the buffer was too
  // small, so it doubles and getcwd is retried, while any other error ends the call.
  std::string buffer(PATH_MAX, '\0');
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) {
      return Unexpected(io_error("cannot determine current directory: " + os_error_text(errno)));
    }
    buffer.resize(buffer.size() * 2);
  }
  // getcwd wrote a NUL-terminated name into a larger buffer; cutting at the first NUL leaves just
  // the path.
  buffer.resize(std::strlen(buffer.c_str()));
  if (!is_utf8(buffer)) return Unexpected(io_error("current directory path is not valid UTF-8"));
  return buffer;
}

// Only validates; the bytes are copied unchanged into the returned string.
Result<std::string> path_to_utf8_str(std::string_view path) {
  if (!is_utf8(path)) return Unexpected(io_error("path is not valid UTF-8"));
  return std::string(path);
}

Result<CompileOutput> compile_source_text(Resolver& resolver, std::string_view source,
                                          std::string_view base_dir, const SharedVars& vars,
                                          const CompileOptions& options,
                                          std::vector<std::string>& warnings) {
  // The size limit is checked before the loader is touched: 10485760 bytes are accepted, 10485761
  // fail with a resource-limit error naming "<source>".
  if (source.size() > kMaxSourceBytes) {
    return Unexpected(
        make_error(CoreError::ResourceLimit, "file too large (" + std::to_string(source.size()) +
                                                 " bytes, max " + std::to_string(kMaxSourceBytes) +
                                                 " bytes): " + std::string(kSourceKey)));
  }
  // The base directory is made canonical by the loader and set as the project root before the
  // compile, since the text's imports resolve against it; a failure at either step ends the call
  // before anything is compiled.
  auto canonical = resolver.loader->canonical_path(base_dir);
  if (!canonical) return Unexpected(std::move(canonical.error()));
  KYM_TRY(resolver.loader->set_project_root(*canonical));
  return compile_entry_text(resolver, kSourceKey, source, *canonical, vars, options, warnings);
}

Result<CompileOutput> compile_entry_key(Resolver& resolver, std::string_view key,
                                        const SharedVars& vars, std::vector<std::string>& warnings,
                                        SourceText* entry_source) {
  // Default `CompileOptions` are used whatever the caller wants, and a Markdown output loses any
  // source map, so the checks built on this never carry one.
  auto output =
      compile_module_at_key(resolver, key, vars, CompileOptions{}, warnings, entry_source);
  if (output) {
    if (auto* markdown = std::get_if<MarkdownOutput>(&*output)) markdown->source_map.reset();
  }
  return output;
}

Result<CompileOutput> compile_entry_path(Resolver& resolver, std::string_view path,
                                         const SharedVars& vars, std::vector<std::string>& warnings,
                                         SourceText* entry_source) {
  // The loader turns the path into a module key; a failure ends the call with the loader's error.
  auto key = resolver.loader->resolve("", path);
  if (!key) return Unexpected(std::move(key.error()));
  return compile_entry_key(resolver, *key, vars, warnings, entry_source);
}

std::vector<std::string> dependencies_of(const Resolver& resolver, std::string_view entry_key) {
  // Every cached key but the entry's, in the cache's iteration order; the reserve exceeds the
  // count by one when the entry is cached.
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
  // A Markdown output gives its text and any source map; a message list leaves `source_map` empty.
  if (auto* markdown = std::get_if<MarkdownOutput>(&output)) {
    result.output = std::move(markdown->text);
    result.source_map = std::move(markdown->source_map);
  } else {
    result.output = std::move(std::get<std::vector<Message>>(output));
  }
  return result;
}

Result<CompileResult> compile_text(std::string_view source,
                                   const std::optional<std::string>& base_path, VarOverrides vars,
                                   const CompileOptions& options) {
  // The base directory is resolved first, so a bad `base_path` fails before a resolver is built or
  // anything is compiled; `kSourceKey` is then the entry left out of the dependencies.
  auto base_dir = resolve_base_dir(base_path);
  if (!base_dir) return Unexpected(std::move(base_dir.error()));
  Resolver resolver = new_fs_resolver();
  std::vector<std::string> warnings;
  auto output =
      compile_source_text(resolver, source, *base_dir, share(std::move(vars)), options, warnings);
  return result_of(resolver, std::move(output), std::move(warnings), kSourceKey);
}

Result<CompileResult> compile_file(std::string_view path, VarOverrides vars,
                                   const CompileOptions& options) {
  auto text = path_to_utf8_str(path);
  if (!text) return Unexpected(std::move(text.error()));
  Resolver resolver = new_fs_resolver();
  // The key is resolved here rather than through `compile_entry_path`, so the caller's options
  // reach the compile unchanged and the same key can be left out of the dependencies.
  auto key = resolver.loader->resolve("", *text);
  if (!key) return Unexpected(std::move(key.error()));
  std::vector<std::string> warnings;
  auto output = compile_module_at_key(resolver, *key, share(std::move(vars)), options, warnings);
  return result_of(resolver, std::move(output), std::move(warnings), *key);
}

Result<CompileResult> compile_virtual(ModuleSources modules, std::string_view entry,
                                      VarOverrides vars, const CompileOptions& options) {
  // The entry name is the key itself, with no resolution, and is the one left out of the
  // dependencies.
  Resolver resolver = new_virtual_resolver(std::move(modules));
  std::vector<std::string> warnings;
  auto output = compile_module_at_key(resolver, entry, share(std::move(vars)), options, warnings);
  return result_of(resolver, std::move(output), std::move(warnings), entry);
}

Result<std::vector<std::string>> check_text(std::string_view source,
                                            const std::optional<std::string>& base_path,
                                            VarOverrides vars) {
  // Follows the same steps as `compile_text`, but with default options and only the warnings kept.
  auto base_dir = resolve_base_dir(base_path);
  if (!base_dir) return Unexpected(std::move(base_dir.error()));
  Resolver resolver = new_fs_resolver();
  std::vector<std::string> warnings;
  auto output = compile_source_text(resolver, source, *base_dir, share(std::move(vars)),
                                    CompileOptions{}, warnings);
  return warnings_of(std::move(output), std::move(warnings));
}

Result<std::vector<std::string>> check_file(std::string_view path, VarOverrides vars) {
  // A null entry source: the plain check wants no copy of the entry's text.
  return check_path(path, std::move(vars), nullptr);
}

Result<std::vector<std::string>> check_virtual(ModuleSources modules, std::string_view entry,
                                               VarOverrides vars) {
  return check_key(std::move(modules), entry, std::move(vars), nullptr);
}

Result<LintResult> lint_text(std::string_view source, const std::optional<std::string>& base_path,
                             VarOverrides vars, const RuleSeverities& rules) {
  // A failed check ends the lint with its error; on success its warnings are dropped. The lint's
  // label is "input.kym", not the "<source>" key the check used.
  KYM_TRY(check_text(source, base_path, std::move(vars)));
  // The check read the text past a byte order mark; the lint reads the same.
  return lint_source(SourceView::past_byte_order_mark(source), kSourceLintLabel, rules);
}

Result<LintResult> lint_file(std::string_view path, VarOverrides vars,
                             const RuleSeverities& rules) {
  // The check fills `source` with the entry's text, so the file is read once and the lint sees
  // exactly what was compiled.
  SourceText source;
  KYM_TRY(check_path(path, std::move(vars), &source));
  // The check passed, so `path` is valid UTF-8.
  return lint_source(*source, lint_file_label(path), rules);
}

Result<LintResult> lint_virtual(ModuleSources modules, std::string_view entry, VarOverrides vars,
                                const RuleSeverities& rules) {
  SourceText source;
  KYM_TRY(check_key(std::move(modules), entry, std::move(vars), &source));
  // The lint is labelled with the entry key as given.
  return lint_source(*source, entry, rules);
}

// Rvalue-qualified: warnings, dependencies, the map and the output are moved out, so the result
// must not be used afterwards. Only the warnings are escaped here; the Markdown text and the
// message roles and contents go in as they are.
nlohmann::json CompileResult::to_canonical_json() && {
  nlohmann::json document = nlohmann::json::object();
  nlohmann::json warning_list = nlohmann::json::array();
  for (std::string& warning : warnings)
    warning_list.push_back(escape_control_chars(std::move(warning)));
  document["warnings"] = std::move(warning_list);
  document["dependencies"] = std::move(dependencies);
  if (source_map) document["sourceMap"] = source_map_to_json(std::move(*source_map));
  if (auto* text = std::get_if<std::string>(&output)) {
    document["kind"] = "markdown";
    document["output"] = std::move(*text);
  } else {
    nlohmann::json messages = nlohmann::json::array();
    for (Message& message : std::get<std::vector<Message>>(output)) {
      messages.push_back(
          {{"role", std::move(message.role)}, {"content", std::move(message.content)}});
    }
    document["kind"] = "messages";
    document["messages"] = std::move(messages);
  }
  return document;
}

}  // namespace kym
