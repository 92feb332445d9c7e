// RTP-to-RTMP converter on hand-made packets: sequence headers, FLV parameters, time bases, the
// late medium, decode times with B-frames, timestamp wrap and source changes, in-band parameter
// sets, refusals and reset.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "media/codec_config.h"
#include "media/hevc_record.h"
#include "rtsp/rtp_to_rtmp.h"
#include "rtsp_test_util.h"
#include "config/rtmp_config.h"

using namespace Brennavoltique;
using rtsptest::bytes;
using rtsptest::hex;
using rtsptest::Rtp;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

struct Out {
  struct A {
    std::string data;
    aacCodec c;
  };
  struct V {
    std::string data;
    avcCodec c;
  };
  std::vector<A> audio;
  std::vector<V> video;
  rtp_audio_sink audio_sink() {
    return [this](const char* d, size_t n, aacCodec& c) {
      audio.push_back({std::string(d, n), c});
      return 0;
    };
  }
  rtp_video_sink video_sink() {
    return [this](const char* d, size_t n, avcCodec& c) {
      video.push_back({std::string(d, n), c});
      return 0;
    };
  }
};

class ConverterTest : public rtsptest::StTest {
 protected:
  int feed(const Rtp& r) {
    std::string p = r.build();
    return conv.to_rtmp(p.data(), static_cast<int>(p.size()), out.audio_sink(), out.video_sink());
  }
  // One H.264 frame as a single NAL unit packet.
  void frame264(uint16_t seq, uint32_t ts, uint8_t type, const std::string& body = "frame") {
    feed({96, seq, ts, std::string(1, static_cast<char>(0x60 | type)) + body});
  }
  RTP2Rtmp conv;
  Out out;
  const std::string sps = bytes({0x67, 0x42, 0xC0, 0x1E, 0xD9, 0x00}),
                    pps = bytes({0x68, 0xCE, 0x3C, 0x80});
};

// Units each behind a 4-byte length, as a picture of an FLV video message holds them.
std::string avcc_units(const std::vector<std::string>& units) {
  std::string out;
  for (const std::string& u : units) {
    const int n = static_cast<int>(u.size());
    out += bytes({n >> 24, (n >> 16) & 255, (n >> 8) & 255, n & 255}) + u;
  }
  return out;
}

std::string aac_packet_payload(int aus, int size) {
  std::string p = bytes({0, 16 * aus});
  for (int i = 0; i < aus; ++i) p += bytes({size >> 5, (size & 31) << 3});
  for (int i = 0; i < aus; ++i)
    p += std::string(static_cast<size_t>(size), static_cast<char>('a' + i));
  return p;
}

TEST_F(ConverterTest, SoundRateIndex) {
  const std::pair<uint32_t, uint8_t> table[] = {{48000, 3}, {44100, 3}, {22050, 2},
                                                {11025, 1}, {5512, 0},  {8000, 3}};
  for (const auto& row : table) {
    RTP2Rtmp c;
    Out o;
    ASSERT_TRUE(c.set_aac(97, row.first, 16, bytes({0x11, 0x90})));
    std::string p = Rtp{97, 1, 0, aac_packet_payload(1, 4)}.build();
    c.to_rtmp(p.data(), static_cast<int>(p.size()), o.audio_sink(), o.video_sink());
    ASSERT_EQ(o.audio.size(), 1u) << row.first;
    EXPECT_EQ(o.audio[0].c.sound_rate, row.second) << row.first;
    EXPECT_EQ(o.audio[0].c.packet_type, 0);
    EXPECT_EQ(hex(o.audio[0].data), "11 90");
  }
}

TEST_F(ConverterTest, AudioTimesStartAt20AndAdvancePerAccessUnit) {
  ASSERT_TRUE(conv.set_aac(97, 44100, 16, bytes({0x12, 0x10})));
  feed({97, 1, 441000, aac_packet_payload(3, 5)});  // ten seconds of samples
  feed({97, 2, 441000 + 3 * 1024, aac_packet_payload(1, 5)});
  ASSERT_EQ(out.audio.size(), 4u);
  const aacCodec& hdr = out.audio[0].c;
  EXPECT_EQ(hdr.sound_format, 10);
  EXPECT_EQ(hdr.sound_size, 1);
  EXPECT_EQ(hdr.sound_type, 1);
  EXPECT_EQ(hdr.time2, 0u);
  const uint32_t expected[] = {20, 43, 66};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(out.audio[1 + i].c.packet_type, 1);
    EXPECT_EQ(out.audio[1 + i].c.time2, expected[i]);
    EXPECT_EQ(out.audio[1 + i].c.time1, expected[i]);
    EXPECT_EQ(out.audio[1 + i].data, std::string(5, char('a' + i)));
  }
}

