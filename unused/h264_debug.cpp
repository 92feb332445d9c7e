/*
 * Debug helpers for H.264 Annex B units: hex printing, byte comparison, copying a NAL unit without
 * its start code, and packing one unit into RTP packets on a 90 kHz clock. h264_nalu_rtp_packets
 * does the packing and hands each packet to a callback. h264_nalu_to_rtp resolves the target's
 * IPv4 address and sends those packets through a StUdpServer. The target carries the sequence
 * number and timestamp between calls, so successive units continue one stream.
 */
#include "unused/h264_debug.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "net/st_udp_server.h"
#include "runtime/byte_order.h"

namespace Brennavoltique {

namespace {

constexpr int kRtpHeaderBytes = 12;
constexpr uint8_t kFuA = 28;

// Length of the start code at the front (3 or 4), or 0.
int start_code_length(const uint8_t* d, int n) {
  if (n >= 4 && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 1) return 4;
  if (n >= 3 && d[0] == 0 && d[1] == 0 && d[2] == 1) return 3;
  return 0;
}

void write_rtp_header(uint8_t* p, bool marker, h264_debug_rtp_target& t) {
  p[0] = 0x80;  // version 2
  // Byte 1 combines the marker bit, set only on a unit's last packet, with the payload type.
  p[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | kDebugRtpPayloadType);
  p[2] = static_cast<uint8_t>(t.seq >> 8);
  p[3] = static_cast<uint8_t>(t.seq);
  // Every packet advances the sequence number kept in the target, including each FU-A fragment.
  ++t.seq;
  write_be32(p + 4, t.timestamp);
  write_be32(p + 8, kDebugRtpSsrc);
}

}  // namespace

void print_hex_memory(const void* bytes, int length) {
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  // Sixteen bytes go on each line; a null pointer prints only the final newline.
  for (int i = 0; p != nullptr && i < length; ++i) {
    std::printf("0x%02x ", p[i]);
    if ((i + 1) % 16 == 0) std::printf("\n");
  }
  std::printf("\n");
}

int compare_byte_array(const uint8_t* a, const uint8_t* b, int length) {
  // A non-positive length compares as equal (1) before the pointers are checked for null.
  if (length <= 0) return 1;
  if (a == nullptr || b == nullptr) return 0;
  return std::memcmp(a, b, static_cast<size_t>(length)) == 0 ? 1 : 0;
}

void dump_h264_nal_unit(h264_nal_unit_t*) {}

void h264_nal_unit_free(h264_nal_unit_t* unit) {
  if (unit == nullptr) return;
  delete[] unit->data;
  std::memset(unit, 0, sizeof *unit);
}

void h264_nalu_dump(const uint8_t* data, int length) {
  if (data == nullptr) return;
  const int sc = start_code_length(data, length);
  // Input with no start code, or with nothing after it, is ignored.
  if (sc == 0 || length <= sc) return;
  h264_nal_unit_t unit{};
  unit.startcode_len = static_cast<uint8_t>(sc);
  unit.len = static_cast<uint32_t>(length - sc);
  unit.data = new (std::nothrow) uint8_t[unit.len];
  if (unit.data == nullptr) return;
  std::memcpy(unit.data, data + sc, unit.len);
  unit.nal_header = unit.data[0];
  dump_h264_nal_unit(&unit);
  h264_nal_unit_free(&unit);
}

int h264_nalu_rtp_packets(uint32_t frame_rate, const uint8_t* data, int length,
                          h264_debug_rtp_target& t,
                          const std::function<void(const uint8_t*, int)>& send) {
  // A zero frame rate is rejected because it divides the 90 kHz clock below.
  if (data == nullptr || length <= 0 || frame_rate == 0) return -1;
  const int sc = start_code_length(data, length);
  const uint8_t* unit = data + sc;
  const int n = length - sc;
  if (n < 1) return -1;
  // An unset or oversized limit in the target falls back to the default.
  int limit = t.max_payload;
  if (limit < 1 || limit > h264_debug_rtp_target::kDefaultMaxPayload)
    limit = h264_debug_rtp_target::kDefaultMaxPayload;

  // The timestamp advances by one frame before packing, 3600 at 25 fps and 3000 at 30, and every
  // packet of this unit shares it.
  t.timestamp += 90000 / frame_rate;
  uint8_t packet[kDebugRtpPacketBytes];
  // A unit that fits, header byte included, travels whole in one packet with the marker set.
  if (n <= limit) {
    std::memset(packet, 0, sizeof packet);
    write_rtp_header(packet, true, t);
    std::memcpy(packet + kRtpHeaderBytes, unit, static_cast<size_t>(n));
    send(packet, kRtpHeaderBytes + n);
    return 0;
  }
  // FU-A: the NAL header travels in the indicator (F, NRI) and the FU header (type).
  const uint8_t header = unit[0];
  const uint8_t* rest = unit + 1;
  const int left = n - 1;
  // Example: with limit 1400 and a 3001-byte unit, the 3000 bytes after the header go as 1400,
  // 1400 and 200. The start bit is on the first packet, and the end bit and marker are on the
  // last.
  for (int off = 0; off < left; off += limit) {
    const int piece = left - off < limit ? left - off : limit;
    const bool first = off == 0;
    const bool last = off + piece >= left;
    std::memset(packet, 0, sizeof packet);
    write_rtp_header(packet, last, t);
    packet[12] = static_cast<uint8_t>((header & 0xE0) | kFuA);
    packet[13] = static_cast<uint8_t>((first ? 0x80 : 0) | (last ? 0x40 : 0) | (header & 0x1F));
    std::memcpy(packet + 14, rest + off, static_cast<size_t>(piece));
    send(packet, 14 + piece);
  }
  return 0;
}

int h264_nalu_to_rtp(uint32_t frame_rate, const uint8_t* data, int length, StUdpServer* server,
                     h264_debug_rtp_target& target) {
  // Missing server or host name fails before any packet is built, so sequence number and timestamp
  // stay unchanged.
  if (server == nullptr || target.sRtpServer.empty()) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(target.wRtpPort);
  uint32_t addr = 0;
  // The host name is resolved again on each call; a failed lookup sends nothing and leaves the
  // target's counters untouched.
  if (!resolve_ip4(target.sRtpServer, addr)) return -1;
  to.sin_addr.s_addr = addr;
  return h264_nalu_rtp_packets(frame_rate, data, length, target, [&](const uint8_t* p, int n) {
    server->send_to(reinterpret_cast<const char*>(p), n, to);
  });
}

}  // namespace Brennavoltique
