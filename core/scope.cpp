// Scopes, frames and the capture of a module's names.
#include "core/scope.h"

#include <type_traits>

namespace kym {

// Lookups hand out pointers into the frames' maps; pushing a frame may move
// the frames, which keeps those pointers valid only if no map is copied.
static_assert(std::is_nothrow_move_constructible_v<Frame>);

namespace {

/// The innermost binding of `name` in the maps that `member` selects.
template <typename Map>
const typename Map::mapped_type* lookup(const std::vector<Frame>& frames, Map Frame::*member,
                                        std::string_view name) {
  for (auto frame = frames.rbegin(); frame != frames.rend(); ++frame) {
    const Map& map = (*frame).*member;
    if (map.empty()) continue;
    if (const auto found = map.find(name); found != map.end()) return &found->second;
  }
  return nullptr;
}

/// Merges the maps of every frame, outermost first, inner replacing outer.
template <typename Map>
Map flatten(const std::vector<Frame>& frames, Map Frame::*member) {
  Map merged;
  for (const Frame& frame : frames) {
    for (const auto& [name, binding] : frame.*member) merged.insert_or_assign(name, binding);
  }
  return merged;
}

}  // namespace

Scope::Scope() { frames_.emplace_back(); }

void Scope::push_frame() { frames_.emplace_back(); }

Result<void> Scope::pop_frame() {
  if (frames_.size() <= 1) {
    return Unexpected(syntax_error(
        "internal error: cannot pop the global scope frame — this is a compiler bug, please "
        "report it"));
  }
  frames_.pop_back();
  return ok();
}

Frame& Scope::innermost() {
  if (frames_.empty()) internal_fault("BUG: scope has no frames");
  return frames_.back();
}

void Scope::set_var(std::string_view name, Value value) {
  innermost().variables.insert_or_assign(std::string(name), std::move(value));
}

void Scope::define_function(std::string_view name, SharedFunction function) {
  innermost().functions.insert_or_assign(std::string(name), std::move(function));
}

void Scope::define_module(std::string_view alias, SharedNamespace module) {
  innermost().modules.insert_or_assign(std::string(alias), std::move(module));
}

void Scope::define_module(std::string_view alias, ModuleNamespace module) {
  define_module(alias, std::make_shared<const ModuleNamespace>(std::move(module)));
}

const Value* Scope::lookup_var(std::string_view name) const {
  return lookup(frames_, &Frame::variables, name);
}

const SharedFunction* Scope::lookup_function(std::string_view name) const {
  return lookup(frames_, &Frame::functions, name);
}

const ModuleNamespace* Scope::lookup_module(std::string_view alias) const {
  const SharedNamespace* found = lookup(frames_, &Frame::modules, alias);
  return found ? found->get() : nullptr;
}

CapturedNames capture_bindings(const Scope& scope) {
  return {flatten(scope.frames(), &Frame::modules), flatten(scope.frames(), &Frame::functions),
          flatten(scope.frames(), &Frame::variables)};
}

}  // namespace kym
