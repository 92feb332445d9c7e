/*
 * Shifts each source's RTP times onto one rising line: fed anchors a new source at its first
 * frame, then adds the fixed shift and records the newest output time with its wall clock, which
 * now() and the next anchor build on.
 */
#include "rtsp/rtp_out_timeline.h"

namespace {

// Wall-clock gap to RTP ticks, 0 for a zero or negative gap; e.g. 40000 us at 90000 Hz gives 3600.
uint32_t ticks(int64_t us, uint32_t clock) {
  if (us <= 0) return 0;
  return static_cast<uint32_t>(static_cast<uint64_t>(us) * clock / 1000000);
}

}  // namespace

uint32_t RtpOutTimeline::now(int64_t now_us, uint32_t clock) const {
  return newest_ + ticks(now_us - newest_at_us_, clock);
}

void RtpOutTimeline::anchor_time(uint32_t ts, int64_t now_us, uint32_t clock) {
  anchored_ = true;
  if (!any_) {
    ts_shift_ = 0;
    return;
  }
  uint32_t step = ticks(now_us - newest_at_us_, clock);
  // At 90000 Hz this least step is 1800 ticks.
  const uint32_t least = static_cast<uint32_t>(uint64_t(clock) * kMinStepMs / 1000);
  if (step < least) step = least;
  ts_shift_ = newest_ + step - ts;
}

void RtpOutTimeline::note(uint32_t out, int64_t now_us) {
  // A signed 32-bit difference keeps this right across wrap-around; an older, reordered frame
  // leaves newest_ unchanged.
  if (!any_ || static_cast<int32_t>(out - newest_) > 0) {
    newest_ = out;
    newest_at_us_ = now_us;
  }
  any_ = true;
}

uint32_t RtpOutTimeline::fed(uint32_t ts, int64_t now_us, uint32_t clock) {
  if (!anchored_) anchor_time(ts, now_us, clock);
  const uint32_t out = ts + ts_shift_;
  note(out, now_us);
  return out;
}
