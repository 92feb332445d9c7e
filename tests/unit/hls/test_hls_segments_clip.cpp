// A real clip through the TS writer into the HLS store, glued as the packager glues them (one
// reused packet buffer, each packet tagged with its unit's time and key flag): every segment must
// begin with the tables and decode cleanly on its own, and the VOD backup must hold the whole
// stream from its first key frame.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "hls/hls_maker_imp.h"
#include "containers/mpeg_ts.h"
#include "config/rtmp_config.h"
#include "unit/containers/clip_units.h"

namespace fs = std::filesystem;
using namespace clip_test;

namespace {

struct Glue {
  HlsMakerImp* store = nullptr;
  uint8_t packet[kMpegTsPacketSize];
  long ms = 0;
  bool key = false;

  static void* alloc(void* p, size_t) { return static_cast<Glue*>(p)->packet; }
  static void free(void*, void*) {}
  static int write(void* p, const void* packet, size_t bytes) {
    Glue* g = static_cast<Glue*>(p);
    g->store->ts_data(packet, unsigned(bytes), g->ms, g->key);
    return 0;
  }
};

TEST(HlsSegmentsClip, EverySegmentAndTheBackupDecodeCleanly) {
  if (!has_encoder("libx264")) GTEST_SKIP() << "ffmpeg has no libx264";
  RTMPConfig::resetDefaults();
  RTMPConfig::mHlsDuration = 1;
  TempDir tmp;
  ASSERT_FALSE(tmp.path.empty());
  std::vector<Unit> units;
  size_t video_count = 0, audio_count = 0;
  make_clip_units(tmp.path, false, units, video_count, audio_count);
  ASSERT_GT(video_count, 50u);

  const std::string dir = tmp.path + "/out/H/cam1";
  auto store = std::make_unique<HlsMakerImp>(dir, "cam1", true, 65536);
  Glue glue;
  glue.store = store.get();
  static const mpeg_ts_callbacks table = {&Glue::alloc, &Glue::free, &Glue::write};
  mpeg_ts_muxer* ts = mpeg_ts_create(&table, &glue);
  ASSERT_TRUE(ts);
  const int vpid = mpeg_ts_add_stream(ts, kMpegTsTypeH264, nullptr, 0);
  const int apid = mpeg_ts_add_stream(ts, kMpegTsTypeAac, nullptr, 0);
  for (const Unit& u : units) {
    glue.ms = long(u.dts / 90);
    glue.key = u.video && u.key;  // only a video key unit may start a segment
    ASSERT_EQ(mpeg_ts_write(ts, u.video ? vpid : apid, glue.key ? kMpegTsFlagKey : 0, u.pts, u.dts,
                            u.data.data(), u.data.size()),
              0);
  }
  mpeg_ts_destroy(ts);

  std::vector<std::string> segments;
  for (int n = 0; fs::exists(dir + "/" + std::to_string(n) + ".ts"); ++n)
    segments.push_back(dir + "/" + std::to_string(n) + ".ts");
  ASSERT_GE(segments.size(), 2u);
  for (size_t n = 0; n + 1 < segments.size(); ++n) {  // the last one is still open
    const std::string bytes = slurp(segments[n]);
    ASSERT_GE(bytes.size(), 2 * kMpegTsPacketSize);
    EXPECT_EQ(bytes.size() % kMpegTsPacketSize, 0u);
    EXPECT_EQ(bytes.substr(0, 3), std::string("\x47\x40\x00", 3)) << segments[n];  // PAT first
    EXPECT_EQ(run("ffmpeg -nostdin -v error -i '" + segments[n] + "' -f null -"), "")
        << segments[n];
  }

  store.reset();  // final backup, the open segment included
  std::string box;
  for (const auto& day : fs::directory_iterator(dir))
    if (day.is_directory())
      for (const auto& f : fs::directory_iterator(day.path()))
        if (f.path().extension() == ".ts") box = f.path().string();
  ASSERT_FALSE(box.empty());
  EXPECT_EQ(run("ffmpeg -nostdin -v error -i '" + box + "' -f null -"), "");
  const std::string probe =
      run("ffprobe -v error -count_frames -show_entries "
          "stream=codec_name,nb_read_frames -of csv=p=0 '" +
          box + "'");
  EXPECT_NE(probe.find("h264," + std::to_string(video_count)), std::string::npos) << probe;
  EXPECT_NE(probe.find("aac," + std::to_string(audio_count)), std::string::npos) << probe;
  RTMPConfig::resetDefaults();
}

}  // namespace
