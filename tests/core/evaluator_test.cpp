// Rendering bodies: Markdown output, messages mode, the static check, the
// evaluation limits and the segments recorded for source maps.
#include "core/evaluator.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/evaluator/context.h"
#include "core/evaluator/output_text.h"
#include "core/evaluator/trim.h"
#include "core/lexer.h"
#include "core/parser.h"
#include "core/text.h"
#include "core/validator.h"
#include "tests/core/thread_stack.h"

namespace kym {
namespace {

constexpr std::string_view kName = "t.kym";

/// A parsed template with a scope holding its variables and its top-level
/// `@define` functions, as a module's declaration pass would leave it.
class Template {
 public:
  explicit Template(std::string source, std::string_view vars_json = "{}")
      : source_(std::make_shared<const std::string>(std::move(source))) {
    auto tokens = tokenize(*source_, kName);
    if (!tokens) throw std::runtime_error(core_error_message(tokens.error()));
    auto doc = parse_document(*tokens, kName, *source_);
    if (!doc) throw std::runtime_error(core_error_message(doc.error()));
    body_ = std::move(doc->body);
    auto vars = value_from_json_text(vars_json);
    if (!vars) throw std::runtime_error(core_error_message(vars.error()));
    for (const auto& [name, value] : vars->as_object()) scope_.set_var(name, value);
    const FunctionOrigin origin{std::make_shared<const std::string>(kName),
                                std::make_shared<const std::string>(kName), source_};
    for (const Node& node : body_) {
      if (const auto* define = node.as<Node::Define>()) {
        auto fn = std::make_shared<FunctionDef>();
        fn->params = define->params;
        fn->body = define->body;
        fn->origin = origin;
        scope_.define_function(define->name, std::move(fn));
      }
    }
  }

  Scope& scope() { return scope_; }
  const NodeList& body() const { return body_; }
  const std::string& source() const { return *source_; }

  Result<void> validate() { return validate_nodes(body_, scope_, kName, *source_); }
  Result<std::string> render() { return evaluate(body_, scope_, warnings, kName, *source_); }
  Result<std::string> render(CompileBudget& budget) {
    return evaluate(body_, scope_, warnings, kName, *source_, budget);
  }
  Result<std::vector<Message>> messages() {
    return evaluate_messages(body_, scope_, warnings, kName, *source_);
  }
  Result<std::vector<Message>> messages(CompileBudget& budget) {
    const NodePiece whole[] = {{body_, kName, *source_}};
    return evaluate_messages(NodePieces(whole), scope_, warnings, budget);
  }
  Result<MappedRender> render_with_map() {
    return evaluate_with_map_fresh(body_, scope_, warnings,
                                   MapBuilder(std::string(kName), std::string(kName), *source_));
  }

  std::vector<std::string> warnings;

 private:
  std::shared_ptr<const std::string> source_;
  NodeList body_;
  Scope scope_;
};

std::string describe(const CoreError& error) {
  std::string out = core_error_message(error);
  if (error.span)
    out += " @" + std::to_string(error.span->offset) + "+" + std::to_string(error.span->length);
  return out;
}

/// Validates, then renders: the text, or the first error described.
std::string run(Template& t) {
  if (auto checked = t.validate(); !checked) return "ERROR " + describe(checked.error());
  auto text = t.render();
  return text ? *text : "ERROR " + describe(text.error());
}

struct Case {
  const char* source;
  const char* vars;
  const char* expected;  // the output, or "ERROR " and the described error
};

/// Renders without the static check first, to reach the render-time errors.
std::string render_only(Template& t) {
  auto text = t.render();
  return text ? *text : "ERROR " + describe(text.error());
}

void run_table(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    Template t(c.source, c.vars);
    EXPECT_EQ(run(t), c.expected) << c.source;
  }
}

void render_only_table(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    Template t(c.source, c.vars);
    EXPECT_EQ(render_only(t), c.expected) << c.source;
  }
}

/// A namespace whose prompt "PQ" came from two bytes of a module "lib.kym".
SharedNamespace mapped_module() {
  auto imported = std::make_shared<ImportedSourceMap>();
  imported->sources.emplace_back(std::make_shared<const std::string>("lib.kym"),
                                 std::make_shared<const std::string>("LIBSRC"));
  imported->mappings = {{0, 0, 2, 1}, {1, 0, 3, 1}};
  auto module = std::make_shared<ModuleNamespace>();
  module->prompt = "PQ";
  module->source_map = std::move(imported);
  return module;
}

TEST(Render, TextInterpolationAndValues) {
  run_table({
      {"a {{ x }} b", R"({"x": "X"})", "a X b"},
      {"a\\{{b", "{}", "a{{b"},
      {"{{ n }}|{{ f }}|{{ t }}|{{ z }}", R"({"n": 3, "f": 0.5, "t": true, "z": null})",
       "3|0.5|true|"},
      {"{{ xs }}", R"({"xs": ["a", "b"]})", "a, b"},
      {"{{ xs }}", R"({"xs": [{"k": 1}]})", "k: 1"},
      {"{{ a.b.c }}", R"({"a": {"b": {"c": "deep"}}})", "deep"},
      {"{{ upper(x) }}", R"({"x": "ß"})", "SS"},
  });
}

// Numbers are written in place for the common shapes; every number must
// read exactly as its general text form.
TEST(Render, NumbersReadAsTheirTextForm) {
  std::vector<double> numbers = {0.0,
                                 -0.0,
                                 1,
                                 -1,
                                 9,
                                 10,
                                 99,
                                 100,
                                 -12345,
                                 0.5,
                                 -0.25,
                                 0.1,
                                 0.000001,
                                 0.0000001,
                                 1.0 / 3,
                                 0.1 + 0.2,
                                 2147483647.5,
                                 2147483648.5,
                                 -2147483647.125,
                                 9007199254740991.0,
                                 -9007199254740991.0,
                                 9007199254740992.0,
                                 9007199254740994.0,
                                 9223372036854775808.0,
                                 -9223372036854775808.0,
                                 1e300,
                                 5e-324,
                                 std::numeric_limits<double>::infinity(),
                                 -std::numeric_limits<double>::infinity(),
                                 std::numeric_limits<double>::quiet_NaN()};
  for (int i = -2000; i <= 2000; ++i) {
    numbers.push_back(i / 4.0);
    numbers.push_back(i / 1000.0);
    numbers.push_back(i * 0.1);
    numbers.push_back(i * 1234567.891);
    numbers.push_back(i * 0.000001);
    numbers.push_back(i / 64.0);
    numbers.push_back(i / 1024.0);
  }
  Template t("{{ n }}");
  for (const double x : numbers) {
    t.scope().set_var("n", Value::number(x));
    auto text = t.render();
    ASSERT_TRUE(text) << x;
    EXPECT_EQ(*text, fmt_value_unbounded(Value::number(x))) << x;
  }
}

// An append that would take a text past its limit is refused whole, in the
// room filled ahead as beyond it, and the refusal stays until the text is
// emptied; a text of exactly the limit is kept.
TEST(OutputText, RefusesAnAppendPastItsLimit) {
  OutputText out(100);
  for (int i = 0; i < 100; ++i) out.append('a');
  EXPECT_FALSE(out.over_limit());
  EXPECT_EQ(out.room(), 0u);
  out.append('b');
  EXPECT_TRUE(out.over_limit());
  EXPECT_EQ(out.view(), std::string(100, 'a'));
  out.clear();
  EXPECT_FALSE(out.over_limit());
  out.reserve(1000);
  out.append(std::string(60, 'c'));
  out.append(std::string(41, 'd'));
  EXPECT_TRUE(out.over_limit());
  out.append(std::string(40, 'e'));
  EXPECT_EQ(out.take(), std::string(60, 'c') + std::string(40, 'e'));
  EXPECT_FALSE(out.over_limit());
}

// The output buffer's in-place appends, for every length around the word
// sizes it copies by and across its growth.
TEST(OutputText, AppendsAsAStringDoes) {
  std::string source;
  for (int i = 0; i < 64; ++i) source += static_cast<char>('a' + i % 26);
  for (const std::string& start : {std::string(), std::string("pre"), std::string(40, 'p')}) {
    OutputText out(std::string(start), std::string::npos);
    std::string expected = start;
    for (std::size_t round = 0; round < 3; ++round) {
      if (round == 1) out.reserve(out.size() + 100000);  // room not yet filled
      for (std::size_t length = 0; length <= source.size(); ++length) {
        out.append(std::string_view(source).substr(round, length));
        expected.append(source, round, length);
        out.append('|');
        expected += '|';
        ASSERT_EQ(out.view(), expected) << length;
      }
    }
    EXPECT_GE(out.capacity(), out.size());
    EXPECT_EQ(out.take(), expected);
    EXPECT_TRUE(out.empty());
  }
}

TEST(Render, ObjectsAndDotPathErrors) {
  run_table({
      {"{{ o }}", R"({"o": {}})",
       "ERROR syntax error: cannot interpolate object 'o' directly, access a specific field with "
       "dot notation (e.g. {{o.field}})"},
      {"{{ a.b }}", R"({"a": {"b": {}}})",
       "ERROR syntax error: cannot interpolate object directly, access a specific field with dot "
       "notation (e.g. {{a.b}})"},
      {"{{ a.b.c }}", R"({"a": {"b": {"c": {}}}})",
       "ERROR syntax error: cannot interpolate object directly, access a specific field with dot "
       "notation (e.g. {{a.c}})"},
      {"{{ a.b.c }}", R"({"a": {"b": {}}})", "ERROR syntax error: field 'c' not found on 'a.b'"},
      {"{{ a.b.c }}", R"({"a": {"b": 5}})",
       "ERROR syntax error: cannot access field 'c' on number 'a.b'"},
      {"{{ a.b.c }}", R"({"a": {"b": null}})",
       "ERROR syntax error: cannot access field 'c' on null 'a.b'"},
      {"{{ a.b }}", R"({"a": {"b": null}})", ""},
  });
}

