// The compile-wide budgets: each refuses exactly past its figure, counts
// nothing when it refuses, and names itself and its figure in its error.
#include "core/budget.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/error.h"

namespace kym {
namespace {

// Each row describes one budget: its name for failure messages, its figure, a way to spend an
// amount against it, a reader of what it has counted so far, and the full error text expected once
// it refuses.
struct Row {
  const char* name;
  std::uint64_t limit;
  std::function<bool(CompileBudget&, std::uint64_t)> spend;  // spends an amount
  std::function<std::uint64_t(const CompileBudget&)> spent;
  const char* message;
};

TEST(Budget, EachRefusesPastItsFigureAndSaysSo) {
  // This wraps a member that counts one unit per call into a spender of any amount. It calls the
  // member repeatedly and stops at the first refusal, so counters that take no amount can share
  // the table.
  const auto each = [](bool (CompileBudget::*one)()) {
    return [one](CompileBudget& budget, std::uint64_t amount) {
      for (std::uint64_t i = 0; i < amount; ++i) {
        if (!(budget.*one)()) return false;
      }
      return true;
    };
  };
  const std::vector<Row> rows = {
      {"nesting", kMaxNestingLevels, [](CompileBudget& b, std::uint64_t n) { return b.enter(n); },
       [](const CompileBudget& b) { return std::uint64_t{b.nesting()}; },
       "resource limit exceeded: render nesting exceeds maximum depth of 1536 levels (a nested "
       "block counts 1, a @for 3, a @define call 4, a call in call arguments 2, a module being "
       "compiled 11)"},
      {"define calls", kMaxDefineCalls, each(&CompileBudget::count_define_call),
       [](const CompileBudget& b) { return b.define_calls(); },
       "resource limit exceeded: @define calls exceeded maximum of 1000000 in this compilation"},
      {"loop iterations", kMaxTotalLoopIterations, each(&CompileBudget::count_loop_iteration),
       [](const CompileBudget& b) { return b.loop_iterations(); },
       "resource limit exceeded: total loop iterations exceeded maximum of 1000000 across all "
       "loops in this compilation"},
      {"render steps", kMaxRenderSteps,
       [](CompileBudget& b, std::uint64_t n) { return b.count_steps(n); },
       [](const CompileBudget& b) { return b.render_steps(); },
       "resource limit exceeded: render steps (nodes, calls and call arguments) exceeded maximum "
       "of 50000000 in this compilation"},
      {"processed", kMaxProcessedBytes,
       [](CompileBudget& b, std::uint64_t n) { return b.process(n); },
       [](const CompileBudget& b) { return b.processed_bytes(); },
       "resource limit exceeded: text read and written by builtins, interpolations and "
       "comparisons exceeded maximum of 1073741824 bytes in this compilation"},
      {"held", kMaxHeldBytes, [](CompileBudget& b, std::uint64_t n) { return b.hold(n); },
       [](const CompileBudget& b) { return b.held_bytes(); },
       "resource limit exceeded: text held at once exceeded maximum of 1073741824 bytes "
       "(outputs, rendered modules and call arguments)"},
      {"loaded source", kMaxLoadedSourceBytes,
       [](CompileBudget& b, std::uint64_t n) { return b.load_source(n); },
       [](const CompileBudget& b) { return b.loaded_source_bytes(); },
       "resource limit exceeded: template sources exceed maximum of 67108864 bytes in this "
       "compilation"},
  };
  // Every budget must accept exactly its figure, reached in two steps of figure−1 and then 1, and
  // must then refuse one more without counting it. For define calls, 999,999 and then 1 reach
  // 1,000,000; the next call is refused and the count stays at 1,000,000.
  for (const Row& row : rows) {
    CompileBudget budget;
    ASSERT_TRUE(row.spend(budget, row.limit - 1)) << row.name;
    ASSERT_TRUE(row.spend(budget, 1)) << row.name;
    EXPECT_EQ(row.spent(budget), row.limit) << row.name;
    EXPECT_FALSE(row.spend(budget, 1)) << row.name;
    EXPECT_EQ(row.spent(budget), row.limit) << row.name;
    // After a refusal, the budget's error names the figure that was passed, and the whole message
    // is compared.
    const CoreError error = budget.exceeded_error();
    EXPECT_EQ(error.kind, CoreError::ResourceLimit) << row.name;
    EXPECT_EQ(core_error_message(error), row.message) << row.name;
  }
}

// A refused amount is not partly counted. With 10 bytes already processed, adding the full figure
// would pass it, and the count stays at 10. Entering one level more than the maximum leaves
// nesting at zero.
TEST(Budget, AnAmountPastTheFigureCountsNothing) {
  CompileBudget budget;
  ASSERT_TRUE(budget.process(10));
  EXPECT_FALSE(budget.process(kMaxProcessedBytes));
  EXPECT_EQ(budget.processed_bytes(), 10u);
  EXPECT_FALSE(budget.enter(kMaxNestingLevels + 1));
  EXPECT_EQ(budget.nesting(), 0u);
}

// A walk's meter charges its budget a chunk at a time, and what is left
// when it settles (or goes); once the budget refuses, every later step is
// refused too, so the walk stops within a chunk of the budget's end.
TEST(Budget, AMeterChargesInChunksAndStopsForGood) {
  // The meter batches its charges: nothing reaches the budget until a full chunk has been added.
  // Adding kChunk−1 bytes charges nothing, and one more byte charges exactly kChunk.
  constexpr std::uint64_t kChunk = WorkMeter::kChunkBytes;
  CompileBudget budget;
  {
    WorkMeter meter(budget);
    ASSERT_TRUE(meter.add(kChunk - 1));
    EXPECT_EQ(budget.processed_bytes(), 0u);
    ASSERT_TRUE(meter.add(1));
    EXPECT_EQ(budget.processed_bytes(), kChunk);
    ASSERT_TRUE(meter.add(5));
    // settle passes the pending 5 bytes to the budget. The 7 bytes added afterwards are charged
    // when the meter leaves scope, for a total of kChunk + 12.
    ASSERT_TRUE(meter.settle());
    EXPECT_EQ(budget.processed_bytes(), kChunk + 5);
    ASSERT_TRUE(meter.add(7));
  }
  EXPECT_EQ(budget.processed_bytes(), kChunk + 12);

  // This leaves exactly one chunk of room. The meter then holds kChunk + 1 bytes, which, charged
  // together, pass the figure by one; the budget refuses them and counts none.
  ASSERT_TRUE(budget.process(kMaxProcessedBytes - budget.processed_bytes() - kChunk));
  WorkMeter meter(budget);
  ASSERT_TRUE(meter.add(kChunk - 1));
  EXPECT_FALSE(meter.add(2));
  EXPECT_EQ(budget.processed_bytes(), kMaxProcessedBytes - kChunk);
  // Once refused, the meter refuses every later add, even of zero bytes, and settle refuses too.
  EXPECT_FALSE(meter.add(0));
  EXPECT_FALSE(meter.settle());
  EXPECT_EQ(core_error_message(budget.exceeded_error()),
            "resource limit exceeded: text read and written by builtins, interpolations and "
            "comparisons exceeded maximum of 1073741824 bytes in this compilation");

  // Outside a compile: nothing refused, everything counted.
  WorkMeter unlimited = WorkMeter::unlimited();
  // An unlimited meter has no budget behind it. It accepts any amount, here twice the figure, and
  // still records the total in added().
  ASSERT_TRUE(unlimited.add(kMaxProcessedBytes));
  ASSERT_TRUE(unlimited.add(kMaxProcessedBytes));
  EXPECT_TRUE(unlimited.settle());
  EXPECT_EQ(unlimited.added(), 2 * kMaxProcessedBytes);
}

TEST(Budget, GuardsGiveBackWhatTheyTook) {
  CompileBudget budget;
  {
    // outer takes all levels but one. refused asks for two, more than remain, and takes none. last
    // takes the one level left. All three give back what they took when they leave scope.
    NestingLevels outer(budget, kMaxNestingLevels - 1);
    ASSERT_TRUE(outer.entered());
    NestingLevels refused(budget, 2);
    EXPECT_FALSE(refused.entered());
    NestingLevels last(budget, 1);
    EXPECT_TRUE(last.entered());
    EXPECT_EQ(budget.nesting(), kMaxNestingLevels);
  }
  EXPECT_EQ(budget.nesting(), 0u);

  {
    HeldBytes text(budget);
    // grow_to(10) charges 10 bytes plus kGrowthStep ahead. Growing to 1000 stays within that
    // charge, so the held count does not move. add charges its exact amount (7).
    ASSERT_TRUE(text.grow_to(10));
    // Charged ahead, so a text that grows a little costs no new charge.
    EXPECT_EQ(budget.held_bytes(), 10 + HeldBytes::kGrowthStep);
    ASSERT_TRUE(text.grow_to(1000));
    EXPECT_EQ(budget.held_bytes(), 10 + HeldBytes::kGrowthStep);
    HeldBytes values(budget);
    ASSERT_TRUE(values.add(7));
    EXPECT_EQ(budget.held_bytes(), 17 + HeldBytes::kGrowthStep);
  }
  EXPECT_EQ(budget.held_bytes(), 0u);

  // The step ahead is dropped where the text itself still fits.
  ASSERT_TRUE(budget.hold(kMaxHeldBytes - 100));
  {
    HeldBytes text(budget);
    EXPECT_TRUE(text.grow_to(100));
    EXPECT_EQ(budget.held_bytes(), kMaxHeldBytes);
    EXPECT_FALSE(text.grow_to(101));
  }
  EXPECT_EQ(budget.held_bytes(), kMaxHeldBytes - 100);
}

}  // namespace
}  // namespace kym
