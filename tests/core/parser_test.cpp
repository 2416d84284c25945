// The document parser and tree equality: sources to printed trees, sources
// to (message, span) errors, the structural limits, and tree-equality pairs.
#include "core/parser.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/lint/rules/child_bodies.h"
#include "tests/core/ast_print.h"

namespace kym {
namespace {

/// What a parse gives, in a form two parses can be compared by.
std::string outcome(const Result<ParsedDocument>& document) {
  // A failed parse prints as "error", its kind name and its message, so two failed parses compare
  // equal only when kind and message agree as well.
  if (!document) {
    const CoreError& e = document.error();
    std::string out = "error " + std::string(kind_name(e.kind)) + " " + e.message;
    // The span goes in as "@offset+length", followed by the source's name when the error names
    // one; two failures must therefore also agree on where they happened and in which source.
    if (e.span) out += " @" + std::to_string(e.span->offset) + "+" + std::to_string(e.span->length);
    if (e.source) out += " in " + e.source->name;
    return out;
  }
  // A successful parse prints its frontmatter, the @extends path without its offset, and then the
  // body with offsets, so the two parses must also agree on the position of every node.
  std::string out = document->frontmatter ? "fm<" + *document->frontmatter + "> " : "";
  if (document->extends) out += "ext<" + document->extends->path + ">";
  return out + testing::printed(document->body, /*with_offsets=*/true);
}

/// Whether every body list below `nodes` holds exactly as many nodes as it
/// has room for: each was reserved at its size, none grew while filled.
/// (The `@block` bodies of a parse share one list, which the lists below
/// them are checked in.)
bool bodies_sized_exactly(std::span<const Node> nodes) {
  // The walk is depth first over every node. A node fails when for_each_child_body reports false
  // for it, which the lambda gives for a body with spare room or for one holding such a body, and
  // the first failing node ends the walk.
  for (const Node& node : nodes) {
    const bool exact = lint::for_each_child_body(node, [](const auto& body) {
      // Only body types that have a capacity() are checked for spare room here. The others skip
      // this check but are still searched below.
      if constexpr (requires { body.capacity(); }) {
        if (body.capacity() != body.size()) return false;
      }
      // The recursion goes as deep as the tree, and the parser refuses block nesting beyond 64
      // (see NestingLimit).
      return bodies_sized_exactly(body);
    });
    if (!exact) return false;
  }
  return true;
}

/// The parse of a whole token list; the parse of the stream of tokens must
/// give the same outcome, and every list of the tree must have its size.
Result<ParsedDocument> parse(std::string_view source) {
  // A lexer error never reaches parse_document. It is moved into a failed Result so it can still
  // be compared with the streamed parse, which must meet the same error on its own.
  auto tokens = tokenize(source, "<t>");
  auto document = tokens ? parse_document(*tokens, "<t>", source)
                         : Result<ParsedDocument>(Unexpected(std::move(tokens.error())));
  auto streamed = parse_source(source, "<t>");
  // On a mismatch, only the first 200 characters of the source are printed, since some inputs run
  // to megabytes.
  EXPECT_EQ(outcome(streamed), outcome(document)) << source.substr(0, 200);
  // Both parses are held to the capacity rules. A failed one has no tree and is skipped.
  for (const auto* parsed : {&document, &streamed}) {
    if (!*parsed) continue;
    const NodeList& body = (*parsed)->body;
    // Only the blank text and the line of a leading @extends, left out of
    // the body, may leave room.
    EXPECT_LE(body.capacity() - body.size(), (*parsed)->extends ? 2u : 0u) << source.substr(0, 200);
    EXPECT_TRUE(bodies_sized_exactly(body)) << source.substr(0, 200);
  }
  return document;
}

/// "fm<...> ext<path@offset> | body", parts present only when the document has them.
std::string printed_document(std::string_view source, bool with_offsets = false) {
  // Unlike outcome, an error here prints only its message, and @extends shows its offset. For
  // example, "\n@extends \"\"\n" gives "ext<@1> | ", because the directive starts after the single
  // newline.
  auto document = parse(source);
  if (!document) return "error: " + document.error().message;
  std::string out;
  if (document->frontmatter) out += "fm<" + *document->frontmatter + "> ";
  if (document->extends) {
    out +=
        "ext<" + document->extends->path + "@" + std::to_string(document->extends->offset) + "> ";
  }
  // The "| " separator is always written, so an empty document prints as "| ".
  out += "| " + testing::printed(document->body, with_offsets);
  return out;
}

// A count of zero gives an empty string.
std::string repeat(std::string_view unit, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += unit;
  return out;
}

TEST(ParseDocument, Shapes) {
  struct Case {
    std::string source;
    std::string expected;
  };
  // Frontmatter comes out with its carriage returns removed. In "---\r\na: 1\r\n---\r\n" followed
  // by "\n\n", @extends starts at 5 + 6 + 5 + 2 = 18. The blank lines before it and the word after
  // its path are dropped, while without @extends the same blank lines stay at the head of the
  // first text node. Code fences keep directives and interpolations as plain text; the fence lines
  // themselves lose their "\r", while lines inside the fence keep theirs.
  const std::vector<Case> cases = {
      {"", "| "},
      {"---\na: 1\n---\n", "fm<a: 1\n> | "},
      {"---\r\na: 1\r\n---\r\n\n\n@extends \"./base.kym\" ignored\nHello",
       "fm<a: 1\n> ext<./base.kym@18> | T\"Hello\""},
      {"---\na: 1\n---\n\n\nHello", "fm<a: 1\n> | T\"\n\nHello\""},
      {"\n@extends \"\"\n", "ext<@1> | "},
      {"Hello {{ name }}!", "| T\"Hello \" {name} T\"!\""},
      {"\\{{x}}", "| Esc T\"x}}\""},
      {"```\n@if x\n{{ y }}\n```\n", "| T\"```\n\" T\"@if x\n{{ y }}\n\" T\"```\n\""},
      {"```js\r\ncode\r\n```\r\nz", "| T\"```js\n\" T\"code\r\n\" T\"```\n\" T\"z\""},
      {"@if a && b || c:\nyes\n@elseif x == 'v':\nmid\n@elseif ! y :\n@else:\nno\n@end\n",
       "| If Or[And[a, b], c][T\"yes\n\"] Elif (x == \"v\")[T\"mid\n\"] Elif !y[] Else[T\"no\n\"]"},
      {"@if f('a:b') :\n@end", "| If f(\"a:b\")[]"},
      {"@for item in items:\n- {{ item.title }}\n@end\n",
       "| For item in items[T\"- \" {item.title} T\"\n\"]"},
      {"@for k, v in m.entries:\n@end", "| For k,v in m.entries[]"},
      {"@for x in ns.list(1):\n@end", "| For x in ns::list(1)[]"},
      {"@define greet(name, punct = '!'):\nHi {{ name }}{{ punct }}\n@end\n",
       "| Define greet(name, punct=\"!\")[T\"Hi \" {name} {punct} T\"\n\"]"},
      {"@define f(a) extra:\n@end", "| Define f(a)[]"},
      {"@import \"./a.kym\" as m\n@import { x } from \"./b.kym\"\n@export x\n@include m\n",
       "| Import \"./a.kym\" as m Import {x} from \"./b.kym\" Export x Include m"},
      {"@message system:\n@end\n@message \"system\":\n@end\n@message {{ role }}:\n@end\n@message "
       "{{ 'u' }}:\n@end",
       "| Message \"system\"[] Message \"\"system\"\"[] Message role[] Message \"u\"[]"},
      {"@block intro:\ntext\n@end\n", "| Block intro[T\"text\n\"]"},
      {"@if x:\n@end\n@block b:\n@end\n", "| If x[] Block b[]"},
      {"@block  _a1 :\nx\n@end\n@block B:\n@end\n@block c9 \t:\n@end",
       "| Block _a1[T\"x\n\"] Block B[] Block c9[]"},
  };
  // Other cases in the table: words after a @define's parameter list are dropped, an unquoted
  // @message role prints quoted once and a quoted role quoted twice, a namespaced call prints with
  // "::", and a @block name may have spaces or a tab around it before the colon.
  for (const auto& c : cases) EXPECT_EQ(printed_document(c.source), c.expected) << c.source;
}

TEST(ParseDocument, Offsets) {
  const std::string source =
      "a {{ x }}\n@if x:\n\\{{\n@elseif y:\n@else:\n@end\n@for i in xs:\n@end\n@import { p, q } "
      "from \"m\"\n";
  // Each "@n" is a byte offset. "a {{ x }}\n" is 10 bytes, so @if is at 10 and the escape after
  // "@if x:\n" is at 17. Then @elseif sits at 21, @else 11 bytes later at 32, @end at 39 and @for
  // at 44. Its @end comes 14 bytes later at 58, @import at 63, and the names p and q at 73 and 76.
  EXPECT_EQ(printed_document(source, /*with_offsets=*/true),
            "| @0T\"a \" @2{x}+1 @9T\"\n\" @10If x[@17Esc @20T\"\n\"] Elif@21 y[] Else@32[] End@39 "
            "@44For i in xs[] End@58 @63Import {p@73, q@76} from \"m\"");
}

// One expected failure. The kind defaults to Syntax, so only cases of another kind need to set it.
struct ErrorCase {
  std::string source;
  std::string message;
  std::optional<ByteSpan> span;  ///< nothing: the error carries no location
  CoreError::Kind kind = CoreError::Kind::Syntax;
};

TEST(ParseDocument, Errors) {
  // These tails are shared by many cases whose messages differ only in how they begin.
  const std::string unknown_tail =
      ". Valid directives: @if, @elseif, @else:, @end, @for, @define, @import, @export, @include, "
      "@message, "
      "@block, @extends";
  const std::string misplaced_extends =
      "@extends must be the first directive after frontmatter \u2014 only one @extends is allowed "
      "and it must "
      "appear before any other content";
  const std::string invalid_expr = " \u2014 expected a variable, function call, or literal";
  const std::string unclosed_interpolation =
      "unclosed `{{` interpolation \u2014 to include a literal `{{` in output, escape it as `\\{{`";
  const std::string interpolation_tail =
      "': use a variable name, function call like func(), or dot path like obj.field. To output a "
      "literal "
      "`{{` in the document, escape it as `\\{{`.";
  // Spans count bytes from the start of the source. In "Hi\n@extends \"a\"   \r\n" the span starts
  // at 3, and its 15 bytes are the directive plus its three trailing spaces, without "\r\n". Lexer
  // errors win: "@note\n{{ x" reports the unclosed interpolation at 6 rather than the unknown
  // @note at 0. After 2000 ten-byte lines, the final "{{" sits at 6 + 20000 = 20006, or at 20007
  // behind the 7-byte "@if x:\n".
  const std::vector<ErrorCase> cases = {
      // @extends
      {"@extends \"a\"\n@extends \"b\"\n", misplaced_extends, ByteSpan{13, 12},
       CoreError::Kind::Extends},
      {"Hi\n@extends \"a\"   \r\n", misplaced_extends, ByteSpan{3, 15}, CoreError::Kind::Extends},
      {"{{ x }}@extends \"a\"\n@extends \"a\"", misplaced_extends, ByteSpan{20, 12},
       CoreError::Kind::Extends},
      {"@extends\n", "@extends requires a quoted path: @extends \"./base.kym\"", ByteSpan{0, 8}},
      {"@extends 'a'\n", "expected quoted path, got: 'a'", std::nullopt},
      {"@extends \"a\n", "unclosed quote in path", std::nullopt},
      // block heads and conditions
      {"@if x\n@end\n", "@if directive must end with ':'", ByteSpan{0, 5}},
      {"x\r\n@if y\r\n@end", "@if directive must end with ':'", ByteSpan{3, 6}},
      {"@if x == 'a:\n@end\n", "unterminated string literal in @if condition", ByteSpan{0, 12}},
      {"@if x = 1:\n@end", "use '==' for comparison, not '='", ByteSpan{0, 10}},
      {"@if 1e999 == x:\n@end", "NaN and infinity are not valid directive expression values",
       ByteSpan{0, 15}},
      {"@if f(1x):\n@end", "invalid numeric argument: '1x'", ByteSpan{0, 10}},
      {"@if x:\n@elseif y\n@end", "@elseif directive must end with ':'", ByteSpan{7, 9}},
      {"@if x:\n@elseif y =:\n@end", "use '==' for comparison, not '='", ByteSpan{7, 12}},
      {"@if x:\n@elseif ==:\n@end", "expected expression before '=='", ByteSpan{7, 11}},
      {"@for x in items\n@end", "@for directive must end with ':'", ByteSpan{0, 15}},
      {"@message 'sys:\n@end", "unterminated string literal in @message condition",
       ByteSpan{0, 14}},
      {"@block b\n@end", "@block directive must end with ':'", ByteSpan{0, 8}},
      // @if structure
      {"@if x:\n@elseif\n@end", "@elseif must appear inside an @if block", ByteSpan{7, 7}},
      {"@if x:\n@elseif\ty:\n@end", "unknown directive: @elseif\ty:" + unknown_tail,
       ByteSpan{7, 10}},
      {"@if x:\n@else:\n@elseif y:\n@end", "@elseif must appear inside an @if block",
       ByteSpan{14, 10}},
      {"@if x:\n@else :\n@end", "unknown directive: @else :" + unknown_tail, ByteSpan{7, 7}},
      {"@if x:\n@else\n@end",
       "found '@else' without colon \u2014 use '@else:' (with trailing colon)", ByteSpan{7, 5}},
      {"@if x:\n@else:\n@else:\n@end", "unknown directive: @else:" + unknown_tail, ByteSpan{14, 6}},
      {"@elseif: x\n",
       "found '@elseif:' without a condition \u2014 use '@elseif <condition>:' (condition "
       "required)",
       ByteSpan{0, 10}},
      {"@elseif x:\n", "@elseif must appear inside an @if block", ByteSpan{0, 10}},
      {"@if x:\nbody", "unclosed @if block (missing @end)", ByteSpan{0, 3}},
      {"@if x:\n@if y:\n@end", "unclosed @if block (missing @end)", ByteSpan{0, 3}},
      {"@if x:\n@else:\n", "unclosed @if block (missing @end)", ByteSpan{0, 3}},
      // @for
      {"@for x in:\n@end", "@for must follow pattern: @for <var> in <iterable>:", ByteSpan{0, 10}},
      {"@for a, b, c in m:\n@end", "invalid value variable name: 'b, c'", std::nullopt},
      {"@for 1x in m:\n@end", "invalid loop variable name: '1x'", std::nullopt},
      {"@for 1k, v in m:\n@end", "invalid key variable name: '1k'", std::nullopt},
      {"@for x in \"items\":\n@end",
       "cannot use a literal value as @for iterable: '\"items\"' \u2014 use a variable or function "
       "call",
       ByteSpan{0, 18}},
      {"@for x in 1x:\n@end", "invalid expression in directive: '1x'" + invalid_expr,
       ByteSpan{0, 13}},
      {"@for x in m:\n", "unclosed @for block (missing @end)", ByteSpan{0, 4}},
      // @define
      {"@define f:\n@end",
       "@define must have parameter list: @define name(params):", ByteSpan{0, 10}},
      {"@define 1f():\n@end", "invalid function name: '1f'", ByteSpan{0, 13}},
      {"@define f(a\n@end", "@define directive must end with ':'", ByteSpan{0, 11}},
      {"@define f(a:\n@end", "@define: unclosed parenthesis", ByteSpan{0, 12}},
      {"@define f(a, a):\n@end", "duplicate parameter name 'a' in @define f", std::nullopt},
      {"@define f():\n", "unclosed @define block (missing @end)", ByteSpan{0, 7}},
      // @include, @import, @export
      {"@include\n", "unknown directive: @include" + unknown_tail, ByteSpan{0, 8}},
      {"@include 1a\n", "invalid include alias: '1a'", ByteSpan{0, 11}},
      {"@include\ta\n", "unknown directive: @include\ta" + unknown_tail, ByteSpan{0, 10}},
      {"@import 'x'\n", "expected quoted path, got: 'x'", std::nullopt},
      {"@export\n", "@export requires a name", std::nullopt},
      // @message and @block
      {"@message {{}}:\n@end", "expected an expression", ByteSpan{0, 14}},
      {"@message :\n@end",
       "@message role must not be empty \u2014 use e.g. @message system:", ByteSpan{0, 10}},
      {"@message a:\n@message b:\n@end\n@end",
       "@message blocks cannot be nested inside another @message block", ByteSpan{12, 11}},
      {"@message a:\n", "unclosed @message block (missing @end)", ByteSpan{0, 8}},
      {"@block a:\n@block b:\n@end\n@end", "@block cannot be nested inside another @block",
       ByteSpan{10, 9}},
      {"@message a:\n@block b:\n@end\n@end", "@block cannot be nested inside a @message block",
       ByteSpan{12, 9}},
      {"@if x:\n@block b:\n@end\n@end",
       "@block is top-level only \u2014 it cannot appear inside @if, @for, or @define",
       ByteSpan{7, 9}},
      {"@block :\n@end",
       "@block name must not be empty \u2014 use e.g. @block instructions:", ByteSpan{0, 8}},
      {"@block 1b:\n@end", "invalid @block name: '1b' \u2014 must be a valid identifier",
       ByteSpan{0, 10}},
      {"@block a-b:\n@end", "invalid @block name: 'a-b' \u2014 must be a valid identifier",
       ByteSpan{0, 11}},
      {"@block a::\n@end", "invalid @block name: 'a:' \u2014 must be a valid identifier",
       ByteSpan{0, 10}},
      {"@block a b:\n@end", "invalid @block name: 'a b' \u2014 must be a valid identifier",
       ByteSpan{0, 11}},
      {"@block a:x\n@end", "@block directive must end with ':'", ByteSpan{0, 10}},
      {"@block b:\n", "unclosed @block block (missing @end)", ByteSpan{0, 6}},
      // unknown directives
      {"@note this\n", "unknown directive: @note this" + unknown_tail, ByteSpan{0, 10}},
      {"@end\n", "unknown directive: @end" + unknown_tail, ByteSpan{0, 4}},
      {"@else:\n", "unknown directive: @else:" + unknown_tail, ByteSpan{0, 6}},
      {"@if x:\n@end x\n@end", "unknown directive: @end x" + unknown_tail, ByteSpan{7, 6}},
      {"@if\tx:\n@end", "unknown directive: @if\tx:" + unknown_tail, ByteSpan{0, 6}},
      // interpolations
      {"a {{ 42 }} b", "invalid interpolation expression '42" + interpolation_tail, ByteSpan{2, 2}},
      {"a {{ }} b", "invalid interpolation expression '" + interpolation_tail, ByteSpan{2, 0}},
      {"a {{ f(1x) }}", "invalid numeric argument: '1x'", std::nullopt},
      // an error of the lexer comes first, wherever it lies
      {"@note\n{{ x", unclosed_interpolation, ByteSpan{6, 2}},
      {"@if x:\n```\n", "unclosed code fence", ByteSpan{7, 3}},
      {"@note\n" + repeat("a {{ x }}\n", 2000) + "{{", unclosed_interpolation, ByteSpan{20006, 2}},
      {"@if x:\n" + repeat("a {{ x }}\n", 2000) + "{{", unclosed_interpolation, ByteSpan{20007, 2}},
  };
  // Every case must fail to parse; ASSERT ends the test at the first source that parses.
  for (const auto& c : cases) {
    auto document = parse(c.source);
    ASSERT_FALSE(document.has_value()) << c.source;
    const CoreError& error = document.error();
    EXPECT_EQ(error.message, c.message) << c.source;
    EXPECT_EQ(error.kind, c.kind) << c.source;
    EXPECT_EQ(error.span, c.span) << c.source;
    // An error carries its source exactly when it carries a span, so the cases listed with nullopt
    // must also have no source.
    EXPECT_EQ(error.source != nullptr, c.span.has_value()) << c.source;
  }
}

/// `count` nested blocks mixing all five kinds: `@block`, `@message`, then
/// `@if`, `@for` and `@define` in turn, with `innermost` as the last opener.
std::string mixed_nesting(std::size_t count, std::string_view innermost) {
  // The cycle is indexed from i = 2, so the first opener taken from it is @define, then @if, then
  // @for, and so on.
  const std::vector<std::string> cycle = {"@if x:\n", "@for i in xs:\n", "@define f():\n"};
  std::string out = "@block b:\n@message user:\n";
  // Worked example: count 64 gives the two fixed openers, then 64 − 3 = 61 openers from the cycle,
  // then the innermost, making 64 openers in all, closed by 64 @end lines.
  for (std::size_t i = 2; i + 1 < count; ++i) out += cycle[i % 3];
  out += innermost;
  out += "inner\n";
  out += repeat("@end\n", count);
  return out;
}

TEST(ParseDocument, NestingLimit) {
  // The printed form of a nesting error, which carries no span.
  const std::string too_deep = "error: nesting depth exceeds maximum of 64";
  for (std::string_view opener : {"@if x:\n", "@for i in xs:\n", "@define g():\n"}) {
    // 64 levels must parse with each kind of block as the innermost opener, and 65 levels must
    // fail.
    EXPECT_NE(printed_document(mixed_nesting(64, opener)).substr(0, 6), "error:") << opener;
    EXPECT_EQ(printed_document(mixed_nesting(65, opener)), too_deep) << opener;
  }
  // @message opens through the same counter.
  EXPECT_EQ(printed_document(repeat("@if x:\n", 63) + "@message m:\n" + repeat("@end\n", 64))
                .substr(0, 6),
            "| If x");
  // 63 @if lines plus the @message make 64 levels, which parse; with a 64th @if the total is 65,
  // which fails.
  EXPECT_EQ(printed_document(repeat("@if x:\n", 64) + "@message m:\n" + repeat("@end\n", 65)),
            too_deep);
  // Closing blocks gives the depth back: two full-depth trees in a row, then a @block.
  const std::string deep = repeat("@for i in xs:\n", 64) + repeat("@end\n", 64);
  // Two 64-deep @for trees back to back would fail if the depth did not return to zero after the
  // first one. The @block after them must still be seen at top level.
  EXPECT_NE(printed_document(deep + deep + "@block b:\n@end\n").substr(0, 6), "error:");

  // Hostile depth stops at the limit, without a span.
  for (std::string_view opener : {"@if x:\n", "@for i in xs:\n", "@define f():\n"}) {
    // Here there are 100000 openers and no @end; the parse must refuse at level 65 and report no
    // span.
    const auto document = parse(repeat(opener, 100000));
    ASSERT_FALSE(document.has_value());
    EXPECT_EQ(document.error().message, "nesting depth exceeds maximum of 64");
    EXPECT_FALSE(document.error().span.has_value());
  }
  // Calls nested inside a single interpolation have a cap of 64 of their own, reported by message
  // only.
  EXPECT_EQ(printed_document("{{ " + repeat("f(", 100000) + repeat(")", 100000) + " }}"),
            "error: nested function call depth exceeds maximum of 64");
}

TEST(ParseDocument, ElseIfLimit) {
  // "@if a:\n" is 7 bytes and each "@elseif b:\n" is 11 bytes, so a 257th branch starts at 7 + 256
  // × 11 = 2823, which equals branches256.size().
  const std::string branches256 = "@if a:\n" + repeat("@elseif b:\n", 256);
  auto document = parse(branches256 + "@else:\n@end\n");
  ASSERT_TRUE(document.has_value()) << document.error().message;
  // With a closing @else, 256 branches are accepted and kept on the single top-level If node.
  EXPECT_EQ(document->body[0].as<Node::If>()->elseifs.size(), 256u);

  document = parse(branches256 + "@elseif c:\n@end\n");
  ASSERT_FALSE(document.has_value());
  EXPECT_EQ(document.error().message, "@if block has more than 256 @elseif branches");
  // The refused branch is reported at its own head, "@elseif c:", which is 10 bytes long.
  EXPECT_EQ(document.error().span, (ByteSpan{branches256.size(), 10}));
}

TEST(ParseDocument, LargeInputStaysLinear) {
  // ~4 MB of directive-dense text parses; a quadratic parser would not
  // finish in the test's time.
  const std::string unit =
      "@if user.admin && show:\nHello {{ upper(user.name) }}\n@for item in items:\n"
      "- {{ item.title }}: {{ join(item.tags, \", \") }}\n@end\n@end\n";
  // The source is a whole number of units, and each unit is one @if that wraps everything else in
  // it.
  const std::string source = repeat(unit, 4 * 1024 * 1024 / unit.size());
  auto document = parse(source);
  ASSERT_TRUE(document.has_value());
  // So the top-level body holds exactly one node per unit.
  EXPECT_EQ(document->body.size(), source.size() / unit.size());
}

TEST(ParseDocument, SourcesAroundTheKeptTokens) {
  // Frontmatter (three tokens) and interpolations, so that the parse of the
  // stream reads tokens kept from its first pass, or tokenizes again, or
  // stops at an error past the tokens it kept.
  for (const std::size_t tokens : {kMaxKeptTokens - 1, kMaxKeptTokens, kMaxKeptTokens + 1}) {
    // The three frontmatter tokens plus tokens − 3 interpolations put the source one below,
    // exactly at, and one above kMaxKeptTokens.
    const std::string source = "---\na: 1\n---\n" + repeat("{{a}}", tokens - 3);
    auto document = parse(source);
    ASSERT_TRUE(document.has_value()) << tokens;
    // Each "{{a}}" becomes one body node.
    EXPECT_EQ(document->body.size(), tokens - 3);
    EXPECT_EQ(document->frontmatter, "a: 1\n");
    // Appending an unclosed @if puts the error after all the interpolations; both parse routes
    // must still fail.
    EXPECT_FALSE(parse(source + "\n@if a:\n").has_value()) << tokens;
  }
}

TEST(ParseDocument, FrontmatterIsAViewOfTheSourceUnlessRewritten) {
  // A frontmatter the lexer leaves as it is stays in the source, never
  // copied; one whose carriage returns it removed is kept by the document,
  // since the tokens that held it are gone once the parse returns.
  struct Case {
    std::string source;
    std::string frontmatter;
    bool in_source;
  };
  const std::vector<Case> cases = {
      {"---\ntitle: Child\n---\nbody\n", "title: Child\n", true},
      {"---\n" + repeat("key: a longer value\n", 64) + "---\n", repeat("key: a longer value\n", 64),
       true},
      {"---\r\na: 1\r\nb: two\r\n---\r\nbody\r\n", "a: 1\nb: two\n", false},
  };
  for (const Case& c : cases) {
    for (const bool streamed : {false, true}) {
      // Both routes are checked: the streamed parse, and parse_document over a full token list.
      Result<ParsedDocument> document = [&] {
        if (streamed) return parse_source(c.source, "<t>");
        auto tokens = tokenize(c.source, "<t>");
        return parse_document(*tokens, "<t>", c.source);
      }();
      ASSERT_TRUE(document.has_value()) << c.source;
      ASSERT_TRUE(document->frontmatter.has_value()) << c.source;
      EXPECT_EQ(*document->frontmatter, c.frontmatter) << c.source;
      const std::string_view text = *document->frontmatter;
      // An address comparison: the frontmatter lies in the source only if all of its bytes fall
      // inside the source string's buffer.
      const bool in_source = text.data() >= c.source.data() &&
                             text.data() + text.size() <= c.source.data() + c.source.size();
      EXPECT_EQ(in_source, c.in_source) << c.source;
    }
  }
}

TEST(TreeEquality, Pairs) {
  struct Pair {
    std::string a;
    std::string b;
    bool equal;
  };
  // nodes_eq ignores spacing inside directives. These pairs also expect @define default values to
  // be ignored (f(a = 1) equals f(a = 2)), 0 to equal 0.0 but not −0, and operand order to count,
  // so a == b differs from b == a.
  const std::vector<Pair> pairs = {
      {"", "", true},
      {"a", "a{{b}}", false},
      {"@if a:\nx\n@else:\ny\n@end\n", "@if  a  :\nx\n@else:\ny\n@end\n", true},
      {"@if a && b:\n@end", "@if a&&b:\n@end", true},
      {"@if a:\n@end", "@if a:\n@else:\n@end", false},
      {"@if a:\n@elseif b:\n@end", "@if a:\n@elseif c:\n@end", false},
      {"@if a:\n@elseif b:\nz\n@end", "@if a :\n@elseif  b:\nz\n@end", true},
      {"@if x == 0:\n@end", "@if x == -0:\n@end", false},
      {"@if x == 0:\n@end", "@if x == 0.0:\n@end", true},
      {"@if a == b:\n@end", "@if b == a:\n@end", false},
      {"@if a:\n@end", "@if !a:\n@end", false},
      {"@if a || b:\n@end", "@if a && b:\n@end", false},
      {"@define f(a = 1):\n@end", "@define f(a = 2):\n@end", true},
      {"@define f(a):\n@end", "@define f(b):\n@end", false},
      {"@define f(a):\n@end", "@define f(a, b):\n@end", false},
      {"@import { a, b } from \"x\"", "@import {a,b} from \"x\"", true},
      {"@import \"x\" as m", "@import \"x\"", false},
      {"@import \"x\" as m", "@import \"x\" as  m", true},
      {"@export a", "@export a", false},
      {"{{ f(1, 'x', a.b, null, true) }}", "{{f(1,\"x\",a.b,null,true)}}", true},
      {"{{ f(1) }}", "{{ f(2) }}", false},
      {"{{ ns.f(x) }}", "{{ f(x) }}", false},
      {"@for k, v in m:\n@end", "@for v in m:\n@end", false},
      {"@for k, v in m:\n@end", "@for k,v in m :\n@end", true},
      {"@message {{ r }}:\n@end", "@message r:\n@end", false},
      {"\\{{", "\\{{", true},
      {"@include a", "@include b", false},
      {"@block a:\nx\n@end", "@block  a:\nx\n@end", true},
  };
  for (const auto& p : pairs) {
    auto a = parse(p.a);
    auto b = parse(p.b);
    // A pair that fails to parse ends the test, since its comparison would mean nothing.
    ASSERT_TRUE(a && b) << p.a << " | " << p.b;
    EXPECT_EQ(nodes_eq(a->body, b->body), p.equal) << p.a << " | " << p.b;
    // Each pair is also compared the other way round, which checks that the relation is symmetric
    // on these cases.
    EXPECT_EQ(nodes_eq(b->body, a->body), p.equal) << p.b << " | " << p.a;
  }
  // An @export equals nothing, not even itself.
  auto exported = parse("x\n@export a\n");
  // This is also why the pair "@export a" and "@export a" expects false: a body holding an @export
  // never matches, not even itself.
  EXPECT_FALSE(nodes_eq(exported->body, exported->body));
}

TEST(TreeEquality, ExpressionsAndArguments) {
  const Expr zero{Expr::Number{0.0}};
  const Expr negative_zero{Expr::Number{-0.0}};
  // Number equality tells 0.0 from −0.0, although the two compare equal as doubles.
  EXPECT_FALSE(expr_eq(zero, negative_zero));
  EXPECT_TRUE(expr_eq(Expr{Expr::Null{}}, Expr{Expr::Null{}}));
  EXPECT_FALSE(expr_eq(Expr{Expr::Bool{true}}, Expr{Expr::Bool{false}}));
  // Values of different kinds never match, even when they carry the same text.
  EXPECT_FALSE(expr_eq(Expr{Expr::String{"a"}}, Expr{Expr::Variable{"a"}}));
  EXPECT_TRUE(expr_eq(Expr{Expr::DotPath{"a", {"b"}}}, Expr{Expr::DotPath{"a", {"b"}}}));
  // Dot paths must have the same head and the same segments, in equal number.
  EXPECT_FALSE(expr_eq(Expr{Expr::DotPath{"a", {"b"}}}, Expr{Expr::DotPath{"a", {"b", "c"}}}));
  EXPECT_TRUE(args_eq({}, {}));
  // Argument lists follow the same number rule. They match only when their lengths are equal, so a
  // one-argument list never equals an empty one.
  EXPECT_FALSE(args_eq({Arg{Arg::Number{0.0}}}, {Arg{Arg::Number{-0.0}}}));
  EXPECT_FALSE(args_eq({Arg{Arg::Null{}}}, {}));
  // Nested calls compare by name and by their own argument lists.
  EXPECT_TRUE(args_eq({Arg{Arg::Call{"f", {Arg{Arg::Bool{true}}}}}},
                      {Arg{Arg::Call{"f", {Arg{Arg::Bool{true}}}}}}));
  const Condition eq_ab{Condition::Eq{Expr{Expr::Variable{"a"}}, Expr{Expr::Variable{"b"}}}};
  const Condition ne_ab{Condition::Ne{Expr{Expr::Variable{"a"}}, Expr{Expr::Variable{"b"}}}};
  EXPECT_TRUE(condition_eq(eq_ab, eq_ab));
  // Eq and Ne over the same operands differ, so the comparison kind is part of a condition's
  // identity.
  EXPECT_FALSE(condition_eq(eq_ab, ne_ab));
}

}  // namespace
}  // namespace kym
