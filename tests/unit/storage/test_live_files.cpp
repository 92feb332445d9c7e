// The live window of a stream directory: which names it holds, and the sweep that removes it while
// recordings, other streams' directories and files nobody wrote stay.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "storage/live_files.h"
#include "unit/temp_dir_test_util.h"

namespace fs = std::filesystem;

namespace {

TEST(LiveFiles, NamesOfTheLiveWindow) {
  const struct {
    const char* name;
    bool live;
    bool list;
  } cases[] = {
      // playlists and manifests, live and running VOD
      {"live.m3u8", true, true},
      {"vod.m3u8", true, true},
      {"live.mpd", true, true},
      {"vod.mpd", true, true},
      {"live.m3u8.tmp", true, true},  // a replace the server did not finish
      // HLS segments of either form and the fMP4 initialisation segment
      {"0.ts", true, false},
      {"123.ts", true, false},
      {"7.m4s", true, false},
      {"init.mp4", true, false},
      // DASH segments, named by a start that may lie before 0, their sets' spools and
      // initialisation segments, and a segment joined aside
      {"120000.m4v", true, false},
      {"-21.m4a", true, false},
      {"set0.spool", true, false},
      {"set12.spool", true, false},
      {"init.m4v", true, false},
      {"init.m4a", true, false},
      {"4000.m4v.tmp", true, false},
      // a recording's day directory and its files, and what no packager writes
      {"2024-05-01", false, false},
      {"12-30-00.ts", false, false},
      {"12-30-00.info", false, false},
      {"notes.txt", false, false},
      {"config.xml", false, false},
      {"live.m3u8.bak", false, false},
      {"a.ts", false, false},
      {".ts", false, false},
      {"-1.ts", false, false},  // HLS numbers never go below 0
      {"-.m4v", false, false},
      {"1-2.m4v", false, false},
      {"set.spool", false, false},
      {"setx.spool", false, false},
      {"xlive.m3u8", false, false},
      {"live.m3u8x", false, false},
      {".tmp", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_live_file(c.name), c.live) << c.name;
    EXPECT_EQ(is_live_list(c.name), c.list) << c.name;
  }
}

class LiveSweepTest : public unit_test::TempDirTest {
 protected:
  void TearDown() override {
    std::error_code ec;
    ::umount((root_ + "/v/ro").c_str());  // a mount a failed test left
    fs::permissions(root_ + "/v/ro", fs::perms::owner_all, ec);
  }
  std::string put(const std::string& rel, const std::string& text = "x") {
    return tmp_.write(rel, text);
  }
  std::set<std::string> names(const std::string& rel) const {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(fs::path(root_) / rel, ec))
      out.insert(fs::relative(e.path(), fs::path(root_) / rel).string());
    return out;
  }
};

// A "vod" stream after its end: HLS and DASH live files beside the dated recording, a stream of a
// longer name inside, and a file an operator left. Only the live files go; the directory stays
// for what is left.
TEST_F(LiveSweepTest, RemovesTheLiveWindowAndKeepsEverythingElse) {
  for (const char* live :
       {"live.m3u8", "vod.m3u8", "0.ts", "1.ts", "live.mpd", "vod.mpd", "init.m4v", "init.m4a",
        "2000.m4v", "2000.m4a", "set0.spool", "set1.spool", "4000.m4v.tmp"})
    put(std::string("v/cam/") + live);
  put("v/cam/2024-05-01/12-30-00.dash");
  put("v/cam/2024-05-01/12-30-00.info");
  put("v/cam/2024-05-01/12-30-00.mpd");
  put("v/cam/b/0.ts");  // the stream "cam/b"
  put("v/cam/b/live.m3u8");
  put("v/cam/notes.txt");
  fs::create_directories(fs::path(root_) / "v/cam/5.ts");  // a directory of a live file's name

  LiveSweep sweep;
  sweep.root = root_ + "/";
  sweep.key = "v/cam";
  EXPECT_EQ(sweep_live_files(sweep), 0);
  EXPECT_EQ(sweep.removed, 13u);
  EXPECT_EQ(sweep.left, 0u);
  EXPECT_FALSE(sweep.dir_removed);
  EXPECT_EQ(names("v/cam"),
            (std::set<std::string>{"2024-05-01", "2024-05-01/12-30-00.dash",
                                   "2024-05-01/12-30-00.info", "2024-05-01/12-30-00.mpd", "b",
                                   "b/0.ts", "b/live.m3u8", "notes.txt", "5.ts"}));
}