TEST(Render, Conditions) {
  run_table({
      {"@if x:\nyes\n@else:\nno\n@end\n", R"({"x": ""})", "no\n"},
      {"@if x == \"a\":\nA\n@elseif x == \"b\":\nB\n@else:\nC\n@end\n", R"({"x": "b"})", "B\n"},
      {"@if x == \"a\":\nA\n@elseif x == \"b\":\nB\n@elseif x == \"c\":\nC\n@else:\nD\n@end\n",
       R"({"x": "c"})", "C\n"},
      {"@if !x && y:\nT\n@end\n", R"({"x": false, "y": 1})", "T\n"},
      {"@if x || y:\nT\n@end\n", R"({"x": 0, "y": []})", ""},
      {"@if x != 1:\nT\n@end\n", R"({"x": 2})", "T\n"},
      // Later branches are not evaluated once one holds: slice("x", 1, 2, 3) would fail.
      {"@if x:\nT\n@elseif number(\"bad\"):\nU\n@end\n", R"({"x": true})", "T\n"},
      {"@if a == b:\nT\n@end\n", R"({"a": [1], "b": ["1"]})", ""},
      {"x\n@if 1 == \"1\":\nT\n@end\n", "{}",
       "ERROR type mismatch: cannot compare number with string @2+13"},
  });
}

TEST(Render, Loops) {
  run_table({
      {"@for x in xs:\n- {{ x }}\n@end\n", R"({"xs": [1, 2]})", "- 1\n- 2\n"},
      {"@for k, v in o:\n{{ k }}={{ v }};\n@end\n", R"({"o": {"b": 1, "a": 2, "B": 3}})",
       "B=3;\na=2;\nb=1;\n"},
      {"@for x, x in o:\n{{ x }}\n@end\n", R"({"o": {"k": "v"}})", "v\n"},
      {"@for row in rows:\n@for c in row:\n{{ c }}\n@end\n@end\n", R"({"rows": [[1], [2, 3]]})",
       "1\n2\n3\n"},
      {"@for x in a.b:\n{{ x }}\n@end\n", R"({"a": {"b": "s"}})",
       "ERROR type error: expected array for @for loop, got string"},
      {"@for x in a.b:\n@end\n", R"({"a": {"b": {}}})",
       "ERROR syntax error: to iterate over an object's entries, use `@for key, value in obj:` "
       "syntax"},
      {"@for k, v in a.b:\n@end\n", R"({"a": {"b": []}})",
       "ERROR syntax error: key-value iteration requires an object, but got array"},
  });
}

// A field is found again where it was in the previous item; items of
// other shapes, other kinds, and names bound above the loop's frame must
// still resolve as a search by name does.
TEST(Render, LoopFieldsOverItemsOfDifferentShapes) {
  const std::string wide = R"({"k0": 0, "k1": 1, "k2": 2, "k3": 3, "k4": 4, "k5": 5, "k6": 6, )"
                           R"("k7": 7, "k8": 8, "a_field_name_this_long": "L", "b": "W"})";
  const std::string wide_rows =
      R"({"rs": [)" + wide + ", " + wide + R"(, {"b": "v", "a_field_name_this_long": "M"}]})";
  run_table({
      {"@for r in rs:\n{{ r.b }}\n@end\n",
       R"({"rs": [{"a": 1, "b": "x"}, {"b": "y", "a": 2}, {"c": 0, "a": 1, "b": "z"}, {"b": "w"}]})",
       "x\ny\nz\nw\n"},
      {"@for r in rs:\n{{ r.b }}\n@end\n", R"({"rs": [{"a": 1, "b": "x"}, {"a": 2, "c": "y"}]})",
       "ERROR syntax error: field 'b' not found on 'r'"},
      {"@for r in rs:\n{{ r.b }}\n@end\n", R"({"rs": [{"b": "x"}, "s"]})",
       "ERROR syntax error: cannot access field 'b' on string 'r'"},
      {"@for r in rs:\n{{ r.b }}{{ r.a_field_name_this_long }}\n@end\n", wide_rows.c_str(),
       "WL\nWL\nvM\n"},
      // An inner loop's variable of the same name, then the outer one again.
      {"@for r in rs:\n{{ r.b }}\n@for r in r.in:\n{{ r.b }}\n@end\n{{ r.b }}\n@end\n",
       R"({"rs": [{"b": "o1", "in": [{"b": "i1"}, {"b": "i2"}]}, {"b": "o2", "in": []}]})",
       "o1\ni1\ni2\no1\no2\no2\n"},
      // A parameter of the same name as the loop's variable, read in the call.
      {"@define f(r):\n{{ r.b }}\n@end\n@for r in rs:\n{{ r.b }}-{{ f(r.c) }}\n@end\n",
       R"({"rs": [{"b": "1", "c": {"b": "p1"}}, {"b": "2", "c": {"b": "p2"}}]})", "1-p1\n2-p2\n"},
      {"@for r in rs:\n@if r.on:\n{{ r.b }}\n@end\n@end\n",
       R"({"rs": [{"on": true, "b": "x"}, {"b": "y", "on": false}, {"on": 1, "b": "z"}]})",
       "x\nz\n"},
  });
}

TEST(Render, DefineCalls) {
  run_table({
      {"@define greet(name, punct = \"!\"):\n  Hello {{ name }}{{ punct }}\n@end\n{{ "
       "greet(\"Ann\") }}",
       "{}", "Hello Ann!"},
      {"@define upper(x):\nmine\n@end\n{{ upper(\"a\") }}", "{}", "mine"},
      {"@define f(a, b = 2):\n{{ a }}{{ b }}\n@end\n{{ f(1) }}", "{}", "12"},
      // The text is trimmed of Unicode white space too, next to ASCII white space.
      {"@define f(x):\n\u3000 {{ x }}\u00a0\n@end\n[{{ f(\"\u00e9\") }}]", "{}", "[\u00e9]"},
      {"@define f():\n{{ f() }}\n@end\n{{ f() }}", "{}",
       "ERROR recursion detected in function 'f'"},
  });
  // Arity errors carry the signature as a separate note.
  Template t("@define f(a, b = 2):\nx\n@end\n{{ f() }}");
  auto checked = t.validate();
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(core_error_message(checked.error()),
            "arity mismatch for 'f': expected 1-2 arguments, got 0");
  EXPECT_EQ(checked.error().signature_note, "\nexpected: f(a, b = 2)");
}

// A call's given parameters are read from its arguments until a frame is
// pushed above the call's (a loop or a nested call in the body), then from
// the scope: every case reads them from both sides of such a push.
TEST(Render, ParametersSeenFromEveryFrameOfTheBody) {
  run_table({
      // A parameter hides a caller's loop variable of the same name.
      {"@define f(x):\n{{ x }}\n@end\n@for x in xs:\n{{ f(\"p\") }}{{ x }}\n@end\n",
       R"({"xs": [1, 2]})", "p1\np2\n"},
      // Read inside a loop of the body, in a condition and after the loop.
      {"@define f(p, ys):\n@for y in ys:\n@if p:\n{{ p }}{{ y }};\n@end\n@end\n{{ p }}\n@end\n"
       "{{ f(\"a\", xs) }}",
       R"({"xs": [1, 2]})", "a1;\na2;\na"},
      // Passed on to a nested call, and read again after it returns.
      {"@define g(y):\n<{{ y }}>\n@end\n@define f(a, b):\n{{ g(a) }}{{ b }}{{ a }}\n@end\n"
       "{{ f(\"1\", \"2\") }}",
       "{}", "<1>21"},
      // The same parameter name in nested calls, each seeing its own.
      {"@define g(a):\n[{{ a }}]\n@end\n@define f(a):\n{{ g(\"in\") }}{{ a }}\n@end\n"
       "@for r in rs:\n{{ f(r) }}\n@end\n",
       R"({"rs": ["x", "y"]})", "[in]x\n[in]y\n"},
      // A default beside given parameters, read from a loop of the body.
      {"@define f(a, b = \"d\"):\n@for x in xs:\n{{ a }}{{ b }}{{ x }}\n@end\n@end\n"
       "{{ f(\"g\") }}|{{ f(\"g\", \"h\") }}",
       R"({"xs": [1]})", "gd1|gh1"},
      // Parameters as arguments, and in a key-value loop and a comparison.
      {"@define g(x, y):\n{{ x }}{{ y }}\n@end\n"
       "@define f(o, k):\n@for key, v in o:\n@if key == k:\n{{ g(k, v) }}\n@end\n@end\n@end\n"
       "{{ f(m, \"b\") }}",
       R"({"m": {"a": 1, "b": 2}})", "b2"},
      // Arguments read in place while a later argument's call pushes and
      // pops frames (a loop in its body), and the call then reading them.
      {"@define g(y):\n@for z in zs:\n{{ y }}{{ z }}\n@end\n@end\n"
       "@define f(a, b, c):\n{{ a }}-{{ b }}-{{ c }}\n@end\n"
       "@for x in xs:\n{{ f(x, g(x), x) }}\n@end\n",
       R"({"xs": [1, 2], "zs": ["p", "q"]})", "1-1p\n1q-1\n2-2p\n2q-2\n"},
      // Calls made for a value (a condition, an argument of a builtin).
      {"@define f(a):\n<{{ a }}>\n@end\n@for x in xs:\n@if f(x) == \"<1>\":\none\n@end\n"
       "{{ upper(f(x)) }}\n@end\n",
       R"({"xs": ["1", "b"]})", "one\n<1>\n<B>\n"},
      // A parameter named like a field path root.
      {"@define f(row):\n{{ row.name }}\n@end\n@for row in rows:\n{{ f(row.inner) }}\n@end\n",
       R"({"rows": [{"name": "outer", "inner": {"name": "in"}}]})", "in\n"},
      // Many parameters, the first ones bound in place, the later ones copied
      // into the frame's table, and a default after them: each read from a
      // loop of the body, again for a second call.
      {"@define f(p0, p1, p2, p3, p4, p5, p6, p7, p8, p9, p10, p11 = \"d\"):\n"
       "@for x in xs:\n{{ p0 }}{{ p7 }}{{ p8 }}{{ p10 }}{{ p11 }}{{ x }}\n@end\n@end\n"
       "{{ f(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10) }}|{{ f(\"a\", 1, 2, 3, 4, 5, 6, \"h\", \"i\", "
       "9, \"k\", \"l\") }}",
       R"({"xs": [1]})", "07810d1|ahikl1"},
  });
}

