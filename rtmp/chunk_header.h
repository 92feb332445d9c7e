#pragma once
// Byte codec of RTMP chunk headers: basic headers of 1 to 3 bytes, message headers of formats 0 to
// 3, extended timestamps, and a whole message cut into chunks. Plain functions over bytes; the
// chunk-stream reader and writer, the shared buffer and the tests build on them.
#include <cstddef>
#include <cstdint>
#include <string>

// A parsed basic header.
struct rtmp_base_hdr {
  uint8_t fmt = 0;   // 0 to 3
  uint8_t len = 0;   // 1 to 3 bytes
  int cs_id = 0;     // 2 to 65599
};

// Message-header length of formats 0, 1, 2 and 3.
constexpr size_t kRtmpMsgHeaderLen[4] = {11, 7, 3, 0};
// A timestamp field of this value means the real one follows in 4 extra bytes.
constexpr uint32_t kRtmpExtendedTs = 0xFFFFFF;
// Chunk stream ids reachable with 1, 2 and 3 basic-header bytes.
constexpr int kRtmpMaxCsId1 = 63;
constexpr int kRtmpMaxCsId2 = 319;
constexpr int kRtmpMaxCsId = 65599;
// Longest chunk header: 3-byte basic header, 11-byte message header, 4-byte extended timestamp.
constexpr size_t kRtmpMaxChunkHeader = 18;

// Parses the basic header at p (n bytes available). Returns its length, or 0 when incomplete.
size_t rtmp_parse_base_header(const uint8_t* p, size_t n, rtmp_base_hdr& out);
// Writes a basic header for `fmt` and chunk stream `cs_id` (2 to 65599). Returns its length.
size_t rtmp_write_base_header(uint8_t* out, uint8_t fmt, uint32_t cs_id);
// Writes basic header, the message header of `fmt` and, when `ts_value` (absolute for format 0, a
// delta otherwise) does not fit 24 bits, the extended timestamp. Returns the bytes written
// (at most kRtmpMaxChunkHeader).
size_t rtmp_write_chunk_header(uint8_t* out, uint8_t fmt, uint32_t cs_id, uint32_t ts_value,
                               uint32_t length, uint8_t type_id, uint32_t stream_id);
// Continuation header (format 3), followed by the extended timestamp when the message's header
// carried one: peers such as ffmpeg and OBS expect it there.
size_t rtmp_write_continuation(uint8_t* out, uint32_t cs_id, bool extended, uint32_t ts_value);
// Appends a whole message with a format-0 header, cut into chunks of `chunk_size` (> 0).
void rtmp_write_message(std::string& out, uint32_t cs_id, uint8_t type_id, uint32_t stream_id,
                        uint32_t timestamp, const uint8_t* payload, size_t len, uint32_t chunk_size);
