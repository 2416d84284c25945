// Entry operations over source text, files and module tables, and the
// canonical compile document.
#include "core/lib.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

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
  // Creates a fresh directory from the pattern, since mkdtemp fills in the X characters in place.
  // It is canonicalised so that paths built from root_ compare equal to the resolved paths the
  // resolver reports. The .kymroot directory marks it as the project root.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kym-lib-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = fs::canonical(pattern);
    fs::create_directory(root_ / ".kymroot");
  }
  // Removes the whole tree, including symlinks and subdirectories created by individual tests.
  void TearDown() override { fs::remove_all(root_); }

  // Writes text under root_ and creates any missing parent directories first. Binary mode keeps
  // line endings exactly as given.
  void write(const std::string& name, const std::string& text) {
    fs::create_directories((root_ / name).parent_path());
    std::ofstream(root_ / name, std::ios::binary) << text;
  }

  fs::path root_;
};

// The import path is relative to the resolved base directory, not the process working directory.
// The dependency list for the source key holds the absolute path of the imported file.
TEST_F(ProjectDir, SourceTextResolvesImportsFromTheBaseDirectory) {
  write("lib/greet.kym", "@define hi(n):\nHi {{ n }}\n@end\n");
  Resolver resolver = new_fs_resolver();
  std::vector<std::string> warnings;
  // Resolves root_ to an existing directory path before it is handed to compile_source_text as the
  // base.
  auto base = resolve_base_dir(root_.string());
  ASSERT_TRUE(base.has_value());
  auto output = compile_source_text(resolver, "@import \"./lib/greet.kym\" as g\n{{ g.hi(\"A\") }}",
                                    *base, vars_from_json("{}"), CompileOptions{}, warnings);
  ASSERT_TRUE(output.has_value()) << describe(output.error());
  EXPECT_EQ(std::get<MarkdownOutput>(*output).text, "Hi A\n");
  EXPECT_EQ(dependencies_of(resolver, kSourceKey),
            std::vector<std::string>{(root_ / "lib/greet.kym").string()});
  // The resolving stack must be unwound once the compile finishes, so the resolver can be reused.
  EXPECT_TRUE(resolver.resolving_stack.empty());
}

// A file entry keeps its frontmatter in the output and binds its keys as variables, so "name"
// renders as "file". A file whose extension is not .kym is refused with NotKym.
TEST_F(ProjectDir, FileEntryAndItsErrors) {
  write("main.kym", "---\nname: file\n---\n{{ name }}");
  write("notes.txt", "x");
  Resolver resolver = new_fs_resolver();
  std::vector<std::string> warnings;
  auto output =
      compile_entry_path(resolver, (root_ / "main.kym").string(), vars_from_json("{}"), warnings);
  ASSERT_TRUE(output.has_value()) << describe(output.error());
  EXPECT_EQ(std::get<MarkdownOutput>(*output).text, "---\nname: file\n---\nfile\n");

  // Uses a separate resolver so that state left by the first compile cannot affect the refusal.
  Resolver other = new_fs_resolver();
  auto refused =
      compile_entry_path(other, (root_ / "notes.txt").string(), vars_from_json("{}"), warnings);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, CoreError::NotKym);
}

// Each case compiles source text with a fresh resolver and expects one described error. The
// resolving stack must be empty even when a load fails.
TEST_F(ProjectDir, LoadErrorsOfFileImports) {
  write("main.kym", "x");
  write("lib/real.kym", "r");
  write("sub/.kymroot", "");
  // link.kym points at a real file inside the project, so only the symlink rule can reject it.
  fs::create_symlink(root_ / "lib/real.kym", root_ / "link.kym");
  struct Case {
    const char* base;  // below the project directory
    const char* source;
    const char* expected;  // the described error
  };
  // "@2+20" is the span of the 20-byte import line, which starts after the two bytes "x\n". The
  // frontmatter index is zero-based, so imports[2] is the third entry. A directory ("./lib/..")
  // counts as not found, spanning the 23-byte import line. Under "sub", which has its own root
  // marker, "../main.kym" leaves the project.
  const Case cases[] = {
      {"", "x\n@import \"./nope.kym\"\n", "file not found: ./nope.kym @2+20 in <source>"},
      {"",
       "---\nimports:\n  - path: ./main.kym\n  - path: ./lib/real.kym\n  - path: ./nope.kym\n---\n",
       "import error: file not found: \"./nope.kym\" (in frontmatter imports[2])"},
      {"", "@import \"./link.kym\"\n",
       "import error: symlinks are not allowed in imports: ./link.kym"},
      {"", "@import \"./lib/..\" as x\n", "file not found: ./lib/.. @0+23 in <source>"},
      {"sub", "@import \"../main.kym\"\n",
       "import error: import path escapes project directory: \"../main.kym\""},
  };
  for (const Case& c : cases) {
    Resolver resolver = new_fs_resolver();
    std::vector<std::string> warnings;
    auto output = compile_source_text(resolver, c.source, (root_ / c.base).string(),
                                      vars_from_json("{}"), CompileOptions{}, warnings);
    ASSERT_FALSE(output.has_value()) << c.source;
    EXPECT_EQ(describe(output.error()), c.expected) << c.source;
    EXPECT_TRUE(resolver.resolving_stack.empty());
  }
}

