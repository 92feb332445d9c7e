#include "rtsp/rtp_out_timeline.h"

#include "runtime/byte_order.h"

namespace {

constexpr size_t kRtpFixedHeader = 12;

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
  const uint32_t least = static_cast<uint32_t>(uint64_t(clock) * kMinStepMs / 1000);
  if (step < least) step = least;
  ts_shift_ = newest_ + step - ts;
}

void RtpOutTimeline::note(uint32_t out, int64_t now_us) {
  if (!any_ || static_cast<int32_t>(out - newest_) > 0) {
    newest_ = out;
    newest_at_us_ = now_us;
  }
  any_ = true;
}

void RtpOutTimeline::relay(uint8_t* packet, size_t len, uint16_t& next_seq, int64_t now_us,
                           uint32_t clock) {
  if (packet == nullptr || len < kRtpFixedHeader) return;
  const uint16_t seq = read_be16(packet + 2);
  const uint32_t ts = read_be32(packet + 4);
  const int16_t gap = static_cast<int16_t>(seq - last_in_seq_);
  if (!anchored_ || gap > kSeqJump || gap < -kSeqJump) {
    anchor_time(ts, now_us, clock);
    // The very first source keeps its own numbering, as it keeps its times.
    if (!any_) next_seq = seq;
    seq_shift_ = static_cast<uint16_t>(next_seq - seq);
  }
  last_in_seq_ = seq;
  const uint16_t out_seq = static_cast<uint16_t>(seq + seq_shift_);
  const uint32_t out_ts = ts + ts_shift_;
  packet[2] = static_cast<uint8_t>(out_seq >> 8);
  packet[3] = static_cast<uint8_t>(out_seq);
  write_be32(packet + 4, out_ts);
  if (static_cast<int16_t>(out_seq + 1 - next_seq) > 0)
    next_seq = static_cast<uint16_t>(out_seq + 1);
  note(out_ts, now_us);
}

uint32_t RtpOutTimeline::fed(uint32_t ts, int64_t now_us, uint32_t clock) {
  if (!anchored_) anchor_time(ts, now_us, clock);
  const uint32_t out = ts + ts_shift_;
  note(out, now_us);
  return out;
}
