// Scopes and the records through which a module's definitions travel.
//
// A `Scope` is a stack of `Frame`s, the global frame first; each frame binds
// variables, `@define` functions and import aliases in three independent
// tables, and lookups search from the innermost frame outwards. The global
// frame is never popped. A popped frame keeps its storage for the next push,
// so a loop that pushes a frame per item stops allocating after its first
// item; a call's parameters and a loop's item are bound by reference to a
// name of the syntax tree and a value their caller holds, copying neither. A call frame
// sees its function's captured names through a pointer, behind its own
// bindings, instead of copies of them. `FunctionDef` and `ModuleNamespace`
// are immutable once built and shared by reference count.
//
// What a `@define` captures is "every name bound so far". Once a function
// captures, the global frame's bindings move into a `BindingLog`: one
// record per binding, each holding the record made before it, so that a
// capture is the newest record and the count of bindings it saw, and holds
// exactly the records made before it (never the function itself, so
// ownership stays acyclic). A `BindingIndex` shared by the log and its
// captures lists, per name, the positions where the name was bound; a
// lookup through a capture takes the last of them below its count. Each
// binding is stored once, a capture costs O(1) and a lookup one hash and,
// for a name bound more than once, a binary search.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ast.h"
#include "core/counted.h"
#include "core/error.h"
#include "core/function_table.h"
#include "core/name_table.h"
#include "core/sourcemap.h"
#include "core/value.h"

namespace kym {

struct FunctionDef;
struct ModuleNamespace;
using SharedNamespace = std::shared_ptr<const ModuleNamespace>;

/// The bindings of one kind in a frame, or captured from frames, by name.
using VariableTable = NameTable<Value>;
using NamespaceTable = NameTable<SharedNamespace>;

/// Where a function body comes from: its module's key, display name and
/// source text, made once per module and shared by all its functions.
struct FunctionOrigin {
  SharedText key;
  SharedText display_name;
  SourceText source;
};

/// A `FunctionOrigin` held through one pointer, so that the many function
/// records of a module share one copy of it; empty when a record has none.
class SharedOrigin {
 public:
  SharedOrigin() = default;
  SharedOrigin(FunctionOrigin origin)  // NOLINT: implicit by design
      : origin_(std::make_shared<const FunctionOrigin>(std::move(origin))) {}
  SharedOrigin(std::shared_ptr<const FunctionOrigin> origin)  // NOLINT: implicit by design
      : origin_(std::move(origin)) {}

  explicit operator bool() const { return origin_ != nullptr; }
  const FunctionOrigin& operator*() const { return *origin_; }
  const FunctionOrigin* operator->() const { return origin_.get(); }

 private:
  std::shared_ptr<const FunctionOrigin> origin_;
};

struct BindingRecord;

/// How a `BindingRecord` is counted: in the record; a chain of records that
/// only one reference holds is released one record at a time, newest first,
/// without recursion, however long it is.
struct BindingCounting {
  using Object = const BindingRecord;
  static void retain(const BindingRecord* record) noexcept;
  static void release(const BindingRecord* record) noexcept;
};
/// A counted reference to a `BindingRecord`.
using SharedBinding = Counted<BindingCounting>;

/// The three kinds of binding, each a namespace of its own.
enum class BindingKind : std::uint8_t { Variable, Function, Module };

/// One binding of a `BindingLog`, immutable once made: a `BoundRecord` of
/// the binding's type. It keeps the record made before it alive, so the
/// newest record of a capture holds all the records the capture can see.
struct BindingRecord {
  BindingRecord(SharedBinding before, BindingKind what) : previous(std::move(before)), kind(what) {}
  BindingRecord(const BindingRecord&) = delete;
  BindingRecord& operator=(const BindingRecord&) = delete;

