/*
 * Keeps the newest media time and fixes its wall-clock origin at the first report, so every later
 * report derives NTP from that one origin.
 */
#include "rtp/report_clock.h"

#include "rtp/rtcp_sender_report.h"
#include "runtime/stopwatch.h"

void ReportClock::note(uint64_t ms) {
  // A frame over 10 s behind the newest (30000 after 50000) clears the origin, and the next report
  // maps anew.
  if (media_timed_ && ms + kMediaRestartMs < media_ms_) origin_us_ = 0;
  if (!media_timed_ || ms > media_ms_ || origin_us_ == 0) media_ms_ = ms;
  media_timed_ = true;
}

void ReportClock::restart() {
  media_timed_ = false;
  media_ms_ = 0;
  origin_us_ = 0;
}

bool ReportClock::now(uint64_t& ntp, uint64_t& media_ms) {
  if (!media_timed_) return false;
  const int64_t now_us = static_cast<int64_t>(Brennavoltique::wall_clock_us());
  // Chosen so the newest media time maps to now.
  if (origin_us_ == 0) origin_us_ = now_us - static_cast<int64_t>(media_ms_) * 1000;
  media_ms = media_ms_;
  ntp = Brennavoltique::ntp_of_unix_us(
      static_cast<uint64_t>(origin_us_ + static_cast<int64_t>(media_ms_) * 1000));
  return true;
}
