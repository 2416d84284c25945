// Scopes, frames, the global frame's binding log and the capture of a
// module's names.
#include "core/scope.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <type_traits>

#include "core/text.h"

namespace kym {

// Lookups hand out pointers into the frames' binding lists; pushing a frame
// may move the frames, which keeps those pointers valid only if no list is
// copied.
static_assert(std::is_nothrow_move_constructible_v<Frame>);

namespace {

/// The kind of binding of each bound type.
template <typename T>
constexpr BindingKind kind_of() {
  // Only `Value`, `SharedFunction` and `SharedNamespace` have a kind. Each branch is chosen at
  // compile time, so a call for one of them is a single constant.
  if constexpr (std::is_same_v<T, Value>) return BindingKind::Variable;
  if constexpr (std::is_same_v<T, SharedFunction>) return BindingKind::Function;
  if constexpr (std::is_same_v<T, SharedNamespace>) return BindingKind::Module;
}

/// The binding `record` holds, as a `T`, or null when it binds another kind.
template <typename T>
const T* bound_as(const BindingRecord* record) {
  // The kind tag is checked before the downcast. A record of another kind is a different
  // `BoundRecord` type, so the `static_cast` is valid only once the tag matches.
  if (record == nullptr || record->kind != kind_of<T>()) return nullptr;
  return &static_cast<const BoundRecord<T>*>(record)->bound;
}

/// The binding of `name` that `captured` sees: its frames' over the log's.
template <typename T, typename Map>
const T* find_captured(const CapturedNames& captured, Map CapturedFrames::*kind, BindingKind logged,
                       std::string_view name) {
  // The flattened inner frames, when any were captured, shadow the global log: a name found there
  // wins without consulting the log.
  if (captured.frames) {
    const Map& overlay = (*captured.frames).*kind;
    // Skips the hash lookup when no captured inner frame bound a name of this kind.
    if (!overlay.empty()) {
      if (const auto found = overlay.find(name); found != overlay.end()) return &found->second;
    }
  }
  // The log is searched only up to `count`, its size when the capture was taken, so later global
  // bindings stay invisible. E.g. with count 3, a rebinding at position 3 is ignored and the
  // binding at the position below 3 is returned.
  if (!captured.index) return nullptr;
  return bound_as<T>(captured.index->find(logged, name, captured.count));
}

/// Every binding `captured` sees of one kind, the visible one per name.
template <typename T, typename Map>
Map visible_entries(const CapturedNames& captured, Map CapturedFrames::*kind, BindingKind logged) {
  Map merged;
  // The log's entries go in first with `emplace`; the frames' overlay then replaces them with
  // `insert_or_assign`. This matches `find_captured`, where frames win over the log.
  if (captured.index) {
    captured.index->for_each(logged, captured.count,
                             [&](std::string_view name, const BindingRecord& record) {
                               if (const T* bound = bound_as<T>(&record))
                                 merged.emplace(name, *bound);
                             });
  }
  if (captured.frames) {
    for (const auto& [name, binding] : (*captured.frames).*kind) {
      merged.insert_or_assign(name, binding);
    }
  }
  return merged;
}

/// The innermost binding of `name` among the bindings that `own` finds in
/// `frames` (the global frame excluded) and, in call frames, the captured
/// names that `captured` finds; then `global`'s.
template <typename Own, typename Captured, typename Global>
auto lookup(std::span<const Frame> frames, Own&& own, Captured&& captured, Global&& global,
            std::string_view name) -> decltype(global(name)) {
  // A moved-from scope has no frames and finds nothing.
  if (frames.empty()) return nullptr;
  // Walks from the innermost frame outwards and stops before the global frame at `frames.front()`.
  // `global` searches that frame instead, since its bindings may live in the log rather than in
  // the frame.
  for (auto frame = frames.rbegin(); frame + 1 != frames.rend(); ++frame) {
    if (const auto* found = own(*frame, name)) return found;
    // Only call frames carry captures. A function's captured names are searched right after its
    // call frame's own bindings and before any outer frame.
    if (frame->captures == nullptr) continue;
    if (const auto* found = captured(*frame->captures, name)) return found;
  }
  return global(name);
}

/// The binding by reference of `name` in `borrowed`, or null.
BorrowedBinding* find_borrowed(std::vector<BorrowedBinding>& borrowed, std::string_view name) {
  // Borrowed bindings are a plain vector, searched linearly; the first match is returned.
  for (BorrowedBinding& binding : borrowed) {
    if (same_short_text(binding.name, name)) return &binding;
  }
  return nullptr;
}

/// The value `frame` binds by reference to `name`, or null.
inline const Value* find_borrowed(const Frame& frame, std::string_view name) {
  for (const BorrowedBinding& binding : frame.borrowed) {
    if (same_short_text(binding.name, name)) return binding.value;
  }
  return nullptr;
}

/// Binds in `table` the visible binding of each name of one kind in `log`.
template <typename Table>
void unlog_kind(const BindingLog& log, BindingKind kind, Table& table) {
  using T = typename Table::mapped_type;
  // Visits every entry of the log, up to `log.size()`, and copies each one of the table's kind
  // into the table by value.
  log.index()->for_each(kind, log.size(), [&](std::string_view name, const BindingRecord& record) {
    if (const T* bound = bound_as<T>(&record)) table.insert_or_assign(name, *bound);
  });
}

/// Merges the bindings of `frames`, outermost first, inner replacing outer;
/// a call frame's captured names come before its own bindings.
template <typename Map, typename AllCaptured>
Map flatten(std::span<const Frame> frames, Map Frame::*own, AllCaptured&& all_captured) {
  Map merged;
  // Frames are visited outermost first, so `insert_or_assign` lets an inner frame override an
  // outer one. E.g. with `x` bound in frames 1 and 2, the merged table holds frame 2's `x`.
  for (const Frame& frame : frames) {
    if (frame.captures != nullptr) {
      for (auto& [name, binding] : all_captured(*frame.captures)) {
        merged.insert_or_assign(name, std::move(binding));
      }
    }
    for (const auto& [name, binding] : frame.*own) merged.insert_or_assign(name, binding);
    // Only the variable table has borrowed bindings. They are copied here by value, and within a
    // frame they replace an owned variable of the same name, as `lookup_var` prefers them.
    if constexpr (std::is_same_v<typename Map::mapped_type, Value>) {
      for (const BorrowedBinding& binding : frame.borrowed) {
        merged.insert_or_assign(std::string(binding.name), *binding.value);
      }
    }
  }
  return merged;
}

}  // namespace

// ---- BindingRecord ---------------------------------------------------------------

void BindingCounting::release(const BindingRecord* record) noexcept {
  // A loop rather than recursion down the `previous` chain: each record whose count drops to zero
  // hands on the one before it. A long chain is therefore freed without nested destructor calls.
  while (record != nullptr && record->references.drop()) {
    // The record before it is unlinked first: what this record binds may
    // hold it too (a function's capture), and must only let go of a count,
    // never destroy it from inside this one's destruction.
    const BindingRecord* before = record->previous.release();
    // The kind tag picks the concrete `BoundRecord` type, so each record is deleted as the type it
    // was created as.
    switch (record->kind) {
      case BindingKind::Variable: delete static_cast<const BoundRecord<Value>*>(record); break;
      case BindingKind::Function:
        delete static_cast<const BoundRecord<SharedFunction>*>(record);
        break;
      case BindingKind::Module:
        delete static_cast<const BoundRecord<SharedNamespace>*>(record);
        break;
    }
    record = before;
  }
}

// ---- BindingIndex ----------------------------------------------------------------

void IndexCounting::retain(const BindingIndex* index) noexcept { index->references_.add(); }

void IndexCounting::release(const BindingIndex* index) noexcept {
  // The last reference to drop deletes the index.
  if (index->references_.drop()) delete index;
}

const BindingRecord* BindingIndex::visible(const Name& name, std::uint32_t count) const {
  // Fast path: the newest binding is visible when its position is below `count`. Otherwise, with
  // no history, the name's only binding is too new and nothing is visible.
  if (name.newest_position < count) return name.newest_record;
  if (name.history == kNoHistory) return nullptr;
  // History positions ascend, because `BindingLog::add` passes its growing `size_`, which
  // `partition_point` needs. E.g. positions 0, 4, 9 with count 5: `past` is 9, so the record at 4
  // is visible. With count 0, `past` is `begin` and the result is null.
  const std::vector<Position>& history = histories_[name.history];
  // The first binding at or past `count`; the one before it is visible.
  const auto past = std::partition_point(history.begin(), history.end(),
                                         [&](const Position& p) { return p.position < count; });
  return past == history.begin() ? nullptr : std::prev(past)->record;
}

std::size_t BindingIndex::place_of(BindingKind kind, std::string_view name) const {
  // Entries are keyed by kind and text together, so a variable and a function of the same name are
  // separate entries. A result of `names_.size()` means not found, as both `find` and `add` read
  // it.
  const auto wanted = static_cast<std::uint32_t>(kind);
  return index_.find(name, names_.size(), [&](std::size_t at) {
    const Name& taken = names_[at];
    return taken.kind == wanted && same_short_text(text_of(taken), name);
  });
}

const BindingRecord* BindingIndex::find(BindingKind kind, std::string_view name,
                                        std::uint32_t count) const {
  const std::size_t at = place_of(kind, name);
  return at < names_.size() ? visible(names_[at], count) : nullptr;
}

void BindingIndex::reserve(std::size_t count) {
  // Reserves room for `count` more names on top of those already held.
  const std::size_t wanted = names_.size() + count;
  names_.reserve(wanted);
  index_.reserve(wanted, names_.size(), name_at());
}

void BindingIndex::add(BindingKind kind, std::string_view name, const BindingRecord* record,
                       std::uint32_t position) {
  const std::size_t at = place_of(kind, name);
  // The first binding of a kind and name appends its text to `texts_` and adds a new `Name`; later
  // bindings only grow its history.
  if (at == names_.size()) {
    // Text offsets, sizes and the name count are stored as 32-bit fields. Growing past
    // `UINT32_MAX` is a fault rather than a silent wrap.
    if (name.size() > kMaxNameBytes || texts_.size() > UINT32_MAX - name.size() ||
        names_.size() >= UINT32_MAX) {
      internal_fault("BUG: binding index out of range");
    }
    Name added{};
    added.newest_record = record;
    added.newest_position = position;
    added.history = kNoHistory;
    added.text_at = static_cast<std::uint32_t>(texts_.size());
    added.text_size = static_cast<std::uint32_t>(name.size());
    added.kind = static_cast<std::uint32_t>(kind);
    texts_.append(name);
    names_.push_back(added);
    // The index is told of the new entry only after `names_` holds it.
    index_.added(names_.size(), name_at());
    return;
  }
  Name& bound = names_[at];
  // A second binding starts the history with the first one, so a history lists every binding of
  // the name, oldest first, the newest included.
  if (bound.history == kNoHistory) {
    bound.history = static_cast<std::uint32_t>(histories_.size());
    histories_.push_back({Position{bound.newest_position, bound.newest_record}});
  }
  histories_[bound.history].push_back(Position{position, record});
  // The `newest_*` fields track the history's last element, keeping `visible`'s fast path in step
  // with it.
  bound.newest_position = position;
  bound.newest_record = record;
}

// ---- BindingLog ------------------------------------------------------------------

template <typename T>
void BindingLog::add(std::string_view name, T bound) {
  // Positions are 32-bit. Refusing at `UINT32_MAX` keeps `size_` from wrapping back to positions
  // that earlier captures could see.
  if (size_ == UINT32_MAX) internal_fault("BUG: binding log position out of range");
  constexpr BindingKind kind = kind_of<T>();
  // Each record takes the previous newest as its `previous` link. The records thus form a chain
  // from newest to oldest, and holding a newer record keeps every older one alive.
  SharedBinding record =
      SharedBinding::adopt(new BoundRecord<T>(std::move(newest_), kind, std::move(bound)));
  // A binding's position is `size_` before the increment, so the log's first binding is at
  // position 0.
  writable_index().add(kind, name, record.get(), size_);
  newest_ = std::move(record);
  ++size_;
}

void BindingLog::add_var(std::string_view name, Value value) { add(name, std::move(value)); }

void BindingLog::add_function(std::string_view name, SharedFunction function) {
  add(name, std::move(function));
}

void BindingLog::add_module(std::string_view alias, SharedNamespace module) {
  add(alias, std::move(module));
}

// ---- CapturedNames ---------------------------------------------------------------

const Value* CapturedNames::find_var(std::string_view name) const {
  // Captured lookups and listings differ only in the kind and the `CapturedFrames` table they pass
  // to the shared templates.
  return find_captured<Value>(*this, &CapturedFrames::variables, BindingKind::Variable, name);
}

const SharedFunction* CapturedNames::find_function(std::string_view name) const {
  return find_captured<SharedFunction>(*this, &CapturedFrames::functions, BindingKind::Function,
                                       name);
}

const SharedNamespace* CapturedNames::find_module(std::string_view alias) const {
  return find_captured<SharedNamespace>(*this, &CapturedFrames::modules, BindingKind::Module,
                                        alias);
}

VariableTable CapturedNames::all_variables() const {
  return visible_entries<Value>(*this, &CapturedFrames::variables, BindingKind::Variable);
}

FunctionTable CapturedNames::all_functions() const {
  return visible_entries<SharedFunction>(*this, &CapturedFrames::functions, BindingKind::Function);
}

NamespaceTable CapturedNames::all_modules() const {
  return visible_entries<SharedNamespace>(*this, &CapturedFrames::modules, BindingKind::Module);
}

// ---- Scope -----------------------------------------------------------------------

Scope::Scope() { push(); }

Scope::Scope(const Scope& other) : frames_(other.frames_), depth_(other.depth_) {
  // What the original borrows lives only as long as its frames: a copy
  // holds its own.
  for (Frame& frame : frames_) {
    for (const BorrowedBinding& binding : frame.borrowed) {
      // Each borrowed value is copied into the frame's owned variables, replacing any owned
      // variable of that name.
      frame.variables.insert_or_assign(binding.name, *binding.value);
    }
    frame.borrowed.clear();
  }
  // The log is not copied: its bindings are written into the copy's global frame. The copy has no
  // log, so its later global bindings go to `frames_[0]`.
  if (other.log_ && !frames_.empty()) {
    Frame& global = frames_[0];
    unlog_kind(*other.log_, BindingKind::Variable, global.variables);
    unlog_kind(*other.log_, BindingKind::Function, global.functions);
    unlog_kind(*other.log_, BindingKind::Module, global.modules);
  }
}

Scope& Scope::operator=(const Scope& other) {
  // Builds a copy first and moves it in, so assignment gets the copy constructor's conversion of
  // borrows and log.
  if (this != &other) *this = Scope(other);
  return *this;
}

Scope::Scope(Scope&& other) noexcept
    : frames_(std::move(other.frames_)),
      depth_(std::exchange(other.depth_, 0)),
      log_(std::move(other.log_)) {
  // The source is left with no frames and depth 0: lookups on it find nothing and `innermost`
  // faults.
  other.frames_.clear();
  other.last_function_ = FunctionLookup{};
}

Scope& Scope::operator=(Scope&& other) noexcept {
  if (this != &other) {
    frames_ = std::move(other.frames_);
    depth_ = std::exchange(other.depth_, 0);
    log_ = std::move(other.log_);
    // Both function caches are reset, since a cached result belongs to the log it was found in.
    last_function_ = FunctionLookup{};
    other.frames_.clear();
    other.last_function_ = FunctionLookup{};
  }
  return *this;
}

Frame& Scope::push() {
  // Slots past `depth_` are kept cleared for reuse, so `frames_` grows only when every slot is in
  // use.
  if (depth_ == frames_.size()) frames_.emplace_back();
  return frames_[depth_++];
}

void Scope::push_frame() { push(); }

// The frame keeps a pointer to the function's captured names, so the `FunctionDef` must outlive
// the frame.
void Scope::push_frame(const FunctionDef& function) { push().captures = &function.captured; }

Result<void> Scope::pop_frame() {
  // Depth 1 is the global frame alone, which is never popped.
  if (depth_ <= 1) {
    return Unexpected(syntax_error(
        "internal error: cannot pop the global scope frame — this is a compiler bug, please "
        "report it"));
  }
  // The frame is cleared but kept for the next push.
  frames_[--depth_].clear();
  return ok();
}

void Scope::discard_frame() noexcept {
  // The non-failing form of `pop_frame`: at the global frame it does nothing.
  if (depth_ > 1) frames_[--depth_].clear();
}

Frame& Scope::innermost() {
  if (depth_ == 0) internal_fault("BUG: scope has no frames");
  return frames_[depth_ - 1];
}

void Scope::set_var(std::string_view name, Value value) {
  Frame& frame = innermost();
  // Once a log exists, every binding at depth 1 goes to the log, never to `frames_[0]`.
  if (log_ && depth_ == 1) return log_->add_var(name, std::move(value));
  // A borrow of the same name is removed by swapping in the last borrow and popping. Otherwise it
  // would shadow the owned value set next, since `lookup_var` checks borrows first.
  if (BorrowedBinding* borrowed = find_borrowed(frame.borrowed, name)) {
    *borrowed = frame.borrowed.back();
    frame.borrowed.pop_back();
  }
  frame.variables.insert_or_assign(name, std::move(value));
}

void Scope::reserve_vars(std::size_t count) {
  Frame& frame = innermost();
  // With a log, global variables go to the log, so there is nothing to reserve in the frame.
  if (log_ && depth_ == 1) return;
  frame.variables.reserve(frame.variables.size() + count);
}

void Scope::bind_var(std::string_view name, const Value& value) {
  // Binds by reference, except at the global level, which falls back to a copy through `set_var`.
  // Elsewhere an existing borrow is repointed and an owned variable of the name is overwritten by
  // copy. Failing both, a borrow of `value` is added, and the caller must keep `value` alive while
  // the frame holds it.
  if (depth_ <= 1) return set_var(name, value);
  Frame& frame = frames_[depth_ - 1];
  if (BorrowedBinding* borrowed = find_borrowed(frame.borrowed, name)) {
    borrowed->value = &value;
  } else if (!frame.variables.empty() && frame.variables.contains(name)) {
    frame.variables.insert_or_assign(name, value);
  } else {
    frame.borrowed.push_back({name, &value});
  }
}

void Scope::define_function(std::string_view name, SharedFunction function) {
  Frame& frame = innermost();
  // As in `set_var`: at depth 1 with a log, the binding goes to the log.
  if (log_ && depth_ == 1) return log_->add_function(name, std::move(function));
  frame.functions.insert_or_assign(name, std::move(function));
}

void Scope::define_module(std::string_view alias, SharedNamespace module) {
  Frame& frame = innermost();
  if (log_ && depth_ == 1) return log_->add_module(alias, std::move(module));
  frame.modules.insert_or_assign(alias, std::move(module));
}

void Scope::define_module(std::string_view alias, ModuleNamespace module) {
  // Wraps the namespace in a shared pointer so bindings and captures can share it.
  define_module(alias, std::make_shared<const ModuleNamespace>(std::move(module)));
}

template <typename Table>
const typename Table::mapped_type* Scope::lookup_global(Table Frame::*own, BindingKind kind,
                                                        std::string_view name) const {
  using T = typename Table::mapped_type;
  // With a log, the whole log is searched, up to its current size; without one, the global frame's
  // table is read.
  if (log_) return bound_as<T>(log_->index()->find(kind, name, log_->size()));
  return (frames_[0].*own).find_value(name);
}

const Value* Scope::lookup_var(std::string_view name) const {
  return lookup(
      frames(),
      [](const Frame& frame, std::string_view n) -> const Value* {
        if (const Value* found = find_borrowed(frame, n)) return found;
        return frame.variables.empty() ? nullptr : frame.variables.find_value(n);
      },
      [](const CapturedNames& captured, std::string_view n) { return captured.find_var(n); },
      [this](std::string_view n) {
        return lookup_global(&Frame::variables, BindingKind::Variable, n);
      },
      name);
}

const SharedFunction* Scope::lookup_function(std::string_view name) const {
  return lookup(
      frames(),
      [](const Frame& frame, std::string_view n) { return frame.functions.find_value(n); },
      [](const CapturedNames& captured, std::string_view n) { return captured.find_function(n); },
      [this](std::string_view n) -> const SharedFunction* {
        if (!log_) return frames_[0].functions.find_value(n);
        FunctionLookup& last = last_function_;
        // The last global function lookup is cached by name and log size. Any new log binding
        // changes the size and so invalidates the cache. E.g. looking up `f` twice with no binding
        // in between returns the cached pointer without searching the index.
        if (last.log_size != log_->size() || !same_short_text(last.name, n)) {
          last.found = lookup_global(&Frame::functions, BindingKind::Function, n);
          last.name.assign(n);
          last.log_size = log_->size();
        }
        return last.found;
      },
      name);
}

const ModuleNamespace* Scope::lookup_module(std::string_view alias) const {
  const SharedNamespace* found = lookup(
      frames(), [](const Frame& frame, std::string_view n) { return frame.modules.find_value(n); },
      [](const CapturedNames& captured, std::string_view n) { return captured.find_module(n); },
      [this](std::string_view n) { return lookup_global(&Frame::modules, BindingKind::Module, n); },
      alias);
  // The returned pointer is owned by the shared namespace the binding holds.
  return found ? found->get() : nullptr;
}

const BindingLog& Scope::global_log() {
  // Converts the global frame into a log only once. Modules, then functions, then variables are
  // appended, taking positions 0 upwards in that order.
  if (!log_) {
    if (depth_ == 0) internal_fault("BUG: scope has no frames");
    Frame& global = frames_[0];
    BindingLog& log = log_.emplace();
    for (const auto& [name, module] : global.modules) log.add_module(name, module);
    for (const auto& [name, function] : global.functions) log.add_function(name, function);
    for (const auto& [name, value] : global.variables) log.add_var(name, value);
    // From now on the log holds the global frame's bindings, alone.
    global = Frame{};
  }
  return *log_;
}

void Scope::reserve_global_log(std::size_t count) {
  // Makes sure the log exists before reserving in it.
  global_log();
  log_->reserve(count);
}

CapturedNames capture_bindings(Scope& scope) {
  CapturedNames captured;
  // Capturing switches the scope to its log for good. The capture holds the log's index, newest
  // record and size instead of copying bindings. Later global bindings get positions at or past
  // `count` and stay hidden from it.
  const BindingLog& log = scope.global_log();
  captured.index = log.index();
  captured.newest = log.newest();
  captured.count = log.size();
  // Frames above the global one are flattened into copies, so the capture does not depend on them
  // once they are popped.
  const std::span<const Frame> inner = scope.frames().subspan(1);
  // At the global level no `CapturedFrames` is made, and `find_captured` goes straight to the log.
  if (!inner.empty()) {
    auto frames = std::make_shared<CapturedFrames>();
    frames->modules = flatten<NamespaceTable>(
        inner, &Frame::modules, [](const CapturedNames& c) { return c.all_modules(); });
    frames->functions = flatten<FunctionTable>(
        inner, &Frame::functions, [](const CapturedNames& c) { return c.all_functions(); });
    frames->variables = flatten<VariableTable>(
        inner, &Frame::variables, [](const CapturedNames& c) { return c.all_variables(); });
    captured.frames = std::move(frames);
  }
  return captured;
}

}  // namespace kym