// Each function passes its defaulted parameter, bound in its own frame, on
// to the next: the arguments read in place live in frames below while the
// stack of frames grows past every size it had, and each is read again
// after the nested call returns.
TEST(Render, ArgumentsInFramesBelowSurviveTheFramesGrowing) {
  constexpr int kChain = 40;
  std::string source = "@define f0(a):\n{{ a }}\n@end\n";
  for (int i = 1; i <= kChain; ++i) {
    source += "@define f" + std::to_string(i) + "(a, d = \"" + std::to_string(i) + "\"):\n{{ f" +
              std::to_string(i - 1) + "(d) }}{{ d }}\n@end\n";
  }
  source += "{{ f" + std::to_string(kChain) + "(\"x\") }}";
  std::string expected = "1";
  for (int i = 1; i <= kChain; ++i) expected += std::to_string(i);
  Template t(source);
  EXPECT_EQ(run(t), expected);
}

// Two functions share one body whose call of `inner` finds a different
// function in each one's captured names: a lookup made for the body in one
// call is never taken for the other, even when nothing is looked up between
// them (`b` is called in a condition, which finds it by name).
TEST(Render, OneCallSiteFindsTheFunctionOfEachCall) {
  Template t(
      "@define shared():\n{{ inner() }}\n@end\n@define one():\none\n@end\n"
      "@define two():\ntwo\n@end\n"
      "@for x in xs:\n{{ a() }}\n@if b() == \"two\":\nB\n@end\n{{ a() }}\n@end\n",
      R"({"xs": [1, 2]})");
  const auto function = [&](std::string_view name) { return *t.scope().lookup_function(name); };
  const auto sharing_with_inner = [&](std::string_view inner) {
    auto fn = std::make_shared<FunctionDef>(*function("shared"));
    auto frames = std::make_shared<CapturedFrames>();
    frames->functions.emplace("inner", function(inner));
    fn->captured.frames = std::move(frames);
    return fn;
  };
  t.scope().define_function("a", sharing_with_inner("one"));
  t.scope().define_function("b", sharing_with_inner("two"));
  EXPECT_EQ(render_only(t), "one\nB\none\none\nB\none\n");
}

TEST(Render, RenderTimeErrors) {
  // What the static check would catch first, met at render time: unlocated.
  render_only_table({
      {"{{ nope }}", "{}", "ERROR undefined variable 'nope'"},
      {"{{ nope() }}", "{}", "ERROR undefined function 'nope'"},
      {"{{ upper(\"a\", \"b\") }}", "{}",
       "ERROR arity mismatch for 'upper': expected 1 argument, got 2"},
      {"@include m\n", "{}", "ERROR undefined variable 'm'"},
      {"{{ m.f() }}", "{}", "ERROR undefined variable 'm'"},
      // Arguments are evaluated before the alias is looked up.
      {"{{ m.f(nope) }}", "{}", "ERROR undefined variable 'nope'"},
      {"{{ upper(a.b) }}", R"({"a": {}})", "ERROR syntax error: field 'b' not found on 'a'"},
      {"@for x in xs:\n@end\n{{ x }}", R"({"xs": [1]})", "ERROR undefined variable 'x'"},
      {"@if nope == also_nope:\n@end\n", "{}", "ERROR undefined variable 'nope'"},
      {"@if x && number(\"bad\"):\nT\n@end\n", R"({"x": false})", ""},
      {"@if x || number(\"bad\"):\nT\n@end\n", R"({"x": "y"})", "T\n"},
      // A @message rendered as Markdown is a block: its role is not evaluated.
      {"@message {{ nope }}:\nhi\n@end\n", "{}", "hi\n"},
      {"@block b:\nB\n@end\n", "{}", "B\n"},
      // A call sees the variables of the loops around it, whichever
      // iterations made calls before.
      {"@define f():\n{{ x }}\n@end\n@for x in xs:\n[{{ f() }}]\n@end\n", R"({"xs": [1, 2]})",
       "[1]\n[2]\n"},
      {"@define f():\n{{ x }}\n@end\n@for x in xs:\n@if x != 2:\n{{ f() }}\n@end\n@end\n",
       R"({"xs": [1, 2, 3]})", "1\n3\n"},
      {"@define f():\n{{ x }}{{ y }}\n@end\n@for x in xs:\n@for y in xs:\n{{ f() }};\n@end\n@end\n",
       R"({"xs": [1, 2]})", "11;\n12;\n21;\n22;\n"},
      {"@define g():\n{{ k }}={{ v }}\n@end\n@for k, v in o:\n{{ g() }};\n@end\n",
       R"({"o": {"b": 2, "a": 1}})", "a=1;\nb=2;\n"},
  });
}

TEST(Render, CallChecksInOrder) {
  // Recursion, then depth, then arity: each row fails the earlier test first.
  render_only_table({
      {"@define f():\n{{ f(1) }}\n@end\n{{ f() }}", "{}",
       "ERROR recursion detected in function 'f'"},
      {"@define f(a, b = 2):\nx\n@end\n{{ f(1, 2, 3) }}", "{}",
       "ERROR arity mismatch for 'f': expected 1-2 arguments, got 3"},
  });
  auto chain = [](int n, const std::string& last_body) {
    std::string source;
    for (int i = 0; i < n; ++i) {
      source += "@define f" + std::to_string(i) + "():\n";
      source += i + 1 < n ? "{{ f" + std::to_string(i + 1) + "() }}\n" : last_body + "\n";
      source += "@end\n";
    }
    return source + "{{ f0() }}";
  };
  // The 128th function calls the first again: a repeated name wins over the depth.
  Template cycle(chain(128, "{{ f0() }}"));
  EXPECT_EQ(render_only(cycle), "ERROR recursion detected in function 'f0'");
  // A 129th call with a wrong count fails on the depth before its arity.
  Template deep(chain(128, "{{ g(1) }}") + "\n@define g():\nx\n@end\n");
  EXPECT_EQ(render_only(deep), "ERROR recursion detected in function 'g (call depth exceeds 128)'");
}

TEST(Render, ErrorsInAFunctionBodyPointIntoItsModule) {
  Template lib("@define f():\n@if 1 == \"1\":\nT\n@end\n@end\n");
  auto fn = std::make_shared<FunctionDef>();
  fn->body = lib.body()[0].as<Node::Define>()->body;
  fn->origin = FunctionOrigin{std::make_shared<const std::string>("lib"),
                              std::make_shared<const std::string>("lib.kym"),
                              std::make_shared<const std::string>(lib.source())};
  Template t("x\n{{ f() }}");
  t.scope().define_function("f", fn);
  auto failed = t.render();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(describe(failed.error()), "type mismatch: cannot compare number with string @13+13");
  ASSERT_TRUE(failed.error().source);
  EXPECT_EQ(failed.error().source->name, "lib.kym");
}

