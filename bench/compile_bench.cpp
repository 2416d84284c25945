// Whole-compile figures: an entry importing 200 small modules (in-memory and
// on disk), and a 10 MB plain Markdown source with and without a source map,
// each up to the canonical document written as compact JSON.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/json_writer.h"
#include "core/lib.h"
#include "core/resolver.h"

namespace {

namespace fs = std::filesystem;

constexpr int kModules = 200;
constexpr std::size_t kPlainBytes = 10 * 1024 * 1024;

kym::ModuleSources many_modules() {
  kym::ModuleSources modules;
  std::string entry;
  for (int i = 0; i < kModules; ++i) {
    const std::string name = "m" + std::to_string(i);
    modules["lib/" + name + ".kym"] =
        "@export f" + std::to_string(i) + "\n@define f" + std::to_string(i) +
        "(x):\nmodule " + name + " says {{ x }}\n@end\n";
    entry += "@import { f" + std::to_string(i) + " } from \"./lib/" + name + ".kym\"\n";
  }
  for (int i = 0; i < kModules; ++i) entry += "- {{ f" + std::to_string(i) + "(\"hi\") }}\n";
  modules["main.kym"] = entry;
  return modules;
}

std::string plain_markdown() {
  const std::string unit =
      "## Section\n\nPlain prose with *emphasis*, `code` and a [link](https://example.com) that "
      "runs on for a while like real documentation does.\n- an item\n- another item\n\n";
  std::string text;
  text.reserve(kPlainBytes + unit.size());
  while (text.size() + unit.size() <= kPlainBytes) text += unit;
  return text;
}

/// Runs one compile call the way the binding does and writes its document.
template <typename Compile>
void run(benchmark::State& state, Compile&& compile, std::size_t bytes = 0) {
  for (auto _ : state) {
    std::vector<std::string> warnings;
    auto [resolver, output] = compile(warnings);
    if (!output) {
      state.SkipWithError(kym::core_error_message(output.error()).c_str());
      break;
    }
    std::string json = kym::to_compact_json(
        kym::make_compile_result(std::move(*output), std::move(warnings),
                                 kym::dependencies_of(resolver, "main.kym"))
            .to_canonical_json());
    benchmark::DoNotOptimize(json);
  }
  if (bytes > 0) state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_200ModulesVirtual(benchmark::State& state) {
  const kym::ModuleSources modules = many_modules();
  const auto vars = std::make_shared<const kym::VarOverrides>();
  run(state, [&](std::vector<std::string>& warnings) {
    kym::Resolver resolver = kym::new_virtual_resolver(modules);
    auto output = kym::compile_module_at_key(resolver, "main.kym", vars, {}, warnings);
    return std::pair{std::move(resolver), std::move(output)};
  });
}

void BM_200ModulesFiles(benchmark::State& state) {
  std::string pattern = (fs::temp_directory_path() / "kym-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    state.SkipWithError("cannot make a temporary directory");
    return;
  }
  const fs::path root = fs::canonical(pattern);
  fs::create_directory(root / ".kymroot");
  for (const auto& [key, text] : many_modules()) {
    fs::create_directories((root / key).parent_path());
    std::ofstream(root / key) << text;
  }
  const std::string entry = (root / "main.kym").string();
  const auto vars = std::make_shared<const kym::VarOverrides>();
  run(state, [&](std::vector<std::string>& warnings) {
    kym::Resolver resolver = kym::new_fs_resolver();
    auto key = resolver.loader->resolve("", entry);
    auto output = key ? kym::compile_module_at_key(resolver, *key, vars, {}, warnings)
                      : kym::Result<kym::CompileOutput>(kym::Unexpected(key.error()));
    return std::pair{std::move(resolver), std::move(output)};
  });
  fs::remove_all(root);
}

void plain_compile(benchmark::State& state, bool source_map) {
  const std::string source = plain_markdown();
  const auto vars = std::make_shared<const kym::VarOverrides>();
  kym::CompileOptions options;
  options.source_map = source_map;
  run(
      state,
      [&](std::vector<std::string>& warnings) {
        kym::Resolver resolver = kym::new_fs_resolver();
        auto output = kym::compile_source_text(resolver, source, "/", vars, options, warnings);
        return std::pair{std::move(resolver), std::move(output)};
      },
      source.size());
}

void BM_10MBPlainMarkdown(benchmark::State& state) { plain_compile(state, false); }
void BM_10MBPlainMarkdownWithMap(benchmark::State& state) { plain_compile(state, true); }

BENCHMARK(BM_200ModulesVirtual)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_200ModulesFiles)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_10MBPlainMarkdown)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_10MBPlainMarkdownWithMap)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
