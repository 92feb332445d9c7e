// SDP reading, the codec getters, writing, and descriptions ffmpeg writes.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "rtsp/sdp_parse.h"
#include "rtsp_test_util.h"
#include "runtime/base64.h"

using rtsptest::bytes;
using rtsptest::hex;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// Each line gets a CRLF, the last one included.
std::string crlf(std::initializer_list<const char*> lines) {
  std::string s;
  for (const char* l : lines) s += std::string(l) + "\r\n";
  return s;
}

// The AAC section of a description: its clock rate and channels, its AudioSpecificConfig (as hex)
// and AU headers with 16-bit sizes.
void expect_aac(CSdpParse& sdp, uint32_t want_rate, uint16_t want_channels, const char* want_asc) {
  // getAuLength runs with stderr captured, because it may report header fields it does not
  // support.
  uint32_t rate = 0;
  uint16_t ch = 0;
  std::string asc;
  EXPECT_EQ(sdp.getAudioTag(rate, ch), 0);
  EXPECT_EQ(rate, want_rate);
  EXPECT_EQ(ch, want_channels);
  EXPECT_EQ(sdp.getAudioSpecificConfig(asc), 0);
  EXPECT_EQ(hex(asc), want_asc);
  CaptureStderr();
  EXPECT_EQ(sdp.getAuLength(), 16);
  GetCapturedStderr();
}

// The payload type the rtpmap of the `type` section names.
void expect_payload_type(CSdpParse& sdp, const char* type, int want) {
  // The return value of get_attr is ignored; a missing rtpmap shows up as a wrong payload.
  sdp_media_s media;
  ASSERT_EQ(sdp.getMedia(type, media), 0) << type;
  sdp_value rtpmap;
  media.get_attr("rtpmap", rtpmap);
  EXPECT_EQ(rtpmap.get_payload(), want) << type;
}

TEST(SdpRead, LineSyntax) {
  // Bare LF line ends (many encoders write them), mixed ends, a last line without an end and
  // trailing empty lines all read alike.
  for (const char* text : {"v=0\no=- 0 0 IN IP4 1.2.3.4\nm=video 0 RTP/AVP 96\n",
                           "v=0\r\no=- 0 0 IN IP4 1.2.3.4\nm=video 0 RTP/AVP 96\r\n\r\n",
                           "v=0\no=- 0 0 IN IP4 1.2.3.4\r\nm=video 0 RTP/AVP 96",
                           "v=0\n\no=- 0 0 IN IP4 1.2.3.4\nm=video 0 RTP/AVP 96\n\n"}) {
    CSdpParse sdp;
    const std::string t = text;
    const int rc = sdp.putData(t);
    // Only the fourth text has an empty line between two lines, and that makes putData fail. The
    // empty lines at the end of texts two and four are accepted.
    if (t.find("\n\no=") != std::string::npos) {
      EXPECT_EQ(rc, -1) << t;  // an empty line inside is no SDP line
      continue;
    }
    EXPECT_EQ(rc, 0) << t;
    EXPECT_EQ(sdp.v_line.encoder(), "v=0\r\n") << t;
    EXPECT_FALSE(sdp.o_line.empty()) << t;
    ASSERT_EQ(sdp.medias.size(), 1u) << t;
    EXPECT_EQ(sdp.medias[0].media_type, "video") << t;
  }
  {
    CSdpParse sdp;
    // A last line without any line end is still read.
    EXPECT_EQ(sdp.putData("v=0\r\ns=last line"), 0);
    EXPECT_EQ(sdp.v_line.encoder(), "v=0\r\n");
    EXPECT_EQ(sdp.s_line.encoder(), "s=last line\r\n");
  }
  {
    CSdpParse sdp;
    // The empty "s=" value fails the parse. The v= and o= lines before it stay stored, and t=
    // after it is never read.
    EXPECT_EQ(sdp.putData(crlf({"v=0", "o=- 1 1 IN IP4 h", "s=", "t=0 0"})), -1);
    EXPECT_FALSE(sdp.v_line.empty());
    EXPECT_FALSE(sdp.o_line.empty());
    EXPECT_TRUE(sdp.t_line.empty());
  }
  {
    CSdpParse sdp;
    EXPECT_EQ(sdp.putData(
                  crlf({"v=0", "c=IN IP4 1.1.1.1", "s=a", "s=b", "a=tool:x", "m=audio 0 RTP/AVP 97",
                        "c=IN IP4 2.2.2.2", "a=rtpmap:97 MPEG4-GENERIC/48000",
                        "m=audio 0 RTP/AVP 98", "a=rtpmap:98 MPEG4-GENERIC/8000/2"})),
              0);
    // A repeated session key replaces the earlier value. The media-level c= line stays in the
    // media's own lines and does not touch the session c_line.
    EXPECT_EQ(sdp.s_line.encoder(), "s=b\r\n");  // the last session line of a key wins
    EXPECT_EQ(sdp.c_line.encoder(), "c=IN IP4 1.1.1.1\r\n");
    ASSERT_EQ(sdp.medias.size(), 2u);
    EXPECT_EQ(sdp.medias[0].lines[1].encoder(), "c=IN IP4 2.2.2.2\r\n");
    uint32_t rate = 1;
    uint16_t ch = 1;
    // Only the first audio section is read: 48000 with no channel field gives 1 channel, and the
    // 8000/2 section is ignored.
    EXPECT_EQ(sdp.getAudioTag(rate, ch), 0);  // the first audio section counts
    EXPECT_EQ(rate, 48000u);
    EXPECT_EQ(ch, 1);
  }
  sdp_value v;
  CSdpParse sdp;
  // An unknown key goes to others. Splitting " a  b " on blanks gives the items "", "a", "", "b".
  // Encoding drops the leading empty item and the trailing blank but keeps the double blank.
  ASSERT_EQ(sdp.putData(crlf({"x= a  b "})), 0);
  v = sdp.others[0];
  ASSERT_EQ(v.items.size(), 4u);
  EXPECT_EQ(v.items[0], "");
  EXPECT_EQ(v.items[2], "");
  EXPECT_EQ(v.encoder(), "x=a  b\r\n");
}

