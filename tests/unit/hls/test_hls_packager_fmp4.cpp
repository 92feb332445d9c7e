// The HLS packager in its fragmented-MP4 form (`hlsmode` 1), fed real clips the way the stream hub
// feeds it: "init.mp4" once every header of the stream is in, ".m4s" segments that each begin with
// a key frame and play after the init segment, the version-7 playlists, and the VOD final backup
// with the init segment at the head of its box.
#include <gtest/gtest.h>
#include <st.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "hls/hls_packager.h"
#include "config/rtmp_config.h"
#include "unit/hls/hls_root_test_util.h"
#include "unit/http/flv_clip.h"
#include "unit/containers/clip_units.h"
#include "unit/net/net_test_util.h"

// Named so that its helpers keep their names in a unity build of this folder.
namespace hls_fmp4_test {

namespace fs = std::filesystem;
using clip_test::run;
using clip_test::slurp;
using flv_clip::FakeHub;
using flv_clip::Tag;

namespace {

const char kUrl[] = "rtmp://H:1936/live/cam1";

bool is_aac_header(const Tag& t) { return t.type == 8 && t.body.size() > 2 && t.body[1] == 0; }
bool is_video_header(const Tag& t) { return t.type == 9 && t.body.size() > 5 && t.body[1] == 0; }
bool is_key(const Tag& t) { return t.type == 9 && (uint8_t(t.body[0]) >> 4) == 1; }
bool is_sample(const Tag& t) {
  return (t.type == 8 || t.type == 9) && t.body.size() > 2 && t.body[1] == 1;
}

// Packets per codec as ffprobe reads them from the concatenation of the files: "aac,N\nh264,M".
std::string packets(const std::vector<std::string>& files) {
  std::string cmd = "cat";
  for (const std::string& f : files) cmd += " '" + f + "'";
  cmd +=
      " | ffprobe -v error -count_packets -show_entries stream=codec_name,nb_read_packets "
      "-of csv=p=0 - 2>&1";
  std::istringstream in(run(cmd));
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) lines.push_back(l);
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& l : lines) out += (out.empty() ? "" : "\n") + l;
  return out;
}

// Flags of the first video packet (K_ for a key frame).
std::string first_video_flags(const std::vector<std::string>& files) {
  std::string cmd = "cat";
  for (const std::string& f : files) cmd += " '" + f + "'";
  cmd += " | ffprobe -v error -select_streams v -show_entries packet=flags -of csv=p=0 - 2>&1";
  std::string out = run(cmd);
  return out.substr(0, out.find('\n'));
}

std::vector<std::string> m4s_listed(const std::string& playlist) {
  std::vector<std::string> out;
  std::istringstream in(playlist);
  for (std::string l; std::getline(in, l);)
    if (l.size() > 4 && l.compare(l.size() - 4, 4, ".m4s") == 0) out.push_back(l);
  return out;
}

class HlsFmp4Test : public hlstest::MediaRootTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MediaRootTest::SetUp());
    RTMPConfig::mHlsMode = 1;
    RTMPConfig::mHlsDuration = 2;
    RTMPConfig::mHasDash = false;
  }

  // As the hub does it: a header raises the hub's media flag and is handed over, frames follow
  // once their header is in; a worker pass after every few frames.
  void feed(HTTPHls& h, FakeHub& hub, const std::vector<Tag>& tags) {
    std::string aac, video;
    int since = 0;
    for (const Tag& t : tags) {
      if (t.type != 8 && t.type != 9) continue;
      SharedBuffer* b = hub.make(t);
      if (is_aac_header(t)) {
        aac = t.body;
        hub.audio = true;
        h.put_aachdr(read_audio_config(aac));
      } else if (is_video_header(t)) {
        video = t.body;
        hub.video = true;
        h.put_spspps(read_video_config(video, uint8_t(t.body[0]) & 0x0F, RTMPConfig::mCodecIdH265));
      }
      if ((t.type == 8 && !h.is_aachdr()) || (t.type == 9 && !h.is_spspps())) continue;
      if (h.put_data(b) == 0) hub.keep(b);
      if (++since == 4) {
        h.ts_process();
        since = 0;
      }
    }
    h.ts_process();
  }

  // What ffprobe should find: every frame from the first key frame with a timestamp on.
  static std::string expected(const std::vector<Tag>& tags) {
    bool started = false;
    int audio = 0, video = 0;
    bool has_video = false;
    for (const Tag& t : tags) has_video |= t.type == 9;
    for (const Tag& t : tags) {
      if (!is_sample(t)) continue;
      if (!started && has_video && !is_key(t)) continue;
      started = true;
      (t.type == 8 ? audio : video)++;
    }
    std::string out;
    if (audio) out += "aac," + std::to_string(audio);
    if (video) out += std::string(out.empty() ? "" : "\n") + "h264," + std::to_string(video);
    return out;
  }
};

