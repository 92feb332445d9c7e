// The live window of a DASH stream directory: the live cache and the age limit, and a file that a
// live manifest named staying until that manifest could have been played to its end plus one
// target duration, on a wall clock the test drives.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <filesystem>
#include <fstream>
#include <string>

#include "dash/dash_files.h"
#include "libdash/dash_mpd.h"
#include "runtime/rtmp_config.h"
#include "unit/kits/fmp4_test_support.h"

namespace fs = std::filesystem;

namespace {

class DashFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { RTMPConfig::resetDefaults(); }
  void TearDown() override { RTMPConfig::resetDefaults(); }

  // Segment `start` (ms) written, listed and recycled as the packager does it at wall time `now`.
  void store(int64_t start, int64_t now, int64_t target) {
    const std::string name = "/" + std::to_string(start) + ".m4v";
    std::ofstream(tmp_.path() + name) << "x";
    files_.push_back({start, name});
    recycle_dash_file(start, files_, tmp_.path(), now);
    mark_dash_listed(files_, now, target);
  }
  bool on_disk(int64_t start) const {
    return fs::exists(tmp_.path() + "/" + std::to_string(start) + ".m4v");
  }

  fmp4test::TempDir tmp_;
  std::deque<DashFile> files_;
};

TEST_F(DashFilesTest, AListedFileStaysForTheManifestLengthPlusATargetDuration) {
  struct Case {
    uint32_t live_cache;
    int64_t wall_per_segment;  // wall milliseconds per 4 s segment
  };
  const Case cases[] = {{1, 4000}, {5, 4000}, {8, 4000}, {1, 1000}, {5, 16000}, {1, 0}};
  for (const Case& c : cases) {
    RTMPConfig::mDashLiveCache = c.live_cache;
    RTMPConfig::mDashDuration = 1;
    files_.clear();
    const int64_t target = 4000;
    int64_t now = 1700000000000;
    // When each segment was last named, and by a manifest listing how much.
    std::map<int64_t, std::pair<int64_t, int64_t>> last_listed;
    for (int n = 0; n < 30; ++n) {
      const int64_t start = n * target;
      store(start, now, target);
      for (int64_t s = 0; s < start; s += target)
        if (!on_disk(s) && last_listed.count(s)) {
          const auto& l = last_listed[s];
          EXPECT_GE(now, l.first + l.second) << s << " cache " << c.live_cache;
          last_listed.erase(s);
        }
      // The manifest names the newest kDashTimelineWindow segments: from the oldest of them to
      // the end of the newest.
      const int64_t oldest =
          std::max<int64_t>(0, start - int64_t(kDashTimelineWindow - 1) * target);
      for (int64_t s = oldest; s <= start; s += target)
        last_listed[s] = {now, start + target - oldest + target};
      for (int64_t s = oldest; s <= start; s += target) EXPECT_TRUE(on_disk(s)) << s;
      now += c.wall_per_segment;
    }
    size_t kept = 0;
    for (int n = 0; n < 30; ++n) kept += on_disk(n * target) ? 1 : 0;
    if (c.wall_per_segment == 0) {
      EXPECT_EQ(kept, 30u);  // the clock stood still: every manifest may still be played
    } else if (c.wall_per_segment >= target) {
      // No faster than the media: the manifest length plus a target, then the cache.
      EXPECT_LE(kept, std::max<size_t>(c.live_cache, kDashTimelineWindow) + 7) << c.live_cache;
    }
  }
}

// The age limit and the cache still hold on their own when the manifests are long played out.
TEST_F(DashFilesTest, CacheAndAgeLimitOnceTheManifestsArePlayedOut) {
  RTMPConfig::mDashLiveCache = 6;
  RTMPConfig::mDashDuration = 15;
  int64_t now = 1700000000000;
  for (int n = 0; n < 12; ++n) {
    store(n * 2000, now, 2000);
    now += 600000;
  }
  // Six and more are kept, and none that started less than 15 s before the newest goes.
  EXPECT_GE(files_.size(), 6u);
  for (int n = 0; n < 12; ++n) {
    if (22000 - n * 2000 < 15000) {
      EXPECT_TRUE(on_disk(n * 2000)) << n;
    }
  }
  EXPECT_FALSE(on_disk(0));
}

}  // namespace
