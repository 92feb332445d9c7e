// A real H.264 + AAC clip (encoded by ffmpeg at run time, read back from FLV the way a publisher
// sends it) written as DASH-style segments: one writer per track, a cut at every key frame. Each
// segment, appended to its initialisation segment, must decode in ffmpeg with the right codec and
// frame count, and the whole run must carry the input's timestamps.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "fmp4_test_support.h"
#include "containers/fmp4_writer.h"

namespace {

using fmp4test::Clip;
using fmp4test::Sink;
using fmp4test::TempDir;

struct TrackOut {
  Sink sink;
  fmp4_writer_t* w = nullptr;
  int track = -1;
  std::vector<std::string> segments;
  std::vector<int> counts;  // frames per segment
  int pending = 0;
  ~TrackOut() { fmp4_writer_destroy(w); }
  void save() {
    if (!pending) return;
    sink.bytes.clear();
    ASSERT_EQ(fmp4_writer_save_segment(w), 0);
    segments.push_back(sink.bytes);
    counts.push_back(pending);
    pending = 0;
  }
};

TEST(Fmp4Clip, SegmentsOfARealClipDecode) {
  const Clip& clip = fmp4test::test_clip();
  ASSERT_FALSE(clip.avcc.empty()) << "ffmpeg could not make the clip";
  ASSERT_FALSE(clip.asc.empty());
  bool b_frames = false;
  for (const auto& f : clip.frames) b_frames |= f.video && f.pts != f.dts;
  ASSERT_TRUE(b_frames) << "the clip should exercise composition offsets";

  TrackOut video, audio;
  video.w = fmp4_writer_create(&fmp4test::kSinkIo, &video.sink, FMP4_FLAG_SEGMENT);
  audio.w = fmp4_writer_create(&fmp4test::kSinkIo, &audio.sink, FMP4_FLAG_SEGMENT);
  video.track =
      fmp4_writer_add_video(video.w, MOV_OBJECT_H264, 320, 240, clip.avcc.data(), clip.avcc.size());
  audio.track = fmp4_writer_add_audio(audio.w, MOV_OBJECT_AAC, 2, 16, 44100, clip.asc.data(),
                                      clip.asc.size());
  ASSERT_EQ(video.track, 0);
  ASSERT_EQ(audio.track, 0);
  ASSERT_EQ(fmp4_writer_init_segment(video.w), 0);
  std::string video_init = video.sink.bytes;
  ASSERT_EQ(fmp4_writer_init_segment(audio.w), 0);
  std::string audio_init = audio.sink.bytes;

  for (const auto& f : clip.frames) {
    if (f.video && f.key) {
      video.save();
      audio.save();
    }
    TrackOut& t = f.video ? video : audio;
    ASSERT_EQ(fmp4_writer_write(t.w, t.track, f.data.data(), f.data.size(), f.pts, f.dts,
                                f.key ? FMP4_SAMPLE_KEY : 0),
              0);
    ++t.pending;
  }
  video.save();
  audio.save();
  ASSERT_GE(video.segments.size(), 3u);

  TempDir dir;
  ASSERT_TRUE(fmp4test::write_file(dir.file("init.m4v"), video_init));
  ASSERT_TRUE(fmp4test::write_file(dir.file("init.m4a"), audio_init));
  std::vector<std::string> all_video{dir.file("init.m4v")}, all_audio{dir.file("init.m4a")};
  for (size_t i = 0; i < video.segments.size(); ++i) {
    std::string name = dir.file("v" + std::to_string(i) + ".m4v");
    ASSERT_TRUE(fmp4test::write_file(name, video.segments[i]));
    EXPECT_EQ(fmp4test::probe_frames({dir.file("init.m4v"), name}),
              "h264," + std::to_string(video.counts[i]))
        << "video segment " << i;
    all_video.push_back(name);
  }
  for (size_t i = 0; i < audio.segments.size(); ++i) {
    std::string name = dir.file("a" + std::to_string(i) + ".m4a");
    ASSERT_TRUE(fmp4test::write_file(name, audio.segments[i]));
    EXPECT_EQ(fmp4test::probe_frames({dir.file("init.m4a"), name}),
              "aac," + std::to_string(audio.counts[i]))
        << "audio segment " << i;
    all_audio.push_back(name);
  }
  EXPECT_EQ(fmp4test::probe_frames(all_video), "h264," + std::to_string(clip.video_frames));
  EXPECT_EQ(fmp4test::probe_frames(all_audio), "aac," + std::to_string(clip.audio_frames));

  // Every packet keeps its decode and presentation time (ms, the tracks' timescale).
  std::string cmd = "cat";
  for (const auto& f : all_video) cmd += " '" + f + "'";
  cmd += " | ffprobe -v error -show_entries packet=pts,dts,flags -of csv=p=0 -";
  std::istringstream lines(fmp4test::run(cmd));
  std::string line;
  size_t i = 0;
  for (const auto& f : clip.frames) {
    if (!f.video) continue;
    ASSERT_TRUE(std::getline(lines, line)) << "packet " << i;
    std::string want =
        std::to_string(f.pts) + "," + std::to_string(f.dts) + "," + (f.key ? "K_" : "__");
    EXPECT_EQ(line, want) << "packet " << i;
    ++i;
  }
}

}  // namespace
