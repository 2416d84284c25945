// Scopes and the records through which a module's definitions travel.
//
// A `Scope` is a stack of `Frame`s, the global frame first; each frame binds
// variables, `@define` functions and import aliases in three independent
// tables, and lookups search from the innermost frame outwards. The global
// frame is never popped. A popped frame keeps its storage for the next push,
// so a loop that pushes a frame per item stops allocating after its first
// item (names too long for a string's inline buffer aside). A call frame
// sees its function's captured names through a pointer, behind its own
// bindings, instead of copies of them. `FunctionDef` and `ModuleNamespace`
// are immutable once built and shared by reference count.
//
// What a `@define` captures is "every name bound so far". Once a function
// captures, the global frame also keeps its bindings in a `BindingLog`: a
// few immutable chunks whose sizes are distinct powers of two (each binding
// adds a chunk of one, and two chunks of one size merge into one of twice
// the size, like a binary counter). A capture holds the chunks there are
// when it is taken, which never hold the function itself, so ownership stays
// acyclic; every binding is copied O(log n) times, a capture costs O(log n)
// and a lookup through it O(log n) hashes, whatever the module's size.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ast.h"
#include "core/error.h"
#include "core/sourcemap.h"
#include "core/value.h"

namespace kym {

struct FunctionDef;
struct ModuleNamespace;
using SharedFunction = std::shared_ptr<const FunctionDef>;
using SharedNamespace = std::shared_ptr<const ModuleNamespace>;

using VariableMap = TextMap<Value>;
using FunctionMap = TextMap<SharedFunction>;
using NamespaceMap = TextMap<SharedNamespace>;

/// Where a function body comes from: its module's key, display name and
/// source text, made once per module and shared by all its functions.
struct FunctionOrigin {
  SharedText key;
  SharedText display_name;
  SharedText source;
};

/// Bindings frozen in one chunk of a `BindingLog`; immutable once shared.
struct BindingChunk {
  VariableMap variables;
  FunctionMap functions;
  NamespaceMap modules;
  /// The number of bindings merged into the chunk (its place in the counter).
  std::size_t weight = 0;
};
using SharedChunk = std::shared_ptr<const BindingChunk>;

/// The bindings made in a scope's global frame, in order, as immutable
/// chunks, oldest first; a later binding of a name overrides an earlier one.
class BindingLog {
 public:
  void add_var(std::string_view name, Value value);
  void add_function(std::string_view name, SharedFunction function);
  void add_module(std::string_view alias, SharedNamespace module);
  const std::vector<SharedChunk>& chunks() const { return chunks_; }

 private:
  /// Adds a chunk of one binding and merges chunks of equal weight.
  void add(BindingChunk chunk);
  std::vector<SharedChunk> chunks_;
};

/// The names a `@define` captured: the chunks of the global frame's log when
/// it was declared and, over them, the bindings of any frames above the
/// global one (none in a module's declaration pass).
struct CapturedNames {
  std::vector<SharedChunk> chunks;  ///< oldest first
  NamespaceMap modules;
  FunctionMap functions;
  VariableMap variables;

  const Value* find_var(std::string_view name) const;
  const SharedFunction* find_function(std::string_view name) const;
  const SharedNamespace* find_module(std::string_view alias) const;
  /// Every captured binding of each kind, the visible one per name.
  VariableMap all_variables() const;
  FunctionMap all_functions() const;
  NamespaceMap all_modules() const;
};

/// One `@define` function with the names of its module captured when it was
/// declared. Immutable once built.
struct FunctionDef {
  std::vector<DefineParam> params;
  SharedBody body;  ///< shared with the `@define` node
  CapturedNames captured;
  std::optional<FunctionOrigin> origin;
};

/// What an import alias stands for. Immutable once built.
struct ModuleNamespace {
  /// The module's rendered body, when it exposes it and it is not blank.
  std::optional<SharedString> prompt;
  /// The functions the module exposes.
  FunctionMap functions;
  /// The segments of `prompt`, when the import was compiled with a map.
  SharedImportedSourceMap source_map;
  /// The module has body text that it does not expose.
  bool has_body = false;
};

/// One level of a `Scope`. Its bindings are flat lists: a frame usually
/// holds a handful, searched without hashing.
struct Frame {
  TextTable<Value> variables;
  TextTable<SharedFunction> functions;
  TextTable<SharedNamespace> modules;
  /// In a call frame, the names its function captured, which the frame
  /// sees after its own bindings; null otherwise.
  const CapturedNames* captures = nullptr;

