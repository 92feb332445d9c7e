/*
 * Judges each interleaved frame in two steps: at_header decides from the open and media-in channel
 * sets and the length alone, and a frame it takes is judged again by at_frame on its bytes. A
 * shared counter of consecutive frames that cannot be media grows in junk and is zeroed by good. A
 * refusal keeps its verdict and channel for why().
 */
#include "rtsp/interleave_guard.h"

#include "rtp/rtp_packet.h"

void InterleaveGuard::open(uint8_t channel, bool media_in) {
  open_.set(channel);
  if (media_in) media_in_.set(channel);
}

InterleaveGuard::Verdict InterleaveGuard::junk(uint8_t channel) {
  // Pre-increment: with kMaxJunkFrames 16, the first 15 such frames in a row are skipped and the
  // 16th refuses.
  if (++junk_run_ < kMaxJunkFrames) return Verdict::kSkip;
  refusal_ = Verdict::kTooMuchJunk;
  refused_channel_ = channel;
  return refusal_;
}

InterleaveGuard::Verdict InterleaveGuard::at_header(uint8_t channel, uint16_t length) {
  if (!open_[channel]) {
    refused_channel_ = channel;
    refusal_ = Verdict::kUnknownChannel;
    return refusal_;
  }
  // No RTP or RTCP packet is empty, and none we take is longer than a publisher's datagram.
  if (length == 0 || length > Brennavoltique::kRtpMaxPacket) return junk(channel);
  if (!media_in_[channel]) return good(Verdict::kSkip);
  if (length < Brennavoltique::kRtpHeaderSize) return junk(channel);
  last_channel_ = channel;
  return Verdict::kTake;
}

InterleaveGuard::Verdict InterleaveGuard::at_frame(const uint8_t* packet, size_t length,
                                                   Brennavoltique::rtp_header_view* header) {
  if (Brennavoltique::rtp_check_packet(packet, length, header) != Brennavoltique::RtpCheck::ok)
    return junk(last_channel_);
  return good(Verdict::kTake);
}

std::string InterleaveGuard::why() const {
  const std::string ch = std::to_string(refused_channel_);
  switch (refusal_) {
    case Verdict::kUnknownChannel:
      return "interleaved frame on channel " + ch + ", which no SETUP opened";
    case Verdict::kTooMuchJunk:
      return std::to_string(junk_run_) +
             " interleaved frames in a row that are no media (channel " + ch + ")";
    default:
      return std::string();
  }
}