TEST(SdpRead, RtpmapFields) {
  struct Case {
    std::string line;
    int payload;
    std::string name;
  };
  // A missing or non-numeric payload number gives 0, e.g. "1:2". A line that is not an rtpmap, or
  // one with no name after the number, gives an empty name.
  const Case cases[] = {{"a=rtpmap:96 H264/90000", 96, "H264"},
                        {"a=rtpmap:97 mpeg4-generic/44100/2", 97, "mpeg4-generic"},
                        {"a=rtpmap: H264", 0, "H264"},
                        {"a=rtpmap:1:2 x", 0, "x"},
                        {"a=fmtp:96 x", 0, ""},
                        {"a=rtpmap:96", 96, ""}};
  for (const auto& c : cases) {
    CSdpParse sdp;
    ASSERT_EQ(sdp.putData(c.line + "\r\n"), 0);
    const sdp_value& v = sdp.others[0];
    EXPECT_EQ(v.get_payload(), c.payload) << c.line;
    EXPECT_EQ(v.get_mediatype(), c.name) << c.line;
  }
}

// Outputs are preset to 7 to show that getAudioTag overwrites them. A missing or non-numeric rate
// or channel count gives 0, and so does a PCMA rtpmap even though it names 8000. A one-byte or
// non-hex config returns -3, a missing fmtp returns -2, and sizelength 6 with indexlength 2 gives
// an AU length of 8.
TEST(SdpRead, AudioGetters) {
  struct Case {
    std::string rtpmap, fmtp;
    int tag_rc;
    uint32_t rate;
    uint16_t channels;
    int asc_rc;
    std::string asc;
    int au_length;
  };
  const std::string hbr =
      "a=fmtp:97 streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;"
      "indexdeltalength=3; config=";
  const Case cases[] = {
      {"a=rtpmap:97 MPEG4-GENERIC/44100/2", hbr + "1210", 0, 44100, 2, 0, bytes({0x12, 0x10}), 16},
      // The whole config, its sync extension included.
      {"a=rtpmap:97 mpeg4-generic/48000", hbr + "121056E500", 0, 48000, 1, 0,
       bytes({0x12, 0x10, 0x56, 0xE5, 0x00}), 16},
      {"a=rtpmap:97 MPEG4-GENERIC", hbr + "12", 0, 0, 0, -3, "", 16},
      {"a=rtpmap:97 MPEG4-GENERIC/x/y", hbr + "zz10", 0, 0, 0, -3, "", 16},
      {"a=rtpmap:97 PCMA/8000", "a=fmtp:97 sizelength=6;indexlength=2", 0, 0, 0, 0, "", 8},
      // config as the last parameter of one semicolon-joined item
      {"a=rtpmap:97 MPEG4-GENERIC/22050/1", "a=fmtp:97 sizelength=13;indexlength=3;config=1390", 0,
       22050, 1, 0, bytes({0x13, 0x90}), 16},
      {"a=rtpmap:97 MPEG4-GENERIC/22050/1", "a=x:1", 0, 22050, 1, -2, "", 0},
  };
  for (const auto& c : cases) {
    CSdpParse sdp;
    ASSERT_EQ(sdp.putData(crlf({"m=audio 0 RTP/AVP 97", c.rtpmap.c_str(), c.fmtp.c_str()})), 0);
    uint32_t rate = 7;
    uint16_t ch = 7;
    std::string asc;
    CaptureStderr();
    EXPECT_EQ(sdp.getAudioTag(rate, ch), c.tag_rc) << c.rtpmap;
    EXPECT_EQ(rate, c.rate) << c.rtpmap;
    EXPECT_EQ(ch, c.channels) << c.rtpmap;
    EXPECT_EQ(sdp.getAudioSpecificConfig(asc), c.asc_rc) << c.fmtp;
    EXPECT_EQ(hex(asc), hex(c.asc)) << c.fmtp;
    EXPECT_EQ(sdp.getAuLength(), c.au_length) << c.fmtp;
    GetCapturedStderr();
  }
  // With no audio section every getter returns -1, and rate keeps its preset 5.
  CSdpParse none;
  uint32_t rate = 5;
  uint16_t ch = 5;
  std::string asc = "keep";
  EXPECT_EQ(none.getAudioTag(rate, ch), -1);
  EXPECT_EQ(rate, 5u);
  EXPECT_EQ(none.getAudioSpecificConfig(asc), -1);
  EXPECT_EQ(none.getAuLength(), -1);
  CaptureStderr();
  CSdpParse other;
  // indexdeltalength raises no "no support" message.
  ASSERT_EQ(other.putData(crlf({"m=audio 0 RTP/AVP 97", hbr.c_str()})), 0);
  EXPECT_EQ(other.getAuLength(), 16);
  std::string err = GetCapturedStderr();
  EXPECT_EQ(err.find("no support"), std::string::npos) << err;
  CSdpParse cts;
  // ctsdeltalength is reported on stderr, yet the length is still 16.
  ASSERT_EQ(cts.putData(crlf({"m=audio 0 RTP/AVP 97",
                              "a=fmtp:97 sizelength=13; indexlength=3; ctsdeltalength=2"})),
            0);
  CaptureStderr();
  EXPECT_EQ(cts.getAuLength(), 16);
  err = GetCapturedStderr();
  EXPECT_NE(err.find("sdp aac au header ctsdeltalength=2 no support"), std::string::npos) << err;
}