  /// Only the release of the chain changes it, to unlink what it releases.
  mutable SharedBinding previous;
  /// The references held to this record.
  RefCount references;
  BindingKind kind;
};

/// A record binding a `T`: a `Value`, a `SharedFunction` or a
/// `SharedNamespace`, each the type of one `BindingKind`.
template <typename T>
struct BoundRecord final : BindingRecord {
  BoundRecord(SharedBinding before, BindingKind what, T value)
      : BindingRecord(std::move(before), what), bound(std::move(value)) {}
  T bound;
};

inline void BindingCounting::retain(const BindingRecord* record) noexcept {
  record->references.add();
}

class BindingIndex;

/// How a `BindingIndex` is counted: in the index.
struct IndexCounting {
  using Object = const BindingIndex;
  static void retain(const BindingIndex* index) noexcept;
  static void release(const BindingIndex* index) noexcept;
};
/// A counted reference to a `BindingIndex`: a capture holds its module's
/// index in one pointer.
using IndexRef = Counted<IndexCounting>;

/// Where each name of a `BindingLog` was bound, by kind: the log's position
/// (0 for its first binding) and record of each binding. It only grows, and
/// owns no record: a reader holds the records below the count it asks with,
/// and only those are handed out. A name costs one compact entry, its bytes
/// in a shared buffer and a few bytes of `NameIndex`; a name bound more than
/// once also keeps the list of its bindings.
class BindingIndex {
 public:
  /// The last binding of `name` at a position below `count`, or null.
  const BindingRecord* find(BindingKind kind, std::string_view name, std::uint32_t count) const;
  /// Calls `visit(name, record)` for each name of the kind bound below
  /// `count`, with the last binding below it.
  template <typename Visit>
  void for_each(BindingKind kind, std::uint32_t count, Visit&& visit) const {
    for (const Name& name : names_) {
      if (name.kind != static_cast<std::uint32_t>(kind)) continue;
      if (const BindingRecord* record = visible(name, count)) visit(text_of(name), *record);
    }
  }
  /// Notes that `record`, at `position` (above any noted before), binds `name`.
  void add(BindingKind kind, std::string_view name, const BindingRecord* record,
           std::uint32_t position);
  /// Room for `count` more names before the index grows.
  void reserve(std::size_t count);

 private:
  struct Position {
    std::uint32_t position;
    const BindingRecord* record;
  };
  /// One name of one kind: its newest binding and, once it is bound again,
  /// where its list of every binding, oldest first, lies in `histories_`.
  struct Name {
    const BindingRecord* newest_record;
    std::uint32_t newest_position;
    std::uint32_t history;
    std::uint32_t text_at;  ///< of its bytes in `texts_`
    std::uint32_t text_size : 24;
    std::uint32_t kind : 8;
  };
  static constexpr std::uint32_t kNoHistory = UINT32_MAX;
  /// Longest name kept: a frontmatter key is at most a frontmatter long.
  static constexpr std::size_t kMaxNameBytes = (std::size_t{1} << 24) - 1;

  const BindingRecord* visible(const Name& name, std::uint32_t count) const;
  std::string_view text_of(const Name& name) const {
    return std::string_view(texts_).substr(name.text_at, name.text_size);
  }
  auto name_at() const {
    return [this](std::size_t at) { return text_of(names_[at]); };
  }
  /// The place of `name` of `kind` in `names_`, or its size.
  std::size_t place_of(BindingKind kind, std::string_view name) const;

  friend struct IndexCounting;
  /// The `IndexRef`s held to it.
  RefCount references_;
  std::vector<Name> names_;
  std::string texts_;
  NameIndex index_;  ///< over `names_`, a name of each kind apart
  std::vector<std::vector<Position>> histories_;
};

/// The bindings made in a scope's global frame, in order; a later binding of
/// a name overrides an earlier one.
class BindingLog {
 public:
  BindingLog() : index_(IndexRef::adopt(new BindingIndex())) {}

  void add_var(std::string_view name, Value value);
  void add_function(std::string_view name, SharedFunction function);
  void add_module(std::string_view alias, SharedNamespace module);

