/*
 * Turns the process's CPU time into a batch share: tick compares CPU time with wall time once per
 * sample period, smooths the load with a faster rise than fall, and maps it through share_at into
 * the share that scale applies to each full threshold.
 */
#include "pacing/batch_pace.h"

#include <sys/resource.h>

int64_t BatchPace::process_cpu_us() {
  rusage ru{};
  if (getrusage(RUSAGE_SELF, &ru) != 0) return 0;
  // User and system time together; seconds and microseconds are summed separately.
  return (static_cast<int64_t>(ru.ru_utime.tv_sec) + ru.ru_stime.tv_sec) * 1000000 +
         ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
}

double BatchPace::share_at(double busy) {
  if (busy <= kIdleBusy) return 0.0;
  // E.g. busy 0.2 gives 0.35 × 0.15 / 0.3 = 0.175.
  if (busy <= kRoomyBusy) return kRoomyShare * (busy - kIdleBusy) / (kRoomyBusy - kIdleBusy);
  if (busy >= kFullBusy) return 1.0;
  return kRoomyShare + (1.0 - kRoomyShare) * (busy - kRoomyBusy) / (kFullBusy - kRoomyBusy);
}

// Rounds to nearest: 350 at share 0.35 gives 123.
uint32_t BatchPace::scale(uint32_t full) { return static_cast<uint32_t>(full * s_share + 0.5); }

void BatchPace::tick(int64_t now_us) {
  if (s_last_wall_us >= 0 && now_us - s_last_wall_us < kSamplePeriodUs) return;
  const int64_t cpu = s_cpu_clock();
  // The first tick only records the baseline.
  if (s_last_wall_us >= 0 && now_us > s_last_wall_us) {
    double sample = static_cast<double>(cpu - s_last_cpu_us) / (now_us - s_last_wall_us);
    if (sample < 0) sample = 0;
    if (sample > 1) sample = 1;
    s_busy = s_busy + (sample > s_busy ? kRiseWeight : kFallWeight) * (sample - s_busy);
    s_share = share_at(s_busy);
  }
  s_last_wall_us = now_us;
  s_last_cpu_us = cpu;
}
