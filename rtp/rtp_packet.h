#pragma once
// RTP packets as a publisher delivers them (RFC 3550 fixed header), the two packet slots of the
// receive path, and the one header check every received packet passes, whether it came as a UDP
// datagram or interleaved in the RTSP connection.
#include <cstddef>
#include <cstdint>

namespace Brennavoltique {

constexpr size_t kRtpHeaderSize = 12;
// Largest packet accepted from a publisher (an Ethernet MTU); larger ones are refused.
constexpr size_t kRtpMaxPacket = 1500;
constexpr uint8_t kRtpVersion = 2;

// The header fields of a packet that passed rtp_check_packet.
struct rtp_header_view {
  uint8_t payload_type = 0;
  uint8_t marker = 0;
  uint8_t csrc_count = 0;
  uint16_t seq = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  size_t payload_offset = 0;
  size_t payload_size = 0;  // padding removed
};

// A received packet that passed rtp_check_packet, with the header fields read then. Every step
// after the check (the receive queue, the converter, the reorder buffer) takes this instead of the
// bare bytes, so a packet's header is checked once on its way in.
struct rtp_checked_packet {
  const uint8_t* data = nullptr;
  size_t length = 0;
  rtp_header_view header;
};

// One raw packet slot of RTPParse, also the unit the RTP packetiser hands to its sender.
struct rtp_data {
  uint16_t payload = 0;  // the 7-bit payload type
  uint32_t length = 0;   // valid bytes in data
  uint8_t data[kRtpMaxPacket];
  // A received packet's header fields as RTPParse checked them (not set by the packetiser).
  rtp_header_view header;
  rtp_checked_packet checked() const { return rtp_checked_packet{data, length, header}; }
};

// One reorder slot of RTPStream: a copy of the packet as received, with its header fields read
// out and its timestamp unwrapped.
struct rtp_package {
  uint8_t packet[kRtpMaxPacket];
  uint32_t length = 0;          // bytes in packet
  int32_t payload_length = 0;   // length - 12 (the CSRC list still included)
  uint32_t payload_offset = 0;  // first payload byte: after the CSRC list
  uint32_t payload_size = 0;    // payload bytes without the padding
  uint16_t seq = 0;
  uint32_t timestamp = 0;  // the RTP timestamp as sent
  uint32_t ssrc = 0;
  uint8_t marker = 0;
  int64_t ext_timestamp = 0;  // the RTP timestamp unwrapped past 2^32
  uint64_t ms = 0;            // the unwrapped timestamp in milliseconds, set on release

  const uint8_t* payload() const { return packet + payload_offset; }
};

// Why a packet was refused.
enum class RtpCheck {
  ok,
  too_short,    // shorter than the fixed header and its CSRC list
  too_long,     // longer than kRtpMaxPacket
  bad_version,  // V is not 2
  extension,    // a header extension that runs past the packet
  bad_padding,  // the padding count is 0 or runs into the header
};

// Checks one packet: V = 2, 12 + 4 * CC <= length <= kRtpMaxPacket, a header extension (X) that
// fits in the packet, and when P is set a padding count of at least 1 that stays inside the
// payload. Fills `view` on success; the payload starts after the CSRC list and the extension.
RtpCheck rtp_check_packet(const uint8_t* data, size_t length, rtp_header_view* view);
// Short reason text for the log.
const char* rtp_check_text(RtpCheck check);

// Sequence numbers and timestamps compared across their wrap (serial-number arithmetic): the
// signed distance from `from` to `to`.
inline int16_t rtp_seq_diff(uint16_t to, uint16_t from) {
  return static_cast<int16_t>(static_cast<uint16_t>(to - from));
}
inline int32_t rtp_ts_diff(uint32_t to, uint32_t from) { return static_cast<int32_t>(to - from); }

}  // namespace Brennavoltique
