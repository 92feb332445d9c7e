#pragma once
// Values of the H.264 and H.265 RTP payload formats that the packetiser, the depacketiser and the
// RTSP side all follow.
#include <cstdint>

#include "media/nal_units.h"  // codecId

// The RTP clock of every video payload format.
constexpr uint32_t kRtpVideoClock = 90000;

// NAL unit types that only the payload formats use (aggregation and fragmentation units).
constexpr uint8_t kH264StapA = 24;
constexpr uint8_t kH264FuA = 28;
constexpr uint8_t kH265Ap = 48;
constexpr uint8_t kH265Fu = 49;

// The type of the unit a fragmentation unit carries, from its FU header (S, E, then the type):
// the low 5 bits for H.264, the low 6 for H.265.
constexpr uint8_t fu_unit_type(codecId codec, uint8_t fu_header) {
  return static_cast<uint8_t>(codec == CODEC_H265 ? fu_header & 0x3F : fu_header & 0x1F);
}
