#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <tuple>
#include <vector>
#include <string>

#include "codec_test_support.h"
#include "media/decoder_config.h"
#include "media/hevc_record.h"

// Named so that its helpers keep their names in a unity build of this folder.
namespace hevc_record_test {

namespace {

using codec_test::BitWriter;
using codec_test::bytes;
using codec_test::hex;
using Record = HEVCDecoderConfigurationRecord;

void add_array(Record& r, int type, const std::vector<std::string>& units, int completeness = 0) {
  auto& a = r.arrays[r.num_of_arrays++];
  a.array_completeness = static_cast<uint8_t>(completeness);
  a.nal_unit_type = static_cast<uint8_t>(type);
  a.num_nalus = static_cast<uint16_t>(units.size());
  a.nalus = units;
}

// The hvcC box payload of an MP4 file (ffmpeg's own record for the stream).
std::string mp4_hvcc(const std::string& mp4) {
  size_t at = mp4.find("hvcC");
  if (at == std::string::npos || at < 4) return {};
  const uint8_t* p = reinterpret_cast<const uint8_t*>(mp4.data()) + at - 4;
  size_t size = (size_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
  if (size < 8 || at + size - 4 > mp4.size()) return {};
  return mp4.substr(at + 4, size - 8);
}

struct ParameterSets {
  std::string vps, sps, pps, reference_hvcc;
};

// VPS, SPS and PPS of a short x265 clip, with the hvcC ffmpeg's MP4 writer made for it.
const ParameterSets& x265_sets() {
  static ParameterSets sets = [] {
    ParameterSets s;
    s.reference_hvcc = mp4_hvcc(codec_test::ffmpeg_outputs(
        {{"-f lavfi -i testsrc=size=320x240:rate=25",
          "-frames:v 1 -c:v libx265 -x265-params log-level=error -f mp4"}})[0]);
    Record r;
    if (s.reference_hvcc.empty() ||
        hvcc_decoder(&r, reinterpret_cast<const uint8_t*>(s.reference_hvcc.data()),
                     s.reference_hvcc.size()) < 0)
      return s;
    for (int i = 0; i < r.num_of_arrays; ++i) {
      if (r.arrays[i].nalus.empty()) continue;
      if (r.arrays[i].nal_unit_type == 32) s.vps = r.arrays[i].nalus[0];
      if (r.arrays[i].nal_unit_type == 33) s.sps = r.arrays[i].nalus[0];
      if (r.arrays[i].nal_unit_type == 34) s.pps = r.arrays[i].nalus[0];
    }
    return s;
  }();
  return sets;
}

std::string build_hvcc(const ParameterSets& s, Record* out = nullptr) {
  Record r;
  hvcc_init(&r);
  EXPECT_EQ(hvcc_parse_vps(s.vps, &r), 0);
  EXPECT_EQ(hvcc_parse_sps(s.sps, &r), 0);
  EXPECT_EQ(hvcc_parse_pps(s.pps, &r), 0);
  add_array(r, 32, {s.vps});
  add_array(r, 33, {s.sps});
  add_array(r, 34, {s.pps});
  std::string hvcc;
  EXPECT_EQ(hvcc_encoder(&r, hvcc), 0);
  if (out) *out = r;
  return hvcc;
}

TEST(HevcRecord, BuiltFromRealParameterSetsMatchesFfmpeg) {
  if (!codec_test::ffmpeg_has_encoder("libx265")) GTEST_SKIP() << "no libx265 encoder";
  const ParameterSets& s = x265_sets();
  ASSERT_FALSE(s.vps.empty() || s.sps.empty() || s.pps.empty()) << "no parameter sets in the clip";

  Record r;
  std::string hvcc = build_hvcc(s, &r);
  EXPECT_EQ(r.width, 320);
  EXPECT_EQ(r.height, 240);
  EXPECT_EQ(r.fps, 25);
  // Profile, tier, level, constraint flags, chroma, bit depths, layers: every field our parsers
  // derive agrees with the record ffmpeg derives from the same units.
  EXPECT_EQ(hex(hvcc.substr(0, 22)), hex(s.reference_hvcc.substr(0, 22)));
  EXPECT_EQ(hvcc[22], 3);
  EXPECT_EQ(hvcc.substr(23), bytes({0x20, 0, 1, 0, int(s.vps.size())}) + s.vps +
                                 bytes({0x21, 0, 1, 0, int(s.sps.size())}) + s.sps +
                                 bytes({0x22, 0, 1, 0, int(s.pps.size())}) + s.pps);

  // And back out of an FLV sequence header, with the picture size the packagers need.
  std::string tag = bytes({0x1C, 0, 0, 0, 0}) + hvcc;
  Record back;
  std::string vps, sps, pps;
  EXPECT_EQ(get_vps_sps_pps(tag, back, vps, sps, pps), 0);
  EXPECT_EQ(std::make_tuple(vps, sps, pps), std::make_tuple(s.vps, s.sps, s.pps));
  EXPECT_EQ(back.length_size_minus_one, 3);
  EXPECT_EQ(std::make_tuple(back.width, back.height, back.fps), std::make_tuple(320, 240, 25));
}

// The record the RTP ingest writes for an H.265 publisher: from its VPS, SPS and PPS alone it
// says what ffmpeg's record of the same stream says, and reads back to the same sets.
TEST(HevcRecord, WrittenFromParameterSetsRoundTrips) {
  if (!codec_test::ffmpeg_has_encoder("libx265")) GTEST_SKIP() << "no libx265 encoder";
  const ParameterSets& s = x265_sets();
  ASSERT_FALSE(s.vps.empty() || s.sps.empty() || s.pps.empty()) << "no parameter sets in the clip";
  std::string hvcc = "x";
  ASSERT_TRUE(write_hevc_record(s.vps, s.sps, s.pps, hvcc));
  ASSERT_EQ(hvcc[0], 'x');
  hvcc.erase(0, 1);
  EXPECT_EQ(hvcc, build_hvcc(s));
  EXPECT_EQ(hex(hvcc.substr(0, 22)), hex(s.reference_hvcc.substr(0, 22)));

  Record back;
  ASSERT_EQ(hvcc_decoder(&back, reinterpret_cast<const uint8_t*>(hvcc.data()), hvcc.size()),
            static_cast<int>(hvcc.size()));
  ASSERT_EQ(back.num_of_arrays, 3);
  const std::string* sets[3] = {&s.vps, &s.sps, &s.pps};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(back.arrays[i].nal_unit_type, 32 + i);
    ASSERT_EQ(back.arrays[i].nalus.size(), 1u);
    EXPECT_EQ(back.arrays[i].nalus[0], *sets[i]);
  }
  EXPECT_EQ(back.length_size_minus_one, 3);

  // A missing or oversized set gives no record and leaves the output as it was.
  const std::string big(0x10000, 'a');
  const std::vector<std::vector<std::string>> bad = {
      {"", s.sps, s.pps}, {s.vps, "", s.pps}, {s.vps, s.sps, ""}, {s.vps, big, s.pps}};
  for (const auto& b : bad) {
    std::string out = "x";
    EXPECT_FALSE(write_hevc_record(b[0], b[1], b[2], out));
    EXPECT_EQ(out, "x");
  }
}

// The hub reads an H.265 stream's sequence header once for every output: its parameter sets,
// NAL length size and picture size come out of the record a real encoder made.
TEST(HevcRecord, DecoderConfigOfARealSequenceHeader) {
  if (!codec_test::ffmpeg_has_encoder("libx265")) GTEST_SKIP() << "no libx265 encoder";
  const ParameterSets& s = x265_sets();
  ASSERT_FALSE(s.reference_hvcc.empty());
  const std::string body = bytes({0x1C, 0, 0, 0, 0}) + s.reference_hvcc;
  const VideoDecoderConfig v = read_video_config(body, 12, 12);
  EXPECT_TRUE(v.h265);
  EXPECT_EQ(v.codec(), CODEC_H265);
  EXPECT_EQ(v.read_error, 0);
  EXPECT_EQ(v.vps, s.vps);
  EXPECT_EQ(v.sps, s.sps);
  EXPECT_EQ(v.pps, s.pps);
  EXPECT_EQ(v.nal_length_size, 4);
  EXPECT_EQ(v.width, 320);
  EXPECT_EQ(v.height, 240);
  EXPECT_EQ(std::string(v.record(), v.record_size()), s.reference_hvcc);
}

TEST(HevcRecord, EncoderLayoutAndLimits) {
  Record r;
  hvcc_init(&r);
  r.general_profile_idc = 1;
  r.general_profile_compatibility_flags = 0x60000000;
  r.general_constraint_indicator_flags = 0x900000000000ull;
  r.general_level_idc = 120;
  r.min_spatial_segmentation_idc = 0;
  r.parallelism_type = 1;
  r.chroma_format = 1;
  r.num_temporal_layers = 1;
  r.temporal_id_nested = 1;
  add_array(r, 32, {bytes({0x40, 1})});
  add_array(r, 33, {bytes({0x42, 1, 7})});
  add_array(r, 34, {bytes({0x44, 1})});
  std::string out;
  ASSERT_EQ(hvcc_encoder(&r, out), 0);
  EXPECT_EQ(hex(out),
            hex(bytes({1,    1,    0x60, 0,    0, 0,    0x90, 0, 0,    0, 0, 0, 0x78, 0xF0, 0,
                       0xFC, 0xFD, 0xF8, 0xF8, 0, 0,    0x0F, 3, 0x20, 0, 1, 0, 2,    0x40, 1,
                       0x21, 0,    1,    0,    3, 0x42, 1,    7, 0x22, 0, 1, 0, 2,    0x44, 1})));

  // Untouched defaults: no VUI restriction means min_spatial 0 and parallelism 0 on the wire.
  Record d;
  hvcc_init(&d);
  d.parallelism_type = 2;
  add_array(d, 32, {"v"});
  add_array(d, 33, {"s"});
  add_array(d, 34, {"p"});
  std::string dout;
  ASSERT_EQ(hvcc_encoder(&d, dout), 0);
  EXPECT_EQ(hex(dout.substr(13, 3)), "F0 00 FC");

  struct Bad {
    const char* name;
    std::function<void(Record&)> make;
  };
  const Bad bad[] = {
      {"no PPS",
       [](Record& x) {
         add_array(x, 32, {"v"});
         add_array(x, 33, {"s"});
       }},
      {"empty PPS array",
       [](Record& x) {
         add_array(x, 32, {"v"});
         add_array(x, 33, {"s"});
         add_array(x, 34, {});
       }},
      {"17 VPS",
       [](Record& x) {
         add_array(x, 32, std::vector<std::string>(17, "v"));
         add_array(x, 33, {"s"});
         add_array(x, 34, {"p"});
       }},
      {"unit over 65535 bytes",
       [](Record& x) {
         add_array(x, 32, {"v"});
         add_array(x, 33, {std::string(0x10000, 's')});
         add_array(x, 34, {"p"});
       }},
  };
  for (const auto& b : bad) {
    Record x;
    hvcc_init(&x);
    b.make(x);
    std::string o = "keep";
    EXPECT_EQ(hvcc_encoder(&x, o), -1) << b.name;
    EXPECT_EQ(o, "keep") << b.name;
  }
}

TEST(HevcRecord, ProfileMergeOrder) {
  HVCCProfileTierLevel main0, high1;
  main0.tier_flag = 0;
  main0.level_idc = 153;
  main0.profile_idc = 1;
  main0.profile_compatibility_flags = 0x60000000;
  high1.tier_flag = 1;
  high1.level_idc = 120;
  high1.profile_idc = 2;
  high1.profile_compatibility_flags = 0x20000000;
  Record a, b;
  hvcc_init(&a);
  hvcc_init(&b);
  hvcc_update_ptl(&a, &main0);
  hvcc_update_ptl(&a, &high1);
  hvcc_update_ptl(&b, &high1);
  hvcc_update_ptl(&b, &main0);
  EXPECT_EQ(std::make_tuple(a.general_tier_flag, a.general_level_idc), std::make_tuple(1, 120));
  EXPECT_EQ(std::make_tuple(b.general_tier_flag, b.general_level_idc), std::make_tuple(1, 153));
  EXPECT_EQ(a.general_profile_idc, 2);
  EXPECT_EQ(a.general_profile_compatibility_flags, 0x20000000u);
  EXPECT_EQ(a.general_constraint_indicator_flags, 0u);
}

std::string record_bytes(const std::vector<std::pair<int, std::vector<std::string>>>& arrays) {
  std::string s = bytes({1,
                         1,
                         0x60,
                         0,
                         0,
                         0,
                         0x90,
                         0,
                         0,
                         0,
                         0,
                         0,
                         0x78,
                         0xF0,
                         0,
                         0xFC,
                         0xFD,
                         0xF8,
                         0xF8,
                         0,
                         0,
                         0x0F,
                         int(arrays.size())});
  for (const auto& a : arrays) {
    s += bytes({a.first, 0, int(a.second.size())});
    for (const auto& u : a.second) s += bytes({0, int(u.size())}) + u;
  }
  return s;
}

TEST(HevcRecord, DecoderAndParameterSetExtraction) {
  const std::string two_sps = record_bytes({{0x21, {"ab", "cde"}}});
  Record r;
  EXPECT_EQ(hvcc_decoder(&r, reinterpret_cast<const uint8_t*>(two_sps.data()), 22), -1);
  ASSERT_EQ(hvcc_decoder(&r, reinterpret_cast<const uint8_t*>(two_sps.data()), two_sps.size()),
            int(two_sps.size()));
  EXPECT_EQ(r.num_of_arrays, 1);
  EXPECT_EQ(r.arrays[0].nal_unit_type, 33);
  EXPECT_EQ(r.arrays[0].num_nalus, 2);
  EXPECT_EQ(r.arrays[0].nalus, (std::vector<std::string>{"ab", "cde"}));
  EXPECT_EQ(r.general_level_idc, 120);
  EXPECT_EQ(r.length_size_minus_one, 3);

  // Every cut of a record fails and keeps only whole arrays.
  const std::string three = record_bytes({{0x20, {"v"}}, {0x21, {"s1", "s2"}}, {0x22, {"p"}}});
  for (size_t n = 23; n < three.size(); ++n) {
    Record t;
    EXPECT_EQ(hvcc_decoder(&t, reinterpret_cast<const uint8_t*>(three.data()), n), -1) << n;
    EXPECT_LE(t.num_of_arrays, 2);
  }
  std::string wrong_version = three;
  wrong_version[0] = 2;
  EXPECT_EQ(hvcc_decoder(&r, reinterpret_cast<const uint8_t*>(wrong_version.data()), three.size()),
            -1);
  std::vector<std::pair<int, std::vector<std::string>>> many(65, {0x27, {}});
  std::string too_many = record_bytes(many);
  EXPECT_EQ(hvcc_decoder(&r, reinterpret_cast<const uint8_t*>(too_many.data()), too_many.size()),
            -1);

  // Two PPS arrays: the later one wins; an absent type keeps the caller's text; an empty unit
  // is passed over.
  std::string tag = bytes({0x1C, 0, 0, 0, 0}) +
                    record_bytes({{0x21, {"", "sps"}}, {0x22, {"pps1"}}, {0xA2, {"pps2", "x"}}});
  Record g;
  std::string vps = "old vps", sps, pps;
  EXPECT_EQ(get_vps_sps_pps(tag, g, vps, sps, pps), 0);
  EXPECT_EQ(std::make_tuple(vps, sps, pps), std::make_tuple("old vps", "sps", "pps2"));
}

// A hand-made SPS that walks the rarer syntax: two sub-layers, scaling lists, PCM, an inter-
// predicted reference picture set, long-term pictures, and VUI with HRD whose first sub-layer has
// fixed_pic_rate_general_flag set. If any of it is misread, the restriction after it is wrong.
std::string synthetic_hevc_sps(uint32_t short_term_sets = 2) {
  BitWriter w;
  w.u(16, 0x4201);
  w.u(4, 0);
  w.u(3, 1);  // two sub-layers
  w.u(1, 1);
  w.u(2, 0);
  w.u(1, 0);
  w.u(5, 1);
  w.u(32, 0x60000000);
  w.u(32, 0x90000000);
  w.u(16, 0);
  w.u(8, 93);
  w.u(1, 0);   // sub_layer_profile_present_flag[0]
  w.u(1, 1);   // sub_layer_level_present_flag[0]
  w.u(14, 0);  // reserved for sub-layers 1..7
  w.u(8, 90);  // sub_layer_level_idc[0]
  w.ue(0);     // sps id
  w.ue(1);     // 4:2:0
  w.ue(330);
  w.ue(250);
  w.u(1, 1);  // conformance window: not applied
  w.ue(0);
  w.ue(5);
  w.ue(0);
  w.ue(5);
  w.ue(0);
  w.ue(0);
  w.ue(4);  // log2_max_pic_order_cnt_lsb_minus4
  w.u(1, 1);
  for (int i = 0; i < 2 * 3; ++i) w.ue(i);
  for (int v : {0, 1, 0, 2, 0, 0}) w.ue(v);
  w.u(1, 1);  // scaling_list_enabled
  w.u(1, 1);  // data present
  for (int size_id = 0; size_id < 4; ++size_id)
    for (int m = 0; m < 6; m += size_id == 3 ? 3 : 1) {
      bool explicit_list = size_id == 3 && m == 0;
      w.u(1, explicit_list);
      if (!explicit_list) {
        w.ue(0);
      } else {
        w.ue(3);  // dc (se)
        for (int i = 0; i < 64; ++i) w.ue(i % 3);
      }
    }
  w.u(2, 0);
  w.u(1, 1);  // PCM
  w.u(8, 0x77);
  w.ue(0);
  w.ue(1);
  w.u(1, 0);
  w.ue(short_term_sets);
  if (short_term_sets > 64) return w.finish();
  w.ue(2);  // set 0: two negative, one positive
  w.ue(1);
  for (int i = 0; i < 3; ++i) {
    w.ue(i);
    w.u(1, 1);
  }
  w.u(1, 1);  // set 1 predicted from set 0: four entries
  w.u(1, 0);
  w.ue(0);
  for (int j = 0; j < 4; ++j) {
    w.u(1, j % 2);
    if (!(j % 2)) w.u(1, 1);
  }
  w.u(1, 1);  // long-term pictures
  w.ue(2);
  for (int i = 0; i < 2; ++i) w.u(9, 0x1FF);
  w.u(2, 3);
  w.u(1, 1);  // VUI
  w.u(1, 1);
  w.u(8, 255);  // extended SAR
  w.u(32, 0x00010001);
  w.u(1, 0);
  w.u(1, 1);  // video signal type with colour description
  w.u(4, 5);
  w.u(1, 1);
  w.u(24, 0x010101);
  w.u(1, 0);
  w.u(3, 0);
  w.u(1, 0);
  w.u(1, 1);  // timing
  w.u(32, 1);
  w.u(32, 50);
  w.u(1, 0);
  w.u(1, 1);  // HRD
  w.u(1, 1);  // nal
  w.u(1, 0);  // vcl
  w.u(1, 0);  // no sub-picture params
  w.u(8, 0);
  w.u(15, 0);
  w.u(1, 1);  // sub-layer 0: fixed_pic_rate_general_flag
  w.ue(0);    //   elemental_duration_in_tc_minus1 (no low_delay flag follows)
  w.ue(1);    //   cpb_cnt_minus1
  for (int i = 0; i < 2; ++i) {
    w.ue(1000);
    w.ue(2000);
    w.u(1, 0);
  }
  w.u(1, 0);  // sub-layer 1: not fixed in general
  w.u(1, 0);  //   nor within the CVS
  w.u(1, 0);  //   low_delay_hrd_flag
  w.ue(0);
  w.ue(7);
  w.ue(7);
  w.u(1, 1);
  w.u(1, 1);  // bitstream restriction
  w.u(3, 0);
  w.ue(5);  // min_spatial_segmentation_idc
  for (int i = 0; i < 4; ++i) w.ue(1);
  return w.finish();
}

TEST(HevcRecord, HandMadeSpsAndItsBounds) {
  Record r;
  hvcc_init(&r);
  ASSERT_EQ(hvcc_parse_sps(synthetic_hevc_sps(), &r), 0);
  EXPECT_EQ(std::make_tuple(r.width, r.height, r.fps), std::make_tuple(330, 250, 50));
  EXPECT_EQ(r.min_spatial_segmentation_idc, 5);
  EXPECT_EQ(r.num_temporal_layers, 2);
  EXPECT_EQ(r.temporal_id_nested, 1);
  EXPECT_EQ(r.general_level_idc, 93);
  EXPECT_EQ(r.chroma_format, 1);

  Record over;
  hvcc_init(&over);
  EXPECT_EQ(hvcc_parse_sps(synthetic_hevc_sps(65), &over), -1);

  // Cut anywhere: never a crash, never an invented restriction or rate.
  const std::string full = synthetic_hevc_sps();
  for (size_t n = 0; n < full.size(); ++n) {
    Record t;
    hvcc_init(&t);
    int result = hvcc_parse_sps(full.substr(0, n), &t);
    EXPECT_TRUE(t.width == 0 || t.width == 330) << n;
    EXPECT_TRUE(t.min_spatial_segmentation_idc == 4097 || t.min_spatial_segmentation_idc == 5) << n;
    if (result == 0) {
      EXPECT_EQ(t.fps, 50) << n;
    }
  }
}

TEST(HevcRecordFuzz, RandomAndTruncatedInputFailCleanly) {
  std::mt19937 rng(7);
  std::vector<std::string> seeds = {
      synthetic_hevc_sps(), record_bytes({{0x20, {"v"}}, {0x21, {"s1", "s2"}}, {0x22, {"p"}}})};
  if (codec_test::ffmpeg_has_encoder("libx265")) {
    const ParameterSets& s = x265_sets();
    for (const auto* u : {&s.vps, &s.sps, &s.pps, &s.reference_hvcc})
      if (!u->empty()) seeds.push_back(*u);
  }
  for (int iter = 0; iter < 4000; ++iter) {
    const std::string s = codec_test::fuzz_input(rng, iter, seeds, 96);
    Record r;
    hvcc_init(&r);
    hvcc_parse_vps(s, &r);
    hvcc_parse_sps(s, &r);
    hvcc_parse_pps(s, &r);
    EXPECT_GE(r.width, 0);
    hvcc_decoder(&r, reinterpret_cast<const uint8_t*>(s.data()), s.size());
    Record g;
    std::string vps, sps, pps;
    get_vps_sps_pps(bytes({0x1C, 0, 0, 0, 0}) + s, g, vps, sps, pps);
  }
}

}  // namespace

}  // namespace hevc_record_test