// The first comma-separated set is the SPS and the second the PPS; a third is ignored. The key
// matches without regard to case. An fmtp with no sets returns 0 and leaves both outputs as they
// were.
TEST(SdpRead, VideoParameterSets) {
  const std::string sps = bytes({0x67, 0x42, 0xC0, 0x1E, 0xD9}),
                    pps = bytes({0x68, 0xCE, 0x3C, 0x80});
  const std::string b64 = encodeBase64(sps) + "," + encodeBase64(pps);
  struct Case {
    std::string fmtp;
    std::string sps, pps;
  };
  const Case cases[] = {
      {"a=fmtp:96 packetization-mode=1; sprop-parameter-sets=" + b64 + "; profile-level-id=42C01E",
       sps, pps},
      {"a=fmtp:96 packetization-mode=1; sprop-parameter-sets=" + b64, sps, pps},
      // Parameters joined without a blank are read just the same.
      {"a=fmtp:96 packetization-mode=1;sprop-parameter-sets=" + b64 + ";profile-level-id=42C01E",
       sps, pps},
      {"a=fmtp:96 SPROP-PARAMETER-SETS=" + b64 + "," + encodeBase64("second pps"), sps, pps},
      {"a=fmtp:96 packetization-mode=1", "unchanged", "unchanged"},
  };
  for (const auto& c : cases) {
    CSdpParse sdp;
    ASSERT_EQ(sdp.putData(crlf({"m=video 0 RTP/AVP 96", "a=rtpmap:96 H264/90000", c.fmtp.c_str()})),
              0);
    std::string s = "unchanged", p = "unchanged";
    EXPECT_EQ(sdp.getSpsPps(s, p), 0) << c.fmtp;
    EXPECT_EQ(hex(s), hex(c.sps)) << c.fmtp;
    EXPECT_EQ(hex(p), hex(c.pps)) << c.fmtp;
  }
  CSdpParse none;
  std::string a, b, c;
  // An empty description returns -1 for both getters. A video section that has no fmtp returns -2.
  EXPECT_EQ(none.getSpsPps(a, b), -1);
  EXPECT_EQ(none.getVpsSpsPps(a, b, c), -1);
  CSdpParse no_fmtp;
  ASSERT_EQ(no_fmtp.putData(crlf({"m=video 0 RTP/AVP 98", "a=rtpmap:98 H265/90000"})), 0);
  EXPECT_EQ(no_fmtp.getVpsSpsPps(a, b, c), -2);
}