// A lint runs the check first, with the caller's variables, then lints the
// text it checked under the label of its route: "input.kym" for source text,
// the final component of a file's path, the key of a table entry.
TEST_F(ProjectDir, LintChecksFirstThenLabelsTheText) {
  // The frontmatter key "unused" is never referenced, and the body needs a variable x that nothing
  // in the template defines.
  const std::string text = "---\nunused: 1\n---\n{{ x }}\n";
  write("dir/t.kym", text);
  const std::string file = (root_ / "dir" / "t.kym").string();
  const ModuleSources table{{"a/t.kym", text}};
  const RuleSeverities rules;
  // Turns a lint result into "rule in label;" for each finding, or into "ERROR" plus the message
  // when the lint failed.
  const auto outcome = [](const Result<LintResult>& linted) -> std::string {
    if (!linted) return "ERROR " + core_error_message(linted.error());
    std::string labels;
    for (const Diagnostic& found : linted->diagnostics)
      labels += found.rule + " in " + *found.file + ";";
    return labels;
  };
  const VarOverrides none;
  const VarOverrides x = *vars_from_json(R"({"x": 1})");
  const std::string undefined = "ERROR undefined variable 'x'";
  // Without x, the check fails in all three routes before any rule runs.
  EXPECT_EQ(outcome(lint_text(text, root_.string(), none, rules)), undefined);
  EXPECT_EQ(outcome(lint_file(file, none, rules)), undefined);
  EXPECT_EQ(outcome(lint_virtual(table, "a/t.kym", none, rules)), undefined);
  // With x supplied, the check passes and only the unreferenced frontmatter key is reported, under
  // each route's own label.
  EXPECT_EQ(outcome(lint_text(text, root_.string(), x, rules)), "unused-variable in input.kym;");
  EXPECT_EQ(outcome(lint_file(file, x, rules)), "unused-variable in t.kym;");
  EXPECT_EQ(outcome(lint_virtual(table, "a/t.kym", x, rules)), "unused-variable in a/t.kym;");
}