TEST_F(ConverterTest, VideoFramesAndSequenceHeader) {
  conv.set_h264(96, sps, pps);
  frame264(1, 0, 5, "idr");
  EXPECT_TRUE(out.video.empty());  // a frame goes out once the next timestamp shows it is complete
  frame264(2, 3600, 1);
  frame264(3, 7200, 1);
  frame264(4, 10800, 1);
  ASSERT_EQ(out.video.size(), 4u);
  const avcCodec& hdr = out.video[0].c;
  EXPECT_EQ(hdr.frame_type, 1);
  EXPECT_EQ(hdr.codec_id, 7);
  EXPECT_EQ(hdr.packet_type, 0);
  EXPECT_EQ(hdr.time2, 20u);
  std::string avcc;
  ASSERT_TRUE(rtmp_codec_write_avc_header(sps, pps, avcc));
  EXPECT_EQ(out.video[0].data, avcc);
  const uint32_t times[] = {20, 60, 100};
  for (int i = 0; i < 3; ++i) {
    const avcCodec& c = out.video[1 + i].c;
    EXPECT_EQ(c.frame_type, i == 0 ? 1 : 2);
    EXPECT_EQ(c.packet_type, 1);
    EXPECT_EQ(c.time2, times[i]);
    EXPECT_EQ(c.time1, times[i]);  // composition time 0 without B-frames
  }
  // The key picture carries the sets in front, as an RTMP encoder's key frames do.
  EXPECT_EQ(out.video[1].data, avcc_units({sps, pps, bytes({0x65}) + "idr"}));
  EXPECT_EQ(out.video[2].data, avcc_units({bytes({0x61}) + "frame"}));
  EXPECT_TRUE(conv.video_header_sent());
}

// The description holds the whole audio config: its header reaches the hub with the first picture
// when the video leads, so a packager that describes its tracks once (the fMP4 initialisation
// segment) knows of the audio whatever the encoder's first audio packet waits for.
TEST_F(ConverterTest, AudioHeaderGoesOutWithTheFirstPictureWhenVideoLeads) {
  std::vector<char> order;  // 'a' audio header, 'v' video message
  const std::string he_aac = bytes({0x2B, 0x11, 0x88, 0x00});
  ASSERT_TRUE(conv.set_aac(97, 48000, 16, he_aac));
  conv.set_h264(96, sps, pps);
  std::string header;
  std::vector<uint32_t> times;
  auto audio = [&](const char* d, size_t n, aacCodec& c) {
    if (c.packet_type == 0) header.assign(d, n);
    if (c.packet_type == 1) times.push_back(c.time2);
    order.push_back(c.packet_type == 0 ? 'a' : 'f');
    return 0;
  };
  auto video = [&](const char*, size_t, avcCodec&) {
    order.push_back('v');
    return 0;
  };
  auto send = [&](const Rtp& r) {
    const std::string p = r.build();
    conv.to_rtmp(p.data(), static_cast<int>(p.size()), audio, video);
  };
  send({96, 1, 0, std::string(1, '\x65') + "idr"});
  EXPECT_TRUE(order.empty());  // nothing yet: the picture is not known to be complete
  send({96, 2, 3600, std::string(1, '\x61') + "p"});
  ASSERT_GE(order.size(), 2u);
  EXPECT_EQ(order[0], 'a');
  EXPECT_EQ(order[1], 'v');
  EXPECT_EQ(header, he_aac);  // whole, not its first two bytes
  // Later audio packets send no second header; an HE-AAC unit spans 2048 ticks of a 48 kHz
  // clock (1024 samples of the 24 kHz core), so units go 43 ms apart.
  order.clear();
  send({97, 1, 0, aac_packet_payload(2, 4)});
  send({97, 2, 4096, aac_packet_payload(1, 4)});
  EXPECT_EQ(std::count(order.begin(), order.end(), 'a'), 0);
  ASSERT_EQ(times.size(), 2u);
  EXPECT_EQ(times[1] - times[0], 42u);  // 2048 / 48 ms, whole milliseconds
}

