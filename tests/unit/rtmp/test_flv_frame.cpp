// The facts the hub reads once from every audio and video message and the outputs act on.
#include "media/flv_tag.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hub_ports/shared_buffer.h"
#include "config/rtmp_config.h"
#include "unit/media/codec_test_support.h"

namespace {

constexpr uint32_t kH265Id = 12;

// A NAL unit of `n` bytes (an H.264 slice header byte, then filler) behind an `size`-byte length.
std::string prefixed(size_t n, int size, char header = '\x41') {
  std::string out;
  for (int i = size - 1; i >= 0; --i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
  out += header;
  out.append(n - 1, '\x11');
  return out;
}

// An avcC record as a sequence header body, announcing `length_size`-byte NAL lengths.
std::string avc_record(int length_size) {
  return codec_test::bytes({0x17, 0, 0, 0,    0,    1, 0x64, 0, 0x1F, 0xFC | (length_size - 1),
                            0xE1, 0, 2, 0x67, 0x64, 1, 0,    2, 0x68, 0xEE});
}

// An hvcC record behind the configured H.265 codec id: 22 bytes up to lengthSizeMinusOne, no
// arrays.
std::string hevc_record(int length_size) {
  std::string r = codec_test::bytes({0x10 | int(kH265Id), 0, 0, 0, 0, 1});
  r.append(20, '\0');
  r += static_cast<char>(0x0C | (length_size - 1));
  r += '\0';  // numOfArrays
  return r;
}

std::string video(int head, int packet, int cts, const std::string& payload) {
  const uint32_t c = static_cast<uint32_t>(cts);
  return codec_test::bytes(
             {head, packet, int((c >> 16) & 0xFF), int((c >> 8) & 0xFF), int(c & 0xFF)}) +
         payload;
}

struct Want {
  bool audio, video, seq, key, aac_frame, nal_picture;
  uint8_t codec;
  uint32_t payload;
  int32_t composition;
  videoformat framing;
  int length_size_after;  // the reader's NAL length size once the message was read
};

struct Case {
  const char* name;
  uint8_t type;
  std::string body;
  Want want;
};

constexpr videoformat kNone = VIDEO_FORMAT_UNKNOWN;
constexpr videoformat kPrefixed = VIDEO_FORMAT_AVCC;
constexpr videoformat kAnnexB = VIDEO_FORMAT_ANNEXB;

}  // namespace

// One stream's messages read in order by one reader: each decoder record sets the NAL length size
// the framing of the pictures after it is decided with.
TEST(FlvFrame, FactsOfAStreamsMessagesInOrder) {
  const std::string nal300 = prefixed(300, 4);  // its length reads 00 00 01 2C, like a start code
  const Case cases[] = {
      // audio                                         a  v  seq key aac  nal codec pay cts framing
      // n
      {"AAC config",
       8,
       codec_test::bytes({0xAF, 0, 0x11, 0x90}),
       {1, 0, 1, 0, 0, 0, 10, 2, 0, kNone, 4}},
      {"AAC frame",
       8,
       codec_test::bytes({0xAF, 1, 0x21, 0x10, 0x04}),
       {1, 0, 0, 0, 1, 0, 10, 2, 0, kNone, 4}},
      {"AAC header without payload",
       8,
       codec_test::bytes({0xAF, 1}),
       {1, 0, 0, 0, 0, 0, 10, 0, 0, kNone, 4}},
      {"AAC cut before the packet type",
       8,
       codec_test::bytes({0xAF}),
       {1, 0, 0, 0, 0, 0, 10, 0, 0, kNone, 4}},
      {"MP3 frame",
       8,
       codec_test::bytes({0x2F, 0xFF, 0xFB}),
       {1, 0, 0, 0, 0, 0, 2, 1, 0, kNone, 4}},
      // H.264: a record with 4-byte lengths, then a 30 fps group with B-frames
      {"H.264 record", 9, avc_record(4), {0, 1, 1, 1, 0, 0, 7, 5, 0, kNone, 4}},
      {"key picture, 300-byte first unit",
       9,
       video(0x17, 1, 66, nal300 + prefixed(2, 4, 0x65)),
       {0, 1, 0, 1, 0, 1, 7, 5, 66, kPrefixed, 4}},
      {"P picture",
       9,
       video(0x27, 1, 133, prefixed(40, 4)),
       {0, 1, 0, 0, 0, 1, 7, 5, 133, kPrefixed, 4}},
      {"B picture, negative offset",
       9,
       video(0x27, 1, -33, prefixed(20, 4)),
       {0, 1, 0, 0, 0, 1, 7, 5, -33, kPrefixed, 4}},
      {"offset at the 24-bit minimum",
       9,
       video(0x27, 1, -0x800000, prefixed(3, 4)),
       {0, 1, 0, 0, 0, 1, 7, 5, -0x800000, kPrefixed, 4}},
      {"offset at the 24-bit maximum",
       9,
       video(0x27, 1, 0x7FFFFF, prefixed(3, 4)),
       {0, 1, 0, 0, 0, 1, 7, 5, 0x7FFFFF, kPrefixed, 4}},
      {"Annex-B picture",
       9,
       video(0x27, 1, 40, codec_test::bytes({0, 0, 0, 1, 0x41, 0x9A, 0, 0, 1, 0x41, 1})),
       {0, 1, 0, 0, 0, 1, 7, 5, 40, kAnnexB, 4}},
      {"Annex-B that reads like a 300-byte length",
       9,
       video(0x27, 1, 0, codec_test::bytes({0, 0, 1, 0x2C, 0x41})),
       {0, 1, 0, 0, 0, 1, 7, 5, 0, kAnnexB, 4}},
      {"length past the end",
       9,
       video(0x27, 1, 0, codec_test::bytes({0, 0, 0, 9, 0x41})),
       {0, 1, 0, 0, 0, 1, 7, 5, 0, kNone, 4}},
      {"header only", 9, video(0x27, 1, 0, ""), {0, 1, 0, 0, 0, 0, 7, 0, 0, kNone, 4}},
      {"end of sequence", 9, video(0x17, 2, 0, ""), {0, 1, 0, 1, 0, 0, 7, 0, 0, kNone, 4}},
      {"command frame", 9, codec_test::bytes({0x57, 0}), {0, 1, 0, 0, 0, 0, 7, 0, 0, kNone, 4}},
      {"cut after the first byte",
       9,
       codec_test::bytes({0x17}),
       {0, 1, 0, 1, 0, 0, 7, 0, 0, kNone, 4}},
      {"inter frame with packet type 0 is no record",
       9,
       video(0x27, 0, 0, prefixed(3, 4)),
       {0, 1, 0, 0, 0, 0, 7, 5, 0, kNone, 4}},
      // a new publisher's H.265 with 2-byte lengths: a 256 to 511-byte unit stays length-prefixed
      {"H.265 record, 2-byte lengths", 9, hevc_record(2), {0, 1, 1, 1, 0, 0, 12, 5, 0, kNone, 2}},
      {"H.265 key picture",
       9,
       video(0x1C, 1, 0, prefixed(256, 2, 0x26) + prefixed(511, 2, 0x02)),
       {0, 1, 0, 1, 0, 1, 12, 5, 0, kPrefixed, 2}},
      {"4-byte lengths under a 2-byte record",
       9,
       video(0x2C, 1, 0, prefixed(300, 4, 0x02)),
       {0, 1, 0, 0, 0, 1, 12, 5, 0, kAnnexB, 2}},
      {"H.265 record too short keeps the size",
       9,
       codec_test::bytes({0x1C, 0, 0, 0, 0, 1, 0, 0}),
       {0, 1, 1, 1, 0, 0, 12, 5, 0, kNone, 2}},
      {"H.264 record, 1-byte lengths", 9, avc_record(1), {0, 1, 1, 1, 0, 0, 7, 5, 0, kNone, 1}},
      {"1-byte lengths",
       9,
       video(0x17, 1, 0, prefixed(5, 1, 0x65) + prefixed(200, 1)),
       {0, 1, 0, 1, 0, 1, 7, 5, 0, kPrefixed, 1}},
      // other codecs and messages
      {"VP6 picture", 9, codec_test::bytes({0x14, 0, 0x55}), {0, 1, 0, 1, 0, 0, 4, 1, 0, kNone, 1}},
      {"metadata", 18, codec_test::bytes({2, 0, 10}), {0, 0, 0, 0, 0, 0, 0, 0, 0, kNone, 1}},
      {"empty video", 9, "", {0, 1, 0, 0, 0, 0, 0, 0, 0, kNone, 1}},
  };
  FlvFrameReader reader(kH265Id);
  for (const Case& c : cases) {
    const auto* p = reinterpret_cast<const uint8_t*>(c.body.data());
    const FlvFrame f = reader.read(c.type, c.body.empty() ? nullptr : p, c.body.size());
    const Want& w = c.want;
    EXPECT_TRUE(bool(f.read)) << c.name;
    EXPECT_EQ(bool(f.audio), w.audio) << c.name;
    EXPECT_EQ(bool(f.video), w.video) << c.name;
    EXPECT_EQ(bool(f.seq), w.seq) << c.name;
    EXPECT_EQ(bool(f.key), w.key) << c.name;
    EXPECT_EQ(f.aac_frame(), w.aac_frame) << c.name;
    EXPECT_EQ(f.nal_picture(), w.nal_picture) << c.name;
    EXPECT_EQ(f.codec, w.codec) << c.name;
    EXPECT_EQ(f.payload, w.payload) << c.name;
    EXPECT_EQ(f.composition, w.composition) << c.name;
    EXPECT_EQ(f.nal_framing(), w.framing) << c.name;
    EXPECT_EQ(reader.nal_length_size(), w.length_size_after) << c.name;
    if (f.payload != 0) {
      EXPECT_LT(f.payload, c.body.size()) << c.name;
    }
    // Only a picture's header holds a composition time; the others must not lend theirs.
    EXPECT_EQ(bool(f.composed), f.video && f.avc && f.packet_type == 1 && c.body.size() >= 5)
        << c.name;
    if (!f.composed) {
      EXPECT_EQ(f.composition, 0) << c.name;
    }
  }
}

// Random and cut bodies are read without touching a byte past the end (run under ASan) and never
// claim a payload the body does not hold.
TEST(FlvFrame, RandomAndCutBodies) {
  FlvFrameReader reader(kH265Id);
  uint32_t seed = 12345;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  for (int round = 0; round < 4000; ++round) {
    std::vector<uint8_t> body(next() % 40);
    for (uint8_t& b : body) b = static_cast<uint8_t>(next() >> 16);
    if (!body.empty() && round % 3 == 0) body[0] = static_cast<uint8_t>((next() & 1 ? 0x17 : 0x1C));
    const uint8_t type = round % 2 ? 9 : 8;
    const FlvFrame f = reader.read(type, body.empty() ? nullptr : body.data(), body.size());
    EXPECT_TRUE(f.payload == 0 || f.payload < body.size()) << round;
    EXPECT_GE(reader.nal_length_size(), 1);
    EXPECT_LE(reader.nal_length_size(), 4);
  }
}

// What the send paths and the late joiners' catch-up read of a message: the facts the hub read,
// or, for a message the hub made itself, the same facts read from its body by its type. An AAC
// sound byte whose low nibble reads 7 (11 kHz, 16-bit, stereo) is not an H.264 picture, and its
// first payload bytes are no composition time.
TEST(FlvFrame, MessageFactsReadOnceOrOnDemand) {
  struct Row {
    const char* name;
    uint8_t type;
    std::string body;
    bool key, composed;
    int32_t composition;
  } rows[] = {
      {"AAC frame, sound byte 0xA7", 8, codec_test::bytes({0xA7, 1, 0xFF, 0xFF, 0xDF, 0x21}), false,
       false, 0},
      {"AAC config, sound byte 0xA7", 8, codec_test::bytes({0xA7, 0, 0x12, 0x10}), false, false, 0},
      {"ADPCM, key-frame nibble", 8, codec_test::bytes({0x1F, 0x55, 0x66}), false, false, 0},
      {"B picture", 9, video(0x27, 1, -33, prefixed(6, 4)), false, true, -33},
      {"key picture", 9, video(0x17, 1, 66, prefixed(6, 4, 0x65)), true, true, 66},
      {"H.264 record", 9, avc_record(4), true, false, 0},
      {"H.265 picture", 9, video(0x2C, 1, 100, prefixed(6, 4, 0x02)), false, true, 100},
      {"VP6 key picture", 9, codec_test::bytes({0x14, 0, 0, 1, 0x55}), true, false, 0},
  };
  const uint32_t saved_h265 = RTMPConfig::mCodecIdH265;
  RTMPConfig::mCodecIdH265 = kH265Id;
  FlvFrameReader reader(kH265Id);
  for (const Row& r : rows) {
    for (bool hub_read : {true, false}) {
      SCOPED_TRACE(std::string(r.name) + (hub_read ? ", read by the hub" : ", read on demand"));
      SharedBuffer b(nullptr);
      ASSERT_TRUE(b.append(r.body.data(), r.body.size()));
      b.set_message_header(r.type, static_cast<uint32_t>(r.body.size()), 1, 40);
      if (hub_read) b.flv_facts = reader.read(r.type, b.data(), b.size());
      EXPECT_EQ(bool(b.frame().key), r.key);
      EXPECT_EQ(b.carries_composition(), r.composed);
      EXPECT_EQ(b.composition_time(), r.composition);
    }
  }
  RTMPConfig::mCodecIdH265 = saved_h265;
}
