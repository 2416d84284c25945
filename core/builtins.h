// The 18 builtin functions of the template language: the static
// table, the lookup by exact name, and the handlers.
//
// A handler is only ever called with an argument count inside its row's
// range (the evaluator checks it first). It examines its arguments first to
// last, gives a new value or exactly one error, and never changes its
// arguments. Errors are `CoreError::Builtin` without location, except the
// part limit of `split`, a `CoreError::ResourceLimit`. Every handler runs in
// time linear in its input; the size limits are checked before a result past
// them is built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/error.h"
#include "core/value.h"

namespace kym {

/// Largest result of `replace`, `join` and `string`, in bytes.
inline constexpr std::size_t kMaxBuiltinOutputBytes = 52428800;
/// Most pieces `split` gives.
inline constexpr std::size_t kMaxSplitParts = 100000;

using BuiltinHandler = Result<Value> (*)(std::span<const Value> args);

/// One row of the builtin table.
struct Builtin {
  std::string_view name;
  BuiltinHandler handler;
  std::size_t min_args;
  std::size_t max_args;
  /// What the handler reads of its array arguments, for the budget.
  enum class Reads : std::uint8_t {
    Length,       ///< their length or a few items
    Items,        ///< the texts inside them, once
    SortedItems,  ///< the texts inside them, once per comparison pass
  };
  Reads reads = Reads::Length;
  /// What the handler's work on each value inside its array arguments (an
  /// item or an object's member, at any depth) costs besides its bytes, in
  /// processed bytes: for a sort, per pass.
  std::uint8_t value_bytes = 0;
};

/// The 18 rows, in the table's order.
std::span<const Builtin> builtin_table();

/// The row whose name has exactly the bytes of `name`, or null.
const Builtin* lookup_builtin(std::string_view name);

/// "{name}() requires a {expected} argument[ for {ordinal}], got {kind}".
CoreError builtin_type_error(std::string_view name, std::optional<std::string_view> ordinal,
                             std::string_view expected, const Value& got);

/// The bytes a call of `builtin` reads from `args`, for the compile's
/// budget: every text argument whole, and for each array argument its items,
/// with the texts inside them when the builtin reads those.
std::uint64_t builtin_read_bytes(const Builtin& builtin, std::span<const Value> args);

/// Charges to `meter` what a call of `builtin` costs, before it runs, in
/// processed bytes: the bytes it reads and the weight of the values it
/// visits, added as the arguments are walked, so that the walk stops as
/// soon as the meter refuses (false then). The handler's own walk over the
/// same values is paid for by this charge.
[[nodiscard]] bool builtin_charge(const Builtin& builtin, std::span<const Value> args,
                                  WorkMeter& meter);

/// An index argument of `slice` ("second" or "third"): negatives count as 0,
/// fractions are cut down, 2^64 becomes the largest unsigned value.
Result<std::uint64_t> slice_index_arg(const Value& value, std::string_view ordinal);

}  // namespace kym
