// Scopes, frames and function records.
#include "core/scope.h"

#include <string>
#include <vector>

#include "tests/core/thread_stack.h"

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

// A binding by reference reads the caller's value where it lies, and mixes
// with copied bindings of the same frame as rebinding does: the last wins.
TEST(Scope, BorrowedBindingsActLikeCopies) {
  const Value one = Value::number(1);
  const Value two = Value::number(2);
  const std::string long_name = "a_parameter_name_longer_than_inline";
  Scope scope;
  scope.bind_var("g", one);  // the global frame copies
  scope.push_frame();
  scope.bind_var(long_name, one);
  scope.bind_var("x", one);
  EXPECT_EQ(scope.lookup_var(long_name), &one);
  EXPECT_EQ(scope.frames()[1].variables.size(), 0u);
  scope.bind_var("x", two);
  EXPECT_EQ(scope.lookup_var("x"), &two);
  scope.set_var("x", Value::number(3));
  EXPECT_EQ(var_number(scope, "x"), 3);
  scope.bind_var("x", two);
  EXPECT_EQ(var_number(scope, "x"), 2);
  EXPECT_NE(scope.lookup_var("x"), &two);  // bound where it was copied before

  // Captures and copies of the scope hold their own values.
  const CapturedNames captured = capture_bindings(scope);
  Scope copy(scope);
  ASSERT_TRUE(scope.pop_frame());
  EXPECT_EQ(var_number(scope, "g"), 1);
  EXPECT_EQ(scope.lookup_var(long_name), nullptr);
  for (const Value* seen : {captured.find_var(long_name), copy.lookup_var(long_name)}) {
    ASSERT_NE(seen, nullptr);
    EXPECT_NE(seen, &one);
    EXPECT_EQ(seen->as_number(), 1);
  }
  EXPECT_EQ(var_number(copy, "x"), 2);
}