// A missing directory reports the OS error text. A path containing a NUL byte is rejected as an Io
// error rather than truncated. No path at all means the current directory.
TEST(EntryOperations, BaseDirectoryErrors) {
  auto missing = resolve_base_dir(std::string("/definitely/not/here"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(
      core_error_message(missing.error()),
      "cannot resolve base directory /definitely/not/here: No such file or directory (os error 2)");
  // A NUL byte must not cut the path short to an existing directory.
  const std::string with_nul("/tmp\0/elsewhere", 15);
  // with_nul is 15 bytes long: "/tmp", the NUL and "/elsewhere". The whole string, NUL included,
  // appears in the message.
  auto nul = resolve_base_dir(with_nul);
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().kind, CoreError::Io);
  EXPECT_EQ(core_error_message(nul.error()), "cannot resolve base directory " + with_nul +
                                                 ": file name contained an unexpected NUL byte");
  auto cwd = resolve_base_dir(std::nullopt);
  ASSERT_TRUE(cwd.has_value());
  EXPECT_EQ(*cwd, fs::current_path().string());
  // A lone 0xFF byte never occurs in valid UTF-8, so the conversion fails.
  auto bad = path_to_utf8_str("a\xFF");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(core_error_message(bad.error()), "path is not valid UTF-8");
}

// A source of exactly kMaxSourceBytes compiles. One byte more is refused, and the message quotes
// the size as 10485761, the maximum plus one.
TEST(EntryOperations, SourceSizeLimit) {
  Resolver resolver = new_fs_resolver();
  std::vector<std::string> warnings;
  const std::string base = fs::temp_directory_path().string();
  const std::string exact(kMaxSourceBytes, 'a');
  auto ok =
      compile_source_text(resolver, exact, base, vars_from_json("{}"), CompileOptions{}, warnings);
  EXPECT_TRUE(ok.has_value());
  auto over = compile_source_text(resolver, exact + "a", base, vars_from_json("{}"),
                                  CompileOptions{}, warnings);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(
      core_error_message(over.error()),
      "resource limit exceeded: file too large (10485761 bytes, max 10485760 bytes): <source>");
}

TEST(EntryOperations, VirtualEntryKeys) {
  EXPECT_EQ(compile_table({{"a.kym", "x"}}, "./a.kym").output,
            "ERROR module './a.kym' is not in the virtual module map");
  EXPECT_EQ(compile_table({{"a.txt", "x"}}, "a.txt").output, "ERROR not an KYM file: a.txt");
  EXPECT_EQ(compile_table({{"a.md", "---\ntype: kym\n---\nx"}}, "a.md").output, "x\n");
}

// Mapped compiles whose rendered text has carriage returns (from the source
// or from a value), or none, with and without frontmatter put back in front:
// normalising must never move a segment to another line or column.
TEST(EntryOperations, MappedOutputsAroundNormalisation) {
  // Each case gives the source, the expected normalised output and the expected source map
  // mappings for the same variables.
  struct Case {
    const char* source;
    const char* output;
    const char* mappings;
  };
  const Case cases[] = {
      {"a\r\nb {{ x }}\r\n  \r\n", "a\nb v\nw\n", "AAAA;EACE;CAAO"},
      {"a\nb {{ x }}\n\n  ", "a\nb v\nw\n", "AAAA;EACE;CAAO"},
      {"---\ntitle: t\r\nnote: a\rb\n---\nline {{ x }}\r\nnext\n",
       "---\ntitle: t\nnote: ab\n---\nline v\nw\nnext\n", ";;;;AAIA,KAAK;CAAO"},
      {"---\ntitle: t\n---\n\xC3\xA9 {{ x }}\nnext \xF0\x9F\x98\x80 {{ x }}\n",
       "---\ntitle: t\n---\n\xC3\xA9 v\nw\nnext \xF0\x9F\x98\x80 v\nw\n",
       ";;;AAGA,EAAE;CAAO;QACD;CAAO"},
      {"@if x:\r\nyes\r\n@end\r\nz {{ x }}\r\n", "yes\nz v\nw\n", "AACA;AAEA,EAAE;CAAO"},
  };
  // Source maps are enabled so that each compile carries mappings to compare.
  CompileOptions options;
  options.source_map = true;
  for (const Case& c : cases) {
    // The value of x carries a CR LF of its own, so normalisation acts on rendered values as well
    // as on the source text.
    auto result = compile_text(c.source, fs::temp_directory_path().string(),
                               *vars_from_json(R"({"x": "v\r\nw"})"), options);
    ASSERT_TRUE(result.has_value()) << c.source;
    EXPECT_EQ(std::get<std::string>(result->output), c.output) << c.source;
    ASSERT_TRUE(result->source_map.has_value()) << c.source;
    EXPECT_EQ(result->source_map->mappings, c.mappings) << c.source;
  }
}

// Source text given to a compile is read in place: whatever the result or
// the error keeps of it must be its own copy, still whole once the caller's
// text is changed and freed.
TEST(EntryOperations, ResultsOwnWhatTheyQuoteOfTheCallersText) {
  // The source is compiled with source map contents and later destroyed. A second, unterminated
  // source is compiled to an error and also destroyed.
  const std::string base = fs::temp_directory_path().string();
  const std::string mapped = "line {{ x }}\n";
  const std::string broken = "ok\n{{ x";
  auto caller = std::make_unique<std::string>(mapped);
  CompileOptions options;
  options.source_map = true;
  options.sources_content = true;
  auto result = compile_text(*caller, base, *vars_from_json(R"({"x": "v"})"), options);
  // Overwrites the caller's text and then replaces it, so anything still pointing into the old
  // buffer would read '#' or freed memory.
  caller->assign(caller->size(), '#');
  caller = std::make_unique<std::string>(broken);
  auto failed = compile_text(*caller, base, *vars_from_json("{}"), CompileOptions{});
  caller->assign(caller->size(), '#');
  caller.reset();

  ASSERT_TRUE(result.has_value()) << describe(result.error());
  ASSERT_TRUE(result->source_map.has_value());
  // sources_content must still hold the original text after the caller's buffer is gone.
  EXPECT_EQ(result->source_map->sources_content, std::vector<std::string>{mapped});
  EXPECT_EQ(std::get<std::string>(result->output), "line v\n");
  ASSERT_FALSE(failed.has_value());
  // The error keeps its own source whose text equals the broken input, not the overwritten buffer.
  ASSERT_NE(failed.error().source, nullptr);
  EXPECT_EQ(failed.error().source->text, broken);
}

// Builds a compile result from the three parts and renders its canonical JSON compactly, so the
// tests can compare exact text.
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
  EXPECT_EQ(
      canonical(MarkdownOutput{"x\n", map}, {}, {}),
      "{\"dependencies\":[],\"kind\":\"markdown\",\"output\":\"x\\n\",\"sourceMap\":{\"mappings\":"
      "\"AAAA\",\"names\":[],\"sources\":[\"main.kym\"],\"version\":3},\"warnings\":[]}");
}

}  // namespace
}  // namespace kym
