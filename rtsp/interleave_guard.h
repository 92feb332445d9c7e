#pragma once
// What one RTSP connection may send as "$"-interleaved frames: only on the channels its own SETUPs
// opened, and only packets that can be media. A frame on any other channel ends the connection at
// its header, before a byte of its body is held. On an open channel, a frame that cannot be an RTP
// or RTCP packet (empty, longer than any packet we take, or, on a publisher's RTP channel, failing
// the RTP header check) is skipped without being held; a run of such frames that no real encoder
// sends (ffmpeg and GStreamer never send one) ends the connection. Only a publisher's RTP is kept
// for its hub: RTCP and whatever a player sends is skipped at the header.
//
// A pure rule over channel numbers and bytes: the parser asks it, the session opens channels and
// prints the one line of a refusal.
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string>

#include "rtp/rtp_packet.h"

class InterleaveGuard {
 public:
  enum class Verdict {
    kTake,            // queue the frame for the hub
    kSkip,            // read past it, hold nothing
    kUnknownChannel,  // close: a channel no SETUP of this connection opened
    kTooMuchJunk,     // close: kMaxJunkFrames frames in a row that cannot be media
  };
  // Frames in a row that cannot be media past which the connection is closed. Encoders send none;
  // an attacker sending them gets this many skipped for nothing, then the close.
  static constexpr uint32_t kMaxJunkFrames = 16;

  // Opens a channel for what the peer sends. `media_in`: a publisher's RTP channel, whose frames
  // go to the hub once they pass the RTP header check.
  void open(uint8_t channel, bool media_in);
  bool is_open(uint8_t channel) const { return open_[channel]; }

  // At a frame's header: kTake when its body is to be read and checked by at_frame, kSkip when it
  // is read past unheld, else why the connection ends.
  Verdict at_header(uint8_t channel, uint16_t length);
  // A whole frame that at_header took: kTake, kSkip (not RTP, counted), or kTooMuchJunk. With
  // kTake, `header` (when given) gets the header fields the check read, for the steps after it.
  Verdict at_frame(const uint8_t* packet, size_t length,
                   Brennavoltique::rtp_header_view* header = nullptr);

  // Why the connection is refused, for its one line (empty before a refusal).
  std::string why() const;

 private:
  Verdict junk(uint8_t channel);
  Verdict good(Verdict v) {
    junk_run_ = 0;
    return v;
  }

  std::bitset<256> open_;
  std::bitset<256> media_in_;
  uint32_t junk_run_ = 0;
  Verdict refusal_ = Verdict::kTake;
  uint8_t refused_channel_ = 0;
  uint8_t last_channel_ = 0;  // the channel of the frame at_frame is given
};
