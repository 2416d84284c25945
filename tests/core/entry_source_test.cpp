// The entry text that a compile hands back for the lint gate: it is the text
// the compile read and vetted, read once, even when the module changes on the
// way (a file swapped between two reads).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/lib.h"
#include "tests/core/compile_harness.h"

namespace kym {
namespace {

using testing::describe;
using testing::vars_from_json;

/// A module table whose entry changes after every read, as a file replaced
/// by another would.
class SwappingLoader final : public ModuleLoader {
 public:
  SwappingLoader(std::vector<std::string> versions, int& reads)
      : table_(ModuleSources{{"t.kym", ""}}), versions_(std::move(versions)), reads_(reads) {}

  Result<std::string> resolve(std::string_view importer, std::string_view path) override {
    return table_.resolve(importer, path);
  }
  Result<std::string> resolve_relative(std::string_view base, std::string_view path) override {
    return table_.resolve_relative(base, path);
  }
  std::string parent_dir(std::string_view key) const override { return table_.parent_dir(key); }
  Result<std::string> read_source(std::string_view) const override {
    const std::size_t index = static_cast<std::size_t>(reads_++);
    return versions_[std::min(index, versions_.size() - 1)];
  }
  bool is_markdown(std::string_view key) const override { return table_.is_markdown(key); }
  Result<void> set_project_root(std::string_view base) override {
    return table_.set_project_root(base);
  }
  Result<std::string> canonical_path(std::string_view path) const override {
    return table_.canonical_path(path);
  }
  std::optional<std::string_view> project_root_view() const override {
    return table_.project_root_view();
  }

 private:
  VirtualModuleLoader table_;
  std::vector<std::string> versions_;
  int& reads_;
};

TEST(EntrySource, IsTheTextTheCompileReadEvenWhenTheModuleIsSwapped) {
  int reads = 0;
  Resolver resolver(std::make_unique<SwappingLoader>(
      std::vector<std::string>{"checked {{ x }}\n", "{{ never checked"}, reads));
  std::vector<std::string> warnings;
  SourceText source;
  auto output =
      compile_entry_key(resolver, "t.kym", vars_from_json(R"({"x": 1})"), warnings, &source);
  ASSERT_TRUE(output.has_value()) << describe(output.error());
  EXPECT_EQ(*source, "checked {{ x }}\n");
  EXPECT_EQ(reads, 1);
}

TEST(EntrySource, IsLeftAloneWhenTheCompileFails) {
  Resolver resolver = new_virtual_resolver(ModuleSources{{"t.kym", "{{ x"}});
  std::vector<std::string> warnings;
  SourceText source = SourceText::borrowed("untouched");
  EXPECT_FALSE(compile_entry_key(resolver, "t.kym", vars_from_json("{}"), warnings, &source));
  EXPECT_EQ(*source, "untouched");
}

}  // namespace
}  // namespace kym
