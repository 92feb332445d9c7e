#include <gtest/gtest.h>

#include <climits>
#include <functional>

#include "pacing/rate_meter.h"
#include "runtime/stopwatch.h"
#include "runtime/task_sink.h"
#include "runtime/time_text.h"

using Brennavoltique::_tagRateLimit;
using Brennavoltique::ITaskSink;
using Brennavoltique::TimeDuration;

TEST(Stopwatch, DifferencesTruncateTheMicroseconds) {
  struct Case {
    int64_t s1, us1, s2, us2, ms;
  };
  const Case cases[] = {
      {10, 500, 11, 0, 1000},          // 999.5 ms apart: seconds +1, microseconds -500
      {10, 0, 10, 999, 0},             // 999 us within one second
      {0, 0, 3000000, 0, 3000000000},  // beyond the 32-bit range: no wrap
  };
  for (const auto& c : cases) {
    TimeDuration a(c.s1, c.us1), b(c.s2, c.us2);
    EXPECT_EQ(a.millisTo(b), c.ms);
    EXPECT_TRUE(a.isTimeOut(b, int(c.ms > INT_MAX ? INT_MAX : c.ms)));
    if (c.ms < INT_MAX) {
      EXPECT_FALSE(a.isTimeOut(b, int(c.ms + 1)));
    }
  }
  EXPECT_EQ(TimeDuration(1234, 567890).toToken(), 1234567u);
}

TEST(Stopwatch, RunningAndUnstarted) {
  TimeDuration t(true);
  EXPECT_GE(t.duration(), 0);
  EXPECT_LT(t.duration(), 1000);
  t.reset();
  EXPECT_TRUE(t.isTimeOut(0));
  EXPECT_FALSE(t.isTimeOut(60000));

  // Never started: long expired, never negative (a wrapped value would never time out).
  TimeDuration never(false);
  EXPECT_EQ(never.duration(), INT_MAX);
  EXPECT_TRUE(never.isTimeOut(INT_MAX));

  TimeDuration copy(false);
  copy = t;
  EXPECT_EQ(copy.toToken(), t.toToken());
}

// A test steps the process's clocks by hand: stopwatches, dates and the monotonic clock follow the
// replacement, and nullptr gives the system's clocks back.
TEST(Stopwatch, ReplacedClocksDriveStopwatchesAndDates) {
  static int64_t wall_us = 0, mono_us = 0;
  wall_us = 1700000000LL * 1000000;  // 2023-11-14 22:13:20 UTC
  mono_us = 5000000;
  Brennavoltique::set_wall_clock([] { return wall_us; });
  Brennavoltique::set_monotonic_clock([] { return mono_us; });

  TimeDuration watch(true);
  EXPECT_EQ(watch.duration(), 0);
  wall_us += 30 * 1000000LL + 999;  // half a minute, and less than a millisecond
  EXPECT_EQ(watch.duration(), 30000);
  EXPECT_TRUE(watch.isTimeOut(30000));
  EXPECT_FALSE(watch.isTimeOut(30001));
  EXPECT_EQ(Brennavoltique::wall_clock_ms(), 1700000030000);
  EXPECT_EQ(now_http_date(), "Tue, 14 Nov 2023 22:13:50 GMT");
  EXPECT_EQ(Brennavoltique::monotonic_ms(), 5000);

  Brennavoltique::set_wall_clock(nullptr);
  Brennavoltique::set_monotonic_clock(nullptr);
  EXPECT_GT(Brennavoltique::wall_clock_ms(), 1700000030000);
  EXPECT_GE(TimeDuration(true).duration(), 0);
}

TEST(RateMeter, TextAndWindow) {
  struct Case {
    uint64_t bytes, ms;
    const char* text;
  };
  const Case cases[] = {
      {1000, 2000, "3.90 kb/s"},   // 4000 bit/s, cut not rounded
      {128, 1000, "1024.00 b/s"},  // thresholds are strict
      {129, 1000, "1.00 kb/s"},    {131072, 1000, "1024.00 kb/s"},
      {262144, 1000, "2.00 mb/s"}, {1, 0, "7.81 kb/s"},  // no elapsed time counts as 1 ms
      {0, 5000, "0.00 b/s"},
  };
  for (const auto& c : cases) EXPECT_EQ(_tagRateLimit::format_rate(c.bytes, c.ms), c.text);

  _tagRateLimit m;
  m.add(10485760);
  EXPECT_EQ(m.bytes(), 10485760u);  // at the limit: kept
  m.add(1);
  EXPECT_EQ(m.bytes(), 0u);  // past it: the window restarts without this call's bytes
  m.add(100);
  m.add(-40);
  EXPECT_EQ(m.bytes(), 60u);
  EXPECT_FALSE(m.display().empty());
  m.init();
  EXPECT_EQ(m.bytes(), 0u);
}

TEST(TaskSink, HoldsContextAndProcedure) {
  ITaskSink empty;
  EXPECT_EQ(empty.context, nullptr);
  EXPECT_EQ(empty.procedure, nullptr);

  int ctx = 41;
  ITaskSink sink(&ctx, [](long id, void* c, std::function<int()>& running) {
    return running() ? *static_cast<int*>(c) + int(id) + 1 : -1;
  });
  std::function<int()> running = [] { return 1; };
  EXPECT_EQ(sink.procedure(0, sink.context, running), 42);
}
