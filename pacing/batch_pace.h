#pragma once
// How long a viewer's media may wait before it is written, chosen by how busy the process is.
//
// Writing every frame to every viewer as it arrives gives the lowest latency, but each write is a
// system call and a coroutine switch per viewer: at thousands of viewers that is most of what the
// server costs. Writing in batches (RTMPConfig::mWaitSleep ms, more than mWaitCount messages)
// costs a fraction, at the price of up to one batch interval of delay. So the interval follows
// the load, in three steps: while the process uses little CPU, frames go out as they come; while
// the core still has plenty of room, batches stay short (a few video frames, a wait no player
// notices), which already takes most of the per-write cost away; only as the core nears
// saturation do they grow to the full mWaitSleep, so that the largest audiences still fit.
//
// The load is the share of wall time the process spent on the CPU over the last fraction of a
// second, smoothed. The hub calls tick() once per frame (a comparison, and a clock reading of the
// process's CPU time every kSamplePeriodUs); viewers read interval_ms() and min_messages().
#include <cstdint>

#include "config/rtmp_config.h"

class BatchPace {
 public:
  // Below kIdleBusy frames are written as they come. Up to kRoomyBusy the batch grows to
  // kRoomyShare of a full one (about 120 ms of the default 350); from there to kFullBusy, where the
  // core is close to the point that fewer, larger writes are what keeps every viewer fed, it
  // grows to the full batch.
  static constexpr double kIdleBusy = 0.05;
  static constexpr double kRoomyBusy = 0.35;
  static constexpr double kRoomyShare = 0.35;
  static constexpr double kFullBusy = 0.6;
  // How often the CPU time is read, and how much a new sample weighs against the past: a busier
  // sample half, a quieter one a tenth. Under a full load the process itself works in bursts (a
  // batch written to every viewer, then the wait for the next), so its samples swing between
  // nearly all of the core and a fraction of it; followed as fast both ways, the quiet samples
  // between batches would shrink the next batch, and its extra writes cost the most exactly
  // where the core is scarce. The load is seen at once when it comes and let go over seconds.
  static constexpr int64_t kSamplePeriodUs = 200000;
  static constexpr double kRiseWeight = 0.5;
  static constexpr double kFallWeight = 0.1;

  // A batch threshold (RTMPConfig::mWaitSleep ms, mWaitCount messages, mWaitChunk or mHttpCache
  // bytes) as it applies now: 0 while idle, so a frame is written on its own, growing to `full`.
  static uint32_t scale(uint32_t full);
  static uint32_t interval_ms() { return scale(RTMPConfig::mWaitSleep); }
  static uint32_t min_messages() { return scale(RTMPConfig::mWaitCount); }
  // The smoothed busy share, 0..1 (tests).
  static double busy() { return s_busy; }
  // The pace rule: the share of a full batch (0..1) at a busy share (0..1).
  static double share_at(double busy);

  // Once per frame: `now_us` is a monotonic clock in microseconds (the scheduler's last reading).
  static void tick(int64_t now_us);

  // The process CPU time in microseconds; replaceable so that tests drive the load themselves.
  using CpuClock = int64_t (*)();
  static void set_cpu_clock(CpuClock clock) { s_cpu_clock = clock ? clock : &process_cpu_us; }
  // Back to the start: no sample yet, idle.
  static void reset() {
    s_last_wall_us = -1;
    s_last_cpu_us = 0;
    s_busy = 0.0;
    s_share = 0.0;
  }

 private:
  static int64_t process_cpu_us();

  static inline CpuClock s_cpu_clock = &process_cpu_us;
  static inline int64_t s_last_wall_us = -1;
  static inline int64_t s_last_cpu_us = 0;
  static inline double s_busy = 0.0;
  // The share of a full batch (0..1), derived from s_busy at each sample.
  static inline double s_share = 0.0;
};
