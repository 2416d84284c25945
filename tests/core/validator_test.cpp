// The static check of a body: which names and calls it refuses, where each
// error points, and that the scope comes back as it was given.
#include "core/validator.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/lexer.h"
#include "core/parser.h"

namespace kym {
namespace {

constexpr std::string_view kName = "v.kym";

/// A function that takes `params` required parameters and renders nothing.
SharedFunction function_of(std::size_t params) {
  // Each parameter is named p0, p1, … and has no default, so every one is required;
  // `function_of(1)` gives the `mm.fun` whose arity message reads "expected 1 argument".
  auto fn = std::make_shared<FunctionDef>();
  for (std::size_t i = 0; i < params; ++i)
    fn->params.push_back({"p" + std::to_string(i), std::nullopt});
  return fn;
}

/// Binds the test's standing names: variables from JSON, `@define`s of the
/// body, and an alias `mm` exposing `fun(a)`.
void bind_names(Scope& scope, std::string_view vars_json, const NodeList& body) {
  auto vars = value_from_json_text(vars_json);
  // ASSERT in a void helper only returns from this helper, so the calling test goes on with
  // whatever names were bound before the failure.
  ASSERT_TRUE(vars.has_value());
  for (const auto& [name, value] : vars->as_object()) scope.set_var(name, value);
  // `@define`s are bound before validation, so a call earlier in the body than its definition
  // still resolves. Only the parameters are copied, which is enough for arity: `f(a, b = 1)` makes
  // `f(1, 2, 3)` fail with "expected 1-2 arguments".
  for (const Node& node : body) {
    if (const auto* define = node.as<Node::Define>()) {
      auto fn = std::make_shared<FunctionDef>();
      fn->params = define->params;
      scope.define_function(define->name, std::move(fn));
    }
  }
  // `mm` is bound only as a module, so a body that reads it as a variable, as `{{ mm.x }}` or `@if
  // mm:` do, expects "undefined variable 'mm'".
  ModuleNamespace mm;
  mm.functions.emplace("fun", function_of(1));
  scope.define_module("mm", std::move(mm));
}

// Appends the span as " @offset+length" when the error has one; an error at offset 26 covering 10
// bytes ends in " @26+10".
std::string describe(const CoreError& error) {
  std::string out = core_error_message(error);
  if (error.span)
    out += " @" + std::to_string(error.span->offset) + "+" + std::to_string(error.span->length);
  return out;
}

/// "ok", or the first error described; the scope must come back unchanged.
std::string check(const std::string& source, std::string_view vars_json = "{}") {
  auto tokens = tokenize(source, kName);
  // The "PARSE" prefix keeps a tokenizer or parser failure from ever matching an expected
  // validation message.
  if (!tokens) return "PARSE " + describe(tokens.error());
  auto doc = parse_document(*tokens, kName, source);
  if (!doc) return "PARSE " + describe(doc.error());
  Scope scope;
  bind_names(scope, vars_json, doc->body);
  auto checked = validate_nodes(doc->body, scope, kName, source);
  // Validation pushes scopes for loops and definitions; every call, failing or not, must pop back
  // to the single scope it was given.
  EXPECT_EQ(scope.depth(), 1u) << source;
  return checked ? "ok" : describe(checked.error());
}

struct Case {
  const char* source;
  const char* vars;
  const char* expected;
};

void check_table(const std::vector<Case>& cases) {
  // Streaming the source names the failing row, since one test checks many rows.
  for (const Case& c : cases) EXPECT_EQ(check(c.source, c.vars), c.expected) << c.source;
}

TEST(Validate, Interpolations) {
  check_table({
      {"{{ user }}", "{}", "undefined variable 'user' @0+4"},
      {"{{ mm.x }}", "{}", "undefined variable 'mm' @0+2"},
      {"{{ nn.fun(1) }}", "{}", "undefined variable 'nn' @0+9"},
      {"{{ mm.nope() }}", "{}", "undefined function 'mm.nope' @0+9"},
      {"{{ mm.fun() }}", "{}", "arity mismatch for 'mm.fun': expected 1 argument, got 0 @0+8"},
      // The namespace and the function are found before the arguments are looked at.
      {"{{ mm.fun(x) }}", "{}", "undefined variable 'x' @0+1"},
      {"{{ mm.fun(a.b) }}", R"({"a": 1})", "ok"},
      {"{{ upper(a.b) }}", "{}", "undefined variable 'a' @0+1"},
      {"{{ upper(upper()) }}", "{}", "arity mismatch for 'upper': expected 1 argument, got 0 @0+5"},
      {"{{ slice(\"abc\", 1, 2) }}", "{}", "ok"},
      {"@define f(a, b = 1):\n@end\n{{ f(1, 2, 3) }}", "{}",
       "arity mismatch for 'f': expected 1-2 arguments, got 3 @26+10"},
  });
}

TEST(Validate, Conditions) {
  // An error in a directive points at the start of its line with the length of the offending name:
  // in "x\n@if a == b:" that is offset 2, just past "x\n", and length 1 for 'a'.
  check_table({
      {"x\n@if a == b:\n@end\n", "{}", "undefined variable 'a' @2+1"},
      {"x\n@if a == bb:\n@end\n", R"({"a": 1})", "undefined variable 'bb' @2+2"},
      {"@if a == 1 && b != \"x\":\n@end\n", R"({"a": 1, "b": 2})", "ok"},
      {"@if mm:\n@end\n", "{}", "undefined variable 'mm' @0+2"},
      {"@if nn.fun():\n@end\n", "{}", "undefined variable 'nn' @0+3"},
      {"@if nope(1) || x:\n@end\n", "{}", "undefined function 'nope' @0+4"},
      {"@if t:\n@elseif u:\n@end\n", R"({"t": 1})", "undefined variable 'u' @7+1"},
      {"@if t:\n@elseif t:\n{{ v }}\n@end\n", R"({"t": 1})", "undefined variable 'v' @18+1"},
  });
}

TEST(Validate, Loops) {
  // Only number, boolean and null iterables are refused statically. A string such as "s", or a
  // member read like `a.b`, passes because its value is not known until run time.
  check_table({
      {"@for x in n:\n@end\n", R"({"n": 1})",
       "type error: expected array for @for loop, got number @0+1"},
      {"@for x in n:\n@end\n", R"({"n": false})",
       "type error: expected array for @for loop, got boolean @0+1"},
      {"@for x in n:\n@end\n", R"({"n": null})",
       "type error: expected array for @for loop, got null @0+1"},
      {"@for k, v in n:\n@end\n", R"({"n": "s"})", "ok"},
      {"@for x in a.b:\n@end\n", R"({"a": 1})", "ok"},
      {"@for x in aa.b:\n@end\n", "{}", "undefined variable 'aa' @0+2"},
      {"@for x in nope(1):\n@end\n", "{}", "undefined function 'nope' @0+4"},
      {"@for x in nn.fun(1):\n@end\n", "{}", "undefined variable 'nn' @0+3"},
      {"@for x in split(\"a b\", \" \"):\n{{ x }}\n@end\n", "{}", "ok"},
      {"@for k, v in o:\n{{ k }}{{ v }}\n@end\n{{ k }}", R"({"o": {}})",
       "undefined variable 'k' @36+1"},
      {"@for x in xs:\n{{ y }}\n@end\n", R"({"xs": []})", "undefined variable 'y' @14+1"},
  });
}

TEST(Validate, OtherNodes) {
  // Parameters of a `@define` are visible inside its body only, so the later `{{ a }}` at offset
  // 19 is undefined.
  check_table({
      {"@define f(a):\n@for x in a:\n@end\n@end\n", "{}", "ok"},
      {"@define f(a):\n@end\n{{ a }}", "{}", "undefined variable 'a' @19+1"},
      {"@include mm\n", "{}", "ok"},
      {"x\n@include zz\n", "{}", "undefined variable 'zz' @2+2"},
      {"@message user:\n{{ u }}\n@end\n", "{}", "undefined variable 'u' @15+1"},
      {"x\n@message {{ role }}:\nhi\n@end\n", "{}", "undefined variable 'role' @2+4"},
      {"x\n@message {{ nope() }}:\nhi\n@end\n", "{}", "undefined function 'nope' @2+0"},
      {"@message user:\nhi\n@end\n", "{}", "ok"},
      {"@block b:\n{{ z }}\n@end\n", "{}", "undefined variable 'z' @10+1"},
      {"a \\{{ b }}\n", "{}", "ok"},
  });
}

TEST(Validate, ArgumentNestingLimit) {
  // The parser refuses such trees; build them directly.
  auto nested = [](int levels) {
    // Each pass makes the previous list the single argument of a new `string` call. The outer call
    // adds one more level, so 64 passes stay within the limit and 65 go over it.
    ArgList args{Arg{Arg::String{"x"}}};
    for (int i = 0; i < levels; ++i) {
      args = ArgList::generate(1, [&](std::size_t) {
        return Arg{Arg::Call{"string", std::move(args)}};
      });
    }
    return Expr{Expr::Call{"string", std::move(args)}};
  };
  Scope scope;
  EXPECT_TRUE(validate_expr(nested(64), scope, kName, "", 0, 0).has_value());
  auto deep = validate_expr(nested(65), scope, kName, "", 0, 0);
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(describe(deep.error()), "syntax error: nested argument validation depth exceeded");
}

// The parser refuses a literal iterable, so meeting one is the compiler's
// fault, never the template's.
TEST(Validate, LiteralIterableIsAnInternalFault) {
  NodeList body;
  // A `@for` whose iterable is a number literal, a tree the parser never produces.
  body.push_back(Node{Node::For{"x", std::nullopt, Expr{Expr::Number{1}}, {}, 0, 0}});
  Scope scope;
  EXPECT_THROW((void)validate_nodes(body, scope, kName, ""), InternalFault);
}

TEST(Validate, ScopeComesBackAfterAFailingBody) {
  // The error is in the innermost loop, at offset 27: 14 bytes for "@for x in xs:\n" plus 13 for
  // "@for y in x:\n". The depth check inside `check` then shows both loop scopes were popped.
  const std::string source = "@for x in xs:\n@for y in x:\n{{ nope }}\n@end\n@end\n";
  EXPECT_EQ(check(source, R"({"xs": []})"), "undefined variable 'nope' @27+4");
}

}  // namespace
}  // namespace kym
