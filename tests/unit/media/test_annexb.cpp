// The one conversion of a picture's NAL units into the Annex-B stream MPEG-TS carries: what is
// dropped, where the stream's parameter sets go and when a picture keeps its own, for H.264 and
// H.265, and what a payload cut or lying about its lengths gives.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "media/annexb.h"
#include "unit/media/codec_test_support.h"

// Named: the unit tests of a folder are built as one unit.
namespace annexb_test {

std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

using codec_test::avcc;

const std::string c4 = bytes({0, 0, 0, 1});
const std::string c3 = bytes({0, 0, 1});

// Annex B as the conversion writes it: a 4-byte start code in front of the first unit, 3 bytes
// in front of the others.
std::string annexb(std::initializer_list<std::string> units) {
  std::string s;
  for (const std::string& u : units) s += (s.empty() ? c4 : c3) + u;
  return s;
}

// H.264 units.
const std::string aud = bytes({0x09, 0xF0});
const std::string sps = bytes({0x67, 0x64, 0x00, 0x1F});
const std::string pps = bytes({0x68, 0xEE, 0x3C});
const std::string sei = bytes({0x06, 0x05, 0x01, 0x80});
const std::string idr = bytes({0x65, 0x88, 0x84, 0x00, 0x21});
const std::string slice = bytes({0x41, 0x9A, 0x02});
const std::string end_of_seq = bytes({0x0A});
// H.265 units (2-byte headers).
const std::string haud = bytes({0x46, 0x01, 0x50});
const std::string hvps = bytes({0x40, 0x01, 0x0C});
const std::string hsps = bytes({0x42, 0x01, 0x01});
const std::string hpps = bytes({0x44, 0x01, 0xC1});
const std::string hsei = bytes({0x4E, 0x01, 0x05});
const std::string idr_w_radl = bytes({0x26, 0x01, 0xAF});
const std::string idr_n_lp = bytes({0x28, 0x01, 0xAF});
const std::string cra = bytes({0x2A, 0x01, 0xAF});
const std::string bla = bytes({0x20, 0x01, 0xAF});
const std::string trail = bytes({0x02, 0x01, 0xD0});
const std::string rasl = bytes({0x0A, 0x01, 0xAF});

// The stream's sets, as its decoder configuration gives them (behind their start codes).
const std::string S = c4 + bytes({0x67, 0x42, 0x00, 0x1E});
const std::string P = c4 + bytes({0x68, 0xCE});
const std::string HV = c4 + bytes({0x40, 0x01, 0x0D});
const std::string HS = c4 + bytes({0x42, 0x01, 0x02});
const std::string HP = c4 + bytes({0x44, 0x01, 0xC2});

// `unit` n times, as length-prefixed (prefix 4) or as the conversion writes it after a first unit.
std::string repeated(const std::string& unit, int n, bool prefixed) {
  std::string s;
  for (int i = 0; i < n; ++i) s += prefixed ? avcc(4, {unit}) : c3 + unit;
  return s;
}

TEST(NalUnitsToAnnexb, Table) {
  struct Row {
    const char* name;
    codecId codec;
    videoformat form;
    int length_size;
    std::string payload;
    std::string want;
    size_t units;
    bool whole, sets_put;
    uint8_t unusual;
  };
  const Row rows[] = {
      // ---- H.264
      {"IDR without sets in band: the stream's ahead of its SEI, AUD dropped", CODEC_H264,
       VIDEO_FORMAT_AVCC, 4, avcc(4, {aud, sei, idr}), S + P + annexb({sei, idr}), 2, true, true,
       0},
      {"IDR behind its own SPS and PPS keeps them", CODEC_H264, VIDEO_FORMAT_AVCC, 4,
       avcc(4, {aud, sps, pps, sei, idr}), annexb({sps, pps, sei, idr}), 4, true, false, 0},
      {"own sets sent after the SEI go ahead of it", CODEC_H264, VIDEO_FORMAT_AVCC, 4,
       avcc(4, {sei, sps, pps, idr}), c4 + sps + c3 + pps + c4 + sei + c3 + idr, 4, true, false, 0},
      {"an SPS alone in band is dropped for the stream's", CODEC_H264, VIDEO_FORMAT_AVCC, 4,
       avcc(4, {sps, idr}), S + P + annexb({idr}), 1, true, true, 0},
      {"an SPS alone ahead of an SEI: the SEI stays first, on 4 bytes", CODEC_H264,
       VIDEO_FORMAT_AVCC, 4, avcc(4, {sei, sps, slice}), annexb({sei, slice}), 2, true, false, 0},
      {"non-IDR picture: no sets", CODEC_H264, VIDEO_FORMAT_AVCC, 4, avcc(4, {aud, slice}),
       annexb({slice}), 1, true, false, 0},
      {"non-IDR picture behind new sets keeps them", CODEC_H264, VIDEO_FORMAT_AVCC, 4,
       avcc(4, {sps, pps, slice}), annexb({sps, pps, slice}), 3, true, false, 0},
      {"an IDR of two slices gets the sets once", CODEC_H264, VIDEO_FORMAT_AVCC, 4,
       avcc(4, {idr, idr}), S + P + annexb({idr, idr}), 2, true, true, 0},
      {"SEI alone", CODEC_H264, VIDEO_FORMAT_AVCC, 4, avcc(4, {sei}), annexb({sei}), 1, true, false,
       0},
      {"end of sequence kept and told", CODEC_H264, VIDEO_FORMAT_AVCC, 4,
       avcc(4, {slice, end_of_seq}), annexb({slice, end_of_seq}), 2, true, false, 10},
      {"2-byte lengths", CODEC_H264, VIDEO_FORMAT_AVCC, 2, avcc(2, {idr}), S + P + annexb({idr}), 1,
       true, true, 0},
      {"1-byte lengths", CODEC_H264, VIDEO_FORMAT_AVCC, 1, avcc(1, {slice, sei}),
       annexb({slice, sei}), 2, true, false, 0},
      {"Annex-B input with mixed start codes: in-band SPS and AUD dropped", CODEC_H264,
       VIDEO_FORMAT_ANNEXB, 0, c4 + aud + c4 + sps + c3 + sei + c3 + idr,
       S + P + annexb({sei, idr}), 2, true, true, 0},
      {"Annex-B input behind its own sets keeps them", CODEC_H264, VIDEO_FORMAT_ANNEXB, 0,
       c3 + sps + c3 + pps + c4 + idr, annexb({sps, pps, idr}), 3, true, false, 0},
      // ---- H.265
      {"H.265 IDR_W_RADL without sets: VPS, SPS, PPS ahead of its SEI", CODEC_H265,
       VIDEO_FORMAT_AVCC, 4, avcc(4, {haud, hsei, idr_w_radl}),
       HV + HS + HP + annexb({hsei, idr_w_radl}), 2, true, true, 0},
      {"H.265 IDR_N_LP behind its own VPS, SPS, PPS keeps them", CODEC_H265, VIDEO_FORMAT_AVCC, 4,
       avcc(4, {hvps, hsps, hpps, idr_n_lp}), annexb({hvps, hsps, hpps, idr_n_lp}), 4, true, false,
       0},
      {"H.265 SPS and PPS without a VPS are not whole", CODEC_H265, VIDEO_FORMAT_AVCC, 4,
       avcc(4, {hsps, hpps, idr_w_radl}), HV + HS + HP + annexb({idr_w_radl}), 1, true, true, 0},
      {"H.265 CRA gets the sets", CODEC_H265, VIDEO_FORMAT_AVCC, 4, avcc(4, {cra}),
       HV + HS + HP + annexb({cra}), 1, true, true, 0},
      {"H.265 BLA gets the sets", CODEC_H265, VIDEO_FORMAT_AVCC, 4, avcc(4, {bla}),
       HV + HS + HP + annexb({bla}), 1, true, true, 0},
      {"H.265 trailing picture: a VPS alone dropped, no sets", CODEC_H265, VIDEO_FORMAT_AVCC, 4,
       avcc(4, {hvps, trail}), annexb({trail}), 1, true, false, 0},
      {"H.265 RASL (type 5) is no IDR", CODEC_H265, VIDEO_FORMAT_AVCC, 4, avcc(4, {rasl}),
       annexb({rasl}), 1, true, false, 0},
      {"H.265 Annex-B input", CODEC_H265, VIDEO_FORMAT_ANNEXB, 0,
       c4 + haud + c4 + hsei + c3 + cra + c3 + rasl, HV + HS + HP + annexb({hsei, cra, rasl}), 3,
       true, true, 0},
      // Each set gathered ahead of the SEI moves it: past 64, the rest are dropped.
      {"past 64 sets in band, the rest are dropped", CODEC_H264, VIDEO_FORMAT_AVCC, 4,
       avcc(4, {sps, sei}) + repeated(pps, 70, true) + avcc(4, {idr}),
       annexb({sps}) + repeated(pps, 63, false) + c3 + sei + c3 + idr, 66, true, false, 0},
      // ---- payloads that are cut or lie
      {"a cut length prefix ends the walk", CODEC_H264, VIDEO_FORMAT_AVCC, 4,
       avcc(4, {slice}) + bytes({0, 0}), annexb({slice}), 1, false, false, 0},
      {"zero-length units are skipped", CODEC_H264, VIDEO_FORMAT_AVCC, 4,
       avcc(4, {"", slice, "", sei}), annexb({slice, sei}), 2, true, false, 0},
      {"a length past the end stops the walk, what came before stays", CODEC_H264,
       VIDEO_FORMAT_AVCC, 4, avcc(4, {slice}) + bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x65}),
       annexb({slice}), 1, false, false, 0},
      {"a first length past the end: nothing", CODEC_H264, VIDEO_FORMAT_AVCC, 4,
       bytes({0, 0, 0, 9, 0x65, 0x88}), "", 0, false, false, 0},
      {"a length size out of range: nothing", CODEC_H264, VIDEO_FORMAT_AVCC, 5, avcc(4, {slice}),
       "", 0, false, false, 0},
      {"Annex-B input without a start code: nothing", CODEC_H264, VIDEO_FORMAT_ANNEXB, 0, slice, "",
       0, false, false, 0},
      {"empty payload", CODEC_H264, VIDEO_FORMAT_AVCC, 4, "", "", 0, true, false, 0},
      {"unknown framing", CODEC_H264, VIDEO_FORMAT_UNKNOWN, 4, avcc(4, {slice}), "", 0, false,
       false, 0},
  };
  // What the caller wrote before (the muxer's delimiter) stays in front of everything.
  const std::string before = bytes({0, 0, 0, 1, 0x09, 0xF0});
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Exactly the payload's bytes on the heap: a read past them is a sanitizer's error.
    const std::vector<uint8_t> data(r.payload.begin(), r.payload.end());
    const AnnexbParameterSets sets =
        r.codec == CODEC_H265 ? AnnexbParameterSets{HV, HS, HP} : AnnexbParameterSets{"", S, P};
    std::string out = before;
    const AnnexbWritten w =
        nal_units_to_annexb(data.data(), data.size(), r.form, r.length_size, r.codec, sets, out);
    EXPECT_EQ(out, before + r.want);
    EXPECT_EQ(w.units, r.units);
    EXPECT_EQ(w.whole, r.whole);
    EXPECT_EQ(w.sets_put, r.sets_put);
    EXPECT_EQ(w.unusual, r.unusual);
  }
}

}  // namespace annexb_test