// Decode order I P B b b P B b b ... under the SPS of an encoder with B-frames (x264 -bf 2, which
// declares two frames of reorder): presentation times are the RTP times, decode times strictly
// rise and never pass the presentation times, from the first frame on.
TEST_F(ConverterTest, DecodeTimesStayMonotonicWithBFrames) {
  if (!codec_test::ffmpeg_has_encoder("libx264")) GTEST_SKIP() << "no libx264";
  const std::string clip =
      codec_test::ffmpeg_outputs({{"-f lavfi -i testsrc=size=320x240:rate=25:duration=0.2",
                                   "-pix_fmt yuv420p -c:v libx264 -bf 2 -f h264"}})[0];
  const std::string b_sps = codec_test::first_nal(codec_test::split_nals(clip), 7, false);
  ASSERT_FALSE(b_sps.empty());
  conv.set_h264(96, b_sps, pps);
  const int gop[] = {0, 4, 2, 1, 3};
  std::vector<int64_t> pts_in;
  uint16_t seq = 1;
  for (int g = 0; g < 6; ++g)
    for (int k : gop) {
      int64_t pts = g == 0 && k == 0 ? 0 : (g * 4 + k) * 40;
      if (g > 0 && k == 0) continue;
      pts_in.push_back(pts);
      frame264(seq++, static_cast<uint32_t>(pts * 90), pts == 0 ? 5 : 1);
    }
  frame264(seq++, 100000 * 90, 1);
  ASSERT_EQ(out.video.size(), pts_in.size() + 1);
  int64_t last_dts = -1;
  for (size_t i = 0; i < pts_in.size(); ++i) {
    const avcCodec& c = out.video[1 + i].c;
    EXPECT_EQ(c.time1, static_cast<uint32_t>(pts_in[i] + 20)) << i;
    EXPECT_GT(static_cast<int64_t>(c.time2), last_dts) << i;
    EXPECT_LE(c.time2, c.time1) << i;
    last_dts = c.time2;
  }
}

// The later medium starts where the first one's times have got, however long its packets took to
// arrive: the same packets give the same times with and without a pause before the second medium,
// whichever medium comes first.
TEST_F(ConverterTest, LateMediumStartsWhereTheFirstHasGotWhateverTheArrivalSpeed) {
  for (bool audio_first : {true, false}) {
    std::vector<uint32_t> firsts;
    for (int pause_ms : {0, 300}) {
      RTP2Rtmp c;
      Out o;
      ASSERT_TRUE(c.set_aac(97, 48000, 16, bytes({0x11, 0x90})));
      c.set_h264(96, sps, pps);
      auto send = [&](const Rtp& r) {
        const std::string p = r.build();
        c.to_rtmp(p.data(), static_cast<int>(p.size()), o.audio_sink(), o.video_sink());
      };
      auto audio = [&](int from, int to) {  // 15 packets of 1024 samples: 320 ms
        for (int i = from; i < to; ++i)
          send({97, static_cast<uint16_t>(i + 1), static_cast<uint32_t>(4800 + i * 1024),
                aac_packet_payload(1, 4)});
      };
      auto video = [&](int from, int to) {  // 8 frames of 40 ms
        for (int i = from; i < to; ++i)
          send({96, static_cast<uint16_t>(i + 1), static_cast<uint32_t>(123456 + i * 3600),
                std::string(1, static_cast<char>(i == 0 ? 0x65 : 0x61)) + "f"});
      };
      if (audio_first)
        audio(0, 15);
      else
        video(0, 8);
      const uint32_t first_at = audio_first ? o.audio.back().c.time2 : o.video.back().c.time2;
      usleep(static_cast<useconds_t>(pause_ms) * 1000);
      if (audio_first)
        video(0, 8);
      else
        audio(0, 15);
      ASSERT_GE(o.video.size(), 2u);
      ASSERT_GE(o.audio.size(), 2u);
      // The sequence header of the late medium carries its first frame's time or less.
      const uint32_t late = audio_first ? o.video[1].c.time2 : o.audio[1].c.time2;
      const uint32_t late_header = audio_first ? o.video[0].c.time2 : o.audio[0].c.time2;
      EXPECT_GE(late, first_at) << audio_first << " " << pause_ms;
      EXPECT_LE(late, first_at + 40) << audio_first << " " << pause_ms;
      EXPECT_LE(late_header, late) << audio_first << " " << pause_ms;
      firsts.push_back(late);
    }
    EXPECT_EQ(firsts[0], firsts[1]) << audio_first;
  }
}