TEST(Render, FormatSignature) {
  auto number = [](double x) { return std::optional<Expr>(Expr{Expr::Number{x}}); };
  const struct {
    std::optional<Expr> value;
    const char* expected;
  } cases[] = {
      {std::nullopt, "f(a)"},
      {number(2), "f(a = 2)"},
      {number(-3), "f(a = -3)"},
      {number(2.5), "f(a = 2.5)"},
      {number(-0.0), "f(a = 0)"},
      {number(1e20), "f(a = 9223372036854775807)"},
      {number(-1e20), "f(a = -9223372036854775808)"},
      {number(1e-7), "f(a = 0.0000001)"},
      {Expr{Expr::String{"say \"hi\""}}, "f(a = \"say \"hi\"\")"},
      {Expr{Expr::Bool{true}}, "f(a = true)"},
      {Expr{Expr::Bool{false}}, "f(a = false)"},
      {Expr{Expr::Null{}}, "f(a = null)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_signature("f", {DefineParam{"a", c.value}}), c.expected);
  }
  EXPECT_EQ(format_signature("m.g", {}), "m.g()");
  EXPECT_EQ(format_signature("g", {DefineParam{"a", std::nullopt}, DefineParam{"b", number(2)}}),
            "g(a, b = 2)");
}

TEST(Render, DotPathSegmentLimit) {
  Scope scope;
  const auto fields = [](std::size_t count) {
    return AstArray<AstText>::generate(count, [](std::size_t) { return AstText("f"); });
  };
  // Refused before the (unbound) root is looked up.
  auto over = resolve_dot_path("nope", fields(kMaxDotPathFields + 1), scope);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(core_error_message(over.error()),
            "syntax error: dot path exceeds maximum segment count of 32");

  Value value = Value::string("leaf");
  for (std::size_t i = 0; i < kMaxDotPathFields; ++i)
    value = Value::object(ValueObject{{"f", value}});
  scope.set_var("r", value);
  auto at_limit = resolve_dot_path("r", fields(kMaxDotPathFields), scope);
  ASSERT_TRUE(at_limit.has_value());
  EXPECT_EQ(fmt_value_unbounded(*at_limit), "leaf");
  EXPECT_EQ(join_path_prefix("r", {"a", "b"}, 1), "r.a");
}

TEST(Render, CallDepthLimit) {
  // f0 calls f1 ... calls f{n-1}; a chain of 128 calls renders, 129 fail.
  auto chain = [](int n) {
    std::string source;
    for (int i = 0; i < n; ++i) {
      source += "@define f" + std::to_string(i) + "():\n";
      source += i + 1 < n ? "{{ f" + std::to_string(i + 1) + "() }}\n" : "end\n";
      source += "@end\n";
    }
    return source + "{{ f0() }}";
  };
  Template ok(chain(128));
  EXPECT_EQ(run(ok), "end");
  Template deep(chain(129));
  EXPECT_EQ(run(deep), "ERROR recursion detected in function 'f128 (call depth exceeds 128)'");
}

TEST(Render, ArgumentDepthLimit) {
  // Templates cannot nest this deep; build the argument tree directly.
  // length(string(string(... string("x")))) with 129 calls of string.
  ArgList args{Arg{Arg::String{"x"}}};
  for (int i = 0; i < 129; ++i) {
    args = ArgList::generate(1, [&](std::size_t) {
      return Arg{Arg::Call{"string", std::move(args)}};
    });
  }
  Expr expr{Expr::Call{"length", std::move(args)}};
  Scope scope;
  std::vector<std::string> warnings;
  EvalContext ctx(warnings);
  auto value = evaluate_expr(expr, scope, ctx);
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(core_error_message(value.error()),
            "recursion detected in function 'argument expression depth exceeds 128'");
}

TEST(Render, IncludeWarnings) {
  Template t("@include m\n@include n\n@include p\n");
  auto with_prompt = std::make_shared<ModuleNamespace>();
  with_prompt->prompt = "PROMPT";
  auto hidden = std::make_shared<ModuleNamespace>();
  hidden->has_body = true;
  t.scope().define_module("m", with_prompt);
  t.scope().define_module("n", hidden);
  t.scope().define_module("p", std::make_shared<ModuleNamespace>());
  EXPECT_EQ(run(t), "PROMPT");
  ASSERT_EQ(t.warnings.size(), 2u);
  EXPECT_EQ(
      t.warnings[0],
      "warning: @include of 'n' produced empty output — module has body text, but its explicit "
      "@export list does not export 'prompt'; add `@export prompt` to the module, or call its "
      "functions directly: {{n.fn()}}");
  EXPECT_EQ(t.warnings[1],
            "warning: @include of 'p' produced empty output — module has no body text; to use the "
            "module's functions, call them directly: {{p.fn()}}");

  Template full("@include p\n");
  full.scope().define_module("p", std::make_shared<ModuleNamespace>());
  full.warnings.assign(1000, "w");
  EXPECT_EQ(run(full), "");
  EXPECT_EQ(full.warnings.size(), 1000u);
}

TEST(Render, QualifiedCallsAndAliases) {
  Template t("{{ m.f(\"x\") }}|{{ m.x }}");
  auto fn = std::make_shared<FunctionDef>();
  fn->params = {DefineParam{"a", std::nullopt}};
  Template body_source("[{{ a }}]");
  fn->body = body_source.body();
  auto ns = std::make_shared<ModuleNamespace>();
  ns->functions.emplace("f", fn);
  t.scope().define_module("m", ns);
  // The static check refuses the alias as a dot-path root; rendering explains it.
  EXPECT_EQ(run(t), "ERROR undefined variable 'm' @15+1");
  auto rendered = t.render();
  ASSERT_FALSE(rendered.has_value());
  EXPECT_EQ("ERROR " + describe(rendered.error()),
            "ERROR syntax error: 'm' is an imported module, not a variable — to call a function "
            "use {m.func()}");
  t.scope().set_var("m", Value::object(ValueObject{{"x", Value::string("var")}}));
  EXPECT_EQ(run(t), "[x]|var");

  Template missing("{{ m.g() }}");
  missing.scope().define_module("m", ns);
  EXPECT_EQ(run(missing), "ERROR undefined function 'm.g' @0+5");
}

TEST(Validate, LocatedErrors) {
  run_table({
      {"x {{ user }}", "{}", "ERROR undefined variable 'user' @2+4"},
      {"{{ a.b }}", "{}", "ERROR undefined variable 'a' @0+1"},
      {"{{ nope(1) }}", "{}", "ERROR undefined function 'nope' @0+7"},
      {"{{ upper(a, b) }}", R"({"a": 1, "b": 2})",
       "ERROR arity mismatch for 'upper': expected 1 argument, got 2 @0+11"},
      {"{{ upper(lower(x)) }}", "{}", "ERROR undefined variable 'x' @0+1"},
      {"{{ upper(nope()) }}", "{}", "ERROR undefined function 'nope' @0+4"},
      {"@if t:\n@else:\n{{ nope }}\n@end\n", R"({"t": true})",
       "ERROR undefined variable 'nope' @14+4"},
      {"@if !missing:\n@end\n", "{}", "ERROR undefined variable 'missing' @0+7"},
      {"@for x in o:\n@end\n", R"({"o": {}})",
       "ERROR syntax error: cannot iterate over object 'o' with a single variable — use @for key, "
       "value in o: to "
       "iterate over an object's entries @0+1"},
      {"@for k, v in o:\n@end\n", R"({"o": {}})", ""},
      {"@for x in s:\n@end\n", R"({"s": "str"})",
       "ERROR type error: expected array for @for loop, got string @0+1"},
      {"@for x in nope:\n@end\n", "{}", "ERROR undefined variable 'nope' @0+4"},
      {"@for row in rows:\n@for c in row:\n@end\n@end\n", R"({"rows": []})", ""},
      {"@include m\n", "{}", "ERROR undefined variable 'm' @0+1"},
      {"@define f(a):\n{{ a }}{{ caller_only }}\n@end\n", "{}",
       "ERROR undefined variable 'caller_only' @21+11"},
  });
}

TEST(Messages, Collect) {
  Template t(
      "\n@message system:\n  Be brief.  \n@end\n\n@for r in roles:\n@message {{ r }}:\nhi {{ r "
      "}}\n@end\n@end\n"
      "@message user:\n   \n@end\n@include m\n",
      R"({"roles": ["  assistant ", "user"]})");
  auto messages = t.messages();
  ASSERT_TRUE(messages.has_value()) << describe(messages.error());
  const std::vector<Message> expected = {
      {"system", "Be brief."}, {"  assistant ", "hi   assistant"}, {"user", "hi user"}};
  EXPECT_EQ(*messages, expected);
  EXPECT_EQ(t.warnings,
            std::vector<std::string>{"warning: @include 'm' inside messages mode is ignored"});
}

TEST(Messages, StructureAroundTheBlocks) {
  const struct {
    const char* source;
    const char* vars;
    std::vector<Message> expected;
  } cases[] = {
      {"\\{{\n@message user:\nhi\n@end\n", "{}", {{"user", "hi"}}},
      {"@if a:\n@message user:\nA\n@end\n@elseif b:\n@message user:\nB\n@end\n@else:\n@message "
       "user:\nC\n@end\n@end\n",
       R"({"a": false, "b": true})",
       {{"user", "B"}}},
      {"@define f():\n  X  \n@end\n@message user:\n{{ f() }}\n@end\n", "{}", {{"user", "X"}}},
      {"@block b:\n@message user:\nB\n@end\n@end\n", "{}", {{"user", "B"}}},
      {"@for k, v in o:\n@message {{ k }}:\n{{ v }}\n@end\n@end\n",
       R"({"o": {"u": 1, "a": 2}})",
       {{"a", "2"}, {"u", "1"}}},
      {"@message user:\n@include m\n@end\n", "{}", {{"user", "PQ"}}},
  };
  for (const auto& c : cases) {
    Template t(c.source, c.vars);
    t.scope().define_module("m", mapped_module());
    auto messages = t.messages();
    ASSERT_TRUE(messages.has_value()) << c.source << ": " << describe(messages.error());
    EXPECT_EQ(*messages, c.expected) << c.source;
    EXPECT_TRUE(t.warnings.empty()) << c.source;
  }

  Template full("@include m\n");
  full.warnings.assign(1000, "w");
  ASSERT_TRUE(full.messages().has_value());
  EXPECT_EQ(full.warnings.size(), 1000u);
}

TEST(Messages, Errors) {
  struct ErrorCase {
    const char* source;
    const char* vars;
    const char* expected;
  };
  const ErrorCase cases[] = {
      {"@message user:\nx\n@end\n  word here \n", "{}",
       "mixed content: non-message content found outside @message blocks @24+9"},
      {"{{ x }}", R"({"x": 1})",
       "mixed content: non-message content found outside @message blocks @0+1"},
      {"@message {{ r }}:\nx\n@end\n", R"({"r": 3})",
       "type error: @message role must evaluate to a string, but got number"},
      {"@message {{ r }}:\nx\n@end\n", R"({"r": "   "})",
       "type error: @message role must evaluate to a non-empty string"},
      {"@if t:\n  oops \n@end\n", R"({"t": true})",
       "mixed content: non-message content found outside @message blocks @9+4"},
      {"@for x in xs:\n@message user:\nx\n@end\n@end\n", R"({"xs": "s"})",
       "type error: expected array for @for loop, got string"},
      {"@message {{ r.x }}:\nx\n@end\n", R"({"r": {}})",
       "syntax error: field 'x' not found on 'r'"},
  };
  for (const ErrorCase& c : cases) {
    Template t(c.source, c.vars);
    auto messages = t.messages();
    ASSERT_FALSE(messages.has_value()) << c.source;
    EXPECT_EQ(describe(messages.error()), c.expected) << c.source;
  }
}

TEST(Messages, CountAndSizeLimits) {
  ValueArray items(10000, Value::string("x"));
  Template t("@for i in items:\n@message user:\n{{ i }}\n@end\n@end\n");
  t.scope().set_var("items", Value::array(items));
  auto ok = t.messages();
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->size(), 10000u);

  items.push_back(Value::string("x"));
  t.scope().set_var("items", Value::array(items));
  auto over = t.messages();
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(core_error_message(over.error()),
            "resource limit exceeded: message count exceeded maximum of 10000");

  // Each message counts its role ("user") with its content.
  const std::string half(kMaxMessageBytes / 2 - 4, 'a');
  Template big("@for i in items:\n@message user:\n{{ i }}\n@end\n@end\n");
  big.scope().set_var("items", Value::array(ValueArray{Value::string(half), Value::string(half)}));
  EXPECT_TRUE(big.messages().has_value());
  big.scope().set_var("items",
                      Value::array(ValueArray{Value::string(half), Value::string(half + "a")}));
  auto too_big = big.messages();
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(core_error_message(too_big.error()),
            "resource limit exceeded: total message content exceeds maximum cumulative size of "
            "52428800 bytes");

  // A long role alone passes the limit.
  Template long_role("@message {{ r }}:\nx\n@end\n");
  long_role.scope().set_var("r", Value::string(std::string(kMaxMessageBytes - 1, 'r')));
  EXPECT_TRUE(long_role.messages().has_value());
  long_role.scope().set_var("r", Value::string(std::string(kMaxMessageBytes, 'r')));
  auto role_too_big = long_role.messages();
  ASSERT_FALSE(role_too_big.has_value());
  EXPECT_EQ(core_error_message(role_too_big.error()), core_error_message(too_big.error()));
}