  void clear() noexcept {
    variables.clear();
    functions.clear();
    modules.clear();
    captures = nullptr;
  }
};

/// A stack of frames, never empty while in use: the global frame first.
class Scope {
 public:
  /// One empty (global) frame.
  Scope();
  Scope(const Scope&) = default;
  Scope& operator=(const Scope&) = default;
  /// Leaves `other` without frames.
  Scope(Scope&& other) noexcept;
  Scope& operator=(Scope&& other) noexcept;
  ~Scope() = default;

  /// Appends an empty innermost frame.
  void push_frame();
  /// Appends an empty innermost frame that sees the names `function`
  /// captured behind its own bindings (what binding each captured name into
  /// the frame would do, without the copies). `function` must outlive the
  /// frame.
  void push_frame(const FunctionDef& function);
  /// Removes the innermost frame; refuses (a Syntax error) to remove the last.
  Result<void> pop_frame();
  /// `pop_frame` without a report: leaves the last frame in place silently.
  void discard_frame() noexcept;

  /// Binds in the innermost frame, replacing a binding of the same name there.
  void set_var(std::string_view name, Value value);
  void define_function(std::string_view name, SharedFunction function);
  void define_module(std::string_view alias, SharedNamespace module);
  void define_module(std::string_view alias, ModuleNamespace module);

  /// Innermost binding of the name, or null. The pointer stays valid until
  /// the frame holding it is popped or gains a binding of the same kind.
  const Value* lookup_var(std::string_view name) const;
  const SharedFunction* lookup_function(std::string_view name) const;
  const ModuleNamespace* lookup_module(std::string_view alias) const;

  /// The frames in use, outermost first (to capture a module's names).
  std::span<const Frame> frames() const { return {frames_.data(), depth_}; }
  std::size_t depth() const { return depth_; }

  /// The log of the global frame's bindings, started (from the frame's
  /// current bindings) on first use; every later global binding joins it.
  const BindingLog& global_log();

 private:
  Frame& innermost();
  Frame& push();

  /// The frames in use come first; those after `depth_` are empty and kept
  /// for reuse.
  std::vector<Frame> frames_;
  std::size_t depth_ = 0;
  std::optional<BindingLog> log_;
};

/// The names a `@define` declared now captures: for each kind, the bindings
/// of every frame from the outermost to the innermost (a call frame's
/// captured names before its own), an inner binding replacing an outer one
/// of the same name. The global frame's bindings are taken as the chunks of
/// its log, not copied; functions and namespaces stay shared.
CapturedNames capture_bindings(Scope& scope);

/// Pushes a frame on construction and pops it when destroyed, unless `pop`
/// already did: every pushed frame is popped on every path.
class FramePush {
 public:
  explicit FramePush(Scope& scope) : scope_(&scope) { scope.push_frame(); }
  /// Pushes a call frame of `function` (see `Scope::push_frame`).
  FramePush(Scope& scope, const FunctionDef& function) : scope_(&scope) {
    scope.push_frame(function);
  }
  FramePush(const FramePush&) = delete;
  FramePush& operator=(const FramePush&) = delete;
  ~FramePush() {
    if (scope_) scope_->discard_frame();
  }
  /// Pops now and reports the pop's error.
  Result<void> pop() {
    Scope* scope = std::exchange(scope_, nullptr);
    return scope ? scope->pop_frame() : Result<void>{};
  }

 private:
  Scope* scope_;
};

}  // namespace kym
