// The fuzz targets of the compiler core. Each takes arbitrary bytes and gives
// back "" when every invariant held, or a description of the one that broke;
// a crash, hang or sanitizer report is a failure of its own. The same
// functions serve libFuzzer (fuzzer.cpp) and the plain replay of
// fuzz/regressions/ in the test suite.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kym::fuzz {

/// Tokenizes and parses the input as one template.
std::string run_parse(const std::uint8_t* data, std::size_t size);
/// Loads the input as frontmatter YAML and writes what loads back out.
std::string run_frontmatter(const std::uint8_t* data, std::size_t size);
/// Splits the input into in-memory modules and compiles the first, with and
/// without a source map.
std::string run_compile(const std::uint8_t* data, std::size_t size);
/// Lints the input as one template with every rule on.
std::string run_lint(const std::uint8_t* data, std::size_t size);

struct FuzzTarget {
  std::string_view name;  ///< also the folder name under corpus/ and regressions/
  std::string (*run)(const std::uint8_t* data, std::size_t size);
};

inline constexpr std::array<FuzzTarget, 4> kFuzzTargets{{
    {"parse", run_parse},
    {"frontmatter", run_frontmatter},
    {"compile", run_compile},
    {"lint", run_lint},
}};

}  // namespace kym::fuzz
