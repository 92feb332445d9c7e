// The live window of a DASH stream directory: the live cache and the age limit, and a file that a
// live manifest named staying until that manifest could have been played to its end plus one
// target duration, on a wall clock the test drives; and the head of a segment whose samples were
// spooled: the samples it states, and the room it is fitted to.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dash/dash_files.h"
#include "mpd/dash_mpd.h"
#include "config/rtmp_config.h"
#include "unit/containers/fmp4_test_support.h"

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
    // The manifest names the newest kDashTimelineWindow segments.
    std::vector<int64_t> named;
    for (size_t i = files_.size() > kDashTimelineWindow ? files_.size() - kDashTimelineWindow : 0;
         i < files_.size(); ++i)
      named.push_back(files_[i].start);
    mark_dash_listed(files_, now, target, named);
  }
  bool on_disk(int64_t start) const {
    return fs::exists(tmp_.path() + "/" + std::to_string(start) + ".m4v");
  }

  fmp4test::TempDir tmp_;
  std::vector<DashFile> files_;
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
    // Which manifest last named each segment, and how much it listed. A player may have fetched
    // that manifest just before the next one replaced it: the time counts from then.
    std::map<int64_t, std::pair<int, int64_t>> last_listed;
    std::vector<int64_t> written;  // of each manifest
    for (int n = 0; n < 30; ++n) {
      const int64_t start = n * target;
      store(start, now, target);
      written.push_back(now);
      for (int64_t s = 0; s < start; s += target)
        if (!on_disk(s) && last_listed.count(s)) {
          const auto& l = last_listed[s];
          EXPECT_GE(now, written[size_t(l.first) + 1] + l.second) << s << " cache " << c.live_cache;
          last_listed.erase(s);
        }
      // The manifest names the newest kDashTimelineWindow segments: from the oldest of them to
      // the end of the newest.
      const int64_t oldest =
          std::max<int64_t>(0, start - int64_t(kDashTimelineWindow - 1) * target);
      for (int64_t s = oldest; s <= start; s += target)
        last_listed[s] = {n, start + target - oldest + target};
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

// A segment's head: a stand-in moof, then the header of an mdat holding `payload` bytes.
std::string head(uint32_t payload) {
  const uint32_t box = payload + 8;
  return std::string("moof....") + char(box >> 24) + char(box >> 16) + char(box >> 8) + char(box) +
         "mdat";
}

}  // namespace

// The samples a segment's head says follow it: the size its closing mdat header states, less the
// header; none when it ends with no mdat header, or one too small to hold itself.
TEST(MdatPayloadSize, WhatTheClosingMdatHeaderStates) {
  struct Case {
    const char* name;
    std::string head;
    int64_t payload;
  };
  const Case cases[] = {
      {"five bytes", head(5), 5},
      {"an empty mdat", head(0), 0},
      {"no mdat header", "moof", -1},
      {"another box last",
       std::string("moof....\0\0\0\x10"
                   "free",
                   16),
       -1},
      {"a size smaller than its header", std::string("\0\0\0\x07mdat", 8), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mdat_payload_size(c.head), c.payload);
  }
}

// A head padded to its room: a free box of the difference right after the styp (in front without
// one), nothing when it fits exactly, and no fit when the room is too small or short of it by less
// than a box header.
TEST(FitHeadInRoom, AFreeBoxAfterTheStypFillsTheRoom) {
  const std::string styp = std::string("\0\0\0\x0c", 4) + "stypmsdh";
  const std::string rest = "moof....mdat";
  const auto free_box = [](uint32_t n) {
    return std::string({char(n >> 24), char(n >> 16), char(n >> 8), char(n)}) + "free" +
           std::string(n - 8, '\0');
  };
  struct Case {
    const char* name;
    std::string head;
    size_t room;
    std::string fitted;
  };
  const Case cases[] = {
      {"exact", styp + rest, styp.size() + rest.size(), styp + rest},
      {"padded after the styp", styp + rest, styp.size() + rest.size() + 20,
       styp + free_box(20) + rest},
      {"just a box header", styp + rest, styp.size() + rest.size() + 8, styp + free_box(8) + rest},
      {"no styp: in front", rest, rest.size() + 9, free_box(9) + rest},
      {"short of the room by less than a header", styp + rest, styp.size() + rest.size() + 7, ""},
      {"longer than the room", styp + rest, styp.size() + rest.size() - 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = fit_head_in_room(c.head, c.room);
    EXPECT_EQ(got, c.fitted);
    if (!got.empty()) {
      EXPECT_EQ(got.size(), c.room);
    }
  }
}
