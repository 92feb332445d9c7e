/*
 * Encodes and decodes RTMP chunk headers. Reading goes through rtmp_parse_base_header for the
 * format and chunk stream id, then rtmp_decode_message_header, which fills the fields a short
 * format leaves out from the chunk stream's rtmp_chunk_prev. Writing goes through
 * rtmp_write_message, which writes one format-0 header and then a format-3 continuation before
 * each later chunk. The extended-timestamp flag has to match on both sides, so every continuation
 * repeats the 4-byte value.
 */
#include "rtmp/chunk_header.h"

#include <algorithm>

#include "runtime/byte_order.h"

size_t rtmp_parse_base_header(const uint8_t* p, size_t n, rtmp_base_hdr& out) {
  if (n < 1) return 0;
  out.fmt = p[0] >> 6;
  const int id = p[0] & 0x3F;
  // Id 0 selects the 2-byte form (second byte plus 64). Id 1 selects the 3-byte form, low byte
  // first: p[1]=0x10 and p[2]=0x01 give 16+64+256=336.
  if (id == 0) {
    if (n < 2) return 0;
    out.cs_id = p[1] + 64;
    out.len = 2;
  } else if (id == 1) {
    if (n < 3) return 0;
    out.cs_id = p[1] + 64 + p[2] * 256;
    out.len = 3;
  } else {
    out.cs_id = id;
    out.len = 1;
  }
  return out.len;
}

size_t rtmp_write_base_header(uint8_t* out, uint8_t fmt, uint32_t cs_id) {
  const uint8_t f = static_cast<uint8_t>((fmt & 3) << 6);
  // Ids up to 63 fit in the first byte's six bits. Up to 319, the next byte holds cs_id-64. Beyond
  // that, two bytes hold it low first: 400 gives v=336, so 0x50 then 0x01.
  if (cs_id <= static_cast<uint32_t>(kRtmpMaxCsId1)) {
    out[0] = f | static_cast<uint8_t>(cs_id);
    return 1;
  }
  if (cs_id <= static_cast<uint32_t>(kRtmpMaxCsId2)) {
    out[0] = f;
    out[1] = static_cast<uint8_t>(cs_id - 64);
    return 2;
  }
  const uint32_t v = cs_id - 64;
  out[0] = f | 1;
  out[1] = static_cast<uint8_t>(v & 0xFF);
  out[2] = static_cast<uint8_t>(v >> 8);
  return 3;
}

size_t rtmp_write_chunk_header(uint8_t* out, uint8_t fmt, uint32_t cs_id, uint32_t ts_value,
                               uint32_t length, uint8_t type_id, uint32_t stream_id) {
  size_t n = rtmp_write_base_header(out, fmt, cs_id);
  // A value at or above the marker puts the marker in the 24-bit field and the real value in 4
  // bytes after the message header.
  const bool extended = ts_value >= kRtmpExtendedTs;
  if (fmt <= 2) {
    write_be24(out + n, extended ? kRtmpExtendedTs : ts_value);
    n += 3;
  }
  if (fmt <= 1) {
    write_be24(out + n, length);
    out[n + 3] = type_id;
    n += 4;
  }
  if (fmt == 0) {
    // The message stream id is the one little-endian field.
    write_le32(out + n, stream_id);
    n += 4;
  }
  // A format-3 header carries the extended field too when the message has one.
  if (extended) {
    write_be32(out + n, ts_value);
    n += 4;
  }
  return n;
}

size_t rtmp_write_continuation(uint8_t* out, uint32_t cs_id, bool extended, uint32_t ts_value) {
  size_t n = rtmp_write_base_header(out, 3, cs_id);
  if (extended) {
    write_be32(out + n, ts_value);
    n += 4;
  }
  return n;
}

void rtmp_write_message(std::string& out, uint32_t cs_id, uint8_t type_id, uint32_t stream_id,
                        uint32_t timestamp, const uint8_t* payload, size_t len,
                        uint32_t chunk_size) {
  // A zero chunk size falls back to 128 instead of dividing by zero.
  if (chunk_size == 0) chunk_size = 128;
  const bool extended = timestamp >= kRtmpExtendedTs;
  uint8_t hdr[kRtmpMaxChunkHeader];
  // An empty payload still takes one header. Each continuation adds at most 7 bytes (3 basic and 4
  // extended). With len 300 and chunks of 128 that makes 3 chunks, so 300+18+14 bytes are
  // reserved.
  const size_t chunks = len == 0 ? 1 : (len + chunk_size - 1) / chunk_size;
  out.reserve(out.size() + len + kRtmpMaxChunkHeader + (chunks - 1) * 7);
  size_t n = rtmp_write_chunk_header(hdr, 0, cs_id, timestamp, static_cast<uint32_t>(len), type_id,
                                     stream_id);
  out.append(reinterpret_cast<const char*>(hdr), n);
  size_t pos = 0;
  while (pos < len) {
    if (pos > 0) {
      n = rtmp_write_continuation(hdr, cs_id, extended, timestamp);
      out.append(reinterpret_cast<const char*>(hdr), n);
    }
    const size_t piece = std::min<size_t>(chunk_size, len - pos);
    out.append(reinterpret_cast<const char*>(payload + pos), piece);
    pos += piece;
  }
}

int rtmp_decode_message_header(const uint8_t* p, size_t n, uint8_t fmt, const rtmp_chunk_prev& prev,
                               rtmp_chunk_head& out) {
  // Formats 2 and 3 inherit the message length (and the message stream) from an earlier header.
  if (!prev.has_header && fmt >= 2) return -1;
  const size_t mh = kRtmpMsgHeaderLen[fmt & 3];
  if (n < mh) return 0;
  out = rtmp_chunk_head();
  out.fmt = fmt;
  out.length = prev.length;
  out.type_id = prev.type_id;
  out.extended = prev.extended;
  if (fmt <= 2) {
    out.ts_field = read_be24(p);
    out.extended = out.ts_field == kRtmpExtendedTs;
  }
  if (fmt <= 1) {
    out.length = read_be24(p + 3);
    out.type_id = p[6];
  }
  if (fmt == 0) out.stream_id = read_le32(p + 7);
  // The first length check covers only the fixed part. Whether 4 extended bytes follow is known
  // only after the 24-bit field is read, or from prev for format 3, so the length is checked
  // again.
  out.size = mh + (out.extended ? 4 : 0);
  if (n < out.size) return 0;
  if (out.extended) out.ext_value = read_be32(p + mh);
  return 1;
}
