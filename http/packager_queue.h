#pragma once
// The one limit on the frames a packager (HLS, DASH) holds queued for its worker: `ioshrink`
// frames at most, 0 meaning no limit. Past it a frame is refused (the hub then keeps no
// reference), so a stalled worker cannot make a stream's memory grow without bound.
#include <cstddef>

#include "runtime/rtmp_config.h"

inline bool packager_queue_has_room(size_t queued) {
  const size_t limit = RTMPConfig::mIOShrink;
  return limit == 0 || queued < limit;
}
