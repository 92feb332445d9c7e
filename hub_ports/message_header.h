#pragma once
// The header of one message as a SharedBuffer keeps it: RTMP's 11-byte message header in wire order
// with the extended timestamp after it, so the RTMP writer can point its gather list straight at
// it and every other output reads type, length and time from the same bytes.
#include <cstdint>

// The message stream that carries a publisher's media or a player's stream.
constexpr uint32_t kRtmpMediaStream = 1;
// A timestamp field of this value means the real one follows in 4 extra bytes.
constexpr uint32_t kRtmpExtendedTs = 0xFFFFFF;

#pragma pack(push, 1)
// The 11-byte RTMP message header in wire order.
struct rtmp_chunk_hdr {
  uint8_t timestamp[3];      // big-endian; 0xFFFFFF means "see the extended field"
  uint8_t msg_length[3];     // big-endian
  uint8_t msg_type_id;       // 8 audio, 9 video, 18 data, 20 command ...
  uint8_t msg_stream_id[4];  // little-endian, as the protocol has it
};
// The header followed by the 4-byte big-endian extended timestamp.
struct rtmp_ext_hdr {
  rtmp_chunk_hdr hdr;
  uint8_t ext_timestamp[4];
};
#pragma pack(pop)
static_assert(sizeof(rtmp_chunk_hdr) == 11, "wire layout");
static_assert(sizeof(rtmp_ext_hdr) == 15, "wire layout");
