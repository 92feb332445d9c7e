// The shared media buffer: growth and the low-memory flag, the FLV codec probes, and the video
// conversions the packagers and the RTSP side take access units out with.
#include <gtest/gtest.h>

#include "hub_ports/shared_buffer.h"
#include "unit/media/codec_test_support.h"
#include "unit/rtmp/engine_test_util.h"

using namespace enginetest;

namespace {

void fill(SharedBuffer& b, const std::string& body) {
  b.reset();
  ASSERT_TRUE(b.append(body.data(), body.size()));
}

// An FLV video tag body: key/inter frame, codec id, packet type 1, composition time 0, payload.
std::string video_tag(int frame_type, int codec, const std::string& payload) {
  return bytes({frame_type << 4 | codec, 1, 0, 0, 0}) + payload;
}

using codec_test::avcc;

}  // namespace

TEST(PayloadBuffer, GrowthAndLowMemoryFlag) {
  ConfigGuard guard;
  SharedBuffer b(nullptr);
  EXPECT_EQ(b.getData(0), nullptr) << "no storage yet";
  ASSERT_TRUE(b.autoSize(0));
  EXPECT_EQ(b.alloc_bytes, 1u);
  ASSERT_TRUE(b.append("abcd", 4));
  EXPECT_EQ(b.used_bytes, 4u);
  // Room that exists already changes nothing, the flag included.
  RTMPConfig::mMaxMemory = true;
  const uint64_t cap = b.alloc_bytes;
  ASSERT_TRUE(b.autoSize(static_cast<int>(cap - b.used_bytes)));
  EXPECT_EQ(b.alloc_bytes, cap);
  EXPECT_TRUE(RTMPConfig::mMaxMemory);
  // A real allocation clears it.
  ASSERT_TRUE(b.autoSize(1000));
  EXPECT_FALSE(RTMPConfig::mMaxMemory);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b.payload_data), 4), "abcd");
  // getData is bounded by the capacity, not the size.
  EXPECT_NE(b.getData(b.alloc_bytes - 1), nullptr);
  EXPECT_EQ(b.getData(b.alloc_bytes), nullptr);
  b.reset();
  EXPECT_EQ(b.used_bytes, 0u);
  EXPECT_GE(b.alloc_bytes, 1004u) << "reset keeps the storage";
}

