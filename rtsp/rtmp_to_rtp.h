#pragma once
// RTP packets for RTSP players of a stream published over RTMP: one AAC access unit (RFC 3640
// AAC-hbr, one AU header), one H.264 NAL unit (RFC 6184: single NAL unit packet or FU-A pieces),
// one H.265 NAL unit (RFC 7798: single NAL unit packet or FU pieces), and the parameter sets in one
// aggregation packet (STAP-A / AP). Every packet is built once in a stack record and handed to the
// caller's sender; sequence numbers live in the send state the caller passes (the RTSP hub keeps
// one per stream, so a frame is packetised once for all of its players). No socket, no lock, no
// allocation per packet.
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "media/aac_au_header.h"
#include "rtp/rtp_packet.h"

namespace Brennavoltique {

// Payload bytes per packet (after the 12-byte RTP header) until set_rtp_max_size says otherwise.
constexpr int kRtpDefaultPayload = 1460;
// The configured size is clamped into this range: below 64 bytes no fragment carries enough of a
// unit to be worth a packet, and above 1460 a packet no longer fits an Ethernet frame.
constexpr int kRtpMinPayload = 64;
constexpr int kRtpMaxPayload = 1460;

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

// The payload size limit of every packetiser of the process (clamped as above).
void set_rtp_max_size(int size);
int rtp_max_size();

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
  // Writes the 12-byte header into `pkt` and advances `seq`.
  void header(rtp_data& pkt, uint16_t payload_type, bool marker, uint16_t& seq, uint32_t ts) const;
  // One NAL unit as a single packet when it fits the limit, else as fragments: each the
  // `head_size` bytes of `fu_head` (the start and end bits set in its last byte) and a piece of
  // the unit after its `nal_header_size`-byte header.
  int to_unit(uint16_t payload_type, uint32_t ts, send_rtp_data& sub, const rtp_sender& send,
              bool last, const uint8_t* fu_head, size_t head_size, size_t nal_header_size);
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
