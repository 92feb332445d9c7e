#pragma once
// The H.265 RTP payload format (RFC 7798), both ways. Out: one NAL unit (no start code, no length
// prefix) as a single NAL unit packet or as FU fragments, and a picture's parameter sets in one
// aggregation packet (AP). In: the assembler of rtp/rtp_access_unit.h reads single NAL unit
// packets, APs and FUs through RtpAccessUnit::add_h265, defined with the payloader in
// h265_payload.cpp.
#include <cstddef>
#include <cstdint>
#include <string>

#include "rtp/rtp_payloader.h"

namespace Brennavoltique {

// One NAL unit: a single NAL unit packet when it fits the limit, else FU fragments that each stay
// within it and keep the unit's LayerId and TID. Only the unit's last packet carries the marker,
// and only when `last`. -1 for an empty unit.
int h265_payload(const uint8_t* unit, size_t size, const rtp_stamp& stamp, uint16_t& seq, bool last,
                 const rtp_packet_sink& send);
// The VPS, SPS and PPS (bare units; SPS and PPS may be empty) ahead of the picture at the same
// time: one AP, VPS first, when they fit one packet, else each as a unit of its own. No marker.
// -1 without a VPS.
int h265_payload_sets(const std::string& vps, const std::string& sps, const std::string& pps,
                      const rtp_stamp& stamp, uint16_t& seq, const rtp_packet_sink& send);

}  // namespace Brennavoltique
