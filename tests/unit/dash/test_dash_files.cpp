// The live window of a DASH stream directory: the live cache and the age limit, and a file that a
// live manifest named staying until that manifest could have been played to its end plus one
// target duration, on a wall clock the test drives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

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

// A spooled segment is its head and the last bytes of the spool the head's mdat size states; bytes
// in front (a refused segment's) are left out, a spool too short leaves no segment, and the spool
// is emptied either way.
TEST(JoinSpooledSegment, HeadAndTheSpoolsLastBytes) {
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

// A spool that holds its room and exactly the samples the head states becomes the segment: the
// head written into the room, the file renamed, its samples not copied (the descriptor the writer
// held is the one written through). Anything else is joined from a copy of its last bytes.
TEST(SealSpooledSegment, TheSpoolBecomesTheSegmentOrIsCopied) {
  const auto head = [](uint32_t payload, size_t pad) {
    const uint32_t box = payload + 8;
    std::string h = std::string(pad, 'P') + "moof....";
    return h + char(box >> 24) + char(box >> 16) + char(box >> 8) + char(box) + "mdat";
  };
  struct Case {
    const char* name;
    size_t room;       // zero bytes in front of the samples in the spool
    std::string head;  // what goes into the room (or in front of the copy)
    bool hold;         // the writer held the spool open
    bool renamed;      // the spool itself became the segment
  };
  const Case cases[] = {
      {"head fills the room", 16, head(5, 0), true, true},
      {"head fitted by the caller", 24, head(5, 8), true, true},
      {"head did not fit: copied", 8, head(5, 0), true, false},
      {"not held: copied", 16, head(5, 0), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fmp4test::TempDir tmp;
    const std::string spool = tmp.file("set0.spool"), out = tmp.file("100.m4v");
    ASSERT_TRUE(fmp4test::write_file(spool, std::string(c.room, '\0') + "ABCDE"));
    const int fd = c.hold ? ::open(spool.c_str(), O_WRONLY | O_CLOEXEC) : -1;
    EXPECT_EQ(seal_spooled_segment(fd, c.head, spool, out, int64_t(c.room) + 5), 0);
    if (fd >= 0) ::close(fd);
    EXPECT_EQ(fmp4test::read_file(out), c.head + "ABCDE");
    EXPECT_EQ(fs::exists(spool), !c.renamed);
    EXPECT_FALSE(fs::exists(out + ".tmp"));
  }
}

// A spool holds its room and every byte handed to it, or bytes were lost on the way: an open or
// an append that failed (a full disk, no descriptor) leaves it short, or leaves an earlier
// segment's bytes where the room should be. No segment is made of such a spool, held or not (the
// copy would take the wrong bytes, and a file of the right size would be listed), and the spool
// goes, so the next segment's bytes never follow them.
TEST(SealSpooledSegment, ASpoolMissingWhatWasHandedOverMakesNoSegment) {
  struct Case {
    const char* name;
    std::string spool;  // what reached the file
    int64_t handed;     // room and appends handed over
    bool hold;
    int err;
  };
  const std::string room(12, '\0');
  const Case cases[] = {
      {"an append lost, held", room + "ABDE", 12 + 5, true, EIO},
      {"an append lost, not held", room + "ABDE", 12 + 5, false, EIO},
      {"half an append lost", room + "ABCD", 12 + 5, false, EIO},
      {"the open failed: no room, stale bytes", "xxxxxxxxxxxxxxABCDE", 12 + 5, false, EIO},
      {"the open failed: nothing at all", "", -1, false, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fmp4test::TempDir tmp;
    const std::string spool = tmp.file("set0.spool"), out = tmp.file("100.m4v");
    if (c.handed >= 0) {
      ASSERT_TRUE(fmp4test::write_file(spool, c.spool));
    }
    const int fd = c.hold ? ::open(spool.c_str(), O_WRONLY | O_CLOEXEC) : -1;
    EXPECT_EQ(seal_spooled_segment(fd, head(5), spool, out, c.handed < 0 ? 17 : c.handed), c.err);
    if (fd >= 0) ::close(fd);
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(out + ".tmp"));
    EXPECT_FALSE(fs::exists(spool));
  }
}
