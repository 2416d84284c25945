// The compile and check entry points of the seam: each builds the call's
// resolver, runs one entry operation of the core and gives the canonical
// compile document or the warnings.
#include "python/core_entry.h"

#include <memory>
#include <utility>

#include "core/lib.h"
#include "core/resolver.h"

namespace kym::py {
namespace {

CompileOptions options_of(SourceMapFlags flags) {
  CompileOptions options;
  options.source_map = flags.source_map;
  options.sources_content = flags.sources_content;
  return options;
}

SharedVars share(VarOverrides vars) {
  return std::make_shared<const VarOverrides>(std::move(vars));
}

nlohmann::json document(Resolver& resolver, CompileOutput output,
                        std::vector<std::string> warnings, std::string_view entry_key) {
  return make_compile_result(std::move(output), std::move(warnings),
                             dependencies_of(resolver, entry_key))
      .to_canonical_json();
}

Result<std::string> base_dir_of(const std::optional<std::string>& base_path) {
  return resolve_base_dir(base_path);
}

}  // namespace

Result<nlohmann::json> compile_source_document(std::string source,
                                               std::optional<std::string> base_path,
                                               VarOverrides vars, SourceMapFlags flags) {
  auto base_dir = base_dir_of(base_path);
  if (!base_dir) return Unexpected(std::move(base_dir.error()));
  Resolver resolver = new_fs_resolver();
  std::vector<std::string> warnings;
  auto output = compile_source_text(resolver, source, *base_dir, share(std::move(vars)),
                                    options_of(flags), warnings);
  if (!output) return Unexpected(std::move(output.error()));
  return document(resolver, std::move(*output), std::move(warnings), kSourceKey);
}

Result<nlohmann::json> compile_file_document(std::string path, VarOverrides vars,
                                             SourceMapFlags flags) {
  auto text = path_to_utf8_str(path);
  if (!text) return Unexpected(std::move(text.error()));
  Resolver resolver = new_fs_resolver();
  auto key = resolver.loader->resolve("", *text);
  if (!key) return Unexpected(std::move(key.error()));
  std::vector<std::string> warnings;
  auto output = compile_module_at_key(resolver, *key, share(std::move(vars)), options_of(flags),
                                      warnings);
  if (!output) return Unexpected(std::move(output.error()));
  return document(resolver, std::move(*output), std::move(warnings), *key);
}

Result<nlohmann::json> compile_virtual_document(ModuleSources modules, std::string entry,
                                                VarOverrides vars, SourceMapFlags flags) {
  Resolver resolver = new_virtual_resolver(std::move(modules));
  std::vector<std::string> warnings;
  auto output = compile_module_at_key(resolver, entry, share(std::move(vars)), options_of(flags),
                                      warnings);
  if (!output) return Unexpected(std::move(output.error()));
  return document(resolver, std::move(*output), std::move(warnings), entry);
}

Result<std::vector<std::string>> check_source_warnings(std::string source,
                                                       std::optional<std::string> base_path,
                                                       VarOverrides vars) {
  auto base_dir = base_dir_of(base_path);
  if (!base_dir) return Unexpected(std::move(base_dir.error()));
  Resolver resolver = new_fs_resolver();
  std::vector<std::string> warnings;
  auto output = compile_source_text(resolver, source, *base_dir, share(std::move(vars)),
                                    CompileOptions{}, warnings);
  if (!output) return Unexpected(std::move(output.error()));
  return warnings;
}

Result<std::vector<std::string>> check_file_warnings(std::string path, VarOverrides vars) {
  auto text = path_to_utf8_str(path);
  if (!text) return Unexpected(std::move(text.error()));
  Resolver resolver = new_fs_resolver();
  std::vector<std::string> warnings;
  auto output = compile_entry_path(resolver, *text, share(std::move(vars)), warnings);
  if (!output) return Unexpected(std::move(output.error()));
  return warnings;
}

Result<std::vector<std::string>> check_virtual_warnings(ModuleSources modules, std::string entry,
                                                        VarOverrides vars) {
  Resolver resolver = new_virtual_resolver(std::move(modules));
  std::vector<std::string> warnings;
  auto output = compile_entry_key(resolver, entry, share(std::move(vars)), warnings);
  if (!output) return Unexpected(std::move(output.error()));
  return warnings;
}

}  // namespace kym::py
