// The budgets of one compile: limits on the whole call, over every module
// it loads, rather than on one construct.
//
// Each construct of the language has a limit of its own (items per loop,
// nested calls, bytes per builtin result, modules per compile), but such
// limits multiply: a loop of calls of functions that loop, in each of many
// modules, stays inside every one of them and still runs for hours, holds
// gigabytes or overflows the stack. A `CompileBudget` counts what the whole
// compile spends, so no template gets past a few seconds, a bounded amount
// of memory and a bounded stack:
// - nesting: the levels that rendering and module loading stack up at once
//   (nested bodies summed over every active `@define` call, the calls
//   themselves, nested call arguments, modules being compiled), so that the
//   deepest compile allowed runs on a 512 KB thread stack;
// - work: `@define` calls, `@for` iterations, render steps, and the bytes
//   that builtins, interpolations and comparisons read and write, other
//   work charged at its weight in steps or bytes (see below);
// - memory: the text held at once (outputs being rendered, every module's
//   kept rendered text, values computed for call arguments), and the
//   template source loaded (every module's source, parsed and kept).
// The Resolver owns one per call; a standalone rendering makes its own.
// Every refusal is a `CoreError::ResourceLimit` naming the budget.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/error.h"

namespace kym {

/// Most levels of nesting a compile reaches at once. A level stands for
/// about 256 bytes of stack: a nested body (an `@if` branch, a `@block` or
/// `@message` body) counts 1, a `@for` body 3, a `@define` call 4, a call
/// nested in another call's arguments 2, and every module being compiled
/// (the entry, its imports and `@extends` parents, nested) 11. The weights
/// are at least what each takes in the plain build; with the figure below
/// the deepest compile allowed, leaves included, runs on a 512 KB stack.
inline constexpr std::size_t kMaxNestingLevels = 1536;
inline constexpr std::size_t kBodyNestingLevels = 1;
inline constexpr std::size_t kLoopNestingLevels = 3;
inline constexpr std::size_t kCallNestingLevels = 4;
inline constexpr std::size_t kArgumentNestingLevels = 2;
inline constexpr std::size_t kModuleNestingLevels = 11;

/// Most `@define` calls in one compile.
inline constexpr std::uint64_t kMaxDefineCalls = 1000000;
/// Most `@for` iterations in one compile, over all loops of all modules.
inline constexpr std::uint64_t kMaxTotalLoopIterations = 1000000;
/// Most render steps in one compile: nodes rendered, calls made and call
/// arguments evaluated.
inline constexpr std::uint64_t kMaxRenderSteps = 50000000;
/// Most bytes of template source one compile loads: the entry, its imports
/// and `@extends` parents (each file is limited to 10 MB of its own).
inline constexpr std::uint64_t kMaxLoadedSourceBytes = 67108864;
/// Most bytes that builtins, interpolations and comparisons may read and
/// write in one compile.
inline constexpr std::uint64_t kMaxProcessedBytes = 1073741824;
/// Most bytes of text held at once.
inline constexpr std::uint64_t kMaxHeldBytes = 1073741824;

// What work is charged. A render step stands for up to about 50 ns of work
// and a processed byte for up to about 2 ns (the cost of the slowest shape
// of each charge, measured in the plain build), so that spending either
// budget whole takes a few seconds on one core, whatever the template:
// work that is not a node, a call or a byte copied is charged at its weight
// in those units.

/// A name read, besides the step of the node, operand or argument reading
/// it: a step for every field of a dot path past the first (each a search
/// of an object), one for every `kNameBytesPerStep` bytes of its names
/// (hashed and compared byte by byte), and one for every `kSearchesPerStep`
/// frames of the scope or parameters of a call it may search (2 to 25 ns
/// each: a global read under 63 nested loops took 170 ns). A condition's
/// operand past the first of an `@if` counts a step of its own, so every
/// branch tried costs at least one.
inline constexpr std::uint64_t kNameBytesPerStep = 64;
inline constexpr std::size_t kSearchesPerStep = 4;
/// A value compared by `==` or `!=`, at any depth (about 4 ns when items
/// are containers of their own), and an object's member compared (a search
/// of the other object by its key: 30 ns, 75 ns in objects of a million
/// members), besides the bytes of texts and keys compared.
inline constexpr std::uint64_t kCompareValueBytes = 4;
inline constexpr std::uint64_t kCompareMemberBytes = 32;
/// Each entry of a key-value `@for` per pass of sorting its keys (about
/// log2 of their number), besides the bytes of the keys.
inline constexpr std::uint64_t kSortEntryBytes = 4;
/// A byte of the text form of an array or of an uncommon number that an
/// interpolation writes (formatting a number takes about 40 ns).
inline constexpr std::uint64_t kFormattedByteBytes = 4;
/// A byte that a trim scans: the white space at either end of a text (a
/// call's or a message's text, a role, the blank text between messages) and
/// the byte that stops the scan at each end, besides any byte rendered
/// (white space that is not ASCII is read a character at a time: about 3 ns
/// a byte).
inline constexpr std::uint64_t kTrimmedByteBytes = 2;

/// What one compile has spent so far, against the figures above. Not
/// thread-safe: one compile runs on one thread.
class CompileBudget {
 public:
  /// Which budget refused.
  enum class Kind : std::uint8_t {
    Nesting,
    DefineCalls,
    LoopIterations,
    RenderSteps,
    Processed,
    Held,
    LoadedSource,
  };

