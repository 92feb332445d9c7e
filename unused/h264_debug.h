#pragma once
// Debugging aids for H.264 over RTP: a hex dump, a byte comparison, a NAL unit record, and a
// sender that puts one Annex-B NAL unit on the wire as RTP (RFC 6184: single NAL unit packet or
// FU-A pieces) so that a player listening elsewhere can show what a stream carries.
//
// The sender is never wired into the running server. It sends only to the address its caller
// puts into the target record; with no address it sends nothing.
#include <cstdint>
#include <functional>
#include <string>

class StUdpServer;

namespace Brennavoltique {

// Prints each byte as "0x%02x " on standard output, a line break after every 16th and at the end.
void print_hex_memory(const void* bytes, int length);
// 1 when the two ranges hold the same `length` bytes, else 0.
int compare_byte_array(const uint8_t* a, const uint8_t* b, int length);

struct h264_nal_unit_t {
  uint8_t nal_header;     // the unit's first byte
  uint8_t startcode_len;  // 3 or 4
  uint32_t len;           // unit length, start code not included
  uint8_t* data;          // the unit without start code, allocated with new[]
};

// A hook for inspecting a unit; does nothing.
void dump_h264_nal_unit(h264_nal_unit_t* unit);
// Frees the unit bytes and clears the record; nothing for null.
void h264_nal_unit_free(h264_nal_unit_t* unit);
// Copies an Annex-B unit into a record, hands it to dump_h264_nal_unit and frees it. Nothing when
// the bytes begin with no start code or nothing follows it.
void h264_nalu_dump(const uint8_t* data, int length);

// The receiver of the debug sender and its running RTP numbering.
struct h264_debug_rtp_target {
  std::string sRtpServer;  // receiver address; nothing is sent while it is empty
  uint16_t wRtpPort = 10000;
  uint16_t seq = 0;                           // next sequence number
  uint32_t timestamp = 0;                     // 90 kHz, advanced by one frame interval per unit
  uint16_t max_payload = kDefaultMaxPayload;  // RTP payload limit, 1 to kDefaultMaxPayload

  static constexpr uint16_t kDefaultMaxPayload = 1460;
};

// Payload type and SSRC of the debug stream.
constexpr uint8_t kDebugRtpPayloadType = 96;
constexpr uint32_t kDebugRtpSsrc = 10;
// Every packet is built in a zero-filled buffer of this size.
constexpr int kDebugRtpPacketBytes = 1500;

// Cuts one Annex-B NAL unit (3- or 4-byte start code, or none) into RTP packets and hands each to
// `send`: one single NAL unit packet with the marker when it fits the payload limit, else FU-A
// pieces of that limit with the marker on the last. Advances the timestamp by 90000 / frame_rate
// first and the sequence number per packet. -1 when nothing follows the start code or the frame
// rate is 0; else 0.
int h264_nalu_rtp_packets(uint32_t frame_rate, const uint8_t* data, int length,
                          h264_debug_rtp_target& target,
                          const std::function<void(const uint8_t*, int)>& send);

// h264_nalu_rtp_packets sending each packet through `server` to target.sRtpServer:wRtpPort.
// -1 without a server or an address, or when the unit is refused.
int h264_nalu_to_rtp(uint32_t frame_rate, const uint8_t* data, int length, StUdpServer* server,
                     h264_debug_rtp_target& target);

}  // namespace Brennavoltique
