// The one AudioSpecificConfig reader: what every output states of a stream's audio comes from it.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "codec_test_support.h"
#include "media/audio_specific_config.h"
#include "media/codec_config.h"

// Named so that its helpers keep their names in a unity build of this folder.
namespace audio_specific_config_test {

namespace {

using codec_test::bytes;
using codec_test::fields;

const uint8_t* u8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

TEST(AudioSpecificConfig, ReadsWhatPlayersAreTold) {
  struct Case {
    const char* name;
    std::string asc;
    int object_type, core_object_type, rate, core_rate, config, channels;
    bool frame_960;
  };
  const Case cases[] = {
      {"AAC-LC 44.1 kHz stereo", bytes({0x12, 0x10}), 2, 2, 44100, 44100, 2, 2, false},
      {"AAC-LC 48 kHz mono", bytes({0x11, 0x88}), 2, 2, 48000, 48000, 1, 1, false},
      {"AAC-LC 48 kHz 5.1", bytes({0x11, 0xB0}), 2, 2, 48000, 48000, 6, 6, false},
      // Configuration 7 is 7.1: eight channels, not seven.
      {"AAC-LC 48 kHz 7.1", bytes({0x11, 0xB8}), 2, 2, 48000, 48000, 7, 8, false},
      {"AAC-LC 6.1 (configuration 11)", fields({{5, 2}, {4, 3}, {4, 11}}), 2, 2, 48000, 48000, 11,
       7, false},
      {"AAC-LC 960-sample frames", bytes({0x12, 0x14}), 2, 2, 44100, 44100, 2, 2, true},
      // Configuration 0: the channels are in a program config element the reader leaves alone.
      {"channels in a PCE", bytes({0x12, 0x00}), 2, 2, 44100, 44100, 0, 0, false},
      // Explicit SBR: the player outputs the extension rate; a frame is 1024 core samples.
      {"HE-AAC 24 kHz core, 48 kHz out", fields({{5, 5}, {4, 6}, {4, 2}, {4, 3}, {5, 2}}), 5, 2,
       48000, 24000, 2, 2, false},
      {"HE-AAC 7.1", fields({{5, 5}, {4, 6}, {4, 7}, {4, 3}, {5, 2}}), 5, 2, 48000, 24000, 7, 8,
       false},
      // HE-AACv2: parametric stereo over a mono core, the extension rate as with SBR; players
      // output two channels.
      {"HE-AACv2 22.05 kHz core", fields({{5, 29}, {4, 7}, {4, 1}, {4, 4}, {5, 2}}), 29, 2, 44100,
       22050, 1, 2, false},
      // A frequency outside the table, written out in 24 bits.
      {"explicit frequency", fields({{5, 2}, {4, 15}, {24, 44056}, {4, 2}, {1, 1}}), 2, 2, 44056,
       44056, 2, 2, true},
      {"explicit extension frequency",
       fields({{5, 5}, {4, 6}, {4, 2}, {4, 15}, {24, 47000}, {5, 2}}), 5, 2, 47000, 24000, 2, 2,
       false},
      // AAC-ELD (39, through the escape): frames of 512 samples, 480 with frameLengthFlag.
      {"AAC-ELD 48 kHz 480-sample frames", fields({{5, 31}, {6, 7}, {4, 3}, {4, 1}, {1, 1}}), 39,
       39, 48000, 48000, 1, 1, true},
      // Object types from 32 up take the escape 31 and six more bits (42: USAC).
      {"object type escape", fields({{5, 31}, {6, 10}, {4, 3}, {4, 2}}), 42, 42, 48000, 48000, 2, 2,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AacConfig a;
    ASSERT_TRUE(read_audio_specific_config(u8(c.asc), c.asc.size(), a));
    EXPECT_EQ(a.object_type, c.object_type);
    EXPECT_EQ(a.core_object_type, c.core_object_type);
    EXPECT_EQ(a.sample_rate, c.rate);
    EXPECT_EQ(a.core_sample_rate, c.core_rate);
    EXPECT_EQ(a.channel_configuration, c.config);
    EXPECT_EQ(a.channels, c.channels);
    EXPECT_EQ(a.frame_length_960, c.frame_960);
    const bool low_delay = c.core_object_type == 23 || c.core_object_type == 39;
    EXPECT_EQ(a.frame_samples, low_delay ? (c.frame_960 ? 480 : 512) : (c.frame_960 ? 960 : 1024));

    // The FLV sequence header reader (fMP4 HLS, the SDP) says the same rate and channels.
    int rate = -1, channels = -1;
    rtmp_codec_parse_aac_header(bytes({0xAF, 0x00}) + c.asc, rate, channels);
    EXPECT_EQ(rate, c.rate);
    EXPECT_EQ(channels, c.channels);
  }
}

TEST(AudioSpecificConfig, RefusesWhatItCannotRead) {
  struct Case {
    const char* name;
    std::string asc;
    int object_type;  // what is still known
  };
  const Case cases[] = {
      {"empty", "", 0},
      {"one byte", bytes({0x12}), 2},
      {"explicit frequency cut off", fields({{5, 2}, {4, 15}, {16, 0xAC44}}), 2},
      {"escaped type cut off", bytes({0xF8}), 0},
      {"SBR without its extension rate", bytes({0x2B, 0x10}), 5},
      {"reserved frequency index 13", fields({{5, 2}, {4, 13}, {4, 2}}), 2},
      {"explicit frequency of 0", fields({{5, 2}, {4, 15}, {24, 0}, {4, 2}}), 2},
      {"reserved extension index", fields({{5, 5}, {4, 6}, {4, 2}, {4, 14}, {5, 2}}), 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AacConfig a;
    a.sample_rate = a.channels = 99;
    EXPECT_FALSE(read_audio_specific_config(u8(c.asc), c.asc.size(), a));
    EXPECT_EQ(a.object_type, c.object_type);
    EXPECT_EQ(a.sample_rate, 0);
    EXPECT_EQ(a.channels, 0);

    // Callers keep what they knew.
    int rate = -1, channels = -1;
    rtmp_codec_parse_aac_header(bytes({0xAF, 0x00}) + c.asc, rate, channels);
    EXPECT_EQ(rate, -1);
    EXPECT_EQ(channels, -1);
  }
  AacConfig a;
  EXPECT_FALSE(read_audio_specific_config(nullptr, 4, a));

  // A length from the network larger than the bytes read is bounded: a long config with a
  // valid head reads like its head.
  std::string long_config = bytes({0x12, 0x10}) + std::string(1 << 20, '\xFF');
  ASSERT_TRUE(read_audio_specific_config(u8(long_config), long_config.size(), a));
  EXPECT_EQ(a.sample_rate, 44100);
}

}  // namespace
}  // namespace audio_specific_config_test
