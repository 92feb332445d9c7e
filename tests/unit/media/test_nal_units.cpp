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
    bool idr, random_access, parameter_set, vcl;
  };
  const Case cases[] = {
      {"h264 non-IDR slice", CODEC_H264, 0x41, 1, false, false, false, true},
      {"h264 IDR slice", CODEC_H264, 0x65, 5, true, true, false, true},
      {"h264 SEI", CODEC_H264, 0x06, 6, false, false, false, false},
      {"h264 SPS", CODEC_H264, 0x67, 7, false, false, true, false},
      {"h264 PPS", CODEC_H264, 0x68, 8, false, false, true, false},
      {"h264 AUD", CODEC_H264, 0x09, 9, false, false, false, false},
      {"h265 TRAIL_R", CODEC_H265, 0x02, 1, false, false, false, true},
      // Type 5 of H.265 is a RASL picture: it needs the pictures before it, it is no IDR.
      {"h265 RASL_R (type 5)", CODEC_H265, 0x0A, 5, false, false, false, true},
      {"h265 BLA_W_LP", CODEC_H265, 0x20, 16, false, true, false, true},
      {"h265 IDR_W_RADL", CODEC_H265, 0x26, 19, true, true, false, true},
      {"h265 IDR_N_LP", CODEC_H265, 0x28, 20, true, true, false, true},
      {"h265 CRA", CODEC_H265, 0x2A, 21, false, true, false, true},
      {"h265 reserved IRAP 22", CODEC_H265, 0x2C, 22, false, false, false, true},
      {"h265 VPS", CODEC_H265, 0x40, 32, false, false, true, false},
      {"h265 SPS", CODEC_H265, 0x42, 33, false, false, true, false},
      {"h265 PPS", CODEC_H265, 0x44, 34, false, false, true, false},
      {"h265 AUD", CODEC_H265, 0x46, 35, false, false, false, false},
      {"h265 prefix SEI", CODEC_H265, 0x4E, 39, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nal_type(c.codec, c.header), c.type);
    EXPECT_EQ(nal_idr(c.codec, c.type), c.idr);
    EXPECT_EQ(nal_random_access(c.codec, c.type), c.random_access);
    EXPECT_EQ(nal_parameter_set(c.codec, c.type), c.parameter_set);
    EXPECT_EQ(nal_vcl(c.codec, c.type), c.vcl);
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

// A unit of `n` bytes: an IDR slice header (forbidden bit clear) and filler.
std::string unit_of(size_t n) { return std::string(1, '\x65') + std::string(n - 1, '\x11'); }

// The unit behind a big-endian prefix of `size` bytes.
std::string prefixed_unit(size_t n, int size) {
  std::string out;
  for (int i = size - 1; i >= 0; --i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
  return out + unit_of(n);
}

// How a payload's framing is decided, and what the one walk then yields in the framing it is
// walked as (the decided one unless a row says otherwise). A 4-byte length of 256 to 511 is
// written 00 00 01 xx and a 3-byte one of 1 to 255 00 00 xx: both begin like a start code, and
// must still be read as the prefixes they are when the prefixes walk the payload exactly.
TEST(NalFraming, DecidedAndWalked) {
  constexpr videoformat kAvcc = VIDEO_FORMAT_AVCC, kAnnexB = VIDEO_FORMAT_ANNEXB,
                        kUnknown = VIDEO_FORMAT_UNKNOWN;
  struct Case {
    const char* name;
    std::string data;
    int length_size;
    videoformat decided;
    std::vector<std::string> units;
    videoformat walked_as = kUnknown;  // kUnknown: as decided
  };
  const Case cases[] = {
      {"4-byte prefix, 2-byte unit",
       bytes({0, 0, 0, 2, 0x65, 0x88}),
       4,
       kAvcc,
       {bytes({0x65, 0x88})}},
      {"4-byte prefix, 256-byte unit", prefixed_unit(256, 4), 4, kAvcc, {unit_of(256)}},
      {"4-byte prefix, 300-byte unit", prefixed_unit(300, 4), 4, kAvcc, {unit_of(300)}},
      {"4-byte prefix, 511-byte unit", prefixed_unit(511, 4), 4, kAvcc, {unit_of(511)}},
      {"two units of 256 and 300",
       prefixed_unit(256, 4) + prefixed_unit(300, 4),
       4,
       kAvcc,
       {unit_of(256), unit_of(300)}},
      {"3-byte prefix, 1-byte unit", prefixed_unit(1, 3), 3, kAvcc, {unit_of(1)}},
      {"2-byte prefix, 511-byte unit", prefixed_unit(511, 2), 2, kAvcc, {unit_of(511)}},
      {"2-byte prefixes",
       bytes({0, 2, 0x67, 1, 0, 1, 0x68}),
       2,
       kAvcc,
       {bytes({0x67, 1}), bytes({0x68})}},
      {"1-byte prefixes",
       bytes({1, 0x65, 2, 0x41, 7}),
       1,
       kAvcc,
       {bytes({0x65}), bytes({0x41, 7})}},
      {"Annex-B, 4-byte start code",
       bytes({0, 0, 0, 1, 0x65, 0x88}),
       4,
       kAnnexB,
       {bytes({0x65, 0x88})}},
      {"Annex-B, 3-byte start code",
       bytes({0, 0, 1, 0x65, 0x88, 0x84}),
       4,
       kAnnexB,
       {bytes({0x65, 0x88, 0x84})}},
      {"Annex-B, two units",
       bytes({0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x65, 0x88}),
       4,
       kAnnexB,
       {bytes({0x67, 0x42}), bytes({0x65, 0x88})}},
      {"Annex-B, 3- and 4-byte start codes",
       bytes({0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3, 0, 0, 0, 1, 0x65, 4}),
       4,
       kAnnexB,
       {bytes({0x67, 1, 2}), bytes({0x68, 3}), bytes({0x65, 4})}},
      // 00 00 01 then 0x2C: as a 4-byte prefix it would claim 300 bytes where 2 follow.
      {"Annex-B that looks like a 300-byte prefix",
       bytes({0, 0, 1, 0x2C, 0x65, 0x88}),
       4,
       kAnnexB,
       {bytes({0x2C, 0x65, 0x88})}},
      {"unit with the forbidden bit", bytes({0, 0, 0, 1, 0x85}), 4, kAnnexB, {bytes({0x85})}},
      {"prefix past the end, no start code", bytes({0, 0, 0, 9, 0x65}), 4, kUnknown, {}},
      {"empty unit", bytes({0, 0, 0, 0, 0x20}), 4, kUnknown, {}},
      {"empty payload", "", 4, kUnknown, {}},
      {"bad length size", bytes({2, 0x65, 0x88}), 0, kUnknown, {}},
      // Walked as length-prefixed whatever the decision: where the walk skips and where it stops.
      {"an empty unit is skipped, an overrunning one ends the walk",
       bytes({0, 0, 0, 2, 0x09, 0xF0, 0, 0, 0, 0, 0, 0, 0, 3, 0x65, 1, 2, 0, 0, 0, 9, 0x41}),
       4,
       kUnknown,
       {bytes({0x09, 0xF0}), bytes({0x65, 1, 2})},
       kAvcc},
      {"a prefix with nothing behind it ends the walk",
       bytes({0, 1, 0x65, 0}),
       2,
       kUnknown,
       {bytes({0x65})},
       kAvcc},
      {"walked with a bad length size", bytes({0, 2, 0x67, 1}), 5, kUnknown, {}, kAvcc},
      {"walked as Annex-B, not at a start code",
       bytes({7, 0, 0, 1, 0x65}),
       4,
       kUnknown,
       {},
       kAnnexB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nal_framing(u8(c.data), c.data.size(), c.length_size), c.decided);
    const Walked w = walk(c.data, c.walked_as == kUnknown ? c.decided : c.walked_as, c.length_size);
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

// An Annex-B picture as the length-prefixed sample its decoder record describes (DASH rewrites
// the pictures of encoders that send Annex-B in FLV): every unit once, behind its length, start
// codes and the zeros in front of the next start code gone.
TEST(NalWalk, AnnexBRewrittenLengthPrefixed) {
  struct Case {
    const char* name;
    std::string data;
    int length_size;
    bool ok;
    std::string sample;
  };
  const std::string sps = bytes({0x67, 0x42}), idr = bytes({0x65, 0x88, 0x84});
  const Case cases[] = {
      {"4-byte start codes", bytes({0, 0, 0, 1}) + sps + bytes({0, 0, 0, 1}) + idr, 4, true,
       bytes({0, 0, 0, 2}) + sps + bytes({0, 0, 0, 3}) + idr},
      {"3-byte start codes", bytes({0, 0, 1}) + sps + bytes({0, 0, 1}) + idr, 4, true,
       bytes({0, 0, 0, 2}) + sps + bytes({0, 0, 0, 3}) + idr},
      {"mixed, 2-byte lengths", bytes({0, 0, 1}) + sps + bytes({0, 0, 0, 1}) + idr, 2, true,
       bytes({0, 2}) + sps + bytes({0, 3}) + idr},
      {"trailing zeros belong to no unit", bytes({0, 0, 0, 1}) + idr + bytes({0, 0, 0}), 4, true,
       bytes({0, 0, 0, 3}) + idr},
      {"empty unit skipped", bytes({0, 0, 1, 0, 0, 1}) + idr, 1, true, bytes({3}) + idr},
      {"no start code", idr + idr, 4, false, ""},
      {"start code only", bytes({0, 0, 0, 1}), 4, false, ""},
      {"unit too long for a 1-byte length", bytes({0, 0, 1}) + std::string(256, '\x65'), 1, false,
       ""},
      {"length size out of range", bytes({0, 0, 1}) + idr, 0, false, ""},
      {"length size out of range", bytes({0, 0, 1}) + idr, 5, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "left over";
    EXPECT_EQ(annexb_to_length_prefixed(u8(c.data), c.data.size(), c.length_size, out), c.ok);
    if (c.ok) {
      EXPECT_EQ(out, c.sample);
    }
  }
}
