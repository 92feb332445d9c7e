#pragma once
// The H.264 RTP payload format (RFC 6184), both ways. Out: one NAL unit (no start code, no length
// prefix) as a single NAL unit packet or as FU-A fragments, and a picture's parameter sets in one
// STAP-A. In: the assembler of rtp/rtp_access_unit.h reads single NAL unit packets, STAP-A and
// FU-A through RtpAccessUnit::add_h264, defined with the payloader in h264_payload.cpp.
#include <cstddef>
#include <cstdint>
#include <string>

#include "rtp/rtp_payloader.h"

namespace Brennavoltique {

// One NAL unit: a single NAL unit packet when it fits the limit, else FU-A fragments that each
// stay within it (always two or more: a fragment must not carry both the start and the end bit).
// Only the unit's last packet carries the marker, and only when `last` (the unit ends its access
// unit). -1 for an empty unit.
int h264_payload(const uint8_t* unit, size_t size, const rtp_stamp& stamp, uint16_t& seq, bool last,
                 const rtp_packet_sink& send);
// The SPS and PPS (bare units, either may be empty) ahead of the picture at the same time: one
// STAP-A when they fit one packet, else each as a unit of its own. No marker. -1 when there is
// none.
int h264_payload_sets(const std::string& sps, const std::string& pps, const rtp_stamp& stamp,
                      uint16_t& seq, const rtp_packet_sink& send);

}  // namespace Brennavoltique
