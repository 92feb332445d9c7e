#pragma once
// What every RTP payloader shares: the payload size limit of the process, the fixed header each
// packet starts with, and the two ways a unit travels when it does not fill a packet on its own:
// in fragments behind a fragment head when it is larger than the limit, or together with others in
// one aggregation packet when they are small. Each packet is built once in a stack record and
// handed to the caller's sink. No socket, no lock, no allocation per packet.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "rtp/rtp_packet.h"

namespace Brennavoltique {

// Payload bytes per packet (after the 12-byte RTP header) until set_rtp_max_size says otherwise.
constexpr int kRtpDefaultPayload = 1460;
// The configured size is clamped into this range: below 64 bytes no fragment carries enough of a
// unit to be worth a packet, and above 1460 a packet no longer fits an Ethernet frame.
constexpr int kRtpMinPayload = 64;
constexpr int kRtpMaxPayload = 1460;

// The payload size limit of every payloader of the process (clamped as above).
void set_rtp_max_size(int size);
int rtp_max_size();

// Where a payloader's packets go: one whole packet, valid only during the call.
using rtp_packet_sink = std::function<void(rtp_data& packet)>;

// What the packets of one unit are stamped with. The sequence number is the caller's, passed
// beside it and advanced by one per packet.
struct rtp_stamp {
  uint16_t payload_type = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
};

// Writes the 12-byte header of the next packet into `pkt` and advances `seq`.
void rtp_write_header(rtp_data& pkt, const rtp_stamp& stamp, bool marker, uint16_t& seq);

// One unit as a single packet when it fits the limit, else as fragments that each stay within it:
// each the `head_size` bytes of `fu_head` (the start and end bits set in its last byte) and a
// piece of the unit after its `nal_header_size`-byte header. Only the last packet carries the
// marker, and only when `last`.
void rtp_payload_unit(const uint8_t* unit, size_t size, const rtp_stamp& stamp, uint16_t& seq,
                      bool last, const uint8_t* fu_head, size_t head_size, size_t nal_header_size,
                      const rtp_packet_sink& send);

// `count` units in one aggregation packet without marker: the `head_size`-byte payload header,
// then each unit behind its 16-bit size. False, and nothing sent, when they do not fit the limit
// together.
bool rtp_payload_aggregate(const std::string* const* units, int count, const uint8_t* head,
                           size_t head_size, const rtp_stamp& stamp, uint16_t& seq,
                           const rtp_packet_sink& send);

// A codec's payloader of one unit (its single packet or its fragments), as h264_payload.
using rtp_unit_payloader = int (*)(const uint8_t* unit, size_t size, const rtp_stamp& stamp,
                                   uint16_t& seq, bool last, const rtp_packet_sink& send);

// The parameter sets ahead of a picture, at its time and without marker: in one aggregation packet
// (rtp_payload_aggregate) when they fit it together, else each on its own through `each`,
// fragmented where it must be.
void rtp_payload_sets(const std::string* const* sets, int count, const uint8_t* head,
                      size_t head_size, const rtp_stamp& stamp, uint16_t& seq,
                      rtp_unit_payloader each, const rtp_packet_sink& send);

}  // namespace Brennavoltique
