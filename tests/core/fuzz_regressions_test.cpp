// Replays every file of fuzz/regressions/<target>/ through that fuzz
// target's body, without libFuzzer: each is an input that once crashed,
// hung or broke an invariant, and must now pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/targets.h"

namespace kym {
namespace {

namespace fs = std::filesystem;

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// The regression inputs of one target in name order; hidden files aside.
std::vector<fs::path> regression_files(std::string_view target) {
  std::vector<fs::path> files;
  const fs::path folder = fs::path(KYM_FUZZ_REGRESSIONS_DIR) / target;
  if (!fs::is_directory(folder)) return files;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    if (entry.is_regular_file() && !entry.path().filename().string().starts_with('.')) {
      files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

TEST(FuzzRegressions, EveryFolderNamesATarget) {
  for (const fs::directory_entry& entry : fs::directory_iterator(KYM_FUZZ_REGRESSIONS_DIR)) {
    const std::string name = entry.path().filename().string();
    const bool known = std::any_of(fuzz::kFuzzTargets.begin(), fuzz::kFuzzTargets.end(),
                                   [&](const fuzz::FuzzTarget& t) { return t.name == name; });
    EXPECT_TRUE(known) << "fuzz/regressions/" << name << " is not a fuzz target";
  }
}

TEST(FuzzRegressions, EveryInputPassesItsTarget) {
  for (const fuzz::FuzzTarget& target : fuzz::kFuzzTargets) {
    for (const fs::path& file : regression_files(target.name)) {
      const std::string input = read_bytes(file);
      const std::string failure =
          target.run(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
      EXPECT_EQ(failure, "") << file;
    }
  }
}

}  // namespace
}  // namespace kym
