/*
 * Turns how busy the process keeps the CPU into a share of a full batch. tick samples process CPU
 * time against wall time, smooths it into g_busy, and maps that linearly from kIdleBusy to
 * kFullBusy into g_share, clamped to 0..1. The state is shared globals; reset clears it, and
 * set_cpu_clock swaps the clock.
 */
#include "runtime/batch_pace.h"

#include <sys/resource.h>


namespace {

int64_t process_cpu_us() {
  rusage ru{};
  if (getrusage(RUSAGE_SELF, &ru) != 0) return 0;
  // User plus system time in microseconds; 0 when getrusage fails.
  return (static_cast<int64_t>(ru.ru_utime.tv_sec) + ru.ru_stime.tv_sec) * 1000000 +
         ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
}

BatchPace::CpuClock g_cpu_clock = &process_cpu_us;
// -1 means no sample yet, so the first tick only records a baseline.
int64_t g_last_wall_us = -1;
int64_t g_last_cpu_us = 0;
double g_busy = 0.0;
// The share of a full batch (0..1), derived from g_busy at each sample.
double g_share = 0.0;

}  // namespace

// Rounds to nearest: a full of 10 at share 0.26 gives 2.6 + 0.5, so 3.
uint32_t BatchPace::scale(uint32_t full) { return static_cast<uint32_t>(full * g_share + 0.5); }

double BatchPace::busy() { return g_busy; }

void BatchPace::tick(int64_t now_us) {
  if (g_last_wall_us >= 0 && now_us - g_last_wall_us < kSamplePeriodUs) return;
  const int64_t cpu = g_cpu_clock();
  // A wall clock that has not advanced gives no sample, which also avoids dividing by zero.
  if (g_last_wall_us >= 0 && now_us > g_last_wall_us) {
    double sample = static_cast<double>(cpu - g_last_cpu_us) / (now_us - g_last_wall_us);
    if (sample < 0) sample = 0;
    if (sample > 1) sample = 1;
    g_busy = g_busy + kSampleWeight * (sample - g_busy);
    double share = (g_busy - kIdleBusy) / (kFullBusy - kIdleBusy);
    g_share = share < 0 ? 0 : share > 1 ? 1 : share;
  }
  g_last_wall_us = now_us;
  g_last_cpu_us = cpu;
}

void BatchPace::set_cpu_clock(CpuClock clock) { g_cpu_clock = clock ? clock : &process_cpu_us; }

void BatchPace::reset() {
  g_last_wall_us = -1;
  g_last_cpu_us = 0;
  g_busy = 0.0;
  g_share = 0.0;
}