  /// Each counting call gives false, counting nothing, when the budget would
  /// be exceeded; `exceeded_error` then describes it.
  [[nodiscard]] bool enter(std::size_t levels) {
    return add_within(nesting_, levels, kMaxNestingLevels) || refuse(Kind::Nesting);
  }
  void leave(std::size_t levels) { nesting_ -= levels; }
  [[nodiscard]] bool count_define_call() {
    return add_within(define_calls_, 1, kMaxDefineCalls) || refuse(Kind::DefineCalls);
  }
  [[nodiscard]] bool count_loop_iteration() {
    return add_within(loop_iterations_, 1, kMaxTotalLoopIterations) || refuse(Kind::LoopIterations);
  }
  [[nodiscard]] bool count_steps(std::uint64_t steps) {
    return add_within(render_steps_, steps, kMaxRenderSteps) || refuse(Kind::RenderSteps);
  }
  [[nodiscard]] bool process(std::uint64_t bytes) {
    return add_within(processed_, bytes, kMaxProcessedBytes) || refuse(Kind::Processed);
  }
  [[nodiscard]] bool hold(std::uint64_t bytes) {
    return add_within(held_, bytes, kMaxHeldBytes) || refuse(Kind::Held);
  }
  void release(std::uint64_t bytes) { held_ -= bytes; }
  [[nodiscard]] bool load_source(std::uint64_t bytes) {
    return add_within(loaded_source_, bytes, kMaxLoadedSourceBytes) || refuse(Kind::LoadedSource);
  }

  std::size_t nesting() const { return nesting_; }
  std::uint64_t define_calls() const { return define_calls_; }
  std::uint64_t loop_iterations() const { return loop_iterations_; }
  std::uint64_t render_steps() const { return render_steps_; }
  std::uint64_t processed_bytes() const { return processed_; }
  std::uint64_t held_bytes() const { return held_; }
  std::uint64_t loaded_source_bytes() const { return loaded_source_; }

  /// The error of the budget that refused last.
  CoreError exceeded_error() const { return budget_error(refused_); }

  /// The error of budget `kind`: "resource limit exceeded: ..." naming it.
  static CoreError budget_error(Kind kind);

 private:
  /// Adds `amount` to `counter` unless the sum would pass `limit`.
  template <typename Counter>
  static bool add_within(Counter& counter, std::uint64_t amount, std::uint64_t limit) {
    if (amount > limit - counter) return false;
    counter += static_cast<Counter>(amount);
    return true;
  }
  bool refuse(Kind kind) {
    refused_ = kind;
    return false;
  }

