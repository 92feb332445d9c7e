#pragma once
// One RTP timeline per medium of a stream's RTSP output, whichever side feeds it: a push's own
// packets relayed, or the RTMP side's frames packetised. A player that stays while the publisher
// changes side (RTMP, then RTSP, then RTMP) or while an encoder restarts must see one continuous
// run of sequence numbers and RTP times that keep rising, as every other kind of viewer sees one
// timeline: a push's own numbering passed through jumps at every change, and its times go back by
// whatever its random start was, which players take for a broken stream (ffmpeg re-stamps the
// packets and the picture freezes).
//
// So each source is moved onto the medium's line by a shift fixed at its first packet (relayed)
// or frame (fed) after new_source(): its first sequence number is the stream's next one, and its
// first time lies where the line has got by the wall clock since its last packet (at least one
// step later). From there the source keeps its own spacing and order, reordering and losses
// included. The very first source passes unshifted, its numbering too. A relayed source whose
// sequence numbers leap (an encoder that started over inside one push) is placed anew. Plain
// arithmetic over bytes and a clock reading the caller passes in.
#include <cstddef>
#include <cstdint>

class RtpOutTimeline {
 public:
  // A sequence number this far from the previous one is a source that started over.
  static constexpr int kSeqJump = 3000;
  // The least the line moves on at a change of source, in milliseconds: about one video frame.
  static constexpr uint32_t kMinStepMs = 20;

  // The next packet or frame comes from another source.
  void new_source() { anchored_ = false; }
  // A relayed RTP packet: its sequence number and timestamp rewritten in place onto the line.
  // `next_seq` is the medium's next sequence number, shared with the fed frames; it is advanced
  // past the packet. `now_us` is the wall clock, `clock` the medium's RTP clock rate.
  void relay(uint8_t* packet, size_t len, uint16_t& next_seq, int64_t now_us, uint32_t clock);
  // A fed frame's RTP time onto the line (the fed numbering is already the stream's own).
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
  uint16_t seq_shift_ = 0;
  uint16_t last_in_seq_ = 0;
  uint32_t newest_ = 0;  // the newest time on the line
  int64_t newest_at_us_ = 0;
};
