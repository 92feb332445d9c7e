// The byte-buffer DASH box writer: exact bytes, run offsets that find their data, nothing half
// written when the buffer runs out, and segments that ffprobe reads back.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "unused/dash_mp4.h"
#include "unit/http/bmff_test_support.h"
#include "unit/media/codec_test_support.h"

// Named so that its helpers keep their names in a unity build of this folder.
namespace dash_mp4_test {

using bmff_test::be32;
using bmff_test::Bytes;
using codec_test::hex;

namespace {

// A buffer of `capacity` bytes and what was written into it.
struct Buffer {
  // The string holds one byte more than the capacity, and every byte starts as 0x55. The extra
  // byte sits just past b.end as a sentinel, so a writer that overruns shows up as a changed byte.
  explicit Buffer(size_t capacity) : mem(capacity + 1, '\x55') { reset(capacity); }
  // Points last at the start of mem and end capacity bytes later. start remembers where writing
  // began, so written() can measure what was appended. The capacity must not exceed the one given
  // to the constructor, or end would point past the string.
  void reset(size_t capacity) {
    b.last = reinterpret_cast<uint8_t*>(&mem[0]);
    b.end = b.last + capacity;
    start = b.last;
  }
  // Writers append by advancing b.last, so the bytes from start up to last are exactly what the
  // calls produced.
  std::string written() const {
    return std::string(reinterpret_cast<const char*>(start), b.last - start);
  }
  std::string mem;
  // The buffer handed to each writer: its last moves forward as bytes go in, and its end bounds
  // how far it may go.
  ngx_buf_s b;
  uint8_t* start;
};

// The avcC case expects everything from byte 5 onward as the box payload, so the first five bytes
// are a prefix that the writer leaves out.
const std::string kAvcHeader =
    codec_test::bytes({0x17, 0, 0, 0, 0, 1, 0x42, 0xC0, 0x1E, 0xFF, 0xE0, 0xE0});
// The esds case passes substr(2) as the audio config, so the writer drops the first two bytes and
// carries the rest.
const std::string kAacHeader = codec_test::bytes({0xAF, 0, 0x12, 0x10});

// A writer with both tracks set. The cases below expect video as track 1 and audio as track 2 in
// tkhd, trex and tfhd.
DashMp4 configured() {
  DashMp4 mp4;
  mp4.set_video(320, 240, kAvcHeader);
  mp4.set_audio(2, 2, 44100, kAacHeader);
  return mp4;
}

// Builds the esds box by hand: a version/flags word, then descriptors tagged 3, 4, 5 and 6, each
// with a one-byte length counting what follows it. With a 2-byte config, tag 5 has length 2 and
// tag 4 has 13 + 2 + 2 = 17. Tag 3 has 3 + 19 + 3 = 25, i.e. its ES ID and flags, the whole tag 4
// and the tag 6 block. One-byte lengths only hold below 128; a longer case is checked separately.
std::string expected_esds(const std::string& asc) {
  Bytes p;
  p.u32(0);
  p.u8(3).u8(asc.size() + 23).u16(1).u8(0);
  p.u8(4).u8(asc.size() + 15).u8(0x40).u8(0x15).u24(0).u32(0x1F151).u32(0x1F14D);
  p.u8(5).u8(asc.size()).str(asc);
  p.u8(6).u8(1).u8(2);
  // Wraps the payload in a box header carrying the 4-byte size and the type.
  return Bytes().box("esds", p.s).s;
}

// Each writer, called alone on an empty buffer, must append exactly one box (an mdat header in the
// last case) equal to the bytes built here.
TEST(DashMp4, EachBoxEncodesItsExactBytes) {
  DashMp4 mp4 = configured();
  struct Case {
    const char* name;
    // Writers report 0 on success and -1 on failure, as the assertions in these tests expect.
    std::function<int(ngx_buf_s*)> write;
    std::string expected;
  };
  // ftyp and styp share this payload: a major brand, minor version 1, then the list of compatible
  // brands.
  const std::string type_payload = Bytes().str("iso6").u32(1).str("isomiso6dash").s;
  // The tkhd cases carry track IDs 1 and 2 and a width and height in 16.16 fixed point (320 <<
  // 16). Audio gets a volume of 0x0100 and zero size. mp4a stores 44100 << 16 as its rate.
  // write_sidx(b, 5000, 2000, 4000) yields referenced size 5000, earliest time 2000 and duration
  // 2000, so its arguments are size, start and end. write_mdat takes the whole box size, so 108
  // means 100 data bytes follow.
  std::vector<Case> cases = {
      {"ftyp", [&](ngx_buf_s* b) { return mp4.write_ftyp(b); },
       Bytes().box("ftyp", type_payload).s},
      {"styp", [&](ngx_buf_s* b) { return mp4.write_styp(b); },
       Bytes().box("styp", type_payload).s},
      {"mvhd", [&](ngx_buf_s* b) { return mp4.write_mvhd(b); },
       Bytes()
           .box("mvhd", Bytes()
                            .u32(0)
                            .u32(0)
                            .u32(0)
                            .u32(1000)
                            .u32(0)
                            .u32(0x00010000)
                            .u16(0x0100)
                            .zeros(10)
                            .matrix()
                            .zeros(24)
                            .u32(3)
                            .s)
           .s},
      {"tkhd video", [&](ngx_buf_s* b) { return mp4.write_tkhd(b, DASH_MP4_VIDEO); },
       Bytes()
           .box("tkhd", Bytes()
                            .u32(0xF)
                            .u32(0)
                            .u32(0)
                            .u32(1)
                            .zeros(20)
                            .u16(0)
                            .u16(0)
                            .matrix()
                            .u32(320 << 16)
                            .u32(240 << 16)
                            .s)
           .s},
      {"tkhd audio", [&](ngx_buf_s* b) { return mp4.write_tkhd(b, DASH_MP4_AUDIO); },
       Bytes()
           .box("tkhd", Bytes()
                            .u32(0xF)
                            .u32(0)
                            .u32(0)
                            .u32(2)
                            .zeros(20)
                            .u16(0x0100)
                            .u16(0)
                            .matrix()
                            .u32(0)
                            .u32(0)
                            .s)
           .s},
      {"mdhd", [&](ngx_buf_s* b) { return mp4.write_mdhd(b); },
       Bytes().box("mdhd", Bytes().u32(0).u32(0).u32(0).u32(1000).u32(0).u16(0x15C7).u16(0).s).s},
      {"hdlr sound", [&](ngx_buf_s* b) { return mp4.write_hdlr(b, DASH_MP4_AUDIO); },
       Bytes()
           .box("hdlr", Bytes().u32(0).u32(0).str("soun").zeros(12).str("SoundHandler").u8(0).s)
           .s},
      {"vmhd", [&](ngx_buf_s* b) { return mp4.write_vmhd(b); },
       Bytes().box("vmhd", Bytes().u32(1).zeros(8).s).s},
      {"smhd", [&](ngx_buf_s* b) { return mp4.write_smhd(b); },
       Bytes().box("smhd", Bytes().zeros(8).s).s},
      {"dinf", [&](ngx_buf_s* b) { return mp4.write_dinf(b); },
       Bytes()
           .box("dinf", Bytes().box("dref", Bytes().u32(0).u32(1).u32(12).str("url ").u32(1).s).s)
           .s},
      {"stts", [&](ngx_buf_s* b) { return mp4.write_stts(b); },
       Bytes().box("stts", Bytes().zeros(8).s).s},
      {"stsz", [&](ngx_buf_s* b) { return mp4.write_stsz(b); },
       Bytes().box("stsz", Bytes().zeros(12).s).s},
      {"avcC", [&](ngx_buf_s* b) { return mp4.write_avcc(b); },
       Bytes().box("avcC", kAvcHeader.substr(5)).s},
      {"esds", [&](ngx_buf_s* b) { return mp4.write_esds(b); },
       expected_esds(kAacHeader.substr(2))},
      {"mp4a", [&](ngx_buf_s* b) { return mp4.write_audio(b); },
       Bytes()
           .box("mp4a", Bytes()
                            .u32(0)
                            .u16(0)
                            .u16(1)
                            .u32(0)
                            .u32(0)
                            .u16(2)
                            .u16(16)
                            .u32(0)
                            .u32(44100u << 16)
                            .str(expected_esds(kAacHeader.substr(2)))
                            .s)
           .s},
      {"mvex", [&](ngx_buf_s* b) { return mp4.write_mvex(b); },
       Bytes()
           .box("mvex", Bytes()
                            .box("trex", Bytes().u32(0).u32(1).u32(1).zeros(12).s)
                            .box("trex", Bytes().u32(0).u32(2).u32(1).zeros(12).s)
                            .s)
           .s},
      {"mfhd", [&](ngx_buf_s* b) { return mp4.write_mfhd(b, 9); },
       Bytes().box("mfhd", Bytes().u32(0).u32(9).s).s},
      {"tfhd audio", [&](ngx_buf_s* b) { return mp4.write_tfhd(b, DASH_MP4_AUDIO); },
       Bytes().box("tfhd", Bytes().u32(0x020000).u32(2).s).s},
      {"tfdt", [&](ngx_buf_s* b) { return mp4.write_tfdt(b, 4000); },
       Bytes().box("tfdt", Bytes().u32(0).u32(4000).s).s},
      {"sidx", [&](ngx_buf_s* b) { return mp4.write_sidx(b, 5000, 2000, 4000); },
       Bytes()
           .box("sidx", Bytes()
                            .u32(0)
                            .u32(1)
                            .u32(1000)
                            .u32(2000)
                            .u32(0)
                            .u16(0)
                            .u16(1)
                            .u32(5000)
                            .u32(2000)
                            .u32(0x90000000)
                            .s)
           .s},
      {"mdat", [&](ngx_buf_s* b) { return mp4.write_mdat(b, 108); },
       Bytes().u32(108).str("mdat").s},
  };
  // A fresh 4096-byte buffer per case, so written() holds only that case's output.
  for (auto& c : cases) {
    Buffer buf(4096);
    ASSERT_EQ(0, c.write(&buf.b)) << c.name;
    // Comparing hex text makes a mismatch print a readable diff, and the case name tells which box
    // failed.
    EXPECT_EQ(hex(c.expected), hex(buf.written())) << c.name;
  }
}

// Checks that moof carries one trun whose flags and per-sample fields follow the selector, and
// whose data offset points just past the mdat header.
TEST(DashMp4, RunsCarryTheSelectedFieldsAndFindTheirData) {
  DashMp4 mp4 = configured();
  // Only the first two samples' fields are checked. The first sample is marked key and the second
  // is not, which shows in the flag values the 15 case expects.
  const dash_mp4_sample_t samples[3] = {
      {100, 40, 80, 0, 1}, {200, 40, 0, 0, 0}, {300, 41, 40, 0, 0}};
  // first and second hold the selected fields of sample 0 and sample 1, in the order trun stores
  // them.
  struct Case {
    uint32_t selector;
    uint32_t flags;
    std::vector<uint32_t> first, second;
  } cases[] = {
      {0, 0x001, {}, {}},
      {kDashMp4SampleSize, 0x201, {100}, {200}},
      {kDashMp4SampleSize | kDashMp4SampleDuration, 0x301, {40, 100}, {40, 200}},
      {15, 0xF01, {40, 100, 0, 80}, {40, 200, 0x00010000, 0}},
  };
  for (const Case& c : cases) {
    Buffer buf(4096);
    // The arguments are decode time 1234, 3 samples, the selector, sequence 5 and the audio track.
    // The tfdt and tfhd checks below read back 1234 and track 2.
    ASSERT_EQ(0, mp4.write_moof(&buf.b, 1234, 3, samples, c.selector, 5, DASH_MP4_AUDIO));
    const std::string moof = buf.written();
    // The size in the first header equals everything written, so the output is one box with
    // nothing else after it.
    ASSERT_EQ(moof.size(), be32(moof, 0));
    // trun layout: size, type, version/flags, sample count and data offset fill 20 bytes, then the
    // per-sample fields follow.
    const size_t trun = bmff_test::find_box(moof, {"moof", "traf", "trun"});
    ASSERT_NE(std::string::npos, trun);
    EXPECT_EQ(c.flags, be32(moof, trun + 8)) << c.selector;
    EXPECT_EQ(3u, be32(moof, trun + 12));
    // The data starts right behind the moof and the mdat header that follows it.
    EXPECT_EQ(moof.size() + 8, be32(moof, trun + 16)) << c.selector;
    // n fields per sample, so sample 1's fields start 4 * n bytes after sample 0's.
    const size_t n = c.first.size();
    for (size_t k = 0; k < n; ++k) {
      EXPECT_EQ(c.first[k], be32(moof, trun + 20 + 4 * k));
      EXPECT_EQ(c.second[k], be32(moof, trun + 20 + 4 * (n + k)));
    }
    // Checks that the run is the moof's last box, since it ends exactly where the moof ends.
    EXPECT_EQ(trun + be32(moof, trun), moof.size());  // the run is the moof's last box
    const size_t tfhd = bmff_test::find_box(moof, {"moof", "traf", "tfhd"});
    // Track ID sits after the size, type and version/flags words.
    EXPECT_EQ(2u, be32(moof, tfhd + 12));
    // A version 0 tfdt keeps a 32-bit decode time at offset 12.
    EXPECT_EQ(1234u, be32(moof, bmff_test::find_box(moof, {"moof", "traf", "tfdt"}) + 12));
  }
}

// For each writer, every capacity short of the full output must fail without writing anything or
// touching the sentinel byte. The exact capacity must then succeed.
TEST(DashMp4, NothingIsHalfWrittenWhenTheBufferRunsOut) {
  DashMp4 mp4 = configured();
  const dash_mp4_sample_t samples[2] = {{10, 40, 0, 0, 1}, {20, 40, 0, 0, 0}};
  struct Case {
    const char* name;
    std::function<int(ngx_buf_s*)> write;
  } cases[] = {
      {"init", [&](ngx_buf_s* b) { return mp4.generate_ftyp_moov(b); }},
      {"moof", [&](ngx_buf_s* b) { return mp4.write_moof(b, 0, 2, samples, 15, 1); }},
      {"sidx", [&](ngx_buf_s* b) { return mp4.write_sidx(b, 100, 0, 40); }},
      {"styp", [&](ngx_buf_s* b) { return mp4.write_styp(b); }},
  };
  for (auto& c : cases) {
    // A generous buffer first measures the full output. styp, for instance, is 8 + 20 = 28 bytes,
    // so capacities 0 to 27 are tried.
    Buffer full(8192);
    ASSERT_EQ(0, c.write(&full.b)) << c.name;
    const std::string whole = full.written();
    for (size_t cap = 0; cap < whole.size(); ++cap) {
      Buffer buf(cap);
      EXPECT_EQ(-1, c.write(&buf.b)) << c.name << " " << cap;
      // A failed call leaves last where it was, so no partial box stays in the buffer.
      EXPECT_EQ(buf.start, buf.b.last) << c.name << " " << cap;
      // mem[cap] is the sentinel byte just past this buffer's end.
      EXPECT_EQ('\x55', buf.mem[cap]) << c.name << " wrote past the end at " << cap;
    }
    // A buffer of exactly the output's size must be enough, with no slack needed, and must give
    // the same bytes.
    Buffer exact(whole.size());
    EXPECT_EQ(0, c.write(&exact.b)) << c.name;
    EXPECT_EQ(whole, exact.written()) << c.name;
  }
}

// Init output needs configured tracks with usable headers. Some calls always fail, and bad
// arguments are refused.
TEST(DashMp4, TracksNeedTheirConfiguration) {
  Buffer buf(4096);
  DashMp4 none;
  // With no track set, init fails and writes nothing.
  EXPECT_EQ(-1, none.generate_ftyp_moov(&buf.b));
  EXPECT_EQ(buf.start, buf.b.last);

  DashMp4 short_aac;
  // The audio header holds only its 2-byte prefix, leaving no config after it.
  short_aac.set_audio(2, 2, 44100, codec_test::bytes({0xAF, 0}));
  EXPECT_EQ(-1, short_aac.generate_ftyp_moov(&buf.b));
  DashMp4 short_avc;
  // The video header stops at the 5-byte prefix, leaving nothing for avcC.
  short_avc.set_video(1, 1, codec_test::bytes({0x17, 0, 0, 0, 0}));
  EXPECT_EQ(-1, short_avc.generate_ftyp_moov(&buf.b));
  // The buffer is shared by the failed calls above, so last still at start shows none of them
  // wrote.
  EXPECT_EQ(buf.start, buf.b.last);

  // Video alone: one trak and one trex, for track 1.
  DashMp4 video;
  video.set_video(64, 48, kAvcHeader);
  // last is still at start, so written() below holds just this init segment.
  ASSERT_EQ(0, video.generate_ftyp_moov(&buf.b));
  const std::string init = buf.written();
  const size_t moov = bmff_test::find_box(init, {"moov"});
  std::vector<std::string> kids;
  // Lists the child box types found between the moov header and the moov end.
  for (const auto& b : bmff_test::boxes(init, moov + 8, moov + be32(init, moov)))
    kids.push_back(b.type);
  EXPECT_EQ((std::vector<std::string>{"mvhd", "trak", "mvex"}), kids);
  const size_t mvex = bmff_test::find_box(init, {"moov", "mvex"});
  // 40 = 8 for the mvex header + 32 for one trex (8 header + 24 payload), so there is one trex
  // only.
  EXPECT_EQ(40u, be32(init, mvex));

  // Nothing here writes a random-access index, and nothing claims to.
  EXPECT_EQ(-1, video.generate_mfra(&buf.b));
  EXPECT_EQ(-1, video.write_mfra(&buf.b));
  EXPECT_EQ(-1, video.write_tfra(&buf.b));
  EXPECT_EQ(-1, video.write_mfro(&buf.b));
  EXPECT_EQ(-1, video.generate_moof_mdat(&buf.b));

  // Bad arguments.
  EXPECT_EQ(-1, video.write_sidx(&buf.b, 100, 50, 40));  // ends before it starts
  // sidx keeps the referenced size in 31 bits beside the reference-type bit, so 0x80000000 cannot
  // be stored.
  EXPECT_EQ(-1, video.write_sidx(&buf.b, 0x80000000u, 0, 40));
  // An mdat size of 7 is smaller than its own 8-byte header.
  EXPECT_EQ(-1, video.write_mdat(&buf.b, 7));
  EXPECT_EQ(-1, video.write_moof(&buf.b, 0, 2, nullptr, 1, 1));
  EXPECT_EQ(-1, video.write_ftyp(nullptr));
}

// A 200-byte audio config is too long for one-byte descriptor lengths. Each length then takes two
// bytes: the first has the 0x80 continuation bit and the high 7 bits, the second the low 7 bits.
// 200 = 1 * 128 + 72 gives 0x81, 72.
TEST(DashMp4, LongAudioConfigGetsAnExpandableLength) {
  DashMp4 mp4;
  const std::string asc(200, '\x12');
  mp4.set_audio(2, 2, 48000, std::string("\xAF\x00", 2) + asc);
  Buffer buf(4096);
  ASSERT_EQ(0, mp4.write_esds(&buf.b));
  const std::string esds = buf.written();
  ASSERT_EQ(esds.size(), be32(esds, 0));
  // ES descriptor: tag 3, two length bytes; then ES ID and flags.
  size_t at = 12;
  EXPECT_EQ(3, esds[at]);
  const uint32_t es_len = ((uint8_t(esds[at + 1]) & 0x7F) << 7) | uint8_t(esds[at + 2]);
  EXPECT_EQ(esds.size() - at - 3, es_len);
  // Skips the tag and its two length bytes, then the 3 bytes of ES ID and flags.
  at += 3 + 3;
  EXPECT_EQ(4, esds[at]);
  const uint32_t dcd_len = ((uint8_t(esds[at + 1]) & 0x7F) << 7) | uint8_t(esds[at + 2]);
  // Skips tag 4's 3 header bytes and its 13 fixed bytes to reach the config descriptor.
  at += 3 + 13;
  EXPECT_EQ(5, esds[at]);
  EXPECT_EQ(0x81, uint8_t(esds[at + 1]));
  EXPECT_EQ(200 - 128, esds[at + 2]);
  EXPECT_EQ(asc, esds.substr(at + 3, 200));
  // 13 fixed bytes + 3 header bytes for tag 5 + 200 config bytes = 216, which also needs two
  // length bytes.
  EXPECT_EQ(13u + 3 + 200, dcd_len);
  // The SL descriptor is short and keeps its one-byte length at the very end.
  EXPECT_EQ("\x06\x01\x02", esds.substr(esds.size() - 3));
}

// Builds a whole file from a clip, an init segment then a moof and mdat per track per GOP, and has
// ffprobe and ffmpeg read it without error.
TEST(DashMp4, SegmentsOfAClipAreReadBackByFfprobe) {
  const std::vector<bmff_test::FlvTag> tags = bmff_test::clip_tags();
  // clip_tags returns nothing when the clip can't be made, and then the test is skipped.
  if (tags.empty()) GTEST_SKIP() << "ffmpeg with libx264 and aac is needed";
  DashMp4 mp4;
  std::vector<const bmff_test::FlvTag*> video, audio;
  for (const auto& t : tags) {
    // Tag type 9 is video and 8 is audio; header tags set each track's config.
    if (t.header() && t.type == 9) mp4.set_video(320, 240, t.body);
    if (t.header() && t.type == 8) mp4.set_audio(2, 2, 44100, t.body);
    // Frame bodies carry 1 in their second byte, while the header tags carry 0 there, as
    // kAvcHeader and kAacHeader show.
    if (t.body.size() > 2 && t.body[1] == 1) (t.type == 9 ? video : audio).push_back(&t);
  }
  // 50 video frames make two GOPs of 25.
  ASSERT_EQ(50u, video.size());

  // 4 MiB holds the whole file; it is cut to the written length afterwards.
  std::string file(4 << 20, '\0');
  ngx_buf_s b;
  b.last = reinterpret_cast<uint8_t*>(&file[0]);
  b.end = b.last + file.size();
  ASSERT_EQ(0, mp4.generate_ftyp_moov(&b));

  // One fragment per track per GOP (25 frames), each moof followed by its mdat.
  uint32_t sequence = 0;
  auto fragment = [&](const std::vector<const bmff_test::FlvTag*>& list, size_t from, size_t to,
                      dash_mp4_track_type_t track, size_t skip) {
    std::vector<dash_mp4_sample_t> samples;
    std::string data;
    for (size_t i = from; i < to; ++i) {
      const auto* t = list[i];
      // Duration is the gap to the next tag of the same list. The last tag has none and gets 23
      // ms.
      const uint32_t next = i + 1 < list.size() ? list[i + 1]->timestamp : t->timestamp + 23;
      dash_mp4_sample_t s{};
      // skip drops the tag prefix: 5 bytes for video, 2 for audio, as the header tests use.
      s.size = static_cast<uint32_t>(t->body.size() - skip);
      s.duration = next - t->timestamp;
      s.delay = static_cast<uint32_t>(t->cts());
      // Every audio sample counts as key; video takes the tag's own key flag.
      s.key = track == DASH_MP4_AUDIO || t->key();
      samples.push_back(s);
      data += t->body.substr(skip);
    }
    // Selector 15 writes all four per-sample fields, and sequence numbers start at 1.
    ASSERT_EQ(0, mp4.write_moof(&b, list[from]->timestamp, static_cast<uint32_t>(samples.size()),
                                samples.data(), 15, ++sequence, track));
    // The size passed includes the 8-byte mdat header, so the data offset in trun lands on the
    // first sample.
    ASSERT_EQ(0, mp4.write_mdat(&b, static_cast<uint32_t>(data.size() + 8)));
    // Stops before memcpy if the data would not fit in what is left of the file buffer.
    ASSERT_LE(data.size(), static_cast<size_t>(b.end - b.last));
    memcpy(b.last, data.data(), data.size());
    b.last += data.size();
  };
  size_t a = 0;
  for (size_t gop = 0; gop < 2; ++gop) {
    fragment(video, gop * 25, gop * 25 + 25, DASH_MP4_VIDEO, 5);
    // Audio for the first GOP is all tags before the second GOP's first video timestamp; the
    // second GOP takes the rest.
    const uint32_t end_ms = gop == 0 ? video[25]->timestamp : UINT32_MAX;
    size_t a_end = a;
    while (a_end < audio.size() && audio[a_end]->timestamp < end_ms) ++a_end;
    // An audio fragment is written only when the range holds at least one tag.
    if (a_end > a) fragment(audio, a, a_end, DASH_MP4_AUDIO, 2);
    a = a_end;
  }
  file.resize(b.last - reinterpret_cast<uint8_t*>(&file[0]));

  bmff_test::TempPath path(".mp4");
  {
    std::ofstream out(path.path(), std::ios::binary);
    out << file;
  }
  std::string out;
  // Counts decoded frames per stream. The expected output is h264 with 50 frames and aac with
  // every audio tag that was written.
  ASSERT_EQ(0, bmff_test::run("ffprobe -v error -count_frames -show_entries "
                              "stream=codec_name,nb_read_frames -of csv=p=0 '" +
                                  path.path() + "' 2>&1",
                              out));
  EXPECT_EQ("h264,50\naac," + std::to_string(audio.size()) + "\n", out);
  // A full decode to the null muxer must print no errors at all.
  ASSERT_EQ(
      0, bmff_test::run("ffmpeg -nostdin -v error -i '" + path.path() + "' -f null - 2>&1", out));
  EXPECT_EQ("", out);
}

}  // namespace

}  // namespace dash_mp4_test