// Names of every length up to 20 bound by reference: each is found only by
// itself, never by a name differing in one byte, wherever that byte lies.
TEST(Scope, BorrowedNamesMatchWholly) {
  const std::string letters = "abcdefghijklmnopqrst";
  std::vector<Value> values;
  for (std::size_t size = 1; size <= letters.size(); ++size) values.push_back(Value::number(size));
  Scope scope;
  scope.push_frame();
  for (std::size_t size = 1; size <= letters.size(); ++size) {
    scope.bind_var(std::string_view(letters).substr(0, size), values[size - 1]);
  }
  for (std::size_t size = 1; size <= letters.size(); ++size) {
    std::string name = letters.substr(0, size);
    EXPECT_EQ(scope.lookup_var(name), &values[size - 1]) << name;
    for (std::size_t at = 0; at < size; ++at) {
      std::string other = name;
      other[at] = 'Z';
      EXPECT_EQ(scope.lookup_var(other), nullptr) << other;
    }
  }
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

// Popped frames keep their storage for the next push; nothing bound in them
// may survive into it.
TEST(Scope, ReusedFramesStartEmpty) {
  Scope scope;
  scope.set_var("global", Value::number(1));
  for (int round = 0; round < 3; ++round) {
    FramePush outer(scope);
    EXPECT_EQ(scope.lookup_var("inner"), nullptr) << round;
    EXPECT_EQ(scope.lookup_function("f"), nullptr) << round;
    EXPECT_EQ(scope.lookup_module("m"), nullptr) << round;
    scope.set_var("outer", Value::number(round));
    {
      FramePush inner(scope);
      EXPECT_EQ(scope.lookup_var("inner"), nullptr) << round;
      for (int i = 0; i < 20; ++i) scope.set_var("v" + std::to_string(i), Value::number(i));
      scope.set_var("inner", Value::string("x"));
      scope.define_function("f", std::make_shared<const FunctionDef>());
      scope.define_module("m", ModuleNamespace{});
      EXPECT_EQ(var_number(scope, "v19"), 19);
      EXPECT_EQ(var_number(scope, "outer"), round);
    }
    EXPECT_EQ(scope.lookup_var("v3"), nullptr) << round;
    EXPECT_EQ(var_number(scope, "global"), 1);
  }
  EXPECT_EQ(scope.depth(), 1u);
  EXPECT_EQ(scope.frames().size(), 1u);
}

// A frame holding many bindings (a global frame with many variables) finds
// each one and keeps replacing in place.
TEST(Scope, ManyBindingsInOneFrame) {
  Scope scope;
  for (int i = 0; i < 500; ++i) scope.set_var("name" + std::to_string(i), Value::number(i));
  for (int i = 0; i < 500; i += 7) scope.set_var("name" + std::to_string(i), Value::number(-i));
  EXPECT_EQ(scope.frames()[0].variables.size(), 500u);
  for (int i = 0; i < 500; ++i) {
    EXPECT_EQ(var_number(scope, "name" + std::to_string(i)), i % 7 == 0 ? -i : i) << i;
  }
  EXPECT_EQ(scope.lookup_var("name500"), nullptr);
}

// A call frame sees its function's captured names behind its own bindings
// and in front of the caller's frames, as if the captures had been bound
// into it first.
TEST(Scope, CallFrameSeesCapturesBehindItsOwnBindings) {
  auto helper = std::make_shared<const FunctionDef>();
  auto shadowed = std::make_shared<const FunctionDef>();
  auto module =
      std::make_shared<const ModuleNamespace>(ModuleNamespace{"captured text", {}, {}, false});
  auto frames = std::make_shared<CapturedFrames>();
  frames->variables.emplace("param", Value::string("captured"));
  frames->variables.emplace("only_captured", Value::string("captured"));
  frames->variables.emplace("shared", Value::string("captured"));
  frames->functions.emplace("helper", helper);
  frames->modules.emplace("m", module);
  FunctionDef function;
  function.captured.frames = frames;

  Scope scope;
  scope.set_var("shared", Value::string("global"));
  scope.set_var("caller_only", Value::string("global"));
  scope.define_function("helper", shadowed);
  FramePush loop(scope);
  scope.set_var("row", Value::string("caller"));
  {
    FramePush call(scope, function);
    scope.set_var("param", Value::string("argument"));
    EXPECT_EQ(scope.lookup_var("param")->as_string(), "argument");
    EXPECT_EQ(scope.lookup_var("only_captured")->as_string(), "captured");
    EXPECT_EQ(scope.lookup_var("shared")->as_string(), "captured");
    EXPECT_EQ(scope.lookup_var("row")->as_string(), "caller");
    EXPECT_EQ(scope.lookup_var("caller_only")->as_string(), "global");
    EXPECT_EQ(scope.lookup_var("missing"), nullptr);
    EXPECT_EQ(scope.lookup_function("helper")->get(), helper.get());
    EXPECT_EQ(scope.lookup_module("m")->prompt, "captured text");

    // What a `@define` made inside the call would capture: the call frame's
    // captured names, then its own bindings over them.
    const CapturedNames captured = capture_bindings(scope);
    EXPECT_EQ(captured.all_variables().at("param").as_string(), "argument");
    EXPECT_EQ(captured.all_variables().at("shared").as_string(), "captured");
    EXPECT_EQ(captured.all_variables().at("row").as_string(), "caller");
    EXPECT_EQ(captured.all_variables().at("caller_only").as_string(), "global");
    EXPECT_EQ(captured.all_functions().at("helper").get(), helper.get());
    EXPECT_EQ(captured.all_modules().at("m").get(), module.get());
    {
      // A frame pushed inside the call (a loop in the body) hides nothing.
      FramePush nested(scope);
      EXPECT_EQ(scope.lookup_var("only_captured")->as_string(), "captured");
    }
  }
  // The captures leave with the call frame, also from its reused storage.
  EXPECT_EQ(scope.lookup_var("only_captured"), nullptr);
  EXPECT_EQ(scope.lookup_var("shared")->as_string(), "global");
  EXPECT_EQ(scope.lookup_function("helper")->get(), shadowed.get());
  FramePush plain(scope);
  EXPECT_EQ(scope.lookup_var("only_captured"), nullptr);
  EXPECT_EQ(scope.lookup_module("m"), nullptr);
}

TEST(Scope, CopiesAndMovesKeepTheFrames) {
  Scope scope;
  scope.set_var("x", Value::number(1));
  scope.push_frame();
  scope.set_var("y", Value::number(2));
  const Scope copy = scope;
  EXPECT_EQ(copy.depth(), 2u);
  EXPECT_EQ(var_number(copy, "y"), 2);
  Scope assigned;
  assigned = copy;
  EXPECT_EQ(var_number(assigned, "x"), 1);
  Scope moved(std::move(scope));
  EXPECT_EQ(moved.depth(), 2u);
  EXPECT_EQ(var_number(moved, "y"), 2);
  Scope move_assigned;
  move_assigned = std::move(moved);
  EXPECT_EQ(move_assigned.depth(), 2u);
  EXPECT_EQ(var_number(move_assigned, "x"), 1);
  ASSERT_TRUE(move_assigned.pop_frame());
  EXPECT_EQ(move_assigned.lookup_var("y"), nullptr);
}

TEST(Scope, CaptureTakesInnerBindingsOverOuter) {
  Scope scope;
  scope.set_var("a", Value::number(1));
  scope.set_var("b", Value::number(1));
  scope.push_frame();
  scope.set_var("b", Value::number(2));
  const CapturedNames captured = capture_bindings(scope);
  EXPECT_EQ(captured.find_var("a")->as_number(), 1);
  EXPECT_EQ(captured.find_var("b")->as_number(), 2);
  EXPECT_EQ(captured.all_variables().size(), 2u);
  EXPECT_TRUE(captured.all_functions().empty());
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

// A namespace may share its function map with others (every alias of one
// module does); adding to one never shows in another.
TEST(Scope, NamespaceFunctionsCopyBeforeAdding) {
  auto f = std::make_shared<const FunctionDef>();
  auto g = std::make_shared<const FunctionDef>();
  auto shared = std::make_shared<FunctionTable>();
  shared->emplace("f", f);
  ModuleNamespace first;
  first.functions = NamespaceFunctions(shared);
  ModuleNamespace second = first;
  EXPECT_TRUE(second.functions.emplace("g", g));
  EXPECT_FALSE(second.functions.emplace("f", g));
  ModuleNamespace third = second;
  EXPECT_TRUE(third.functions.emplace("h", g));
  EXPECT_EQ(shared->size(), 1u);
  EXPECT_EQ(first.functions.size(), 1u);
  EXPECT_EQ(second.functions.size(), 2u);
  EXPECT_EQ(third.functions.size(), 3u);
  EXPECT_EQ(second.functions.at("f").get(), f.get());
  EXPECT_EQ(first.functions.find("g"), first.functions.end());
  EXPECT_TRUE(ModuleNamespace{}.functions.empty());
}

// The n-th `@define` of a module captures the n-1 before it through the
// module's binding log: 200 functions, each calling the previous one, share
// the log (no copy per function of what came before), and each sees exactly
// the names bound above it.
TEST(Scope, ManyDefinesStayLinear) {
  constexpr int kCount = 200;
  Scope scope;
  scope.set_var("greeting", Value::string("hi"));
  const FunctionOrigin origin{std::make_shared<const std::string>("m"),
                              std::make_shared<const std::string>("m.kym"),
                              std::make_shared<const std::string>("source")};
  std::vector<SharedFunction> defined;
  for (int i = 0; i < kCount; ++i) {
    NodeList body;
    if (i > 0) {
      body.push_back(
          Node{Node::Interpolation{Expr{Expr::Call{"f" + std::to_string(i - 1), {}}}, 0, 0}});
    }
    auto function = std::make_shared<const FunctionDef>(
        FunctionDef{{}, std::move(body), capture_bindings(scope), origin});
    scope.define_function("f" + std::to_string(i), function);
    defined.push_back(function);
  }
  const FunctionDef& last = *defined.back();
  const FunctionDef& before_last = *defined[kCount - 2];
  // 200 bindings (greeting and f0 ... f198), one record each, in one index.
  EXPECT_EQ(last.captured.count, static_cast<std::uint32_t>(kCount));
  EXPECT_EQ(last.captured.index.get(), before_last.captured.index.get());
  EXPECT_EQ(last.captured.newest->previous.get(), before_last.captured.newest.get());
  EXPECT_EQ(last.captured.frames, nullptr);
  EXPECT_EQ(last.captured.all_functions().size(), static_cast<std::size_t>(kCount - 1));
  EXPECT_EQ(last.captured.find_function("f0")->get(), defined.front().get());
  EXPECT_EQ(defined.front()->captured.find_function("f1"), nullptr);
  EXPECT_EQ(last.captured.find_function(std::string("f") + std::to_string(kCount - 1)), nullptr);
  EXPECT_EQ(last.origin->source.get(), defined.front()->origin->source.get());
  // Each record is held by the list above and by its binding's record in
  // the log, which holds the global frame's bindings once a define captured.
  EXPECT_EQ(defined.front().use_count(), 2);
  EXPECT_TRUE(scope.frames()[0].functions.empty());

  // Walk the chain as calls would: each call frame sees the callee's captures.
  std::vector<std::unique_ptr<FramePush>> frames;
  SharedFunction current = defined.back();
  for (int i = kCount - 1; i > 0; --i) {
    frames.push_back(std::make_unique<FramePush>(scope, *current));
    const SharedFunction* callee = scope.lookup_function("f" + std::to_string(i - 1));
    ASSERT_NE(callee, nullptr);
    current = *callee;
  }
  EXPECT_EQ(current.get(), defined.front().get());
  EXPECT_EQ(scope.lookup_var("greeting")->as_string(), "hi");
  frames.clear();
  EXPECT_EQ(scope.depth(), 1u);
}

// A name bound again after a capture joins the log: the earlier capture
// keeps what it saw, the later one sees the new binding; a copy of the scope
// binds on its own.
TEST(Scope, CapturesKeepWhatWasBoundWhenTheyWereTaken) {
  Scope scope;
  scope.set_var("x", Value::number(1));
  const CapturedNames before = capture_bindings(scope);
  scope.set_var("x", Value::number(2));
  scope.define_function("g", std::make_shared<const FunctionDef>());
  scope.define_module("m", ModuleNamespace{});
  const CapturedNames after = capture_bindings(scope);
  EXPECT_EQ(before.find_var("x")->as_number(), 1);
  EXPECT_EQ(before.find_function("g"), nullptr);
  EXPECT_EQ(before.find_module("m"), nullptr);
  EXPECT_EQ(after.find_var("x")->as_number(), 2);
  EXPECT_NE(after.find_function("g"), nullptr);
  EXPECT_NE(after.find_module("m"), nullptr);
  EXPECT_EQ(after.all_variables().size(), 1u);

  Scope copy = scope;
  copy.set_var("x", Value::number(3));
  EXPECT_EQ(var_number(scope, "x"), 2);
  EXPECT_EQ(var_number(copy, "x"), 3);
  EXPECT_NE(copy.lookup_function("g"), nullptr);
  EXPECT_NE(copy.lookup_module("m"), nullptr);
  EXPECT_EQ(capture_bindings(scope).find_var("x")->as_number(), 2);
  EXPECT_EQ(capture_bindings(copy).find_var("x")->as_number(), 3);
  EXPECT_EQ(after.find_var("x")->as_number(), 2);
}

// The global frame's log keeps one name apart in each kind and every
// version of a name bound again: each capture sees the versions bound before
// it, however far the log grew past the room reserved for it.
TEST(Scope, LoggedNamesKeepTheirKindsAndVersions) {
  constexpr int kNames = 100;
  constexpr int kRounds = 5;
  const auto name = [](int k) { return "n" + std::to_string(k) + std::string(k % 11, 'x'); };
  Scope scope;
  scope.reserve_global_log(4);
  const CapturedNames empty = capture_bindings(scope);
  std::vector<SharedFunction> functions;
  for (int k = 0; k < kNames; ++k) {
    functions.push_back(std::make_shared<const FunctionDef>());
    scope.define_function(name(k), functions.back());
    scope.define_module(name(k), ModuleNamespace{});
  }
  std::vector<CapturedNames> after_round;
  for (int round = 0; round < kRounds; ++round) {
    for (int k = 0; k < kNames; ++k) scope.set_var(name(k), Value::number(round * kNames + k));
    after_round.push_back(capture_bindings(scope));
  }
  for (int k = 0; k < kNames; ++k) {
    SCOPED_TRACE(name(k));
    EXPECT_EQ(empty.find_var(name(k)), nullptr);
    EXPECT_EQ(empty.find_function(name(k)), nullptr);
    for (int round = 0; round < kRounds; ++round) {
      const CapturedNames& captured = after_round[static_cast<std::size_t>(round)];
      ASSERT_NE(captured.find_var(name(k)), nullptr);
      EXPECT_EQ(captured.find_var(name(k))->as_number(), round * kNames + k);
      EXPECT_EQ(captured.find_function(name(k))->get(),
                functions[static_cast<std::size_t>(k)].get());
      EXPECT_NE(captured.find_module(name(k)), nullptr);
    }
    EXPECT_EQ(var_number(scope, name(k)), (kRounds - 1) * kNames + k);
    EXPECT_EQ(scope.lookup_var(name(k) + "y"), nullptr);
  }
  EXPECT_EQ(after_round.front().all_variables().size(), static_cast<std::size_t>(kNames));
  EXPECT_EQ(after_round.back().all_functions().size(), static_cast<std::size_t>(kNames));
  EXPECT_EQ(after_round.back().all_modules().size(), static_cast<std::size_t>(kNames));
}

// A module of many functions, each capturing every binding before it, is
// released without recursing once per binding, whichever holder goes last:
// the scope, the function records, or a capture of them all.
// A function looked up again, once the global frame's log holds it, sees
// every later binding of its name and of other names, and a scope assigned
// over another sees only its own.
TEST(Scope, RepeatedFunctionLookupsSeeNewBindings) {
  const auto f1 = std::make_shared<const FunctionDef>();
  const auto f2 = std::make_shared<const FunctionDef>();
  Scope scope;
  scope.define_function("f", f1);
  capture_bindings(scope);  // starts the log
  const auto found = [&](std::string_view name) {
    const SharedFunction* function = scope.lookup_function(name);
    return function ? function->get() : nullptr;
  };
  EXPECT_EQ(found("f"), f1.get());
  EXPECT_EQ(found("g"), nullptr);
  EXPECT_EQ(found("g"), nullptr);
  scope.define_function("g", f2);
  EXPECT_EQ(found("g"), f2.get());
  EXPECT_EQ(found("f"), f1.get());
  scope.define_function("f", f2);
  EXPECT_EQ(found("f"), f2.get());
  scope.push_frame();
  scope.define_function("f", f1);
  EXPECT_EQ(found("f"), f1.get());
  ASSERT_TRUE(scope.pop_frame());
  EXPECT_EQ(found("f"), f2.get());

  Scope other;
  other.define_function("h", f1);
  capture_bindings(other);
  other.define_function("f", f1);
  other.define_function("f", f1);  // the same log size as `scope`'s
  scope = other;
  EXPECT_EQ(found("f"), f1.get());
  scope = std::move(other);
  EXPECT_EQ(found("f"), f1.get());
  EXPECT_EQ(found("g"), nullptr);
}

TEST(Scope, LongBindingChainsAreReleasedOnASmallStack) {
  constexpr int kCount = 100000;
  enum class LastHolder { Scope, Functions, Capture };
  for (const LastHolder last : {LastHolder::Scope, LastHolder::Functions, LastHolder::Capture}) {
    testing::run_on_stack(testing::kSmallThreadStack, [&] {
      auto scope = std::make_unique<Scope>();
      std::vector<SharedFunction> functions;
      for (int i = 0; i < kCount; ++i) {
        if (i % 10000 == 0) scope->set_var("v", Value::number(i));
        auto function = std::make_shared<FunctionDef>();
        function->captured = capture_bindings(*scope);
        scope->define_function("f" + std::to_string(i), function);
        functions.push_back(std::move(function));
      }
      std::optional<CapturedNames> all = capture_bindings(*scope);
      EXPECT_EQ(functions[10]->captured.find_var("v")->as_number(), 0);
      EXPECT_EQ(functions[10000]->captured.find_var("v")->as_number(), 10000);
      EXPECT_EQ(functions[10]->captured.find_function("f10"), nullptr);
      EXPECT_EQ(all->find_var("v")->as_number(), kCount - 10000);
      if (last != LastHolder::Scope) scope.reset();
      if (last != LastHolder::Functions) functions.clear();
      if (last != LastHolder::Capture) all.reset();
      scope.reset();
      functions.clear();
      if (all) {
        EXPECT_EQ(all->find_function("f0")->get()->captured.count, 1u);  // after "v"
      }
      all.reset();
    });
  }
}

}  // namespace
}  // namespace kym
