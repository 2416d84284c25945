// `@extends` chains: effective blocks, merged frontmatter, errors and limits.
#include "core/resolver/inheritance.h"

#include <gtest/gtest.h>

#include "tests/core/compile_harness.h"

namespace kym {
namespace {

using testing::compile_table;

const std::string kBase =
    "---\ntitle: Base\nmeta:\n  a: 1\n---\n# {{ title }}\n@block header:\nDefault header\n@end\n"
    "Middle\n@block footer:\nDefault footer\n@end\n";

// Only the footer is overridden, so the header keeps its default and the heading and footer both
// render with the child's title. The nested `meta` maps are merged key by key, and base.kym is the
// only dependency.
TEST(Inheritance, TwoLevelChain) {
  auto compiled =
      compile_table({{"base.kym", kBase},
                     {"main.kym",
                      "---\ntitle: Child\nmeta:\n  b: 2\n---\n@extends \"./base.kym\"\n\n@block "
                      "footer:\nChild footer {{ title }}\n@end\n"}},
                    "main.kym");
  // The merged frontmatter is written back ahead of the body: the child's scalar `title` replaces
  // the base one, and `meta` keeps the base key `a` first, then adds the child key `b`.
  EXPECT_EQ(compiled.output,
            "---\ntitle: Child\nmeta:\n  a: 1\n  b: 2\n---\n# Child\nDefault header\nMiddle\nChild "
            "footer Child\n");
  EXPECT_EQ(compiled.dependencies, std::vector<std::string>{"base.kym"});
}

// Caller variables change only what renders: `{{ title }}` becomes Caller in the heading and
// footer, while the written frontmatter still says `title: Child`.
TEST(Inheritance, CallerVarsWinOverTheMergedFrontmatter) {
  auto compiled = compile_table(
      {{"base.kym", kBase},
       {"main.kym",
        "---\ntitle: Child\n---\n@extends \"./base.kym\"\n@block footer:\n{{ title }}\n@end\n"}},
      "main.kym", R"({"title": "Caller"})");
  EXPECT_EQ(compiled.output,
            "---\ntitle: Child\nmeta:\n  a: 1\n---\n# Caller\nDefault header\nMiddle\nCaller\n");
}

// The root declares blocks a, b, c and mid overrides c before a. The output must still follow the
// root's declaration order, not the order in which an override appears.
TEST(Inheritance, ThreeLevelChainKeepsTheRootOrder) {
  auto compiled = compile_table(
      {{"root.kym",
        "---\nr: 1\n---\n@block a:\nA0\n@end\n@block b:\nB0\n@end\n@block c:\nC0\n@end\n"},
       {"mid.kym",
        "---\nm: 2\nr: 9\n---\n@extends \"./root.kym\"\n@block c:\nC1\n@end\n@block "
        "a:\nA1\n@end\n"},
       {"main.kym",
        "---\nx: 3\n---\n@extends \"./mid.kym\"\n@block a:\nA2 {{ r }}{{ m }}{{ x }}\n@end\n"}},
      "main.kym");
  // Written keys keep the order in which they were first seen (r, then m, then x), but mid's r: 9
  // replaces the root's 1. So the leaf's block renders "A2 923" from r=9, m=2, x=3, and
  // dependencies list the root before mid.
  EXPECT_EQ(compiled.output, "---\nr: 9\nm: 2\nx: 3\n---\nA2 923\nB0\nC1\n");
  EXPECT_EQ(compiled.dependencies, (std::vector<std::string>{"root.kym", "mid.kym"}));
}

TEST(Inheritance, ManyBlocksKeepTheRootOrderThroughEveryLevel) {
  // More blocks than are searched one by one: the middle overrides every
  // third in reverse order, the leaf every fifth, and a leaf through an
  // imported middle sees the same blocks.
  constexpr int kBlocks = 40;
  std::string root = "Top\n";
  std::string mid = "@extends \"./root.kym\"\n";
  std::string leaf = "@extends \"./mid.kym\"\n";
  std::string expected = "Top\n";
  // For i=15 both rules match and the leaf wins (L15). For i=9 only mid overrides (M9). For i=7
  // neither does, so the root default R7 stays. Each block is followed by the root's "between"
  // text.
  for (int i = 0; i < kBlocks; ++i) {
    const std::string n = std::to_string(i);
    root += "@block block_" + n + ":\nR" + n + "\n@end\nbetween " + n + "\n";
    if (i % 5 == 0) leaf += "@block block_" + n + ":\nL" + n + "\n@end\n";
    expected += (i % 5 == 0 ? "L" : i % 3 == 0 ? "M" : "R") + n + "\nbetween " + n + "\n";
  }
  // Mid's overrides are appended from the highest index down, so an output that followed mid's
  // order would come out reversed.
  for (int i = kBlocks - 1; i >= 0; --i) {
    if (i % 3 == 0)
      mid += "@block block_" + std::to_string(i) + ":\nM" + std::to_string(i) + "\n@end\n";
  }
  const ModuleSources table = {{"root.kym", root}, {"mid.kym", mid}, {"leaf.kym", leaf}};
  EXPECT_EQ(compile_table(table, "leaf.kym").output, expected);

  // main.kym compiles mid before the leaf that extends it, so the leaf meets a parent already
  // compiled and must render the same blocks as when it compiles the chain itself.
  ModuleSources imported = table;
  imported["main.kym"] = "@import \"./mid.kym\" as m\n@import \"./leaf.kym\" as l\n@include l\n";
  EXPECT_EQ(compile_table(imported, "main.kym").output, expected);

  // Names are told apart however many there are.
  for (const std::string& repeated :
       {std::string("@block block_33:\n@end\n"), std::string("@define block_27():\n@end\n")}) {
    // The duplicate is appended to the end of the root, so the reported offset is `root.size()`,
    // the start of the repeated directive. The length 8 is the name's length.
    ModuleSources colliding = table;
    colliding["root.kym"] = root + repeated;
    // Both "block_33" and "block_27" are 8 characters, so this cuts out exactly the colliding
    // name.
    const std::string name = repeated.substr(repeated.find("block_"), 8);
    EXPECT_EQ(compile_table(colliding, "leaf.kym").output,
              "ERROR name collision: '" + name + "' is already defined @" +
                  std::to_string(root.size()) + "+8 in root.kym");
  }

  // The root declares block_0 to block_39 only, so an override named block_40 in the leaf is
  // rejected as a new placeholder, reported at the leaf's end.
  ModuleSources undeclared = table;
  undeclared["leaf.kym"] = leaf + "@block block_40:\n@end\n";
  EXPECT_EQ(compile_table(undeclared, "leaf.kym").output,
            "ERROR extends error: only the root template may declare @block placeholders @" +
                std::to_string(leaf.size()) + "+8 in leaf.kym");
}

TEST(Inheritance, LongBlockNamesCollideWithFunctionsEitherWay) {
  // Names longer than a node keeps in itself, past the count searched one by
  // one: each still meets a function of its name, declared before or after.
  const std::string prefix = "a_block_name_longer_than_any_inline_text_";
  std::string blocks;
  // Twelve blocks named prefix+"0" to prefix+"11", so prefix+"10" is neither the first nor the
  // last one declared.
  for (int i = 0; i < 12; ++i) blocks += "@block " + prefix + std::to_string(i) + ":\nx\n@end\n";
  const std::string name = prefix + "10";
  const std::string define = "@define " + name + "():\n@end\n";
  const std::string redeclared = "@block " + name + ":\n@end\n";
  const std::string in_main = " in main.kym";
  const std::string length = "+" + std::to_string(name.size());
  // A function declared after the blocks is reported at its own directive, which starts at
  // `blocks.size()`.
  EXPECT_EQ(compile_table({{"main.kym", blocks + define}}, "main.kym").output,
            "ERROR name collision: '" + name + "' is already defined @" +
                std::to_string(blocks.size()) + length + in_main);
  EXPECT_EQ(compile_table({{"main.kym", blocks + redeclared}}, "main.kym").output,
            "ERROR name collision: '" + name + "' is already defined @" +
                std::to_string(blocks.size()) + length + in_main);
  // When the function comes first, the collision is reported at the later block directive, offset
  // by the length of the define text.
  EXPECT_EQ(compile_table({{"main.kym", define + blocks}}, "main.kym").output,
            "ERROR name collision: '" + name + "' is already defined @" +
                std::to_string(define.size() + blocks.find("@block " + name)) + length + in_main);
  // Without a collision every block renders in place, in order.
  std::string expected;
  // Each block body is "x\n" and nothing else is in the file, so twelve lines of "x" are expected.
  for (int i = 0; i < 12; ++i) expected += "x\n";
  EXPECT_EQ(compile_table({{"main.kym", blocks}}, "main.kym").output, expected);
}

TEST(Inheritance, Errors) {
  struct Case {
    const char* name;
    ModuleSources modules;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"stray text",
       {{"base.kym", kBase}, {"main.kym", "first line\n@extends \"./base.kym\"\nmore\n"}},
       "ERROR extends error: @extends must be the first directive after frontmatter — only one "
       "@extends is "
       "allowed and it must appear before any other content @11+21 in main.kym"},
      {"text after the extends",
       {{"base.kym", kBase}, {"main.kym", "@extends \"./base.kym\"\n\nstray\n"}},
       "ERROR extends error: an extending template may contain only @block overrides @0+21 in "
       "main.kym"},
      {"directive in a child",
       {{"base.kym", kBase}, {"main.kym", "@extends \"./base.kym\"\n@if x:\n@end\n"}},
       "ERROR extends error: an extending template may contain only @block overrides @22+6 in "
       "main.kym"},
      {"export in a child",
       {{"base.kym", kBase}, {"main.kym", "@extends \"./base.kym\"\n@export x\n"}},
       "ERROR extends error: an extending template may contain only @block overrides @0+21 in "
       "main.kym"},
      {"undeclared block",
       {{"base.kym", kBase}, {"main.kym", "@extends \"./base.kym\"\n@block nope:\n@end\n"}},
       "ERROR extends error: only the root template may declare @block placeholders @22+4 in "
       "main.kym"},
      {"missing parent",
       {{"main.kym", "\n@extends \"./gone.kym\"\n"}},
       "ERROR module 'gone.kym' is not in the virtual module map @1+21 in main.kym"},
      {"cycle",
       {{"a.kym", "@extends \"./b.kym\"\n"}, {"b.kym", "@extends \"./a.kym\"\n"}},
       "ERROR circular import detected: a.kym → b.kym → a.kym @0+18 in b.kym"},
      {"undefined name in the skeleton",
       {{"base.kym", "@block a:\n@end\n{{ nope }}"}, {"main.kym", "@extends \"./base.kym\"\n"}},
       "ERROR undefined variable 'nope' @15+4 in base.kym"},
      // Render errors are placed in the template that supplied the node,
      // in Markdown and in messages mode alike.
      {"render error in the skeleton",
       {{"base.kym", "@block a:\n@end\n@if \"s\" == 1:\n@end\n"},
        {"main.kym", "@extends \"./base.kym\"\n"}},
       "ERROR type mismatch: cannot compare string with number @15+13 in base.kym"},
      {"render error in a parent's block",
       {{"base.kym", "x\n@block a:\n@if \"s\" == 1:\n@end\n@end\n"},
        {"main.kym", "@extends \"./base.kym\"\n"}},
       "ERROR type mismatch: cannot compare string with number @12+13 in base.kym"},
      {"stray text in the skeleton of a messages chain",
       {{"base.kym", "@block a:\n@message user:\nq\n@end\n@end\nstray\n"},
        {"main.kym", "@extends \"./base.kym\"\n"}},
       "ERROR mixed content: non-message content found outside @message blocks @37+5 in "
       "base.kym"},
      {"stray text in a child's override of a messages chain",
       {{"base.kym", "@block a:\n@end\n@message user:\nq\n@end\n"},
        {"main.kym", "@extends \"./base.kym\"\n@block a:\nloose\n@end\n"}},
       "ERROR mixed content: non-message content found outside @message blocks @32+5 in "
       "main.kym"},
      {"parent function against a child import",
       {{"base.kym", "@define f():\nx\n@end\n"},
        {"lib.kym", "@define f():\ny\n@end\n"},
        {"main.kym", "---\nimports:\n  - path: ./lib.kym\n---\n@extends \"./base.kym\"\n"}},
       "ERROR name collision: 'f' is already defined"},
  };
  // Only the cycle case has no main.kym, so it starts from a.kym.
  for (const Case& c : cases) {
    EXPECT_EQ(
        compile_table(c.modules, c.name == std::string("cycle") ? "a.kym" : "main.kym").output,
        c.expected)
        << c.name;
  }
}

TEST(Inheritance, ChainDepthLimit) {
  // t0 to t(n-2) each extend the next template, and the last one is the root that declares block
  // b.
  auto chain = [](int templates) {
    ModuleSources table;
    for (int i = 0; i < templates; ++i) {
      const bool root = i + 1 == templates;
      table["t" + std::to_string(i) + ".kym"] =
          root ? "@block b:\nroot\n@end\n" : "@extends \"./t" + std::to_string(i + 1) + ".kym\"\n";
    }
    return table;
  };
  // 64 templates still render the root's default; the 65th exceeds the depth limit, which is
  // shared with imports.
  EXPECT_EQ(compile_table(chain(64), "t0.kym").output, "root\n");
  EXPECT_EQ(compile_table(chain(65), "t0.kym").output,
            "ERROR import error: import depth exceeds maximum of 64 (possible deep chain)");
}

TEST(Inheritance, ParentImportedAfterwardsKeepsItsPlace) {
  // The child is imported first and pulls base in as its parent. Base's own later import must
  // still render base's body, with the built-in upper giving "X", while the child renders its
  // override. Dependencies list base before the child.
  auto compiled = compile_table(
      {{"base.kym", "@block a:\nbase {{ upper(\"x\") }}\n@end\n"},
       {"child.kym", "@extends \"./base.kym\"\n@block a:\nchild\n@end\n"},
       {"main.kym",
        "@import \"./child.kym\" as c\n@import \"./base.kym\" as b\n@include c\n@include b\n"}},
      "main.kym");
  EXPECT_EQ(compiled.output, "child\nbase X\n");
  EXPECT_EQ(compiled.dependencies, (std::vector<std::string>{"base.kym", "child.kym"}));
}

TEST(Inheritance, ImportedChainServesAsParentLater) {
  // mid extends root and is imported before leaf extends it: leaf still
  // renders root's skeleton, with mid's and its own overrides.
  auto compiled = compile_table(
      {{"root.kym", "Top {{ t }}\n@block a:\nA0\n@end\n@block b:\nB0\n@end\nBottom\n"},
       {"mid.kym", "@extends \"./root.kym\"\n@block b:\nB1\n@end\n"},
       {"leaf.kym", "@extends \"./mid.kym\"\n@block a:\nA2\n@end\n"},
       {"main.kym",
        "@import \"./mid.kym\" as m\n@import \"./leaf.kym\" as l\n@include m\n---\n@include l\n"}},
      "main.kym", R"({"t": 1})");
  EXPECT_EQ(compiled.output, "Top 1\nA0\nB1\nBottom\n---\nTop 1\nA2\nB1\nBottom\n");
  EXPECT_EQ(compiled.dependencies, (std::vector<std::string>{"root.kym", "mid.kym", "leaf.kym"}));
}

TEST(Inheritance, AParentMetAgainMergesWhatItsRecordWasMadeWith) {
  // A record keeps its frontmatter as text: a template extending a parent
  // compiled before loads what it merges again, and gets what the first
  // template to extend it got, through every level, its imports and
  // aliases included.
  const std::string root =
      "---\nr: &r {k: [1, 2]}\nrr: [*r, *r]\nshared: root\nimports:\n  - path: ./lib.kym\n"
      "    as: lib\n---\n@block a:\nA0\n@end\n";
  const std::string mid =
      "---\nm: &m [x, y]\nmm: {a: *m, b: *m}\nshared: mid\n---\n@extends \"./root.kym\"\n";
  const std::string under_mid =
      "@extends \"./mid.kym\"\n@block a:\n{{ string(rr) }} / {{ string(mm) }} / {{ shared }}\n"
      "@end\n";
  const std::string under_root =
      "@extends \"./root.kym\"\n@block a:\n{{ string(rr) }} / {{ shared }} / {{ lib.f() }}\n@end\n";
  const std::string lib = "@define f():\nF\n@end\n";
  // b finds root compiled for a, c finds mid and root.
  auto imported = compile_table(
      {{"root.kym", root},
       {"mid.kym", mid},
       {"lib.kym", lib},
       {"a.kym", under_mid},
       {"b.kym", under_root},
       {"c.kym", under_mid},
       {"main.kym",
        "@import \"./a.kym\" as a\n@import \"./b.kym\" as b\n@import \"./c.kym\" as c\n"
        "@include a\n@include b\n@include c\n"}},
      "main.kym");
  EXPECT_EQ(imported.output,
            "k: 1, 2, k: 1, 2 / a: x, y, b: x, y / mid\nk: 1, 2, k: 1, 2 / root / F\n"
            "k: 1, 2, k: 1, 2 / a: x, y, b: x, y / mid\n");

  // p finds mid compiled for the import of its own frontmatter: the chain
  // writes back the same frontmatter as when p compiles mid itself.
  const std::string written =
      "---\nr:\n  k:\n  - 1\n  - 2\nrr:\n- k:\n  - 1\n  - 2\n- k:\n  - 1\n  - 2\nshared: mid\n"
      "m:\n- x\n- 'y'\nmm:\n  a:\n  - x\n  - 'y'\n  b:\n  - x\n  - 'y'\np: 1\nx: 2\n---\n";
  // With true, p's frontmatter import of a.kym compiles mid before p's own `@extends` reaches it.
  // Either way, the output must be identical.
  for (const bool imports_mid_first : {false, true}) {
    const std::string p_imports = imports_mid_first ? "imports:\n  - path: ./a.kym\n" : "";
    auto chained =
        compile_table({{"root.kym", root},
                       {"mid.kym", mid},
                       {"lib.kym", lib},
                       {"a.kym", under_mid},
                       {"p.kym", "---\np: 1\n" + p_imports + "---\n@extends \"./mid.kym\"\n"},
                       {"main.kym",
                        "---\nx: 2\n---\n@extends \"./p.kym\"\n@block a:\n{{ shared }} {{ p }}\n"
                        "@end\n"}},
                      "main.kym");
    EXPECT_EQ(chained.output, written + "mid 1\n") << imports_mid_first;
  }
}

TEST(Inheritance, SourceMapStartsAtTheRoot) {
  CompileOptions with_map;
  with_map.source_map = true;
  // The root supplies the first output line "R" and main.kym supplies the override line "C".
  auto compiled = compile_table({{"base.kym", "R\n@block a:\nx\n@end\n"},
                                 {"main.kym", "@extends \"./base.kym\"\n@block a:\nC\n@end\n"}},
                                "main.kym", "{}", with_map);
  ASSERT_TRUE(compiled.source_map) << compiled.output;
  EXPECT_EQ(compiled.output, "R\nC\n");
  EXPECT_EQ(compiled.source_map->sources, (std::vector<std::string>{"base.kym", "main.kym"}));
  EXPECT_EQ(compiled.source_map->mappings, "AAAA;ACEA");
}

/// A chain of `count` templates above main.kym, each with a frontmatter of
/// one 200000-character text and a list of 80 aliases of it: 16 MB of
/// merged frontmatter to write back per template, from 200 KB of source.
ModuleSources aliased_chain(std::size_t count) {
  ModuleSources modules;
  // Builds count+1 templates: main.kym at i=0, then p1 to p(count). Only the last one is the root.
  for (std::size_t i = 0; i <= count; ++i) {
    const std::string n = std::to_string(i);
    std::string source =
        "---\ns" + n + ": &s" + n + " " + std::string(200000, 'x') + "\nl" + n + ": [*s" + n;
    // One alias in the opening bracket plus 79 here gives 80 aliases of the 200000-character text:
    // 16,000,000 bytes once expanded.
    for (int alias = 1; alias < 80; ++alias) source += ", *s" + n;
    source += "]\n---\n";
    if (i < count) {
      source += "@extends \"./p" + std::to_string(i + 1) + ".kym\"\n";
      // Only main.kym overrides b, so a successful output ends with "child".
      if (i == 0) source += "@block b:\nchild\n@end\n";
    } else {
      source += "@block b:\nroot\n@end\n";
    }
    modules.emplace(i == 0 ? "main.kym" : "p" + n + ".kym", std::move(source));
  }
  return modules;
}

TEST(Inheritance, WrittenFrontmatterCountsAgainstTheOutputLimit) {
  // Two templates write 32 MB; four would write 64 MB, past 50 MiB.
  auto within = compile_table(aliased_chain(1), "main.kym");
  EXPECT_TRUE(within.output.ends_with("\n---\nchild\n")) << within.output.substr(0, 200);
  EXPECT_GT(within.output.size(), 32000000u);
  auto past = compile_table(aliased_chain(3), "main.kym");
  EXPECT_TRUE(past.output.starts_with("ERROR ")) << past.output.substr(0, 200);
  EXPECT_NE(past.output.find("resource limit exceeded: output exceeds maximum size of 52428800 "
                             "bytes"),
            std::string::npos)
      << past.output.substr(0, 200);
}

TEST(Inheritance, LoopIterationsCountOverTheWholeChain) {
  // Each block runs 601000 iterations: under the limit alone, over it together.
  const std::string loops = "@for i in xs:\n@for j in ys:\n@end\n@end\n";
  for (const bool with_map : {false, true}) {
    // The resolver is built directly so that array variables can be passed as overrides, which the
    // JSON helper form is not used for here.
    Resolver resolver =
        new_virtual_resolver({{"base.kym", "@block a:\n@end\n@block b:\n@end\n"},
                              {"main.kym", "@extends \"./base.kym\"\n@block a:\n" + loops +
                                               "@end\n@block b:\n" + loops + "@end\n"}});
    auto vars = std::make_shared<VarOverrides>();
    // Only the array lengths matter, so null elements suffice.
    vars->emplace("xs", Value::array(ValueArray(1000, Value::null())));
    vars->emplace("ys", Value::array(ValueArray(600, Value::null())));
    CompileOptions options;
    options.source_map = with_map;
    std::vector<std::string> warnings;
    // The limit must trip with the source map on as well as off.
    auto compiled = compile_module_at_key(resolver, "main.kym", vars, options, warnings);
    ASSERT_FALSE(compiled.has_value()) << with_map;
    EXPECT_EQ(core_error_message(compiled.error()),
              "resource limit exceeded: total loop iterations exceeded maximum of 1000000 across "
              "all loops in "
              "this compilation");
  }
}

}  // namespace
}  // namespace kym
