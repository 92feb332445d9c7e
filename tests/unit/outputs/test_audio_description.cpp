// Every output that describes a stream's audio says the same of it: the fMP4 HLS init segment's
// sample entry, the DASH manifest and the RTSP description, for configs whose FLV sound byte
// says something else (7.1, HE-AAC with its extension rate).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include "hls/http_hls.h"
#include "libdash/dash_mpd.h"
#include "media/decoder_config.h"
#include "rtsp/rtsp_application.h"
#include "runtime/rtmp_config.h"
#include "unit/hls/hls_root_test_util.h"
#include "unit/http/flv_clip.h"
#include "unit/net/net_test_util.h"

// Named so that its helpers keep their names in a unity build of this folder.
namespace audio_description_test {

namespace {

namespace fs = std::filesystem;

struct Described {
  int rate = -1, channels = -1;
};

// The channel count and rate of the mp4a sample entry of an init segment.
Described from_init_segment(const std::string& mp4) {
  Described d;
  const size_t at = mp4.find("mp4a");
  // type, 6 reserved bytes, data reference index, 8 reserved bytes, channelcount, samplesize,
  // pre_defined, reserved, then the rate in 16.16.
  if (at == std::string::npos || at + 4 + 24 > mp4.size()) return d;
  const auto* p = reinterpret_cast<const uint8_t*>(mp4.data()) + at + 4;
  d.channels = (p[16] << 8) | p[17];
  d.rate = (p[24] << 8) | p[25];
  return d;
}

Described from_mpd(const std::string& mpd) {
  Described d;
  std::smatch m;
  if (std::regex_search(mpd, m, std::regex("audioSamplingRate=\"(\\d+)\"")))
    d.rate = std::stoi(m[1]);
  if (std::regex_search(mpd, m, std::regex("audio_channel_configuration:2011\" value=\"(\\d+)\"")))
    d.channels = std::stoi(m[1]);
  return d;
}

Described from_sdp(const std::string& sdp) {
  Described d;
  std::smatch m;
  if (std::regex_search(sdp, m, std::regex("MPEG4-GENERIC/(\\d+)/(\\d+)"))) {
    d.rate = std::stoi(m[1]);
    d.channels = std::stoi(m[2]);
  }
  return d;
}

int no_segments(void*, int, const void*, size_t, int64_t, int64_t, int64_t, const char*) {
  return 0;
}

class AudioDescription : public hlstest::MediaRootTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MediaRootTest::SetUp());
    RTMPConfig::mHlsMode = 1;
    RTMPConfig::mHasDash = false;
  }

  // The fMP4 HLS packager of an audio-only stream writes its init segment from the header.
  Described hls(const AudioDecoderConfig& config) {
    flv_clip::FakeHub hub;
    hub.audio = true;
    hub.video = false;
    HTTPHls h("rtmp://H:1936/live/cam1", false, &hub);
    EXPECT_EQ(h.put_aachdr(config), 0);
    EXPECT_EQ(h.ts_process_inisegment(), 0);
    std::ifstream in(root_ + "/H-1936/cam1/init.mp4", std::ios::binary);
    return from_init_segment(
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  }

  // The manifest's audio set, added as the DASH packager adds it: the FLV sound byte's fields,
  // then the config.
  static Described dash(const AudioDecoderConfig& config) {
    dash_mpd_t* mpd = dash_mpd_create(kDashKindDynamic, no_segments, nullptr);
    const char sound = config.body[0];
    EXPECT_GE(dash_mpd_add_audio_adaptation_set(mpd, "cam1/", MOV_OBJECT_AAC, get_sound_type(sound),
                                                get_sound_size(sound), get_sound_rate(sound),
                                                config.body.data() + 2, config.body.size() - 2),
              0);
    std::string text;
    dash_mpd_render(mpd, nullptr, 0, text);
    dash_mpd_destroy(mpd);
    return from_mpd(text);
  }

  static Described sdp(const AudioDecoderConfig& config) {
    RTSPApplication app;
    EXPECT_EQ(app.inital(), 0);
    app.init_common("127.0.0.1");
    EXPECT_EQ(app.put_aachdr(config), 0);
    return from_sdp(app.get_sdp_text());
  }
};

TEST_F(AudioDescription, EveryOutputSaysTheSameChannelsAndRate) {
  struct Case {
    const char* name;
    std::string body;  // FLV AAC sequence header: the sound byte says 44 kHz stereo
    int rate, channels;
  };
  const Case cases[] = {
      {"AAC-LC 48 kHz 7.1", std::string("\xAF\x00\x11\xB8", 4), 48000, 8},
      {"AAC-LC 48 kHz mono", std::string("\xAF\x00\x11\x88", 4), 48000, 1},
      // Explicit SBR: 24 kHz core, 48 kHz out.
      {"HE-AAC 48 kHz stereo", std::string("\xAF\x00\x2B\x11\x88", 5), 48000, 2},
      {"HE-AAC 48 kHz 7.1", std::string("\xAF\x00\x2B\x39\x88", 5), 48000, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AudioDecoderConfig config = read_audio_config(c.body);
    const Described outs[] = {hls(config), dash(config), sdp(config)};
    const char* names[] = {"fMP4 HLS", "DASH", "SDP"};
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(names[i]);
      EXPECT_EQ(outs[i].rate, c.rate);
      EXPECT_EQ(outs[i].channels, c.channels);
    }
  }
}

}  // namespace
}  // namespace audio_description_test
