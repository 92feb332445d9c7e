// The in-memory fMP4 HLS segmenter with the frames of a real clip: where it cuts, what each
// segment's times and duration are, that init segment and segments read back with ffprobe, and
// that clock jumps close a segment instead of stopping the process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "unused/hls_fmp4.h"
#include "unit/containers/fmp4_test_support.h"

namespace {

struct Seg {
  std::string bytes;
  int64_t pts, dts, duration;
};

int collect(void* param, const void* data, size_t bytes, int64_t pts, int64_t dts,
            int64_t duration) {
  static_cast<std::vector<Seg>*>(param)->push_back(
      {std::string(static_cast<const char*>(data), bytes), pts, dts, duration});
  return 0;
}

struct Result {
  std::vector<Seg> segs;
  std::string init;
  int video = -1, audio = -1;
};

// Feeds the clip's frames (video and/or audio) with the given duration; null data at the end.
Result run_clip(const fmp4test::Clip& c, int64_t duration, bool with_video, bool with_audio) {
  Result r;
  hls_fmp4_t* h = hls_fmp4_create(duration, collect, &r.segs);
  EXPECT_NE(h, nullptr);
  if (with_video)
    r.video = hls_fmp4_add_video(h, MOV_OBJECT_H264, 320, 240, c.avcc.data(), c.avcc.size());
  if (with_audio)
    r.audio = hls_fmp4_add_audio(h, MOV_OBJECT_AAC, 2, 16, 44100, c.asc.data(), c.asc.size());
  std::string buf(65536, '\0');
  const int n = hls_fmp4_init_segment(h, &buf[0], buf.size());
  EXPECT_GT(n, 0);
  r.init = buf.substr(0, size_t(n > 0 ? n : 0));
  for (const fmp4test::Frame& f : c.frames) {
    if (f.video ? !with_video : !with_audio) continue;
    EXPECT_EQ(hls_fmp4_input(h, f.video ? r.video : r.audio, f.data.data(), f.data.size(), f.pts,
                             f.dts, f.key ? FMP4_SAMPLE_KEY : 0),
              0);
  }
  EXPECT_EQ(hls_fmp4_input(h, -1, nullptr, 0, 0, 0, 0), 0);
  hls_fmp4_destroy(h);
  return r;
}

std::string probe(const fmp4test::TempDir& d, const Result& r, const std::vector<size_t>& which) {
  std::vector<std::string> files{d.file("init.mp4")};
  fmp4test::write_file(files[0], r.init);
  for (size_t i : which) {
    files.push_back(d.file(std::to_string(i) + ".m4s"));
    fmp4test::write_file(files.back(), r.segs[i].bytes);
  }
  return fmp4test::probe_frames(files);
}

TEST(HlsFmp4, CutsAtTheFirstKeyFrameAfterTheDuration) {
  const fmp4test::Clip& c = fmp4test::test_clip(6.0, 25);
  ASSERT_GT(c.video_frames, 100);
  const Result r = run_clip(c, 2000, true, true);
  // Key frames every second from 0: cuts at 2 s and 4 s, the rest at the end.
  ASSERT_EQ(r.segs.size(), 3u);
  EXPECT_EQ(r.segs[0].dts, 0);
  EXPECT_EQ(r.segs[1].dts, 2000);
  EXPECT_EQ(r.segs[2].dts, 4000);
  EXPECT_EQ(r.segs[0].duration, 2000);
  EXPECT_EQ(r.segs[1].duration, 2000);
  EXPECT_GT(r.segs[2].duration, 1800);
  EXPECT_EQ(fmp4test::children(r.segs[1].bytes, ""), "styp moof mdat");
  fmp4test::TempDir d;
  EXPECT_EQ(probe(d, r, {0, 1, 2}),
            "h264," + std::to_string(c.video_frames) + "\naac," + std::to_string(c.audio_frames));
  // A segment plays on its own after the init segment.
  EXPECT_EQ(probe(d, r, {1}).substr(0, 8), "h264,50\n");
}

TEST(HlsFmp4, SegmentWithoutVideoIsCutByTimeAlone) {
  const fmp4test::Clip& c = fmp4test::test_clip(6.0, 25);
  const Result r = run_clip(c, 2000, false, true);
  ASSERT_EQ(r.segs.size(), 3u);
  for (size_t i = 0; i + 1 < r.segs.size(); ++i) {
    EXPECT_GE(r.segs[i].duration, 2000);
    EXPECT_LT(r.segs[i].duration, 2050);
  }
  fmp4test::TempDir d;
  EXPECT_EQ(probe(d, r, {0, 1, 2}), "aac," + std::to_string(c.audio_frames));
}

TEST(HlsFmp4, ClockJumpsCloseTheSegmentAtItsLastSample) {
  const fmp4test::Clip& c = fmp4test::test_clip(6.0, 25);
  std::vector<Seg> segs;
  hls_fmp4_t* h = hls_fmp4_create(4000, collect, &segs);
  ASSERT_NE(h, nullptr);
  const int v = hls_fmp4_add_video(h, MOV_OBJECT_H264, 320, 240, c.avcc.data(), c.avcc.size());
  const std::string& key = c.frames[0].data;
  EXPECT_EQ(hls_fmp4_input(h, v, key.data(), key.size(), 1000, 1000, FMP4_SAMPLE_KEY), 0);
  EXPECT_EQ(hls_fmp4_input(h, v, key.data(), key.size(), 1040, 1040, 0), 0);
  // Forward by the duration: closed at 1040, the jumped sample opens the next segment.
  EXPECT_EQ(hls_fmp4_input(h, v, key.data(), key.size(), 9000, 9000, 0), 0);
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].dts, 1000);
  EXPECT_EQ(segs[0].duration, 40);
  // Back by more than the duration: closed again.
  EXPECT_EQ(hls_fmp4_input(h, v, key.data(), key.size(), 500, 500, 0), 0);
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_EQ(segs[1].dts, 9000);
  EXPECT_EQ(segs[1].duration, 0);
  hls_fmp4_destroy(h);
}

TEST(HlsFmp4, InitSegmentNeedsRoomAndTracks) {
  const fmp4test::Clip& c = fmp4test::test_clip(6.0, 25);
  hls_fmp4_t* h = hls_fmp4_create(2000, collect, nullptr);
  ASSERT_NE(h, nullptr);
  char small[16];
  EXPECT_EQ(hls_fmp4_init_segment(h, small, sizeof small), -1);  // no track
  ASSERT_EQ(hls_fmp4_add_audio(h, MOV_OBJECT_AAC, 2, 16, 44100, c.asc.data(), c.asc.size()), 0);
  EXPECT_EQ(hls_fmp4_init_segment(h, small, sizeof small), -1);  // no room
  std::string big(4096, '\0');
  EXPECT_GT(hls_fmp4_init_segment(h, &big[0], big.size()), 0);
  hls_fmp4_destroy(h);
  hls_fmp4_destroy(nullptr);
}

}  // namespace
