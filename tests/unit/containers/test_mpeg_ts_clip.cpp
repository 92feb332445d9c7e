// Real streams through the TS writer: ffmpeg encodes a short clip (B-frames, AAC), the test takes
// its access units apart (Annex-B with delimiters, ADTS) with ffprobe's timestamps, muxes them
// in decode order and asks ffprobe and ffmpeg whether the result is clean.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "containers/mpeg_ts.h"
#include "clip_units.h"
#include "ts_test_util.h"

// Named so that its helpers keep their names in a unity build of this folder.
namespace mpeg_ts_clip_test {

namespace {

using namespace clip_test;
using clip_test::TempDir;

void mux_clip(int stream_type, bool hevc) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string d = dir.path;
  std::vector<Unit> units;
  size_t video_count = 0, audio_count = 0;
  make_clip_units(d, hevc, units, video_count, audio_count);
  ASSERT_GT(video_count, 50u);
  ts_test::Sink sink;
  mpeg_ts_muxer* ts = mpeg_ts_create(ts_test::Sink::table(), &sink);
  ASSERT_TRUE(ts);
  const int vpid = mpeg_ts_add_stream(ts, stream_type, nullptr, 0);
  const int apid = mpeg_ts_add_stream(ts, kMpegTsTypeAac, nullptr, 0);
  for (const Unit& u : units)
    ASSERT_EQ(mpeg_ts_write(ts, u.video ? vpid : apid, u.key ? kMpegTsFlagKey : 0, u.pts, u.dts,
                            u.data.data(), u.data.size()),
              0);
  mpeg_ts_destroy(ts);
  EXPECT_EQ(sink.bad_sizes, 0);
  const std::string out = d + "/x.ts";
  {
    std::ofstream f(out, std::ios::binary);
    const std::string all = sink.all();
    f.write(all.data(), std::streamsize(all.size()));
  }

  EXPECT_EQ(run("ffmpeg -nostdin -v error -i '" + out + "' -f null -"), "");
  const std::string probe =
      run("ffprobe -v error -count_frames -show_entries "
          "stream=codec_name,nb_read_frames -of csv=p=0 '" +
          out + "'");
  std::string want_video = (hevc ? "hevc," : "h264,") + std::to_string(video_count);
  EXPECT_NE(probe.find(want_video), std::string::npos) << probe;
  EXPECT_NE(probe.find("aac," + std::to_string(audio_count)), std::string::npos) << probe;
  // Timestamps survive: the first video packet's pts as ffprobe reads it.
  const std::string first =
      run("ffprobe -v error -select_streams v -show_entries packet=pts,dts "
          "-read_intervals %+#1 -of csv=p=0 '" +
          out + "'");
  const Unit& v0 = *std::find_if(units.begin(), units.end(), [](const Unit& u) { return u.video; });
  long long pts = -1, dts = -1;
  ASSERT_EQ(std::sscanf(first.c_str(), "%lld,%lld", &pts, &dts), 2) << first;
  EXPECT_EQ(pts, v0.pts);
  EXPECT_EQ(dts, v0.dts);
}

}  // namespace

TEST(MpegTsClip, H264AndAacPlayCleanly) {
  if (!has_encoder("libx264")) GTEST_SKIP() << "ffmpeg has no libx264";
  mux_clip(kMpegTsTypeH264, false);
}

TEST(MpegTsClip, H265AndAacPlayCleanly) {
  if (!has_encoder("libx265")) GTEST_SKIP() << "ffmpeg has no libx265";
  mux_clip(kMpegTsTypeH265, true);
}

}  // namespace mpeg_ts_clip_test