TEST_F(HlsFmp4Test, LiveClipBecomesInitSegmentAndKeyAlignedM4sSegments) {
  if (!clip_test::has_encoder("libx264")) GTEST_SKIP() << "ffmpeg has no libx264";
  const std::vector<Tag> tags =
      flv_clip::ffmpeg_flv(tmp_, "av", 6, "-c:v libx264 -bf 2 -g 25 -sc_threshold 0", "-c:a aac");
  FakeHub hub;
  {
    HTTPHls h(kUrl, false, &hub);
    feed(h, hub, tags);
    EXPECT_TRUE(h.init_segment_written());
    EXPECT_EQ(h.fmp4_audio_track() + h.fmp4_video_track(), 1);  // tracks 0 and 1
    EXPECT_EQ(h.audio_pid(), -1);                               // no TS stream in this mode
  }  // the open segment is closed and listed on the way out
  EXPECT_TRUE(hub.all_back());

  const std::string live = slurp(dir() + "/live.m3u8");
  EXPECT_EQ(
      // The last segment holds the audio past the last picture too, a little over 2 s: a target
      // of 2, as it rounds.
      live.rfind("#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n"
                 "#EXT-X-MAP:URI=\"cam1/init.mp4\"\n#EXTINF:2.000,\ncam1/"
                 "0.m4s\n#EXTINF:2.000,\ncam1/1.m4s\n",
                 0),
      0u)
      << live;
  const std::vector<std::string> listed = m4s_listed(live);
  ASSERT_EQ(listed.size(), 3u) << live;
  EXPECT_FALSE(fs::exists(dir() + "/0.ts"));

  std::vector<std::string> all{dir() + "/init.mp4"};
  for (int i = 0; i < 3; ++i) {
    const std::string seg = dir() + "/" + std::to_string(i) + ".m4s";
    ASSERT_TRUE(fs::exists(seg));
    all.push_back(seg);
    // Each segment plays on its own after the init segment, from a key frame.
    EXPECT_EQ(first_video_flags({dir() + "/init.mp4", seg}).substr(0, 1), "K") << seg;
  }
  // Nothing lost between the first key frame and the end of the stream.
  EXPECT_EQ(packets(all), expected(tags));
}

TEST_F(HlsFmp4Test, AudioOnlyStreamIsCutByTime) {
  const std::vector<Tag> tags = flv_clip::ffmpeg_flv(tmp_, "a", 5, "", "-c:a aac");
  FakeHub hub;
  {
    HTTPHls h(kUrl, false, &hub);
    feed(h, hub, tags);
    EXPECT_EQ(h.fmp4_video_track(), -1);
  }
  EXPECT_TRUE(hub.all_back());
  std::vector<std::string> all{dir() + "/init.mp4"};
  for (int i = 0; fs::exists(dir() + "/" + std::to_string(i) + ".m4s"); ++i)
    all.push_back(dir() + "/" + std::to_string(i) + ".m4s");
  EXPECT_EQ(all.size(), 4u);  // 2 s, 2 s and the rest
  // Cut at the first audio frame 2 s into the segment (frames of 1024 samples at 44.1 kHz).
  const std::string live = slurp(dir() + "/live.m3u8");
  EXPECT_NE(live.find("#EXTINF:2.020,\ncam1/0.m4s\n#EXTINF:2.020,\ncam1/1.m4s\n"),
            std::string::npos)
      << live;
  EXPECT_EQ(packets(all), expected(tags));
}

