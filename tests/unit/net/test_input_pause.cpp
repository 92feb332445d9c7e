#include "net/input_pause.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

constexpr uint64_t kSecond = 1000ull * 1000;
constexpr uint64_t kMax = InputPause::kMaxPausedUs;

// One pause: it begins `gap` after the previous one ended (or after the start) and lasts `length`,
// or until its deadline when it lasts longer.
struct Pause {
  uint64_t gap;
  uint64_t length;
};

struct Case {
  const char* name;
  std::vector<Pause> pauses;
  // Index of the pause that hits its deadline (the connection is closed there); -1 for none.
  int closed_at;
};

}  // namespace

TEST(InputPause, PausesAddUpUntilForgiven) {
  const Case cases[] = {
      {"one short pause", {{kSecond, kSecond}}, -1},
      {"one pause that never drains", {{kSecond, 60 * kSecond}}, 0},
      // Reads just enough to end each pause, and its next request starts the next one at once.
      {"reads a little: back-to-back pauses of 2 s", std::vector<Pause>(8, {1000, 2 * kSecond}), 5},
      // 0.8 s of debt a round: the pause that begins at 9.6 s of debt cannot end in time.
      {"reads a little: pauses of 0.9 s, 0.1 s apart",
       std::vector<Pause>(20, {kSecond / 10, 9 * kSecond / 10}), 12},
      {"paused half of the time", std::vector<Pause>(20, {5 * kSecond, 5 * kSecond}), -1},
      // 2 s of debt a round: the third pause has 6 s left.
      {"paused a little more than half of the time",
       std::vector<Pause>(5, {4 * kSecond, 6 * kSecond}), 2},
      {"slow now and then: 6 s pauses, each after a quiet minute",
       std::vector<Pause>(5, {60 * kSecond, 6 * kSecond}), -1},
      {"exactly the allowance in two pauses", {{kSecond, kMax / 2}, {0, kMax / 2}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InputPause pause;
    uint64_t now = 1000 * kSecond;
    int closed_at = -1;
    for (size_t i = 0; i < c.pauses.size(); ++i) {
      now += c.pauses[i].gap;
      const uint64_t deadline = pause.begin(now);
      ASSERT_GE(deadline, now);
      const uint64_t drained = now + c.pauses[i].length;
      // The holder closes at the deadline unless the backlog went down before it.
      if (drained >= deadline) {
        pause.end(deadline);
        closed_at = static_cast<int>(i);
        break;
      }
      now = drained;
      pause.end(now);
      EXPECT_LT(pause.paused(), kMax);
    }
    EXPECT_EQ(c.closed_at, closed_at);
  }
}

TEST(InputPause, AllowanceUsedUpGivesNoTimeAtAll) {
  InputPause pause;
  const uint64_t t0 = 5 * kSecond;
  EXPECT_EQ(t0 + kMax, pause.begin(t0));
  pause.end(t0 + kMax);
  EXPECT_EQ(kMax, pause.paused());
  // The next pause, right after, must end the connection at once; one a second later has the
  // second that was paid back.
  EXPECT_EQ(t0 + kMax, pause.begin(t0 + kMax));
  pause.end(t0 + kMax);
  EXPECT_EQ(t0 + kMax + 2 * kSecond, pause.begin(t0 + kMax + kSecond));
}
