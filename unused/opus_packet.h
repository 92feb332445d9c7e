#pragma once
// Frame and sample counts of an Opus packet from its TOC byte (RFC 6716, section 3.1), for sizing
// and timing Opus over RTP. Reads only the bytes it is given.
#include <cstdint>

namespace Brennavoltique {

// Samples per frame at `rate` Hz from the TOC byte (the packet's first byte); 0 without a packet.
int opus_packet_get_samples_per_frame(const uint8_t* packet, int32_t rate);
// Frames in the packet: 1 (code 0), 2 (codes 1 and 2) or the count byte of code 3; -1 for an empty
// packet, -4 for a code-3 packet without its count byte.
int opus_packet_get_nb_frames(const uint8_t* packet, int32_t length);
// Samples in the packet; the negative frame count passed on; -4 beyond 120 ms, the most a packet
// may hold.
int opus_packet_get_nb_samples(const uint8_t* packet, int32_t length, int32_t rate);

// Results, as the reference decoder names them.
constexpr int kOpusBadArg = -1;
constexpr int kOpusInvalidPacket = -4;

}  // namespace Brennavoltique
