// The older segmenter twin and its store: its own live window and backup period, no live fMP4
// playlist, the fixed map line, a backup that deletes each segment once it is in the box (but not
// while the live playlist names it) and copies init.mp4 beside the box, and a live store that
// removes only its own files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>

#include "unused/dash_maker_imp.h"
#include "config/rtmp_config.h"
#include "unit/containers/clip_units.h"

namespace fs = std::filesystem;
using clip_test::slurp;

namespace {

class DashMakerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RTMPConfig::resetDefaults();
    char tmpl[] = "/tmp/mv_dash_maker_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
    dir_ = tmp_ + "/H-1936/cam1";
  }
  void TearDown() override {
    RTMPConfig::resetDefaults();
    fs::remove_all(tmp_);
  }
  std::string tmp_, dir_;
};

struct Store : DashMakerImp {
  using DashMakerImp::DashMakerImp;
  // Shared with the clock, which the store's destructor may still read after this part is gone.
  std::shared_ptr<int64_t> wall = std::make_shared<int64_t>(1700000000000);
  void fake_clock() {
    setClock([w = wall] { return *w; });
  }
};

TEST_F(DashMakerTest, LiveStoreKeepsFourFilesBehindTheWindowAndCleansUpOnlyItsOwn) {
  RTMPConfig::mHlsLiveCache = 9;  // not used by this twin
  {
    Store s(dir_, "cam1", false, 4096);
    fs::create_directories(dir_ + "/2024-05-01");
    std::ofstream(dir_ + "/2024-05-01/13-20-05.ts") << "recording";
    std::ofstream(dir_ + "/live.mpd") << "other packager";
    for (int i = 0; i < 8; ++i) s.m4s_data("seg", 3, 2000, true);
    // Listing file 7 (counter 8) deleted files 0 and 1: 8 >= S + 4.
    EXPECT_FALSE(fs::exists(dir_ + "/0.m4s"));
    EXPECT_FALSE(fs::exists(dir_ + "/1.m4s"));
    EXPECT_TRUE(fs::exists(dir_ + "/2.m4s"));
    EXPECT_EQ(slurp(dir_ + "/7.m4s"), "seg");
    EXPECT_FALSE(fs::exists(dir_ + "/live.m3u8"));  // no live fMP4 playlist
  }
  for (int i = 0; i < 8; ++i) EXPECT_FALSE(fs::exists(dir_ + "/" + std::to_string(i) + ".m4s"));
  EXPECT_EQ(slurp(dir_ + "/2024-05-01/13-20-05.ts"), "recording");
  EXPECT_EQ(slurp(dir_ + "/live.mpd"), "other packager");
}

TEST_F(DashMakerTest, VodBackupEveryMinuteDeletesCopiedSegmentsAndCopiesTheInitSegment) {
  RTMPConfig::mVodDuration = 30;  // not used by this twin
  Store s(dir_, "cam1", true, 4096);
  s.fake_clock();
  std::ofstream(dir_ + "/init.mp4") << "INIT";
  s.m4s_data("AAAA", 4, 2000, true);
  s.m4s_data("BB", 2, 2500, true);
  s.m4s_data("C", 1, 2000, true);
  s.m4s_data("DDD", 3, 2000, true);
  const std::string running = slurp(dir_ + "/vod.m3u8");
  EXPECT_NE(running.find("#EXT-X-MAP:URI=\"cam1/init.mp4\"\n#EXTINF:2.000,\ncam1/0.m4s\n"),
            std::string::npos)
      << running;
  *s.wall += 60001;
  s.m4s_data("EE", 2, 2000, true);  // listing it makes the backup due

  std::string day, base;
  for (const auto& d : fs::directory_iterator(dir_))
    if (d.is_directory()) {
      day = d.path().filename().string();
      for (const auto& f : fs::directory_iterator(d.path()))
        if (f.path().extension() == ".m4s")
          base = d.path().string() + "/" + f.path().stem().string();
    }
  ASSERT_FALSE(base.empty());
  EXPECT_EQ(slurp(base + ".m4s"), "AAAABBCDDDEE");
  EXPECT_EQ(slurp(base + ".info"),
            "0.m4s|4|0\r\n1.m4s|2|4\r\n2.m4s|1|6\r\n3.m4s|3|7\r\n4.m4s|2|10\r\n");
  const std::string list = slurp(base + ".m3u8");
  EXPECT_NE(list.find("#EXT-X-MAP:URI=\"cam1/init.mp4\"\n"), std::string::npos) << list;
  EXPECT_NE(list.find("cam1/" + std::regex_replace(day, std::regex("-"), "%2D")),
            std::string::npos);
  EXPECT_EQ(slurp(dir_ + "/" + day + "/init.mp4"), "INIT");
  EXPECT_FALSE(fs::exists(dir_ + "/vod.m3u8"));
  // Copied files go, except the ones the live window (S = 3) still names.
  EXPECT_FALSE(fs::exists(dir_ + "/0.m4s"));
  EXPECT_FALSE(fs::exists(dir_ + "/1.m4s"));
  EXPECT_TRUE(fs::exists(dir_ + "/2.m4s"));
  EXPECT_TRUE(fs::exists(dir_ + "/4.m4s"));
}

TEST(DashMaker, UtcTimeIsIso8601) {
  EXPECT_TRUE(
      std::regex_match(get_utc_time(), std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ")))
      << get_utc_time();
}

}  // namespace
