// The counted handle's own contract: copies count, moves and swaps do not,
// the last reference destroys the object once, and a handle at 4-byte
// alignment behaves as one at a pointer's.
#include "core/counted.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

namespace kym {
namespace {

/// An object that notes its destruction.
struct Tally {
  explicit Tally(int* destroyed) : destroyed(destroyed) {}
  ~Tally() { ++*destroyed; }
  RefCount refs;
  int* destroyed;
};

struct TallyCounting {
  using Object = Tally;
  static void retain(Tally* tally) noexcept { tally->refs.add(); }
  static void release(Tally* tally) noexcept {
    if (tally->refs.drop()) delete tally;
  }
};

template <typename Handle>
void check_contract() {
  int destroyed = 0;
  {
    Handle first = Handle::adopt(new Tally(&destroyed));
    Handle copy = first;
    EXPECT_EQ(first->refs.load(), 2u);
    EXPECT_TRUE(copy == first);
    Handle moved = std::move(copy);
    EXPECT_FALSE(copy);
    EXPECT_EQ(moved->refs.load(), 2u);
    Handle& same = moved;
    moved = same;  // assigned to itself: the count stays
    EXPECT_EQ(first->refs.load(), 2u);
    Handle other;
    other.swap(moved);
    EXPECT_FALSE(moved);
    EXPECT_EQ(other->refs.load(), 2u);
    other = nullptr;
    EXPECT_EQ(first->refs.load(), 1u);
    Tally* const given_up = first.release();
    EXPECT_FALSE(first);
    EXPECT_EQ(destroyed, 0);
    first = Handle::adopt(given_up);
  }
  EXPECT_EQ(destroyed, 1);
}

TEST(Counted, CopiesCountMovesDoNotAndTheLastDestroys) {
  check_contract<Counted<TallyCounting>>();
  check_contract<Counted<TallyCounting, 4>>();
  static_assert(sizeof(Counted<TallyCounting, 4>) == sizeof(void*));
  static_assert(alignof(Counted<TallyCounting, 4>) == 4);
}

TEST(Counted, CountsHoldAcrossThreads) {
  RefCount count;
  // A second thread makes the process multi-threaded for the rest of it.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&count] {
      for (int i = 0; i < 10000; ++i) count.add();
      for (int i = 0; i < 10000; ++i) EXPECT_FALSE(count.drop());
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(count.load(), 1u);
  EXPECT_TRUE(count.drop());
}

}  // namespace
}  // namespace kym
