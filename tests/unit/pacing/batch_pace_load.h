#pragma once
// Drives the batch pace to a chosen load, for tests of whatever batches by it: the process's CPU
// clock is replaced by one that has run `share` of every sample period, for long enough that the
// smoothed share is there.
#include <cstdint>

#include "pacing/batch_pace.h"

namespace pacetest {

inline int64_t g_cpu_us = 0;
inline int64_t cpu_clock() { return g_cpu_us; }

inline void drive_load(double share) {
  BatchPace::reset();
  BatchPace::set_cpu_clock(&cpu_clock);
  int64_t now = 1000000;
  BatchPace::tick(now);
  for (int i = 0; i < 40; ++i) {
    now += BatchPace::kSamplePeriodUs;
    g_cpu_us += static_cast<int64_t>(share * BatchPace::kSamplePeriodUs);
    BatchPace::tick(now);
  }
}

}  // namespace pacetest