// An audio packet sent before the first one to arrive (reordered on the way) never puts a frame
// before the sequence header the first one opened the timeline with.
TEST_F(ConverterTest, AudioSentEarlierThanTheFirstArrivalStaysAfterTheHeader) {
  ASSERT_TRUE(conv.set_aac(97, 48000, 16, bytes({0x11, 0x90})));
  conv.set_h264(96, sps, pps);
  for (int i = 0; i < 10; ++i)
    frame264(static_cast<uint16_t>(i + 1), static_cast<uint32_t>(i * 3600), i == 0 ? 5 : 1);
  feed({97, 11, 96000, aac_packet_payload(1, 4)});
  feed({97, 10, 96000 - 3 * 1024, aac_packet_payload(1, 4)});
  feed({97, 12, 96000 + 1024, aac_packet_payload(1, 4)});
  feed({97, 13, 96000 + 2048, aac_packet_payload(1, 4)});
  ASSERT_GE(out.audio.size(), 3u);
  for (size_t i = 1; i < out.audio.size(); ++i)
    EXPECT_GE(out.audio[i].c.time2, out.audio[i - 1].c.time2) << i;
}

TEST_F(ConverterTest, TimesContinueAcrossTimestampWrapAndSourceChange) {
  conv.set_h264(96, sps, pps);
  uint32_t ts = 0xFFFFFFFFu - 3 * 3600;
  uint16_t seq = 65530;
  for (int i = 0; i < 8; ++i, ts += 3600) frame264(seq++, ts, i == 0 ? 5 : 1);
  // The sender restarts with a new SSRC and unrelated timestamps and sequence numbers.
  CaptureStderr();
  for (int i = 0; i < 4; ++i) {
    Rtp r{96, static_cast<uint16_t>(100 + i), 5000u + 3600u * i, bytes({0x41, 1})};
    r.ssrc = 0x5555;
    feed(r);
  }
  EXPECT_NE(GetCapturedStderr().find("ssrc is changed"), std::string::npos);
  ASSERT_GE(out.video.size(), 10u);
  for (size_t i = 2; i < out.video.size(); ++i)
    EXPECT_EQ(out.video[i].c.time2 - out.video[i - 1].c.time2, 40u) << i;
}

TEST_F(ConverterTest, ParameterSetsFromTheStream) {
  conv.set_h264(96, "", "");
  frame264(1, 0, 1, "early");  // no SPS/PPS yet: dropped
  std::string stap = bytes({0x78, 0, static_cast<int>(sps.size())}) + sps +
                     bytes({0, static_cast<int>(pps.size())}) + pps + bytes({0, 3, 0x06, 1, 2}) +
                     bytes({0, 3, 0x09, 0xF0, 0});
  feed({96, 2, 3600, stap});
  frame264(3, 3600, 5, "idr");
  frame264(4, 7200, 1);
  ASSERT_EQ(out.video.size(), 2u);
  EXPECT_EQ(out.video[0].c.packet_type, 0);
  EXPECT_EQ(out.video[0].c.time2, out.video[1].c.time2);
  std::string avcc;
  ASSERT_TRUE(rtmp_codec_write_avc_header(sps, pps, avcc));
  EXPECT_EQ(out.video[0].data, avcc);
  // SPS and PPS travel in the header and in front of the key picture, the delimiter is dropped,
  // SEI stays with its picture, as in the frames an RTMP encoder sends.
  EXPECT_EQ(out.video[1].data, avcc_units({sps, pps, bytes({0x06, 1, 2}), bytes({0x65}) + "idr"}));
  EXPECT_EQ(out.video[1].c.frame_type, 1);
}

