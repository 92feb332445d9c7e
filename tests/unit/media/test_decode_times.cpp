// Decode times derived from presentation times in decode order (the reorder-buffer rule), and
// the reorder depth read from real encoders' SPS.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "media/decode_times.h"
#include "unit/media/codec_test_support.h"

namespace {

// Presentation times in decode order of common GOP shapes, in frames of 33 ms.
std::vector<int64_t> frames(std::initializer_list<int> order, int64_t base = 20) {
  std::vector<int64_t> out;
  for (int f : order) out.push_back(base + f * 33);
  return out;
}

struct DecodeCase {
  const char* name;
  int depth;
  std::vector<int64_t> pts;  // decode order
  std::vector<int64_t> dts;  // expected; empty: only the promises are checked
};

TEST(DecodeTimes, FollowTheReorderBuffer) {
  const DecodeCase cases[] = {
      {"no B-frames: decode time is presentation time", 0, frames({0, 1, 2, 3}),
       frames({0, 1, 2, 3})},
      // I0 P3 B1 B2 P6 B4 B5: one frame of reorder.
      {"two B-frames, no pyramid",
       1,
       frames({0, 3, 1, 2, 6, 4, 5, 9, 7, 8}),
       {0, 20, 53, 86, 119, 152, 185, 218, 251, 284}},
      // I0 P4 B2 b1 b3: a reference B between two others, two frames of reorder.
      {"B pyramid", 2, frames({0, 4, 2, 1, 3, 8, 6, 5, 7}), {0, 1, 20, 53, 86, 119, 152, 185, 218}},
      {"a depth larger than the stream needs", 4, frames({0, 3, 1, 2, 6, 4, 5}), {}},
      // The SPS says one frame, the stream reorders by two: the promises still hold.
      {"a stream deeper than its SPS says", 1, frames({0, 4, 2, 1, 3, 8, 6, 5, 7}), {}},
      {"times that jump back", 2, frames({10, 14, 12, 11, 13, 0, 4, 2, 1, 3}), {}},
      {"repeated presentation times", 1, frames({0, 0, 1, 1, 2, 2}), {}},
  };
  for (const DecodeCase& c : cases) {
    DecodeTimes d;
    d.set_depth(c.depth);
    int64_t last = -1;
    for (size_t i = 0; i < c.pts.size(); ++i) {
      int64_t pts = c.pts[i];
      const int64_t dts = d.next(pts, 33);
      EXPECT_GT(dts, last) << c.name << " frame " << i;
      EXPECT_GE(pts, dts) << c.name << " frame " << i;
      EXPECT_GE(dts, 0) << c.name;
      if (!c.dts.empty()) {
        EXPECT_EQ(dts, c.dts[i]) << c.name << " frame " << i;
        EXPECT_EQ(pts, c.pts[i]) << c.name << " frame " << i;  // a conforming stream keeps its
      }
      last = dts;
    }
  }
}

// From the decoder's buffer on (frame D), a conforming stream's decode times are its
// presentation times in presentation order, D frames behind: composition offsets stay whole
// frame intervals and never drift.
TEST(DecodeTimes, SteadyStreamDecodesAtSortedPresentationTimes) {
  const std::vector<int> gop = {0, 4, 2, 1, 3};
  std::vector<int64_t> pts;
  for (int g = 0; g < 20; ++g)
    for (int f : gop) pts.push_back(1000 + (g * 5 + f) * 40);
  std::vector<int64_t> sorted = pts;
  std::sort(sorted.begin(), sorted.end());
  DecodeTimes d;
  d.set_depth(2);
  for (size_t i = 0; i < pts.size(); ++i) {
    int64_t p = pts[i];
    const int64_t dts = d.next(p, 40);
    if (i >= 2) {
      EXPECT_EQ(dts, sorted[i - 2]) << i;
    }
  }
}

// A restart (a new source) forgets the held frames but decode times go on rising.
TEST(DecodeTimes, RestartKeepsRising) {
  DecodeTimes d;
  d.set_depth(1);
  int64_t last = -1;
  for (int round = 0; round < 3; ++round) {
    for (int64_t p : frames({0, 3, 1, 2, 6, 4, 5}, 500)) {
      const int64_t dts = d.next(p, 33);
      EXPECT_GT(dts, last);
      EXPECT_GE(p, dts);
      last = dts;
    }
    d.restart();
  }
}

// The depth real encoders declare: x264 writes num_reorder_frames (1 for B-frames without
// pyramid, 2 with), x265 sps_max_num_reorder_pics; a Baseline SPS without the VUI's word is 0.
TEST(DecodeTimes, ReorderDepthOfRealEncoders) {
  if (!codec_test::ffmpeg_has_encoder("libx264")) GTEST_SKIP() << "no libx264";
  const std::string src = "-f lavfi -i testsrc=size=320x240:rate=30:duration=0.2";
  const std::string yuv = " -pix_fmt yuv420p";
  struct Clip {
    const char* options;
    codecId codec;
    int depth;
  };
  std::vector<Clip> clips = {
      {"-c:v libx264 -bf 0 -f h264", CODEC_H264, 0},
      {"-c:v libx264 -profile:v baseline -f h264", CODEC_H264, 0},
      {"-c:v libx264 -bf 2 -x264-params b-pyramid=none -f h264", CODEC_H264, 1},
      {"-c:v libx264 -bf 2 -f h264", CODEC_H264, 2},
  };
  if (codec_test::ffmpeg_has_encoder("libx265")) {
    clips.push_back({"-c:v libx265 -x265-params bframes=0:log-level=none -f hevc", CODEC_H265, 0});
    clips.push_back({"-c:v libx265 -x265-params bframes=4:log-level=none -f hevc", CODEC_H265, -1});
  }
  std::vector<codec_test::ClipSpec> specs;
  for (const Clip& c : clips) specs.push_back({src, std::string(c.options) + yuv});
  const std::vector<std::string> out = codec_test::ffmpeg_outputs(specs);
  for (size_t i = 0; i < clips.size(); ++i) {
    ASSERT_FALSE(out[i].empty()) << clips[i].options;
    const bool hevc = clips[i].codec == CODEC_H265;
    const std::string sps =
        codec_test::first_nal(codec_test::split_nals(out[i]), hevc ? 33 : 7, hevc);
    ASSERT_FALSE(sps.empty()) << clips[i].options;
    const int depth = sps_reorder_depth(clips[i].codec, sps);
    if (clips[i].depth >= 0)
      EXPECT_EQ(depth, clips[i].depth) << clips[i].options;
    else
      EXPECT_GE(depth, 1) << clips[i].options;  // B-frames: some reorder, whatever the GOP
  }
  // Not an SPS, or cut before the depth: unreadable.
  EXPECT_EQ(sps_reorder_depth(CODEC_H264, codec_test::bytes({0x68, 0xCE})), -1);
  EXPECT_EQ(sps_reorder_depth(CODEC_H265, codec_test::bytes({0x42, 0x01})), -1);
}

}  // namespace