TEST(Limits, OutputSize) {
  Template exact("{{ s }}");
  exact.scope().set_var("s", Value::string(std::string(kMaxOutputBytes, 'a')));
  auto text = exact.render();
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->size(), kMaxOutputBytes);

  Template over("{{ s }}x");
  over.scope().set_var("s", Value::string(std::string(kMaxOutputBytes, 'a')));
  auto failed = over.render();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(core_error_message(failed.error()),
            "resource limit exceeded: output exceeds maximum size of 52428800 bytes");
}

// A text form grows only as far as the output's limit: exactly the limit
// passes, one byte more fails, and so does an array that would be written
// out as 8^14 leaves, long before it is written. In a message's body too;
// and `string()`'s result stops at the builtin result limit.
TEST(Limits, TextFormsStopAtTheirLimit) {
  const auto text_form = [](std::string_view source, Value value, bool messages = false) {
    Template t{std::string(source)};
    t.scope().set_var("xs", std::move(value));
    if (messages) {
      auto collected = t.messages();
      return collected ? std::string("messages") : core_error_message(collected.error());
    }
    auto rendered = t.render();
    return rendered ? std::to_string(rendered->size()) : core_error_message(rendered.error());
  };
  const std::string half(kMaxOutputBytes / 2 - 1, 'a');
  const std::string output_error =
      "resource limit exceeded: output exceeds maximum size of 52428800 bytes";
  EXPECT_EQ(
      text_form("{{ xs }}", Value::array(ValueArray{Value::string(half), Value::string(half)})),
      std::to_string(kMaxOutputBytes));
  EXPECT_EQ(text_form("{{ xs }}",
                      Value::array(ValueArray{Value::string(half), Value::string(half + "a")})),
            output_error);
  Value tree = Value::array(ValueArray(8, Value::number(1)));
  for (int i = 0; i < 13; ++i) tree = Value::array(ValueArray(8, tree));
  EXPECT_EQ(text_form("{{ xs }}", tree), output_error);
  EXPECT_EQ(text_form("@message user:\n{{ xs }}\n@end\n", tree, true), output_error);
  // `string()` of the tree: its charge runs the budget out first.
  EXPECT_EQ(text_form("{{ length(string(xs)) }}", tree),
            "resource limit exceeded: text read and written by builtins, interpolations and "
            "comparisons exceeded maximum of 1073741824 bytes in this compilation");
  EXPECT_EQ(text_form("{{ length(string(xs)) }}",
                      Value::array(ValueArray(51, Value::string(std::string(1 << 20, 'x'))))),
            "string() output exceeds maximum size of 52428800 bytes");
}

TEST(Limits, LoopOutputFailsBeforeTheLoopEnds) {
  // 100000 rows of 1000 bytes would build 100 MB; the limit stops it midway.
  Template t("@for x in xs:\n{{ s }}\n@end\n");
  t.scope().set_var("xs", Value::array(ValueArray(kMaxLoopItems, Value::null())));
  t.scope().set_var("s", Value::string(std::string(1000, 'a')));
  auto failed = t.render();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, CoreError::ResourceLimit);
}

TEST(Limits, ObjectEntries) {
  ValueObject entries;
  for (std::size_t i = 0; i < kMaxLoopItems; ++i) entries.emplace(std::to_string(i), Value::null());
  Template t("@for k, v in o:\n@end\n");
  t.scope().set_var("o", Value::object(entries));
  EXPECT_TRUE(t.render().has_value());
  entries.emplace("extra", Value::null());
  t.scope().set_var("o", Value::object(std::move(entries)));
  auto over = t.render();
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(core_error_message(over.error()),
            "resource limit exceeded: object has 100001 entries, exceeding maximum loop iteration "
            "limit of 100000");
}

// Renderings that spend one compile budget (the pieces of an `@extends`
// chain, the modules of a compile) continue its loop count.
TEST(Limits, MappedRenderingContinuesTheCounters) {
  Template t("@for x in xs:\n@end\n");
  CompileBudget budget;
  auto render = [&](std::size_t items) {
    t.scope().set_var("xs", Value::array(ValueArray(items, Value::null())));
    return evaluate_with_map(t.body(), t.scope(), t.warnings,
                             MapBuilder(std::string(kName), std::string(kName), t.source()), budget,
                             7);
  };
  for (std::uint64_t done = 0; done < kMaxTotalLoopIterations; done += kMaxLoopItems) {
    ASSERT_TRUE(render(kMaxLoopItems).has_value()) << done;
  }
  auto last = render(0);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->loop_iterations, kMaxTotalLoopIterations);
  EXPECT_EQ(last->message_bytes, 7u);
  auto over = render(1);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind, CoreError::ResourceLimit);
}

// ---- Compile budget ----------------------------------------------------------

/// `count` functions f0 ... f(count-1), each calling the next inside the
/// nested blocks that `wrap` gives for it; the last renders `leaf`.
std::string call_chain(int count, const std::function<std::string(int)>& wrap,
                       const std::string& leaf) {
  std::string source;
  for (int i = 0; i < count; ++i) {
    std::string inner = i + 1 < count ? "{{ f" + std::to_string(i + 1) + "() }}\n" : leaf;
    const std::string opens = wrap(i);
    std::size_t ends = 0;
    for (std::size_t at = opens.find('@'); at != std::string::npos; at = opens.find('@', at + 1)) {
      ++ends;
    }
    source += "@define f" + std::to_string(i) + "():\n" + opens + inner;
    for (std::size_t e = 0; e < ends; ++e) source += "@end\n";
    source += "@end\n";
  }
  return source + "{{ f0() }}";
}

std::string repeat(const std::string& text, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += text;
  return out;
}

/// Work at the deepest point of a rendering: case mapping, sorting, the text
/// of a deeply nested array and a comparison of two.
constexpr const char* kLeafWork =
    "{{ upper(s) }} {{ sort(w) }} {{ length(string(deep)) }}\n@if deep == deep:\nsame\n@end\n";
constexpr const char* kLeafVars =
    R"({"x": true, "xs": [1], "s": "\u00e9t\u00e9", "w": ["b", "a"], "deep": )"
    R"([[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]})";

/// Validates and renders on a small thread stack: the text or the error.
std::string run_on_small_stack(const std::string& source) {
  std::string outcome;
  testing::run_on_stack(testing::kSmallThreadStack, [&] {
    Template t(source, kLeafVars);
    outcome = run(t);
  });
  return outcome;
}