TEST_F(HlsFmp4Test, VodFinalBackupPutsTheInitSegmentAtTheHeadOfTheBox) {
  if (!clip_test::has_encoder("libx264")) GTEST_SKIP() << "ffmpeg has no libx264";
  const std::vector<Tag> tags =
      flv_clip::ffmpeg_flv(tmp_, "vod", 5, "-c:v libx264 -g 25 -bf 0", "-c:a aac");
  FakeHub hub;
  size_t init_size = 0;
  {
    HTTPHls h(kUrl, true, &hub);
    ASSERT_TRUE(h.isVod());
    feed(h, hub, tags);
    EXPECT_TRUE(fs::exists(dir() + "/vod.m3u8"));
    EXPECT_NE(slurp(dir() + "/vod.m3u8").find("#EXT-X-MAP:URI=\"cam1/init.mp4\"\n"),
              std::string::npos);
    init_size = fs::file_size(dir() + "/init.mp4");
  }
  EXPECT_TRUE(hub.all_back());
  EXPECT_FALSE(fs::exists(dir() + "/vod.m3u8"));
  const auto [box, index, list, day_name, time_name] = backup(".m4s");
  ASSERT_FALSE(box.empty());
  const std::string lines = slurp(index);
  EXPECT_EQ(lines.rfind("init.mp4|" + std::to_string(init_size) + "|0\r\n0.m4s|", 0), 0u) << lines;
  const std::string text = slurp(list);
  EXPECT_EQ(text.rfind("#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-ALLOW-CACHE:YES\n", 0), 0u) << text;
  EXPECT_NE(text.find("/init.mp4\"\n#EXTINF:"), std::string::npos) << text;
  EXPECT_NE(text.find("#EXT-X-ENDLIST\n"), std::string::npos);
  // The box alone is a playable file: the init segment and every segment, the last one included.
  EXPECT_EQ(packets({box}), expected(tags));
  // Index offsets add up to the box.
  uint64_t end = 0;
  std::istringstream in(lines);
  for (std::string l; std::getline(in, l);) {
    const size_t a = l.find('|'), b = l.rfind('|');
    EXPECT_EQ(std::stoull(l.substr(b + 1)), end) << l;
    end += std::stoull(l.substr(a + 1, b - a - 1));
  }
  EXPECT_EQ(end, fs::file_size(box));
}

