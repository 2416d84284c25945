// The six name lint rules over the facts of small parsed templates: exact
// messages, help texts, spans and removals, the path key that finds
// duplicate imports, and the stop at a full sink.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/frontmatter.h"
#include "core/lexer.h"
#include "core/lint/facts.h"
#include "core/lint/rules.h"
#include "core/parser.h"

namespace kym {
namespace {

// Checks the name lint rules end to end on small templates. facts_of runs the pipeline the engine
// uses (tokenize, parse, optional frontmatter keys, fact walk), and run hands those facts to one
// rule with a fresh sink. printed then flattens each diagnostic into one line after checking the
// fields every finding shares. Most tests are tables of Case rows whose expected lines are matched
// in order, so a change to wording, byte offsets or removal ranges fails a single row. The last
// test fills the sink near its cap to check that rules stop once a push is refused.
constexpr std::string_view kLabel = "dir/t.kym";

/// The facts of `source`, gathered as the lint engine gathers them.
LintFacts facts_of(std::string_view source) {
  LintFacts facts;
  auto tokens = tokenize(source, kLabel);
  // A tokenize or parse error is recorded as a test failure and empty facts are returned, so the
  // row still runs and fails on its expected lines instead of aborting the test.
  if (!tokens) {
    ADD_FAILURE() << core_error_message(tokens.error());
    return facts;
  }
  auto document = parse_document(*tokens, kLabel, source);
  if (!document) {
    ADD_FAILURE() << core_error_message(document.error());
    return facts;
  }
  // Frontmatter keys are located only when a block exists and its YAML parses; otherwise
  // frontmatter_vars stays empty and no unused-variable or frontmatter shadow finding can appear.
  if (document->frontmatter) {
    if (auto value = parse_frontmatter_yaml(*document->frontmatter)) {
      facts.frontmatter_vars = locate_frontmatter_keys(source, *value);
    }
  }
  FactsContext context = make_facts_context(facts, document->body);
  auto walked = collect_lint_facts(document->body, facts, context, 0);
  if (!walked) ADD_FAILURE() << core_error_message(walked.error());
  return facts;
}

using Rule = void (*)(const LintFacts&, std::string_view, Severity, DiagnosticSink&);

/// "@offset+length message | help | removals" per diagnostic ("@-" without a
/// span), after checking what every name-rule finding shares.
std::vector<std::string> printed(const DiagnosticSink& sink, std::string_view rule,
                                 Severity severity) {
  std::vector<std::string> lines;
  for (const Diagnostic& d : sink.diagnostics) {
    EXPECT_EQ(d.rule, rule);
    EXPECT_EQ(d.severity, severity);
    EXPECT_EQ(d.file, std::string(kLabel));
    EXPECT_FALSE(d.fix_edits);
    // Defaults to "@-" so a diagnostic without a span still prints a line.
    std::string line = "@-";
    if (d.span) {
      // Name-rule spans carry only a byte offset and length; line and column must stay unset.
      EXPECT_FALSE(d.span->line);
      EXPECT_FALSE(d.span->column);
      line = "@" + std::to_string(d.span->offset) + "+" + std::to_string(d.span->length);
    }
    line += " " + d.message + " | " + d.help.value_or("<none>") + " |";
    // An absent removal list prints " -", while a present but empty list prints nothing after the
    // bar, so the two cases stay distinguishable.
    if (d.removals) {
      for (const LineRemoval& r : *d.removals) {
        line += " (" + std::to_string(r.start) + "," + std::to_string(r.end) + "," +
                (r.include_end_line ? "T" : "F") + ")";
      }
    } else {
      line += " -";
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

std::vector<std::string> run(Rule rule, std::string_view id, std::string_view source,
                             Severity severity = Severity::Warn) {
  DiagnosticSink sink;
  rule(facts_of(source), kLabel, severity, sink);
  // A truncated sink would mean findings were dropped, so every table row must produce fewer
  // findings than the cap.
  EXPECT_FALSE(sink.truncated);
  return printed(sink, id, severity);
}

// One table row: a template source and the printed lines expected from it, in order; an empty list
// means the rule must report nothing.
struct Case {
  std::string source;
  std::vector<std::string> expected;
};

// ---- duplicate-import --------------------------------------------------------------

TEST(ImportPathKey, FoldsDotsAndKeepsLeadingParents) {
  // Worked example: in "a/../../b" the first ".." drops "a", and the second has nothing to drop
  // and is kept, giving "../b". "." segments vanish, while empty segments as in "a//b" and a
  // trailing slash stay. A ".." right after a leading slash removes that slash ("/../a" gives
  // "a").
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"./a.kym", "a.kym"},
      {"./x/../a.kym", "a.kym"},
      {"a.kym", "a.kym"},
      {"../a.kym", "../a.kym"},
      {"../../a", "../../a"},
      {"a/../../b", "../b"},
      {"./lib/x/../a.kym", "lib/a.kym"},
      {"x/./y", "x/y"},
      {"a//b", "a//b"},
      {"a/", "a/"},
      {"/a", "/a"},
      {"/../a", "a"},
      {".", ""},
      {"", ""},
      {"./", ""},
      {"a/..", ""},
      {"../..", "../.."},
      {"a/b/../../..", ".."},
  };
  for (const auto& [path, key] : cases) EXPECT_EQ(import_path_key(path), key) << path;
}

TEST(DuplicateImports, Findings) {
  const std::string help =
      " | Remove the duplicate import. If different forms are needed (alias vs merge), "
      "consolidate into one import directive. | ";
  // Offsets are in bytes. The first line "@import \"./a.kym\" as m\n" is 23 bytes, so the repeat
  // starts at 23 and the span covers the 7-byte "@import". In the third row each ä takes two
  // bytes, which puts the repeats at 31 and 48. In the second row "./a.kym" and "../a.kym" have
  // keys different from "lib/a.kym", so only the second line is reported.
  const std::vector<Case> cases = {
      // Forms do not matter; the message shows the later path as written.
      {"@import \"./a.kym\" as m\n@import { f } from \"a.kym\"\n",
       {"@23+7 Duplicate import: 'a.kym' is imported more than once." + help + "(23,23,T)"}},
      {"@import \"./lib/a.kym\"\n@import \"./lib/x/../a.kym\"\n"
       "@import \"./a.kym\"\n@import \"../a.kym\"\n",
       {"@22+7 Duplicate import: './lib/x/../a.kym' is imported more than once." + help +
        "(22,22,T)"}},
      // Nested imports count; every repeat is reported, texts unescaped.
      {"@if c:\n@import \"./ä.kym\"\n@end\n@import \"ä.kym\"\n@import \"./ä.kym\"\n",
       {"@31+7 Duplicate import: 'ä.kym' is imported more than once." + help + "(31,31,T)",
        "@48+7 Duplicate import: './ä.kym' is imported more than once." + help + "(48,48,T)"}},
      {"@import \"./a.kym\"\n@import \"./b.kym\"\n", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(check_duplicate_imports, "duplicate-import", c.source), c.expected) << c.source;
  }
}

// ---- duplicate-export --------------------------------------------------------------

TEST(DuplicateExports, Findings) {
  // Wildcard export paths are not folded, so "./a.kym" and "a.kym" are distinct. The repeat at 25
  // is the start of the second line: 24 bytes plus a newline.
  const std::vector<Case> cases = {
      // Wildcard paths compare as written.
      {"@export * from \"./a.kym\"\n@export * from \"a.kym\"\n", {}},
      {"@export * from \"./a.kym\"\n@export * from \"./a.kym\"\n",
       {"@25+7 Duplicate wildcard export from './a.kym': already exported above. | Remove the "
        "duplicate @export * from directive. | (25,25,T)"}},
      // Direct export and re-export share one set of names.
      {"@export f\n@export f from \"./b.kym\"\n@export g\n",
       {"@10+7 Duplicate export: 'f' is exported more than once. | Remove the duplicate @export "
        "directive. | (10,10,T)"}},
      // Names and wildcard paths never collide with each other.
      {"@export f\n@export * from \"f\"\n", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(check_duplicate_exports, "duplicate-export", c.source, Severity::Error),
              c.expected)
        << c.source;
  }
}

// ---- unused-variable --------------------------------------------------------------

TEST(UnusedVariables, Findings) {
  const std::string help =
      " | Remove the frontmatter key or reference it in the template body. | -";
  // The span points at the key itself. "---\n" is 4 bytes, so 'title' sits at 4 with length 5 and
  // 'item' at 4 with length 4.
  const std::vector<Case> cases = {
      {"---\ntitle: x\nused: y\n---\n{{ used }}\n",
       {"@4+5 Variable 'title' is defined in frontmatter but never referenced in the body." +
        help}},
      // A key whose line was not found has no span.
      {"---\n\"title\": x\n---\nbody\n",
       {"@- Variable 'title' is defined in frontmatter but never referenced in the body." + help}},
      // Uses count wherever they stand: a dynamic role, a hidden name, a condition.
      {"---\nrole: user\n---\n@message {{ role }}:\nhi\n@end\n", {}},
      {"---\np: 1\n---\n@define f(p):\n{{ p }}\n@end\n", {}},
      {"---\nflag: true\nuser: {}\n---\n@if flag && user.name == 'x':\n@end\n", {}},
      // A loop variable is a binding, not a use.
      {"---\nitem: 1\n---\n@for item in items:\n@end\n",
       {"@4+4 Variable 'item' is defined in frontmatter but never referenced in the body." + help}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(check_unused_variables, "unused-variable", c.source), c.expected) << c.source;
  }
}

// ---- unused-import ----------------------------------------------------------------

TEST(UnusedImports, Findings) {
  const std::string alias_help =
      " | Remove the @import or use the alias with @include or as a qualified call "
      "(`alias.func(...)`). | -";
  // Alias findings span the 7-byte "@import" at the directive's offset. Selective-name findings
  // span the one-letter name: 'z' sits 25 bytes in, after "@import { a, b, c, d, e, ", and 'f' in
  // the last row sits at 23 + 10 = 33.
  const std::vector<Case> cases = {
      // An alias used only as a plain variable is unused.
      {"@import \"./a.kym\" as m\n{{ m }}\n",
       {"@0+7 Import alias 'm' from './a.kym' is never used." + alias_help}},
      {"@import \"./a.kym\" as m\n@import \"./b.kym\" as n\n{{ m.f(1) }}\n@include n\n", {}},
      // Imports of all exports are never reported.
      {"@import \"./a.kym\"\n", {}},
      // Selective names: called, used as a variable or a dot-path root, or exported.
      {"@import { a, b, c, d, e, z } from \"./x.kym\"\n{{ a() }}{{ b }}{{ e.f }}\n@export c\n"
       "@export d from \"./y.kym\"\n",
       {"@25+1 Imported name 'z' from './x.kym' is never used. | Remove 'z' from the selective "
        "import or use it in the body. | -"}},
      {"@import \"./a.kym\" as m\n@import { f } from \"./b.kym\"\n",
       {"@0+7 Import alias 'm' from './a.kym' is never used." + alias_help,
        "@33+1 Imported name 'f' from './b.kym' is never used. | Remove 'f' from the selective "
        "import or use it in the body. | -"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(check_unused_imports, "unused-import", c.source), c.expected) << c.source;
  }
}

TEST(UnusedImports, NameWithoutOffsetPointsAtTheDirective) {
  // The facts are built by hand so that names outnumber name_offsets: two names but only one
  // offset.
  LintFacts facts;
  ImportFact fact;
  fact.path = "./x.kym";
  fact.names = {"a", "b"};
  fact.name_offsets = {40};
  fact.offset = 30;
  fact.form = ImportForm::Selective;
  facts.imports.push_back(fact);
  DiagnosticSink sink;
  check_unused_imports(facts, kLabel, Severity::Info, sink);
  const auto lines = printed(sink, "unused-import", Severity::Info);
  // The first name uses its own offset 40 with length 1. The second has no offset and falls back
  // to the directive offset 30 with the 7-byte "@import" length.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("@40+1 Imported name 'a'")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("@30+7 Imported name 'b'")) << lines[1];
}

// ---- unused-function --------------------------------------------------------------

TEST(UnusedFunctions, Findings) {
  const std::string help =
      " | Export the function with @export or call it somewhere, or remove the definition. | ";
  // The span covers "@define name", which is 13 bytes for both five-letter names. The removal runs
  // from the definition line to the line holding its "@end", inclusive: "@define greet():\nx\n" is
  // 19 bytes, giving (0,19,T), and inner's 18-byte header gives (156,174,T). Nesting inside @if
  // does not exempt a function.
  const std::vector<Case> cases = {
      {"@define greet():\nx\n@end\n"              // unused: the whole block is removed
       "@define again():\n{{ again() }}\n@end\n"  // calls itself: used
       "@define shown():\n@end\n@export shown\n"
       "@define passed():\n@end\n@export passed from \"./p.kym\"\n"
       "@if c:\n@define inner(a):\n@end\n@end\n",
       {"@0+13 Function 'greet' is defined but never exported or called." + help + "(0,19,T)",
        "@156+13 Function 'inner' is defined but never exported or called." + help +
            "(156,174,T)"}},
      // A call anywhere counts, even as an argument.
      {"@define f():\n@end\n{{ upper(f()) }}\n", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(check_unused_functions, "unused-function", c.source), c.expected) << c.source;
  }
}

// ---- shadow-variable ---------------------------------------------------------------

TEST(ShadowedVariables, Findings) {
  // Shadow spans start at the inner directive's line and use the name's length. The frontmatter
  // block is 13 bytes, so the @for line starts at 13 and the @define line at 13 + 14 = 27. The
  // parameter x shadows both the frontmatter key and the enclosing loop variable, so it yields two
  // findings with one span.
  const std::vector<Case> cases = {
      // One finding per fact; a parameter may give two with the same span.
      {"---\nx: 1\n---\n@for x in xs:\n@define f(x):\n@end\n@end\n",
       {"@13+1 Variable 'x' (@for loop variable) shadows an outer frontmatter variable with the "
        "same name. | Rename 'x' in the inner scope to avoid shadowing. | -",
        "@27+1 Variable 'x' (@define parameter) shadows an outer frontmatter variable with the "
        "same name. | Rename 'x' in the inner scope to avoid shadowing. | -",
        "@27+1 Variable 'x' (@define parameter) shadows an outer @for loop variable with the same "
        "name. | Rename 'x' in the inner scope to avoid shadowing. | -"}},
      {"@import \"./a.kym\" as mod\n@for mod in xs:\n@end\n",
       {"@25+3 Variable 'mod' (@for loop variable) shadows an outer import alias with the same "
        "name. | Rename 'mod' in the inner scope to avoid shadowing. | -"}},
      {"@for i in xs:\n@for j in i:\n@end\n@end\n", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(check_shadowed_variables, "shadow-variable", c.source, Severity::Info),
              c.expected)
        << c.source;
  }
}

// ---- A full sink ----------------------------------------------------------------------

TEST(NameRules, StopAtTheFirstRefusedPush) {
  // This source yields two findings for each rule: the second and third imports repeat the first,
  // and frontmatter keys a and b are never referenced in the body.
  const LintFacts facts = facts_of(
      "---\na: 1\nb: 2\n---\n@import \"./x.kym\"\n@import \"./x.kym\"\n@import \"./x.kym\"\n");
  const std::vector<Rule> rules = {check_duplicate_imports, check_unused_variables};
  for (Rule rule : rules) {
    DiagnosticSink sink;
    // Prefilling to one below kMaxDiagnostics leaves room for exactly one push. The rule's second
    // finding is refused, so the size must stop at the cap and truncated must be set.
    sink.diagnostics.resize(kMaxDiagnostics - 1);
    rule(facts, kLabel, Severity::Warn, sink);
    EXPECT_EQ(sink.diagnostics.size(), kMaxDiagnostics);
    EXPECT_TRUE(sink.truncated);
  }
}

}  // namespace
}  // namespace kym
