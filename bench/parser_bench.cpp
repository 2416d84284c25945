// Parser throughput on a ~10 MB directive-dense template (loops, conditions,
// calls, interpolations), next to the tokenizer on the same bytes, so the
// parser's own cost per MB reads as the difference; then the parse that
// reads the tokens as a stream, as a compile does; then the fixed cost of
// parsing a small template of a frontmatter and twenty short blocks, the
// kind an `@extends` chain parses on every compile. (The tokenizer's own
// figures, on other texts, are in lexer_bench.)
#include <benchmark/benchmark.h>

#include <string>

#include "core/lexer.h"
#include "core/parser.h"

namespace {

constexpr std::size_t kTargetBytes = 10 * 1024 * 1024;

const std::string& directive_dense() {
  static const std::string text = [] {
    const std::string unit =
        "@if user.admin && show || mode == 'debug':\n"
        "Hello {{ upper(user.name) }}, \\{{ not this }}\n"
        "@for key, item in sort(items, 'title'):\n"
        "- {{ item.title }}: {{ join(item.tags, \", \") }} {{ fmt.date(item.when, 'iso') }}\n"
        "@end\n"
        "@elseif !hidden:\n"
        "Plain prose between the directives, the way real templates read.\n"
        "@else:\n"
        "@define card(title, level = 2, tag = null):\n"
        "{{ title }}\n"
        "@end\n"
        "@end\n";
    std::string out;
    out.reserve(kTargetBytes + unit.size());
    while (out.size() < kTargetBytes) out += unit;
    return out;
  }();
  return text;
}

void BM_TokenizeParserInput(benchmark::State& state) {
  const std::string& source = directive_dense();
  for (auto _ : state) {
    auto tokens = kym::tokenize(source, "<bench>");
    if (!tokens) state.SkipWithError("tokenize failed");
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * source.size()));
}

void BM_ParseDocumentDirectiveDense(benchmark::State& state) {
  const std::string& source = directive_dense();
  auto tokens = kym::tokenize(source, "<bench>");
  if (!tokens) {
    state.SkipWithError("tokenize failed");
    return;
  }
  for (auto _ : state) {
    auto document = kym::parse_document(*tokens, "<bench>", source);
    if (!document) state.SkipWithError(document.error().message.c_str());
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * source.size()));
}

// The compile's route: the token stream parsed as it is made, after the
// walk that sizes the bodies (so the source is tokenized twice).
void BM_ParseSourceDirectiveDense(benchmark::State& state) {
  const std::string& source = directive_dense();
  for (auto _ : state) {
    auto document = kym::parse_source(source, "<bench>");
    if (!document) state.SkipWithError(document.error().message.c_str());
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * source.size()));
}

// A chain's root: a small frontmatter, a heading and twenty one-line blocks.
void BM_ParseSourceSmallBlocks(benchmark::State& state) {
  std::string source = "---\nsite: Root\n---\n# {{ site }}: {{ title }}\n";
  for (int i = 0; i < 20; ++i) {
    const std::string name = "b" + std::to_string(i);
    source += "@block " + name + ":\nroot " + name + "\n@end\n";
  }
  for (auto _ : state) {
    auto document = kym::parse_source(source, "<bench>");
    if (!document) state.SkipWithError(document.error().message.c_str());
    benchmark::DoNotOptimize(document);
  }
}

BENCHMARK(BM_TokenizeParserInput)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseDocumentDirectiveDense)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseSourceDirectiveDense)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseSourceSmallBlocks)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
