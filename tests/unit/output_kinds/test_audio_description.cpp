// Every output that describes a stream's audio says the same of it, what decoders output: the fMP4
// HLS init segment's sample entry, the DASH manifest and the RTSP description, for configs whose
// FLV sound byte says something else (mono, 7.1, 96 kHz, HE-AAC with its extension rate, HE-AAC
// v2's two channels); the ADTS header of HLS MPEG-TS carries the core profile and rate. A config
// announced over RTSP reaches them whole, as one published over RTMP does.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include "hls/hls_packager.h"
#include "mpd/dash_mpd.h"
#include "media/audio_specific_config.h"
#include "media/decoder_config.h"
#include "rtsp/rtp_to_rtmp.h"
#include "rtsp/rtsp_announce.h"
#include "rtsp/rtsp_application.h"
#include "config/rtmp_config.h"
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

std::string from_hex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// An RTSP push's description of an AAC track with this config.
std::string announced_sdp(const std::string& hex, uint32_t clock) {
  return
      "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=x\r\nt=0 0\r\nm=audio 0 RTP/AVP 97\r\n"
      "a=rtpmap:97 MPEG4-GENERIC/" +
      std::to_string(clock) +
      "\r\n"
      "a=fmtp:97 profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3; "
      "config=" +
      hex + "\r\na=control:streamid=1\r\n";
}

// The sequence header an RTSP push of this config hands on: the ANNOUNCE's "config=" read, then
// the RTP converter's header at the first packet.
std::string over_rtsp(const std::string& hex, uint32_t clock) {
  const std::string sdp = announced_sdp(hex, clock);
  announce_info info;
  std::string why;
  EXPECT_TRUE(read_announce(sdp, "127.0.0.1", info, why)) << why;
  Brennavoltique::RTP2Rtmp conv;
  EXPECT_TRUE(conv.set_aac(97, info.audio.rate, info.audio.au_bits, info.audio.asc));
  // One RTP packet: version 2, payload type 97, one AU header for a 4-byte unit.
  const std::string packet(
      "\x80\x61\x00\x01\x00\x00\x00\x00\x00\x00\x00\x01"
      "\x00\x10\x00\x20xxxx",
      20);
  std::string header;
  conv.to_rtmp(
      packet.data(), static_cast<int>(packet.size()),
      [&](const char* data, size_t len, aacCodec& codec) {
        if (codec.packet_type == 0) header.assign(data, len);
        return 0;
      },
      nullptr);
  return header;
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

  // What the RTSP players of a push are told at its ANNOUNCE, before its first packet: the
  // description its frames will bring through the hub.
  static Described announced(const std::string& hex, uint32_t clock) {
    announce_info info;
    std::string why;
    EXPECT_TRUE(read_announce(announced_sdp(hex, clock), "127.0.0.1", info, why)) << why;
    RTSPApplication app;
    EXPECT_EQ(app.inital(), 0);
    app.init_common("127.0.0.1");
    EXPECT_EQ(app.set_sdp(info, "test"), 1);
    return from_sdp(app.get_sdp_text());
  }
};

TEST_F(AudioDescription, EveryOutputSaysWhatDecodersOutput) {
  struct Case {
    const char* name;
    const char* asc;  // hex, as an SDP's config= carries it
    int rate, channels;
    int adts_profile, adts_rate_index, adts_channels;
  };
  const Case cases[] = {
      {"AAC-LC 8 kHz mono", "1588", 8000, 1, 1, 11, 1},
      {"AAC-LC 48 kHz mono", "1188", 48000, 1, 1, 3, 1},
      {"AAC-LC 44.1 kHz stereo", "1210", 44100, 2, 1, 4, 2},
      {"AAC-LC 96 kHz stereo", "1010", 96000, 2, 1, 0, 2},
      {"AAC-LC 48 kHz 5.1", "11B0", 48000, 6, 1, 3, 6},
      // Configuration 7 is 7.1: eight channels.
      {"AAC-LC 48 kHz 7.1", "11B8", 48000, 8, 1, 3, 7},
      {"AAC-LC 96 kHz 7.1", "1038", 96000, 8, 1, 0, 7},
      // ffmpeg's own encoder adds a sync extension that says "no SBR".
      {"AAC-LC 48 kHz stereo, sync extension without SBR", "119056E500", 48000, 2, 1, 3, 2},
      // An explicit frequency: ADTS has no room for it and names the nearest of its table.
      {"AAC-LC explicit 44056 Hz", "1780560C10", 44056, 2, 1, 4, 2},
      // Explicit SBR: 24 kHz core, 48 kHz out; ADTS carries the AAC-LC core.
      {"HE-AAC 48 kHz stereo", "2B118800", 48000, 2, 1, 6, 2},
      {"HE-AAC 48 kHz 7.1", "2B398800", 48000, 8, 1, 6, 7},
      // Explicit PS: a mono core, two channels out.
      {"HE-AAC v2 48 kHz", "EB098800", 48000, 2, 1, 6, 1},
      // SBR and PS by the sync extensions behind an AAC-LC config.
      {"HE-AAC by sync extension", "131056E598", 48000, 2, 1, 6, 2},
      {"HE-AAC v2 by sync extension", "130856E59D4880", 48000, 2, 1, 6, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string asc = from_hex(c.asc);
    // Over RTSP the config arrives whole, and the outputs see what an RTMP push gives them.
    EXPECT_EQ(over_rtsp(c.asc, static_cast<uint32_t>(c.rate)), asc);
    const AudioDecoderConfig config = read_audio_config(std::string("\xAF\x00", 2) + asc);
    EXPECT_EQ(config.adts.profile, c.adts_profile);
    EXPECT_EQ(config.adts.sampling_frequency_index, c.adts_rate_index);
    EXPECT_EQ(config.adts.channel_configuration, c.adts_channels);
    // The sample entry's 16.16 rate has no room above 65535: 0 there, the esds config tells.
    const Described init = hls(config);
    EXPECT_EQ(init.rate, c.rate <= 0xFFFF ? c.rate : 0);
    EXPECT_EQ(init.channels, c.channels);
    const Described outs[] = {dash(config), sdp(config),
                              announced(c.asc, static_cast<uint32_t>(c.rate))};
    const char* names[] = {"DASH", "SDP", "SDP at a push's ANNOUNCE"};
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(names[i]);
      EXPECT_EQ(outs[i].rate, c.rate);
      EXPECT_EQ(outs[i].channels, c.channels);
    }
  }
}

}  // namespace
}  // namespace audio_description_test
