// The shared media buffer: growth and the low-memory flag, the FLV codec probes, and the video
// conversions the packagers and the RTSP side take access units out with.
#include <gtest/gtest.h>

#include "rtmp/shared_buffer.h"
#include "unit/rtmp/engine_test_util.h"

using namespace enginetest;

namespace {

// Resetting first makes each row start from an empty body. An ASSERT failing here returns only
// from this helper, not from the test.
void fill(SharedBuffer& b, const std::string& body) {
  b.reset();
  ASSERT_TRUE(b.append(body.data(), body.size()));
}

// An FLV video tag body: key/inter frame, codec id, packet type 1, composition time 0, payload.
std::string video_tag(int frame_type, int codec, const std::string& payload) {
  // Frame type goes in the high nibble and codec in the low one, so (1, 7) gives 0x17. Packet type
  // 1 and a zero three-byte composition time follow.
  return bytes({frame_type << 4 | codec, 1, 0, 0, 0}) + payload;
}

// Length-prefixed NAL units with an n-byte length.
std::string avcc(int n, std::initializer_list<std::string> units) {
  std::string s;
  for (const std::string& u : units) {
    // Each length is written big-endian in n bytes; for n=4 a 2-byte unit gets 00 00 00 02.
    for (int i = n - 1; i >= 0; --i) s.push_back(static_cast<char>((u.size() >> (8 * i)) & 0xFF));
    s += u;
  }
  return s;
}

}  // namespace

TEST(PayloadBuffer, GrowthAndLowMemoryFlag) {
  ConfigGuard guard;
  SharedBuffer b(nullptr);
  // Before the first allocation there is no storage, so even offset 0 gives null.
  EXPECT_EQ(b.getData(0), nullptr) << "no storage yet";
  ASSERT_TRUE(b.autoSize(0));
  // A request for zero bytes still allocates one.
  EXPECT_EQ(b.alloc_bytes, 1u);
  ASSERT_TRUE(b.append("abcd", 4));
  EXPECT_EQ(b.used_bytes, 4u);
  // Room that exists already changes nothing, the flag included.
  RTMPConfig::mMaxMemory = true;
  const uint64_t cap = b.alloc_bytes;
  // Asking for exactly the spare room allocates nothing, so the low-memory flag set just above
  // survives.
  ASSERT_TRUE(b.autoSize(static_cast<int>(cap - b.used_bytes)));
  EXPECT_EQ(b.alloc_bytes, cap);
  EXPECT_TRUE(RTMPConfig::mMaxMemory);
  // A real allocation clears it.
  ASSERT_TRUE(b.autoSize(1000));
  EXPECT_FALSE(RTMPConfig::mMaxMemory);
  // Growing keeps the bytes already written.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b.payload_data), 4), "abcd");
  // getData is bounded by the capacity, not the size.
  EXPECT_NE(b.getData(b.alloc_bytes - 1), nullptr);
  EXPECT_EQ(b.getData(b.alloc_bytes), nullptr);
  b.reset();
  EXPECT_EQ(b.used_bytes, 0u);
  // The buffer held 4 bytes and grew by at least 1000, and reset clears only the size.
  EXPECT_GE(b.alloc_bytes, 1004u) << "reset keeps the storage";
}

