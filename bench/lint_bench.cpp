// Lint throughput on a ~1 MB template in which every rule fires, with
// "shadow-variable" configured so that all ten run; the 1000-finding cap
// keeps the output small, so the figure is the walk, the rules and the scan.
#include <benchmark/benchmark.h>

#include <string>

#include "core/lib.h"

namespace {

constexpr std::size_t kTargetBytes = 1024 * 1024;

const std::string& every_rule_template() {
  static const std::string text = [] {
    std::string out =
        "---\ntitle: Report\nunused_key: 1\nitems: [1, 2]\n---\n"
        "@import \"./lib.kym\" as lib\n@import \"./lib/../lib.kym\" as again\n"
        "@import { card, badge } from \"./cards.kym\"\n"
        "@export shown\n@export shown\n@export * from \"./more.kym\"\n"
        "@export * from \"./more.kym\"\n";
    const std::string unit =
        "## {{ title }} and some prose around a {legacy} name, a \\{ brace and ${HOME}\n"
        "@if 1 == 2:\nnever\n@elseif kind == \"a\":\nA\n@elseif kind == \"a\":\nB\n@end\n"
        "@if flag:\nsame {{ title }}\n@else:\nsame {{ title }}\n@end\n"
        "@for title in items:\n- {{ card(title) }} {{ lib.badge(title) }}\n"
        "@for title in items:\n@end\n@end\n"
        "@define helper(title):\n  \n@end\n"
        "@message {role}:\nHello {user.name}\n@end\n"
        "Plain Markdown prose that goes on for a while, as documentation does,\n"
        "with `inline code` and a [link](https://example.com) in the middle.\n\n";
    while (out.size() < kTargetBytes) out += unit;
    return out;
  }();
  return text;
}

/// Lints `source` once per iteration, counting its bytes.
void lint_each_iteration(benchmark::State& state, const std::string& source,
                         const kym::RuleSeverities& rules) {
  for (auto _ : state) {
    auto result = kym::lint_source(source, "bench.kym", rules);
    if (!result) {
      state.SkipWithError("lint failed");
      break;
    }
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * source.size()));
}

void BM_LintEveryRule(benchmark::State& state) {
  const std::string& source = every_rule_template();
  const kym::RuleSeverities rules{{"shadow-variable", kym::Severity::Info}};
  lint_each_iteration(state, source, rules);
}

BENCHMARK(BM_LintEveryRule)->Unit(benchmark::kMillisecond);

// A frontmatter of about 1 MB in some 88k one-line keys, none of them used:
// the figure is mostly locating every key and the "unused-variable" check.
void BM_LintLargeFrontmatter(benchmark::State& state) {
  static const std::string source = [] {
    std::string out = "---\n";
    for (std::size_t i = 0; out.size() < kTargetBytes - 64; ++i) {
      out += "k" + std::to_string(i) + ": vvv\n";
    }
    return out + "---\nx\n";
  }();
  const kym::RuleSeverities rules;
  lint_each_iteration(state, source, rules);
}

BENCHMARK(BM_LintLargeFrontmatter)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
