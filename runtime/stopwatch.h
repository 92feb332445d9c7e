#pragma once
// Wall-clock stopwatch with millisecond results: time-outs, pings, flush pacing, buffer ages and
// segment timing. One clock read per operation, no allocation.
#include <cstdint>

namespace Brennavoltique {

// The process's clocks. Every time-out, age and date a component reads comes from one of these (or
// from State Threads' own clock, st_utime(), which a test replaces with st_set_utime_function
// before st_init), so a test can step time by hand instead of waiting on the machine's speed.
//
// The wall clock in milliseconds since the epoch: dates, and the default of every component clock
// (HlsMaker::setClock, HTTPDash::setClock).
int64_t wall_clock_ms();
// The same wall clock in microseconds: NTP times of RTCP sender reports.
int64_t wall_clock_us();
// A monotonic clock in milliseconds (an arbitrary start): time-outs that must not follow a clock
// that is set.
int64_t monotonic_ms();
// A test's replacements, in microseconds; nullptr restores the system's clock. Stopwatches
// (TimeDuration) read the wall clock.
using ClockUs = int64_t (*)();
int64_t system_wall_us();
int64_t system_monotonic_us();
// The system's wall clock to its tick, or the test's replacement (g_wall_clock) when there is one.
int64_t coarse_wall_us();
// The clocks in force; only the setters below change them.
inline ClockUs g_wall_clock = system_wall_us;
inline ClockUs g_monotonic_clock = system_monotonic_us;
inline void set_wall_clock(ClockUs clock) { g_wall_clock = clock ? clock : system_wall_us; }
inline void set_monotonic_clock(ClockUs clock) {
  g_monotonic_clock = clock ? clock : system_monotonic_us;
}

class TimeDuration {
 public:
  // start: mark now; otherwise the mark is the epoch, so the stopwatch reads as long expired.
  explicit TimeDuration(bool start = true);
  // A given mark (seconds and microseconds since the epoch).
  TimeDuration(int64_t sec, int64_t usec) : sec_(sec), usec_(usec) {}
  TimeDuration(const TimeDuration& other) = default;
  TimeDuration& operator=(const TimeDuration& other) = default;

  void reset();
  // The same to the kernel's tick (a few milliseconds), without a read of the clock proper: for
  // marks taken per message whose readings are ages of seconds, where a tick is of no matter.
  void reset_coarse();
  // Milliseconds from the mark to now, computed in 64 bits and held within the int range, so a
  // mark older than 24 days (or never set) reads as INT32_MAX instead of wrapping negative.
  int duration() const;
  // True when duration() >= ms.
  bool isTimeOut(int ms) const;
  // True when at least ms lie between this mark and other's mark.
  bool isTimeOut(const TimeDuration& other, int ms) const;
  // The mark as milliseconds since the epoch, cut to 32 bits (the RTMP ping payload).
  uint32_t toToken() const;

  // Milliseconds from this mark to other's mark, in 64 bits.
  int64_t millisTo(const TimeDuration& other) const {
    // Seconds and microseconds are subtracted separately; the microsecond part truncates toward 0.
    return (other.sec_ - sec_) * 1000 + (other.usec_ - usec_) / 1000;
  }

 private:
  int64_t sec_;
  int64_t usec_;
};

}  // namespace Brennavoltique