// cid is the low nibble of the first byte and frame the high nibble, so 0xAF gives 15 and 10 while
// 0x17 gives 7 and 1. A sequence header needs packet type 0 in the second byte, so one AAC byte
// alone is not one. In every row get_sps_pps returns the body unchanged.
TEST(SharedBufferProbe, FlvTagBodies) {
  SharedBuffer b(nullptr);
  struct Row {
    const char* name;
    std::string body;
    bool aac, aac_seq, h264, h265, key, video_seq;
    int cid, frame;
  } rows[] = {
      {"empty", "", false, false, false, false, false, false, 0, 0},
      {"aac header", bytes({0xAF, 0x00, 0x12, 0x10}), true, true, false, false, false, false, 15,
       10},
      {"aac one byte", bytes({0xAF}), true, false, false, false, false, false, 15, 10},
      {"aac raw", bytes({0xAF, 0x01, 0x21}), true, false, false, false, false, false, 15, 10},
      {"avc header", bytes({0x17, 0x00, 0, 0, 0}), false, false, true, false, true, true, 7, 1},
      {"avc key", bytes({0x17, 0x01, 0, 0, 0}), false, false, true, false, true, false, 7, 1},
      {"avc inter", bytes({0x27, 0x01, 0, 0, 0}), false, false, true, false, false, false, 7, 2},
      {"hevc header", bytes({0x1C, 0x00, 0, 0, 0}), false, false, false, true, true, true, 12, 1},
      {"mp3", bytes({0x2F}), false, false, false, false, false, false, 15, 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    fill(b, r.body);
    EXPECT_EQ(b.is_audio_aac(), r.aac);
    EXPECT_EQ(b.is_audio_sequence_header(), r.aac_seq);
    EXPECT_EQ(b.is_video_h264(), r.h264);
    EXPECT_EQ(b.is_video_h265(), r.h265);
    EXPECT_EQ(b.is_video_keyframe(), r.key);
    EXPECT_EQ(b.is_video_sequence_header(), r.video_seq);
    EXPECT_EQ(b.get_code_cid(), r.cid);
    EXPECT_EQ(b.get_frame_type(), r.frame);
    EXPECT_EQ(b.get_sps_pps(), r.body);
  }
}

// The first unit written gets a 4-byte start code and later ones a 3-byte code. In-band parameter
// sets and the AUD are dropped, and the supplied sets go in front of the IDR or IRAP unit exactly
// as given. A result of 1 means no output, either because every unit was dropped or because the
// length size of 5 is refused.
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
      {"in-band SPS/PPS/AUD dropped, stream's sets before the IDR", CODEC_H264, 4,
       avcc(4, {bytes({0x09, 0xF0}), bytes({0x67, 1}), bytes({0x68, 2}), idr}), 0,
       sps + pps + bytes({0, 0, 0, 1}) + idr},
      {"2-byte lengths", CODEC_H264, 2, avcc(2, {slice}), 0, bytes({0, 0, 0, 1}) + slice},
      {"HEVC parameter sets dropped, VPS/SPS/PPS before an IRAP", CODEC_H265, 4,
       avcc(4, {bytes({0x40, 1}), bytes({0x42, 1}), bytes({0x44, 1}), bytes({0x26, 1, 0xAF})}), 0,
       vps + hsps + hpps + bytes({0, 0, 0, 1}) + bytes({0x26, 1, 0xAF})},
      {"zero-length units skipped", CODEC_H264, 4, avcc(4, {"", slice}), 0,
       bytes({0, 0, 0, 1}) + slice},
      {"length past the end stops the walk", CODEC_H264, 4,
       avcc(4, {slice}) + bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x41}), 0, bytes({0, 0, 0, 1}) + slice},
      {"nothing written", CODEC_H264, 4, avcc(4, {bytes({0x09, 0xF0})}), 1, ""},
      {"bad length size", CODEC_H264, 5, avcc(4, {slice}), 1, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Every row is a key frame tagged codec 7 for H.264 or 12 for H.265.
    fill(b, video_tag(1, r.codec == CODEC_H264 ? 7 : 12, r.payload));
    std::string out;
    // Binding a const reference to the temporary keeps the temporary alive through the loop body.
    const std::string& v = r.codec == CODEC_H265 ? vps : std::string();
    const std::string& s = r.codec == CODEC_H265 ? hsps : sps;
    const std::string& p = r.codec == CODEC_H265 ? hpps : pps;
    EXPECT_EQ(b.getAvccData(r.codec, r.n, v, s, p, out), r.result);
    EXPECT_EQ(out, r.want);
  }
}

