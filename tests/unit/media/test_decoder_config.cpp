// What the hub reads once from a stream's sequence headers for every output: the decoder
// configuration of H.264, H.265 and AAC bodies as the outputs then take it.
#include <gtest/gtest.h>

#include <string>

#include "media/decoder_config.h"

namespace {

std::string flv_bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

// An FLV AVC sequence header whose SPS says 1280x720 (Main, level 3.1), 4-byte NAL lengths.
const std::string kAvc =
    flv_bytes({0x17, 0x00, 0,    0,    0,    0x01, 0x4d, 0x40, 0x1f, 0xff, 0xe1,
               0x00, 0x0c, 0x67, 0x4d, 0x40, 0x1f, 0xe8, 0x80, 0x28, 0x02, 0xdd,
               0x80, 0xb5, 0x01, 0x01, 0x00, 0x04, 0x68, 0xee, 0x3c, 0x80});

TEST(DecoderConfig, VideoHeaders) {
  struct Case {
    const char* name;
    std::string body;
    uint8_t codec;
    bool h264, h265;
    int read_error, nal_length_size, width, height;
    std::string sps, pps;
  };
  std::string two_byte_lengths = kAvc;
  two_byte_lengths[9] = static_cast<char>(0xFD);
  std::string two_sps = kAvc;
  two_sps[10] = static_cast<char>(0xE2);
  const Case cases[] = {
      {"h264 1280x720", kAvc, 7, true, false, 0, 4, 1280, 720, kAvc.substr(13, 12),
       kAvc.substr(28, 4)},
      {"h264 2-byte NAL lengths", two_byte_lengths, 7, true, false, 0, 2, 1280, 720,
       kAvc.substr(13, 12), kAvc.substr(28, 4)},
      // The length size is read before the record is found wanting: DASH cuts with it.
      {"h264 two SPS", two_sps, 7, true, false, -2, 4, 1280, 720, "", ""},
      {"h264 cut to 12 bytes", kAvc.substr(0, 12), 7, true, false, -1, 0, 0, 0, "", ""},
      {"h264 cut inside the PPS", kAvc.substr(0, 30), 7, true, false, -6, 4, 1280, 720,
       kAvc.substr(13, 12), ""},
      {"h265 id with an empty record", flv_bytes({0x1C, 0, 0, 0, 0}), 12, false, true, 0, 4, 0, 0,
       "", ""},
      {"other codec: body and id only", flv_bytes({0x12, 0, 1, 2}), 2, false, false, 0, 0, 0, 0, "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const VideoDecoderConfig v = read_video_config(c.body, c.codec, 12);
    EXPECT_EQ(v.body, c.body);
    EXPECT_EQ(v.flv_codec, c.codec);
    EXPECT_EQ(v.h264, c.h264);
    EXPECT_EQ(v.h265, c.h265);
    EXPECT_EQ(v.read_error, c.read_error);
    EXPECT_EQ(v.nal_length_size, c.nal_length_size);
    EXPECT_EQ(v.width, c.width);
    EXPECT_EQ(v.height, c.height);
    if (c.read_error == 0 || c.read_error <= -4) {
      EXPECT_EQ(v.sps, c.sps);
    }
    if (c.read_error == 0) {
      EXPECT_EQ(v.pps, c.pps);
    }
    EXPECT_EQ(std::string(v.record(), v.record_size()),
              c.body.size() > 5 ? c.body.substr(5) : std::string());
  }
}

TEST(DecoderConfig, AudioHeaders) {
  struct Case {
    const char* name;
    std::string body;
    int rate, channels;
    int adts_profile, adts_rate_index, adts_channels;
  };
  const Case cases[] = {
      {"AAC-LC 44.1 kHz stereo", flv_bytes({0xAF, 0x00, 0x12, 0x10}), 44100, 2, 1, 4, 2},
      {"AAC-LC 48 kHz stereo", flv_bytes({0xAF, 0x00, 0x11, 0x90}), 48000, 2, 1, 3, 2},
      {"AAC-LC 16 kHz mono", flv_bytes({0xAF, 0x00, 0x14, 0x08}), 16000, 1, 1, 8, 1},
      // HE-AAC: the decoder runs at the extension's rate; ADTS carries the AAC-LC core.
      {"HE-AAC 24 kHz core, 48 kHz out", flv_bytes({0xAF, 0x00, 0x2B, 0x11, 0x88}), 48000, 2, 1, 6,
       2},
      {"too short to read", flv_bytes({0xAF, 0x00}), 0, 0, -1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AudioDecoderConfig a = read_audio_config(c.body);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.sample_rate, c.rate);
    EXPECT_EQ(a.channels, c.channels);
    EXPECT_EQ(a.adts.syncword, 0xFFF);
    EXPECT_EQ(a.adts.profile, c.adts_profile);
    EXPECT_EQ(a.adts.sampling_frequency_index, c.adts_rate_index);
    EXPECT_EQ(a.adts.channel_configuration, c.adts_channels);
  }
}

}  // namespace
