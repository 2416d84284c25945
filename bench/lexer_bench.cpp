// Tokenizer throughput on ~10 MB inputs, whole lists and (directive-dense)
// read a batch at a time as the parser reads them, next to two figures
// measured in the same run: a memcpy of the same bytes (the machine's
// ceiling) and the writing of as many tokens into a fresh list (the floor of
// any tokenizer that returns that list: its first touch of each page costs a
// page fault).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/lexer.h"

namespace {

constexpr std::size_t kTargetBytes = 10 * 1024 * 1024;

std::string repeat_to_size(std::string_view unit) {
  std::string out;
  out.reserve(kTargetBytes + unit.size());
  while (out.size() < kTargetBytes) out += unit;
  return out;
}

const std::string& plain_markdown() {
  static const std::string text = repeat_to_size(
      "## Section heading\n\n"
      "Plain Markdown prose with *emphasis*, `inline code`, a [link](https://example.com)\n"
      "and a list of things that goes on for a while to look like real documentation text.\n"
      "- first item of the list\n- second item, somewhat longer than the first one\n\n"
      "> a quoted line in the middle\n\n");
  return text;
}

const std::string& directive_dense() {
  static const std::string text = repeat_to_size(
      "@if user.admin && show\n"
      "Hello {{ upper(user.name) }}, \\{{ not this }}\n"
      "@for item in items\n"
      "- {{ item.title }}: {{ join(item.tags, \", \") }}\n"
      "@end\n"
      "@end\n"
      "```text\n{{ raw }}\n```\n");
  return text;
}

void run_tokenize(benchmark::State& state, const std::string& source) {
  for (auto _ : state) {
    auto tokens = kym::tokenize(source, "<bench>");
    if (!tokens) state.SkipWithError("tokenize failed");
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * source.size()));
}

// The tokens read a batch at a time, as the parser reads them, each batch
// dropped before the next: the scan without the whole list's memory.
void run_stream(benchmark::State& state, const std::string& source) {
  std::vector<kym::Token> batch;
  for (auto _ : state) {
    kym::TokenStream stream(source, "<bench>");
    std::size_t count = 0;
    while (stream.read(batch)) {
      count += batch.size();
      batch.clear();
    }
    if (stream.error() != nullptr) state.SkipWithError("tokenize failed");
    benchmark::DoNotOptimize(count);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * source.size()));
}

void run_memcpy(benchmark::State& state, const std::string& source) {
  std::vector<char> target(source.size());
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), source.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * source.size()));
}

void run_store_tokens(benchmark::State& state, const std::string& source) {
  const std::size_t count = kym::tokenize(source, "<bench>")->size();
  for (auto _ : state) {
    std::vector<kym::Token> tokens;
    tokens.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      const auto at = static_cast<std::uint32_t>(i);
      tokens.push_back(kym::Token{at, at, 1, kym::TokenKind::Text});
    }
    benchmark::DoNotOptimize(tokens.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * source.size()));
  state.counters["tokens"] = static_cast<double>(count);
}

void BM_TokenizePlainMarkdown(benchmark::State& state) { run_tokenize(state, plain_markdown()); }
void BM_MemcpyPlainMarkdown(benchmark::State& state) { run_memcpy(state, plain_markdown()); }
void BM_TokenizeDirectiveDense(benchmark::State& state) { run_tokenize(state, directive_dense()); }
void BM_StreamDirectiveDense(benchmark::State& state) { run_stream(state, directive_dense()); }
void BM_MemcpyDirectiveDense(benchmark::State& state) { run_memcpy(state, directive_dense()); }
void BM_StoreTokensDirectiveDense(benchmark::State& state) {
  run_store_tokens(state, directive_dense());
}

BENCHMARK(BM_TokenizePlainMarkdown)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyPlainMarkdown)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TokenizeDirectiveDense)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamDirectiveDense)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyDirectiveDense)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreTokensDirectiveDense)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
