// Opus frame and sample counts from the TOC byte, as RFC 6716 section 3.1 lays it out.
#include <gtest/gtest.h>

#include <vector>

#include "unused/opus_packet.h"

using namespace Brennavoltique;

namespace {

// TOC = config (5 bits) << 3 | stereo << 2 | code.
uint8_t toc(int config, int code) { return static_cast<uint8_t>((config << 3) | code); }

TEST(OpusPacket, SamplesPerFrameFollowTheConfiguration) {
  struct Case {
    int config;
    int samples;  // at 48 kHz
  } cases[] = {
      {0, 480},  {1, 960},  {2, 1920}, {3, 2880},  // SILK NB 10, 20, 40, 60 ms
      {12, 480}, {13, 960}, {14, 480}, {15, 960},  // hybrid SWB/FB 10, 20 ms
      {16, 120}, {17, 240}, {18, 480}, {19, 960},  // CELT NB 2.5, 5, 10, 20 ms
      {31, 960},
  };
  for (const Case& c : cases) {
    const uint8_t p = toc(c.config, 0);
    EXPECT_EQ(c.samples, opus_packet_get_samples_per_frame(&p, 48000)) << c.config;
  }
  const uint8_t celt = toc(19, 0);
  EXPECT_EQ(320, opus_packet_get_samples_per_frame(&celt, 16000));
  EXPECT_EQ(0, opus_packet_get_samples_per_frame(nullptr, 48000));
}

TEST(OpusPacket, FrameAndSampleCounts) {
  struct Case {
    std::vector<uint8_t> packet;
    int frames;
    int samples;  // at 48 kHz
  } cases[] = {
      {{}, -1, -1},
      {{toc(1, 0)}, 1, 960},
      {{toc(1, 1), 0}, 2, 1920},
      {{toc(1, 2), 0}, 2, 1920},
      {{toc(1, 3)}, -4, -4},         // code 3 without its count byte
      {{toc(1, 3), 6}, 6, 5760},     // 6 x 20 ms = 120 ms: the most allowed
      {{toc(1, 3), 7}, 7, -4},       // 140 ms
      {{toc(3, 3), 0xC3}, 3, -4},    // count is the low six bits: 3 x 60 ms
      {{toc(16, 3), 48}, 48, 5760},  // 48 x 2.5 ms
  };
  for (const Case& c : cases) {
    const int n = static_cast<int>(c.packet.size());
    EXPECT_EQ(c.frames, opus_packet_get_nb_frames(c.packet.data(), n)) << n;
    EXPECT_EQ(c.samples, opus_packet_get_nb_samples(c.packet.data(), n, 48000)) << n;
  }
}

}  // namespace
