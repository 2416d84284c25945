// Imports, exports and declarations, imported modules, and the compile of the
// entry template, over in-memory module tables.
#include "core/resolver.h"

#include <gtest/gtest.h>

#include "tests/core/compile_harness.h"

namespace kym {
namespace {

using testing::compile_table;

struct Case {
  const char* name;
  ModuleSources modules;
  const char* expected;  // output, or "ERROR " and the described error
  const char* vars = "{}";
};

void run_table(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(compile_table(c.modules, "main.kym", c.vars).output, c.expected) << c.name;
  }
}

const std::string kLib =
    "@define greet(n):\nHi {{ n }}\n@end\n@define shout(n):\n{{ upper(n) }}!\n@end\nLib body\n";

TEST(Imports, BindingForms) {
  run_table({
      {"alias", {{"main.kym", "@import \"./lib.kym\" as lib\n{{ lib.greet(\"A\") }}"}, {"lib.kym", kLib}}, "Hi A\n"},
      {"all exports", {{"main.kym", "@import \"./lib.kym\"\n{{ shout(\"a\") }} {{ prompt }}"}, {"lib.kym", kLib}},
       "A! Lib body\n"},
      {"selective", {{"main.kym", "@import { greet, prompt } from \"./lib.kym\"\n{{ greet(prompt) }}"}, {"lib.kym", kLib}},
       "Hi Lib body\n"},
      {"include", {{"main.kym", "@import \"./lib.kym\" as lib\n[\n@include lib\n]"}, {"lib.kym", kLib}},
       "[\nLib body\n]\n"},
      {"frontmatter alias", {{"main.kym", "---\nimports:\n  - path: ./lib.kym\n    as: l\n---\n{{ l.greet(\"B\") }}"}, {"lib.kym", kLib}},
       "Hi B\n"},
      {"frontmatter names", {{"main.kym", "---\nimports:\n  - path: ./lib.kym\n    names: [greet]\n---\n{{ greet(\"C\") }}"}, {"lib.kym", kLib}},
       "Hi C\n"},
      {"nested directories", {{"main.kym", "@import \"./sub/a.kym\" as a\n{{ a.f() }}"},
                              {"sub/a.kym", "@import \"../lib.kym\" as lib\n@define f():\n{{ lib.greet(\"D\") }}\n@end\n"},
                              {"lib.kym", kLib}},
       "Hi D\n"},
      {"explicit exports hide the rest", {{"main.kym", "@import \"./lib.kym\"\n{{ greet(\"x\") }}"},
                                          {"lib.kym", "@export shout\n" + kLib}},
       "ERROR undefined function 'greet' @20+10 in main.kym"},
      {"selected prompt that is not exported", {{"main.kym", "@import { prompt } from \"./lib.kym\"\n"},
                                                {"lib.kym", "@export greet\n" + kLib}},
       "ERROR import error: 'prompt' is not exported from './lib.kym' @0+35 in main.kym"},
      {"define replaces an all-exports import", {{"main.kym", "@import \"./lib.kym\"\n@define greet(n):\nmine\n@end\n{{ greet(1) }}"},
                                                 {"lib.kym", kLib}},
       "mine\n"},
      {"all-exports import after a define collides", {{"main.kym", "@define greet(n):\nmine\n@end\n@import \"./lib.kym\"\n"},
                                                      {"lib.kym", kLib}},
       "ERROR name collision: 'greet' is already defined @28+19 in main.kym"},
      {"selective import replaces a define", {{"main.kym", "@define greet(n):\nmine\n@end\n@import { greet } from \"./lib.kym\"\n{{ greet(1) }}"},
                                              {"lib.kym", kLib}},
       "Hi 1\n"},
      {"duplicate frontmatter alias", {{"main.kym", "---\nimports:\n  - path: ./lib.kym\n    as: l\n  - path: ./nope.kym\n    as: l\n---\n"},
                                       {"lib.kym", kLib}},
       "ERROR name collision: 'l' is already defined"},
  });
}

TEST(Imports, LoadErrorsAreRelocatedOrAnnotated) {
  run_table({
      {"missing @import", {{"main.kym", "x\n@import \"./nope.kym\" as n\n"}},
       "ERROR module 'nope.kym' is not in the virtual module map @2+25 in main.kym"},
      {"missing frontmatter import", {{"main.kym", "---\nimports:\n  - path: ./a.kym\n  - path: ./a.kym\n  - path: ./nope.kym\n---\n"},
                                      {"a.kym", "a"}},
       "ERROR import error: module not found: \"nope.kym\" (in frontmatter imports[2])"},
      {"cycle", {{"main.kym", "@import \"./b.kym\"\n"}, {"b.kym", "x\n@import \"./main.kym\"\n"}},
       "ERROR circular import detected: main.kym → b.kym → main.kym @2+20 in b.kym"},
      {"self import", {{"main.kym", "@import \"./main.kym\"\n"}},
       "ERROR circular import detected: main.kym → main.kym @0+20 in main.kym"},
      {"absolute path", {{"main.kym", "@import \"lib.kym\"\n"}},
       "ERROR import error: import path must be relative (start with './' or '../'): \"lib.kym\""},
      {"not a template", {{"main.kym", "@import \"./a.txt\"\n"}, {"a.txt", ""}}, "ERROR not an KYM file: a.txt"},
      {"inner annotation keeps the innermost index",
       {{"main.kym", "---\nimports:\n  - path: ./a.kym\n---\n"}, {"a.kym", "---\nimports:\n  - path: ./b.kym\n  - path: ./x.kym\n---\n"}, {"b.kym", ""}},
       "ERROR import error: module not found: \"x.kym\" (in frontmatter imports[1])"},
  });
}

TEST(Declarations, ExportsBlocksAndScope) {
  run_table({
      {"export of an undefined name", {{"main.kym", "@export greet\n"}}, "ERROR export error: cannot export 'greet': not defined in this module"},
      {"export of prompt alone", {{"main.kym", "@export prompt\nbody"}}, "body\n"},
      {"re-export", {{"main.kym", "@import \"./mid.kym\" as m\n{{ m.greet(1) }}"},
                     {"mid.kym", "@export greet from \"./lib.kym\"\n"}, {"lib.kym", kLib}},
       "Hi 1\n"},
      {"re-export of a hidden name", {{"main.kym", "@export greet from \"./lib.kym\"\n"}, {"lib.kym", "@export shout\n" + kLib}},
       "ERROR export error: cannot re-export 'greet': not exported from \"./lib.kym\""},
      {"re-exported functions are not bound locally", {{"main.kym", "@export * from \"./lib.kym\"\n{{ greet(1) }}"}, {"lib.kym", kLib}},
       "ERROR undefined function 'greet' @27+8 in main.kym"},
      {"block named like a define", {{"main.kym", "@define header():\nx\n@end\n@block header:\n@end\n"}},
       "ERROR name collision: 'header' is already defined @25+6 in main.kym"},
      {"two blocks of one name", {{"main.kym", "@block a:\n@end\n@block a:\n@end\n"}},
       "ERROR name collision: 'a' is already defined @15+1 in main.kym"},
      {"caller variable wins", {{"main.kym", "---\ntitle: A\n---\n{{ title }}"}}, "---\ntitle: A\n---\nB\n", R"({"title": "B"})"},
      {"imports is reserved", {{"main.kym", "x"}}, "ERROR import error: 'imports' is a reserved frontmatter key for KYM files and cannot be set via --set",
       R"({"imports": 1})"},
      {"number keys bind nothing", {{"main.kym", "---\n1: one\n---\nok"}}, "---\n1: one\n---\nok\n"},
      {"type is a variable in a .kym module", {{"main.kym", "---\ntype: page\n---\n{{ type }}"}}, "---\ntype: page\n---\npage\n"},
      {"a define captures what stands above it", {{"main.kym", "@define a():\n{{ b() }}\n@end\n@define b():\nB\n@end\n{{ a() }}"}},
       "B\n"},
  });
}

TEST(Declarations, BlockCountLimit) {
  std::string blocks;
  for (int i = 0; i < 256; ++i) blocks += "@block b" + std::to_string(i) + ":\n@end\n";
  EXPECT_EQ(compile_table({{"main.kym", blocks}}, "main.kym").output, "");
  EXPECT_EQ(compile_table({{"main.kym", blocks + "@block extra:\n@end\n"}}, "main.kym").output,
            "ERROR resource limit exceeded: module has more than 256 @block declarations");
}

TEST(Resolver, DependenciesFollowTheirImports) {
  auto compiled = compile_table({{"main.kym", "@import \"./b.kym\"\n@import \"./c.kym\"\n"},
                                 {"b.kym", "@import \"./d.kym\"\n@import \"./c.kym\"\n"},
                                 {"c.kym", "c"},
                                 {"d.kym", "d"}},
                                "main.kym");
  EXPECT_EQ(compiled.output, "");
  EXPECT_EQ(compiled.dependencies, (std::vector<std::string>{"d.kym", "c.kym", "b.kym"}));
}

TEST(Resolver, ImportDepthLimit) {
  // m0 imports m1 ... the entry and 63 nested imports fill the stack.
  auto chain = [](int modules) {
    ModuleSources table;
    for (int i = 0; i < modules; ++i) {
      const bool last = i + 1 == modules;
      table["m" + std::to_string(i) + ".kym"] =
          last ? "end" : "@import \"./m" + std::to_string(i + 1) + ".kym\"\n";
    }
    return table;
  };
  EXPECT_EQ(compile_table(chain(64), "m0.kym").output, "");
  EXPECT_EQ(compile_table(chain(65), "m0.kym").output,
            "ERROR import error: import depth exceeds maximum of 64 (possible deep chain)");
}

TEST(Resolver, ModuleCountLimit) {
  ModuleSources table;
  std::string entry;
  for (int i = 0; i < 257; ++i) {
    table["m" + std::to_string(i) + ".kym"] = "";
    if (i < 256) entry += "@import \"./m" + std::to_string(i) + ".kym\"\n";
  }
  table["main.kym"] = entry + "@import \"./m0.kym\"\n";
  EXPECT_EQ(compile_table(table, "main.kym").output, "");
  table["main.kym"] = entry + "@import \"./m256.kym\"\n";
  EXPECT_EQ(compile_table(table, "main.kym").output,
            "ERROR resource limit exceeded: module count exceeds maximum of 256 (256 modules resolved)");
}

TEST(Pipeline, NormalisationAndFrontmatterPassThrough) {
  run_table({
      {"carriage returns and trailing space", {{"main.kym", "a\r\nb \t\r\n\r\n  "}}, "a\nb\n"},
      {"blank body", {{"main.kym", "  \n"}}, ""},
      {"frontmatter kept, imports and type dropped",
       {{"main.kym", "---\ntitle: T\nimports: [{path: ./lib.kym}]\n  # note\n\nafter: 1\ntype: 'kym'\n---\nbody"}, {"lib.kym", kLib}},
       "---\ntitle: T\nafter: 1\n---\nbody\n"},
      {"only imports and type", {{"main.kym", "---\nimports:\n  - path: ./lib.kym\ntype: kym\n---\nbody"}, {"lib.kym", kLib}}, "body\n"},
      {"other type stays", {{"main.kym", "---\ntype: page\n---\n"}}, "---\ntype: page\n---\n"},
      {"scalar frontmatter", {{"main.kym", "---\njust text\n---\nbody"}}, "---\njust text\n---\nbody\n"},
      {"message inside define stays markdown", {{"main.kym", "@define f():\n@message user:\nx\n@end\n@end\nplain"}}, "plain\n"},
  });
}

TEST(Pipeline, MessagesMode) {
  CompileOptions with_map;
  with_map.source_map = true;
  auto compiled = compile_table({{"main.kym", "---\nk: v\n---\n@if true_:\n@message system:\n {{ k }} \n@end\n@end\n"}},
                                "main.kym", R"({"true_": 1})", with_map);
  ASSERT_FALSE(compiled.error) << compiled.output;
  EXPECT_EQ(compiled.messages, (std::vector<Message>{{"system", "v"}}));
  EXPECT_FALSE(compiled.source_map);
  EXPECT_EQ(compiled.warnings, std::vector<std::string>{
                                   "source maps are not supported for messages-mode templates (@message "
                                   "blocks); no source map will be generated"});
}

TEST(Pipeline, SourceMapThroughAnImport) {
  CompileOptions with_map;
  with_map.source_map = true;
  with_map.sources_content = true;
  auto compiled = compile_table({{"main.kym", "---\nk: v\n---\nA\n@import \"./lib.kym\" as lib\n@include lib\n"},
                                 {"lib.kym", "L{{ x }}\n"}},
                                "main.kym", R"({"x": 1})", with_map);
  ASSERT_TRUE(compiled.source_map) << compiled.output;
  EXPECT_EQ(compiled.output, "---\nk: v\n---\nA\nL1\n");
  EXPECT_EQ(compiled.source_map->sources, (std::vector<std::string>{"main.kym", "lib.kym"}));
  EXPECT_EQ(compiled.source_map->mappings, ";;;AAGA;ACHA,CAAC,CAAO");
}

TEST(Resolver, ImportCycleText) {
  EXPECT_EQ(format_import_cycle({"/p/a.kym", "/p/b.kym"}, "/p/a.kym"), "a.kym → b.kym → a.kym");
  EXPECT_EQ(format_import_cycle({"<source>", "x\\y.kym"}, "z.kym"), "<source> → y.kym → z.kym");
}

}  // namespace
}  // namespace kym
