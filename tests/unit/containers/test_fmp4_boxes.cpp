// Exact bytes of the boxes the fMP4 writer produces, written out by hand from ISO/IEC 14496-12,
// 14496-14 and 14496-15 (field by field, comments name the fields).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fmp4_test_support.h"
#include "containers/fmp4_writer.h"

namespace {

using fmp4test::children;
using fmp4test::find_box;
using fmp4test::hex;
using fmp4test::hexbytes;
using fmp4test::Sink;

// Seventeen-byte avcC payload used as the default video config; the avc1 case expects it copied
// unchanged into an avcC box of 0x19 = 25 bytes, which is 8 header bytes plus 17.
const std::string kAvcc = hexbytes("01 64 00 1f ff e1 00 04 67 64 00 1f 01 00 02 68 ee");
// Twenty-three-byte hvcC payload, expected unchanged inside an hvcC box of 0x1f = 31 bytes, which
// is 8 plus 23.
const std::string kHvcc =
    hexbytes("01 01 60 00 00 00 90 00 00 00 00 00 5d f0 00 fc fd f8 f8 00 00 0f 00");
// Two-byte AudioSpecificConfig, expected as the payload of the DecoderSpecificInfo tag: "05 02 12
// 10".
const std::string kAsc = hexbytes("12 10");

// Thirty-six bytes shared by the mvhd and tkhd expectations; the string has no leading or trailing
// space, so the literals around it supply the separators.
const char* kMatrix =
    "00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 "
    "00 "
    "40 00 00 00";

// Each instance owns one writer that writes into its own Sink, and destroys the writer when the
// test scope ends.
struct Writer {
  Sink sink;
  fmp4_writer_t* w;
  // The flags go straight to fmp4_writer_create; the audio fragment case passes FMP4_FLAG_SEGMENT,
  // and its output then starts with a styp box.
  explicit Writer(int flags = 0) : w(fmp4_writer_create(&fmp4test::kSinkIo, &sink, flags)) {}
  ~Writer() { fmp4_writer_destroy(w); }
  // Returns whatever fmp4_writer_add_video returns: the new track number, counted from 0 in the
  // order tracks are added, or a negative error.
  int video(uint8_t object = MOV_OBJECT_H264, int width = 320, int height = 240,
            const std::string& config = kAvcc) {
    return fmp4_writer_add_video(w, object, width, height, config.data(), config.size());
  }
  // The object is always AAC and the sample size always 16, which appears as "00 10" in the
  // expected mp4a entries.
  int audio(int channels = 2, int rate = 44100, const std::string& config = kAsc) {
    return fmp4_writer_add_audio(w, MOV_OBJECT_AAC, channels, 16, rate, config.data(),
                                 config.size());
  }
  // The sink is cleared first, so the returned bytes hold only this initialisation segment, and
  // the byte-exact comparisons hold.
  std::string init() {
    sink.bytes.clear();
    EXPECT_EQ(fmp4_writer_init_segment(w), 0);
    return sink.bytes;
  }
  void write(int track, int64_t pts, int64_t dts, bool key, const std::string& data) {
    EXPECT_EQ(
        fmp4_writer_write(w, track, data.data(), data.size(), pts, dts, key ? FMP4_SAMPLE_KEY : 0),
        0);
  }
  // Cleared for the same reason as in init(), so each call returns one media segment and nothing
  // written before it.
  std::string save() {
    sink.bytes.clear();
    EXPECT_EQ(fmp4_writer_save_segment(w), 0);
    return sink.bytes;
  }
};

// ---- initialisation segment ------------------------------------------------------------------

TEST(Fmp4InitSegment, BoxTreeOfOneAndTwoTracks) {
  // children() lists the box types directly under a path, and the empty path lists the top level.
  Writer one;
  ASSERT_EQ(one.video(), 0);
  std::string a = one.init();
  EXPECT_EQ(children(a, ""), "ftyp moov");
  EXPECT_EQ(children(a, "moov"), "mvhd trak mvex");
  EXPECT_EQ(children(a, "moov/trak"), "tkhd mdia");
  EXPECT_EQ(children(a, "moov/trak/mdia"), "mdhd hdlr minf");
  EXPECT_EQ(children(a, "moov/trak/mdia/minf"), "vmhd dinf stbl");
  // The sample tables are present but empty, with zero entry counts (see ExactBoxes), because
  // every sample goes into the fragments.
  EXPECT_EQ(children(a, "moov/trak/mdia/minf/stbl"), "stsd stts stsc stsz stco");
  EXPECT_EQ(children(a, "moov/trak/mdia/minf/stbl/stsd"), "avc1");
  EXPECT_EQ(children(a, "moov/trak/mdia/minf/stbl/stsd/avc1"), "avcC");
  EXPECT_EQ(children(a, "moov/mvex"), "trex");

  Writer two;
  ASSERT_EQ(two.video(), 0);
  // The second track added gets number 1.
  ASSERT_EQ(two.audio(), 1);
  std::string b = two.init();
  EXPECT_EQ(children(b, "moov"), "mvhd trak trak mvex");
  EXPECT_EQ(children(b, "moov/mvex"), "trex trex");
  // The sizes add up: the moov ends exactly at the end of the segment.
  EXPECT_EQ(find_box(b, "ftyp").size() + find_box(b, "moov").size(), b.size());
}

TEST(Fmp4InitSegment, ExactBoxes) {
  Writer v;
  ASSERT_EQ(v.video(), 0);
  std::string video = v.init();
  Writer a;
  ASSERT_EQ(a.audio(), 0);
  std::string audio = a.init();

  // segment selects which writer's output, video-only or audio-only, the path is searched in.
  struct Case {
    const std::string* segment;
    const char* path;
    std::string bytes;
  };
  // A std::string is needed here because two bare literals cannot be joined with +.
  const std::string m = kMatrix;
  // Sizes add up field by field: mvhd is 8 + 4 + 16 + 16 + 36 + 24 + 4 = 108 = 0x6c; tkhd is 8 + 4
  // + 20 + 16 + 36 + 8 = 92 = 0x5c; hdlr is 8 + 4 + 4 + 4 + 12 + 13 = 45 = 0x2d, the last 13 being
  // the twelve name characters and a NUL.
  const Case cases[] = {
      {&video, "ftyp", "00 00 00 1c 'ftyp' 'iso6' 00 00 00 00 'iso6' 'dash' 'mp41'"},
      {&video, "moov/mvhd",
       "00 00 00 6c 'mvhd' 00 00 00 00"
       " 00 00 00 00 00 00 00 00 00 00 03 e8 00 00 00 00"     // times, timescale 1000, duration 0
       " 00 01 00 00 01 00 00 00 00 00 00 00 00 00 00 00 " +  // rate, volume, reserved
           m +
           " 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
           " 00 00 00 02"},  // next_track_ID
      {&video, "moov/trak/tkhd",
       "00 00 00 5c 'tkhd' 00 00 00 03"
       " 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 00"  // times, track 1, duration
       " 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 " +  // reserved, layer, group, volume 0
           m +
           " 01 40 00 00 00 f0 00 00"},  // 320 x 240
      {&audio, "moov/trak/tkhd",
       "00 00 00 5c 'tkhd' 00 00 00 03"
       " 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 00"
       " 00 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00 " +  // volume 1.0
           m +
           " 00 00 00 00 00 00 00 00"},
      {&video, "moov/trak/mdia/mdhd",
       "00 00 00 20 'mdhd' 00 00 00 00 00 00 00 00 00 00 00 00 00 00 03 e8 00 00 00 00 55 c4 00 "
       "00"},
      {&video, "moov/trak/mdia/hdlr",
       "00 00 00 2d 'hdlr' 00 00 00 00 00 00 00 00 'vide' 00 00 00 00 00 00 00 00 00 00 00 00"
       " 'Vide' 'oHan' 'dler' 00"},
      {&audio, "moov/trak/mdia/hdlr",
       "00 00 00 2d 'hdlr' 00 00 00 00 00 00 00 00 'soun' 00 00 00 00 00 00 00 00 00 00 00 00"
       " 'Soun' 'dHan' 'dler' 00"},
      {&video, "moov/trak/mdia/minf/vmhd",
       "00 00 00 14 'vmhd' 00 00 00 01 00 00 00 00 00 00 00 00"},
      {&audio, "moov/trak/mdia/minf/smhd", "00 00 00 10 'smhd' 00 00 00 00 00 00 00 00"},
      {&video, "moov/trak/mdia/minf/dinf",
       "00 00 00 24 'dinf' 00 00 00 1c 'dref' 00 00 00 00 00 00 00 01 00 00 00 0c 'url ' 00 00 00 "
       "01"},
      {&video, "moov/trak/mdia/minf/stbl/stts", "00 00 00 10 'stts' 00 00 00 00 00 00 00 00"},
      {&video, "moov/trak/mdia/minf/stbl/stsc", "00 00 00 10 'stsc' 00 00 00 00 00 00 00 00"},
      {&video, "moov/trak/mdia/minf/stbl/stsz",
       "00 00 00 14 'stsz' 00 00 00 00 00 00 00 00 00 00 00 00"},
      {&video, "moov/trak/mdia/minf/stbl/stco", "00 00 00 10 'stco' 00 00 00 00 00 00 00 00"},
      {&video, "moov/mvex/trex",
       "00 00 00 20 'trex' 00 00 00 00 00 00 00 01 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 "
       "00"},
  };
  // Both sides go through hex, so a mismatch prints as readable bytes, and the path names the
  // failing box.
  for (const auto& c : cases)
    EXPECT_EQ(hex(find_box(*c.segment, c.path)), hex(hexbytes(c.bytes))) << c.path;
}

TEST(Fmp4InitSegment, ExactSampleEntries) {
  // Twenty-four bytes. Width and height follow them, for example "01 40 00 f0" for 320 x 240, and
  // then visual_tail.
  const std::string visual_head =  // reserved, data_reference_index 1, pre_defined and reserved
      "00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";
  const std::string visual_tail =  // 72 dpi twice, reserved, frame_count 1, compressorname, depth
      " 00 48 00 00 00 48 00 00 00 00 00 00 00 01"
      " 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
      "00 00"
      " 00 18 ff ff";
  struct Case {
    const char* name;
    std::function<int(Writer&)> add;
    std::string entry;
  };
  // The entry sizes add up: avc1 is 8 + 24 + 4 + 50 + 25 = 111 = 0x6f; hvc1 is 8 + 24 + 4 + 50 +
  // 31 = 117 = 0x75. In the esds, tag 04 with length 0x11 = 17 holds 13 bytes of its own plus the
  // 4-byte tag 05, and tag 03 with length 0x19 = 25 is 3 + 19 + 3.
  const Case cases[] = {
      {"avc1", [](Writer& w) { return w.video(); },
       "00 00 00 6f 'avc1' " + visual_head + " 01 40 00 f0" + visual_tail +
           " 00 00 00 19 'avcC' 01 64 00 1f ff e1 00 04 67 64 00 1f 01 00 02 68 ee"},
      {"hvc1", [](Writer& w) { return w.video(MOV_OBJECT_HEVC, 1920, 1080, kHvcc); },
       "00 00 00 75 'hvc1' " + visual_head + " 07 80 04 38" + visual_tail +
           " 00 00 00 1f 'hvcC' 01 01 60 00 00 00 90 00 00 00 00 00 5d f0 00 fc fd f8 f8 00 00 0f "
           "00"},
      {"mp4a 44.1 kHz stereo", [](Writer& w) { return w.audio(); },
       "00 00 00 4b 'mp4a' 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 00"
       " 00 02 00 10 00 00 00 00 ac 44 00 00"  // channels, sample size, rate 16.16
       " 00 00 00 27 'esds' 00 00 00 00"
       " 03 19 00 00 00"                                // ES_Descriptor, ES_ID 0, flags
       " 04 11 40 15 00 00 00 00 00 00 00 00 00 00 00"  // DecoderConfig: AAC, audio stream
       " 05 02 12 10"                                   // DecoderSpecificInfo: the ASC
       " 06 01 02"},                                    // SLConfig predefined 2
      {"mp4a 96 kHz 5.1: the rate does not fit 16.16",
       [](Writer& w) { return w.audio(6, 96000, hexbytes("10 30")); },
       "00 00 00 4b 'mp4a' 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 00"
       " 00 06 00 10 00 00 00 00 00 00 00 00"
       " 00 00 00 27 'esds' 00 00 00 00 03 19 00 00 00 04 11 40 15 00 00 00 00 00 00 00 00 00 00 00"
       " 05 02 10 30 06 01 02"},
  };
  for (const auto& c : cases) {
    Writer w;
    ASSERT_EQ(c.add(w), 0) << c.name;
    std::string init = w.init();
    std::string stsd = find_box(init, "moov/trak/mdia/minf/stbl/stsd");
    ASSERT_GT(stsd.size(), 16u) << c.name;
    // The stsd box is checked to have version 0 and an entry count of 1; the single sample entry
    // is then compared from offset 16 on.
    EXPECT_EQ(hex(stsd.substr(4, 12)), hex(hexbytes("'stsd' 00 00 00 00 00 00 00 01"))) << c.name;
    EXPECT_EQ(hex(stsd.substr(16)), hex(hexbytes(c.entry))) << c.name;
  }
}

// Descriptor sizes of 128 bytes or more take the expandable form, 7 bits a byte.
TEST(Fmp4InitSegment, LongAudioConfigUsesMultiByteDescriptorSizes) {
  // With a 200-byte ASC, tag 05 has length 200 = 0xc8, written as "81 48" (1*128 + 72). Tag 04 has
  // length 13 + 3 + 200 = 216, written as "81 58". Tag 03 has length 3 + 3 + 216 + 3 = 225,
  // written as "81 61". The esds box is 8 + 4 + 3 + 225 = 240 = 0xf0.
  Writer w;
  std::string asc = hexbytes("12 10") + std::string(198, '\x55');
  ASSERT_EQ(w.audio(2, 44100, asc), 0);
  std::string esds = find_box(w.init(), "moov/trak/mdia/minf/stbl/stsd/mp4a/esds");
  EXPECT_EQ(hex(esds.substr(0, 21)),
            hex(hexbytes("00 00 00 f0 'esds' 00 00 00 00 03 81 61 00 00 00 04 81 58")));
  // The 13 fixed bytes of tag 04 take offsets 21 to 33, so tag 05 starts at 34 and its payload at
  // 37, running to 237, where SLConfig begins.
  EXPECT_EQ(hex(esds.substr(34, 3)), hex(hexbytes("05 81 48")));
  EXPECT_EQ(esds.substr(37, 200), asc);
  EXPECT_EQ(hex(esds.substr(237)), hex(hexbytes("06 01 02")));
}

// ---- media segments --------------------------------------------------------------------------

TEST(Fmp4MediaSegment, ExactFragments) {
  struct Sample {
    int track;
    int64_t pts, dts;
    bool key;
    std::string data;
  };
  struct Case {
    const char* name;
    int flags;
    bool video, audio;
    std::vector<Sample> samples;
    std::string bytes;
  };
  // In the first case, durations come from the dts steps 40, 40, and the last repeats 40; cto is
  // pts - dts, giving 80, 160 and 40. Data offset 0x90 = 144 is the moof's 136 bytes plus the
  // 8-byte mdat header. The second case's offset 0x78 = 120 = 112 + 8 leaves out the styp. In the
  // third case the audio offset 0xba = 186 is 184 plus the two video bytes.
  const Case cases[] = {
      {"video with B-frames: durations from the dts steps, the last repeats the one before",
       0,
       true,
       false,
       {{0, 80, 0, true, "aaaaa"}, {0, 200, 40, false, "bbb"}, {0, 120, 80, false, "cc"}},
       "00 00 00 88 'moof'"
       " 00 00 00 10 'mfhd' 00 00 00 00 00 00 00 01"
       " 00 00 00 70 'traf'"
       "  00 00 00 10 'tfhd' 00 02 00 00 00 00 00 01"  // default-base-is-moof, track 1
       "  00 00 00 14 'tfdt' 01 00 00 00 00 00 00 00 00 00 00 00"
       "  00 00 00 44 'trun' 01 00 0f 01 00 00 00 03 00 00 00 90"  // 3 samples, data at 144
       "   00 00 00 28 00 00 00 05 02 00 00 00 00 00 00 50"        // 40 ms, 5 bytes, sync, cto 80
       "   00 00 00 28 00 00 00 03 01 01 00 00 00 00 00 a0"        // non-sync, cto 160
       "   00 00 00 28 00 00 00 02 01 01 00 00 00 00 00 28"
       " 00 00 00 12 'mdat' 'aaaa' 'abbb' 'cc'"},
      {"audio segment with styp; offsets count from the moof",
       FMP4_FLAG_SEGMENT,
       false,
       true,
       {{0, 1000, 1000, false, "dddd"},
        {0, 1023, 1023, false, "eeee"},
        {0, 1046, 1046, false, "ffff"}},
       "00 00 00 18 'styp' 'msdh' 00 00 00 00 'msdh' 'dash'"
       " 00 00 00 70 'moof'"
       " 00 00 00 10 'mfhd' 00 00 00 00 00 00 00 01"
       " 00 00 00 58 'traf'"
       "  00 00 00 10 'tfhd' 00 02 00 00 00 00 00 01"
       "  00 00 00 14 'tfdt' 01 00 00 00 00 00 00 00 00 00 03 e8"
       "  00 00 00 2c 'trun' 00 00 03 01 00 00 00 03 00 00 00 78"
       "   00 00 00 17 00 00 00 04 00 00 00 17 00 00 00 04 00 00 00 17 00 00 00 04"
       " 00 00 00 14 'mdat' 'dddd' 'eeee' 'ffff'"},
      {"two tracks: one traf each, data back to back; lone samples take a default length",
       0,
       true,
       true,
       {{0, 0, 0, true, "v1"}, {1, 10, 10, false, "a1a"}},
       "00 00 00 b0 'moof'"
       " 00 00 00 10 'mfhd' 00 00 00 00 00 00 00 01"
       " 00 00 00 50 'traf'"
       "  00 00 00 10 'tfhd' 00 02 00 00 00 00 00 01"
       "  00 00 00 14 'tfdt' 01 00 00 00 00 00 00 00 00 00 00 00"
       "  00 00 00 24 'trun' 01 00 0f 01 00 00 00 01 00 00 00 b8"
       "   00 00 00 28 00 00 00 02 02 00 00 00 00 00 00 00"
       " 00 00 00 48 'traf'"
       "  00 00 00 10 'tfhd' 00 02 00 00 00 00 00 02"
       "  00 00 00 14 'tfdt' 01 00 00 00 00 00 00 00 00 00 00 0a"
       "  00 00 00 1c 'trun' 00 00 03 01 00 00 00 01 00 00 00 ba"
       "   00 00 00 17 00 00 00 03"
       " 00 00 00 0d 'mdat' 'v1a1' 'a'"},
  };
  for (const auto& c : cases) {
    Writer w(c.flags);
    if (c.video) {
      ASSERT_EQ(w.video(), 0);
    }
    if (c.audio) {
      // Checked with GE because, after a video track, audio gets track 1.
      ASSERT_GE(w.audio(), 0);
    }
    // The init bytes are dropped here; save() clears the sink before writing the segment.
    w.init();
    for (const auto& s : c.samples) w.write(s.track, s.pts, s.dts, s.key, s.data);
    EXPECT_EQ(hex(w.save()), hex(hexbytes(c.bytes))) << c.name;
  }
}

// The second segment has sequence number 2 and tfdt 0x42 = 66, the dts of z. Its lone sample
// repeats the last duration of the previous segment, 33 - 0 = 33 = 0x21. Its cto is 26 - 66 = -40,
// written as ff ff ff d8 in a version-1 trun. The data offset is 104 (moof) + 8 = 0x70.
TEST(Fmp4MediaSegment, NextFragmentCarriesSequenceTimeAndLastLength) {
  Writer w;
  ASSERT_EQ(w.video(), 0);
  w.init();
  w.write(0, 0, 0, true, "x");
  w.write(0, 33, 33, false, "y");
  w.save();
  w.write(0, 26, 66, true, "z");  // pts before dts: a negative composition offset
  std::string seg = w.save();
  EXPECT_EQ(hex(find_box(seg, "moof/mfhd")),
            hex(hexbytes("00 00 00 10 'mfhd' 00 00 00 00 00 00 00 02")));
  EXPECT_EQ(hex(find_box(seg, "moof/traf/tfdt")),
            hex(hexbytes("00 00 00 14 'tfdt' 01 00 00 00 00 00 00 00 00 00 00 42")));
  EXPECT_EQ(hex(find_box(seg, "moof/traf/trun")),
            hex(hexbytes("00 00 00 24 'trun' 01 00 0f 01 00 00 00 01 00 00 00 70"
                         " 00 00 00 21 00 00 00 01 02 00 00 00 ff ff ff d8")));
}

}  // namespace
