// Imports, exports and declarations, imported modules, and the compile of the
// entry template, over in-memory module tables.
#include "core/resolver.h"
#include "core/resolver/internal.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>

#include "tests/core/compile_harness.h"
#include "tests/core/thread_stack.h"

namespace kym {
namespace {

using testing::compile_table;

// One resolver case. modules maps each path to its source, main.kym is the entry, and vars is a
// JSON object of caller variables.
struct Case {
  const char* name;
  ModuleSources modules;
  const char* expected;  // output, or "ERROR " and the described error
  const char* vars = "{}";
};

void run_table(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Each case compiles on its own, and its name labels any failure.
    EXPECT_EQ(compile_table(c.modules, "main.kym", c.vars).output, c.expected) << c.name;
  }
}

// Two functions and a body, "Lib body\n". The cases below show that the body is what both
// `@include` and an imported `prompt` write.
const std::string kLib =
    "@define greet(n):\nHi {{ n }}\n@end\n@define shout(n):\n{{ upper(n) }}!\n@end\nLib body\n";

TEST(Imports, BindingForms) {
  // An alias reaches functions through it (lib.greet), while a bare import binds every export plus
  // prompt. Braces pick single names, and frontmatter does the same through as: and names:. A
  // define after an all-exports import replaces greet, but the import placed after the define
  // collides: the 19-byte import starts at 28, after the 28-byte define. A selective import after
  // a define replaces it.
  run_table({
      {"alias",
       {{"main.kym", "@import \"./lib.kym\" as lib\n{{ lib.greet(\"A\") }}"}, {"lib.kym", kLib}},
       "Hi A\n"},
      {"all exports",
       {{"main.kym", "@import \"./lib.kym\"\n{{ shout(\"a\") }} {{ prompt }}"}, {"lib.kym", kLib}},
       "A! Lib body\n"},
      {"selective",
       {{"main.kym", "@import { greet, prompt } from \"./lib.kym\"\n{{ greet(prompt) }}"},
        {"lib.kym", kLib}},
       "Hi Lib body\n"},
      {"include",
       {{"main.kym", "@import \"./lib.kym\" as lib\n[\n@include lib\n]"}, {"lib.kym", kLib}},
       "[\nLib body\n]\n"},
      {"frontmatter alias",
       {{"main.kym", "---\nimports:\n  - path: ./lib.kym\n    as: l\n---\n{{ l.greet(\"B\") }}"},
        {"lib.kym", kLib}},
       "Hi B\n"},
      {"frontmatter names",
       {{"main.kym",
         "---\nimports:\n  - path: ./lib.kym\n    names: [greet]\n---\n{{ greet(\"C\") }}"},
        {"lib.kym", kLib}},
       "Hi C\n"},
      {"nested directories",
       {{"main.kym", "@import \"./sub/a.kym\" as a\n{{ a.f() }}"},
        {"sub/a.kym",
         "@import \"../lib.kym\" as lib\n@define f():\n{{ lib.greet(\"D\") }}\n@end\n"},
        {"lib.kym", kLib}},
       "Hi D\n"},
      {"explicit exports hide the rest",
       {{"main.kym", "@import \"./lib.kym\"\n{{ greet(\"x\") }}"},
        {"lib.kym", "@export shout\n" + kLib}},
       "ERROR undefined function 'greet' @20+10 in main.kym"},
      {"selected prompt that is not exported",
       {{"main.kym", "@import { prompt } from \"./lib.kym\"\n"},
        {"lib.kym", "@export greet\n" + kLib}},
       "ERROR import error: 'prompt' is not exported from './lib.kym' @0+35 in main.kym"},
      {"define replaces an all-exports import",
       {{"main.kym", "@import \"./lib.kym\"\n@define greet(n):\nmine\n@end\n{{ greet(1) }}"},
        {"lib.kym", kLib}},
       "mine\n"},
      {"all-exports import after a define collides",
       {{"main.kym", "@define greet(n):\nmine\n@end\n@import \"./lib.kym\"\n"}, {"lib.kym", kLib}},
       "ERROR name collision: 'greet' is already defined @28+19 in main.kym"},
      {"selective import replaces a define",
       {{"main.kym",
         "@define greet(n):\nmine\n@end\n@import { greet } from \"./lib.kym\"\n{{ greet(1) }}"},
        {"lib.kym", kLib}},
       "Hi 1\n"},
      {"duplicate frontmatter alias",
       {{"main.kym",
         "---\nimports:\n  - path: ./lib.kym\n    as: l\n  - path: ./nope.kym\n    as: l\n---\n"},
        {"lib.kym", kLib}},
       "ERROR name collision: 'l' is already defined"},
  });
}

TEST(Imports, LoadErrorsAreRelocatedOrAnnotated) {
  // A failing @import is reported at the directive, in the file that holds it. Behind "x\n" it
  // starts at 2 and spans 25 bytes, and a cycle is reported in b.kym, where its closing import
  // stands. A frontmatter import gives its index instead: the third entry is imports[2] even
  // though the first two name the same module. Across nested frontmatter, the index from the
  // innermost module (imports[1] in a.kym) is kept.
  run_table({
      {"missing @import",
       {{"main.kym", "x\n@import \"./nope.kym\" as n\n"}},
       "ERROR module 'nope.kym' is not in the virtual module map @2+25 in main.kym"},
      {"missing frontmatter import",
       {{"main.kym",
         "---\nimports:\n  - path: ./a.kym\n  - path: ./a.kym\n  - path: ./nope.kym\n---\n"},
        {"a.kym", "a"}},
       "ERROR import error: module not found: \"nope.kym\" (in frontmatter imports[2])"},
      {"cycle",
       {{"main.kym", "@import \"./b.kym\"\n"}, {"b.kym", "x\n@import \"./main.kym\"\n"}},
       "ERROR circular import detected: main.kym → b.kym → main.kym @2+20 in b.kym"},
      {"self import",
       {{"main.kym", "@import \"./main.kym\"\n"}},
       "ERROR circular import detected: main.kym → main.kym @0+20 in main.kym"},
      {"absolute path",
       {{"main.kym", "@import \"lib.kym\"\n"}},
       "ERROR import error: import path must be relative (start with './' or '../'): \"lib.kym\""},
      {"not a template",
       {{"main.kym", "@import \"./a.txt\"\n"}, {"a.txt", ""}},
       "ERROR not an KYM file: a.txt"},
      {"inner annotation keeps the innermost index",
       {{"main.kym", "---\nimports:\n  - path: ./a.kym\n---\n"},
        {"a.kym", "---\nimports:\n  - path: ./b.kym\n  - path: ./x.kym\n---\n"},
        {"b.kym", ""}},
       "ERROR import error: module not found: \"x.kym\" (in frontmatter imports[1])"},
  });
}

TEST(Declarations, ExportsBlocksAndScope) {
  // An export needs a name defined in the module, though prompt can be exported alone. A re-export
  // binds nothing locally, and blocks share one name space with defines and with each other; the
  // second block a starts at 15, after the first one's 15 bytes. Caller variables override
  // frontmatter values while the frontmatter still passes through to the output, numeric keys bind
  // nothing, and imports cannot come from the caller.
  run_table({
      {"export of an undefined name",
       {{"main.kym", "@export greet\n"}},
       "ERROR export error: cannot export 'greet': not defined in this module"},
      {"export of prompt alone", {{"main.kym", "@export prompt\nbody"}}, "body\n"},
      {"re-export",
       {{"main.kym", "@import \"./mid.kym\" as m\n{{ m.greet(1) }}"},
        {"mid.kym", "@export greet from \"./lib.kym\"\n"},
        {"lib.kym", kLib}},
       "Hi 1\n"},
      {"re-export of a hidden name",
       {{"main.kym", "@export greet from \"./lib.kym\"\n"}, {"lib.kym", "@export shout\n" + kLib}},
       "ERROR export error: cannot re-export 'greet': not exported from \"./lib.kym\""},
      {"re-exported functions are not bound locally",
       {{"main.kym", "@export * from \"./lib.kym\"\n{{ greet(1) }}"}, {"lib.kym", kLib}},
       "ERROR undefined function 'greet' @27+8 in main.kym"},
      {"block named like a define",
       {{"main.kym", "@define header():\nx\n@end\n@block header:\n@end\n"}},
       "ERROR name collision: 'header' is already defined @25+6 in main.kym"},
      {"two blocks of one name",
       {{"main.kym", "@block a:\n@end\n@block a:\n@end\n"}},
       "ERROR name collision: 'a' is already defined @15+1 in main.kym"},
      {"caller variable wins",
       {{"main.kym", "---\ntitle: A\n---\n{{ title }}"}},
       "---\ntitle: A\n---\nB\n",
       R"({"title": "B"})"},
      {"imports is reserved",
       {{"main.kym", "x"}},
       "ERROR import error: 'imports' is a reserved frontmatter key for KYM files and cannot be "
       "set via --set",
       R"({"imports": 1})"},
      {"number keys bind nothing",
       {{"main.kym", "---\n1: one\n---\nok"}},
       "---\n1: one\n---\nok\n"},
      {"type is a variable in a .kym module",
       {{"main.kym", "---\ntype: page\n---\n{{ type }}"}},
       "---\ntype: page\n---\npage\n"},
      {"a define captures what stands above it",
       {{"main.kym", "@define a():\n{{ b() }}\n@end\n@define b():\nB\n@end\n{{ a() }}"}},
       "B\n"},
  });
}

TEST(Declarations, BlockCountLimit) {
  std::string blocks;
  for (int i = 0; i < 256; ++i) blocks += "@block b" + std::to_string(i) + ":\n@end\n";
  // 256 empty blocks compile to empty output; a 257th block is refused.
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
  // Dependencies leave out the entry and list each module once, after the modules it imports. b
  // imports d before c, so d and c precede b, and main's second import of c adds nothing.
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
  // chain(64) runs from m0 to m63 and is the deepest chain allowed; chain(65) adds one more link
  // and is refused.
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
  // The entry already imports 256 distinct modules, m0 to m255. Importing m0 a second time loads
  // nothing new and passes.
  table["main.kym"] = entry + "@import \"./m0.kym\"\n";
  EXPECT_EQ(compile_table(table, "main.kym").output, "");
  // m256 would be the 257th distinct import, so the compile is refused.
  table["main.kym"] = entry + "@import \"./m256.kym\"\n";
  EXPECT_EQ(
      compile_table(table, "main.kym").output,
      "ERROR resource limit exceeded: module count exceeds maximum of 256 (256 modules resolved)");
}

// A module with two faults reports the one its stages meet first, whether it
// is the entry, an import or an `@extends` parent. A parent stops after its
// declaration pass, so its body is checked only as the child's skeleton.
TEST(Resolver, StagesMeetFaultsInOneOrderOnEveryRoute) {
  // The three routes: m.kym compiled as the entry, imported from main.kym, or extended by
  // main.kym. Only the parent route adds a block for the child to fill.
  struct Route {
    const char* entry;  // what "main.kym" holds; null: "m.kym" is the entry
    const char* block;  // what the broken module adds for a child to extend
  };
  const Route kRoutes[] = {{nullptr, ""},
                           {"@import \"./m.kym\" as m\n", ""},
                           {"@extends \"./m.kym\"\n", "@block b:\n@end\n"}};
  struct Faults {
    const char* name;
    std::string frontmatter;
    std::string body;
    std::array<std::string, 3> expected;  // as entry, as import, as parent
  };
  const std::string unclosed =
      "ERROR syntax error: unclosed `{{` interpolation — to include a literal `{{` in output, "
      "escape it as `\\{{` @";
  const std::string yaml =
      "ERROR YAML parse error: did not find expected node content at line 2 column 1, while "
      "parsing a flow node";
  const std::string frontmatter_import =
      "ERROR import error: module not found: \"gone.kym\" (in frontmatter imports[0])";
  const std::string directive_import = "ERROR module 'gone.kym' is not in the virtual module map @";
  const std::string export_list =
      "ERROR export error: cannot export 'nope': not defined in this module";
  // As a parent, m.kym gains the 15-byte "@block b:\n@end\n" ahead of its body, so each body
  // offset moves from 13 to 28. In the last case, the parent route reports the body's undefined x
  // rather than the bad export list.
  const std::vector<Faults> cases = {
      {"syntax before frontmatter",
       "---\na: [\n---\n",
       "{{ x\n",
       {unclosed + "13+2 in m.kym", unclosed + "13+2 in m.kym", unclosed + "28+2 in m.kym"}},
      {"frontmatter before imports",
       "---\na: [\n---\n",
       "@import \"./gone.kym\"\n",
       {yaml, yaml, yaml}},
      {"frontmatter imports before the body's",
       "---\nimports:\n  - path: ./gone.kym\n---\n",
       "@import \"./lost.kym\"\n",
       {frontmatter_import, frontmatter_import, frontmatter_import}},
      {"declarations before exports",
       "",
       "@export nope\n@import \"./gone.kym\"\n",
       {directive_import + "13+20 in m.kym", directive_import + "13+20 in m.kym",
        directive_import + "28+20 in m.kym"}},
      {"exports before the body",
       "",
       "@export nope\n{{ x }}\n",
       {export_list, export_list, "ERROR undefined variable 'x' @28+1 in m.kym"}},
  };
  for (const Faults& c : cases) {
    for (std::size_t route = 0; route < 3; ++route) {
      // The module is its frontmatter, then the route's block, then the faulty body.
      ModuleSources table{{"m.kym", c.frontmatter + kRoutes[route].block + c.body}};
      if (kRoutes[route].entry != nullptr) table["main.kym"] = kRoutes[route].entry;
      // A route with no entry of its own compiles m.kym directly.
      EXPECT_EQ(compile_table(table, kRoutes[route].entry ? "main.kym" : "m.kym").output,
                c.expected[route])
          << c.name << " / route " << route;
    }
  }
}

TEST(Pipeline, NormalisationAndFrontmatterPassThrough) {
  // Carriage returns become line feeds, and trailing whitespace, trailing blank lines included, is
  // trimmed. Frontmatter passes through except the imports key (quoted, spaced, or with its list
  // flush under it) and type kym, and a frontmatter left empty by that is left out entirely. Keys
  // that only begin with "imports" stay. A @message inside a @define that is never called leaves
  // the template in markdown mode.
  run_table({
      {"carriage returns and trailing space", {{"main.kym", "a\r\nb \t\r\n\r\n  "}}, "a\nb\n"},
      {"blank body", {{"main.kym", "  \n"}}, ""},
      {"frontmatter kept, imports and type dropped",
       {{"main.kym",
         "---\ntitle: T\nimports: [{path: ./lib.kym}]\n  # note\n\nafter: 1\ntype: "
         "'kym'\n---\nbody"},
        {"lib.kym", kLib}},
       "---\ntitle: T\nafter: 1\n---\nbody\n"},
      {"only imports and type",
       {{"main.kym", "---\nimports:\n  - path: ./lib.kym\ntype: kym\n---\nbody"},
        {"lib.kym", kLib}},
       "body\n"},
      {"imports listed flush under the key",
       {{"main.kym",
         "---\nimports:\n- path: ./lib.kym\n  as: l\n-\n  path: ./lib.kym\ntitle: T\n---\nbody"},
        {"lib.kym", kLib}},
       "---\ntitle: T\n---\nbody\n"},
      {"a sequence under another key stays",
       {{"main.kym", "---\ntags:\n- a\n- b\n---\nbody"}},
       "---\ntags:\n- a\n- b\n---\nbody\n"},
      {"the imports key quoted or spaced is dropped too",
       {{"main.kym", "---\n\"imports\": [{path: ./lib.kym}]\nt: 1\n---\nbody"}, {"lib.kym", kLib}},
       "---\nt: 1\n---\nbody\n"},
      {"the imports key single-quoted, spaced before its colon",
       {{"main.kym", "---\n'imports' :\n- path: ./lib.kym\nt: 1\n---\nbody"}, {"lib.kym", kLib}},
       "---\nt: 1\n---\nbody\n"},
      {"keys that only begin with imports stay",
       {{"main.kym", "---\nimports:x: 1\nimportsy: 2\nimports:\n  - path: ./lib.kym\n---\nb"},
        {"lib.kym", kLib}},
       "---\nimports:x: 1\nimportsy: 2\n---\nb\n"},
      {"other type stays", {{"main.kym", "---\ntype: page\n---\n"}}, "---\ntype: page\n---\n"},
      {"scalar frontmatter",
       {{"main.kym", "---\njust text\n---\nbody"}},
       "---\njust text\n---\nbody\n"},
      {"message inside define stays markdown",
       {{"main.kym", "@define f():\n@message user:\nx\n@end\n@end\nplain"}},
       "plain\n"},
  });
}

TEST(Pipeline, MessagesMode) {
  CompileOptions with_map;
  with_map.source_map = true;
  auto compiled = compile_table(
      {{"main.kym", "---\nk: v\n---\n@if true_:\n@message system:\n {{ k }} \n@end\n@end\n"}},
      "main.kym", R"({"true_": 1})", with_map);
  ASSERT_FALSE(compiled.error) << compiled.output;
  EXPECT_EQ(compiled.messages, (std::vector<Message>{{"system", "v"}}));
  EXPECT_FALSE(compiled.source_map);
  EXPECT_EQ(compiled.warnings,
            std::vector<std::string>{
                "source maps are not supported for messages-mode templates (@message "
                "blocks); no source map will be generated"});
}

TEST(Pipeline, SourceMapThroughAnImport) {
  CompileOptions with_map;
  with_map.source_map = true;
  with_map.sources_content = true;
  auto compiled = compile_table(
      {{"main.kym", "---\nk: v\n---\nA\n@import \"./lib.kym\" as lib\n@include lib\n"},
       {"lib.kym", "L{{ x }}\n"}},
      "main.kym", R"({"x": 1})", with_map);
  ASSERT_TRUE(compiled.source_map) << compiled.output;
  // The output keeps the frontmatter, and lib.kym renders x from the caller variables.
  EXPECT_EQ(compiled.output, "---\nk: v\n---\nA\nL1\n");
  // Sources are listed with the entry first, then the imported module.
  EXPECT_EQ(compiled.source_map->sources, (std::vector<std::string>{"main.kym", "lib.kym"}));
  EXPECT_EQ(compiled.source_map->mappings, ";;;AAGA;ACHA,CAAC,CAAO");
}

// ---- The compile budget across modules ------------------------------------------

std::string repeat(const std::string& text, int count) {
  // This repeat takes an int count; zero or a negative count gives an empty string.
  std::string out;
  for (int i = 0; i < count; ++i) out += text;
  return out;
}

/// `count` modules m1 ... m(count), each importing the next and writing it;
/// the last one is `last`. The entry imports m1.
ModuleSources import_chain(int count, const std::string& last) {
  // The entry counts as a link too, so a count of 63 gives 64 modules, each including the next.
  ModuleSources table;
  table["main.kym"] = "@import \"./m1.kym\" as n\n@include n\n";
  for (int i = 1; i < count; ++i) {
    table["m" + std::to_string(i) + ".kym"] =
        "@import \"./m" + std::to_string(i + 1) + ".kym\" as n\n@include n\n";
  }
  table["m" + std::to_string(count) + ".kym"] = last;
  return table;
}

/// 128 functions, each calling the next inside `ifs(i)` nested `@if`s; the
/// last writes work done at the bottom of the stack (nesting 2 levels more).
std::string deep_calls(const std::function<int(int)>& ifs) {
  // ifs(i) sets how many @if levels wrap function i's call to the next function. Only the
  // innermost body uses upper, length and sort on the caller's s and w.
  std::string source;
  for (int i = 0; i < 128; ++i) {
    const std::string inner = i < 127 ? "{{ f" + std::to_string(i + 1) + "() }}\n"
                                      : "{{ upper(s) }} {{ length(string(w)) }} {{ sort(w) }}\n";
    source += "@define f" + std::to_string(i) + "():\n" + repeat("@if x:\n", ifs(i)) + inner +
              repeat("@end\n", ifs(i)) + "@end\n";
  }
  return source + "{{ f0() }}\n";
}

std::string compile_on_small_stack(const ModuleSources& table, const char* vars) {
  std::string output;
  // The compile runs on a thread with the kSmallThreadStack size. Output is assigned inside the
  // lambda and read after run_on_stack returns.
  testing::run_on_stack(testing::kSmallThreadStack,
                        [&] { output = compile_table(table, "main.kym", vars).output; });
  return output;
}

// The deepest compiles allowed fit a 512 KB thread stack: 64 modules being
// compiled at once (11 levels each) around 128 nested calls whose blocks use
// the rest of the nesting budget, or around the deepest syntax there is (64
// nested blocks and a frontmatter value nested 64 deep), through imports or
// through an `@extends` chain. One level more is refused.
TEST(CompileBudget, DeepestCompilesFitASmallThreadStack) {
  // With these variables, the innermost function writes "É 4 a, b" when it is reached.
  const char* vars = R"({"x": true, "s": "\u00e9", "w": ["b", "a"]})";
  // 64 modules (704 levels) + 128 calls (512) + 318 blocks + 2 at the bottom.
  static_assert(64 * kModuleNestingLevels + 128 * kCallNestingLevels + 318 + 2 ==
                kMaxNestingLevels);
  // 64 × 11 = 704 module levels plus 128 × 4 = 512 call levels leave 1536 − 704 − 512 − 2 = 318
  // levels for blocks. blocks(0) gives functions 0 to 61 three @if levels each and the rest two,
  // which is 62 × 3 + 66 × 2 = 318, exactly what is left. extra adds levels to the last function
  // only, so blocks(1) goes one level over.
  const auto blocks = [](int extra) {
    return [extra](int i) { return (i < 62 ? 3 : 2) + (i == 127 ? extra : 0); };
  };
  EXPECT_EQ(compile_on_small_stack(import_chain(63, deep_calls(blocks(0))), vars), "É 4 a, b\n");
  EXPECT_EQ(compile_on_small_stack(import_chain(63, deep_calls(blocks(1))), vars),
            "ERROR resource limit exceeded: render nesting exceeds maximum depth of 1536 levels (a "
            "nested block counts 1, a @for 3, a @define call 4, a call in call arguments 2, a "
            "module being compiled 11)");

  // The entry plus 63 links give 64 modules. The last module holds a frontmatter value inside 63
  // brackets and 64 nested @if blocks.
  const std::string deepest_syntax = "---\nv: " + repeat("[", 63) + "1" + repeat("]", 63) +
                                     "\n---\n" + repeat("@if x:\n", 64) + "{{ v }}\n" +
                                     repeat("@end\n", 64);
  EXPECT_EQ(compile_on_small_stack(import_chain(63, deepest_syntax), vars), "1\n");

  ModuleSources chain;
  chain["main.kym"] = "@extends \"./p1.kym\"\n@block b:\nchild\n@end\n";
  // main.kym extends p1 and each p extends the next. Only p63 holds the 64 nested @if blocks and
  // the root block b, which the child's b replaces.
  for (int i = 1; i < 63; ++i) {
    chain["p" + std::to_string(i) + ".kym"] = "@extends \"./p" + std::to_string(i + 1) + ".kym\"\n";
  }
  chain["p63.kym"] =
      repeat("@if x:\n", 64) + "deep\n" + repeat("@end\n", 64) + "@block b:\nroot\n@end\n";
  EXPECT_EQ(compile_on_small_stack(chain, vars), "deep\nchild\n");
}

// Loop iterations count over the whole compile, imports included: two
// modules of 600000 iterations each are refused.
TEST(CompileBudget, LoopIterationsCountAcrossModules) {
  // 600 × 1000 = 600000 iterations per module. One module fits the budget of 1000000, but two
  // modules make 1200000 and are refused, so the count is not reset per module.
  const std::string loop = "@for a in xs:\n@for b in ys:\n@end\n@end\n";
  std::string xs = "[";
  for (int i = 0; i < 600; ++i) xs += i ? ",0" : "0";
  std::string ys = "[";
  for (int i = 0; i < 1000; ++i) ys += i ? ",0" : "0";
  const std::string vars = R"({"xs": )" + xs + R"(], "ys": )" + ys + "]}";
  const ModuleSources one = {{"main.kym", "@import \"./a.kym\" as a\ndone"}, {"a.kym", loop}};
  EXPECT_EQ(compile_table(one, "main.kym", vars).output, "done\n");
  const ModuleSources two = {
      {"main.kym", "@import \"./a.kym\" as a\n@import \"./b.kym\" as b\ndone"},
      {"a.kym", loop},
      {"b.kym", loop}};
  EXPECT_EQ(compile_table(two, "main.kym", vars).output,
            "ERROR resource limit exceeded: total loop iterations exceeded maximum of 1000000 "
            "across all loops in this compilation");
}

/// Compiles `table` with a resolver whose budget `spend` has partly spent.
std::string compile_with_budget(const ModuleSources& table,
                                const std::function<void(CompileBudget&)>& spend) {
  // The budget is spent before the compile starts, so the compile gets only what is left.
  Resolver resolver = new_virtual_resolver(table);
  spend(resolver.budget);
  std::vector<std::string> warnings;
  auto output =
      compile_module_at_key(resolver, "main.kym", testing::vars_from_json("{}"), {}, warnings);
  // A failure becomes "ERROR " plus its message; a success is taken as markdown output.
  if (!output) return "ERROR " + core_error_message(output.error());
  return std::get<MarkdownOutput>(*output).text;
}

// What a compile keeps (every module's rendered text) is held until it
// ends; every module's source counts towards the source it loads.
TEST(CompileBudget, ModulesHoldTheirTextAndLoadTheirSource) {
  const ModuleSources table = {{"main.kym", "@import \"./a.kym\" as a\n@import \"./b.kym\" as b\n"},
                               {"a.kym", repeat("a", 1000)},
                               {"b.kym", repeat("b", 1000)}};
  // The entry's bytes plus the two 1000-byte modules.
  const std::size_t sources = table.at("main.kym").size() + 2000;
  // held(left) holds all but left bytes of kMaxHeldBytes. The two rendered modules need 2000
  // bytes, so 2000 left fits exactly and 1999 is refused. loaded works the same way for source
  // bytes.
  const auto held = [](std::uint64_t left) {
    return [left](CompileBudget& b) { ASSERT_TRUE(b.hold(kMaxHeldBytes - left)); };
  };
  EXPECT_EQ(compile_with_budget(table, held(2000)), "");
  EXPECT_EQ(compile_with_budget(table, held(1999)),
            "ERROR resource limit exceeded: text held at once exceeded maximum of 1073741824 bytes "
            "(outputs, rendered modules and call arguments)");
  const auto loaded = [](std::uint64_t left) {
    return [left](CompileBudget& b) { ASSERT_TRUE(b.load_source(kMaxLoadedSourceBytes - left)); };
  };
  EXPECT_EQ(compile_with_budget(table, loaded(sources)), "");
  EXPECT_EQ(
      compile_with_budget(table, loaded(sources - 1)),
      "ERROR resource limit exceeded: template sources exceed maximum of 67108864 bytes in this "
      "compilation");
}

// Function records share what they capture: 16000 `@define`s, or 5000
// after a 900 KB frontmatter value, compile at once (each record used to
// copy every function and variable declared before it), and each function
// still sees exactly what stands above it.
// An alias of a module that exposes every function shares the module's map
// of them; one with an export list holds just the exported ones.
TEST(Imports, NamespacesShareTheModuleFunctions) {
  auto module = std::make_shared<Module>();
  module->definitions.emplace("f", std::make_shared<const FunctionDef>());
  module->definitions.emplace("g", std::make_shared<const FunctionDef>());
  const SharedModule all = module;
  // Two namespaces built from a module without an export list point into that module's own map:
  // each entry's address is the module's own.
  const ModuleNamespace first = module_namespace_value(all);
  const ModuleNamespace second = module_namespace_value(all);
  ASSERT_EQ(first.functions.size(), 2u);
  EXPECT_EQ(&first.functions.find("f")->second, &module->definitions.find("f")->second);
  EXPECT_EQ(&second.functions.find("g")->second, &module->definitions.find("g")->second);

  // The copy shares the same function objects. With an explicit export list naming only g, its
  // namespace holds just g, and it is still the same object.
  auto listed = std::make_shared<Module>(*module);
  listed->has_explicit_exports = true;
  listed->exports.insert("g");
  const ModuleNamespace some = module_namespace_value(listed);
  ASSERT_EQ(some.functions.size(), 1u);
  EXPECT_EQ(some.functions.at("g").get(), module->definitions.at("g").get());
}

// The table of a module's functions finds each by the name it carries,
// replaces a function of the same name, grows past the room it was given,
// and hands over every function as a map.
TEST(Declarations, DefinitionsByName) {
  const auto named = [](std::string name) {
    auto function = std::make_shared<FunctionDef>();
    function->name = name;
    return SharedFunction(std::move(function));
  };
  Definitions table;
  // The table has room for two; the 1000 inserts below must make it grow.
  table.reserve(2);
  EXPECT_FALSE(table.contains("f0"));
  table.insert_or_assign(named("f0"));
  // A second f0 replaces the first instead of adding a new entry, so the size stays at 1.
  table.insert_or_assign(named("f0"));  // a few are searched one by one
  EXPECT_EQ(table.size(), 1u);
  std::vector<SharedFunction> made;
  for (int i = 0; i < 1000; ++i) {
    made.push_back(named("f" + std::to_string(i)));
    table.insert_or_assign(made.back());
  }
  const SharedFunction replacement = named("f7");
  // Replacing f7 after 1000 inserts leaves the size at 1000, and the map made below holds the
  // replacement.
  table.insert_or_assign(replacement);
  EXPECT_EQ(table.size(), 1000u);
  EXPECT_TRUE(table.contains("f999"));
  EXPECT_FALSE(table.contains("f1000"));
  EXPECT_FALSE(table.contains(""));
  std::size_t seen = 0;
  for (const auto& [name, function] : table) {
    // Each entry's key must equal the name its function carries.
    EXPECT_EQ(name, function->name.view());
    ++seen;
  }
  EXPECT_EQ(seen, 1000u);

  // Moving into a FunctionTable hands over every function and leaves the table empty.
  const FunctionTable map = std::move(table);
  ASSERT_EQ(map.size(), 1000u);
  EXPECT_EQ(map.at("f7").get(), replacement.get());
  EXPECT_EQ(map.at("f999").get(), made[999].get());
  EXPECT_EQ(table.size(), 0u);  // NOLINT: emptied by the move, on purpose
  EXPECT_FALSE(table.contains("f1"));
}

TEST(CompileBudget, ManyDefinesShareTheirCaptures) {
  std::string many;
  for (int i = 0; i < 16000; ++i) many += "@define f" + std::to_string(i) + "():\n@end\n";
  // 16000 empty defines; last calls the first and the last of them, through an importing module.
  many += "@define last():\n{{ f0() }}{{ f15999() }}done\n@end\n";
  EXPECT_EQ(compile_table(
                {{"main.kym", "@import \"./lib.kym\" as lib\n{{ lib.last() }}"}, {"lib.kym", many}},
                "main.kym")
                .output,
            "done\n");

  // A 900000-byte frontmatter string comes before 5000 defines, and size() must still read the
  // whole value, writing 900000.
  std::string large = "---\nv: \"" + std::string(900000, 'v') + "\"\n---\n";
  for (int i = 0; i < 5000; ++i) large += "@define f" + std::to_string(i) + "():\n@end\n";
  large += "@define size():\n{{ length(v) }}\n@end\n";
  EXPECT_EQ(compile_table({{"main.kym", "@import \"./lib.kym\" as lib\n{{ lib.size() }}"},
                           {"lib.kym", large}},
                          "main.kym")
                .output,
            "900000\n");
}

// A caller's variable is bound in every module's scope as a shared copy: a
// long text is never copied per module.
TEST(CompileBudget, CallerVariablesAreSharedByEveryModule) {
  VarOverrides vars;
  vars.emplace("s", Value::string(std::string(100000, 's')));
  // The caller value's string data pointer is compared with the one in each scope, so a copy in
  // any of the three scopes would show up as a different address.
  const char* bytes = vars.at("s").as_string().data();
  for (int module = 0; module < 3; ++module) {
    auto scope = build_module_scope_from(nullptr, true, false, vars);
    ASSERT_TRUE(scope.has_value());
    EXPECT_EQ(scope->scope.lookup_var("s")->as_string().data(), bytes);
  }
}

TEST(Resolver, ImportCycleText) {
  // Each path is cut to its last component, after '/' or '\\', and the given closing module is
  // appended. A name with no separator, such as "<source>", is kept whole.
  EXPECT_EQ(format_import_cycle({"/p/a.kym", "/p/b.kym"}, "/p/a.kym"), "a.kym → b.kym → a.kym");
  EXPECT_EQ(format_import_cycle({"<source>", "x\\y.kym"}, "z.kym"), "<source> → y.kym → z.kym");
}

}  // namespace
}  // namespace kym
