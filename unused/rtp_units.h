#pragma once
// One video access unit to one subscriber as RTP packets, with the stream's parameter sets put in
// front whenever the subscriber has not had them yet. The RTSP output builds each frame's packets
// once per track and shares them among its players instead, so nothing in the server calls this.
#include <cstdint>
#include <vector>

#include "rtsp/rtmp_to_rtp.h"

namespace Brennavoltique {

// The stream's current parameter sets first when the subscriber has not had them yet (or they
// changed since), then every unit. Returns the packets' count handed to `send`.
int units_to_rtp(RTMP2Rtp& packer, uint16_t payload_type, uint32_t ts, const param_sets& sets,
                 const std::vector<nal_span>& units, send_rtp_data& sub, const rtp_sender& send);

}  // namespace Brennavoltique