// init_common puts the host into o= and c=. profile-level-id is the hex of SPS bytes 1 to 3: 67 64
// 00 1F AC gives 64001F. Video gets control streamid=0 and audio streamid=1.
TEST(SdpWrite, H264AndAacDescription) {
  const std::string sps = bytes({0x67, 0x64, 0x00, 0x1F, 0xAC}),
                    pps = bytes({0x68, 0xEB, 0xE3, 0xCB});
  CSdpParse sdp;
  sdp.init_common("example.net");
  sdp.init_audio(97, 44100, 2, "1210");
  sdp.init_h264(96, sps, pps);  // after the audio, yet it comes first
  const std::string expected = crlf({
      "v=0",
      "o=- 0 0 IN IP4 example.net",
      "s=morvalentix",
      "c=IN IP4 example.net",
      "t=0 0",
      "m=video 0 RTP/AVP 96",
      "a=rtpmap:96 H264/90000",
      ("a=fmtp:96 packetization-mode=1; sprop-parameter-sets=" + encodeBase64(sps) + "," +
       encodeBase64(pps) + "; profile-level-id=64001F;")
          .c_str(),
      "a=control:streamid=0",
      "m=audio 0 RTP/AVP 97",
      "a=rtpmap:97 MPEG4-GENERIC/44100/2",
      "a=fmtp:97 streamtype=5; profile-level-id=15; mode=AAC-hbr; sizelength=13; indexlength=3; "
      "indexdeltalength=3; config=1210",
      "a=control:streamid=1",
  });
  EXPECT_EQ(sdp.encoder(), expected);
  // The full text is exactly the session part followed by the media part.
  EXPECT_EQ(sdp.encoder(), sdp.encoder_common() + sdp.encoder_medias());

  // What was written reads back.
  CSdpParse back;
  ASSERT_EQ(back.putData(sdp.encoder()), 0);
  std::string s, p;
  EXPECT_EQ(back.getSpsPps(s, p), 0);
  EXPECT_EQ(s, sps);
  EXPECT_EQ(p, pps);
  expect_aac(back, 44100, 2, "12 10");
  expect_payload_type(back, "video", 96);
  sdp_media_s text;
  // Asking for a media type that is not described returns -1.
  EXPECT_EQ(back.getMedia("text", text), -1);

  CSdpParse short_sps;
  short_sps.init_h264(96, bytes({0x67, 1, 2}), pps);
  // A three-byte SPS lacks byte 3, so profile-level-id is left empty.
  EXPECT_NE(short_sps.encoder().find("profile-level-id=;"), std::string::npos);
  // Without init_common, no session lines are written at all.
  EXPECT_EQ(short_sps.encoder().find("v="), std::string::npos);  // unset session lines are left out
}

TEST(SdpWrite, H265RoundTrip) {
  const std::string vps = bytes({0x40, 1, 0x0C, 1, 0xFF}), sps = bytes({0x42, 1, 1, 1, 0x60}),
                    pps = bytes({0x44, 1, 0xC1, 0x72});
  CSdpParse sdp;
  sdp.init_audio(97, 48000, 1, "1188");
  sdp.init_h265(98, vps, sps, pps);
  // The video section is placed first even though the audio was added before it.
  ASSERT_EQ(sdp.medias.size(), 2u);
  EXPECT_EQ(sdp.medias[0].media_type, "video");
  CSdpParse back;
  ASSERT_EQ(back.putData(sdp.encoder()), 0);
  std::string v, s, p;
  EXPECT_EQ(back.getVpsSpsPps(v, s, p), 0);
  EXPECT_EQ(v, vps);
  EXPECT_EQ(s, sps);
  EXPECT_EQ(p, pps);
  sdp_media_s video;
  ASSERT_EQ(back.getMedia("video", video), 0);
  sdp_value control;
  EXPECT_EQ(video.get_attr("control", control), -1);  // the result says nothing; the output does
  EXPECT_EQ(control.encoder(), "a=control:streamid=0\r\n");

  // The same sets joined with ";" alone, as many senders write them.
  CSdpParse joined;
  // The sets are read even though each has its own key and they are joined only by ';'.
  ASSERT_EQ(joined.putData(crlf({"m=video 0 RTP/AVP 98",
                                 ("a=fmtp:98 sprop-vps=" + encodeBase64(vps) + ";sprop-sps=" +
                                  encodeBase64(sps) + ";sprop-pps=" + encodeBase64(pps) + ";")
                                     .c_str()})),
            0);
  v.clear();
  s.clear();
  p.clear();
  EXPECT_EQ(joined.getVpsSpsPps(v, s, p), 0);
  EXPECT_EQ(v, vps);
  EXPECT_EQ(s, sps);
  EXPECT_EQ(p, pps);
}