// An encoder that changes its parameter sets in band mid-stream is followed: a new sequence header
// goes out ahead of the first frame that uses them, and only when they differ.
TEST_F(ConverterTest, NewParameterSetsInBandGiveANewSequenceHeader) {
  const std::string sps2 = bytes({0x67, 0x42, 0xC0, 0x28, 0xD9, 0x00});
  conv.set_h264(96, sps, pps);
  auto key = [&](uint16_t seq, uint32_t ts, const std::string& s) {
    feed({96, seq, ts,
          bytes({0x78, 0, static_cast<int>(s.size())}) + s +
              bytes({0, static_cast<int>(pps.size())}) + pps + bytes({0, 4, 0x65}) + "idr"});
  };
  key(1, 0, sps);  // the SDP's own sets repeated: one header
  frame264(2, 3600, 1);
  key(3, 7200, sps2);  // new ones
  frame264(4, 10800, 1);
  key(5, 14400, sps2);  // repeated: nothing new
  frame264(6, 18000, 1);
  std::vector<std::string> headers;
  for (const auto& v : out.video)
    if (v.c.packet_type == 0) headers.push_back(v.data);
  std::string first, second;
  ASSERT_TRUE(rtmp_codec_write_avc_header(sps, pps, first));
  ASSERT_TRUE(rtmp_codec_write_avc_header(sps2, pps, second));
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers[0], first);
  EXPECT_EQ(headers[1], second);
  ASSERT_EQ(out.video.size(), 7u);
  EXPECT_EQ(out.video[3].c.packet_type, 0);  // right ahead of the key frame that brought it
  EXPECT_EQ(out.video[4].c.frame_type, 1);
  // Each key picture carries the sets it refers to: a reader of the pictures alone (an fMP4 file
  // whose description holds the first sets) follows the change too.
  EXPECT_EQ(out.video[1].data, avcc_units({sps, pps, bytes({0x65}) + "idr"}));
  EXPECT_EQ(out.video[4].data, avcc_units({sps2, pps, bytes({0x65}) + "idr"}));
  EXPECT_EQ(out.video[6].data, avcc_units({sps2, pps, bytes({0x65}) + "idr"}));
}

TEST_F(ConverterTest, H265KeyFrameIsOneAccessUnit) {
  const std::string vps = bytes({0x40, 0x01, 0x0C, 0x01, 0xFF, 0xFF}),
                    hsps = bytes({0x42, 0x01, 0x01, 0x01, 0x60}),
                    hpps = bytes({0x44, 0x01, 0xC1, 0x72}), idr = bytes({0x26, 0x01, 0xAF, 0x10});
  conv.set_h265(98, vps, hsps, hpps);
  std::string ap = bytes({0x60, 0x01});
  for (const auto& s : {vps, hsps, hpps}) ap += bytes({0, static_cast<int>(s.size())}) + s;
  CaptureStderr();
  feed({98, 1, 0, ap});
  feed({98, 2, 0, idr});
  feed({98, 3, 3600, bytes({0x02, 0x01, 0x55})});
  GetCapturedStderr();
  ASSERT_EQ(out.video.size(), 2u);
  EXPECT_EQ(out.video[0].c.codec_id, RTMPConfig::mCodecIdH265);
  EXPECT_EQ(out.video[0].c.packet_type, 0);
  HEVCDecoderConfigurationRecord rec;
  ASSERT_GT(hvcc_decoder(&rec, reinterpret_cast<const uint8_t*>(out.video[0].data.data()),
                         out.video[0].data.size()),
            0);
  ASSERT_EQ(rec.num_of_arrays, 3);
  EXPECT_EQ(rec.arrays[0].nal_unit_type, 32);
  EXPECT_EQ(rec.arrays[1].nalus[0], hsps);
  EXPECT_EQ(rec.arrays[2].nalus[0], hpps);
  EXPECT_EQ(rec.length_size_minus_one, 3);
  const avcCodec& key = out.video[1].c;
  EXPECT_EQ(key.frame_type, 1);
  EXPECT_EQ(key.codec_id, RTMPConfig::mCodecIdH265);
  // The parameter sets travel in the header and in front of the key picture, VPS first.
  EXPECT_EQ(out.video[1].data, avcc_units({vps, hsps, hpps, idr}));

  // Without them in the SDP, the sets come from the stream; the header still carries all three.
  RTP2Rtmp inband;
  Out o;
  inband.set_h265(98, "", "", "");
  for (uint16_t i = 0; i < 3; ++i) {
    std::string p = Rtp{98, static_cast<uint16_t>(i + 1), i == 2 ? 3600u : 0u,
                        i == 0   ? ap
                        : i == 1 ? idr
                                 : bytes({0x02, 1, 5})}
                        .build();
    inband.to_rtmp(p.data(), static_cast<int>(p.size()), o.audio_sink(), o.video_sink());
  }
  ASSERT_EQ(o.video.size(), 2u);
  HEVCDecoderConfigurationRecord rec2;
  ASSERT_GT(hvcc_decoder(&rec2, reinterpret_cast<const uint8_t*>(o.video[0].data.data()),
                         o.video[0].data.size()),
            0);
  EXPECT_EQ(rec2.arrays[0].nalus[0], vps);
  EXPECT_EQ(o.video[1].c.frame_type, 1);
  EXPECT_NE(o.video[1].data.find(idr), std::string::npos);
}

