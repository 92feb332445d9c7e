#include "hub/rtp_port_pool.h"

uint16_t RtpPortPool::get(uint16_t min, uint16_t max) {
  if (max <= min) return 0;
  if (used_.size() >= static_cast<size_t>(max - min)) return 0;
  // The very first request gets `min` itself; afterwards the cycle runs min+2, min+4, ... up to
  // the first value at or above max, then wraps to min+2. One call walks the cycle at most once.
  const size_t cycle = static_cast<size_t>(max - min) / 2 + 2;
  for (size_t step = 0; step < cycle; ++step) {
    if (next_ == 0) {
      next_ = min;
    } else {
      if (next_ >= max) next_ = min;
      next_ = static_cast<uint16_t>(next_ + 2);
    }
    if (next_ == 0) continue;  // wrapped through 65536: 0 means "no port" to the RTSP side
    if (used_.insert(next_).second) return next_;
  }
  return 0;
}

void RtpPortPool::put(uint16_t port) { used_.erase(port); }