  const IndexRef& index() const { return index_; }
  /// Room for `count` more bindings of new names before the index grows.
  void reserve(std::size_t count) { writable_index().reserve(count); }
  /// The newest record, null before the first binding.
  const SharedBinding& newest() const { return newest_; }
  std::uint32_t size() const { return size_; }

 private:
  template <typename T>
  void add(std::string_view name, T bound);
  /// The index, which the log made and is the only one to add to.
  BindingIndex& writable_index() { return const_cast<BindingIndex&>(*index_); }

  IndexRef index_;
  SharedBinding newest_;
  std::uint32_t size_ = 0;
};

/// The bindings of the frames above the global one when a `@define`
/// captured its names, one map per kind, inner bindings over outer ones.
struct CapturedFrames {
  NamespaceTable modules;
  FunctionTable functions;
  VariableTable variables;
};

/// The names a `@define` captured: the first `count` bindings of the global
/// frame's log when it was declared and, over them, the bindings of any
/// frames above the global one (none in a module's declaration pass).
struct CapturedNames {
  IndexRef index;        ///< null when nothing was logged
  SharedBinding newest;  ///< holds the records below `count`
  std::uint32_t count = 0;
  std::shared_ptr<const CapturedFrames> frames;  ///< null when there were none

  const Value* find_var(std::string_view name) const;
  const SharedFunction* find_function(std::string_view name) const;
  const SharedNamespace* find_module(std::string_view alias) const;
  /// Every captured binding of each kind, the visible one per name.
  VariableTable all_variables() const;
  FunctionTable all_functions() const;
  NamespaceTable all_modules() const;
};

/// One `@define` function with the names of its module captured when it was
/// declared. Immutable once built.
struct FunctionDef {
  std::vector<DefineParam> params;
  SharedBody body;  ///< shared with the `@define` node
  CapturedNames captured;
  SharedOrigin origin;
  /// The name it was declared as, which every module that exposes it uses.
  AstText name = {};
};

/// The functions an import alias exposes: usually the module's own map,
/// shared by every alias of the module rather than copied into each. Adding
/// through `emplace` first copies a map that is shared, so a namespace never
/// changes another's functions.
class NamespaceFunctions {
 public:
  using const_iterator = FunctionTable::const_iterator;

  NamespaceFunctions() = default;
  explicit NamespaceFunctions(std::shared_ptr<const FunctionTable> map) : map_(std::move(map)) {}

  const_iterator find(std::string_view name) const { return map().find(name); }
  const_iterator begin() const { return map().begin(); }
  const_iterator end() const { return map().end(); }
  std::size_t size() const { return map().size(); }
  bool empty() const { return map().empty(); }
  /// The function `name`, which must be present.
  const SharedFunction& at(std::string_view name) const;
  /// Adds `function` as `name` unless the name is present; true when added.
  bool emplace(std::string name, SharedFunction function);

 private:
  const FunctionTable& map() const;

