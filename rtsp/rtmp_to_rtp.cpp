#include "rtsp/rtmp_to_rtp.h"

#include <algorithm>
#include <cstring>

#include "media/nal_units.h"
#include "rtp/rtp_payload_format.h"
#include "runtime/byte_order.h"

namespace Brennavoltique {

namespace {

int g_max_payload = kRtpDefaultPayload;

inline void put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// H.264 NAL header: F (1), NRI (2), type (5). H.265: F (1), type (6), LayerId (6), TID (3).

}  // namespace

void set_rtp_max_size(int size) {
  g_max_payload = std::min(std::max(size, kRtpMinPayload), kRtpMaxPayload);
}

int rtp_max_size() { return g_max_payload; }

void RTMP2Rtp::header(rtp_data& pkt, uint16_t payload_type, bool marker, uint16_t& seq,
                      uint32_t ts) const {
  uint8_t* h = pkt.data;
  h[0] = 0x80;
  h[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | (payload_type & 0x7F));
  put16(h + 2, seq);
  write_be32(h + 4, ts);
  write_be32(h + 8, ssrc_);
  pkt.payload = static_cast<uint16_t>(payload_type & 0x7F);
  ++seq;
}

int RTMP2Rtp::to_aac(uint16_t payload_type, uint32_t ts, send_rtp_data& sub,
                     const rtp_sender& send) {
  const uint32_t n = sub.length;
  if (n == 0 || sub.payload == nullptr || n > kAacMaxAuSize) return -1;
  const size_t room = static_cast<size_t>(g_max_payload) - kAacOneAuHeaderBytes;
  rtp_data pkt;
  uint32_t off = 0;
  while (off < n) {
    const uint32_t piece = static_cast<uint32_t>(std::min<size_t>(room, n - off));
    const bool last = off + piece == n;
    header(pkt, payload_type, last, sub.audio_seq, ts);
    uint8_t* p = pkt.data + kRtpHeaderSize;
    write_aac_one_au_header(p, n);
    memcpy(p + kAacOneAuHeaderBytes, sub.payload + off, piece);
    pkt.length = static_cast<uint32_t>(kRtpHeaderSize + kAacOneAuHeaderBytes + piece);
    send(&sub, &pkt);
    off += piece;
  }
  return 0;
}

int RTMP2Rtp::to_sps(uint16_t payload_type, uint32_t ts, send_rtp_data& sub,
                     const rtp_sender& send) {
  const bool h265 = !sub.vps.empty();
  const std::string* sets[3];
  int count = 0;
  if (h265) sets[count++] = &sub.vps;
  if (!sub.sps.empty()) sets[count++] = &sub.sps;
  if (!sub.pps.empty()) sets[count++] = &sub.pps;
  if (count == 0) return -1;

  size_t total = h265 ? 2 : 1;
  for (int i = 0; i < count; ++i) total += 2 + sets[i]->size();
  if (total <= static_cast<size_t>(g_max_payload)) {
    rtp_data pkt;
    header(pkt, payload_type, false, sub.video_seq, ts);
    uint8_t* p = pkt.data + kRtpHeaderSize;
    size_t pos = 0;
    if (h265) {
      p[pos++] = kH265Ap << 1;
      p[pos++] = 0x01;  // LayerId 0, TID 1
    } else {
      // F 0, NRI the highest of the sets (3 for parameter sets in practice), type 24.
      uint8_t nri = 0;
      for (int i = 0; i < count; ++i)
        nri = std::max<uint8_t>(nri, h264_nal_ref_idc(static_cast<uint8_t>((*sets[i])[0])));
      p[pos++] = static_cast<uint8_t>(nri | kH264StapA);
    }
    for (int i = 0; i < count; ++i) {
      put16(p + pos, static_cast<uint32_t>(sets[i]->size()));
      memcpy(p + pos + 2, sets[i]->data(), sets[i]->size());
      pos += 2 + sets[i]->size();
    }
    pkt.length = static_cast<uint32_t>(kRtpHeaderSize + pos);
    send(&sub, &pkt);
    return 0;
  }
  // Too big for one packet together: each set on its own, fragmented where it must be.
  const uint8_t* saved = sub.payload;
  const uint32_t saved_len = sub.length;
  for (int i = 0; i < count; ++i) {
    sub.payload = reinterpret_cast<const uint8_t*>(sets[i]->data());
    sub.length = static_cast<uint32_t>(sets[i]->size());
    if (h265)
      to_h265(payload_type, ts, sub, send, false);
    else
      to_h264(payload_type, ts, sub, send, false);
  }
  sub.payload = saved;
  sub.length = saved_len;
  return 0;
}

int RTMP2Rtp::to_unit(uint16_t payload_type, uint32_t ts, send_rtp_data& sub,
                      const rtp_sender& send, bool last, const uint8_t* fu_head, size_t head_size,
                      size_t nal_header_size) {
  const uint32_t n = sub.length;
  const uint32_t limit = static_cast<uint32_t>(g_max_payload);
  rtp_data pkt;
  if (n <= limit) {
    header(pkt, payload_type, last, sub.video_seq, ts);
    memcpy(pkt.data + kRtpHeaderSize, sub.payload, n);
    pkt.length = kRtpHeaderSize + n;
    send(&sub, &pkt);
    return 0;
  }
  // Pieces of the unit behind its own header fill each packet up to the limit, behind the
  // fragment head whose last byte carries the start and end bits.
  const uint32_t piece_max = limit - static_cast<uint32_t>(head_size);
  const uint8_t* rest = sub.payload + nal_header_size;
  const uint32_t rest_len = n - static_cast<uint32_t>(nal_header_size);
  for (uint32_t off = 0; off < rest_len;) {
    const uint32_t piece = std::min(piece_max, rest_len - off);
    const bool start = off == 0;
    const bool end = off + piece == rest_len;
    header(pkt, payload_type, end && last, sub.video_seq, ts);
    uint8_t* p = pkt.data + kRtpHeaderSize;
    memcpy(p, fu_head, head_size);
    p[head_size - 1] =
        static_cast<uint8_t>(p[head_size - 1] | (start ? kFuStart : 0) | (end ? kFuEnd : 0));
    memcpy(p + head_size, rest + off, piece);
    pkt.length = static_cast<uint32_t>(kRtpHeaderSize + head_size + piece);
    send(&sub, &pkt);
    off += piece;
  }
  return 0;
}

int RTMP2Rtp::to_h264(uint16_t payload_type, uint32_t ts, send_rtp_data& sub,
                      const rtp_sender& send, bool last) {
  if (sub.length < 1 || sub.payload == nullptr) return -1;
  // FU-A: the FU indicator keeps the unit's F and NRI with type 28; the FU header has S, E, R 0
  // and the unit's type.
  const uint8_t nal = sub.payload[0];
  const uint8_t head[2] = {h264_nal_header_of_type(nal, kH264FuA),
                           nal_type(CODEC_H264, nal)};
  return to_unit(payload_type, ts, sub, send, last, head, sizeof head, 1);
}

int RTMP2Rtp::to_h265(uint16_t payload_type, uint32_t ts, send_rtp_data& sub,
                      const rtp_sender& send, bool last) {
  if (sub.length < 1 || sub.payload == nullptr) return -1;
  if (sub.length <= static_cast<uint32_t>(g_max_payload))
    return to_unit(payload_type, ts, sub, send, last, nullptr, 0, 0);
  // FU: the payload header keeps the unit's F bit, LayerId and TID with type 49; the FU header
  // has S, E and the unit's type.
  const uint8_t h0 = sub.payload[0];
  const uint8_t head[3] = {static_cast<uint8_t>((h0 & 0x81) | (kH265Fu << 1)), sub.payload[1],
                           nal_type(CODEC_H265, h0)};
  return to_unit(payload_type, ts, sub, send, last, head, sizeof head, 2);
}

}  // namespace Brennavoltique