TEST_F(ConverterTest, UnusableAudioTracksAreRefused) {
  CaptureStderr();
  EXPECT_FALSE(conv.set_aac(97, 0, 16, bytes({0x12, 0x10})));
  EXPECT_FALSE(conv.set_aac(97, 44100, 13, bytes({0x12, 0x10})));
  EXPECT_FALSE(conv.set_aac(97, 44100, 16, bytes({0x12})));
  std::string err = GetCapturedStderr();
  EXPECT_NE(err.find("without a clock rate"), std::string::npos);
  EXPECT_NE(err.find("au header of 13 bits not supported"), std::string::npos);
  EXPECT_NE(err.find("without AudioSpecificConfig"), std::string::npos);
  EXPECT_EQ(conv.audio_payload(), 0u);
  for (uint16_t i = 0; i < 3; ++i) feed({97, i, i * 1024u, aac_packet_payload(1, 4)});
  EXPECT_TRUE(out.audio.empty());

  // Payload type 0 is never converted, and malformed packets are refused before they start a
  // medium.
  conv.set_h264(0, sps, pps);
  for (uint16_t i = 0; i < 3; ++i) frame264(i, i * 3600u, 5);
  EXPECT_TRUE(out.video.empty());
  CaptureStderr();
  std::string junk = "\x80\x60";
  EXPECT_EQ(conv.to_rtmp(junk.data(), 2, out.audio_sink(), out.video_sink()), -1);
  EXPECT_EQ(conv.to_rtmp(nullptr, 0, out.audio_sink(), out.video_sink()), -1);
  EXPECT_NE(GetCapturedStderr().find("packet refused(too short"), std::string::npos);
}

TEST_F(ConverterTest, ResetStartsOverForTheNextPublisher) {
  conv.set_h264(96, sps, pps);
  frame264(1, 0, 5);
  frame264(2, 3600, 1);
  ASSERT_EQ(out.video.size(), 2u);
  conv.reset();
  EXPECT_EQ(conv.video_payload(), 0u);
  EXPECT_FALSE(conv.video_header_sent());
  frame264(3, 7200, 1);
  EXPECT_EQ(out.video.size(), 2u);  // no payload type until the next SDP
  conv.set_h264(96, sps, pps);
  frame264(100, 900000, 5);
  frame264(101, 903600, 1);
  ASSERT_EQ(out.video.size(), 4u);
  EXPECT_EQ(out.video[2].c.packet_type, 0);
  EXPECT_EQ(out.video[3].c.time2, 20u);
}

// A publisher that stops: the frame each medium holds back for a later timestamp (its last one)
// goes out at the flush, whole, with its own time, and once only. A frame split over packets
// whose marker never came goes out as far as it came.
TEST_F(ConverterTest, FlushHandsOverTheLastFrameOfEachMedium) {
  ASSERT_TRUE(conv.set_aac(97, 48000, 16, bytes({0x11, 0x90})));
  conv.set_h264(96, sps, pps);
  frame264(1, 0, 5, "idr");
  feed({97, 1, 0, aac_packet_payload(1, 4)});
  frame264(2, 3000, 1, "p1");
  feed({97, 2, 1024, aac_packet_payload(1, 4)});
  // The last picture, in two fragments (FU-A).
  feed({96, 3, 6000, bytes({0x7C, 0x81}) + "la"});
  feed({96, 4, 6000, bytes({0x7C, 0x41}) + "st"});
  const size_t video_before = out.video.size(), audio_before = out.audio.size();
  ASSERT_EQ(video_before, 3u);  // header, idr, p1: "last" waits for a later timestamp
  ASSERT_EQ(audio_before, 2u);  // header and the first frame
  conv.flush(out.audio_sink(), out.video_sink());
  ASSERT_EQ(out.video.size(), 4u);
  EXPECT_EQ(out.video[3].data, bytes({0, 0, 0, 5, 0x61}) + "last");
  EXPECT_EQ(out.video[3].c.time2, out.video[2].c.time2 + 33);
  ASSERT_EQ(out.audio.size(), 3u);
  EXPECT_EQ(out.audio[2].c.time2, out.audio[1].c.time2 + 21);
  conv.flush(out.audio_sink(), out.video_sink());
  EXPECT_EQ(out.video.size(), 4u);
  EXPECT_EQ(out.audio.size(), 3u);
}