// A VOD stream that never got its headers: the final backup is an empty box (or the bytes of an
// init.mp4 the directory holds), the matching index and a version-7 playlist without entries.
TEST_F(HlsFmp4Test, EmptyVodFinalBackup) {
  for (bool with_init : {false, true}) {
    SCOPED_TRACE(with_init);
    fs::remove_all(root_);
    fs::create_directories(root_);
    FakeHub hub;
    {
      HTTPHls h(kUrl, true, &hub);
      if (with_init) {
        FILE* f = std::fopen((dir() + "/init.mp4").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("INIT", f);
        std::fclose(f);
      }
    }
    const auto [box, index, list, day_name, time_name] = backup(".m4s");
    ASSERT_FALSE(box.empty());
    EXPECT_EQ(slurp(box), with_init ? "INIT" : "");
    EXPECT_EQ(slurp(index), with_init ? "init.mp4|4|0\r\n" : "");
    auto enc = [](std::string s) {
      std::string o;
      for (char c : s) o += c == '-' ? std::string("%2D") : std::string(1, c);
      return o;
    };
    EXPECT_EQ(slurp(list),
              "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-ALLOW-CACHE:YES\n#EXT-X-TARGETDURATION:0\n"
              "#EXT-X-MEDIA-SEQUENCE:-1\n#EXT-X-MAP:URI=\"cam1/" +
                  enc(day_name) + "/" + enc(time_name) + "/init.mp4\"\n#EXT-X-ENDLIST\n");
  }
}

// The init segment waits for every header the hub has seen; until then the worker leaves the
// queue alone.
TEST_F(HlsFmp4Test, InitSegmentWaitsForTheHeadersOfTheStream) {
  if (!clip_test::has_encoder("libx264")) GTEST_SKIP() << "ffmpeg has no libx264";
  const std::vector<Tag> tags =
      flv_clip::ffmpeg_flv(tmp_, "hdr", 1, "-c:v libx264 -g 25", "-c:a aac");
  Tag aac{}, avc{}, frame{};
  for (const Tag& t : tags) {
    if (is_aac_header(t)) aac = t;
    if (is_video_header(t)) avc = t;
    if (is_sample(t) && t.type == 9 && frame.body.empty()) frame = t;
  }
  ASSERT_FALSE(aac.body.empty());
  ASSERT_FALSE(avc.body.empty());

  struct Case {
    bool hub_audio, hub_video, give_aac, give_avc;
    int result;
  } cases[] = {
      {false, false, true, true, -1}, {true, true, false, true, -2}, {true, true, true, false, -2},
      {true, false, false, true, -2}, {true, true, true, true, 0},   {false, true, false, true, 0},
      {true, false, true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.hub_audio << c.hub_video << c.give_aac << c.give_avc);
    fs::remove_all(root_);
    fs::create_directories(root_);
    FakeHub hub;
    hub.audio = c.hub_audio;
    hub.video = c.hub_video;
    HTTPHls h(kUrl, false, &hub);
    if (c.give_aac) {
      ASSERT_EQ(h.put_aachdr(read_audio_config(aac.body)), 0);
    }
    if (c.give_avc) {
      ASSERT_EQ(h.put_spspps(read_video_config(avc.body, 7, RTMPConfig::mCodecIdH265)), 0);
    }
    SharedBuffer* b = hub.make(frame);
    if (c.give_avc) {
      ASSERT_EQ(h.put_data(b), 0);
      hub.keep(b);
    }
    EXPECT_EQ(h.ts_process_inisegment(), c.result);
    EXPECT_EQ(fs::exists(dir() + "/init.mp4"), c.result == 0);
    EXPECT_EQ(h.ts_process(), c.result == 0 && c.give_avc ? 1 : 0);
    EXPECT_EQ(hub.returned(), c.result == 0 && c.give_avc ? 1 : 0);
  }

  // Another mode writes no init segment and needs none.
  RTMPConfig::mHlsMode = 0;
  FakeHub hub;
  HTTPHls ts(kUrl, false, &hub);
  EXPECT_EQ(ts.ts_process_inisegment(), 0);
  EXPECT_FALSE(ts.init_segment_written());
}

TEST_F(HlsFmp4Test, InitSegmentThatCannotBeWrittenIsTriedAgain) {
  if (!clip_test::has_encoder("libx264")) GTEST_SKIP() << "ffmpeg has no libx264";
  const std::vector<Tag> tags = flv_clip::ffmpeg_flv(tmp_, "hdr", 1, "-c:v libx264 -g 25", "");
  FakeHub hub;
  hub.video = true;
  HTTPHls h(kUrl, false, &hub);
  for (const Tag& t : tags) {
    if (is_video_header(t)) {
      ASSERT_EQ(h.put_spspps(read_video_config(t.body, 7, RTMPConfig::mCodecIdH265)), 0);
    }
  }
  fs::create_directories(dir() + "/init.mp4");  // in the way of the file
  EXPECT_EQ(h.ts_process_inisegment(), -4);
  EXPECT_FALSE(h.init_segment_written());
  fs::remove(dir() + "/init.mp4");
  EXPECT_EQ(h.ts_process_inisegment(), 0);
  EXPECT_TRUE(h.init_segment_written());
  EXPECT_EQ(packets({dir() + "/init.mp4"}).substr(0, 5), "h264,");
}

TEST_F(HlsFmp4Test, FragmentBufferRefusesWhatWouldPassItsLimit) {
  FakeHub hub;
  HTTPHls h(kUrl, false, &hub);
  const std::string bytes(1000, 'x');
  EXPECT_EQ(h.m4s_fragment(bytes.data(), bytes.size()), 0);
  EXPECT_EQ(h.m4s_fragment(bytes.data(), 104857600 - 999), E2BIG);  // nothing read, nothing grown
  EXPECT_EQ(h.m4s_fragment(bytes.data(), bytes.size()), 0);
  // Samples without a writer's track are refused, not crashed on.
  EXPECT_NE(h.m4s_input(7, bytes.data(), bytes.size(), 1000, 1000, 1), 0);
}

}  // namespace

}  // namespace hls_fmp4_test
