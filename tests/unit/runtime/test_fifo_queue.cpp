#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "runtime/fifo_queue.h"

namespace {

// The queue's entries front to back, as its iteration gives them.
template <typename Q>
std::vector<int> entries(const Q& q) {
  return std::vector<int>(q.begin(), q.end());
}

}  // namespace

// Runs of pushes and pops as a send queue sees them (a player that keeps up, one that falls
// behind and catches up, a burst drained at once): the queue holds what a deque would, in the
// same order, through every move of the entries already taken.
TEST(FifoQueue, KeepsOrderThroughRunsOfPushesAndPops) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> runs;  // (pushes, pops), in turn
  };
  const Case cases[] = {
      {"one in, one out", {{1, 1}, {1, 1}, {1, 1}, {1, 1}}},
      {"falls behind, catches up", {{40, 10}, {40, 10}, {5, 60}, {10, 10}, {0, 5}}},
      {"burst drained", {{500, 500}, {3, 1}, {200, 150}, {0, 52}}},
      {"front taken past the move point", {{100, 31}, {0, 1}, {0, 1}, {10, 40}, {1, 38}}},
  };
  for (const Case& c : cases) {
    FifoQueue<int> q;
    std::deque<int> want;
    int next = 0;
    for (const auto& run : c.runs) {
      for (int i = 0; i < run.first; ++i) {
        q.push_back(next);
        want.push_back(next++);
      }
      for (int i = 0; i < run.second && !want.empty(); ++i) {
        ASSERT_EQ(q.front(), want.front()) << c.name;
        q.pop_front();
        want.pop_front();
      }
      ASSERT_EQ(q.size(), want.size()) << c.name;
      ASSERT_EQ(q.empty(), want.empty()) << c.name;
      ASSERT_EQ(entries(q), std::vector<int>(want.begin(), want.end())) << c.name;
      if (!want.empty()) {
        EXPECT_EQ(q.back(), want.back()) << c.name;
        EXPECT_EQ(q[want.size() - 1], want.back()) << c.name;
      }
    }
  }
}

// What the queue is for: one that was never used holds nothing, and one that drained a burst
// gives that burst's room back, while a small queue keeps its room for the next entries.
TEST(FifoQueue, HoldsNoRoomWhileUnusedAndGivesABurstsRoomBack) {
  FifoQueue<std::string> q;
  EXPECT_EQ(q.capacity(), 0u);
  for (int i = 0; i < 1000; ++i) q.push_back(std::to_string(i));
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(q.front(), std::to_string(i));
    q.pop_front();
  }
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.capacity(), 0u);

  q.push_back("a");
  q.push_back("b");
  q.pop_front();
  q.pop_front();
  EXPECT_GT(q.capacity(), 0u);
  EXPECT_LE(q.capacity(), FifoQueue<std::string>::kKeptRoom);

  FifoQueue<std::string> other;
  other.push_back("x");
  q.swap(other);
  EXPECT_EQ(q.size(), 1u);
  EXPECT_EQ(q.front(), "x");
  EXPECT_TRUE(other.empty());
  q.clear();
  EXPECT_TRUE(q.empty());
}
