// Whole-compile figures: an entry importing 200 small modules (in-memory and
// on disk), up to the canonical document written as compact JSON; and a
// 10 MB plain Markdown source, with and without a source map, reported in
// stages: the compile up to its result, the canonical document written from
// a finished result, and the two together as a compile call makes them; and
// a check of the same text, which renders and drops its output.
//
// Each 10 MB row also counts the page faults of an iteration: a buffer of
// that size is fresh memory whenever the allocator gave the last one back
// to the system, which depends on what ran before in the same process, so
// a row's time is best read beside its faults.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <nlohmann/json.hpp>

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
    modules["lib/" + name + ".kym"] = "@export f" + std::to_string(i) + "\n@define f" +
                                      std::to_string(i) + "(x):\nmodule " + name +
                                      " says {{ x }}\n@end\n";
    entry += "@import { f" + std::to_string(i) + " } from \"./lib/" + name + ".kym\"\n";
  }
  for (int i = 0; i < kModules; ++i) entry += "- {{ f" + std::to_string(i) + "(\"hi\") }}\n";
  modules["main.kym"] = entry;
  return modules;
}

const std::string& plain_markdown() {
  static const std::string text = [] {
    const std::string unit =
        "## Section\n\nPlain prose with *emphasis*, `code` and a [link](https://example.com) "
        "that runs on for a while like real documentation does.\n- an item\n- another item\n\n";
    std::string out;
    out.reserve(kPlainBytes + unit.size());
    while (out.size() + unit.size() <= kPlainBytes) out += unit;
    return out;
  }();
  return text;
}

/// The canonical document of a compile result as the binding makes it (the
/// result moved into its JSON value) and writes it for `CompileResult.to_json()`.
std::string document_of(kym::CompileResult&& result) {
  return kym::to_compact_json(std::move(result).to_canonical_json());
}

/// Runs one compile call the way the binding does and writes its document.
template <typename Compile>
void run(benchmark::State& state, Compile&& compile) {
  for (auto _ : state) {
    std::vector<std::string> warnings;
    auto [resolver, output] = compile(warnings);
    if (!output) {
      state.SkipWithError(kym::core_error_message(output.error()).c_str());
      break;
    }
    std::string json = document_of(kym::make_compile_result(
        std::move(*output), std::move(warnings), kym::dependencies_of(resolver, "main.kym")));
    benchmark::DoNotOptimize(json);
  }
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

// ---- 10 MB of plain Markdown ---------------------------------------------------

/// The compile of the plain text as a source-text call makes it, up to its
/// result; null with the benchmark's error set when it fails.
std::optional<kym::CompileResult> plain_result(benchmark::State& state, bool source_map) {
  const auto vars = std::make_shared<const kym::VarOverrides>();
  kym::CompileOptions options;
  options.source_map = source_map;
  kym::Resolver resolver = kym::new_fs_resolver();
  std::vector<std::string> warnings;
  auto output = kym::compile_source_text(resolver, plain_markdown(), "/", vars, options, warnings);
  if (!output) {
    state.SkipWithError(kym::core_error_message(output.error()).c_str());
    return std::nullopt;
  }
  return kym::make_compile_result(std::move(*output), std::move(warnings),
                                  kym::dependencies_of(resolver, kym::kSourceKey));
}

/// Minor page faults of this process so far.
long page_faults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

/// The bytes of the plain text, and the page faults per iteration since
/// `faults_before`.
void set_plain_bytes(benchmark::State& state, long faults_before) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain_markdown().size()));
  state.counters["faults"] = benchmark::Counter(static_cast<double>(page_faults() - faults_before),
                                                benchmark::Counter::kAvgIterations);
}

void plain_compile(benchmark::State& state, bool source_map) {
  const long faults = page_faults();
  for (auto _ : state) {
    auto result = plain_result(state, source_map);
    if (!result) break;
    benchmark::DoNotOptimize(result);
  }
  set_plain_bytes(state, faults);
}

void plain_document(benchmark::State& state, bool source_map) {
  auto result = plain_result(state, source_map);
  if (!result) return;
  const nlohmann::json document = std::move(*result).to_canonical_json();
  const long faults = page_faults();
  for (auto _ : state) {
    std::string json = kym::to_compact_json(document);
    benchmark::DoNotOptimize(json);
  }
  set_plain_bytes(state, faults);
}

void plain_compile_and_document(benchmark::State& state, bool source_map) {
  const long faults = page_faults();
  for (auto _ : state) {
    auto result = plain_result(state, source_map);
    if (!result) break;
    std::string json = document_of(std::move(*result));
    benchmark::DoNotOptimize(json);
  }
  set_plain_bytes(state, faults);
}

void BM_10MBPlainMarkdownCompile(benchmark::State& state) { plain_compile(state, false); }
void BM_10MBPlainMarkdownDocument(benchmark::State& state) { plain_document(state, false); }
void BM_10MBPlainMarkdown(benchmark::State& state) { plain_compile_and_document(state, false); }
void BM_10MBPlainMarkdownWithMapCompile(benchmark::State& state) { plain_compile(state, true); }
void BM_10MBPlainMarkdownWithMapDocument(benchmark::State& state) { plain_document(state, true); }
void BM_10MBPlainMarkdownWithMap(benchmark::State& state) {
  plain_compile_and_document(state, true);
}

// A check: the compile without a map, its output dropped and its warnings kept.
void BM_10MBPlainMarkdownCheck(benchmark::State& state) {
  const auto vars = std::make_shared<const kym::VarOverrides>();
  const long faults = page_faults();
  for (auto _ : state) {
    kym::Resolver resolver = kym::new_fs_resolver();
    std::vector<std::string> warnings;
    auto output = kym::compile_source_text(resolver, plain_markdown(), "/", vars,
                                           kym::CompileOptions{}, warnings);
    if (!output) {
      state.SkipWithError(kym::core_error_message(output.error()).c_str());
      break;
    }
    benchmark::DoNotOptimize(warnings);
  }
  set_plain_bytes(state, faults);
}

BENCHMARK(BM_200ModulesVirtual)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_200ModulesFiles)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_10MBPlainMarkdownCompile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_10MBPlainMarkdownDocument)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_10MBPlainMarkdown)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_10MBPlainMarkdownWithMapCompile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_10MBPlainMarkdownWithMapDocument)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_10MBPlainMarkdownWithMap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_10MBPlainMarkdownCheck)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