// Nesting counts across calls: 128 nested calls (4 levels each) whose bodies
// nest 8 blocks each use the whole budget, the heaviest kinds (loops, calls)
// too, and fit a 512 KB stack with the leaf work at the bottom; one level
// more is refused, as is the chain of 128 calls each nested 63 deep.
TEST(Budget, NestingAcrossCallsFitsASmallThreadStack) {
  static_assert(128 * (kCallNestingLevels + 8 * kBodyNestingLevels) == kMaxNestingLevels);
  static_assert(128 * (kCallNestingLevels + 2 * kLoopNestingLevels + 2 * kBodyNestingLevels) ==
                kMaxNestingLevels);
  const std::string kRefused =
      "ERROR resource limit exceeded: render nesting exceeds maximum depth of 1536 levels (a "
      "nested block counts 1, a @for 3, a @define call 4, a call in call arguments 2, a module "
      "being compiled 11)";
  const auto ifs = [](int count) { return [count](int) { return repeat("@if x:\n", count); }; };
  const auto loops = [](int count) {
    return [count](int) { return repeat("@for i in xs:\n", count); };
  };
  // The leaf work nests 2 levels at most (a call in an argument), so the
  // last function's body nests 2 blocks fewer.
  const auto full = [](int i) { return repeat("@if x:\n", i == 127 ? 6 : 8); };
  const auto loops_and_ifs = [](int i) {
    return i == 127 ? std::string("@for i in xs:\n@for j in xs:\n")
                    : std::string("@for i in xs:\n@for j in xs:\n@if x:\n@if x:\n");
  };
  const std::string deepest = run_on_small_stack(call_chain(128, full, kLeafWork));
  EXPECT_EQ(deepest, "ÉTÉ a, b 1\nsame") << deepest.substr(0, 200);
  EXPECT_EQ(run_on_small_stack(call_chain(128, loops_and_ifs, kLeafWork)), "ÉTÉ a, b 1\nsame");

  const auto one_more = [](int i) { return repeat("@if x:\n", i == 127 ? 7 : 8); };
  EXPECT_EQ(run_on_small_stack(call_chain(128, one_more, kLeafWork)), kRefused);
  // Loops weigh their own levels: one block more past the loops is refused.
  const auto loops_one_more = [&](int i) {
    return loops_and_ifs(i) + (i == 127 ? "@if x:\n" : "");
  };
  EXPECT_EQ(run_on_small_stack(call_chain(128, loops_one_more, kLeafWork)), kRefused);
  EXPECT_EQ(run_on_small_stack(call_chain(120, loops(3), "end\n")), kRefused);
  EXPECT_EQ(run_on_small_stack(call_chain(128, ifs(63), "end\n")), kRefused);
  // A call in an argument or a condition nests too.
  EXPECT_EQ(run_on_small_stack(call_chain(128, ifs(8), "end\n")), "end");
  EXPECT_EQ(run_on_small_stack(call_chain(128, ifs(8), "end\n") + "\n{{ upper(f0()) }}"), kRefused);
  EXPECT_EQ(run_on_small_stack(call_chain(128, ifs(8), "end\n") + "\n@if f0():\n@end\n"), kRefused);
}

/// Renders `source` with `vars` against a budget that `spend` has partly spent.
std::string render_with_budget(const std::string& source, const char* vars,
                               const std::function<void(CompileBudget&)>& spend) {
  Template t(source, vars);
  CompileBudget budget;
  spend(budget);
  auto text = t.render(budget);
  return text ? *text : "ERROR " + describe(text.error());
}

/// `render_with_budget` in messages mode: the message count or the error.
std::string messages_with_budget(const std::string& source, const char* vars,
                                 const std::function<void(CompileBudget&)>& spend) {
  Template t(source, vars);
  CompileBudget budget;
  spend(budget);
  auto messages = t.messages(budget);
  return messages ? std::to_string(messages->size()) + " messages"
                  : "ERROR " + describe(messages.error());
}

// Each budget is spent by what the rendering does, across all its calls and
// loops; a budget that is nearly spent refuses the next step.
TEST(Budget, RenderingSpendsTheCompileBudget) {
  const char* vars =
      R"({"xs": [1, 2, 3], "s": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})";
  // 40 functions each calling the next twice: 2^41 calls, stopped by the
  // call budget rather than running for days.
  std::string doubling;
  for (int i = 0; i < 40; ++i) {
    const std::string next = "f" + std::to_string(i + 1) + "()";
    doubling += "@define f" + std::to_string(i) + "():\n" +
                (i + 1 < 40 ? "@if " + next + ":\n@end\n@if " + next + ":\n@end\n" : "x\n") +
                "@end\n";
  }
  doubling += "{{ f0() }}";
  const auto spend_calls = [](std::uint64_t left) {
    return [left](CompileBudget& b) {
      for (std::uint64_t i = 0; i < kMaxDefineCalls - left; ++i) ASSERT_TRUE(b.count_define_call());
    };
  };
  EXPECT_EQ(render_with_budget(doubling, vars, spend_calls(1000)),
            "ERROR resource limit exceeded: @define calls exceeded maximum of 1000000 in this "
            "compilation");
  EXPECT_EQ(render_with_budget("@define f():\nF\n@end\n{{ f() }}{{ f() }}", vars, spend_calls(2)),
            "FF");
  EXPECT_EQ(render_with_budget("@define f():\nF\n@end\n{{ f() }}{{ f() }}", vars, spend_calls(1)),
            "ERROR resource limit exceeded: @define calls exceeded maximum of 1000000 in this "
            "compilation");

  // Loops of every rendering count towards one total.
  EXPECT_EQ(render_with_budget("@for x in xs:\n@end\n", vars,
                               [](CompileBudget& b) {
                                 for (std::uint64_t i = 0; i < kMaxTotalLoopIterations - 2; ++i) {
                                   ASSERT_TRUE(b.count_loop_iteration());
                                 }
                               }),
            "ERROR resource limit exceeded: total loop iterations exceeded maximum of 1000000 "
            "across all loops in this compilation");

  // A loop nests its levels in either mode, and a key-value loop counts its
  // iterations: each is refused one level or one iteration past the budget.
  const auto spend_nesting = [](std::size_t left) {
    return [left](CompileBudget& b) { ASSERT_TRUE(b.enter(kMaxNestingLevels - left)); };
  };
  const auto spend_iterations = [](std::uint64_t left) {
    return [left](CompileBudget& b) {
      for (std::uint64_t i = 0; i < kMaxTotalLoopIterations - left; ++i) {
        ASSERT_TRUE(b.count_loop_iteration());
      }
    };
  };
  const std::string nesting_refused =
      "ERROR resource limit exceeded: render nesting exceeds maximum depth of 1536 levels (a "
      "nested block counts 1, a @for 3, a @define call 4, a call in call arguments 2, a module "
      "being compiled 11)";
  const std::string iterations_refused =
      "ERROR resource limit exceeded: total loop iterations exceeded maximum of 1000000 across "
      "all loops in this compilation";
  const char* loop_vars = R"({"xs": [1], "o": {"a": 1, "b": 2}})";
  const struct {
    bool messages;
    const char* source;
    std::function<void(CompileBudget&)> spend;
    std::string expected;
  } spent_by_loops[] = {
      {false, "@for x in xs:\n@end\n", spend_nesting(kLoopNestingLevels), ""},
      {false, "@for x in xs:\n@end\n", spend_nesting(kLoopNestingLevels - 1), nesting_refused},
      {true, "@for x in xs:\n@end\n", spend_nesting(kLoopNestingLevels), "0 messages"},
      {true, "@for x in xs:\n@end\n", spend_nesting(kLoopNestingLevels - 1), nesting_refused},
      {false, "@for k, v in o:\n@end\n", spend_iterations(2), ""},
      {false, "@for k, v in o:\n@end\n", spend_iterations(1), iterations_refused},
  };
  for (const auto& row : spent_by_loops) {
    const std::string outcome = row.messages
                                    ? messages_with_budget(row.source, loop_vars, row.spend)
                                    : render_with_budget(row.source, loop_vars, row.spend);
    EXPECT_EQ(outcome, row.expected) << row.source << (row.messages ? " (messages)" : "");
  }

  // Steps: nodes, calls and arguments.
  const auto spend_steps = [](std::uint64_t left) {
    return [left](CompileBudget& b) { ASSERT_TRUE(b.count_steps(kMaxRenderSteps - left)); };
  };
  EXPECT_EQ(render_with_budget("a{{ s }}b", vars, spend_steps(3)).size(), 52u);
  EXPECT_EQ(render_with_budget("a{{ s }}b", vars, spend_steps(2)),
            "ERROR resource limit exceeded: render steps (nodes, calls and call arguments) "
            "exceeded maximum of 50000000 in this compilation");

  // Bytes processed: copied from text literals (1 + 2), read by builtins
  // (50 + 1 + 2), built by them (100), written by interpolations (3),
  // compared (the weight of a value compared and 50).
  const auto spend_processed = [](std::uint64_t left) {
    return [left](CompileBudget& b) { ASSERT_TRUE(b.process(kMaxProcessedBytes - left)); };
  };
  const std::string replacing = "{{ length(replace(s, \"a\", \"aa\")) }}";
  EXPECT_EQ(
      render_with_budget(replacing, vars, spend_processed(1 + 2 + 50 + 1 + 2 + 100 + 100 + 3)),
      "100");
  EXPECT_EQ(
      render_with_budget(replacing, vars, spend_processed(1 + 2 + 50 + 1 + 2 + 100 + 100 + 2)),
      "ERROR resource limit exceeded: text read and written by builtins, interpolations and "
      "comparisons exceeded maximum of 1073741824 bytes in this compilation");
  EXPECT_EQ(
      render_with_budget("@if s == s:\n@end\n", vars, spend_processed(kCompareValueBytes + 50)),
      "");
  EXPECT_TRUE(
      render_with_budget("@if s == s:\n@end\n", vars, spend_processed(kCompareValueBytes + 49))
          .starts_with("ERROR resource limit exceeded: text read"));

  // Text held: the values computed for a call's arguments live as long as
  // the call; the call's output as long as it is being rendered.
  const auto spend_held = [](std::uint64_t left) {
    return [left](CompileBudget& b) { ASSERT_TRUE(b.hold(kMaxHeldBytes - left)); };
  };
  const std::string arguments =
      "@define f(a, b):\n{{ length(a) }}\n@end\n{{ f(replace(s, \"a\", \"aa\"), "
      "replace(s, \"a\", \"aa\")) }}";
  // 200 bytes of arguments, and the body's text "100\n" before it is trimmed.
  EXPECT_EQ(render_with_budget(arguments, vars, spend_held(200 + 4)), "100");
  EXPECT_EQ(render_with_budget(arguments, vars, spend_held(200 + 3)),
            "ERROR resource limit exceeded: text held at once exceeded maximum of 1073741824 "
            "bytes (outputs, rendered modules and call arguments)");
  EXPECT_EQ(render_with_budget("@for x in xs:\n{{ s }}\n@end\n", vars, spend_held(153)).size(),
            153u);
  EXPECT_TRUE(render_with_budget("@for x in xs:\n{{ s }}\n@end\n", vars, spend_held(152))
                  .starts_with("ERROR resource limit exceeded: text held"));
  // A message is held with its role (100 bytes) until the rendering ends;
  // its body "x\n" only while it renders.
  const std::string role_vars = R"({"r": ")" + std::string(100, 'r') + R"("})";
  const std::string role_message = "@message {{ r }}:\nx\n@end\n";
  EXPECT_EQ(messages_with_budget(role_message, role_vars.c_str(), spend_held(100 + 1)),
            "1 messages");
  EXPECT_EQ(messages_with_budget(role_message, role_vars.c_str(), spend_held(100)),
            "ERROR resource limit exceeded: text held at once exceeded maximum of 1073741824 "
            "bytes (outputs, rendered modules and call arguments)");
}

