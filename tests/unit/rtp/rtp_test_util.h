#pragma once
// Hand-made RTP packets for the tests of the RTP library and of the RTSP side above it.
#include <cstdint>
#include <string>

#include "unit/media/codec_test_support.h"

namespace rtptest {

using codec_test::bytes;
using codec_test::hex;

// One hand-made RTP packet.
struct Rtp {
  uint8_t pt = 96;
  uint16_t seq = 0;
  uint32_t ts = 0;
  std::string payload;
  uint32_t ssrc = 0x11223344;
  bool marker = false;
  int csrc = 0;      // CSRC entries
  int pad = 0;       // padding bytes (the count byte included); -1 sets P with a bad count
  bool ext = false;  // sets X
  int version = 2;

  std::string build() const {
    std::string p;
    p.push_back(
        static_cast<char>((version << 6) | (pad ? 0x20 : 0) | (ext ? 0x10 : 0) | (csrc & 15)));
    p.push_back(static_cast<char>((marker ? 0x80 : 0) | (pt & 0x7F)));
    p.push_back(static_cast<char>(seq >> 8));
    p.push_back(static_cast<char>(seq));
    for (int s = 24; s >= 0; s -= 8) p.push_back(static_cast<char>(ts >> s));
    for (int s = 24; s >= 0; s -= 8) p.push_back(static_cast<char>(ssrc >> s));
    for (int i = 0; i < csrc; ++i) p += bytes({0xC0, 0, 0, i});
    p += payload;
    if (pad > 0) {
      p.append(static_cast<size_t>(pad - 1), '\0');
      p.push_back(static_cast<char>(pad));
    } else if (pad < 0) {
      p.push_back(static_cast<char>(200));
    }
    return p;
  }
};

}  // namespace rtptest