// Realistic packets disturbed at random (reordered, duplicated, lost, timestamps and SSRCs jumping,
// bytes damaged): audio times and video decode times never go back, whatever arrives.
TEST_F(ConverterTest, FuzzStyleTimelinesNeverGoBack) {
  std::mt19937 rng(17);
  size_t audio_out = 0, video_out = 0;
  CaptureStderr();
  for (int round = 0; round < 200; ++round) {
    RTP2Rtmp c;
    Out o;
    ASSERT_TRUE(c.set_aac(97, 48000, 16, bytes({0x11, 0x90})));
    if (round % 2)
      c.set_h264(96, sps, pps);
    else
      c.set_h265(96, "", "", "");
    std::vector<std::string> pkts;
    uint32_t vts = static_cast<uint32_t>(rng()), ats = static_cast<uint32_t>(rng());
    uint16_t vseq = static_cast<uint16_t>(rng()), aseq = static_cast<uint16_t>(rng());
    for (int i = 0; i < 60; ++i) {
      if (rng() % 20 == 0) vts += static_cast<uint32_t>(rng());  // a jump anywhere
      if (rng() % 3) {
        const int b = rng() % 3;  // B-frames: presentation order differs from sending order
        Rtp r{96, vseq++, vts + static_cast<uint32_t>((b == 0 ? 3 : b - 1) * 3600),
              bytes({0x65, 1, 2})};
        if (round % 2 == 0) r.payload = bytes({0x26, 0x01, 1});
        if (rng() % 25 == 0) r.ssrc = static_cast<uint32_t>(rng());
        pkts.push_back(r.build());
        if (b == 0) vts += 4 * 3600;
      } else {
        Rtp r{97, aseq++, ats, aac_packet_payload(1 + rng() % 3, 4)};
        ats += 3 * 1024;
        if (rng() % 25 == 0) ats -= static_cast<uint32_t>(rng() % 100000);
        pkts.push_back(r.build());
      }
    }
    for (size_t i = 0; i + 1 < pkts.size(); ++i)
      if (rng() % 4 == 0) std::swap(pkts[i], pkts[i + 1]);
    if (round % 2) {  // in-band parameter sets for the H.264 rounds come first
      std::string stap = bytes({0x78, 0, static_cast<int>(sps.size())}) + sps +
                         bytes({0, static_cast<int>(pps.size())}) + pps;
      pkts.insert(pkts.begin(), Rtp{96, static_cast<uint16_t>(vseq + 100), vts, stap}.build());
    } else {
      const std::string vps = bytes({0x40, 1, 0x0C}), hs = bytes({0x42, 1, 1}),
                        hp = bytes({0x44, 1, 0xC1});
      std::string ap = bytes({0x60, 1});
      for (const auto& x : {vps, hs, hp}) ap += bytes({0, static_cast<int>(x.size())}) + x;
      pkts.insert(pkts.begin(), Rtp{96, static_cast<uint16_t>(vseq + 100), vts, ap}.build());
    }
    for (auto& p : pkts) {
      if (rng() % 15 == 0) p[12 + rng() % (p.size() - 12)] ^= static_cast<char>(1 << (rng() % 8));
      if (rng() % 30 == 0) continue;  // lost
      c.to_rtmp(p.data(), static_cast<int>(p.size()), o.audio_sink(), o.video_sink());
      if (rng() % 30 == 0)
        c.to_rtmp(p.data(), static_cast<int>(p.size()), o.audio_sink(), o.video_sink());
    }
    audio_out += o.audio.size();
    video_out += o.video.size();
    for (size_t i = 1; i < o.audio.size(); ++i)
      ASSERT_GE(static_cast<int32_t>(o.audio[i].c.time2 - o.audio[i - 1].c.time2), 0)
          << round << "/" << i;
    for (size_t i = 1; i < o.video.size(); ++i)
      ASSERT_GE(static_cast<int32_t>(o.video[i].c.time2 - o.video[i - 1].c.time2), 0)
          << round << "/" << i;
  }
  GetCapturedStderr();
  EXPECT_GT(audio_out, 2000u);
  EXPECT_GT(video_out, 2000u);
}

}  // namespace
