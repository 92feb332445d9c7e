// Fragment and index boxes: exact bytes, sizes known in advance that equal the encoded length, and
// data offsets that point at the payloads in the order get_mdat hands them out.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "unused/bmff_fragment_boxes.h"
#include "unit/http/bmff_test_support.h"
#include "unit/media/codec_test_support.h"

using bmff_test::be32;
using bmff_test::be64;
using bmff_test::Bytes;
using codec_test::hex;

namespace {

// Builds a traf whose run holds one 1024-tick sample per given size, each with a payload of that
// many copies of 'a' + track, so 'b' for track 1 and 'c' for track 2, which lets the tests find
// each track's bytes in a laid-out file.
TrafBox make_traf(uint32_t track, uint32_t run_flags, const std::vector<uint32_t>& sizes) {
  TrafBox t;
  t.tfhd.track_id = track;
  t.trun.flags = run_flags;
  for (uint32_t n : sizes) {
    TrunSample s;
    s.sample_size = n;
    s.sample_duration = 1024;
    t.trun.add_sample(s);
    t.trun.payloads.push_back(std::string(n, static_cast<char>('a' + track)));
  }
  return t;
}

TEST(BmffFragmentBoxes, EachBoxEncodesItsExactBytes) {
  MfhdBox mfhd;
  mfhd.sequence_number = 7;
  // mfhd is a version-0 full box whose body is only the 32-bit sequence number.
  EXPECT_EQ(hex(Bytes().full("mfhd", 0, 0, Bytes().u32(7).s).s), hex(mfhd.encoder()));

  TfhdBox tfhd;
  tfhd.track_id = 2;
  tfhd.base_data_offset = 0x100000000ull;
  tfhd.default_sample_duration = 1024;
  tfhd.default_sample_size = 300;
  // Flags 0x39 turn on base data offset (0x01), default duration (0x08), default size (0x10) and
  // default flags (0x20); the default flags come out as 0x01010000 without being set here.
  EXPECT_EQ(hex(Bytes()
                    .full("tfhd", 0, 0x39,
                          Bytes().u32(2).u64(0x100000000ull).u32(1024).u32(300).u32(0x01010000).s)
                    .s),
            hex(tfhd.encoder()));
  // 12-byte full header + 4 track id + 8 base offset + 4 + 4 + 4 defaults = 36.
  EXPECT_EQ(36u, tfhd.size());

  TfdtBox tfdt;
  tfdt.base_media_decode_time = 0x123456789ull;
  // tfdt is written as version 1, so the decode time takes 64 bits.
  EXPECT_EQ(hex(Bytes().full("tfdt", 1, 0, Bytes().u64(0x123456789ull).s).s), hex(tfdt.encoder()));

  TrafBox video = make_traf(1, 0x205, {10, 20, 30});
  // 0x205 means data offset, first-sample flags and per-sample size: count 3, offset 0 because
  // only the moof encoder places it, first flags 0x02000000, then the three sizes.
  EXPECT_EQ(hex(Bytes()
                    .full("trun", 0, 0x205,
                          Bytes().u32(3).u32(0).u32(0x02000000).u32(10).u32(20).u32(30).s)
                    .s),
            hex(video.trun.encoder()));

  TrunBox all;
  all.flags = 0xF05;
  TrunSample s;
  s.sample_duration = 1;
  s.sample_size = 2;
  s.sample_flags = 3;
  s.sample_composition_time_offset = 4;
  all.add_sample(s);
  // A negative data offset is written as its 32-bit two's complement, 0xFFFFFFF8.
  all.data_offset = -8;
  EXPECT_EQ(
      hex(Bytes()
              .full("trun", 0, 0xF05,
                    Bytes().u32(1).u32(0xFFFFFFF8).u32(0x02000000).u32(1).u32(2).u32(3).u32(4).s)
              .s),
      hex(all.encoder()));

  // encoder takes the payload length but writes only the 8-byte header, whose size counts itself:
  // 1000 + 8.
  EXPECT_EQ(hex(Bytes().u32(1008).str("mdat").s), hex(MdatBox().encoder(1000)));

  TfraBox tfra;
  tfra.track_id = 1;
  TfraSample e;
  e.time = 90000;
  e.moof_offset = 1234;
  tfra.add_sample(e);
  // tfra version 1: track id, a zero length-size word so the three sample numbers take one byte
  // each, entry count 1, then 64-bit time and moof offset.
  EXPECT_EQ(hex(Bytes()
                    .full("tfra", 1, 0,
                          Bytes().u32(1).u32(0).u32(1).u64(90000).u64(1234).u8(1).u8(1).u8(1).s)
                    .s),
            hex(tfra.encoder()));
}

TEST(BmffFragmentBoxes, SizesKnownInAdvanceEqualTheEncodedLength) {
  // Each flag set switches a different group of optional fields on or off, so size() has to add
  // exactly what encoder() writes in every case.
  for (uint32_t tfhd_flags : {0x0u, 0x01u, 0x02u, 0x39u, 0x3Bu}) {
    TfhdBox t;
    t.flags = tfhd_flags;
    EXPECT_EQ(t.size(), t.encoder().size()) << std::hex << tfhd_flags;
  }
  for (uint32_t run_flags : {0x0u, 0x001u, 0x004u, 0x205u, 0x301u, 0xF05u, 0x800u}) {
    TrafBox t = make_traf(1, run_flags, {1, 2, 3, 4});
    EXPECT_EQ(t.trun.size(), t.trun.encoder().size()) << std::hex << run_flags;
    EXPECT_EQ(t.size(), t.encoder().size()) << std::hex << run_flags;
    // 12-byte full header, 4-byte count, 4 more for the data offset under 0x1, 4 for first-sample
    // flags under 0x4, then four samples of the per-sample size; for 0x205 that is 12 + 8 + 4 + 4
    // × 4 = 40.
    EXPECT_EQ(TrunSample::size(run_flags) * 4 + 12 + ((run_flags & 1) ? 8 : 4) +
                  ((run_flags & 4) ? 4 : 0),
              t.trun.size());
  }
  MoofBox moof;
  moof.add_traf(make_traf(1, 0x205, {5, 6}));
  moof.add_traf(make_traf(2, 0x301, {7}));
  EXPECT_EQ(moof.size(), moof.encoder().size());
}

TEST(BmffFragmentBoxes, DataOffsetsPointAtThePayloadsInMdatOrder) {
  // One video traf: 16 + (36 + 20 + 36 + 8) + 8 = 124; data right after a following mdat header.
  MoofBox one;
  one.add_traf(make_traf(1, 0x205, {100, 200, 300}));
  // 100 = tfhd 36 + tfdt 20 + trun 36 + 8-byte traf header, where trun 36 = 12 + 4 + 4 + 4 + 3 ×
  // 4.
  EXPECT_EQ(100u, one.trafs[0].size());
  EXPECT_EQ(124u, one.size());
  // data_offset is set while the moof is encoded, so the call must come before the check.
  one.encoder();
  // 124-byte moof + 8-byte mdat header: the first payload byte, counted from the moof start.
  EXPECT_EQ(132, one.trafs[0].trun.data_offset);

  // Video then audio: 224 bytes; the audio data follows the three video payloads.
  MoofBox two;
  two.add_traf(make_traf(1, 0x205, {100, 200, 300}));
  two.add_traf(make_traf(2, 0x301, {40, 50}));
  // The audio traf is also 100: its 0x301 trun has no first-sample flags but 8 bytes per sample,
  // 12 + 4 + 4 + 2 × 8 = 36.
  EXPECT_EQ(224u, two.size());
  // The moof's file position becomes every tfhd's base_data_offset.
  two.moof_offset(5000);
  const std::string moof = two.encoder();
  EXPECT_EQ(232, two.trafs[0].trun.data_offset);
  // Audio data starts after the 100 + 200 + 300 video payload bytes.
  EXPECT_EQ(232 + 600, two.trafs[1].trun.data_offset);
  EXPECT_EQ(5000u, two.trafs[0].tfhd.base_data_offset);
  EXPECT_EQ(5000u, two.trafs[1].tfhd.base_data_offset);

  // Lay the fragment out as a writer does and check that every run's offset finds its bytes.
  std::deque<std::string> payloads;
  const uint32_t total = two.get_mdat(payloads);
  // 690 = 600 video + 40 + 50 audio bytes, in traf order.
  EXPECT_EQ(690u, total);
  std::string file = moof + MdatBox().encoder(total);
  for (const auto& p : payloads) file += p;
  EXPECT_EQ(std::string(100, 'b'), file.substr(232, 100));
  EXPECT_EQ(std::string(40, 'c'), file.substr(232 + 600, 40));
  EXPECT_EQ(std::string(50, 'c'), file.substr(232 + 640, 50));
  // get_mdat leaves the runs' payload lists empty.
  EXPECT_TRUE(two.trafs[0].trun.payloads.empty());

  two.reset();
  EXPECT_TRUE(two.trafs[0].trun.samples.empty());
  EXPECT_TRUE(two.trafs[1].trun.samples.empty());
}

TEST(BmffFragmentBoxes, EmptyFragmentStillEncodes) {
  MoofBox moof;
  moof.add_traf(make_traf(1, 0x205, {}));
  const std::string bytes = moof.encoder();
  // The search starts at 8 + 16, past the moof header and the mfhd.
  const size_t trun = bmff_test::find_box(bytes, {"traf", "trun"}, 8 + 16);
  ASSERT_NE(std::string::npos, trun);
  // The count follows the trun's 8-byte header and 4-byte version and flags.
  EXPECT_EQ(0u, be32(bytes, trun + 12));  // sample count
  std::deque<std::string> payloads;
  EXPECT_EQ(0u, moof.get_mdat(payloads));
  EXPECT_EQ(8u, MdatBox().encoder(0).size());
}

TEST(BmffFragmentBoxes, DecodeTimeAdvancesByTheRunDuration) {
  // Durations per sample when the run carries them, the track default otherwise.
  TrafBox audio = make_traf(2, 0x301, {1, 2, 3});
  audio.tfdt.base_media_decode_time = 1000;
  // duration() returns the run's start time and moves tfdt forward; 0x301 carries durations, so by
  // 3 × 1024.
  EXPECT_EQ(1000u, audio.duration());
  EXPECT_EQ(1000u + 3 * 1024, audio.tfdt.base_media_decode_time);

  TrafBox video = make_traf(1, 0x205, {1, 2});
  video.tfhd.default_sample_duration = 3600;
  // 0x205 has no per-sample durations, so each of the two samples counts the tfhd default: 2 ×
  // 3600 = 7200.
  EXPECT_EQ(0u, video.duration());
  EXPECT_EQ(7200u, video.tfdt.base_media_decode_time);

  // Durations and composition offsets together: the durations still count, and the index time is
  // the presentation time of the run's first sample.
  TrafBox bframes = make_traf(1, 0xB05, {1, 2});
  bframes.trun.samples[0].sample_duration = 3000;
  bframes.trun.samples[1].sample_duration = 4200;
  bframes.trun.samples[0].sample_composition_time_offset = 7200;
  bframes.tfdt.base_media_decode_time = 90000;
  // 0xB05 adds durations (0x100) and composition offsets (0x800); the return is 90000 + 7200, and
  // tfdt becomes 90000 + 3000 + 4200, both 97200.
  EXPECT_EQ(97200u, bframes.duration());
  EXPECT_EQ(90000u + 7200, bframes.tfdt.base_media_decode_time);

  // An empty run leaves the decode time alone.
  TrafBox empty = make_traf(1, 0x205, {});
  empty.tfhd.default_sample_duration = 3600;
  empty.tfdt.base_media_decode_time = 42;
  EXPECT_EQ(42u, empty.duration());
  EXPECT_EQ(42u, empty.tfdt.base_media_decode_time);

  TrunSample s;
  s.sample_duration = 5;
  // The sample's own duration applies when 0x100 is set; otherwise the passed default.
  EXPECT_EQ(5u, s.duration(0x100, 9));
  EXPECT_EQ(5u, s.duration(0x900, 9));
  EXPECT_EQ(9u, s.duration(0x800, 9));
  s.sample_size = 77;
  // The size counts only under 0x200; otherwise 0.
  EXPECT_EQ(77u, s.samplesize(0x200));
  EXPECT_EQ(0u, s.samplesize(0x100));
}

TEST(BmffFragmentBoxes, IndexBoxesAndLookups) {
  TfraBox tfra;
  tfra.track_id = 1;
  tfra.add_sample(TfraSample());
  // 43 = 12 full header + 4 track + 4 length sizes + 4 count + entry of 8 + 8 + 1 + 1 + 1.
  EXPECT_EQ(43u, tfra.size());
  EXPECT_EQ(43u, tfra.encoder().size());

  MfraBox mfra;
  mfra.add_tfra(tfra);
  TfraBox audio = tfra;
  audio.track_id = 2;
  mfra.add_tfra(audio);
  const std::string bytes = mfra.encoder();
  // 110 = 8 mfra header + two 43-byte tfras + 16-byte mfro.
  EXPECT_EQ(110u, mfra.size());
  ASSERT_EQ(110u, bytes.size());
  EXPECT_EQ(110u, be32(bytes, 0));
  EXPECT_EQ(110u, be32(bytes, bytes.size() - 4));  // mfro: the index's own length, last
  EXPECT_EQ("mfro", bytes.substr(bytes.size() - 12, 4));

  // Both lookups go by track id and return a pointer into the vector, or null when no entry
  // matches.
  EXPECT_EQ(&mfra.tfras[1], mfra.get_tfra(2));
  EXPECT_EQ(nullptr, mfra.get_tfra(3));
  MoofBox moof;
  moof.add_traf(make_traf(1, 0x205, {}));
  EXPECT_EQ(&moof.trafs[0], moof.get_traf(1));
  EXPECT_EQ(nullptr, moof.get_traf(2));

  TfraSample e;
  e.time = 0x0102030405060708ull;
  std::string one;
  e.encode(one);
  // encode appends the time first, most significant byte first.
  EXPECT_EQ(0x0102030405060708ull, be64(one, 0));
}

}  // namespace