// A live-only stream whose name has '/' in it: its directory and the directories its name made
// go, up to the virtual host's, unless a parent is not empty or may not go (a packager of it is
// about to fill it).
TEST_F(LiveSweepTest, RemovesEmptyDirectoriesUpToTheAllowedParent) {
  const struct {
    size_t allowed;
    const char* kept;  // the innermost directory left, below the root
  } cases[] = {{2, "v"}, {1, "v/a"}, {0, "v/a/b"}};
  for (const auto& c : cases) {
    put("v/a/b/c/live.m3u8");
    put("v/a/b/c/0.ts");
    LiveSweep sweep;
    sweep.root = root_ + "/";
    sweep.key = "v/a/b/c";
    sweep.parents = {root_ + "/v/a/b", root_ + "/v/a"};
    sweep.parents_allowed = c.allowed;
    EXPECT_EQ(sweep_live_files(sweep), 0);
    EXPECT_TRUE(sweep.dir_removed);
    EXPECT_FALSE(fs::exists(fs::path(root_) / "v/a/b/c")) << c.allowed;
    EXPECT_TRUE(fs::is_directory(fs::path(root_) / c.kept)) << c.allowed;
    EXPECT_TRUE(names(c.kept).size() <= 1) << c.allowed;  // nothing but the kept parents
    fs::remove_all(fs::path(root_) / "v/a");
  }
  // A parent that holds something else stops the walk there.
  put("v/a/b/c/0.ts");
  put("v/a/b/other/0.ts");
  LiveSweep sweep;
  sweep.root = root_ + "/";
  sweep.key = "v/a/b/c";
  sweep.parents = {root_ + "/v/a/b", root_ + "/v/a"};
  sweep.parents_allowed = 2;
  sweep_live_files(sweep);
  EXPECT_TRUE(fs::exists(fs::path(root_) / "v/a/b/other/0.ts"));
  EXPECT_FALSE(fs::exists(fs::path(root_) / "v/a/b/c"));
}

// A directory reclaimed by a new publisher's packager before the writer came to the sweep: its
// files are that packager's now, and nothing is touched.
TEST_F(LiveSweepTest, ReclaimedDirectoryIsLeftAlone) {
  const std::string segment = put("v/cam/0.ts", "new publisher");
  put("v/cam/live.m3u8");
  LiveSweep sweep;
  sweep.root = root_ + "/";
  sweep.key = "v/cam";
  sweep.reclaimed = true;
  EXPECT_EQ(sweep_live_files(sweep), 0);
  EXPECT_EQ(sweep.removed, 0u);
  EXPECT_EQ(names("v/cam"), (std::set<std::string>{"0.ts", "live.m3u8"}));
}

