#include "hub/timeline_offset.h"

uint64_t TimelineOffset::apply(uint64_t ts) {
  if (restart_pending_) {
    restart_pending_ = false;
    if (seen_) offset_ = static_cast<int64_t>(newest_ + kRestartStepMs) - static_cast<int64_t>(ts);
  }
  const int64_t shifted = static_cast<int64_t>(ts) + offset_;
  // A message a little older than the first one of its publisher (audio and video interleave)
  // cannot go below 0.
  const uint64_t out = shifted < 0 ? 0 : static_cast<uint64_t>(shifted);
  if (!seen_ || out > newest_) newest_ = out;
  seen_ = true;
  return out;
}
