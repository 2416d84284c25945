// Lint facts: where frontmatter keys are located (against a literal search,
// on tables and random inputs), and what the walk of a parsed template
// records: imports, exports, functions, shadowed names, used names, and the
// nesting limit.
#include "core/lint/facts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "core/frontmatter.h"
#include "core/lexer.h"
#include "core/parser.h"

namespace kym {
namespace {

// ---- Helpers -------------------------------------------------------------------

YamlValue yaml(std::string_view text) {
  auto value = parse_frontmatter_yaml(text);
  if (!value) ADD_FAILURE() << "bad YAML: " << core_error_message(value.error());
  return value ? std::move(*value) : YamlValue();
}

YamlValue mapping_of(const std::vector<std::string>& keys) {
  YamlMapping mapping;
  for (const std::string& key : keys) mapping.insert(YamlValue::string(key), YamlValue());
  return YamlValue::mapping(std::move(mapping));
}

/// "name@offset" per fact, "name@-" without offset, joined by blanks.
std::string printed(const FrontmatterVars& facts) {
  std::string out;
  for (const FrontmatterVarFact& fact : facts) {
    if (!out.empty()) out += ' ';
    out += std::string(fact.name) + "@" + (fact.offset ? std::to_string(*fact.offset) : "-");
  }
  return out;
}

// The key search exactly as defined: from just past the first "---\n" (else
// "---\r\n"), occurrences of key + ':' accepted only at a line start, a
// passed-over occurrence resuming the search at its end.
std::optional<std::size_t> reference_offset(std::string_view source, std::string_view key) {
  std::size_t start = source.find("---\n");
  if (start != std::string_view::npos) {
    start += 4;
  } else if ((start = source.find("---\r\n")) != std::string_view::npos) {
    start += 5;
  } else {
    return std::nullopt;
  }
  if (start >= source.size()) return std::nullopt;
  const std::string needle = std::string(key) + ':';
  for (std::size_t from = start;;) {
    const std::size_t at = source.find(needle, from);
    if (at == std::string_view::npos) return std::nullopt;
    if (at == start || source[at - 1] == '\n') return at;
    from = at + needle.size();
  }
}

struct Walked {
  LintFacts facts;
  FactsContext context;
};

/// Tokenizes and parses `source`, locates its frontmatter keys and walks its
/// body, as the lint engine does.
Walked walk(std::string_view source) {
  Walked out;
  auto tokens = tokenize(source, "t.kym");
  if (!tokens) {
    ADD_FAILURE() << core_error_message(tokens.error());
    return out;
  }
  auto document = parse_document(*tokens, "t.kym", source);
  if (!document) {
    ADD_FAILURE() << core_error_message(document.error());
    return out;
  }
  if (document->frontmatter) {
    if (auto value = parse_frontmatter_yaml(*document->frontmatter)) {
      out.facts.frontmatter_vars = locate_frontmatter_keys(source, *value);
    }
  }
  out.context = make_facts_context(out.facts, document->body);
  auto walked = collect_lint_facts(document->body, out.facts, out.context, 0);
  if (!walked) ADD_FAILURE() << core_error_message(walked.error());
  return out;
}

template <typename Set>
std::string sorted_names(const Set& set) {
  std::vector<std::string> names(set.begin(), set.end());
  std::sort(names.begin(), names.end());
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : " ") + name;
  return out;
}

std::string kind_word(ShadowKind kind) {
  switch (kind) {
    case ShadowKind::FrontmatterVariable: return "fm";
    case ShadowKind::ImportAlias: return "alias";
    case ShadowKind::ForLoopVariable: return "for";
    case ShadowKind::DefineParameter: return "param";
  }
  return "?";
}

/// "name@offset:inner>outer" per shadow, joined by blanks.
std::string printed(const std::vector<ShadowFact>& shadows) {
  std::string out;
  for (const ShadowFact& fact : shadows) {
    if (!out.empty()) out += ' ';
    out += fact.name + "@" + std::to_string(fact.offset) + ":" + kind_word(fact.inner) + ">" +
           kind_word(fact.outer);
  }
  return out;
}

// ---- Frontmatter keys ---------------------------------------------------------------

TEST(LocateFrontmatterKeys, Table) {
  struct Case {
    std::string source;
    std::string frontmatter;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"---\ntitle: x\n---\nNo use.\n", "title: x", "title@4"},
      // Keys that are not variables, and keys that are not texts.
      {"---\nimports: []\ntype: kym\nextends: a\nprompt: p\n1: one\ntrue: yes\nname: n\n---\n",
       "imports: []\ntype: kym\nextends: a\nprompt: p\n1: one\ntrue: yes\nname: n", "name@64"},
      // Mapping order, not source order.
      {"---\nb: 1\na: 2\n---\n", "a: 2\nb: 1", "a@9 b@4"},
      // Quoted, or blank before the colon: not found, unless a body line has it.
      {"---\n\"title\": x\n---\nbody\n", "\"title\": x", "title@-"},
      {"---\ntitle : x\n---\nbody\n", "title : x", "title@-"},
      {"---\n\"title\": x\n---\ntitle: in the body\n", "\"title\": x", "title@19"},
      // An earlier occurrence inside another line is passed over.
      {"---\nsubtitle: x\ntitle: y\n---\n", "subtitle: x\ntitle: y", "subtitle@4 title@16"},
      {"---\ntitle_x: 1\ntitle: 2\n---\n", "title_x: 1\ntitle: 2", "title_x@4 title@15"},
      // CRLF: no "---\n", so the search starts past the first "---\r\n".
      {"---\r\ntitle: x\r\n---\r\n", "title: x", "title@5"},
      // With both, past the first "---\n", wherever it stands.
      {"---\r\ntitle: 1\r\n---\r\nx---\ntitle: 2\n", "title: 1", "title@25"},
      // No start, or a start at the very end.
      {"title: x\n", "title: x", "title@-"},
      {"---\n", "title: x", "title@-"},
      // The search runs on into the body.
      {"---\nother: 1\n---\nlater\nname: here\n", "other: 1\nname: 2", "other@4 name@23"},
      // Empty key: the needle is ":" alone.
      {"---\n\"\": 1\n---\n:x\n", "\"\": 1", "@14"},
      // A key holding a line feed: its needle spans lines.
      {"---\n\"a\\nb\": 1\n---\nxa\nb:\na\nb: 1\n", "\"a\\nb\": 1", "a\nb@24"},
      // A passed-over occurrence hides an overlapping line-start occurrence:
      // "x:\nx:" at 5 (not a line start) is passed over up to 10, so the one
      // at 8 is never seen; the next is at 16.
      {"---\nax:\nx:\nx:\nq\nx:\nx:\n", "\"x:\\nx\": 1", "x:\nx@16"},
      {"---\nax:\nx:\nx:\nend\n", "\"x:\\nx\": 1", "x:\nx@-"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(printed(locate_frontmatter_keys(c.source, yaml(c.frontmatter))), c.expected)
        << c.source;
  }
}

TEST(LocateFrontmatterKeys, NonMappingsAndEmptyMappingsGiveNothing) {
  const std::string source = "---\na: 1\n---\n";
  EXPECT_TRUE(locate_frontmatter_keys(source, YamlValue()).empty());
  EXPECT_TRUE(locate_frontmatter_keys(source, yaml("[a, b]")).empty());
  EXPECT_TRUE(locate_frontmatter_keys(source, yaml("just text")).empty());
  EXPECT_TRUE(locate_frontmatter_keys(source, yaml("{}")).empty());
}

TEST(LocateFrontmatterKeys, AgreesWithTheLiteralSearchOnRandomInputs) {
  std::mt19937 random(20240611);
  auto pick = [&](std::string_view alphabet, std::size_t length) {
    std::string text;
    for (std::size_t i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
    return text;
  };
  // The second alphabet makes keys whose occurrences overlap across lines.
  const std::vector<std::pair<std::string_view, std::string_view>> alphabets = {
      {"ab:\n-\r", "ab:\n"}, {"a:\n", "a:\n"}};
  for (const auto& [source_alphabet, key_alphabet] : alphabets) {
    for (int round = 0; round < 20000; ++round) {
      std::string source = pick(source_alphabet, random() % 40);
      if (random() % 4 != 0) {
        source.insert(random() % (source.size() + 1), random() % 3 ? "---\n" : "---\r\n");
      }
      source += pick(source_alphabet, random() % 40);
      std::vector<std::string> keys;
      for (std::size_t count = random() % 8; keys.size() < count;) {
        std::string key = pick(key_alphabet, random() % 7);
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
      }
      const auto facts = locate_frontmatter_keys(source, mapping_of(keys));
      ASSERT_EQ(facts.size(), keys.size());
      for (std::size_t i = 0; i < keys.size(); ++i) {
        ASSERT_EQ(facts[i].name, keys[i]);
        ASSERT_EQ(facts[i].offset, reference_offset(source, keys[i]))
            << "key " << testing::PrintToString(keys[i]) << " in "
            << testing::PrintToString(source);
      }
    }
  }
}

// Many keys, each searched through a large source: one pass, not one per key.
TEST(LocateFrontmatterKeys, ManyKeysInALargeSource) {
  constexpr std::size_t kKeys = 50000;
  std::vector<std::string> keys;
  std::string source = "---\n";
  for (std::size_t i = 0; i < kKeys; ++i) {
    keys.push_back("key" + std::to_string(i));
    source += "\"" + keys.back() + "\": 1\n";  // quoted: never at a line start
  }
  source += "---\n";
  std::string body;
  for (std::size_t i = 0; i < kKeys; i += 2) body += "x key" + std::to_string(i) + ": text\n";
  source += body + "key49998: here\n";
  keys.push_back("a\nkey");  // a needle with a line feed whose tail never starts a line

  const auto facts = locate_frontmatter_keys(source, mapping_of(keys));
  ASSERT_EQ(facts.size(), kKeys + 1);
  for (std::size_t i = 0; i < kKeys; ++i) {
    const auto expected =
        i == 49998 ? std::optional<std::size_t>(source.rfind("key49998:")) : std::nullopt;
    ASSERT_EQ(facts[i].offset, expected) << keys[i];
  }
  EXPECT_EQ(facts.back().offset, std::nullopt);
}

// Keys holding a line feed, whose last lines all begin body lines: each is
// found (or not) in the same few passes.
TEST(LocateFrontmatterKeys, ManyKeysWithLineFeeds) {
  constexpr std::size_t kKeys = 50000;
  std::vector<std::string> keys;
  std::string source = "---\n";
  for (std::size_t i = 0; i < kKeys; ++i) {
    keys.push_back("\n" + std::to_string(i));
    source += "\"\\n" + std::to_string(i) + "\": 1\n";
  }
  source += "---\n";
  std::vector<std::optional<std::size_t>> expected(kKeys);
  for (std::size_t i = 0; i < kKeys; ++i) {
    // Even keys get an empty line before their line; the needle of an odd
    // key only occurs at the end of the line before, never at a line start.
    if (i % 2 == 0) {
      expected[i] = source.size();
      source += "\n";
    }
    source += std::to_string(i) + ": x\n";
  }
  const auto facts = locate_frontmatter_keys(source, mapping_of(keys));
  ASSERT_EQ(facts.size(), kKeys);
  for (std::size_t i = 0; i < kKeys; ++i) ASSERT_EQ(facts[i].offset, expected[i]) << i;
}

// Many keys holding a line feed whose last lines are all the same, so that
// every body line could end any of them: each line of the body is met once,
// not once per key. The second family repeats its first line at a
// line-feed period, so the passed-over occurrences matter too.
TEST(LocateFrontmatterKeys, ManyLineFeedKeysSharingALastLine) {
  constexpr int kKeys = 300;
  constexpr std::size_t kBody = 1 << 20;
  struct Family {
    std::vector<std::string> keys;
    std::string body_line;
    std::string last;   // the source's last lines
    std::size_t found;  // index of the one key that the last lines give
  };
  std::vector<Family> families(2);
  for (int k = 1; k <= kKeys; ++k) {
    families[0].keys.push_back(std::string(static_cast<std::size_t>(k), 'q') + "\n0");
    std::string periodic;
    for (int r = 0; r < k; ++r) periodic += "B:\n";
    families[1].keys.push_back(periodic + "B");
  }
  families[0].body_line = "0:\n";
  families[0].last = "qqq\n0:\n";
  families[0].found = 2;
  families[1].body_line = "0:\nB:\n";
  // Every key first occurs just after the x and is passed over, which hides
  // the line-start occurrences of the keys of two and three "B:" lines that
  // begin on the next lines; only the key of one "B:" line occurs again.
  families[1].last = "xB:\nB:\nB:\nB:\nB:\n";
  families[1].found = 0;
  for (const Family& family : families) {
    std::string source = "---\n---\n";
    while (source.size() < kBody) source += family.body_line;
    const std::size_t last = source.size();
    source += family.last;
    const auto facts = locate_frontmatter_keys(source, mapping_of(family.keys));
    ASSERT_EQ(facts.size(), family.keys.size());
    for (std::size_t i = 0; i < facts.size(); ++i) {
      ASSERT_EQ(facts[i].offset.has_value(), i == family.found) << i;
    }
    EXPECT_EQ(facts[family.found].offset, reference_offset(source, family.keys[family.found]));
    EXPECT_GE(*facts[family.found].offset, last);
  }
}

// A located name is the source text at its offset; the others are the facts'
// own copies, which outlive the frontmatter they came from and a move.
TEST(LocateFrontmatterKeys, NamesViewTheSourceOrOwnCopies) {
  const std::string source = "---\ntitle: x\n\"a b\": 1\n\"\": 2\n---\n:x\nq\nr: y\n";
  const std::vector<std::string> keys = {"title", "a b", "q\nr", "", "missing", "also missing"};
  FrontmatterVars moved;
  {
    FrontmatterVars facts = locate_frontmatter_keys(source, mapping_of(keys));
    moved = std::move(facts);
  }
  ASSERT_EQ(printed(moved), "title@4 a b@- q\nr@35 @32 missing@- also missing@-");
  const auto in_source = [&](std::string_view name) {
    return name.data() >= source.data() &&
           name.data() + name.size() <= source.data() + source.size();
  };
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const FrontmatterVarFact& fact = moved[i];
    EXPECT_EQ(fact.name, keys[i]);
    if (fact.offset) {
      EXPECT_EQ(fact.name.data(), source.data() + *fact.offset) << keys[i];
    } else if (!fact.name.empty()) {
      EXPECT_FALSE(in_source(fact.name)) << keys[i];
    }
  }
}

// ---- The walk --------------------------------------------------------------------

TEST(CollectLintFacts, ImportsExportsAndFunctions) {
  const std::string source =
      "@import \"./a.kym\" as m\n"
      "@import { x, y } from \"./lib/../b.kym\"\n"
      "@import \"./c.kym\"\n"
      "@if c:\n"
      "@export f\n"
      "@end\n"
      "@export g from \"./d.kym\"\n"
      "@export * from \"./e.kym\"\n"
      "@define f(a):\n"
      "@define inner():\n"
      "@end\n"
      "@end\n";
  const LintFacts facts = walk(source).facts;

  ASSERT_EQ(facts.imports.size(), 3u);
  EXPECT_EQ(facts.imports[0].form, ImportForm::Alias);
  EXPECT_EQ(facts.imports[0].path, "./a.kym");
  EXPECT_EQ(facts.imports[0].alias, "m");
  EXPECT_TRUE(facts.imports[0].names.empty());
  EXPECT_EQ(facts.imports[0].offset, 0u);
  EXPECT_EQ(facts.imports[1].form, ImportForm::Selective);
  EXPECT_EQ(facts.imports[1].path, "./lib/../b.kym");
  EXPECT_EQ(facts.imports[1].names, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(facts.imports[1].name_offsets, (std::vector<std::size_t>{33, 36}));
  EXPECT_EQ(facts.imports[1].alias, std::nullopt);
  EXPECT_EQ(facts.imports[1].offset, 23u);
  EXPECT_EQ(facts.imports[2].form, ImportForm::All);
  EXPECT_EQ(facts.imports[2].path, "./c.kym");
  EXPECT_EQ(facts.imports[2].offset, 62u);

  ASSERT_EQ(facts.exports.size(), 3u);
  EXPECT_EQ(facts.exports[0].form, ExportForm::Name);
  EXPECT_EQ(facts.exports[0].name, "f");
  EXPECT_EQ(facts.exports[0].path, std::nullopt);
  EXPECT_EQ(facts.exports[0].offset, source.find("@export f"));
  EXPECT_EQ(facts.exports[1].form, ExportForm::Reexport);
  EXPECT_EQ(facts.exports[1].name, "g");
  EXPECT_EQ(facts.exports[1].path, "./d.kym");
  EXPECT_EQ(facts.exports[2].form, ExportForm::All);
  EXPECT_EQ(facts.exports[2].name, std::nullopt);
  EXPECT_EQ(facts.exports[2].path, "./e.kym");
  EXPECT_EQ(facts.exports[2].offset, source.find("@export *"));
  EXPECT_TRUE(facts.has_export);

  ASSERT_EQ(facts.functions.size(), 2u);
  EXPECT_EQ(facts.functions[0].name, "f");
  EXPECT_EQ(facts.functions[0].offset, source.find("@define f"));
  EXPECT_EQ(facts.functions[0].end_offset, source.rfind("@end"));
  EXPECT_EQ(facts.functions[1].name, "inner");
  EXPECT_EQ(facts.functions[1].end_offset, source.rfind("@end", source.rfind("@end") - 1));
}

TEST(CollectLintFacts, ExportNestedAnywhereSetsHasExport) {
  EXPECT_FALSE(walk("@define f():\nx\n@end\n").facts.has_export);
  EXPECT_TRUE(walk("@for i in xs:\n@if i:\n@export f\n@end\n@end\n").facts.has_export);
}

TEST(CollectLintFacts, Uses) {
  struct Case {
    std::string source;
    std::string vars;
    std::string calls;
    std::string namespaces;
    std::string includes;
  };
  const std::vector<Case> cases = {
      {"{{ a }} {{ user.name.first }}\n@if 'x' == 1 || true != null:\n@end\n", "a user", "", "",
       ""},
      {"{{ f(a, g(b.c, 'x', 1), h()) }}", "a b", "f g h", "", ""},
      {"{{ ns.f(x, k(y)) }}", "x y", "k", "ns", ""},
      {"@if a && !b || c == d.e && f(1) != 'x':\n@elseif g:\n@else:\n{{ h }}\n@end\n",
       "a b c d g h", "f", "", ""},
      {"@for v in items:\n@end\n@for k, v in m.entries:\n@end\n@for x in ns.list(y):\n@end\n",
       "items m y", "", "ns", ""},
      {"---\nrole: user\n---\n@message {{ role }}:\nhi\n@end\n@message system:\n{{ body }}\n@end\n",
       "body role", "", "", ""},
      {"@include m\n@include n\n{{ m }}\n", "m", "", "", "m n"},
      // Binding is not a use; uses inside bodies count whatever hides them.
      {"@define f(p, q = 1):\n{{ p }}{{ f() }}\n@end\n@block b:\n{{ z }}\n@end\n", "p z", "f", "",
       ""},
  };
  for (const Case& c : cases) {
    const LintFacts facts = walk(c.source).facts;
    EXPECT_EQ(sorted_names(facts.used_vars), c.vars) << c.source;
    EXPECT_EQ(sorted_names(facts.called_functions), c.calls) << c.source;
    EXPECT_EQ(sorted_names(facts.qualified_namespaces), c.namespaces) << c.source;
    EXPECT_EQ(sorted_names(facts.included_aliases), c.includes) << c.source;
  }
}

TEST(CollectLintFacts, Shadowing) {
  struct Case {
    std::string source;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // A frontmatter name wins over an import alias of the same name.
      {"---\ntitle: x\n---\n@import \"./a.kym\" as title\n@for title in xs:\n@end\n",
       "title@44:for>fm"},
      {"@import \"./a.kym\" as m\n@for m in xs:\n@end\n", "m@23:for>alias"},
      // A nested alias import is not an alias for this purpose.
      {"@if c:\n@import \"./a.kym\" as m\n@end\n@for m in xs:\n@end\n", ""},
      {"@for i in xs:\n@for i in ys:\n@end\n@end\n", "i@14:for>for"},
      // The value variable (after the comma) is tested before the key.
      {"@for k, v in m:\n@for v, k in n:\n@end\n@end\n", "k@16:for>for v@16:for>for"},
      // The two variables of one loop never hide each other.
      {"@for k, k in m:\n@end\n", ""},
      // Loops are popped at their end.
      {"@for i in xs:\n@end\n@for i in ys:\n@end\n", ""},
      // Parameters: frontmatter first, then loops; never import aliases.
      {"---\nx: 1\n---\n@for x in xs:\n@define f(x, y):\n@end\n@end\n",
       "x@13:for>fm x@27:param>fm x@27:param>for"},
      {"@for k, v in m:\n@define f(k):\n@end\n@end\n", "k@16:param>for"},
      {"@import \"./a.kym\" as m\n@define f(m):\n@end\n", ""},
      // The stacks carry on into a @define body.
      {"@for i in xs:\n@define f():\n@for i in ys:\n@end\n@end\n@end\n", "i@27:for>for"},
  };
  for (const Case& c : cases) {
    const Walked walked = walk(c.source);
    EXPECT_EQ(printed(walked.facts.shadows), c.expected) << c.source;
    EXPECT_TRUE(walked.context.loop_vars.empty());
    EXPECT_TRUE(walked.context.key_vars.empty());
  }
}

TEST(CollectLintFacts, ContextNamesTheFrontmatterAndTopLevelAliases) {
  const Walked walked = walk(
      "---\ntitle: x\nimports: []\n7: n\n---\n@import \"./a.kym\" as m\n@import { f } from "
      "\"./b.kym\"\n@if c:\n@import \"./c.kym\" as nested\n@end\n");
  EXPECT_EQ(sorted_names(walked.context.frontmatter_names), "title");
  EXPECT_EQ(sorted_names(walked.context.import_aliases), "m");
  EXPECT_EQ(walked.facts.imports.size(), 3u);
}

TEST(RecordShadowing, FirstMatchingTestWins) {
  FactsContext context;
  context.frontmatter_names = {"a"};
  context.import_aliases = {"a", "b"};
  context.loop_vars = {"b", "c"};
  context.key_vars = {"d"};
  LintFacts facts;
  for (std::string_view name : {"a", "b", "c", "d", "e"}) record_shadowing(name, 9, context, facts);
  EXPECT_EQ(printed(facts.shadows), "a@9:for>fm b@9:for>alias c@9:for>for d@9:for>for");
}

TEST(ShadowKindName, DisplayNames) {
  EXPECT_EQ(shadow_kind_name(ShadowKind::FrontmatterVariable), "frontmatter variable");
  EXPECT_EQ(shadow_kind_name(ShadowKind::ImportAlias), "import alias");
  EXPECT_EQ(shadow_kind_name(ShadowKind::ForLoopVariable), "@for loop variable");
  EXPECT_EQ(shadow_kind_name(ShadowKind::DefineParameter), "@define parameter");
}

// ---- Nesting limit -------------------------------------------------------------

NodeList nested_blocks(std::size_t levels, NodeList innermost) {
  NodeList nodes = std::move(innermost);
  for (std::size_t i = 0; i < levels; ++i) {
    NodeList outer;
    outer.emplace_back(Node::Block{"b", std::move(nodes), 0});
    nodes = std::move(outer);
  }
  return nodes;
}

TEST(CollectLintFacts, NestingLimit) {
  NodeList leaf;
  leaf.emplace_back(Node::Interpolation{Expr{Expr::Variable{"deep"}}, 0, 4});
  {
    // The innermost list sits at depth 64: walked.
    LintFacts facts;
    FactsContext context;
    ASSERT_TRUE(collect_lint_facts(nested_blocks(64, leaf), facts, context, 0));
    EXPECT_TRUE(facts.used_vars.contains("deep"));
  }
  {
    // One more level fails, and no later node is visited.
    NodeList nodes = nested_blocks(65, leaf);
    nodes.emplace_back(Node::Interpolation{Expr{Expr::Variable{"after"}}, 0, 5});
    LintFacts facts;
    FactsContext context;
    auto result = collect_lint_facts(nodes, facts, context, 0);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, CoreError::ResourceLimit);
    EXPECT_EQ(result.error().message, "template nesting exceeds maximum depth of 64");
    EXPECT_EQ(result.error().span, std::nullopt);
    EXPECT_EQ(core_error_message(result.error()),
              "resource limit exceeded: template nesting exceeds maximum depth of 64");
    EXPECT_FALSE(facts.used_vars.contains("after"));
  }
  {
    // The test comes first: an empty list at depth 65 fails too.
    LintFacts facts;
    FactsContext context;
    EXPECT_TRUE(collect_lint_facts({}, facts, context, 64));
    EXPECT_FALSE(collect_lint_facts({}, facts, context, 65));
  }
}

TEST(CollectLintFacts, DeepestParsedTemplateIsWalked) {
  std::string source;
  for (int i = 0; i < 64; ++i) source += "@for v" + std::to_string(i) + " in xs:\n";
  source += "{{ v63 }}\n";
  for (int i = 0; i < 64; ++i) source += "@end\n";
  const Walked walked = walk(source);
  EXPECT_TRUE(walked.facts.used_vars.contains("v63"));
  EXPECT_TRUE(walked.context.loop_vars.empty());
}

}  // namespace
}  // namespace kym
