#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <ctime>
#include "storage/file_utils.h"
#include "unit/temp_dir_test_util.h"

namespace fs = std::filesystem;

namespace {

class FileUtils : public unit_test::TempDirTest {
 protected:
  void TearDown() override {
    if (!old_cwd_.empty()) {
      ASSERT_EQ(chdir(old_cwd_.c_str()), 0);
    }
  }
  void enter() {
    old_cwd_ = fs::current_path().string();
    ASSERT_EQ(chdir(root_.c_str()), 0);
  }

  std::string old_cwd_;
};

}  // namespace

TEST_F(FileUtils, MakeDirs) {
  enter();
  EXPECT_TRUE(make_dirs("a/b/c"));
  EXPECT_TRUE(dir_exists(path("a/b/c")));
  EXPECT_TRUE(make_dirs("a/b/c/"));  // again: nothing to do
  EXPECT_TRUE(make_dirs(path("x//y")));
  EXPECT_TRUE(dir_exists(path("x/y")));
  EXPECT_FALSE(make_dirs(""));

  // A path far longer than any fixed buffer is created in full, not cut short.
  std::string deep = path("");
  for (int i = 0; i < 40; ++i) deep += "segment" + std::to_string(i) + "/";
  ASSERT_GT(deep.size(), 300u);
  EXPECT_TRUE(make_dirs(deep));
  EXPECT_TRUE(dir_exists(deep));

  // A file in the way is a failure, whether in the middle or at the end.
  put("file", "x");
  EXPECT_FALSE(make_dirs(path("file/sub")));
  EXPECT_FALSE(make_dirs(path("file")));
}

// The media root is taken only when files can be made in it: a missing one is made, and what is
// in the way is named by its errno. A read-only mount stops root as well, whom permission bits do
// not (its rows need a mount, so they run only where one can be made).
TEST_F(FileUtils, UsableDirsAreMadeOrRefusedWithTheReason) {
  put("file", "x");
  ASSERT_TRUE(make_dirs(path("there")));
  struct Case {
    std::string dir;
    int err;
  };
  std::vector<Case> cases = {
      {path("there"), 0},      {path("there/"), 0},         {path("new/a/b/"), 0},
      {path("file"), ENOTDIR}, {path("file/sub"), ENOTDIR}, {"", ENOENT},
  };
  const std::string ro = path("ro");
  ASSERT_TRUE(make_dirs(ro));
  const bool mounted = mount("tmpfs", ro.c_str(), "tmpfs", MS_RDONLY, "size=1m") == 0;
  if (mounted) {
    cases.push_back({ro, EROFS});
    cases.push_back({ro + "/missing", EROFS});
  }
  for (const auto& c : cases) {
    EXPECT_EQ(make_usable_dir(c.dir), c.err) << c.dir;
    if (c.err == 0) {
      EXPECT_TRUE(dir_exists(c.dir)) << c.dir;
    }
  }
  if (mounted) {
    EXPECT_EQ(umount(ro.c_str()), 0);
  }
}

TEST_F(FileUtils, ExistenceAndDeletion) {
  put("f.txt", "data");
  ASSERT_TRUE(make_dirs(path("d")));
  fs::create_symlink(path("f.txt"), path("link"));
  struct Case {
    std::string p;
    bool dir;
    bool file;
  };
  const Case cases[] = {
      {path("d"), true, false},    {path("d/"), true, false},       {path("f.txt"), false, true},
      {path("link"), false, true}, {path("missing"), false, false}, {"/", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dir_exists(c.p), c.dir) << c.p;
    EXPECT_EQ(is_regular_file(c.p), c.file) << c.p;
  }

  EXPECT_TRUE(delete_file(path("f.txt")));
  EXPECT_FALSE(fs::exists(path("f.txt")));
  EXPECT_TRUE(delete_file(path("f.txt")));  // already gone
  EXPECT_FALSE(delete_file(path("d")));     // a real failure is reported
  EXPECT_TRUE(dir_exists(path("d")));
}

TEST_F(FileUtils, CopyAndRead) {
  for (size_t n : {0u, 1u, 4196u, 4197u, 100000u}) {
    std::string data;
    for (size_t i = 0; i < n; ++i) data.push_back(char(i * 31 + 7));
    put("src", data);
    ASSERT_TRUE(copy_file(path("src"), path("dst"))) << n;
    std::ifstream copied(path("dst"), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copied), {}), data) << n;
  }
  EXPECT_FALSE(copy_file(path("missing"), path("dst")));
  EXPECT_FALSE(copy_file(path("src"), path("no/such/dir/dst")));
  if (access("/dev/full", W_OK) == 0) {
    // Every write fails there: the copy must not report success.
    EXPECT_FALSE(copy_file(path("src"), "/dev/full"));
  }
}

TEST_F(FileUtils, Listings) {
  put("live.m3u8", "x");
  put("vod.m3u8", "yy");
  put("seg1.ts", "zzz");
  ASSERT_TRUE(make_dirs(path("2024-01-01")));
  ASSERT_TRUE(make_dirs(path("2024-01-02")));
  ASSERT_TRUE(make_dirs(path("other")));

  auto names = [](const std::deque<Brennavoltique::_tagFileInfo>& l) {
    std::set<std::string> s;
    for (const auto& f : l) s.insert(f.name);
    return s;
  };
  std::deque<Brennavoltique::_tagFileInfo> files;
  EXPECT_EQ(list_files(root_.c_str(), 0, ".m3u8", files), 0);
  EXPECT_EQ(names(files), (std::set<std::string>{"live.m3u8", "vod.m3u8"}));
  files.clear();
  EXPECT_EQ(list_files(root_.c_str(), 1, ".m3u8", files), 0);
  ASSERT_EQ(names(files), (std::set<std::string>{"seg1.ts"}));
  EXPECT_EQ(files[0].size, 3u);
  // Its status-change time as a calendar day number in local time (days since 1899-12-30; the
  // Unix epoch is day 25569): just now.
  const time_t now = ::time(nullptr);
  struct tm local;
  ASSERT_NE(localtime_r(&now, &local), nullptr);
  const double today = 25569.0 + (static_cast<double>(now) + local.tm_gmtoff) / 86400;
  EXPECT_LT(std::abs(files[0].time - today), 60.0 / 86400);
  files.clear();
  EXPECT_EQ(list_files(root_.c_str(), 0, nullptr, files), 0);
  EXPECT_EQ(files.size(), 3u);

  std::deque<std::string> dirs;
  EXPECT_EQ(list_subdirs(root_.c_str(), "2024-", dirs), 0);
  EXPECT_EQ(std::set<std::string>(dirs.begin(), dirs.end()),
            (std::set<std::string>{"2024-01-01", "2024-01-02"}));
  dirs.clear();
  EXPECT_EQ(list_subdirs(root_.c_str(), nullptr, dirs), 0);
  EXPECT_EQ(dirs.size(), 3u);

  EXPECT_EQ(list_subdirs(nullptr, nullptr, dirs), -1);
  EXPECT_EQ(list_files(path("missing").c_str(), 0, nullptr, files), -2);
  EXPECT_EQ(list_files(path("seg1.ts").c_str(), 0, nullptr, files), -3);
}

TEST_F(FileUtils, CurrentDir) {
  enter();
  EXPECT_EQ(get_current_dir(), fs::current_path().string() + "/");
}
