/*
 * Builds outgoing RTP packets in a stack record and hands each to the caller's sink.
 * rtp_write_header stamps the fixed header and advances the caller's sequence number;
 * rtp_payload_unit sends one unit whole or as fragments; rtp_payload_aggregate packs several small
 * units into one packet; rtp_payload_sets tries aggregation first and falls back to the codec's
 * own unit payloader. Every call reads the process-wide limit g_max_payload.
 */
#include "rtp/rtp_payloader.h"

#include <algorithm>
#include <cstring>

#include "media/nal_units.h"
#include "runtime/byte_order.h"

namespace Brennavoltique {

namespace {

// One value for every payloader of the process, read at each call.
int g_max_payload = kRtpDefaultPayload;

inline void put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

}  // namespace

void set_rtp_max_size(int size) {
  // Sizes are clamped, for example 20 to 64, 9000 to 1460, and 1000 stays 1000.
  g_max_payload = std::min(std::max(size, kRtpMinPayload), kRtpMaxPayload);
}

int rtp_max_size() { return g_max_payload; }

void rtp_write_header(rtp_data& pkt, const rtp_stamp& stamp, bool marker, uint16_t& seq) {
  uint8_t* h = pkt.data;
  // P, X and CC are all zero, so the payload starts right after the 12 fixed bytes.
  h[0] = kRtpVersion << 6;
  h[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | (stamp.payload_type & 0x7F));
  put16(h + 2, seq);
  write_be32(h + 4, stamp.timestamp);
  write_be32(h + 8, stamp.ssrc);
  pkt.payload = static_cast<uint16_t>(stamp.payload_type & 0x7F);
  // The 16-bit counter wraps from 65535 to 0.
  ++seq;
}

void rtp_payload_unit(const uint8_t* unit, size_t size, const rtp_stamp& stamp, uint16_t& seq,
                      bool last, const uint8_t* fu_head, size_t head_size, size_t nal_header_size,
                      const rtp_packet_sink& send) {
  const uint32_t n = static_cast<uint32_t>(size);
  const uint32_t limit = static_cast<uint32_t>(g_max_payload);
  // One record serves every fragment: each pass rewrites the header, the payload and the length.
  rtp_data pkt;
  if (n <= limit) {
    rtp_write_header(pkt, stamp, last, seq);
    memcpy(pkt.data + kRtpHeaderSize, unit, n);
    pkt.length = kRtpHeaderSize + n;
    send(pkt);
    return;
  }
  // Pieces of the unit behind its own header fill each packet up to the limit, behind the
  // fragment head whose last byte carries the start and end bits.
  const uint32_t piece_max = limit - static_cast<uint32_t>(head_size);
  const uint8_t* rest = unit + nal_header_size;
  const uint32_t rest_len = n - static_cast<uint32_t>(nal_header_size);
  // With limit 1460, head_size 2, nal_header_size 1 and a 3001-byte unit: rest_len 3000 and
  // piece_max 1458 give pieces 1458, 1458 and 84, start set on the first and end on the third.
  for (uint32_t off = 0; off < rest_len;) {
    const uint32_t piece = std::min(piece_max, rest_len - off);
    const bool start = off == 0;
    const bool end = off + piece == rest_len;
    rtp_write_header(pkt, stamp, end && last, seq);
    uint8_t* p = pkt.data + kRtpHeaderSize;
    memcpy(p, fu_head, head_size);
    // The bits are ORed into the copy in the packet; fu_head itself stays unchanged.
    p[head_size - 1] =
        static_cast<uint8_t>(p[head_size - 1] | (start ? kFuStart : 0) | (end ? kFuEnd : 0));
    memcpy(p + head_size, rest + off, piece);
    pkt.length = static_cast<uint32_t>(kRtpHeaderSize + head_size + piece);
    send(pkt);
    off += piece;
  }
}

bool rtp_payload_aggregate(const std::string* const* units, int count, const uint8_t* head,
                           size_t head_size, const rtp_stamp& stamp, uint16_t& seq,
                           const rtp_packet_sink& send) {
  size_t total = head_size;
  // Each unit costs its size plus a 2-byte length, so a 1-byte head with units of 20 and 4 bytes
  // totals 29.
  for (int i = 0; i < count; ++i) total += 2 + units[i]->size();
  // Checked before anything is written, so a false result sends nothing and leaves seq unchanged.
  if (total > static_cast<size_t>(g_max_payload)) return false;
  rtp_data pkt;
  rtp_write_header(pkt, stamp, false, seq);
  uint8_t* p = pkt.data + kRtpHeaderSize;
  memcpy(p, head, head_size);
  size_t pos = head_size;
  for (int i = 0; i < count; ++i) {
    put16(p + pos, static_cast<uint32_t>(units[i]->size()));
    memcpy(p + pos + 2, units[i]->data(), units[i]->size());
    pos += 2 + units[i]->size();
  }
  pkt.length = static_cast<uint32_t>(kRtpHeaderSize + pos);
  send(pkt);
  return true;
}

void rtp_payload_sets(const std::string* const* sets, int count, const uint8_t* head,
                      size_t head_size, const rtp_stamp& stamp, uint16_t& seq,
                      rtp_unit_payloader each, const rtp_packet_sink& send) {
  if (rtp_payload_aggregate(sets, count, head, head_size, stamp, seq, send)) return;
  // Each set goes alone with last false, so none carries the marker.
  for (int i = 0; i < count; ++i)
    each(reinterpret_cast<const uint8_t*>(sets[i]->data()), sets[i]->size(), stamp, seq, false,
         send);
}

}  // namespace Brennavoltique
