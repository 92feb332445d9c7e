// The texts of the RTSP session: the Transport header read and answered, the URL conversions
// between the RTSP and RTMP sides, the authorisation path, the announced description, and the
// choice of track and interleaved channel for a SETUP.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "rtsp/rtsp_announce.h"
#include "rtsp/rtsp_application.h"
#include "rtsp/rtsp_transport.h"
#include "rtsp/rtsp_urls.h"
#include "runtime/base64.h"
#include "config/rtmp_config.h"
#include "stream_model/stream_identity.h"

namespace {

// Each row is one Transport value and the fields it should yield. Ports are compared only when
// client_port_ok is expected, and channels only when interleaved_ok is, so the zeros in refused
// rows are never checked.
TEST(Transport, ReadTable) {
  struct Case {
    const char* value;
    rtsp_transport::Kind kind;
    bool port_ok;
    uint16_t rtp, rtcp;
    bool inter_ok;
    int ch_rtp, ch_rtcp;
    bool record;
  };
  // A lone client_port=6000 is taken as RTP 6000 with RTCP 6001, and interleaved=4 as channels
  // 4-5. The values 0-1, a lone 65535, 70000-70001 and a non-digit all leave client_port_ok false,
  // as does a lone interleaved=255. RTP/SAVP still has its ports read but gets kind kNone. After a
  // comma, only the first specification is read.
  const Case cases[] = {
      {"RTP/AVP;unicast;client_port=5000-5001", rtsp_transport::kUdp, true, 5000, 5001, false, 0, 0,
       false},
      {"RTP/AVP/UDP;unicast;client_port=5000-5001;mode=record", rtsp_transport::kUdp, true, 5000,
       5001, false, 0, 0, true},
      {"RTP/AVP;unicast;client_port=6000", rtsp_transport::kUdp, true, 6000, 6001, false, 0, 0,
       false},
      {"RTP/AVP;unicast;client_port=0-1", rtsp_transport::kUdp, false, 0, 0, false, 0, 0, false},
      {"RTP/AVP;unicast;client_port=65535", rtsp_transport::kUdp, false, 0, 0, false, 0, 0, false},
      {"RTP/AVP;unicast;client_port=70000-70001", rtsp_transport::kUdp, false, 0, 0, false, 0, 0,
       false},
      {"RTP/AVP;unicast;client_port=12a-13", rtsp_transport::kUdp, false, 0, 0, false, 0, 0, false},
      {"RTP/AVP;unicast", rtsp_transport::kUdp, false, 0, 0, false, 0, 0, false},
      {"RTP/AVP/TCP;unicast;interleaved=2-3", rtsp_transport::kTcp, false, 0, 0, true, 2, 3, false},
      {"RTP/AVP/TCP;unicast;interleaved=4;mode=\"RECORD\"", rtsp_transport::kTcp, false, 0, 0, true,
       4, 5, true},
      {"RTP/AVP/TCP;unicast;interleaved=255", rtsp_transport::kTcp, false, 0, 0, false, 0, 0,
       false},
      {"RTP/AVP/TCP;unicast", rtsp_transport::kTcp, false, 0, 0, false, 0, 0, false},
      {"RTP/SAVP;unicast;client_port=5000-5001", rtsp_transport::kNone, true, 5000, 5001, false, 0,
       0, false},
      // Only the first of several specifications counts.
      {"RTP/AVP/TCP;interleaved=0-1,RTP/AVP;client_port=5000-5001", rtsp_transport::kTcp, false, 0,
       0, true, 0, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    rtsp_transport t;
    parse_transport(c.value, t);
    EXPECT_EQ(t.kind, c.kind);
    EXPECT_EQ(t.client_port_ok, c.port_ok);
    if (c.port_ok) {
      EXPECT_EQ(t.rtp_port, c.rtp);
      EXPECT_EQ(t.rtcp_port, c.rtcp);
    }
    EXPECT_EQ(t.interleaved_ok, c.inter_ok);
    if (c.inter_ok) {
      EXPECT_EQ(t.rtp_channel, c.ch_rtp);
      EXPECT_EQ(t.rtcp_channel, c.ch_rtcp);
    }
    EXPECT_EQ(t.record, c.record);
  }
  // The same object is parsed twice below: first the empty value, which gives no items, then ";;",
  // which must give exactly two.
  rtsp_transport t;
  parse_transport("", t);
  EXPECT_TRUE(t.items.empty());
  parse_transport(";;", t);  // empty items count, the empty rest does not
  EXPECT_EQ(t.items.size(), 2u);
  EXPECT_EQ(t.kind, rtsp_transport::kNone);
}

// The reply keeps the transport and the client ports. It drops destination= and source=. It builds
// server_port from the given base and base+1, so 30000 gives 30000-30001.
TEST(Transport, ReplyNeverEchoesADestination) {
  rtsp_transport t;
  parse_transport("RTP/AVP;unicast;destination=10.9.9.9;client_port=5000-5001;source=1.2.3.4", t);
  // With the ssrc flag on, the ssrc value is appended in upper-case hex, so 0xDEADBEEF gives
  // ssrc=DEADBEEF.
  EXPECT_EQ(transport_reply(t, 30000, true, 0xDEADBEEF, 0),
            "RTP/AVP;unicast;client_port=5000-5001;server_port=30000-30001;ssrc=DEADBEEF");
  // With the flag off, no ssrc is written even though a value of 1 is passed.
  EXPECT_EQ(transport_reply(t, 30000, false, 1, 0),
            "RTP/AVP;unicast;client_port=5000-5001;server_port=30000-30001");

  parse_transport("RTP/AVP/TCP;unicast;interleaved=0-1;mode=record", t);
  // For TCP the pair comes from the last argument and not from the request: the request asked for
  // 0-1, but a channel of 4 answers 4-5. mode=record is kept, ahead of the interleaved pair.
  EXPECT_EQ(transport_reply(t, 0, false, 0, 4), "RTP/AVP/TCP;unicast;mode=record;interleaved=4-5");
  parse_transport("RTP/AVP/TCP;unicast", t);
  // A request with no interleaved= is answered with the channel it is given, here 0, as the pair
  // 0-1.
  EXPECT_EQ(transport_reply(t, 0, false, 0, 0), "RTP/AVP/TCP;unicast;interleaved=0-1");
}

// The test below writes the static RTMPConfig::mRtmpPort and mRtmpSSL. TearDown restores the
// defaults so that a port of 19350 with SSL on does not leak into later tests.
class Urls : public testing::Test {
 protected:
  void TearDown() override { RTMPConfig::resetDefaults(); }
};

// Each RTSP URL should map to the RTMP key on the default vhost, whatever its host, port, case,
// trailing dot, doubled or trailing slashes, IPv6 brackets or query. A path with only the
// application name, a ".." segment or a string that is not a URL gives an empty key.
TEST_F(Urls, BothRegistriesKeyTheSameIdentity) {
  const std::string D = kDefaultVhost;
  struct Case {
    const char* rtsp;
    std::string rtmp_key;
  };
  const Case cases[] = {
      {"rtsp://10.0.0.5:8554/live/cam1", "rtmp://" + D + "/live/cam1"},
      {"rtsps://LOCALHOST./live//cam1/", "rtmp://" + D + "/live/cam1"},
      {"rtsp://[::1]:554/live/a/b?token=1", "rtmp://" + D + "/live/a/b"},
      {"rtsp://h/live", ""},
      {"rtsp://h/live/../x", ""},
      {"http-not-a-stream", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rtsp);
    // Whatever port, TLS or not, either side listens on: the key is the identity.
    for (uint16_t port : {1935, 19350}) {
      RTMPConfig::mRtmpPort = port;
      RTMPConfig::mRtmpSSL = port != 1935;
      EXPECT_EQ(rtmp_key_of(c.rtsp), c.rtmp_key);
    }
    if (!c.rtmp_key.empty()) {
      const std::string rtsp_key = rtsp_key_of(c.rtmp_key);
      EXPECT_EQ(rtsp_key, "rtsp" + c.rtmp_key.substr(4));
      EXPECT_EQ(rtmp_key_of(rtsp_key), c.rtmp_key);
    }
  }
  // An RTMP URL with no stream name after the application gives no RTSP key.
  EXPECT_EQ(rtsp_key_of("rtmp://h/live"), "");
}

// A space passes, but a CR LF pair does not. The explicit length of 16 keeps the NUL and the 'a'
// after it inside the string; built from the bare literal, the string would end at the NUL.
TEST(PrintableUrl, Table) {
  EXPECT_TRUE(printable_url("rtsp://h/live/a b"));
  EXPECT_FALSE(printable_url(std::string("rtsp://h/live/a\r\nInjected: 1")));
  EXPECT_FALSE(printable_url(std::string("rtsp://h/live/\0a", 16)));
}

// Every line, the last one included, gets its own CRLF.
std::string crlf(std::initializer_list<std::string> lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\r\n";
  return s;
}

// The lengths are given explicitly because kSps holds a zero byte, which would cut a C-string
// construction short.
const std::string kSps = std::string("\x67\x64\x00\x0d\xac\xd9", 6);
const std::string kPps = std::string("\x68\xeb\xe3\xcb", 4);

// The defaults give a video and an audio section. The two rtpmap arguments let a test swap in
// another codec name.
std::string ffmpeg_like(const std::string& audio_rtpmap = "MPEG4-GENERIC/44100/2",
                        const std::string& video_rtpmap = "H264/90000") {
  return crlf(
      {"v=0", "o=- 0 0 IN IP4 127.0.0.1", "s=No Name", "c=IN IP4 127.0.0.1", "t=0 0",
       "a=tool:libavformat 59.27.100", "m=video 0 RTP/AVP 96", "a=rtpmap:96 " + video_rtpmap,
       "a=fmtp:96 packetization-mode=1; sprop-parameter-sets=" + encodeBase64(kSps) + "," +
           encodeBase64(kPps) + "; profile-level-id=64000D",
       "a=control:streamid=0", "m=audio 0 RTP/AVP 97", "b=AS:64", "a=rtpmap:97 " + audio_rtpmap,
       "a=fmtp:97 profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3; "
       "config=1210",
       "a=control:streamid=1"});
}

TEST(Announce, WhatFfmpegSends) {
  announce_info info;
  std::string why;
  ASSERT_TRUE(read_announce(ffmpeg_like(), "192.0.2.1", info, why)) << why;
  EXPECT_TRUE(info.video.present);
  EXPECT_EQ(info.video.codec, "h264");
  EXPECT_EQ(info.video.control, "streamid=0");
  EXPECT_EQ(info.video.payload, 96);
  EXPECT_EQ(info.video.sps, kSps);
  EXPECT_EQ(info.video.pps, kPps);
  EXPECT_TRUE(info.audio.present);
  EXPECT_EQ(info.audio.control, "streamid=1");
  EXPECT_EQ(info.audio.payload, 97);
  EXPECT_EQ(info.audio.rate, 44100u);
  EXPECT_EQ(info.audio.channels, 2);
  EXPECT_EQ(info.audio.asc, std::string("\x12\x10", 2));
  EXPECT_EQ(info.audio.au_bits, 16);
  const std::string text = info.sdp.encoder();
  EXPECT_NE(text.find("o=- 0 0 IN IP4 192.0.2.1\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("c=IN IP4 192.0.2.1\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find(std::string("s=") + kSdpSessionName + " morvalentix\r\n"), std::string::npos)
      << text;
}

// ffmpeg_like with `from` replaced by `to` (the first place it occurs).
std::string edited(const std::string& from, const std::string& to) {
  // The `from` text must occur in the description. If it did not, find would return npos and
  // replace would throw.
  std::string sdp = ffmpeg_like();
  sdp.replace(sdp.find(from), from.size(), to);
  return sdp;
}

// why must match exactly. malformed separates a configuration that cannot be read (true) from a
// codec that is not carried or a missing attribute (false).
TEST(Announce, Refusals) {
  struct Case {
    std::string sdp;
    const char* why;
    bool malformed;  // a configuration that cannot be read, not a codec we do not carry
  };
  // This holds only the SPS part and its comma. Replacing it changes the SPS and leaves the PPS
  // after it untouched.
  const std::string sprop = "sprop-parameter-sets=" + encodeBase64(kSps) + ",";
  // For example, 130 hex digits are 65 bytes, which is over the 64-byte limit; the reason text
  // quotes only the start of the value. Control characters in a value are quoted as '?'.
  const Case cases[] = {
      {ffmpeg_like("PCMA/8000/1"), "audio codec(pcma)", false},
      {ffmpeg_like("MPEG4-GENERIC/44100/2", "VP8/90000"), "video codec(vp8)", false},
      {edited("a=control:streamid=1\r\n", ""), "control attribute", false},
      {edited("a=control:streamid=1", "a=control:streamid=0"),
       "control/payload type shared by audio and video", false},
      // The AudioSpecificConfig must be whole: players get exactly these bytes.
      {edited("config=1210", "config=121"),
       "config=121: AudioSpecificConfig of an odd number of hex digits", true},
      {edited("config=1210", "config=00"), "config=00: incomplete AudioSpecificConfig", true},
      {edited("config=1210", "config=2B11"), "config=2B11: incomplete AudioSpecificConfig", true},
      {edited("config=1210", "config=12x0"),
       "config=12x0: AudioSpecificConfig with a character that is not a hex digit", true},
      {edited("config=1210", "config=" + std::string(130, '1')),
       "config=11111111111111111111111111111111: AudioSpecificConfig longer than 64 bytes", true},
      {edited("config=1210", "config=\x01\x7f"),
       "config=??: AudioSpecificConfig with a character that is not a hex digit", true},
      {edited("; config=1210", ""), "audio without config=", true},
      {edited(sprop, "sprop-parameter-sets=!!!,"), "sprop-parameter-sets with no SPS", true},
      {edited(sprop, "sprop-parameter-sets=" + encodeBase64(kPps) + ","),
       "sprop-parameter-sets with no SPS", true},
      {edited(sprop + encodeBase64(kPps), sprop + "%%%"),
       "sprop-parameter-sets with a PPS that is not base64", true},
  };
  // Each refusal is checked on a fresh announce_info, so its malformed flag starts from a default
  // each time.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    announce_info info;
    std::string why;
    EXPECT_FALSE(read_announce(c.sdp, "1.1.1.1", info, why));
    EXPECT_EQ(why, c.why);
    EXPECT_EQ(info.malformed, c.malformed);
  }
  // Configurations longer than two bytes arrive whole: explicit HE-AAC and v2, the sync
  // extension, AAC-ELD.
  for (const char* hex : {"2B118800", "131056E598", "EB098800", "F8E630"}) {
    announce_info info;
    std::string why;
    ASSERT_TRUE(
        read_announce(edited("config=1210", std::string("config=") + hex), "1.1.1.1", info, why))
        << why;
    // The AudioSpecificConfig keeps every byte, e.g. the 10 digits "131056E598" give 5 bytes.
    EXPECT_EQ(info.audio.asc.size(), std::string(hex).size() / 2) << hex;
  }
  // Names compare without case; a description with no media is taken (it makes no track).
  announce_info info;
  std::string why;
  // A lower-case "mpeg4-generic" is accepted like the upper-case name.
  EXPECT_TRUE(read_announce(ffmpeg_like("mpeg4-generic/48000/2"), "1.1.1.1", info, why));
  EXPECT_TRUE(read_announce(crlf({"v=0", "s=x"}), "1.1.1.1", info, why));
  EXPECT_FALSE(info.audio.present || info.video.present);
}

// Only the control string is set; every other field keeps its default.
rtsp_track track(const char* control) {
  rtsp_track t;
  t.control = control;
  return t;
}

// match_track returns the index of the track whose control the URL names, or -1 when none matches.
TEST(Tracks, SetupUrlNamesTheTrack) {
  std::vector<rtsp_track> tracks{track("trackID=1"), track("trackID=10"),
                                 track("rtsp://h/live/a/audio")};
  EXPECT_EQ(match_track(tracks, "rtsp://h/live/a/trackID=1"), 0);
  EXPECT_EQ(match_track(tracks, "rtsp://h/live/a/trackID=10"), 1);
  EXPECT_EQ(match_track(tracks, "rtsp://h/live/a/audio"), 2);
  // "trackID=1" is also contained in this URL, yet index 1 wins because its control is the longer
  // match.
  EXPECT_EQ(match_track(tracks, "rtsp://h/live/a/trackID=10?x"), 1);  // contained: the longest
  EXPECT_EQ(match_track(tracks, "rtsp://h/live/a/video"), -1);
}

TEST(Tracks, EachTcpSubscriberOnItsOwnChannels) {
  // These two distinct pointer values stand for two sessions. Session a's video, track 0, already
  // holds channel 0 (pair 0-1).
  RTSPMember* const a = reinterpret_cast<RTSPMember*>(0x10);
  RTSPMember* const b = reinterpret_cast<RTSPMember*>(0x20);
  std::vector<rtsp_track> tracks{track("streamid=0"), track("streamid=1")};
  rtsp_rtp sub;
  sub.session = a;
  sub.data.channel = 0;
  tracks[0].subs.push_back(sub);

  rtsp_transport want0, want2, none;
  parse_transport("RTP/AVP/TCP;interleaved=0-1", want0);
  parse_transport("RTP/AVP/TCP;interleaved=2-3", want2);
  parse_transport("RTP/AVP/TCP", none);
  // Asked for: granted when free among the session's other tracks.
  EXPECT_EQ(pick_channel(tracks, a, 1, want2), 2);
  // Asked for the pair its video already uses: the next free pair instead.
  EXPECT_EQ(pick_channel(tracks, a, 1, want0), 2);
  // With no interleaved= in the request, the first pair that is not taken, 2-3, is given.
  EXPECT_EQ(pick_channel(tracks, a, 1, none), 2);
  // Another session's channels are its own business.
  EXPECT_EQ(pick_channel(tracks, b, 1, want0), 0);
  // Repeating the SETUP of the same track may keep its pair.
  EXPECT_EQ(pick_channel(tracks, a, 0, want0), 0);
}

// Random and mangled input must come back as a clean answer (under the sanitizers: without a
// read out of bounds or an overflow).
TEST(SessionText, RandomInputFuzz) {
  // The fixed seed makes every round, and any failure, repeat the same way.
  std::mt19937 rng(19);
  const std::string alphabet =
      "RTP/AVPTCUD;=-,0123456789client_portinterleavedmode\"record \r\n\x00\xff";
  const std::string seed = "RTP/AVP/TCP;unicast;interleaved=0-1;client_port=5000-5001;mode=record";
  const std::string sdp_seed = ffmpeg_like();
  testing::internal::CaptureStderr();  // mangled descriptions are reported
  for (int i = 0; i < 3000; ++i) {
    std::string t = seed;
    // Each round makes one to eight random edits to the Transport seed.
    const int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits; ++e) {
      // at may equal t.size(), so an insert can append. Erase and overwrite are guarded to
      // positions inside the string, and erase clips a count that runs past the end.
      const size_t at = rng() % (t.size() + 1);
      switch (rng() % 3) {
        case 0:
          t.insert(at, 1, alphabet[rng() % alphabet.size()]);
          break;
        case 1:
          if (at < t.size()) t.erase(at, 1 + rng() % 4);
          break;
        default:
          if (at < t.size()) t[at] = alphabet[rng() % alphabet.size()];
          break;
      }
    }
    rtsp_transport out;
    parse_transport(t, out);
    // Whatever the mangling, any port pair that is accepted must be non-zero.
    if (out.client_port_ok) {
      EXPECT_NE(out.rtp_port, 0);
      EXPECT_NE(out.rtcp_port, 0);
    }
    (void)transport_reply(out, 30000, true, 1, 0);

    std::string d = sdp_seed;
    // cut lies in [0, size): the description is either truncated there or has one character
    // replaced.
    const size_t cut = rng() % d.size();
    if (rng() % 2)
      d.resize(cut);
    else
      d[cut] = alphabet[rng() % alphabet.size()];
    announce_info info;
    std::string why;
    if (read_announce(d, "1.2.3.4", info, why)) {
      for (const announce_track* tr : {&info.audio, &info.video})
        if (tr->present) {
          // Any track that read_announce accepts must have a control attribute.
          EXPECT_FALSE(tr->control.empty());
        }
    }
    (void)rtmp_key_of("rtsp://" + t);
    (void)rtsp_key_of("rtmp://" + t);
  }
  testing::internal::GetCapturedStderr();
}

}  // namespace
