// A stream's consumers see its time go on across a change of publisher.
#include <gtest/gtest.h>

#include <vector>

#include "hub/timeline_offset.h"

namespace {

struct Case {
  const char* name;
  // Runs of timestamps; each run after the first is a new publisher.
  std::vector<std::vector<uint64_t>> runs;
  std::vector<std::vector<uint64_t>> want;
};

TEST(TimelineOffset, LaterPublishersContinueTheTime) {
  const uint64_t step = TimelineOffset::kRestartStepMs;
  const Case cases[] = {
      {"one publisher passes unchanged", {{0, 0, 21, 33, 43, 66}}, {{0, 0, 21, 33, 43, 66}}},
      {"a publisher that starts again from 0 goes on after the newest time",
       {{0, 33, 66, 5000}, {0, 33, 0, 66}},
       {{0, 33, 66, 5000}, {5000 + step, 5033 + step, 5000 + step, 5066 + step}}},
      {"a publisher whose clock runs ahead is pulled back to go on",
       {{1000, 2000}, {90000, 90033}},
       {{1000, 2000}, {2000 + step, 2033 + step}}},
      {"three publishers", {{0, 100}, {0, 100}, {50, 150}}, {{0, 100}, {140, 240}, {280, 380}}},
      {"a message older than the run's first cannot go below 0", {{100}}, {{100}}},
  };
  for (const Case& c : cases) {
    TimelineOffset t;
    for (size_t r = 0; r < c.runs.size(); ++r) {
      if (r > 0) t.restart();
      std::vector<uint64_t> got;
      for (uint64_t ts : c.runs[r]) got.push_back(t.apply(ts));
      EXPECT_EQ(got, c.want[r]) << c.name << ", run " << r;
    }
  }
  // Older than the run's first message right after a restart at time 0.
  TimelineOffset t;
  t.restart();  // the first publisher: nothing seen yet, nothing to continue
  EXPECT_EQ(t.apply(500), 500u);
  t.restart();
  EXPECT_EQ(t.apply(0), 500u + step);
  t.restart();
  EXPECT_EQ(t.apply(1000), 500u + 2 * step);
  EXPECT_EQ(t.apply(0), 0u);
}

}  // namespace