  std::shared_ptr<const FunctionTable> map_;  ///< null for no functions
  std::shared_ptr<FunctionTable> own_;        ///< `map_`, when only this namespace adds to it
};

/// What an import alias stands for. Immutable once built.
struct ModuleNamespace {
  /// The module's rendered body, when it exposes it and it is not blank.
  std::optional<SharedString> prompt;
  /// The functions the module exposes.
  NamespaceFunctions functions;
  /// The segments of `prompt`, when the import was compiled with a map.
  SharedImportedSourceMap source_map;
  /// The module has body text that it does not expose.
  bool has_body = false;
};

inline const FunctionTable& NamespaceFunctions::map() const {
  static const FunctionTable kNone;
  return map_ ? *map_ : kNone;
}

inline const SharedFunction& NamespaceFunctions::at(std::string_view name) const {
  const auto found = find(name);
  if (found == end()) internal_fault("namespace has no function '" + std::string(name) + "'");
  return found->second;
}

inline bool NamespaceFunctions::emplace(std::string name, SharedFunction function) {
  // `map_` and `own_` are two holders of an unshared map; a copy is a third.
  if (!own_ || own_.use_count() > 2) {
    own_ = map_ ? std::make_shared<FunctionTable>(*map_) : std::make_shared<FunctionTable>();
    map_ = own_;
  }
  return own_->try_emplace(std::move(name), std::move(function)).second;
}

/// A variable bound by reference: its name and its value live outside the
/// frame, at least as long as the frame holds them.
struct BorrowedBinding {
  std::string_view name;
  const Value* value;
};

/// One level of a `Scope`. Its bindings are flat lists: a frame usually
/// holds a handful, searched without hashing.
struct Frame {
  VariableTable variables;
  /// Variables bound without a copy of their name or value (a call's
  /// parameters, a loop's item); a name is bound here or in `variables`,
  /// never in both.
  std::vector<BorrowedBinding> borrowed;
  FunctionTable functions;
  NamespaceTable modules;
  /// In a call frame, the names its function captured, which the frame
  /// sees after its own bindings; null otherwise.
  const CapturedNames* captures = nullptr;

  void clear() noexcept {
    variables.clear();
    borrowed.clear();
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
  /// A copy has the frames but not the log: it starts its own when it
  /// first captures, so that its bindings never reach the original's.
  Scope(const Scope& other);
  Scope& operator=(const Scope& other);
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
  /// Makes room in the innermost frame for `count` more variables.
  void reserve_vars(std::size_t count);
  /// `set_var` without copying `name` or `value`: both must stay in place
  /// until the innermost frame is popped (a name of the syntax tree, a value
  /// its caller holds meanwhile). Binding in the global frame copies them.
  void bind_var(std::string_view name, const Value& value);
  void define_function(std::string_view name, SharedFunction function);
  void define_module(std::string_view alias, SharedNamespace module);
  void define_module(std::string_view alias, ModuleNamespace module);

  /// Innermost binding of the name, or null. The pointer stays valid until
  /// the frame holding it is popped or gains a binding of the same kind.
  const Value* lookup_var(std::string_view name) const;
  const SharedFunction* lookup_function(std::string_view name) const;
  const ModuleNamespace* lookup_module(std::string_view alias) const;

  /// The frames in use, outermost first (to capture a module's names).
  /// Once the global frame's log is started, the global frame's bindings
  /// are in the log only.
  std::span<const Frame> frames() const { return {frames_.data(), depth_}; }
  std::size_t depth() const { return depth_; }

  /// The log of the global frame's bindings, started (from the frame's
  /// current bindings, which move into it) on first use; every later global
  /// binding joins it.
  const BindingLog& global_log();
  /// Starts the global frame's log with room for `count` more bindings, as
  /// many `@define`s as a module declares are about to be captured and bound.
  void reserve_global_log(std::size_t count);

 private:
  Frame& innermost();
  Frame& push();
  /// The global frame's binding of `name`, from the log once there is one.
  template <typename Table>
  const typename Table::mapped_type* lookup_global(Table Frame::*own, BindingKind kind,
                                                   std::string_view name) const;

  /// The frames in use come first; those after `depth_` are empty and kept
  /// for reuse.
  std::vector<Frame> frames_;
  std::size_t depth_ = 0;
  std::optional<BindingLog> log_;
  /// The last function name looked up in the log and what the log bound to
  /// it (maybe nothing) while it held `log_size` bindings: a loop calling
  /// one function finds it without hashing its name every time. Only the
  /// log's size tells its contents apart, as it only grows.
  struct FunctionLookup {
    std::string name;
    std::uint32_t log_size = UINT32_MAX;
    const SharedFunction* found = nullptr;
  };
  mutable FunctionLookup last_function_;
};

/// The names a `@define` declared now captures: for each kind, the bindings
/// of every frame from the outermost to the innermost (a call frame's
/// captured names before its own), an inner binding replacing an outer one
/// of the same name. The global frame's bindings are taken as a position in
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
