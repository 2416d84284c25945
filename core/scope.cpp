// Scopes, frames and the capture of a module's names.
#include "core/scope.h"

#include <type_traits>

namespace kym {

// Lookups hand out pointers into the frames' binding lists; pushing a frame
// may move the frames, which keeps those pointers valid only if no list is
// copied.
static_assert(std::is_nothrow_move_constructible_v<Frame>);

namespace {

/// The innermost binding of `name` among the bindings that `own` selects
/// and, in call frames, the captured names that `captured` selects.
template <typename T>
const T* lookup(std::span<const Frame> frames, TextTable<T> Frame::*own,
                TextMap<T> FunctionDef::*captured, std::string_view name) {
  for (auto frame = frames.rbegin(); frame != frames.rend(); ++frame) {
    if (const T* found = ((*frame).*own).find_value(name)) return found;
    if (frame->captures == nullptr) continue;
    const TextMap<T>& names = frame->captures->*captured;
    if (names.empty()) continue;
    if (const auto found = names.find(name); found != names.end()) return &found->second;
  }
  return nullptr;
}

/// Merges the bindings of every frame, outermost first, inner replacing
/// outer; a call frame's captured names come before its own bindings.
template <typename T>
TextMap<T> flatten(std::span<const Frame> frames, TextTable<T> Frame::*own,
                   TextMap<T> FunctionDef::*captured) {
  TextMap<T> merged;
  for (const Frame& frame : frames) {
    if (frame.captures != nullptr) {
      for (const auto& [name, binding] : frame.captures->*captured) {
        merged.insert_or_assign(name, binding);
      }
    }
    for (const auto& [name, binding] : frame.*own) merged.insert_or_assign(name, binding);
  }
  return merged;
}

}  // namespace

Scope::Scope() { push(); }

Scope::Scope(Scope&& other) noexcept
    : frames_(std::move(other.frames_)), depth_(std::exchange(other.depth_, 0)) {
  other.frames_.clear();
}

Scope& Scope::operator=(Scope&& other) noexcept {
  if (this != &other) {
    frames_ = std::move(other.frames_);
    depth_ = std::exchange(other.depth_, 0);
    other.frames_.clear();
  }
  return *this;
}

Frame& Scope::push() {
  if (depth_ == frames_.size()) frames_.emplace_back();
  return frames_[depth_++];
}

void Scope::push_frame() { push(); }

void Scope::push_frame(const FunctionDef& function) { push().captures = &function; }

Result<void> Scope::pop_frame() {
  if (depth_ <= 1) {
    return Unexpected(syntax_error(
        "internal error: cannot pop the global scope frame — this is a compiler bug, please "
        "report it"));
  }
  frames_[--depth_].clear();
  return ok();
}

Frame& Scope::innermost() {
  if (depth_ == 0) internal_fault("BUG: scope has no frames");
  return frames_[depth_ - 1];
}

void Scope::set_var(std::string_view name, Value value) {
  innermost().variables.insert_or_assign(name, std::move(value));
}

void Scope::define_function(std::string_view name, SharedFunction function) {
  innermost().functions.insert_or_assign(name, std::move(function));
}

void Scope::define_module(std::string_view alias, SharedNamespace module) {
  innermost().modules.insert_or_assign(alias, std::move(module));
}

void Scope::define_module(std::string_view alias, ModuleNamespace module) {
  define_module(alias, std::make_shared<const ModuleNamespace>(std::move(module)));
}

const Value* Scope::lookup_var(std::string_view name) const {
  return lookup(frames(), &Frame::variables, &FunctionDef::variables, name);
}

const SharedFunction* Scope::lookup_function(std::string_view name) const {
  return lookup(frames(), &Frame::functions, &FunctionDef::functions, name);
}

const ModuleNamespace* Scope::lookup_module(std::string_view alias) const {
  const SharedNamespace* found = lookup(frames(), &Frame::modules, &FunctionDef::modules, alias);
  return found ? found->get() : nullptr;
}

CapturedNames capture_bindings(const Scope& scope) {
  return {flatten(scope.frames(), &Frame::modules, &FunctionDef::modules),
          flatten(scope.frames(), &Frame::functions, &FunctionDef::functions),
          flatten(scope.frames(), &Frame::variables, &FunctionDef::variables)};
}

}  // namespace kym
