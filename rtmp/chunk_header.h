#pragma once
// Byte codec of RTMP chunk headers: basic headers of 1 to 3 bytes, message headers of formats 0 to
// 3, extended timestamps, and a whole message cut into chunks. Plain functions over bytes; the
// chunk-stream reader and writer, the shared buffer and the tests build on them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "hub_ports/message_header.h"  // kRtmpExtendedTs

// A parsed basic header.
struct rtmp_base_hdr {
  uint8_t fmt = 0;  // 0 to 3
  uint8_t len = 0;  // 1 to 3 bytes
  int cs_id = 0;    // 2 to 65599
};

// Message-header length of formats 0, 1, 2 and 3.
constexpr size_t kRtmpMsgHeaderLen[4] = {11, 7, 3, 0};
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
                        uint32_t timestamp, const uint8_t* payload, size_t len,
                        uint32_t chunk_size);

// What the reader keeps of a chunk stream's last header: formats 1 to 3 leave fields out and
// inherit them from here.
struct rtmp_chunk_prev {
  bool has_header = false;  // a format-0 or format-1 header has been seen on this chunk stream
  uint64_t length = 0;
  uint8_t type_id = 0;
  bool extended = false;  // the last header carried an extended timestamp
};

// One decoded message header (the part after the basic header), extended timestamp included.
struct rtmp_chunk_head {
  uint8_t fmt = 0;
  size_t size = 0;        // bytes of message header and extended timestamp
  uint32_t ts_field = 0;  // the 24-bit field (formats 0 to 2)
  bool extended = false;
  uint32_t ext_value = 0;
  uint64_t length = 0;     // declared message length (own or inherited)
  uint8_t type_id = 0;     // own or inherited
  uint32_t stream_id = 0;  // format 0 only
  // The timestamp (format 0) or delta (formats 1 and 2) this header carries.
  uint32_t time_value() const { return extended ? ext_value : ts_field; }
};

// Decodes the message header of format `fmt` at p (n bytes available) for a chunk stream whose
// last header is `prev`. Returns 1 with `out` filled (out.size bytes: 0 for a plain format 3), 0
// when more bytes are needed, and -1 when the format needs an earlier header (formats 2 and 3) and
// the chunk stream has none.
int rtmp_decode_message_header(const uint8_t* p, size_t n, uint8_t fmt, const rtmp_chunk_prev& prev,
                               rtmp_chunk_head& out);
