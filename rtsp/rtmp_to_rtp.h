#pragma once
// RTP packets for RTSP players of a stream: one AAC access unit, one H.264 or H.265 NAL unit, or
// the parameter sets ahead of a key picture, handed to the payloader of its codec in rtp/
// (aac_payload.h, h264_payload.h, h265_payload.h) with the send state the caller passes: the unit
// it points at and the sequence numbers (the RTSP hub keeps one per stream, so a frame is
// packetised once for all of its players). Every packet goes to the caller's sender.
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "rtp/rtp_packet.h"
#include "rtp/rtp_payloader.h"

namespace Brennavoltique {

// One subscriber's RTP send state.
struct send_rtp_data {
  std::string ip;         // peer address (dotted IPv4); empty for a player over TCP
  uint16_t rtp_port = 0;  // UDP player only
  uint16_t rtcp_port = 0;
  sockaddr_in addr{};      // ip and rtp_port, resolved once when the subscriber is made
  uint8_t channel = 0;     // TCP player: interleaved channel of RTP for this track
  uint16_t audio_seq = 0;  // next sequence numbers, advanced by the packetiser
  uint16_t video_seq = 0;
  uint32_t length = 0;  // the unit being packetised, borrowed for one call
  const uint8_t* payload = nullptr;
  std::string vps, sps, pps;  // parameter sets last sent to this subscriber (bare units)
};

// Hands one finished packet on (UDP datagram or interleaved frame); the packet lives only during
// the call. The result is not used.
typedef std::function<int(send_rtp_data*, rtp_data*)> rtp_sender;

class RTMP2Rtp {
 public:
  RTMP2Rtp() = default;
  virtual ~RTMP2Rtp() = default;

  void set_ssrc(uint32_t ssrc) { ssrc_ = ssrc; }
  uint32_t get_ssrc() const { return ssrc_; }

  // One raw AAC frame. A frame whose packet would not fit the limit goes out as fragments of the
  // same AU (each with the AU header of the whole unit, the marker on the last). -1 for an empty
  // frame or one beyond what an AU header can describe.
  int to_aac(uint16_t payload_type, uint32_t ts, send_rtp_data& sub, const rtp_sender& send);
  // The subscriber's parameter sets: one STAP-A (H.264, when `vps` is empty) or AP (H.265, VPS
  // first) when they fit one packet, else each set as a unit of its own. No marker: the picture
  // they belong to follows at the same timestamp. -1 when there is none.
  int to_sps(uint16_t payload_type, uint32_t ts, send_rtp_data& sub, const rtp_sender& send);
  // One NAL unit without start code: a single NAL unit packet when it fits the limit, else
  // fragments that each stay within it (always two or more: a fragment must not carry both the
  // start and the end bit). -1 for an empty unit (or, H.265, one shorter than its header).
  // `last` says whether the unit ends its access unit: only that unit's last packet carries the
  // marker.
  int to_h264(uint16_t payload_type, uint32_t ts, send_rtp_data& sub, const rtp_sender& send,
              bool last = true);
  int to_h265(uint16_t payload_type, uint32_t ts, send_rtp_data& sub, const rtp_sender& send,
              bool last = true);

 private:
  rtp_stamp stamp(uint16_t payload_type, uint32_t ts) const;
  uint32_t ssrc_ = 0;
};

// One NAL unit inside a buffer (no start code, no length prefix).
struct nal_span {
  const uint8_t* data;
  uint32_t size;
};

// The parameter sets a stream's video currently has (bare units).
struct param_sets {
  bool h265 = false;
  std::string vps, sps, pps;
};

}  // namespace Brennavoltique