// What a rendering is charged for work besides its nodes, calls, arguments
// and the bytes its interpolations and builtins read and write: every
// condition operand past an `@if`'s first (so every branch tried), every
// further field of a dot path, long names, the parameters and frames a read
// searches, values and members compared at every depth, text literals
// copied, defaults bound, key-value loops sorted, the text of a call or a
// message rendered anew and the white space trimmed from it.
TEST(Budget, WorkIsChargedAtItsCost) {
  constexpr std::uint64_t kValue = kCompareValueBytes;
  constexpr std::uint64_t kMember = kCompareMemberBytes;
  const std::string long_field(128, 'n');
  const std::string seven_loops = repeat("@for a in one:\n", 7);
  const std::string seven_ends = repeat("@end\n", 7);
  std::string twelve_params;
  for (int i = 0; i < 12; ++i) twelve_params += (i ? ", p" : "p") + std::to_string(i);
  std::string thousand_params;
  for (int i = 0; i < 1000; ++i) thousand_params += (i ? ", p" : "p") + std::to_string(i);
  const struct {
    const char* name;
    bool messages;
    std::string source;
    std::string vars;
    std::uint64_t steps;
    std::uint64_t processed;
  } rows[] = {
      {"an @if's lone condition: the node's step", false, "@if x:\n@end\n", R"({"x": false})", 1,
       0},
      {"each @elseif tried", false, "@if x:\n@elseif x:\n@elseif x:\n@end\n", R"({"x": false})",
       1 + 2, 0},
      {"each operand of a condition", false, "@if x || x || x:\n@end\n", R"({"x": false})", 1 + 3,
       0},
      {"a comparison: its operands, and the values compared", false, "@if x == x:\n@end\n",
       R"({"x": false})", 1 + 2, kValue},
      {"equal objects: every member at every depth", false, "@if a == b:\n@end\n",
       R"({"a": {"p": {"q": {"r": 1}}}, "b": {"p": {"q": {"r": 1}}}})", 1 + 2,
       3 * (kValue + kMember + 1) + kValue},
      {"a text literal copied, then compared", false, "@if s == \"abcdef\":\n@end\n",
       R"({"s": "abcdef"})", 1 + 2, 6 + kValue + 6},
      {"each field of a path past the first", false, "{{ o.a.a.a.a }}",
       R"({"o": {"a": {"a": {"a": {"a": ""}}}}})", 1 + 3, 0},
      {"a long field name", false, "{{ o." + long_field + " }}",
       R"({"o": {")" + long_field + R"(": ""}})", 1 + 2, 0},
      {"a name of 63 bytes", false, "{{ " + std::string(63, 'n') + " }}",
       R"({")" + std::string(63, 'n') + R"(": ""})", 1, 0},
      {"a name of 64 bytes", false, "{{ " + std::string(64, 'n') + " }}",
       R"({")" + std::string(64, 'n') + R"(": ""})", 1 + 1, 0},
      // 7 loop nodes and 2 nodes at the bottom; the iterables are read
      // under 1 to 7 frames (a step at 4 frames and more); the innermost
      // loop's variable is read in place, a global under 8 frames.
      {"a read under the innermost loop's frame", false, seven_loops + "{{ a }}\n" + seven_ends,
       R"({"one": [1], "g": 2})", 9 + 4, 1},
      {"a read searching 8 frames", false, seven_loops + "{{ g }}\n" + seven_ends,
       R"({"one": [1], "g": 2})", 9 + 4 + 2, 1},
      // A builtin's name is searched for as a function in every frame, by
      // the interpolation and again by the call; then the argument and the
      // builtin itself.
      {"a builtin called under 8 frames", false, seven_loops + "{{ length(\"\") }}\n" + seven_ends,
       R"({"one": [1]})", 9 + 4 + 2 * 2 + 1 + 1, 1},
      // The @define node and the call, its 12 arguments and the 2 nodes of
      // its body; the last parameter found after 11 others. The body's text
      // "1\n" is rendered, and 3 bytes of it scanned by the trim ("1" from
      // the start, "\n1" from the end); "1" written twice.
      {"the parameters a read searches", false,
       "@define f(" + twelve_params + "):\n{{ p11 }}\n@end\n{{ f(" + repeat("1, ", 11) + "1) }}",
       "{}", 2 + 12 + 2 + 2, 1 + (2 + 2 * 3) + 1},
      // A global read after the 1000 parameters given, and the 2 frames.
      {"a global read after 1000 parameters", false,
       "@define f(" + thousand_params + "):\n{{ g }}\n@end\n{{ f(" + repeat("1, ", 999) + "1) }}",
       R"({"g": 2})", 2 + 1000 + 2 + 250, 1 + (2 + 2 * 3) + 1},
      {"defaults bound, a text default copied", false,
       "@define f(a = \"xyz\", b = 1):\n@end\n{{ f() }}", "{}", 2 + 2, 3},
      // The @define and @if nodes, the condition's operand (a call, so not
      // read in place) and the body's node.
      {"a call's text thrown away by a condition", false,
       "@define f():\nabc\n@end\n@if f():\n@end\n", "{}", 2 + 1 + 1, 4 + 2 * 3},
      // White space that is not ASCII (U+3000, 3 bytes): 11 bytes rendered,
      // 12 scanned (7 from the start, 5 from the end), "x" written.
      {"a call's text in wide spaces", false, "@define f():\n\u3000\u3000x\u3000\n@end\n{{ f() }}",
       "{}", 2 + 1, 11 + 2 * 12 + 1},
      {"a key-value loop's keys sorted and copied", false, "@for k, v in o:\n@end\n",
       R"({"o": {"ab": 1, "c": 2}})", 1, (3 + kSortEntryBytes * 2) * 2 + 3},
      {"an array's text form", false, "{{ xs }}", R"({"xs": [1, 2]})", 1, kFormattedByteBytes * 4},
      // The role's text copied and scanned ("u" from the start, "r" from the
      // end); the body rendered, and 7 bytes of it scanned ("  h", "\n  i");
      // the role copied into the message kept.
      {"a message's body", true, "@message user:\n  hi  \n@end\n", "{}", 1 + 1,
       4 + 2 * 2 + 7 + 2 * 7 + 4},
      // A role of 6 bytes, 7 of them scanned (" \t u", "\n u"), copied into
      // the message; the body "x\n" rendered and 3 bytes of it scanned.
      {"a message's role", true, "@message {{ r }}:\nx\n@end\n", R"({"r": " \t u \n"})", 1 + 1,
       2 * 7 + (2 + 2 * 3) + 6},
      // Two messages as above with the role "a" copied (14 each), and the 5
      // bytes of white space between them scanned.
      {"the blank lines between messages", true,
       "@message a:\nx\n@end\n \n\t\n\n@message b:\ny\n@end\n", "{}", 3 + 2, 2 * 14 + 2 * 5},
  };
  for (const auto& row : rows) {
    Template t(row.source, row.vars);
    CompileBudget budget;
    if (row.messages) {
      ASSERT_TRUE(t.messages(budget)) << row.name;
    } else {
      ASSERT_TRUE(t.render(budget)) << row.name;
    }
    EXPECT_EQ(budget.render_steps(), row.steps) << row.name;
    EXPECT_EQ(budget.processed_bytes(), row.processed) << row.name;
  }

  // A qualified call's name of 128 bytes, searched for in its module: the
  // interpolation's step and 2 more.
  const std::string long_name(128, 'f');
  Template qualified("{{ m." + long_name + "() }}");
  auto ns = std::make_shared<ModuleNamespace>();
  ns->functions.emplace(long_name, std::make_shared<FunctionDef>());
  qualified.scope().define_module("m", ns);
  CompileBudget budget;
  ASSERT_TRUE(qualified.render(budget));
  EXPECT_EQ(budget.render_steps(), 1u + 2u);
}

// The renderer's one trim cuts what `trim_white_space` cuts, and charges 2
// bytes for every byte it scans: the white space and the byte that stops
// it at each end. Long texts are scanned in chunks, which a character of
// several bytes may straddle.
TEST(Trim, CutsTheWhiteSpaceAndChargesEveryByteScanned) {
  const std::string spaces(70000, ' ');
  const std::string straddling =
      std::string(65535, ' ') + "\u3000x\u3000" + std::string(65534, ' ');
  const struct {
    const char* name;
    std::string text;
    std::string kept;
    std::uint64_t charged;
  } rows[] = {
      {"empty", "", "", 0},
      {"one letter, read from each end", "x", "x", 2 * 2},
      {"ASCII white space", "  a b \n", "a b", 2 * (3 + 3)},
      {"blank", " \t\n\r\v\f", "", 2 * 6},
      {"wide spaces", "\u3000x\u00a0", "x", 2 * (4 + 3)},
      {"a blank line separator", "\u2028", "", 2 * 3},
      {"a stray continuation byte", "\x80 ", "\x80", 2 * (1 + 2)},
      {"a cut character", "\xe3\x80 ", "\xe3\x80", 2 * (1 + 2)},
      {"long white space", spaces + "x" + spaces, "x", 2 * 140002},
      {"chunks straddling wide spaces", straddling, "x", 2 * (65539 + 65538)},
      {"a long blank", spaces + "\u3000" + spaces, "", 2 * 140003},
  };
  for (const auto& row : rows) {
    CompileBudget budget;
    std::string_view kept = "unset";
    ASSERT_TRUE(trim_charged(budget, row.text, kept)) << row.name;
    EXPECT_EQ(kept, row.kept) << row.name;
    EXPECT_EQ(kept, trim_white_space(row.text)) << row.name;
    if (!kept.empty()) {
      EXPECT_EQ(kept.data(), trim_white_space(row.text).data()) << row.name;
    }
    EXPECT_EQ(budget.processed_bytes(), row.charged) << row.name;
  }
}