// Faults of the machine: the directory removed under the server is no failure (and its empty
// parents still go); files that cannot be removed are counted with the reason, and the directory
// stays.
TEST_F(LiveSweepTest, MissingDirectoryAndFilesThatCannotGo) {
  put("v/a/keep");
  fs::remove(fs::path(root_) / "v/a/keep");
  LiveSweep gone;
  gone.root = root_ + "/";
  gone.key = "v/a/cam";
  gone.parents = {root_ + "/v/a"};
  gone.parents_allowed = 1;
  EXPECT_EQ(sweep_live_files(gone), 0);
  EXPECT_EQ(gone.left, 0u);
  EXPECT_TRUE(gone.dir_removed);
  EXPECT_FALSE(fs::exists(fs::path(root_) / "v/a"));

  // A disk that refuses: a read-only mount (root), or a directory without write permission.
  put("v/ro/live.m3u8");
  put("v/ro/0.ts");
  const std::string ro = root_ + "/v/ro";
  int refusal = EACCES;
  if (::geteuid() == 0) {
    // The files move onto a small tmpfs, which is then made read-only.
    ASSERT_EQ(fs::remove_all(ro), 3u);
    fs::create_directories(ro);
    if (::mount("tmpfs", ro.c_str(), "tmpfs", 0, "size=1m") != 0)
      GTEST_SKIP() << "no tmpfs mount here: " << std::strerror(errno);
    put("v/ro/live.m3u8");
    put("v/ro/0.ts");
    ASSERT_EQ(::mount(nullptr, ro.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);
    refusal = EROFS;
  } else {
    fs::permissions(ro, fs::perms::owner_read | fs::perms::owner_exec);
  }
  LiveSweep refused;
  refused.root = root_ + "/";
  refused.key = "v/ro";
  EXPECT_EQ(sweep_live_files(refused), 0);
  EXPECT_EQ(refused.left, 2u);
  EXPECT_EQ(refused.error, refusal);
  EXPECT_EQ(refused.removed, 0u);
  EXPECT_FALSE(refused.dir_removed);
  EXPECT_TRUE(fs::exists(ro + "/live.m3u8"));
  if (refusal == EROFS) ::umount(ro.c_str());
}

// The first step takes the lists alone: a player handed one just before still finds its
// segments; the second takes the rest.
TEST_F(LiveSweepTest, ListsGoBeforeTheSegments) {
  for (const char* f : {"live.m3u8", "vod.m3u8.tmp", "live.mpd", "0.ts", "init.m4v", "2000.m4v"})
    put(std::string("v/cam/") + f);
  put("v/cam/live.m3u8", "#EXT-X-MEDIA-SEQUENCE:4\n#EXTINF:2.000,\ncam/6.ts\n");
  put("v/cam/live.mpd", "<S t=\"2000\" d=\"2500\"/>");
  LiveSweep sweep;
  sweep.root = root_ + "/";
  sweep.key = "v/cam";
  EXPECT_EQ(sweep_live_lists(sweep), 0);
  EXPECT_EQ(sweep.removed, 3u);
  // What the lists named is kept as they go: a later publisher names its segments on from there.
  EXPECT_EQ(sweep.series.hls_next, 7);
  EXPECT_EQ(sweep.series.dash_end, 4500);
  EXPECT_EQ(names("v/cam"), (std::set<std::string>{"0.ts", "init.m4v", "2000.m4v"}));
  EXPECT_EQ(sweep_live_files(sweep), 0);
  EXPECT_EQ(sweep.removed, 6u);
  EXPECT_TRUE(sweep.dir_removed);
  EXPECT_FALSE(fs::exists(fs::path(root_) / "v/cam"));
}

// Nothing outside the media root is removed: a stream directory, a directory on its way or a
// file of a live name that is a symbolic link to something elsewhere is left as it is, whichever
// step comes to it; the root itself may be a link.
TEST_F(LiveSweepTest, SymbolicLinksAreNeverFollowed) {
  const std::string outside = root_ + "/outside";
  const std::string media = root_ + "/media";
  put("outside/7.ts", "operator's");
  put("outside/live.m3u8", "operator's");
  put("outside/deep/cam/0.ts", "operator's");
  fs::create_directories(media + "/v");
  fs::create_symlink(outside, media + "/v/linked");  // a stream directory
  fs::create_symlink(outside, media + "/w");         // a virtual host's directory
  put("media/v/cam/0.ts");
  fs::create_symlink(outside + "/7.ts", media + "/v/cam/7.ts");  // a live name, a link
  fs::create_symlink(media, root_ + "/root-link");

  const struct {
    const char* root;
    const char* key;
    const char* link;  // what the sweep names; empty: it walks in
  } cases[] = {
      {"/media/", "v/linked", "v/linked"},
      {"/media/", "w/deep/cam", "w"},
      {"/root-link/", "v/cam", ""},
  };
  for (const auto& c : cases) {
    for (bool lists_only : {true, false}) {
      SCOPED_TRACE(std::string(c.key) + (lists_only ? " lists" : " all"));
      LiveSweep sweep;
      sweep.root = root_ + c.root;
      sweep.key = c.key;
      sweep.parents = {"p"};
      sweep.parents_allowed = 1;
      EXPECT_EQ(lists_only ? sweep_live_lists(sweep) : sweep_live_files(sweep), 0);
      EXPECT_EQ(sweep.link, c.link);
      EXPECT_EQ(sweep.left, 0u);
      EXPECT_FALSE(sweep.dir_removed && *c.link);
    }
  }
  EXPECT_EQ(names("outside"),
            (std::set<std::string>{"7.ts", "live.m3u8", "deep", "deep/cam", "deep/cam/0.ts"}));
  EXPECT_TRUE(fs::is_symlink(media + "/v/linked"));
  EXPECT_TRUE(fs::is_symlink(media + "/w"));
  // Through the root's link, the stream's own segment went, the link of a segment's name stayed.
  EXPECT_FALSE(fs::exists(media + "/v/cam/0.ts"));
  EXPECT_TRUE(fs::is_symlink(media + "/v/cam/7.ts"));
}

// What an earlier run left: every directory below a virtual host's that holds a live file,
// however deep its name; recordings alone, files of other names, files at the top and links
// (named apart) are not windows.
TEST_F(LiveSweepTest, FindsTheWindowsAnEarlierRunLeft) {
  put("outside/0.ts");
  put("media/v/cam/live.m3u8");
  put("media/v/cam/0.ts");
  put("media/v/cam/2024-05-01/12-30-00.dash");
  put("media/v/a/b/c/set0.spool");  // only a spool of a stream "a/b/c"
  put("media/v/a/b/notes.txt");
  put("media/v/rec/2024-05-01/12-30-00.ts");  // recordings only
  put("media/v/segs/3.m4s");                  // segments without their list
  put("media/v/0.ts");                        // in a virtual host's directory: no stream's
  put("media/live.m3u8");
  fs::create_symlink(root_ + "/outside", root_ + "/media/v/linked");
  fs::create_directories(root_ + "/media/v/segment-link");
  fs::create_symlink(root_ + "/outside/0.ts", root_ + "/media/v/segment-link/5.ts");
  std::vector<std::string> links;
  std::vector<std::string> found = find_left_over_windows(root_ + "/media/", &links);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"v/a/b/c", "v/cam", "v/segs"}));
  EXPECT_EQ(links, std::vector<std::string>{"v/linked"});
  EXPECT_TRUE(find_left_over_windows(root_ + "/none/").empty());
}

}  // namespace
