// The batch interval follows the process's CPU share: none while idle, short batches while the core
// has room, the full mWaitSleep only as it nears saturation; smoothed, and sampled no more often
// than its period.
#include <gtest/gtest.h>

#include "pacing/batch_pace.h"
#include "config/rtmp_config.h"

namespace {

int64_t g_cpu_us = 0;
int64_t fake_cpu() { return g_cpu_us; }

class BatchPaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RTMPConfig::resetDefaults();
    BatchPace::reset();
    BatchPace::set_cpu_clock(&fake_cpu);
    g_cpu_us = 0;
  }
  void TearDown() override {
    BatchPace::set_cpu_clock(nullptr);
    BatchPace::reset();
  }
  // Runs the process at `share` of one core for `periods` sample periods.
  void run(double share, int periods) {
    for (int i = 0; i < periods; ++i) {
      now_ += BatchPace::kSamplePeriodUs;
      g_cpu_us += static_cast<int64_t>(share * BatchPace::kSamplePeriodUs);
      BatchPace::tick(now_);
    }
  }
  int64_t now_ = 1000000;
};

TEST_F(BatchPaceTest, IdleWritesEachFrameRoomyBatchesShortSaturatedBatchesFully) {
  BatchPace::tick(now_);
  EXPECT_EQ(BatchPace::interval_ms(), 0u);
  EXPECT_EQ(BatchPace::min_messages(), 0u);
  struct Case {
    double busy;
    uint32_t interval;  // of the default 350 ms
  } cases[] = {
      {0.0, 0},    {0.03, 0},  {0.05, 0},    // idle: each frame as it comes
      {0.10, 20},  {0.20, 61}, {0.35, 122},  // 1000 viewers or so: a few frames a batch
      {0.475, 236},                          // nearing saturation: batches grow
      {0.6, 350},  {0.8, 350}, {1.0, 350},   // saturated: full batches keep everyone fed
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(BatchPace::share_at(c.busy) * RTMPConfig::mWaitSleep, c.interval, 1)
        << "busy " << c.busy;
    // The same through the smoothed clock: a steady load settles on the rule's value.
    BatchPace::reset();
    BatchPace::tick(now_);
    run(c.busy, 40);
    EXPECT_NEAR(BatchPace::interval_ms(), c.interval, 1) << "busy " << c.busy;
    EXPECT_NEAR(BatchPace::scale(RTMPConfig::mWaitCount), c.interval * 8 / 350.0, 1) << c.busy;
  }
}

TEST_F(BatchPaceTest, RuleNeverShrinksAsTheLoadGrows) {
  // A batch that shrank as the load grew would spend more CPU exactly when less is left.
  double last = 0.0;
  for (int i = 0; i <= 1000; ++i) {
    const double share = BatchPace::share_at(i / 1000.0);
    ASSERT_GE(share, last) << "busy " << i / 1000.0;
    ASSERT_LE(share, 1.0);
    last = share;
  }
}

TEST_F(BatchPaceTest, FollowsTheLoadSmoothlyBothWays) {
  BatchPace::tick(now_);
  run(1.0, 1);
  // One busy sample moves half way, not all the way.
  EXPECT_NEAR(BatchPace::busy(), 0.5, 1e-9);
  run(1.0, 20);
  EXPECT_EQ(BatchPace::interval_ms(), RTMPConfig::mWaitSleep);
  // One quiet sample lets go of a tenth.
  const double before = BatchPace::busy();
  run(0.0, 1);
  EXPECT_NEAR(BatchPace::busy(), before * 0.9, 1e-9);
  run(0.0, 40);
  EXPECT_EQ(BatchPace::interval_ms(), 0u);
}

TEST_F(BatchPaceTest, BurstsOfAFullLoadKeepFullBatches) {
  // A server near saturation writes a batch to every viewer, then waits for the next: its
  // samples swing between most of the core and little of it. The batch must stay full through
  // the quiet samples, or it shrinks where its extra writes cost the most.
  BatchPace::tick(now_);
  struct Case {
    double burst, between;
  } cases[] = {{1.0, 0.3}, {0.9, 0.35}, {1.0, 0.2}};
  for (const Case& c : cases) {
    for (int i = 0; i < 10; ++i) run(c.burst, 1), run(c.between, 1);  // the load arrives
    for (int i = 0; i < 30; ++i) {
      run(c.burst, 1);
      EXPECT_EQ(BatchPace::interval_ms(), RTMPConfig::mWaitSleep) << c.burst << "/" << c.between;
      run(c.between, 1);
      EXPECT_EQ(BatchPace::interval_ms(), RTMPConfig::mWaitSleep) << c.burst << "/" << c.between;
    }
  }
}

TEST_F(BatchPaceTest, SamplesNoMoreOftenThanItsPeriod) {
  BatchPace::tick(now_);
  // Ticks within one period (a frame to thousands of viewers) read no clock and change nothing.
  g_cpu_us += BatchPace::kSamplePeriodUs;
  for (int i = 1; i < 100; ++i) BatchPace::tick(now_ + i * 1000);
  EXPECT_EQ(BatchPace::busy(), 0.0);
  BatchPace::tick(now_ + BatchPace::kSamplePeriodUs);
  EXPECT_GT(BatchPace::busy(), 0.0);
}

TEST_F(BatchPaceTest, ClockThatStandsStillOrCpuBeyondWallIsBounded) {
  BatchPace::tick(now_);
  BatchPace::tick(now_);  // no time passed: no division by zero, no change
  EXPECT_EQ(BatchPace::busy(), 0.0);
  now_ += BatchPace::kSamplePeriodUs;
  g_cpu_us += 10 * BatchPace::kSamplePeriodUs;  // more CPU than wall time: counted as one core
  BatchPace::tick(now_);
  EXPECT_LE(BatchPace::busy(), 1.0);
}

}  // namespace
