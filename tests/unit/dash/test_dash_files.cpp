// The live window of a DASH stream directory: the live cache and the age limit, and a file that a
// live manifest named staying until that manifest could have been played to its end plus one
// target duration, on a wall clock the test drives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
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

// A spooled segment is its head and the last bytes of the spool the head's mdat size states; bytes
// in front (a refused segment's) are left out, a spool too short leaves no segment, and the spool
// is emptied either way.
TEST(JoinSpooledSegment, HeadAndTheSpoolsLastBytes) {
  const auto head = [](uint32_t payload) {
    const uint32_t box = payload + 8;
    return std::string("moof....") + char(box >> 24) + char(box >> 16) + char(box >> 8) +
           char(box) + "mdat";
  };
  struct Case {
    const char* name;
    std::string head, spool;
    int err;
    std::string segment;  // when err == 0
  };
  const Case cases[] = {
      {"exact", head(5), "ABCDE", 0, head(5) + "ABCDE"},
      {"stale bytes in front", head(3), "xxABC", 0, head(3) + "ABC"},
      {"spool too short", head(6), "ABCDE", EIO, ""},
      {"no mdat header", "moof", "ABCDE", EINVAL, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fmp4test::TempDir tmp;
    const std::string spool = tmp.file("set0.spool"), out = tmp.file("100.m4v");
    ASSERT_TRUE(fmp4test::write_file(spool, c.spool));
    EXPECT_EQ(join_spooled_segment(c.head, spool, out), c.err);
    EXPECT_EQ(fs::exists(out), c.err == 0);
    if (c.err == 0) {
      EXPECT_EQ(fmp4test::read_file(out), c.segment);
    }
    EXPECT_FALSE(fs::exists(out + ".tmp"));
    EXPECT_EQ(fs::file_size(spool), 0u);
  }
  EXPECT_EQ(join_spooled_segment("x", "/nonexistent/set0.spool", "/nonexistent/1.m4v"), ENOENT);
}
