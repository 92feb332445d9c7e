#pragma once
// One RTP timeline per medium of a stream's RTSP output, whichever publisher feeds it. A player
// that stays while the publisher changes (RTMP, then RTSP, then RTMP) or while an encoder restarts
// must see RTP times that keep rising, as every other kind of viewer sees one timeline: a source's
// own times going back by whatever its start was are taken by players for a broken stream (ffmpeg
// re-stamps the packets and the picture freezes). The numbering is the stream's own already.
//
// So each source is moved onto the medium's line by a shift fixed at its first frame after
// new_source(): its first time lies where the line has got by the wall clock since its last frame
// (at least one step later). From there the source keeps its own spacing and order, reordering
// included. The very first source passes unshifted. Plain arithmetic over a clock reading the
// caller passes in.
#include <cstddef>
#include <cstdint>

class RtpOutTimeline {
 public:
  // The least the line moves on at a change of source, in milliseconds: about one video frame.
  static constexpr uint32_t kMinStepMs = 20;

  // The next packet or frame comes from another source.
  void new_source() { anchored_ = false; }
  // A frame's RTP time onto the line. `now_us` is the wall clock, `clock` the medium's RTP clock
  // rate.
  uint32_t fed(uint32_t ts, int64_t now_us, uint32_t clock);
  // The current source is placed on the line.
  bool anchored() const { return anchored_; }
  // The same shift for a time that is not the newest (a catch-up's frames, a sender report).
  uint32_t shift() const { return ts_shift_; }
  // Where the line stands now: its newest time moved on by the wall clock since.
  uint32_t now(int64_t now_us, uint32_t clock) const;

 private:
  // The shift that puts a source's first time `ts` where the line has got.
  void anchor_time(uint32_t ts, int64_t now_us, uint32_t clock);
  void note(uint32_t out, int64_t now_us);

  bool any_ = false;       // a packet or frame went out on the line
  bool anchored_ = false;  // the current source's shifts are set
  uint32_t ts_shift_ = 0;
  uint32_t newest_ = 0;  // the newest time on the line
  int64_t newest_at_us_ = 0;
};
