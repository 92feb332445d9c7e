/*
 * Tests of the codec configuration helpers. They cover ADTS header building and AAC config
 * parsing, Annex-B start-code detection and splitting, FLV composition times, access unit
 * delimiters, writing and reading the avcC sequence header, SPS parsing and NAL unescaping, then a
 * fuzz pass over all of them. Inputs are either assembled by hand with the codec_test helpers
 * (bytes, fields, BitWriter) or produced by ffmpeg through ffmpeg_outputs; tests that need an
 * encoder skip when it is missing. The H.264 clips are encoded once and cached in h264_streams,
 * and every test that splits Annex-B data goes through the local split wrapper around walk_annexb.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <iterator>
#include <vector>
#include <tuple>
#include <random>
#include <string>

#include "codec_test_support.h"
#include "media/codec_config.h"
#include "media/flv_codec_params.h"
#include "media/nal_units.h"

// Named so that its helpers keep their names in a unity build of this folder.
namespace codec_config_test {

namespace {

using codec_test::BitWriter;
using codec_test::bytes;
using codec_test::fields;
using codec_test::hex;

// Start of an FLV video body: 0x17 is keyframe (1) with codec 7 (AVC), then packet type 0
// (sequence header) and a zero 24-bit composition time.
const char kFlvAvcHeader[] = {0x17, 0, 0, 0, 0};

std::string flv_avc_sequence_header(const std::string& sps, const std::string& pps) {
  std::string body(kFlvAvcHeader, sizeof kFlvAvcHeader);
  // On failure EXPECT_TRUE only records the error, so the caller still gets a body of just the
  // five prefix bytes, because a refused write leaves the output as it was.
  EXPECT_TRUE(rtmp_codec_write_avc_header(sps, pps, body));
  return body;
}

// get_sps_pps hands back its SPS and PPS in this form, behind a four-byte start code.
std::string with_start_code(const std::string& nal) { return bytes({0, 0, 0, 1}) + nal; }

// ---- ADTS ------------------------------------------------------------------------------------

TEST(Adts, HeaderFromAudioSpecificConfig) {
  struct Case {
    std::string asc;
    int profile, sampling_index, channels;
    int frame_length;
    std::string header;
  };
  // First row traced: ASC 0x12 0x10 is object type 2, index 4, channels 2, so the ADTS profile is
  // 1. Byte 2 is 1<<6 | 4<<2 = 0x50 and byte 3 is 2<<6 = 0x80. A length of 107 gives byte 4 =
  // 107>>3 = 0x0D and byte 5 = (107&7)<<5 | 0x1F = 0x7F.
  const Case cases[] = {
      {bytes({0x12, 0x10}), 1, 4, 2, 107, bytes({0xFF, 0xF1, 0x50, 0x80, 0x0D, 0x7F, 0xFC})},
      {bytes({0x11, 0x90}), 1, 3, 2, 7, bytes({0xFF, 0xF1, 0x4C, 0x80, 0x00, 0xFF, 0xFC})},
      // 7.1 channels: bit 2 of the channel configuration goes into byte 2.
      {bytes({0x11, 0xB8}), 1, 3, 7, 7, bytes({0xFF, 0xF1, 0x4D, 0xC0, 0x00, 0xFF, 0xFC})},
  };
  for (const auto& c : cases) {
    adts_hdr h;
    make_adts_header(c.asc, h);
    EXPECT_EQ(h.profile, c.profile);
    EXPECT_EQ(h.sampling_frequency_index, c.sampling_index);
    EXPECT_EQ(h.channel_configuration, c.channels);
    // make_adts_header fills in only the 7-byte header length; the real frame length is set per
    // frame before writing.
    EXPECT_EQ(h.aac_frame_length, 7);
    h.aac_frame_length = c.frame_length;
    uint8_t out[7];
    write_adts_header(h, out);
    EXPECT_EQ(hex(std::string(reinterpret_cast<char*>(out), 7)), hex(c.header)) << hex(c.asc);
  }
}

// Every ADTS header ffmpeg's AAC encoder writes is reproduced from the AudioSpecificConfig alone
// plus the frame length; the AAC header parser reads the same rate and channels back.
TEST(Adts, MatchesFfmpegAdtsStream) {
  if (!codec_test::ffmpeg_has_encoder("aac")) GTEST_SKIP() << "no aac encoder";
  struct Clip {
    int rate, channels;
  };
  const Clip clips[] = {{48000, 2}, {22050, 1}};
  std::vector<codec_test::ClipSpec> specs;
  for (const Clip& c : clips)
    specs.push_back({"-f lavfi -i sine=frequency=440:sample_rate=" + std::to_string(c.rate),
                     "-t 0.3 -ac " + std::to_string(c.channels) + " -c:a aac -f adts"});
  // One output per spec in the same order, so index k selects both the clip and its stream.
  const std::vector<std::string> streams = codec_test::ffmpeg_outputs(specs);
  for (size_t k = 0; k < streams.size(); ++k) {
    const Clip& clip = clips[k];
    const std::string& adts = streams[k];
    ASSERT_GT(adts.size(), 7u);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(adts.data());
    // Profile, sampling index and the 3-bit channel configuration, which straddles bytes 2 and 3
    // of the first ADTS header.
    int profile = p[2] >> 6, index = (p[2] >> 2) & 15, ch = ((p[2] & 1) << 2) | (p[3] >> 6);
    // Rebuilds the two-byte AudioSpecificConfig: object type = profile + 1 in the top five bits,
    // then the four index bits across the byte boundary, then the channels. For example, 48000
    // stereo (profile 1, index 3, ch 2) gives 0x11 0x90, the second row of the table above.
    std::string asc = bytes({((profile + 1) << 3) | (index >> 1), ((index & 1) << 7) | (ch << 3)});
    adts_hdr h;
    make_adts_header(asc, h);
    size_t frames = 0;
    // Walks frame by frame while a whole 7-byte header remains.
    for (size_t pos = 0; pos + 7 <= adts.size(); ++frames) {
      // The 13-bit aac_frame_length spans the low 2 bits of byte 3, all of byte 4 and the top 3
      // bits of byte 5.
      int len = ((p[pos + 3] & 3) << 11) | (p[pos + 4] << 3) | (p[pos + 5] >> 5);
      // A length of 7 or less would never move pos past the header and the loop would not end.
      ASSERT_GT(len, 7);
      h.aac_frame_length = len;
      uint8_t out[7];
      write_adts_header(h, out);
      // All seven bytes must match, so the buffer fullness and the fixed bits are compared as well
      // as the length.
      ASSERT_EQ(hex(std::string(reinterpret_cast<char*>(out), 7)), hex(adts.substr(pos, 7)))
          << "frame " << frames;
      pos += static_cast<size_t>(len);
    }
    EXPECT_GT(frames, 3u);

    int rate = -1, channels = -1;
    // 0xAF 0x00 is the FLV sound byte for AAC and packet type 0, the form the parser reads its
    // config from.
    rtmp_codec_parse_aac_header(bytes({0xAF, 0x00}) + asc, rate, channels);
    EXPECT_EQ(rate, clip.rate);
    EXPECT_EQ(channels, clip.channels);
  }
}

TEST(Adts, AacHeaderEscapesAndExtensions) {
  struct Case {
    const char* name;
    std::string body;  // FLV audio body: sound byte, packet type, AudioSpecificConfig
    int rate, channels;
  } cases[] = {
      // HE-AAC (object type 5): the extension index (3 = 48000) replaces the core rate (6 = 24000).
      {"extension rate", fields({{16, 0xAF01}, {5, 5}, {4, 6}, {4, 2}, {4, 3}, {5, 2}}), 48000, 2},
      {"escaped object type and an explicit frequency",
       fields({{16, 0xAF00}, {5, 31}, {6, 10}, {4, 15}, {24, 12345}, {4, 1}}), 12345, 1},
      {"cut short", bytes({0xAF, 0x00, 0x12}), -1, -1},
  };
  for (const Case& c : cases) {
    // The -1 values show that a body the parser rejects leaves both outputs untouched.
    int rate = -1, ch = -1;
    rtmp_codec_parse_aac_header(c.body, rate, ch);
    EXPECT_EQ(rate, c.rate) << c.name;
    EXPECT_EQ(ch, c.channels) << c.name;
  }
}

// ---- payload form, AUD, Annex-B split ---------------------------------------------------------

TEST(AnnexB, PayloadFormDetection) {
  struct Case {
    std::string data;
    bool annexb;
  };
  // Three- and four-byte start codes count, and so does a longer zero run before 01, even with
  // nothing after it. A length prefix such as 00 00 00 1A and a 00 00 02 do not.
  const Case cases[] = {
      {bytes({0, 0, 1, 0x65}), true},
      {bytes({0, 0, 0, 1, 0x67}), true},
      {bytes({0, 0, 0, 0, 1}), true},
      {bytes({0, 0, 1}), true},
      {bytes({0, 0, 0, 0x1A, 0x65}), false},
      {bytes({0, 0}), false},
      {"", false},
      {bytes({0, 0, 2, 1}), false},
  };
  for (const auto& c : cases) {
    const auto* p = reinterpret_cast<const uint8_t*>(c.data.data());
    // Only zero versus nonzero is checked here; the actual start-code length is used later when
    // units are stripped.
    EXPECT_EQ(annexb_start_code_length(p, c.data.size()) != 0, c.annexb) << hex(c.data);
  }
}

// The composition time of a video tag is signed: B-frame encoders send negative ones too.
TEST(FlvTag, CompositionTimeIsSigned24Bits) {
  struct Case {
    std::string body;
    int32_t want;
  };
  // Bytes 2 to 4 are a big-endian 24-bit value, sign-extended: 0xFFFFD8 is 16777176 - 16777216 =
  // -40, and 0x800000 is the minimum, -8388608.
  const Case cases[] = {
      {bytes({0x17, 1, 0, 0, 0}), 0},
      {bytes({0x27, 1, 0, 0, 0x28}), 40},
      {bytes({0x27, 1, 0xFF, 0xFF, 0xD8}), -40},
      {bytes({0x27, 1, 0x7F, 0xFF, 0xFF}), 8388607},
      {bytes({0x27, 1, 0x80, 0, 0}), -8388608},
      {bytes({0x27, 1, 0x01, 0x00, 0x00}), 65536},
  };
  for (const Case& c : cases)
    EXPECT_EQ(flv_composition_time(reinterpret_cast<const uint8_t*>(c.body.data())), c.want)
        << hex(c.body);
}

TEST(AnnexB, AccessUnitDelimiters) {
  std::string aud;
  insert_aud(CODEC_H264, aud);
  // NAL type 9 with primary_pic_type 7 and the stop bit in 0xF0.
  EXPECT_EQ(aud, bytes({0, 0, 0, 1, 0x09, 0xF0}));
  aud.clear();
  insert_aud(CODEC_H265, aud);
  // H.265 header 0x46 0x01 is NAL type 35 with temporal id 1; 0x50 carries pic_type 2 and the stop
  // bit.
  EXPECT_EQ(aud, bytes({0, 0, 0, 1, 0x46, 0x01, 0x50}));
  // aud is not cleared first, so a size still at 7 shows that an unknown codec id appends nothing.
  insert_aud(static_cast<codecId>(7), aud);
  EXPECT_EQ(aud.size(), 7u);
}

// The units of an Annex-B stream, each with its own start code, as the walk hands them out.
std::deque<std::string> split(const std::string& data) {
  std::deque<std::string> out;
  walk_annexb(reinterpret_cast<const uint8_t*>(data.data()), data.size(),
              [&out](const uint8_t* unit, size_t n, const uint8_t* start) {
                out.emplace_back(reinterpret_cast<const char*>(start),
                                 static_cast<size_t>(unit + n - start));
              });
  return out;
}

TEST(AnnexB, SplitKeepsStartCodesAndSkipsEmptyUnits) {
  struct Case {
    std::string data;
    std::deque<std::string> units;
  };
  const Case cases[] = {
      {bytes({0, 0, 0, 1, 0x67, 0xAA, 0, 0, 1, 0x68, 0xBB, 0, 0, 0, 1, 0x65, 0xCC}),
       {bytes({0, 0, 0, 1, 0x67, 0xAA}), bytes({0, 0, 1, 0x68, 0xBB}),
        bytes({0, 0, 0, 1, 0x65, 0xCC})}},
      // A start code with nothing behind it is no unit.
      {bytes({0, 0, 1, 0, 0, 0, 1, 0x65, 0, 0, 1}), {bytes({0, 0, 0, 1, 0x65})}},
      // A 00 00 00 inside a unit that is not followed by 01 stays in the unit.
      {bytes({0, 0, 1, 0x41, 0, 0, 0, 2, 0, 0, 1, 0x41}),
       {bytes({0, 0, 1, 0x41, 0, 0, 0, 2}), bytes({0, 0, 1, 0x41})}},
      {bytes({0, 0, 0, 5, 0x65, 1, 2, 3, 4}), {}},  // length-prefixed
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(split(c.data), c.units) << hex(c.data);
}

TEST(AnnexB, LongZeroRunsSplitInLinearTime) {
  // Four MiB of zeros between the first unit and a closing 01. The whole run becomes the second
  // unit's start code, which is why its size is the run plus 2. A scan that rechecked the run for
  // each zero would blow the time limit.
  std::string data = bytes({0, 0, 1, 0x65}) + std::string(4 << 20, '\0') + bytes({1, 0x41});
  auto start = std::chrono::steady_clock::now();
  auto units = split(data);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(units[0], bytes({0, 0, 1, 0x65}));
  EXPECT_EQ(units[1].size(), (4u << 20) + 2);
}

// ---- H.264 sequence header ---------------------------------------------------------------------

struct H264Clip {
  // Name used in SCOPED_TRACE to say which clip failed.
  const char* name;
  // size and rate go into the lavfi testsrc source, and extra is appended to the libx264 options.
  const char* size;
  const char* rate;
  const char* extra;
  // Expected values; 30000/1001 expects 29, the rate truncated toward zero.
  int width, height, fps;
};

const H264Clip kH264Clips[] = {
    {"high", "320x240", "25", "", 320, 240, 25},
    {"cropped", "318x238", "25", "", 318, 238, 25},
    {"baseline", "176x144", "25", "-profile:v baseline", 176, 144, 25},
    {"ntsc rate", "320x240", "30000/1001", "", 320, 240, 29},
    {"interlaced", "320x240", "25", "-x264-params interlaced=1", 320, 240, 25},
};

// One frame of each clip, encoded once per test process.
const std::vector<std::string>& h264_streams() {
  // A function-local static initialised by a lambda, so the encoder runs once per process however
  // many tests ask for it.
  static const std::vector<std::string> streams = [] {
    std::vector<codec_test::ClipSpec> specs;
    for (const auto& c : kH264Clips)
      specs.push_back(
          {std::string("-f lavfi -i testsrc=size=") + c.size + ":rate=" + c.rate,
           std::string("-frames:v 1 -c:v libx264 -pix_fmt yuv420p ") + c.extra + " -f h264"});
    return codec_test::ffmpeg_outputs(specs);
  }();
  return streams;
}

TEST(AvcHeader, SizeAndRateOfRealStreams) {
  if (!codec_test::ffmpeg_has_encoder("libx264")) GTEST_SKIP() << "no libx264 encoder";
  for (size_t k = 0; k < std::size(kH264Clips); ++k) {
    const H264Clip& c = kH264Clips[k];
    SCOPED_TRACE(c.name);
    const std::string& stream = h264_streams()[k];
    ASSERT_FALSE(stream.empty());
    auto nals = codec_test::split_nals(stream);
    // NAL types 7 and 8, the H.264 SPS and PPS.
    std::string sps = codec_test::first_nal(nals, 7, false),
                pps = codec_test::first_nal(nals, 8, false);
    ASSERT_FALSE(sps.empty());
    ASSERT_FALSE(pps.empty());

    std::string body = flv_avc_sequence_header(sps, pps);
    int w = 0, h = 0, fps = 0;
    // false: body is a whole FLV sequence header; the call at 273 passes the bare SPS with true,
    // and both routes must agree.
    rtmp_codec_parse_avc_header(body, false, w, h, fps);
    EXPECT_EQ(w, c.width);
    EXPECT_EQ(h, c.height);
    EXPECT_EQ(fps, c.fps);
    int rw = 0, rh = 0, rfps = 0;
    rtmp_codec_parse_avc_header(sps, true, rw, rh, rfps);
    EXPECT_EQ(std::make_tuple(rw, rh, rfps), std::make_tuple(w, h, fps));

    int nal_length_size = 0;
    std::string got_sps, got_pps;
    ASSERT_EQ(get_sps_pps(body, nal_length_size, got_sps, got_pps), 0);
    // The record written by rtmp_codec_write_avc_header stores 3 as lengthSizeMinusOne, which
    // gives 4.
    EXPECT_EQ(nal_length_size, 4);
    EXPECT_EQ(got_sps, with_start_code(sps));
    EXPECT_EQ(got_pps, with_start_code(pps));
  }
}

TEST(AvcHeader, AnnexBSplitOfRealStreamMatchesReference) {
  if (!codec_test::ffmpeg_has_encoder("libx264")) GTEST_SKIP() << "no libx264 encoder";
  const std::string& stream = h264_streams()[0];
  ASSERT_FALSE(stream.empty());
  auto units = split(stream);
  // The reference units lack start codes, so each split unit is compared after its start code is
  // stripped.
  auto reference = codec_test::split_nals(stream);
  ASSERT_EQ(units.size(), reference.size());
  std::string joined;
  for (size_t i = 0; i < units.size(); ++i) {
    const size_t sc = annexb_start_code_length(reinterpret_cast<const uint8_t*>(units[i].data()),
                                               units[i].size());
    ASSERT_NE(sc, 0u);
    EXPECT_EQ(units[i].substr(sc), reference[i]);
    joined += units[i];
  }
  // Concatenating the units must give back the stream byte for byte, which proves no byte is lost
  // or repeated.
  EXPECT_EQ(joined, stream);  // nothing lost, nothing repeated
}

TEST(AvcHeader, RecordLayout) {
  std::string sps = bytes({0x67, 0x64, 0xC0, 0x1F, 0xAC}), pps = bytes({0x68, 0xEE, 0x3C});
  // Starting from "x" shows that the record is appended to out, not written over it.
  std::string out = "x";
  ASSERT_TRUE(rtmp_codec_write_avc_header(sps, pps, out));
  // Version 1, profile sps[1], compatibility 0, level sps[3], 3 (4-byte lengths), one SPS with a
  // 16-bit length of 5, then one PPS with a length of 3.
  EXPECT_EQ(hex(out),
            hex("x" + bytes({1, 0x64, 0, 0x1F, 3, 1, 0, 5}) + sps + bytes({1, 0, 3}) + pps));

  // Lengths that do not fit 16 bits, or an SPS too short to hold profile and level, are refused.
  std::string big(0x10000, 'a');
  // 0x10000 needs 17 bits in either length field, and a 3-byte SPS stops before its level byte.
  for (const auto& bad : {std::make_pair(big, pps), std::make_pair(sps, big),
                          std::make_pair(bytes({0x67, 0x64, 0}), pps)}) {
    std::string o = "x";
    EXPECT_FALSE(rtmp_codec_write_avc_header(bad.first, bad.second, o));
    // A refused write leaves the output exactly as it was, not partly appended.
    EXPECT_EQ(o, "x");
  }
}

// The three bytes behind "avc1." in a codecs string and the SDP's profile-level-id: read from
// an avcC record and from the SPS it carries alike, and the NAL length size the record announces.
TEST(AvcHeader, ProfileLevelAndNalLengthSize) {
  const std::string sps = bytes({0x67, 0x64, 0xC0, 0x1F, 0xAC}), pps = bytes({0x68, 0xEE});
  std::string record;
  ASSERT_TRUE(rtmp_codec_write_avc_header(sps, pps, record));
  struct Case {
    const char* name;
    std::string data;
    bool ok;
    int profile, compatibility, level;
  };
  const Case cases[] = {
      {"SPS, High 3.1", sps, true, 0x64, 0xC0, 0x1F},
      {"Baseline SPS", bytes({0x67, 0x42, 0xE0, 0x0D}), true, 0x42, 0xE0, 0x0D},
      // The record we write keeps the profile and level of its SPS.
      {"record written from the SPS", record, true, 0x64, 0x00, 0x1F},
      {"record of Main 3.1", bytes({0x01, 0x4D, 0x40, 0x1F, 0xFF}), true, 0x4D, 0x40, 0x1F},
      {"too short", bytes({0x67, 0x64, 0xC0}), false, 7, 7, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The 7 values show whether a failed read left the struct untouched.
    AvcProfileLevel pl{7, 7, 7};
    EXPECT_EQ(avc_profile_level(reinterpret_cast<const uint8_t*>(c.data.data()), c.data.size(), pl),
              c.ok);
    EXPECT_EQ(std::make_tuple(int(pl.profile), int(pl.compatibility), int(pl.level)),
              std::make_tuple(c.profile, c.compatibility, c.level));
  }

  struct Length {
    const char* name;
    std::string record;
    codecId codec;
    int size;
  };
  std::string hvcc(23, '\0');
  // In hvcC the low two bits of byte 21 are lengthSizeMinusOne: 0xF1 & 3 = 1, so lengths are 2
  // bytes, as avcC byte 4 0xFD also gives.
  hvcc[21] = static_cast<char>(0xF1);
  const Length lengths[] = {
      {"avcC, 4-byte lengths", record, CODEC_H264, 4},
      {"avcC, 2-byte lengths", bytes({1, 0x64, 0, 0x1F, 0xFD}), CODEC_H264, 2},
      {"avcC cut before the field", bytes({1, 0x64, 0, 0x1F}), CODEC_H264, 0},
      {"hvcC, 2-byte lengths", hvcc, CODEC_H265, 2},
      {"hvcC cut before the field", hvcc.substr(0, 21), CODEC_H265, 0},
  };
  for (const Length& l : lengths) {
    SCOPED_TRACE(l.name);
    EXPECT_EQ(record_nal_length_size(reinterpret_cast<const uint8_t*>(l.record.data()),
                                     l.record.size(), l.codec),
              l.size);
  }
}

TEST(AvcHeader, GetSpsPpsRejectsMalformedBodies) {
  // FLV header, avcC with 2-byte lengths (FD), one SPS of 4 bytes, one PPS of 2 bytes.
  const std::string good = bytes({0x17, 0, 0,    0,    0, 1,    0x64, 0, 0x1F, 0xFD, 0xE1,
                                  0,    4, 0x67, 0x64, 0, 0x1F, 1,    0, 2,    0x68, 0xEE});
  // Returns a copy of good with byte i replaced, for one-field corruptions.
  auto with = [&](size_t i, int v) {
    std::string s = good;
    s[i] = static_cast<char>(v);
    return s;
  };
  struct Case {
    std::string body;
    int result;
    bool sps_set;
  };
  // Layout of good: 0-4 FLV header, 5-8 version, profile, compatibility, level, 9 length size, 10
  // SPS count, 11-12 SPS length, 13-16 SPS, 17 PPS count, 18-19 PPS length, 20-21 PPS. Each cut
  // ends inside the field whose error code it expects.
  const Case cases[] = {
      {good, 0, true},
      {good.substr(0, 12), -1, false},
      {with(10, 0xE2), -2, false},  // two SPS
      {with(10, 0xE0), -2, false},  // none
      {good.substr(0, 16), -3, false},
      {good.substr(0, 19), -4, true},
      {with(17, 0x02), -5, true},  // two PPS
      {good.substr(0, 21), -6, true},
      {with(12, 0xFF), -3, false},  // SPS length past the body
  };
  for (const auto& c : cases) {
    int n = 0;
    // "old" shows which outputs a failed read has overwritten.
    std::string sps = "old", pps = "old";
    EXPECT_EQ(get_sps_pps(c.body, n, sps, pps), c.result) << hex(c.body);
    // Only at -1 is the body too short to reach byte 9; every other error comes after the length
    // size was read.
    if (c.result != -1) {
      EXPECT_EQ(n, 2);
    }
    // The SPS is stored before the PPS fields are checked, so errors -4 to -6 leave it set.
    EXPECT_EQ(sps == with_start_code(bytes({0x67, 0x64, 0, 0x1F})), c.sps_set) << hex(c.body);
    if (c.result == 0) {
      EXPECT_EQ(pps, with_start_code(bytes({0x68, 0xEE})));
    }
  }
}

// An SPS written field by field: 1920x1080 High, cropped by 4 rows at the bottom, 29.97 fps.
std::string synthetic_sps(uint32_t poc_type, uint32_t poc_cycle, uint32_t num_units_in_tick,
                          bool scaling_lists = false) {
  // Field order follows the H.264 SPS syntax for profile 100, which includes the chroma, bit-depth
  // and scaling-matrix fields.
  BitWriter w;
  w.u(8, 0x67);
  w.u(8, 100);  // High
  w.u(8, 0);
  w.u(8, 40);
  w.ue(0);  // sps id
  w.ue(1);  // 4:2:0
  w.ue(0);
  w.ue(0);
  w.u(1, 0);
  w.u(1, scaling_lists);  // seq_scaling_matrix_present_flag
  if (scaling_lists) {
    for (int i = 0; i < 8; ++i) {
      // For 4:2:0 there are eight scaling-list flags; only list 0 (4x4) and list 6 (the first 8x8)
      // are sent.
      w.u(1, i == 0 || i == 6);
      if (i == 0) {
        for (int j = 0; j < 16; ++j) w.se(j % 2 ? 7 : -3);  // an explicit 4x4 list
      } else if (i == 6) {
        w.se(-8);  // next scale 0: the default 8x8 list, nothing more follows
      }
    }
  }
  w.ue(0);  // log2_max_frame_num_minus4
  w.ue(poc_type);
  if (poc_type == 0) {
    // log2_max_pic_order_cnt_lsb_minus4.
    w.ue(2);
  } else {
    // Type 1 fields. ue(0) writes the same single 1 bit as se(0), so the two offsets come out as
    // se(0).
    w.u(1, 0);
    w.ue(0);
    w.ue(0);
    w.ue(poc_cycle);
    // At most eight offsets are written, so a larger cycle count claims entries the data does not
    // hold.
    for (uint32_t i = 0; i < poc_cycle && i < 8; ++i) w.ue(0);
  }
  w.ue(4);  // max_num_ref_frames
  w.u(1, 0);
  w.ue(119);  // 120 macroblocks wide
  // frame_mbs_only is set, so map units are macroblock rows: 68 × 16 = 1088 rows before cropping.
  w.ue(67);   // 68 map units high
  w.u(1, 1);  // frame_mbs_only
  w.u(1, 1);
  w.u(1, 1);  // cropping
  w.ue(0);
  w.ue(0);
  w.ue(0);
  // Bottom offset 4 in 4:2:0 crop units of 2 rows removes 8 rows: 1088 - 8 = 1080.
  w.ue(4);
  w.u(1, 1);  // VUI
  w.u(1, 0);
  w.u(1, 0);
  w.u(1, 0);
  w.u(1, 0);
  w.u(1, 1);  // timing
  // fps = time_scale / (2 × num_units_in_tick): 60000 / 2002 is 29.97, which reads as 29. A tick
  // of 0 reads as 0.
  w.u(32, num_units_in_tick);
  w.u(32, 60000);
  w.u(1, 1);
  return w.finish();
}

TEST(AvcHeader, HandMadeSpsCasesAndBounds) {
  struct Case {
    const char* name;
    std::string sps;
    int width, height, fps;  // -1: left untouched
  };
  const Case cases[] = {
      {"1080p 29.97", synthetic_sps(0, 0, 1001), 1920, 1080, 29},
      {"poc type 1", synthetic_sps(1, 3, 1001), 1920, 1080, 29},
      {"zero tick", synthetic_sps(0, 0, 0), 1920, 1080, 0},
      {"scaling lists", synthetic_sps(0, 0, 1001, true), 1920, 1080, 29},
      // A POC cycle longer than any SPS may hold: the parser stops instead of looping.
      {"huge poc cycle", synthetic_sps(1, 1000000, 1001), -1, -1, -1},
      {"not an SPS", bytes({0x68, 0xEE, 0x3C, 0x80}), -1, -1, -1},
  };
  for (const auto& c : cases) {
    int w = -1, h = -1, fps = -1;
    rtmp_codec_parse_avc_header(c.sps, true, w, h, fps);
    EXPECT_EQ(std::make_tuple(w, h, fps), std::make_tuple(c.width, c.height, c.fps)) << c.name;
  }

  // Cut anywhere, an SPS yields either nothing or the true values: bits past the end never
  // turn into a made-up picture size.
  const std::string full = synthetic_sps(0, 0, 1001);
  // Every prefix shorter than the full SPS, from empty up.
  for (size_t n = 0; n < full.size(); ++n) {
    int w = -1, h = -1, fps = -1;
    rtmp_codec_parse_avc_header(full.substr(0, n), true, w, h, fps);
    EXPECT_TRUE((w == -1 && h == -1) || (w == 1920 && h == 1080)) << n;
    EXPECT_TRUE(fps == -1 || fps == 29) << n;
  }

  // A sequence header with no SPS, or too short to hold one, leaves everything as it was.
  for (const std::string& body : {bytes({0x17, 0, 0, 0, 0, 1, 0x64, 0, 0x1F, 0xFF, 0xE0, 0, 0, 0}),
                                  bytes({0x17, 0, 0, 0, 0, 1})}) {
    int w = -1, h = -1, fps = -1;
    rtmp_codec_parse_avc_header(body, false, w, h, fps);
    EXPECT_EQ(std::make_tuple(w, h, fps), std::make_tuple(-1, -1, -1));
  }
}

TEST(NalUnescape, RemovesOnlyEmulationPrevention) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {bytes({0, 0, 3, 1}), bytes({0, 0, 1})},
      {bytes({0, 0, 3}), bytes({0, 0})},
      {bytes({0, 0, 3, 0, 3}), bytes({0, 0, 0, 3})},
      {bytes({0, 0, 3, 0, 0, 3, 1}), bytes({0, 0, 0, 0, 1})},
      {bytes({0, 3, 0, 3}), bytes({0, 3, 0, 3})},
      {bytes({3, 3}), bytes({3, 3})},
  };
  for (const auto& c : cases) {
    std::string buf = c.in;
    // nal_unescape shrinks len in place; the buffer keeps its size, so only the first len bytes
    // count.
    uint32_t len = static_cast<uint32_t>(buf.size());
    nal_unescape(reinterpret_cast<uint8_t*>(&buf[0]), &len);
    EXPECT_EQ(hex(buf.substr(0, len)), hex(c.out)) << hex(c.in);
  }
}

// Random, mutated and truncated input must leave every parser cleanly (run under ASan too).
TEST(CodecConfigFuzz, RandomAndTruncatedInputFailCleanly) {
  // A fixed seed makes every failing input reproducible.
  std::mt19937 rng(99);
  std::vector<std::string> seeds = {
      synthetic_sps(0, 0, 1001), synthetic_sps(1, 3, 1001),
      flv_avc_sequence_header(synthetic_sps(0, 0, 1001), bytes({0x68, 0xEE}))};
  for (int iter = 0; iter < 4000; ++iter) {
    const std::string s = codec_test::fuzz_input(rng, iter, seeds, 80);
    int w = 0, h = 0, fps = 0, n = 0, rate = 0, ch = 0;
    std::string sps, pps;
    // Every third input is parsed as a bare SPS, the rest as an FLV body.
    rtmp_codec_parse_avc_header(s, iter % 3 == 0, w, h, fps);
    get_sps_pps(s, n, sps, pps);
    rtmp_codec_parse_aac_header(s, rate, ch);
    split(s);
    std::string copy = s;
    uint32_t len = static_cast<uint32_t>(copy.size());
    // Called only for a nonempty copy, which has a first byte to point at.
    if (len) nal_unescape(reinterpret_cast<uint8_t*>(&copy[0]), &len);
    // Unescaping only removes bytes, so the length can never grow.
    EXPECT_LE(len, s.size());
    // w and h start at 0; any value a parser writes must be a real size, never negative.
    EXPECT_GE(w, 0);
    EXPECT_GE(h, 0);
  }
}

}  // namespace

}  // namespace codec_config_test