TEST(SharedBufferConvert, AnnexBAndSingleUnits) {
  SharedBuffer b(nullptr);
  const std::string sps = bytes({0, 0, 0, 1, 0x67, 0x42});
  const std::string pps = bytes({0, 0, 0, 1, 0x68, 0xCE});
  // Annex-B payload: SPS and AUD in band are dropped, SEI kept, the stream's sets before the IDR.
  const std::string sei = bytes({0, 0, 0, 1, 0x06, 0x05, 0x01});
  const std::string idr = bytes({0, 0, 1, 0x65, 0x88});
  fill(b, video_tag(1, 7,
                    bytes({0, 0, 0, 1, 0x09, 0xF0}) + bytes({0, 0, 0, 1, 0x67, 0x99}) + sei + idr));
  std::string out;
  // The SEI keeps its place, the in-band SPS and AUD go, and the supplied sets sit right before
  // the IDR; the call returns 1 for this payload.
  EXPECT_EQ(b.getAnnexbData(CODEC_H264, "", sps, pps, out), 1);
  EXPECT_EQ(out, sei + sps + pps + idr);

  // Single units with and without their length prefix.
  const std::string u1 = pattern(10, 1), u2 = pattern(20, 2);
  fill(b, video_tag(2, 7, avcc(4, {u1, u2})));
  std::deque<std::string> units;
  // With false the units come back bare; with true each keeps its own 4-byte length.
  EXPECT_EQ(b.getNaluData(4, false, units), 1);
  EXPECT_EQ(units, (std::deque<std::string>{u1, u2}));
  units.clear();
  b.getNaluData(4, true, units);
  EXPECT_EQ(units, (std::deque<std::string>{avcc(4, {u1}), avcc(4, {u2})}));
  // A payload cut inside a length field or unit gives what came before it.
  fill(b, video_tag(2, 7, avcc(4, {u1}) + bytes({0, 0, 1, 0}) + "short"));
  units.clear();
  b.getNaluData(4, false, units);
  EXPECT_EQ(units, (std::deque<std::string>{u1}));
}

TEST(SharedBufferConvert, CopyKeepsOwnIdentity) {
  nettest::st_env();
  RecordingParser owner;
  SharedBuffer* src = owner.get_shared_cache(100);
  ASSERT_NE(src, nullptr);
  fill(*src, video_tag(1, 7, pattern(90)));
  // The timestamp exceeds 24 bits, and the copy must keep it whole.
  src->set_message_header(9, 95, 1, 0x1000000);
  src->buffer_kind = SharedBuffer::kKindMedia;
  // With the reader's own reference this makes four, matched by the four returns at the end.
  src->add_ref(3);  // three consumers hold it besides its reader
  // The chunk list points into src's storage, so the copy must start without one.
  src->buildSend1(128, 1);
  // The copy comes from a pool of its own, so its owner_pool must be that pool and not src's.
  SharedBufferPool* mine = new SharedBufferPool();
  SharedBuffer* copy = mine->make(0);
  ASSERT_NE(copy, nullptr);
  ASSERT_TRUE(copy->copyFrom(src));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(copy->payload_data), copy->used_bytes),
            std::string(reinterpret_cast<char*>(src->payload_data), src->used_bytes));
  EXPECT_EQ(copy->buffer_kind, SharedBuffer::kKindMedia);
  EXPECT_EQ(copy->msg_timestamp, 0x1000000u);
  EXPECT_EQ(copy->get_type_id(), 9);
  EXPECT_EQ(copy->get_msg_length(), 95u);
  EXPECT_EQ(copy->owner_pool, mine);
  EXPECT_EQ(copy->ref_count(), 1u) << "its maker's reference alone";
  EXPECT_EQ(copy->chunk_count, 0u) << "no chunk list pointing into the source";
  copy->release();
  mine->retire();
  for (int i = 0; i < 4; ++i) owner.put_shared_cache(src);
  EXPECT_EQ(owner.buffer_pool().lent(), 0u);
}
