// The AAC depacketiser, the H.264/H.265 access-unit assembler and the RTP-to-RTMP converter. The
// first byte picks the path: 0 AAC, 1 H.264, 2 H.265 (the packets, each a 16-bit big-endian length
// and the bytes, form one frame), 3 the converter with AAC and H.264, 4 the converter with AAC and
// H.265. Every packet slot must come back, no unit may pass its limit, an access unit's lengths
// must walk it exactly with no parameter set left in it, the converter's audio times must never go
// back, and its video decode times must strictly rise with no presentation time below them.
#include <st.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "rtp/rtp_access_unit.h"
#include "rtp/aac_payload.h"
#include "rtsp/rtp_to_rtmp.h"

using namespace Brennavoltique;

namespace {

std::vector<std::pair<const uint8_t*, size_t>> packets(const uint8_t* data, size_t size) {
  std::vector<std::pair<const uint8_t*, size_t>> out;
  size_t at = 0;
  while (at + 2 <= size) {
    const size_t n = (size_t(data[at]) << 8) | data[at + 1];
    at += 2;
    const size_t len = n < size - at ? n : size - at;
    out.emplace_back(data + at, len);
    at += len;
  }
  return out;
}

template <typename Unit, typename Fn>
void depacketize(const std::vector<std::pair<const uint8_t*, size_t>>& pkts, Fn&& fn,
                 size_t max_unit) {
  std::vector<rtp_package*> in, spare;
  for (const auto& p : pkts) {
    rtp_header_view h;
    if (rtp_check_packet(p.first, p.second, &h) != RtpCheck::ok) continue;
    auto* slot = new rtp_package();
    memcpy(slot->packet, p.first, p.second);
    slot->length = static_cast<uint32_t>(p.second);
    slot->payload_offset = static_cast<uint32_t>(h.payload_offset);
    slot->payload_size = static_cast<uint32_t>(h.payload_size);
    slot->seq = h.seq;
    slot->timestamp = h.timestamp;
    slot->ext_timestamp = h.timestamp;
    slot->ms = h.timestamp / 90;
    in.push_back(slot);
  }
  const size_t total = in.size();
  std::vector<Unit*> out;
  fn(in, spare, out);
  if (!in.empty() || spare.size() != total) abort();
  for (Unit* u : out) {
    if (u->data.size() > max_unit) abort();
    delete u;
  }
  for (rtp_package* p : spare) delete p;
}

void assemble(const std::vector<std::pair<const uint8_t*, size_t>>& pkts, codecId codec) {
  RtpAccessUnit au(codec);
  au.begin();
  for (const auto& p : pkts) {
    rtp_header_view h;
    if (rtp_check_packet(p.first, p.second, &h) != RtpCheck::ok) continue;
    au.add(p.first + h.payload_offset, h.payload_size, h.seq);
  }
  VideoAccessUnit out;
  const bool picture = au.finish(out);
  size_t units = 0;
  // Parameter sets only lead a key picture, before its first picture unit.
  const bool exact =
      walk_length_prefixed(reinterpret_cast<const uint8_t*>(out.frame.data()), out.frame.size(), 4,
                           [&](const uint8_t* unit, size_t size, const uint8_t*) {
                             if (size == 0 || size > kMaxNalUnitBytes) abort();
                             if (nal_parameter_set(codec, nal_type(codec, unit[0]))) {
                               if (!out.key || units > 0) abort();
                               return true;
                             }
                             ++units;
                             return true;
                           });
  if ((!exact && !out.frame.empty()) || units != out.units || picture != (units > 0)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = st_init() == 0;  // the reorder streams' locks are coroutine mutexes
  if (!ready) abort();
  if (size < 1) return 0;
  const auto pkts = packets(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      depacketize<aac_data>(
          pkts,
          [](auto& in, auto& spare, auto& out) {
            get_aac_frame(in, spare, out, 16, aac_clock{44100, 1024});
          },
          8191);
      return 0;
    case 1:
    case 2:
      assemble(pkts, data[0] % 5 == 2 ? CODEC_H265 : CODEC_H264);
      return 0;
    default:
      break;
  }
  RTP2Rtmp conv;
  conv.set_aac(97, data[0] & 8 ? 48000 : 44100, 16, std::string("\x11\x90", 2));
  if (data[0] % 5 == 3)
    conv.set_h264(96, "", "");
  else
    conv.set_h265(96, "", "", "");
  bool have_audio = false, have_video = false;
  uint32_t last_audio = 0, last_dts = 0;
  rtp_audio_sink audio = [&](const char*, size_t, aacCodec& c) {
    if (have_audio && static_cast<int32_t>(c.time2 - last_audio) < 0) abort();
    have_audio = true;
    last_audio = c.time2;
    return 0;
  };
  rtp_video_sink video = [&](const char*, size_t, avcCodec& c) {
    if (c.packet_type == 1 && have_video && static_cast<int32_t>(c.time2 - last_dts) <= 0) abort();
    if (static_cast<int32_t>(c.time1 - c.time2) < 0) abort();
    if (c.packet_type == 0) return 0;
    have_video = true;
    last_dts = c.time2;
    return 0;
  };
  for (const auto& p : pkts)
    conv.to_rtmp(reinterpret_cast<const char*>(p.first), static_cast<int>(p.second), audio, video);
  return 0;
}
