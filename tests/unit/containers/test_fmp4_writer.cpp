// What the fMP4 writer refuses, and how it reports I/O failures: always with a negative result,
// so that no caller can take an error for a track number.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>

#include "fmp4_test_support.h"
#include "containers/fmp4_writer.h"

// Named so that its helpers keep their names in a unity build of this folder.
namespace fmp4_writer_test {

namespace {

using fmp4test::hexbytes;
using fmp4test::Sink;

// A well-formed avcC; the malformed configs below are cut down or altered from it.
const std::string kAvcc = hexbytes("01 64 00 1f ff e1 00 04 67 64 00 1f 01 00 02 68 ee");
const std::string kAsc = hexbytes("12 10");

// A fresh writer with flags 0 per use, so one case's state cannot leak into the next.
struct Fixture {
  Sink sink;
  fmp4_writer_t* w = fmp4_writer_create(&fmp4test::kSinkIo, &sink, 0);
  ~Fixture() { fmp4_writer_destroy(w); }
};

// Each refused call must return exactly -EINVAL and leave the sink empty; this is checked in the
// loop below.
TEST(Fmp4Writer, RefusesBadArgumentsWithNegativeResults) {
  struct Case {
    const char* name;
    std::function<int(fmp4_writer_t*)> call;
  };
  // Only the first six bytes are kept.
  const std::string short_avcc = kAvcc.substr(0, 6);
  // Only the first byte is replaced by 00, so the version is the only field that differs.
  const std::string bad_version = hexbytes("00") + kAvcc.substr(1);
  // Twenty-two bytes, one fewer than the 23-byte hvcC the box tests accept.
  const std::string short_hvcc(22, '\x01');
  const Case cases[] = {
      {"video with the AAC object",
       [&](fmp4_writer_t* w) {
         return fmp4_writer_add_video(w, MOV_OBJECT_AAC, 320, 240, kAvcc.data(), kAvcc.size());
       }},
      {"avcC shorter than its fixed part",
       [&](fmp4_writer_t* w) {
         return fmp4_writer_add_video(w, MOV_OBJECT_H264, 320, 240, short_avcc.data(),
                                      short_avcc.size());
       }},
      {"avcC of another version",
       [&](fmp4_writer_t* w) {
         return fmp4_writer_add_video(w, MOV_OBJECT_H264, 320, 240, bad_version.data(),
                                      bad_version.size());
       }},
      {"hvcC shorter than its fixed part",
       [&](fmp4_writer_t* w) {
         return fmp4_writer_add_video(w, MOV_OBJECT_HEVC, 320, 240, short_hvcc.data(),
                                      short_hvcc.size());
       }},
      {"no video config",
       [&](fmp4_writer_t* w) {
         // A null pointer with a nonzero size is refused.
         return fmp4_writer_add_video(w, MOV_OBJECT_H264, 320, 240, nullptr, 17);
       }},
      {"width beyond 16 bits",
       [&](fmp4_writer_t* w) {
         // 70000 is greater than 65535.
         return fmp4_writer_add_video(w, MOV_OBJECT_H264, 70000, 240, kAvcc.data(), kAvcc.size());
       }},
      {"negative height",
       [&](fmp4_writer_t* w) {
         return fmp4_writer_add_video(w, MOV_OBJECT_H264, 320, -1, kAvcc.data(), kAvcc.size());
       }},
      {"audio with the H.264 object",
       [&](fmp4_writer_t* w) {
         return fmp4_writer_add_audio(w, MOV_OBJECT_H264, 2, 16, 44100, kAsc.data(), kAsc.size());
       }},
      {"one-byte AudioSpecificConfig",
       [&](fmp4_writer_t* w) {
         return fmp4_writer_add_audio(w, MOV_OBJECT_AAC, 2, 16, 44100, kAsc.data(), 1);
       }},
      {"negative sample rate",
       [&](fmp4_writer_t* w) {
         return fmp4_writer_add_audio(w, MOV_OBJECT_AAC, 2, 16, -1, kAsc.data(), kAsc.size());
       }},
      {"config beyond the limit",
       [&](fmp4_writer_t* w) {
         // One byte over kFmp4MaxConfigBytes.
         std::string big(kFmp4MaxConfigBytes + 1, '\x01');
         return fmp4_writer_add_video(w, MOV_OBJECT_H264, 320, 240, big.data(), big.size());
       }},
      {"init segment without a track",
       [&](fmp4_writer_t* w) { return fmp4_writer_init_segment(w); }},
      {"sample of a track that does not exist",
       [&](fmp4_writer_t* w) { return fmp4_writer_write(w, 0, "x", 1, 0, 0, 1); }},
      {"null writer",
       [&](fmp4_writer_t*) {
         // The lambda ignores the fixture's writer and passes null.
         return fmp4_writer_add_audio(nullptr, MOV_OBJECT_AAC, 2, 16, 44100, kAsc.data(),
                                      kAsc.size());
       }},
  };
  for (const auto& c : cases) {
    Fixture f;
    EXPECT_EQ(c.call(f.w), -EINVAL) << c.name;
    EXPECT_TRUE(f.sink.bytes.empty()) << c.name;
  }
}

// Only track 0 exists, so 1 and -1 are out of range. The other three calls give null data, zero
// size and a negative dts.
TEST(Fmp4Writer, RefusesBadSamples) {
  Fixture f;
  ASSERT_EQ(fmp4_writer_add_audio(f.w, MOV_OBJECT_AAC, 2, 16, 44100, kAsc.data(), kAsc.size()), 0);
  EXPECT_EQ(fmp4_writer_write(f.w, 1, "x", 1, 0, 0, 0), -EINVAL);
  EXPECT_EQ(fmp4_writer_write(f.w, -1, "x", 1, 0, 0, 0), -EINVAL);
  EXPECT_EQ(fmp4_writer_write(f.w, 0, nullptr, 1, 0, 0, 0), -EINVAL);
  EXPECT_EQ(fmp4_writer_write(f.w, 0, "x", 0, 0, 0, 0), -EINVAL);
  EXPECT_EQ(fmp4_writer_write(f.w, 0, "x", 1, 0, -1, 0), -EINVAL);
  // Nothing was queued, so there is nothing to save.
  EXPECT_EQ(fmp4_writer_save_segment(f.w), 0);
  EXPECT_TRUE(f.sink.bytes.empty());
}

// Track numbers come back as 0 to kFmp4MaxTracks - 1, in order, and one more is refused.
TEST(Fmp4Writer, TrackNumbersAndLimits) {
  Fixture f;
  for (int i = 0; i < kFmp4MaxTracks; ++i)
    EXPECT_EQ(fmp4_writer_add_audio(f.w, MOV_OBJECT_AAC, 2, 16, 44100, kAsc.data(), kAsc.size()),
              i);
  EXPECT_EQ(fmp4_writer_add_audio(f.w, MOV_OBJECT_AAC, 2, 16, 44100, kAsc.data(), kAsc.size()),
            -EINVAL);

  Fixture g;
  ASSERT_EQ(fmp4_writer_add_video(g.w, MOV_OBJECT_H264, 320, 240, kAvcc.data(), kAvcc.size()), 0);
  ASSERT_EQ(fmp4_writer_init_segment(g.w), 0);
  // The initialisation segment is out: a track added now would be in no moov.
  EXPECT_EQ(fmp4_writer_add_audio(g.w, MOV_OBJECT_AAC, 2, 16, 44100, kAsc.data(), kAsc.size()),
            -EINVAL);
}

// The queue limit allows reaching kFmp4MaxPendingBytes exactly: after the limit minus 10, 11 more
// bytes fail with -EFBIG and 10 more succeed.
TEST(Fmp4Writer, PendingBytesAreBounded) {
  Fixture f;
  ASSERT_EQ(fmp4_writer_add_audio(f.w, MOV_OBJECT_AAC, 2, 16, 44100, kAsc.data(), kAsc.size()), 0);
  std::string big(kFmp4MaxPendingBytes - 10, 'x');
  ASSERT_EQ(fmp4_writer_write(f.w, 0, big.data(), big.size(), 0, 0, 0), 0);
  EXPECT_EQ(fmp4_writer_write(f.w, 0, big.data(), 11, 23, 23, 0), -EFBIG);
  EXPECT_EQ(fmp4_writer_write(f.w, 0, big.data(), 10, 23, 23, 0), 0);
  ASSERT_EQ(fmp4_writer_save_segment(f.w), 0);
  // The save emptied the queue: the full allowance is there again.
  EXPECT_EQ(fmp4_writer_write(f.w, 0, big.data(), big.size(), 46, 46, 0), 0);
}

// A positive sink failure such as 7 is reported as -7; a negative one such as -5 is passed through
// as it is.
TEST(Fmp4Writer, IoFailuresAreNegativeAndDropTheSegment) {
  for (int failure : {7, -5}) {
    Fixture f;
    ASSERT_EQ(fmp4_writer_add_audio(f.w, MOV_OBJECT_AAC, 2, 16, 44100, kAsc.data(), kAsc.size()),
              0);
    f.sink.fail_with = failure;
    EXPECT_EQ(fmp4_writer_init_segment(f.w), failure > 0 ? -failure : failure);
    // Samples are still accepted after the failed initialisation segment.
    ASSERT_EQ(fmp4_writer_write(f.w, 0, "abc", 3, 0, 0, 0), 0);
    EXPECT_EQ(fmp4_writer_save_segment(f.w), failure > 0 ? -failure : failure);
    // The failed segment's samples are gone; the next segment holds only what follows.
    f.sink.fail_with = 0;
    // Nothing is pending, so nothing is written.
    EXPECT_EQ(fmp4_writer_save_segment(f.w), 0);
    EXPECT_TRUE(f.sink.bytes.empty());
    ASSERT_EQ(fmp4_writer_write(f.w, 0, "de", 2, 23, 23, 0), 0);
    ASSERT_EQ(fmp4_writer_save_segment(f.w), 0);
    // substr(8) skips the mdat's size and type.
    std::string mdat = fmp4test::find_box(f.sink.bytes, "mdat");
    EXPECT_EQ(mdat.substr(8), "de");
  }
}

// Creation fails with no I/O table or with a table that has no write operation; destroy accepts
// null.
TEST(Fmp4Writer, CreationNeedsAWriteOperation) {
  fmp4_buffer_t none = {nullptr, nullptr, nullptr, nullptr};
  EXPECT_EQ(fmp4_writer_create(&none, nullptr, 0), nullptr);
  EXPECT_EQ(fmp4_writer_create(nullptr, nullptr, 0), nullptr);
  fmp4_writer_destroy(nullptr);
}

}  // namespace

}  // namespace fmp4_writer_test
