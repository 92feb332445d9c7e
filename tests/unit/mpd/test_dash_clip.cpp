// A real H.264 + AAC clip (encoded by ffmpeg at run time, read back from FLV as a publisher sends
// it) through the MPD writer into files, as the packager stores them. xmllint must accept the
// manifests, and every segment they list must decode after its initialisation segment.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "dash_test_support.h"
#include "mpd/dash_mpd.h"

namespace {

using fmp4test::Clip;
using fmp4test::TempDir;

struct FileStore {
  std::string root;
  static int store(void* param, int, const void* data, size_t bytes, int64_t, int64_t, int64_t,
                   const char* name) {
    FileStore* s = static_cast<FileStore*>(param);
    return fmp4test::write_file(s->root + "/" + name,
                                std::string(static_cast<const char*>(data), bytes))
               ? 0
               : -1;
  }
};

// Starts of the S elements of the set whose media template ends with `suffix`.
std::vector<std::string> listed_starts(const std::string& mpd, const std::string& suffix) {
  std::vector<std::string> out;
  size_t at = mpd.find("$Time$" + suffix);
  if (at == std::string::npos) return out;
  size_t end = mpd.find("</SegmentTimeline>", at);
  std::regex s_re("<S t=\"(-?[0-9]+)\" d=\"[0-9]+\"/>");
  std::string block = mpd.substr(at, end - at);
  for (std::sregex_iterator it(block.begin(), block.end(), s_re), last; it != last; ++it)
    out.push_back((*it)[1]);
  return out;
}

// Runs the clip through a handle writing into dir/live/, saves the last segments, and returns the
// dynamic and static manifests.
void package(const Clip& clip, const TempDir& dir, std::string& live, std::string& vod) {
  ASSERT_EQ(mkdir(dir.file("live").c_str(), 0755), 0);
  FileStore store{dir.path()};
  dash_mpd_t* mpd = dash_mpd_create(kDashKindDynamic, FileStore::store, &store);
  int video = dash_mpd_add_video_adaptation_set(mpd, "live/", MOV_OBJECT_H264, 320, 240,
                                                clip.avcc.data(), clip.avcc.size());
  // The FLV sound byte of AAC always says 44.1 kHz stereo.
  int audio = dash_mpd_add_audio_adaptation_set(mpd, "live/", MOV_OBJECT_AAC, 2, 16, 44100,
                                                clip.asc.data(), clip.asc.size());
  ASSERT_EQ(video, 0);
  ASSERT_EQ(audio, 1);
  for (const auto& f : clip.frames)
    ASSERT_EQ(dash_mpd_input(mpd, f.video ? video : audio, f.data.data(), f.data.size(), f.pts,
                             f.dts, f.key ? 1 : 0),
              0);
  ASSERT_EQ(dash_mpd_input(mpd, video, nullptr, 0, 0, 0, 0), 0);
  dash_mpd_render(mpd, nullptr, time(nullptr), live);
  mpd->kind = kDashKindStatic;
  dash_mpd_render(mpd, nullptr, time(nullptr), vod);
  dash_mpd_destroy(mpd);
  ASSERT_TRUE(fmp4test::write_file(dir.file("live.mpd"), live));
  ASSERT_TRUE(fmp4test::write_file(dir.file("vod.mpd"), vod));
}

TEST(DashClip, ListedSegmentsOfARealClipDecode) {
  const Clip& clip = fmp4test::test_clip(4.0, 25);
  ASSERT_FALSE(clip.avcc.empty()) << "ffmpeg could not make the clip";
  TempDir dir;
  std::string live, vod;
  package(clip, dir, live, vod);
  if (HasFatalFailure()) return;

  for (const char* name : {"live.mpd", "vod.mpd"}) {
    int status = -1;
    std::string errors = fmp4test::run("xmllint --noout '" + dir.file(name) + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << name << ": " << errors;
  }
  char avc1[32];
  snprintf(avc1, sizeof avc1, "codecs=\"avc1.%02x%02x%02x\"", uint8_t(clip.avcc[1]),
           uint8_t(clip.avcc[2]), uint8_t(clip.avcc[3]));
  EXPECT_NE(live.find(avc1), std::string::npos) << live;
  EXPECT_NE(live.find("codecs=\"mp4a.40.2\" audioSamplingRate=\"44100\""), std::string::npos);

  struct Track {
    const char* suffix;
    const char* codec;
    int frames;
  };
  for (const Track& t :
       {Track{".m4v", "h264", clip.video_frames}, Track{".m4a", "aac", clip.audio_frames}}) {
    std::vector<std::string> starts = listed_starts(vod, t.suffix);
    ASSERT_GE(starts.size(), 4u) << t.suffix;
    EXPECT_EQ(listed_starts(live, t.suffix), starts);  // four segments: within the live window
    int total = 0;
    for (const auto& start : starts) {
      std::string init = dir.file(std::string("live/init") + t.suffix);
      std::string seg = dir.file("live/" + start + t.suffix);
      std::string probe = fmp4test::probe_frames({init, seg});
      ASSERT_EQ(probe.rfind(std::string(t.codec) + ",", 0), 0u) << seg << ": " << probe;
      int frames = std::stoi(probe.substr(probe.find(',') + 1));
      EXPECT_GT(frames, 0) << seg;
      total += frames;
      if (std::string(t.codec) == "h264") {
        std::string flags =
            fmp4test::run("cat '" + init + "' '" + seg +
                          "' | ffprobe -v error -show_entries packet=flags -of csv=p=0 -");
        EXPECT_EQ(flags.substr(0, 2), "K_") << seg << " starts without a key frame";
      }
    }
    EXPECT_EQ(total, t.frames) << t.codec;
  }

  // ffmpeg's own DASH reader follows the on-demand manifest through every packet of each track.
  for (const Track& t :
       {Track{"v", "h264", clip.video_frames}, Track{"a", "aac", clip.audio_frames}}) {
    std::string packets =
        fmp4test::run("ffprobe -v error -select_streams " + std::string(t.suffix) +
                      " -show_entries packet=pts -of csv=p=0 '" + dir.file("vod.mpd") + "' 2>&1");
    EXPECT_EQ(std::count(packets.begin(), packets.end(), '\n'), t.frames) << t.codec;
  }
}

TEST(DashClip, AudioRateAndChannelsComeFromTheStreamNotTheFlvByte) {
  const Clip& clip = fmp4test::test_clip(2.0, 25, "48000", "1");
  ASSERT_FALSE(clip.asc.empty()) << "ffmpeg could not make the clip";
  TempDir dir;
  std::string live, vod;
  package(clip, dir, live, vod);
  if (HasFatalFailure()) return;
  EXPECT_NE(live.find("audioSamplingRate=\"48000\""), std::string::npos) << live;
  EXPECT_NE(live.find("audio_channel_configuration:2011\" value=\"1\""), std::string::npos) << live;
}

}  // namespace