TEST(SharedBufferConvert, LengthPrefixedToAnnexB) {
  SharedBuffer b(nullptr);
  const std::string sps = bytes({0, 0, 0, 1, 0x67, 0x42});
  const std::string pps = bytes({0, 0, 0, 1, 0x68, 0xCE});
  const std::string vps = "V", hsps = "S", hpps = "P";
  const std::string idr = bytes({0x65, 0x88, 0x84});
  const std::string slice = bytes({0x41, 0x9A});
  const std::string sei = bytes({0x06, 0x05});
  struct Row {
    const char* name;
    codecId codec;
    int n;
    std::string payload;
    int result;
    std::string want;
  } rows[] = {
      {"two units, 4-byte lengths", CODEC_H264, 4, avcc(4, {slice, sei}), 0,
       bytes({0, 0, 0, 1}) + slice + bytes({0, 0, 1}) + sei},
      {"an SPS alone in band and the AUD dropped, the stream's sets before the IDR", CODEC_H264,
       4, avcc(4, {bytes({0x09, 0xF0}), bytes({0x67, 1}), idr}), 0,
       sps + pps + bytes({0, 0, 0, 1}) + idr},
      // An encoder that changed its parameters in band: its own sets, not the stream's older ones.
      {"a picture behind its own SPS and PPS keeps them", CODEC_H264, 4,
       avcc(4, {bytes({0x09, 0xF0}), bytes({0x67, 1}), bytes({0x68, 2}), idr}), 0,
       bytes({0, 0, 0, 1, 0x67, 1, 0, 0, 1, 0x68, 2, 0, 0, 1}) + idr},
      {"2-byte lengths", CODEC_H264, 2, avcc(2, {slice}), 0, bytes({0, 0, 0, 1}) + slice},
      {"HEVC without its VPS in band: sets dropped, VPS/SPS/PPS before an IRAP", CODEC_H265, 4,
       avcc(4, {bytes({0x42, 1}), bytes({0x44, 1}), bytes({0x26, 1, 0xAF})}), 0,
       vps + hsps + hpps + bytes({0, 0, 0, 1}) + bytes({0x26, 1, 0xAF})},
      {"HEVC behind its own VPS, SPS and PPS keeps them", CODEC_H265, 4,
       avcc(4, {bytes({0x40, 1}), bytes({0x42, 1}), bytes({0x44, 1}), bytes({0x26, 1, 0xAF})}), 0,
       bytes({0, 0, 0, 1, 0x40, 1, 0, 0, 1, 0x42, 1, 0, 0, 1, 0x44, 1, 0, 0, 1, 0x26, 1, 0xAF})},
      {"zero-length units skipped", CODEC_H264, 4, avcc(4, {"", slice}), 0,
       bytes({0, 0, 0, 1}) + slice},
      {"length past the end stops the walk", CODEC_H264, 4,
       avcc(4, {slice}) + bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x41}), 0, bytes({0, 0, 0, 1}) + slice},
      {"nothing written", CODEC_H264, 4, avcc(4, {bytes({0x09, 0xF0})}), 1, ""},
      {"bad length size", CODEC_H264, 5, avcc(4, {slice}), 1, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    fill(b, video_tag(1, r.codec == CODEC_H264 ? 7 : 12, r.payload));
    std::string out;
    const std::string& v = r.codec == CODEC_H265 ? vps : std::string();
    const std::string& s = r.codec == CODEC_H265 ? hsps : sps;
    const std::string& p = r.codec == CODEC_H265 ? hpps : pps;
    EXPECT_EQ(b.getAvccData(r.codec, r.n, v, s, p, out), r.result);
    EXPECT_EQ(out, r.want);
  }
}

TEST(SharedBufferConvert, AnnexBKeepsSeiAndDropsInBandSets) {
  SharedBuffer b(nullptr);
  const std::string sps = bytes({0, 0, 0, 1, 0x67, 0x42});
  const std::string pps = bytes({0, 0, 0, 1, 0x68, 0xCE});
  // Annex-B payload: SPS and AUD in band are dropped, SEI kept, the stream's sets ahead of the
  // picture's SEI.
  const std::string sei = bytes({0, 0, 0, 1, 0x06, 0x05, 0x01});
  const std::string idr = bytes({0, 0, 1, 0x65, 0x88});
  fill(b, video_tag(1, 7,
                    bytes({0, 0, 0, 1, 0x09, 0xF0}) + bytes({0, 0, 0, 1, 0x67, 0x99}) + sei + idr));
  std::string out;
  EXPECT_EQ(b.getAnnexbData(CODEC_H264, "", sps, pps, out), 1);
  EXPECT_EQ(out, sps + pps + sei + idr);

  // H.265: the stream's VPS, SPS and PPS ahead of an IDR picture and its SEI, an in-band VPS alone
  // dropped; a RASL picture (type 5) gets none.
  const std::string vps = bytes({0, 0, 0, 1, 0x40, 0x01});
  const std::string hsps = bytes({0, 0, 0, 1, 0x42, 0x01});
  const std::string hpps = bytes({0, 0, 0, 1, 0x44, 0x01});
  const std::string hsei = bytes({0, 0, 0, 1, 0x4E, 0x01, 0x05});
  const std::string hidr = bytes({0, 0, 0, 1, 0x26, 0x01, 0xAF});
  const std::string rasl = bytes({0, 0, 1, 0x0A, 0x01, 0xAF});
  fill(b, video_tag(1, 12, bytes({0, 0, 0, 1, 0x40, 0x01, 0x99}) + hsei + hidr + rasl));
  out.clear();
  EXPECT_EQ(b.getAnnexbData(CODEC_H265, vps, hsps, hpps, out), 1);
  EXPECT_EQ(out, vps + hsps + hpps + hsei + bytes({0, 0, 1}) + hidr.substr(4) + rasl);
}