  std::size_t nesting_ = 0;
  std::uint64_t define_calls_ = 0;
  std::uint64_t loop_iterations_ = 0;
  std::uint64_t render_steps_ = 0;
  std::uint64_t processed_ = 0;
  std::uint64_t held_ = 0;
  std::uint64_t loaded_source_ = 0;
  Kind refused_ = Kind::Nesting;
};

/// The work of a walk over a value's items (a comparison, a text form, what a
/// builtin reads), charged to the processed-bytes budget as the walk goes:
/// every walk takes one by reference and adds what each step costs before
/// taking it, so that a walk over a value shared many times within itself
/// (a list of the same list, nested) stops once the budget is spent instead
/// of after it. Work is added up here and charged in chunks of
/// `kChunkBytes`, so a walk stops within a chunk of the budget's end while
/// a step costs an addition and a comparison; `settle` charges the rest.
/// A walk outside any compile (a test, a conversion) takes the meter of
/// `unlimited()`, which refuses nothing but counts the same.
class WorkMeter {
 public:
  explicit WorkMeter(CompileBudget& budget) noexcept : budget_(&budget) {}
  /// A meter charging no budget.
  static WorkMeter unlimited() noexcept { return WorkMeter(nullptr); }
  WorkMeter(const WorkMeter&) = delete;
  WorkMeter& operator=(const WorkMeter&) = delete;
  /// What was added and never settled is charged all the same.
  ~WorkMeter() {
    if (pending_ != 0) static_cast<void>(settle());
  }

  /// Adds `bytes` of work about to be done; false once the budget refused,
  /// and from then on: the walk stops.
  [[nodiscard, gnu::always_inline]] bool add(std::uint64_t bytes) {
    pending_ += bytes;
    return pending_ < threshold_ || settle_chunk();
  }
  /// Charges what was added since the last charge; false when the budget
  /// refuses it, or refused before.
  [[nodiscard]] bool settle() {
    if (threshold_ == 0) return false;
    if (pending_ == 0) return true;
    if (budget_ != nullptr && !budget_->process(pending_)) {
      threshold_ = 0;
      return false;
    }
    charged_ += pending_;
    pending_ = 0;
    return true;
  }
  /// All the work added, charged or not.
  std::uint64_t added() const { return charged_ + pending_; }

  static constexpr std::uint64_t kChunkBytes = 65536;

 private:
  explicit WorkMeter(std::nullptr_t) noexcept : budget_(nullptr) {}
  /// `settle` out of line, keeping every walk's step small.
  [[gnu::noinline]] bool settle_chunk() { return settle(); }

  CompileBudget* budget_;
  std::uint64_t pending_ = 0;
  std::uint64_t charged_ = 0;
  /// `kChunkBytes`, or 0 once the budget refused.
  std::uint64_t threshold_ = kChunkBytes;
};

/// Enters `levels` of nesting for its lifetime (when the budget allows it).
class NestingLevels {
 public:
  NestingLevels(CompileBudget& budget, std::size_t levels)
      : budget_(budget), levels_(budget.enter(levels) ? levels : 0) {}
  NestingLevels(const NestingLevels&) = delete;
  NestingLevels& operator=(const NestingLevels&) = delete;
  ~NestingLevels() { budget_.leave(levels_); }
  /// False when the budget refused: nothing was entered.
  bool entered() const { return levels_ != 0; }

 private:
  CompileBudget& budget_;
  std::size_t levels_;
};

/// Holds some bytes of the budget for its lifetime: a text being built, or
/// values computed for a call's arguments.
class HeldBytes {
 public:
  explicit HeldBytes(CompileBudget& budget) : budget_(budget) {}
  HeldBytes(const HeldBytes&) = delete;
  HeldBytes& operator=(const HeldBytes&) = delete;
  ~HeldBytes() { budget_.release(held_); }

  /// Holds `bytes` more; false (holding nothing more) past the budget.
  [[nodiscard]] bool add(std::uint64_t bytes) {
    if (!budget_.hold(bytes)) return false;
    held_ += bytes;
    return true;
  }
  /// Holds at least `bytes` in all (a text that grew). A text is charged
  /// ahead in steps of `kGrowthStep`, so checking it after every node of a
  /// rendering costs one comparison.
  [[nodiscard]] bool grow_to(std::uint64_t bytes) { return bytes <= held_ || grow(bytes); }

  static constexpr std::uint64_t kGrowthStep = 65536;

 private:
  bool grow(std::uint64_t bytes) {
    if (add(bytes - held_ + kGrowthStep)) return true;
    return add(bytes - held_);  // the last step may not fit where the text does
  }

  CompileBudget& budget_;
  std::uint64_t held_ = 0;
};

}  // namespace kym
