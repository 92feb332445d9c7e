#include "hub/catch_up_timing.h"

#include <algorithm>
#include <functional>

std::vector<CatchUpSend> catch_up_times(const std::vector<CachedMessage>& cached, uint64_t live) {
  const int64_t edge = static_cast<int64_t>(live);
  // Every picture time below the live message's, newest first, each once.
  std::vector<int64_t> below;
  for (const CachedMessage& m : cached) {
    if (!m.video) continue;
    const int64_t decode = static_cast<int64_t>(m.timestamp);
    if (decode < edge) below.push_back(decode);
    if (m.composed && decode + m.composition < edge) below.push_back(decode + m.composition);
  }
  std::sort(below.begin(), below.end(), std::greater<int64_t>());
  below.erase(std::unique(below.begin(), below.end()), below.end());
  // The k-th newest distinct time below the edge is at most edge - k: mapped there, no time moves
  // back, and the order of all of them, with the times at or after the edge, is kept.
  auto mapped = [&](int64_t t) -> int64_t {
    if (t >= edge) return t;
    const auto at = std::lower_bound(below.begin(), below.end(), t, std::greater<int64_t>());
    return edge - 1 - (at - below.begin());
  };
  std::vector<CatchUpSend> out(cached.size());
  for (size_t i = 0; i < cached.size(); ++i) {
    const CachedMessage& m = cached[i];
    CatchUpSend& s = out[i];
    if (!m.video) {
      s.send = m.timestamp >= live;
      s.timestamp = m.timestamp;
      continue;
    }
    const int64_t decode = static_cast<int64_t>(m.timestamp);
    s.send = true;
    s.timestamp = static_cast<uint64_t>(mapped(decode));
    if (m.composed)
      s.composition = static_cast<int32_t>(mapped(decode + m.composition) - mapped(decode));
  }
  return out;
}
