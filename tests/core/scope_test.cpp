// Scopes, frames and function records.
#include "core/scope.h"

#include <string>

#include <gtest/gtest.h>

namespace kym {
namespace {

double var_number(const Scope& scope, std::string_view name) {
  const Value* value = scope.lookup_var(name);
  return value ? value->as_number() : -1;
}

TEST(Scope, ShadowingAndPop) {
  Scope scope;
  scope.set_var("x", Value::number(1));
  scope.push_frame();
  scope.set_var("x", Value::number(2));
  EXPECT_EQ(var_number(scope, "x"), 2);
  ASSERT_TRUE(scope.pop_frame());
  EXPECT_EQ(var_number(scope, "x"), 1);
  EXPECT_EQ(scope.lookup_var("y"), nullptr);
}

TEST(Scope, RebindingReplacesOnlyTheInnermostFrame) {
  Scope scope;
  scope.set_var("x", Value::number(1));
  scope.push_frame();
  scope.set_var("x", Value::number(2));
  scope.set_var("x", Value::number(3));
  EXPECT_EQ(var_number(scope, "x"), 3);
  EXPECT_EQ(scope.frames()[0].variables.at("x").as_number(), 1);
  EXPECT_EQ(scope.frames()[1].variables.size(), 1u);
}

TEST(Scope, ThreeIndependentMaps) {
  Scope scope;
  scope.set_var("x", Value::string("var"));
  ModuleNamespace ns;
  ns.prompt = "module text";
  scope.define_module("x", std::move(ns));
  scope.define_function("x", std::make_shared<const FunctionDef>());
  ASSERT_NE(scope.lookup_var("x"), nullptr);
  EXPECT_EQ(scope.lookup_var("x")->as_string(), "var");
  ASSERT_NE(scope.lookup_module("x"), nullptr);
  EXPECT_EQ(scope.lookup_module("x")->prompt, "module text");
  EXPECT_NE(scope.lookup_function("x"), nullptr);
  EXPECT_EQ(scope.lookup_module("y"), nullptr);
  EXPECT_EQ(scope.lookup_function("y"), nullptr);
}

TEST(Scope, GlobalFrameIsNeverPopped) {
  Scope scope;
  scope.set_var("x", Value::number(1));
  const Result<void> popped = scope.pop_frame();
  ASSERT_FALSE(popped);
  EXPECT_EQ(popped.error().kind, CoreError::Syntax);
  EXPECT_FALSE(popped.error().span);
  EXPECT_EQ(core_error_message(popped.error()),
            "syntax error: internal error: cannot pop the global scope frame — this is a compiler "
            "bug, please report it");
  EXPECT_EQ(scope.depth(), 1u);
  EXPECT_EQ(var_number(scope, "x"), 1);
}

TEST(Scope, WritingToAScopeWithoutFramesIsAFault) {
  Scope scope;
  Scope moved = std::move(scope);
  // A moved-from scope is the only way to reach an empty frame list.
  if (scope.depth() == 0) {  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(scope.lookup_var("x"), nullptr);
    EXPECT_THROW(scope.set_var("x", Value::null()), InternalFault);
    EXPECT_THROW(scope.define_module("m", ModuleNamespace{}), InternalFault);
  }
  EXPECT_EQ(moved.depth(), 1u);
}

TEST(Scope, FramePushPopsOnEveryPath) {
  Scope scope;
  {
    FramePush frame(scope);
    scope.set_var("loop", Value::number(1));
    EXPECT_EQ(scope.depth(), 2u);
  }
  EXPECT_EQ(scope.depth(), 1u);
  EXPECT_EQ(scope.lookup_var("loop"), nullptr);
  FramePush frame(scope);
  EXPECT_TRUE(frame.pop());
  EXPECT_TRUE(frame.pop());  // a second pop does nothing
  EXPECT_EQ(scope.depth(), 1u);
}

TEST(Scope, CaptureTakesInnerBindingsOverOuter) {
  Scope scope;
  scope.set_var("a", Value::number(1));
  scope.set_var("b", Value::number(1));
  scope.push_frame();
  scope.set_var("b", Value::number(2));
  const CapturedNames captured = capture_bindings(scope);
  EXPECT_EQ(captured.variables.at("a").as_number(), 1);
  EXPECT_EQ(captured.variables.at("b").as_number(), 2);
  EXPECT_TRUE(captured.functions.empty());
}

TEST(Scope, NamespaceCopiesShareFunctionsAndSourceMap) {
  auto function = std::make_shared<const FunctionDef>();
  ModuleNamespace ns;
  ns.functions.emplace("f", function);
  ns.source_map = std::make_shared<const ImportedSourceMap>();
  const ModuleNamespace copy = ns;
  EXPECT_EQ(copy.functions.at("f").get(), function.get());
  EXPECT_EQ(copy.source_map.get(), ns.source_map.get());
}

// The n-th `@define` of a module captures the n-1 before it as shared
// references: 200 functions, each calling the previous one, make 200 records,
// and a call chain through all of them binds captures without copying bodies.
TEST(Scope, ManyDefinesStayLinear) {
  constexpr int kCount = 200;
  Scope scope;
  scope.set_var("greeting", Value::string("hi"));
  const FunctionOrigin origin{std::make_shared<const std::string>("m"),
                              std::make_shared<const std::string>("m.kym"),
                              std::make_shared<const std::string>("source")};
  std::vector<SharedFunction> defined;
  for (int i = 0; i < kCount; ++i) {
    CapturedNames captured = capture_bindings(scope);
    NodeList body;
    if (i > 0) {
      body.push_back(Node{Node::Interpolation{Expr{Expr::Call{"f" + std::to_string(i - 1), {}}}, 0, 0}});
    }
    auto function = std::make_shared<const FunctionDef>(FunctionDef{
        {}, std::move(body), std::move(captured.modules), std::move(captured.functions),
        std::move(captured.variables), origin});
    scope.define_function("f" + std::to_string(i), function);
    defined.push_back(function);
  }
  const FunctionDef& last = *defined.back();
  EXPECT_EQ(last.functions.size(), static_cast<std::size_t>(kCount - 1));
  EXPECT_EQ(last.functions.at("f0").get(), defined.front().get());
  EXPECT_EQ(last.origin->source.get(), defined.front()->origin->source.get());
  // Each record is held by the scope, the list above and every later capture.
  EXPECT_EQ(defined.front().use_count(), 2 + (kCount - 1));

  // Walk the chain as calls would: each frame binds the callee's captures.
  std::vector<std::unique_ptr<FramePush>> frames;
  SharedFunction current = defined.back();
  for (int i = kCount - 1; i > 0; --i) {
    frames.push_back(std::make_unique<FramePush>(scope));
    for (const auto& [name, fn] : current->functions) scope.define_function(name, fn);
    for (const auto& [name, value] : current->variables) scope.set_var(name, value);
    const SharedFunction* callee = scope.lookup_function("f" + std::to_string(i - 1));
    ASSERT_NE(callee, nullptr);
    current = *callee;
  }
  EXPECT_EQ(current.get(), defined.front().get());
  EXPECT_EQ(scope.lookup_var("greeting")->as_string(), "hi");
  frames.clear();
  EXPECT_EQ(scope.depth(), 1u);
}

}  // namespace
}  // namespace kym
