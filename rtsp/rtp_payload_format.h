#pragma once
// Values of the H.264 and H.265 RTP payload formats that the packetiser, the depacketiser and the
// RTSP side all follow.
#include <cstdint>

// The RTP clock of every video payload format.
constexpr uint32_t kRtpVideoClock = 90000;

// NAL unit types that only the payload formats use (aggregation and fragmentation units).
constexpr uint8_t kH264StapA = 24;
constexpr uint8_t kH264FuA = 28;
constexpr uint8_t kH265Ap = 48;
constexpr uint8_t kH265Fu = 49;
