// Entry operations over source text, files and module tables, and the
// canonical compile document.
#include "core/lib.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/json_writer.h"
#include "tests/core/compile_harness.h"

namespace kym {
namespace {

namespace fs = std::filesystem;
using testing::compile_table;
using testing::describe;
using testing::vars_from_json;

/// A temporary project directory with a root marker, removed afterwards.
class ProjectDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kym-lib-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = fs::canonical(pattern);
    fs::create_directory(root_ / ".kymroot");
  }
  void TearDown() override { fs::remove_all(root_); }

  void write(const std::string& name, const std::string& text) {
    fs::create_directories((root_ / name).parent_path());
    std::ofstream(root_ / name, std::ios::binary) << text;
  }

  fs::path root_;
};

TEST_F(ProjectDir, SourceTextResolvesImportsFromTheBaseDirectory) {
  write("lib/greet.kym", "@define hi(n):\nHi {{ n }}\n@end\n");
  Resolver resolver = new_fs_resolver();
  std::vector<std::string> warnings;
  auto base = resolve_base_dir(root_.string());
  ASSERT_TRUE(base.has_value());
  auto output = compile_source_text(resolver, "@import \"./lib/greet.kym\" as g\n{{ g.hi(\"A\") }}",
                                    *base, vars_from_json("{}"), CompileOptions{}, warnings);
  ASSERT_TRUE(output.has_value()) << describe(output.error());
  EXPECT_EQ(std::get<MarkdownOutput>(*output).text, "Hi A\n");
  EXPECT_EQ(dependencies_of(resolver, kSourceKey),
            std::vector<std::string>{(root_ / "lib/greet.kym").string()});
  EXPECT_TRUE(resolver.resolving_stack.empty());
}

TEST_F(ProjectDir, FileEntryAndItsErrors) {
  write("main.kym", "---\nname: file\n---\n{{ name }}");
  write("notes.txt", "x");
  Resolver resolver = new_fs_resolver();
  std::vector<std::string> warnings;
  auto output = compile_entry_path(resolver, (root_ / "main.kym").string(), vars_from_json("{}"), warnings);
  ASSERT_TRUE(output.has_value()) << describe(output.error());
  EXPECT_EQ(std::get<MarkdownOutput>(*output).text, "---\nname: file\n---\nfile\n");

  Resolver other = new_fs_resolver();
  auto refused = compile_entry_path(other, (root_ / "notes.txt").string(), vars_from_json("{}"), warnings);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, CoreError::NotKym);
}

TEST(EntryOperations, BaseDirectoryErrors) {
  auto missing = resolve_base_dir(std::string("/definitely/not/here"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(core_error_message(missing.error()),
            "cannot resolve base directory /definitely/not/here: No such file or directory (os error 2)");
  auto cwd = resolve_base_dir(std::nullopt);
  ASSERT_TRUE(cwd.has_value());
  EXPECT_EQ(*cwd, fs::current_path().string());
  auto bad = path_to_utf8_str("a\xFF");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(core_error_message(bad.error()), "path is not valid UTF-8");
}

TEST(EntryOperations, SourceSizeLimit) {
  Resolver resolver = new_fs_resolver();
  std::vector<std::string> warnings;
  const std::string exact(kMaxSourceBytes, 'a');
  auto ok = compile_source_text(resolver, exact, "/", vars_from_json("{}"), CompileOptions{}, warnings);
  EXPECT_TRUE(ok.has_value());
  auto over = compile_source_text(resolver, exact + "a", "/", vars_from_json("{}"), CompileOptions{}, warnings);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(core_error_message(over.error()),
            "resource limit exceeded: file too large (10485761 bytes, max 10485760 bytes): <source>");
}

TEST(EntryOperations, VirtualEntryKeys) {
  EXPECT_EQ(compile_table({{"a.kym", "x"}}, "./a.kym").output,
            "ERROR module './a.kym' is not in the virtual module map");
  EXPECT_EQ(compile_table({{"a.txt", "x"}}, "a.txt").output, "ERROR not an KYM file: a.txt");
  EXPECT_EQ(compile_table({{"a.md", "---\ntype: kym\n---\nx"}}, "a.md").output, "x\n");
}

std::string canonical(CompileOutput output, std::vector<std::string> warnings,
                      std::vector<std::string> dependencies) {
  return to_compact_json(
      make_compile_result(std::move(output), std::move(warnings), std::move(dependencies))
          .to_canonical_json());
}

TEST(CanonicalDocument, Shapes) {
  EXPECT_EQ(canonical(MarkdownOutput{"a\n\xE2\x80\xAE", std::nullopt}, {"w\nx"}, {}),
            "{\"dependencies\":[],\"kind\":\"markdown\",\"output\":\"a\\n\xE2\x80\xAE\","
            "\"warnings\":[\"w\\\\u000Ax\"]}");
  EXPECT_EQ(canonical(std::vector<Message>{{"user", "hi"}}, {}, {"b.kym"}),
            "{\"dependencies\":[\"b.kym\"],\"kind\":\"messages\",\"messages\":[{\"content\":\"hi\","
            "\"role\":\"user\"}],\"warnings\":[]}");
  SourceMap map;
  map.sources = {"main.kym"};
  map.mappings = "AAAA";
  EXPECT_EQ(canonical(MarkdownOutput{"x\n", map}, {}, {}),
            "{\"dependencies\":[],\"kind\":\"markdown\",\"output\":\"x\\n\",\"sourceMap\":{\"mappings\":"
            "\"AAAA\",\"names\":[],\"sources\":[\"main.kym\"],\"version\":3},\"warnings\":[]}");
}

}  // namespace
}  // namespace kym