// A long scan is charged as it goes: it stops at the chunk that the budget
// no longer pays for, the chunks before it charged.
TEST(Trim, StopsWhereTheBudgetRunsOut) {
  const std::string blank(10 * kTrimChunkBytes, ' ');
  CompileBudget budget;
  const std::uint64_t left = 3 * 2 * kTrimChunkBytes + 1;
  ASSERT_TRUE(budget.process(kMaxProcessedBytes - left));
  std::string_view kept = "unset";
  EXPECT_FALSE(trim_charged(budget, blank, kept));
  EXPECT_EQ(kept, "unset");
  EXPECT_EQ(budget.processed_bytes(), kMaxProcessedBytes - 1);
  EXPECT_EQ(core_error_message(budget.exceeded_error()),
            "resource limit exceeded: text read and written by builtins, interpolations and "
            "comparisons exceeded maximum of 1073741824 bytes in this compilation");
}

TEST(Limits, LoopItemsAndTotalIterations) {
  Template t("@for x in xs:\n@end\n");
  t.scope().set_var("xs", Value::array(ValueArray(kMaxLoopItems, Value::null())));
  EXPECT_TRUE(t.render().has_value());
  t.scope().set_var("xs", Value::array(ValueArray(kMaxLoopItems + 1, Value::null())));
  auto over = t.render();
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(core_error_message(over.error()),
            "resource limit exceeded: array has 100001 elements, exceeding maximum loop iteration "
            "limit of 100000");

  Template nested("@for a in outer:\n@for b in inner:\n@end\n@end\n");
  nested.scope().set_var("inner", Value::array(ValueArray(1000, Value::null())));
  nested.scope().set_var("outer", Value::array(ValueArray(999, Value::null())));
  EXPECT_TRUE(nested.render().has_value());
  nested.scope().set_var("outer", Value::array(ValueArray(1000, Value::null())));
  auto total = nested.render();
  ASSERT_FALSE(total.has_value());
  EXPECT_EQ(core_error_message(total.error()),
            "resource limit exceeded: total loop iterations exceeded maximum of 1000000 across all "
            "loops in this "
            "compilation");

  // Key-value loops count towards the same total.
  ValueObject keys;
  for (int i = 0; i < 1000; ++i) keys.emplace(std::to_string(i), Value::null());
  Template by_key("@for a, b in o:\n@for c, d in o:\n@end\n@end\n");
  by_key.scope().set_var("o", Value::object(std::move(keys)));
  auto keyed = by_key.render();
  ASSERT_FALSE(keyed.has_value());
  EXPECT_EQ(core_error_message(keyed.error()), core_error_message(total.error()));
}

std::vector<RawMapping> segments(Template& t) {
  auto rendered = t.render_with_map();
  EXPECT_TRUE(rendered.has_value());
  return rendered ? rendered->builder.mappings : std::vector<RawMapping>{};
}

TEST(SourceMapSegments, TextEscapeAndInterpolation) {
  Template t("a\\{{b{{ x }}");
  t.scope().set_var("x", Value::string("XY"));
  const std::vector<RawMapping> expected = {{0, 0, 0, 1}, {1, 0, 1, 3}, {3, 0, 4, 1}, {4, 0, 5, 1}};
  EXPECT_EQ(segments(t), expected);
}

TEST(SourceMapSegments, DefineCallKeepsOnlyItsTrimmedText) {
  // The body "  {{ x }}\n" keeps the interpolation's segment, moved back to the call.
  Template t("@define f():\n  {{ x }}\n@end\nA{{ f() }}B");
  t.scope().set_var("x", Value::string("v"));
  auto rendered = t.render_with_map();
  ASSERT_TRUE(rendered.has_value());
  EXPECT_EQ(rendered->text, "AvB");
  const std::vector<RawMapping> expected = {{0, 0, 28, 1}, {1, 0, 15, 1}, {2, 0, 38, 1}};
  EXPECT_EQ(rendered->builder.mappings, expected);
}

TEST(SourceMapSegments, ConditionsAndLoops) {
  // A false @if records nothing; each loop iteration records at its own offset.
  Template skipped("a\n@if x:\nb\n@end\nc", R"({"x": false})");
  EXPECT_EQ(segments(skipped), (std::vector<RawMapping>{{0, 0, 0, 2}, {2, 0, 16, 1}}));
  Template loop("@for x in xs:\n{{ x }};\n@end\n", R"({"xs": ["a", "bb"]})");
  EXPECT_EQ(segments(loop),
            (std::vector<RawMapping>{{0, 0, 14, 1}, {1, 0, 21, 2}, {3, 0, 14, 1}, {5, 0, 21, 2}}));
}

TEST(SourceMapSegments, LeadingWhiteSpaceDropsASingleTextSegment) {
  Template t("@define f():\n  hi\n@end\nA{{ f() }}");
  auto rendered = t.render_with_map();
  ASSERT_TRUE(rendered.has_value());
  EXPECT_EQ(rendered->text, "Ahi");
  EXPECT_EQ(rendered->builder.mappings, (std::vector<RawMapping>{{0, 0, 23, 1}}));
}

TEST(SourceMapSegments, CallInsideADefineArgumentRecordsNothing) {
  // g's text reaches the output only through f's body, which maps it; f's
  // own segments start where f's text does.
  Template t("@define g():\nG\n@end\n@define f(a):\n[{{ a }}]\n@end\nA{{ f(g()) }}");
  auto rendered = t.render_with_map();
  ASSERT_TRUE(rendered.has_value());
  EXPECT_EQ(rendered->text, "A[G]");
  const std::vector<RawMapping> expected = {
      {0, 0, 49, 1}, {1, 0, 34, 1}, {2, 0, 35, 1}, {3, 0, 42, 2}};
  EXPECT_EQ(rendered->builder.mappings, expected);
}

TEST(SourceMapSegments, IncludeCopiesTheImportedSegments) {
  Template t("ab\n@include m\n@include m\n");
  t.scope().define_module("m", mapped_module());
  auto rendered = t.render_with_map();
  ASSERT_TRUE(rendered.has_value());
  EXPECT_EQ(rendered->text, "ab\nPQPQ");
  const std::vector<RawMapping> expected = {
      {0, 0, 0, 3}, {3, 1, 2, 1}, {4, 1, 3, 1}, {5, 1, 2, 1}, {6, 1, 3, 1}};
  EXPECT_EQ(rendered->builder.mappings, expected);
  // The imported source is added once, however many @includes write it.
  EXPECT_EQ(rendered->builder.sources, (std::vector<std::string>{std::string(kName), "lib.kym"}));

  Template full("@include m\n");
  full.scope().define_module("m", mapped_module());
  MapBuilder builder{std::string(kName), std::string(kName), full.source()};
  builder.mappings.resize(kMaxSourceMapSegments);
  auto capped =
      evaluate_with_map_fresh(full.body(), full.scope(), full.warnings, std::move(builder));
  ASSERT_TRUE(capped.has_value());
  EXPECT_TRUE(capped->builder.overflow);
  EXPECT_EQ(capped->builder.mappings.size(), kMaxSourceMapSegments);
}

TEST(SourceMapSegments, IncludeInAConditionCallRecordsNothing) {
  Template t("@define f():\n@include m\n@end\n@if f():\nX\n@end\n");
  t.scope().define_module("m", mapped_module());
  auto rendered = t.render_with_map();
  ASSERT_TRUE(rendered.has_value());
  EXPECT_EQ(rendered->text, "X\n");
  EXPECT_EQ(rendered->builder.mappings, (std::vector<RawMapping>{{0, 0, 38, 2}}));
  EXPECT_EQ(rendered->builder.sources.size(), 1u);
}

TEST(SourceMapSegments, ErrorsPointIntoTheBuildersSource) {
  Template t("x\n@if 1 == \"1\":\n@end\n");
  auto failed = evaluate_with_map_fresh(t.body(), t.scope(), t.warnings,
                                        MapBuilder("key", "shown.kym", t.source()));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(describe(failed.error()), "type mismatch: cannot compare number with string @2+13");
  ASSERT_TRUE(failed.error().source);
  EXPECT_EQ(failed.error().source->name, "shown.kym");
}

TEST(SourceMapSegments, CallsInConditionsRecordNothing) {
  Template t("@define f():\nyes\n@end\n@if f():\n{{ x }}\n@end\n");
  t.scope().set_var("x", Value::string("v"));
  auto rendered = t.render_with_map();
  ASSERT_TRUE(rendered.has_value());
  EXPECT_EQ(rendered->text, "v\n");
  const std::vector<RawMapping> expected = {{0, 0, 31, 1}, {1, 0, 38, 1}};
  EXPECT_EQ(rendered->builder.mappings, expected);
}

}  // namespace
}  // namespace kym
