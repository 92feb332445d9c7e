// The NAL rules every side asks: unit types, IDR and random-access pictures, parameter sets, the
// slice that opens a picture, and the one walk over length-prefixed and Annex-B payloads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/nal_units.h"

namespace {

std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

const uint8_t* u8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// One row per NAL header byte: what each rule says of it.
TEST(NalRules, TypesOfBothCodecs) {
  struct Case {
    const char* name;
    codecId codec;
    uint8_t header;
    uint8_t type;
    bool idr, random_access, parameter_set;
  };
  const Case cases[] = {
      {"h264 non-IDR slice", CODEC_H264, 0x41, 1, false, false, false},
      {"h264 IDR slice", CODEC_H264, 0x65, 5, true, true, false},
      {"h264 SEI", CODEC_H264, 0x06, 6, false, false, false},
      {"h264 SPS", CODEC_H264, 0x67, 7, false, false, true},
      {"h264 PPS", CODEC_H264, 0x68, 8, false, false, true},
      {"h264 AUD", CODEC_H264, 0x09, 9, false, false, false},
      {"h265 TRAIL_R", CODEC_H265, 0x02, 1, false, false, false},
      // Type 5 of H.265 is a RASL picture: it needs the pictures before it, it is no IDR.
      {"h265 RASL_R (type 5)", CODEC_H265, 0x0A, 5, false, false, false},
      {"h265 BLA_W_LP", CODEC_H265, 0x20, 16, false, true, false},
      {"h265 IDR_W_RADL", CODEC_H265, 0x26, 19, true, true, false},
      {"h265 IDR_N_LP", CODEC_H265, 0x28, 20, true, true, false},
      {"h265 CRA", CODEC_H265, 0x2A, 21, false, true, false},
      {"h265 reserved IRAP 22", CODEC_H265, 0x2C, 22, false, false, false},
      {"h265 VPS", CODEC_H265, 0x40, 32, false, false, true},
      {"h265 SPS", CODEC_H265, 0x42, 33, false, false, true},
      {"h265 PPS", CODEC_H265, 0x44, 34, false, false, true},
      {"h265 AUD", CODEC_H265, 0x46, 35, false, false, false},
      {"h265 prefix SEI", CODEC_H265, 0x4E, 39, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nal_type(c.codec, c.header), c.type);
    EXPECT_EQ(nal_idr(c.codec, c.type), c.idr);
    EXPECT_EQ(nal_random_access(c.codec, c.type), c.random_access);
    EXPECT_EQ(nal_parameter_set(c.codec, c.type), c.parameter_set);
  }
}

// The first bit behind the NAL header: first_mb_in_slice == 0 (H.264) or
// first_slice_segment_in_pic_flag (H.265).
TEST(NalRules, SliceOpensPicture) {
  struct Case {
    const char* name;
    std::string unit;
    size_t header;
    bool opens;
  };
  const Case cases[] = {
      {"h264 first slice", bytes({0x65, 0x88, 0x84}), 1, true},
      {"h264 later slice", bytes({0x65, 0x41, 0x9A}), 1, false},
      {"h265 first segment", bytes({0x26, 0x01, 0xAF}), 2, true},
      {"h265 later segment", bytes({0x26, 0x01, 0x2F}), 2, false},
      {"cut before the slice header", bytes({0x65}), 1, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(slice_opens_picture(u8(c.unit), c.unit.size(), c.header), c.opens) << c.name;
}

struct Walked {
  std::vector<std::string> units;   // without framing
  std::vector<std::string> framed;  // with their prefix or start code
};

Walked walk(const std::string& data, videoformat form, int length_size) {
  Walked w;
  for_each_nal_unit(u8(data), data.size(), form, length_size,
                    [&w](const uint8_t* unit, size_t n, const uint8_t* framed) {
                      w.units.emplace_back(reinterpret_cast<const char*>(unit), n);
                      w.framed.emplace_back(reinterpret_cast<const char*>(framed),
                                            static_cast<size_t>(unit + n - framed));
                    });
  return w;
}

// The one walk: both framings, the units it yields, and where it stops.
TEST(NalWalk, BothFramings) {
  struct Case {
    const char* name;
    std::string data;
    videoformat form;
    int length_size;
    std::vector<std::string> units;
  };
  const Case cases[] = {
      {"4-byte prefixes: empty unit skipped, overrunning one dropped",
       bytes({0, 0, 0, 2, 0x09, 0xF0, 0, 0, 0, 0, 0, 0, 0, 3, 0x65, 1, 2, 0, 0, 0, 9, 0x41}),
       VIDEO_FORMAT_AVCC,
       4,
       {bytes({0x09, 0xF0}), bytes({0x65, 1, 2})}},
      {"2-byte prefixes",
       bytes({0, 2, 0x67, 1, 0, 1, 0x68}),
       VIDEO_FORMAT_AVCC,
       2,
       {bytes({0x67, 1}), bytes({0x68})}},
      {"1-byte prefixes",
       bytes({1, 0x65, 2, 0x41, 7}),
       VIDEO_FORMAT_AVCC,
       1,
       {bytes({0x65}), bytes({0x41, 7})}},
      {"bad length size", bytes({0, 2, 0x67, 1}), VIDEO_FORMAT_AVCC, 5, {}},
      {"a prefix with nothing behind it ends the walk",
       bytes({0, 1, 0x65, 0}),
       VIDEO_FORMAT_AVCC,
       2,
       {bytes({0x65})}},
      {"Annex B, 3- and 4-byte start codes",
       bytes({0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3, 0, 0, 0, 1, 0x65, 4}),
       VIDEO_FORMAT_ANNEXB,
       4,
       {bytes({0x67, 1, 2}), bytes({0x68, 3}), bytes({0x65, 4})}},
      {"Annex B not at a start code yields nothing",
       bytes({7, 0, 0, 1, 0x65}),
       VIDEO_FORMAT_ANNEXB,
       4,
       {}},
      {"unknown framing yields nothing", bytes({0, 0, 0, 1, 0x65}), VIDEO_FORMAT_UNKNOWN, 4, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Walked w = walk(c.data, c.form, c.length_size);
    EXPECT_EQ(w.units, c.units);
    for (size_t i = 0; i < w.framed.size(); ++i) {
      const std::string& f = w.framed[i];
      EXPECT_EQ(f.substr(f.size() - w.units[i].size()), w.units[i]);
    }
  }
}

TEST(NalWalk, FramedKeepsItsPrefixOrStartCode) {
  const Walked lp = walk(bytes({0, 0, 0, 2, 0x65, 1, 0, 0, 0, 1, 0x41}), VIDEO_FORMAT_AVCC, 4);
  EXPECT_EQ(lp.framed,
            (std::vector<std::string>{bytes({0, 0, 0, 2, 0x65, 1}), bytes({0, 0, 0, 1, 0x41})}));
  const Walked ab = walk(bytes({0, 0, 0, 1, 0x67, 0, 0, 1, 0x65}), VIDEO_FORMAT_ANNEXB, 4);
  EXPECT_EQ(ab.framed,
            (std::vector<std::string>{bytes({0, 0, 0, 1, 0x67}), bytes({0, 0, 1, 0x65})}));
}

// What the MPEG-TS packager asks before it puts the stream's parameter sets in front of a picture.
TEST(NalWalk, HoldsRandomAccess) {
  struct Case {
    const char* name;
    std::string data;
    videoformat form;
    codecId codec;
    bool want;
  };
  const Case cases[] = {
      {"h264 SEI then IDR", bytes({0, 0, 0, 1, 0x06, 0, 0, 0, 1, 0x65}), VIDEO_FORMAT_AVCC,
       CODEC_H264, true},
      {"h264 non-IDR", bytes({0, 0, 0, 1, 0x41}), VIDEO_FORMAT_AVCC, CODEC_H264, false},
      {"h264 Annex B IDR", bytes({0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x65, 0x88}), VIDEO_FORMAT_ANNEXB,
       CODEC_H264, true},
      {"h265 CRA", bytes({0, 0, 0, 2, 0x2A, 0x01}), VIDEO_FORMAT_AVCC, CODEC_H265, true},
      {"h265 RASL (type 5)", bytes({0, 0, 0, 2, 0x0A, 0x01}), VIDEO_FORMAT_AVCC, CODEC_H265, false},
      {"h265 IDR behind a cut prefix", bytes({0, 0, 0, 9, 0x26, 0x01}), VIDEO_FORMAT_AVCC,
       CODEC_H265, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(holds_random_access(u8(c.data), c.data.size(), c.form, 4, c.codec), c.want) << c.name;
}

}  // namespace
