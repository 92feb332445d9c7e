#pragma once
// The bound on the frames a packager (HLS, DASH) holds queued for its worker, and the count of
// what it refused. The worker takes a whole queue per pass, so the queue only grows while the
// worker is held up (a long pass, a slow disk): it is bounded by what that costs, the bytes held
// (kMaxBytes) and how long the oldest frame has waited (kMaxWaitMs), not by a frame count that a
// 30 fps stream with its audio fills in a third of a second. A configured `ioshrink` caps the
// frame count as well (0, the default, none). Past the bound a frame is refused (the hub then
// keeps no reference), so a stalled worker cannot make a stream's memory grow without bound.
//
// Every refusal is counted; the first of a stream is reported at once, and the total when the
// packager ends (PackagerDrops), so a stream that loses frames says so once, not once per
// episode.
#include <time.h>

#include <cstddef>
#include <cstdint>

#include "config/rtmp_config.h"

struct PackagerQueueBound {
  // About 30 s of a 2 Mbit/s stream, 6 s of a 10 Mbit/s one.
  static constexpr size_t kMaxBytes = 8u << 20;
  static constexpr int64_t kMaxWaitMs = 10000;

  // The clock of the waits, milliseconds (a monotonic one unless a test puts its own).
  using Clock = int64_t (*)();
  static int64_t now() { return s_clock(); }
  static void set_clock(Clock clock) { s_clock = clock ? clock : &steady_ms; }
  // To the kernel's tick: asked for every frame of every packager, against bounds of seconds.
  static int64_t steady_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  }

 private:
  static inline Clock s_clock = &steady_ms;
};

// Whether a frame of `bytes` may join a queue of `queued` frames holding `queued_bytes`, whose
// oldest frame was queued at `oldest_ms` (of PackagerQueueBound's clock), at `now_ms`. An empty
// queue takes any frame: a worker that keeps up never refuses one.
inline bool packager_queue_has_room(size_t queued, size_t queued_bytes, int64_t oldest_ms,
                                    size_t bytes, int64_t now_ms) {
  if (queued == 0) return true;
  const size_t count_cap = RTMPConfig::mIOShrink;
  if (count_cap != 0 && queued >= count_cap) return false;
  if (queued_bytes + bytes > PackagerQueueBound::kMaxBytes) return false;
  return now_ms - oldest_ms <= PackagerQueueBound::kMaxWaitMs;
}

// The refusals of one packager: the first is reported, every one counted, the total reported at
// the end.
class PackagerDrops {
 public:
  // Counts a refusal; true for the first of the stream (the caller reports it).
  bool count() {
    ++s_total;
    return drops_++ == 0;
  }
  uint64_t count_so_far() const { return drops_; }
  // Refusals of every packager since the server started (statistics).
  static uint64_t total() { return s_total; }

 private:
  uint64_t drops_ = 0;
  static inline uint64_t s_total = 0;
};
