#include "hub/timeline_offset.h"

#include <algorithm>
#include <cstdlib>

void TimelineOffset::restart() {
  restart_pending_ = true;
  headers_placed_ = false;
}

bool TimelineOffset::leaped(const Newest& n, int64_t out, int64_t now_ms) const {
  if (!n.seen) return false;  // a medium that starts late starts where it likes
  const int64_t waited = now_ms > n.wall_ms ? now_ms - n.wall_ms : 0;
  return out - n.dts > kJumpForwardMs + waited || n.dts - out > kJumpBackMs;
}

bool TimelineOffset::place(int64_t ts, int32_t composition, int64_t step) {
  int64_t dts = INT64_MIN;
  int64_t pts = INT64_MIN;
  for (const Newest& n : media_) {
    if (!n.seen) continue;
    dts = std::max(dts, n.dts);
    pts = std::max(pts, n.pts);
  }
  if (dts == INT64_MIN) return false;
  // Decode time after the newest decode time, presentation time after the newest presentation.
  const int64_t offset = std::max(dts + step, pts + step - composition) - ts;
  for (int64_t& o : offsets_) o = offset;
  leap_open_ = false;
  return true;
}

uint64_t TimelineOffset::apply(uint64_t ts, Medium medium, int32_t composition, int64_t now_ms) {
  const int64_t in = static_cast<int64_t>(ts);
  const int64_t restart_step = static_cast<int64_t>(kRestartStepMs);
  if (medium == Medium::kOther) {
    // A new publisher's metadata and headers come before its first frame: they are placed as a
    // frame of the same time would be. Only that frame places the seam for good (an encoder may
    // stamp its metadata 0 and its media by its own clock).
    if (restart_pending_ && !headers_placed_) headers_placed_ = place(in, 0, restart_step);
    const Newest& video = media_[int(Medium::kVideo)];
    const int64_t out = in + offsets_[int(video.seen ? Medium::kVideo : Medium::kAudio)];
    return out < 0 ? 0 : static_cast<uint64_t>(out);
  }
  Newest& n = media_[static_cast<int>(medium)];
  int64_t& offset = offsets_[static_cast<int>(medium)];
  if (restart_pending_) {
    restart_pending_ = false;
    if (place(in, composition, restart_step)) ++run_;
  } else if (leaped(n, in + offset, now_ms)) {
    // The publisher's own time leapt: this medium goes on one step after its newest frame, as if
    // the leap had not been, and so keeps its distance from the other one.
    const int64_t size = in + offset - n.dts;
    offset = n.dts + (n.step > 0 ? n.step : restart_step) - in;
    const bool followed = leap_open_ && leap_medium_ != medium &&
                          std::abs(size - leap_size_) <= kJumpForwardMs;
    if (followed) {
      leap_open_ = false;
    } else {
      ++run_;
      leap_open_ = true;
      leap_medium_ = medium;
      leap_size_ = size;
    }
  }
  int64_t out = in + offset;
  // A frame a little older than the first one of its publisher (audio and video interleave)
  // cannot go below 0.
  if (out < 0) out = 0;
  if (n.seen && out > n.dts) n.step = out - n.dts;
  if (!n.seen || out >= n.dts) {
    n.dts = out;
    n.wall_ms = now_ms;
  }
  n.pts = n.seen ? std::max(n.pts, out + composition) : out + composition;
  n.seen = true;
  return static_cast<uint64_t>(out);
}
