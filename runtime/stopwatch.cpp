/*
 * Microsecond clocks feed every reading: the public clocks and each TimeDuration mark go through
 * the replaceable g_wall_clock or g_monotonic_clock. TimeDuration keeps a mark as seconds plus
 * microseconds and derives ages, time-outs and the ping token from millisTo.
 */
#include "runtime/stopwatch.h"

#include <sys/time.h>
#include <time.h>

#include <climits>

namespace Brennavoltique {

namespace {
// Narrows a 64-bit millisecond count, so a very old or epoch mark reads as INT_MAX instead of
// wrapping.
inline int clamp_int(int64_t v) {
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}
}  // namespace

int64_t system_wall_us() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return int64_t(tv.tv_sec) * 1000000 + tv.tv_usec;
}

int64_t system_monotonic_us() {
  // The coarse clock is a few milliseconds fine and costs no system call.
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int64_t coarse_wall_us() {
  // A test's replacement wins over the coarse system read, so stepped time still reaches
  // reset_coarse.
  if (g_wall_clock != system_wall_us) return g_wall_clock();
  timespec ts{};
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int64_t wall_clock_ms() { return g_wall_clock() / 1000; }
int64_t wall_clock_us() { return g_wall_clock(); }
int64_t monotonic_ms() { return g_monotonic_clock() / 1000; }

TimeDuration::TimeDuration(bool start) : sec_(0), usec_(0) {
  if (start) reset();
}

void TimeDuration::reset() {
  const int64_t us = g_wall_clock();
  sec_ = us / 1000000;
  usec_ = us % 1000000;
}

void TimeDuration::reset_coarse() {
  const int64_t us = coarse_wall_us();
  sec_ = us / 1000000;
  usec_ = us % 1000000;
}

int TimeDuration::duration() const {
  TimeDuration now(true);
  return clamp_int(millisTo(now));
}

bool TimeDuration::isTimeOut(int ms) const {
  TimeDuration now(true);
  return millisTo(now) >= ms;
}

bool TimeDuration::isTimeOut(const TimeDuration& other, int ms) const {
  return millisTo(other) >= ms;
}

uint32_t TimeDuration::toToken() const {
  // Milliseconds since the epoch, kept modulo 2^32 by the unsigned narrowing.
  return static_cast<uint32_t>(static_cast<uint64_t>(sec_ * 1000 + usec_ / 1000));
}

}  // namespace Brennavoltique
