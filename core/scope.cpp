// Scopes, frames, the global frame's binding log and the capture of a
// module's names.
#include "core/scope.h"

#include <type_traits>

namespace kym {

// Lookups hand out pointers into the frames' binding lists; pushing a frame
// may move the frames, which keeps those pointers valid only if no list is
// copied.
static_assert(std::is_nothrow_move_constructible_v<Frame>);

namespace {

/// The newest binding of `name` in `chunks` (newest last), or null.
template <typename T>
const T* find_in_chunks(const std::vector<SharedChunk>& chunks, TextMap<T> BindingChunk::*kind,
                        std::string_view name) {
  for (auto chunk = chunks.rbegin(); chunk != chunks.rend(); ++chunk) {
    const TextMap<T>& bindings = (**chunk).*kind;
    if (bindings.empty()) continue;
    if (const auto found = bindings.find(name); found != bindings.end()) return &found->second;
  }
  return nullptr;
}

template <typename T>
const T* find_captured(const TextMap<T>& overlay, const std::vector<SharedChunk>& chunks,
                       TextMap<T> BindingChunk::*kind, std::string_view name) {
  if (!overlay.empty()) {
    if (const auto found = overlay.find(name); found != overlay.end()) return &found->second;
  }
  return find_in_chunks(chunks, kind, name);
}

/// Every binding of `chunks`, the newest per name, then `overlay` over them.
template <typename T>
TextMap<T> visible_entries(const std::vector<SharedChunk>& chunks, TextMap<T> BindingChunk::*kind,
                           const TextMap<T>& overlay) {
  TextMap<T> merged;
  for (const SharedChunk& chunk : chunks) {
    for (const auto& [name, binding] : (*chunk).*kind) merged.insert_or_assign(name, binding);
  }
  for (const auto& [name, binding] : overlay) merged.insert_or_assign(name, binding);
  return merged;
}

/// Copies `newer`'s bindings of one kind over `into`'s.
template <typename T>
void merge_kind(TextMap<T>& into, const TextMap<T>& newer) {
  for (const auto& [name, binding] : newer) into.insert_or_assign(name, binding);
}

/// The innermost binding of `name` among the bindings that `own` selects
/// and, in call frames, the captured names that `captured` selects.
template <typename T, typename Captured>
const T* lookup(std::span<const Frame> frames, TextTable<T> Frame::*own, Captured&& captured,
                std::string_view name) {
  for (auto frame = frames.rbegin(); frame != frames.rend(); ++frame) {
    if (const T* found = ((*frame).*own).find_value(name)) return found;
    if (frame->captures == nullptr) continue;
    if (const T* found = captured(*frame->captures, name)) return found;
  }
  return nullptr;
}

/// Merges the bindings of `frames`, outermost first, inner replacing outer;
/// a call frame's captured names come before its own bindings.
template <typename T, typename AllCaptured>
TextMap<T> flatten(std::span<const Frame> frames, TextTable<T> Frame::*own,
                   AllCaptured&& all_captured) {
  TextMap<T> merged;
  for (const Frame& frame : frames) {
    if (frame.captures != nullptr) {
      for (auto& [name, binding] : all_captured(*frame.captures)) {
        merged.insert_or_assign(name, std::move(binding));
      }
    }
    for (const auto& [name, binding] : frame.*own) merged.insert_or_assign(name, binding);
  }
  return merged;
}

}  // namespace

// ---- BindingLog ------------------------------------------------------------------

void BindingLog::add_var(std::string_view name, Value value) {
  BindingChunk chunk;
  chunk.variables.emplace(std::string(name), std::move(value));
  add(std::move(chunk));
}

void BindingLog::add_function(std::string_view name, SharedFunction function) {
  BindingChunk chunk;
  chunk.functions.emplace(std::string(name), std::move(function));
  add(std::move(chunk));
}

void BindingLog::add_module(std::string_view alias, SharedNamespace module) {
  BindingChunk chunk;
  chunk.modules.emplace(std::string(alias), std::move(module));
  add(std::move(chunk));
}

void BindingLog::add(BindingChunk chunk) {
  chunk.weight = 1;
  // Merged while the newest chunk is as heavy as the one before it; the
  // chunks of an earlier capture stay as they are, shared.
  while (!chunks_.empty() && chunks_.back()->weight == chunk.weight) {
    BindingChunk merged = *chunks_.back();
    merge_kind(merged.variables, chunk.variables);
    merge_kind(merged.functions, chunk.functions);
    merge_kind(merged.modules, chunk.modules);
    merged.weight += chunk.weight;
    chunk = std::move(merged);
    chunks_.pop_back();
  }
  chunks_.push_back(std::make_shared<const BindingChunk>(std::move(chunk)));
}

// ---- CapturedNames ---------------------------------------------------------------

const Value* CapturedNames::find_var(std::string_view name) const {
  return find_captured(variables, chunks, &BindingChunk::variables, name);
}

const SharedFunction* CapturedNames::find_function(std::string_view name) const {
  return find_captured(functions, chunks, &BindingChunk::functions, name);
}

const SharedNamespace* CapturedNames::find_module(std::string_view alias) const {
  return find_captured(modules, chunks, &BindingChunk::modules, alias);
}

VariableMap CapturedNames::all_variables() const {
  return visible_entries(chunks, &BindingChunk::variables, variables);
}

FunctionMap CapturedNames::all_functions() const {
  return visible_entries(chunks, &BindingChunk::functions, functions);
}

NamespaceMap CapturedNames::all_modules() const {
  return visible_entries(chunks, &BindingChunk::modules, modules);
}

// ---- Scope -----------------------------------------------------------------------

Scope::Scope() { push(); }

Scope::Scope(Scope&& other) noexcept
    : frames_(std::move(other.frames_)),
      depth_(std::exchange(other.depth_, 0)),
      log_(std::move(other.log_)) {
  other.frames_.clear();
}

Scope& Scope::operator=(Scope&& other) noexcept {
  if (this != &other) {
    frames_ = std::move(other.frames_);
    depth_ = std::exchange(other.depth_, 0);
    log_ = std::move(other.log_);
    other.frames_.clear();
  }
  return *this;
}

Frame& Scope::push() {
  if (depth_ == frames_.size()) frames_.emplace_back();
  return frames_[depth_++];
}

void Scope::push_frame() { push(); }

void Scope::push_frame(const FunctionDef& function) { push().captures = &function.captured; }

Result<void> Scope::pop_frame() {
  if (depth_ <= 1) {
    return Unexpected(syntax_error(
        "internal error: cannot pop the global scope frame — this is a compiler bug, please "
        "report it"));
  }
  frames_[--depth_].clear();
  return ok();
}

void Scope::discard_frame() noexcept {
  if (depth_ > 1) frames_[--depth_].clear();
}

Frame& Scope::innermost() {
  if (depth_ == 0) internal_fault("BUG: scope has no frames");
  return frames_[depth_ - 1];
}

void Scope::set_var(std::string_view name, Value value) {
  Frame& frame = innermost();
  if (log_ && depth_ == 1) log_->add_var(name, value);
  frame.variables.insert_or_assign(name, std::move(value));
}

void Scope::define_function(std::string_view name, SharedFunction function) {
  Frame& frame = innermost();
  if (log_ && depth_ == 1) log_->add_function(name, function);
  frame.functions.insert_or_assign(name, std::move(function));
}

void Scope::define_module(std::string_view alias, SharedNamespace module) {
  Frame& frame = innermost();
  if (log_ && depth_ == 1) log_->add_module(alias, module);
  frame.modules.insert_or_assign(alias, std::move(module));
}

void Scope::define_module(std::string_view alias, ModuleNamespace module) {
  define_module(alias, std::make_shared<const ModuleNamespace>(std::move(module)));
}

const Value* Scope::lookup_var(std::string_view name) const {
  return lookup(frames(), &Frame::variables,
                [](const CapturedNames& captured, std::string_view n) { return captured.find_var(n); },
                name);
}

const SharedFunction* Scope::lookup_function(std::string_view name) const {
  return lookup(
      frames(), &Frame::functions,
      [](const CapturedNames& captured, std::string_view n) { return captured.find_function(n); },
      name);
}

const ModuleNamespace* Scope::lookup_module(std::string_view alias) const {
  const SharedNamespace* found = lookup(
      frames(), &Frame::modules,
      [](const CapturedNames& captured, std::string_view n) { return captured.find_module(n); },
      alias);
  return found ? found->get() : nullptr;
}

const BindingLog& Scope::global_log() {
  if (!log_) {
    if (depth_ == 0) internal_fault("BUG: scope has no frames");
    const Frame& global = frames_[0];
    BindingLog& log = log_.emplace();
    for (const auto& [name, module] : global.modules) log.add_module(name, module);
    for (const auto& [name, function] : global.functions) log.add_function(name, function);
    for (const auto& [name, value] : global.variables) log.add_var(name, value);
  }
  return *log_;
}

CapturedNames capture_bindings(Scope& scope) {
  CapturedNames captured;
  captured.chunks = scope.global_log().chunks();
  const std::span<const Frame> inner = scope.frames().subspan(1);
  if (!inner.empty()) {
    captured.modules = flatten(inner, &Frame::modules,
                               [](const CapturedNames& c) { return c.all_modules(); });
    captured.functions = flatten(inner, &Frame::functions,
                                 [](const CapturedNames& c) { return c.all_functions(); });
    captured.variables = flatten(inner, &Frame::variables,
                                 [](const CapturedNames& c) { return c.all_variables(); });
  }
  return captured;
}

}  // namespace kym
