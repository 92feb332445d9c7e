#pragma once
// Values of the H.264 and H.265 RTP payload formats that the packetiser, the depacketiser and the
// RTSP side all follow.
#include <cstdint>

#include "media/nal_units.h"  // the payload formats' unit types and FU masks

// The RTP clock of every video payload format.
constexpr uint32_t kRtpVideoClock = 90000;