// Descriptions ffmpeg writes for the streams it sends as RTP.
TEST(SdpRead, WhatFfmpegWrites) {
  // The test is skipped rather than failed when ffmpeg lacks either encoder.
  if (!rtsptest::have_ffmpeg_encoder("libx264") || !rtsptest::have_ffmpeg_encoder("aac"))
    GTEST_SKIP() << "ffmpeg without libx264 or aac";
  rtsptest::RtpCapture cap = rtsptest::capture_rtp(
      "-f lavfi -i testsrc=size=160x120:rate=10 -f lavfi -i sine=sample_rate=48000 -map 0:v "
      "-frames:v 2 "
      "-c:v libx264 -flags +global_header -f rtp URL -map 1:a -t 0.2 -ac 2 -c:a aac -f rtp URL");
  ASSERT_TRUE(cap.ok);
  CSdpParse sdp;
  ASSERT_EQ(sdp.putData(cap.sdp), 0) << cap.sdp;
  std::string sps, pps;
  ASSERT_EQ(sdp.getSpsPps(sps, pps), 0);
  ASSERT_FALSE(sps.empty()) << cap.sdp;
  // The low five bits of the first byte are the H.264 NAL unit type: 7 for the SPS, 8 for the PPS.
  EXPECT_EQ(sps[0] & 0x1F, 7);
  EXPECT_EQ(pps[0] & 0x1F, 8);
  expect_aac(sdp, 48000, 2, "11 90 56 E5 00");  // AAC LC, 48 kHz, 2 channels, no SBR
  expect_payload_type(sdp, "audio", 97);
}

// Seed 5 fixes every round. Odd rounds build up to 299 random characters, three in four of them
// from the alphabet and the rest arbitrary bytes. Even rounds flip one to four bits of the seed
// and then truncate it.
TEST(SdpRead, FuzzStyleInputFailsCleanly) {
  std::mt19937 rng(5);
  const std::string seed = crlf(
      {"v=0", "o=- 0 0 IN IP4 127.0.0.1", "s=x", "m=video 0 RTP/AVP 96", "a=rtpmap:96 H264/90000",
       "a=fmtp:96 sprop-parameter-sets=Z0IAH+KQ,aM4=;", "m=audio 0 RTP/AVP 97",
       "a=rtpmap:97 MPEG4-GENERIC/44100/2", "a=fmtp:97 sizelength=13;indexlength=3; config=1210"});
  const std::string alphabet = "=\r\n ;:/,amvsocft0123456789";
  CaptureStderr();
  for (int round = 0; round < 2000; ++round) {
    std::string in = seed;
    if (round % 2) {
      in.resize(rng() % 300);
      for (auto& c : in)
        c = rng() % 4 ? alphabet[rng() % alphabet.size()] : static_cast<char>(rng());
    } else {
      for (int f = 1 + rng() % 4; f > 0; --f)
        in[rng() % in.size()] ^= static_cast<char>(1 << (rng() % 8));
      in.resize(rng() % (in.size() + 1));
    }
    CSdpParse sdp;
    int rc = sdp.putData(in);
    // Whatever the input, putData must answer with only 0 or -1.
    ASSERT_TRUE(rc == 0 || rc == -1);
    std::string a, b, c;
    uint32_t rate;
    uint16_t ch;
    // Each getter runs on whatever was parsed; only the absence of a fault is checked.
    sdp.getSpsPps(a, b);
    sdp.getVpsSpsPps(a, b, c);
    sdp.getAudioTag(rate, ch);
    sdp.getAudioSpecificConfig(a);
    sdp.getAuLength();
    CSdpParse again;
    // The encoder's own output is fed back in; the result of that parse is not checked.
    again.putData(sdp.encoder());
  }
  GetCapturedStderr();
}

}  // namespace
