/*
 * Checks the file helpers against real files in a fresh temporary directory made for each test and
 * removed afterward. The cases cover making nested directories, checking and deleting files and
 * trees, copying and reading files, filtering directory listings, and splitting paths. The fixture
 * builds paths under that directory and can make it the working directory so relative paths
 * resolve there. It puts the old working directory back before removing the tree.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "runtime/calendar.h"
#include "runtime/file_utils.h"

namespace fs = std::filesystem;

namespace {

// Each test gets its own directory from mkdtemp in SetUp, so tests never see each other's files.
class FileUtils : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array, not a
    // literal.
    char tmpl[] = "/tmp/mv_file_utils_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    // old_cwd_ is only set by enter(), so tests that never called it keep their directory.
    if (!old_cwd_.empty()) {
      ASSERT_EQ(chdir(old_cwd_.c_str()), 0);
    }
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string path(const std::string& rel) const { return root_ + "/" + rel; }
  void put(const std::string& rel, const std::string& data) const {
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete once put() returns.
    std::ofstream(path(rel), std::ios::binary) << data;
  }
  void enter() {
    old_cwd_ = fs::current_path().string();
    ASSERT_EQ(chdir(root_.c_str()), 0);
  }

  std::string root_;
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
  // Ten one-digit segments of 9 characters and thirty two-digit segments of 10 characters add 390
  // characters to the root.
  for (int i = 0; i < 40; ++i) deep += "segment" + std::to_string(i) + "/";
  ASSERT_GT(deep.size(), 300u);
  EXPECT_TRUE(make_dirs(deep));
  EXPECT_TRUE(dir_exists(deep));

  // A file in the way is a failure, whether in the middle or at the end.
  put("file", "x");
  // The failure must be reported whether the file blocks a middle component or is itself the
  // target.
  EXPECT_FALSE(make_dirs(path("file/sub")));
  EXPECT_FALSE(make_dirs(path("file")));
}

TEST_F(FileUtils, ExistenceAndDeletion) {
  put("f.txt", "data");
  ASSERT_TRUE(make_dirs(path("d")));
  struct Case {
    std::string p;
    bool dir, file;
  };
  const Case cases[] = {
      {path("d"), true, true},  // a directory opens for reading too
      {path("d/"), true, true},        {path("f.txt"), false, true},
      {path("missing"), false, false}, {"/", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dir_exists(c.p), c.dir) << c.p;
    EXPECT_EQ(file_exists(c.p), c.file) << c.p;
  }

  EXPECT_TRUE(delete_file(path("f.txt")));
  EXPECT_FALSE(file_exists(path("f.txt")));
  // Deleting a file that is already gone counts as success; only a real failure, such as a
  // directory, returns false.
  EXPECT_TRUE(delete_file(path("f.txt")));  // already gone
  EXPECT_FALSE(delete_file(path("d")));     // a real failure is reported
  EXPECT_TRUE(dir_exists(path("d")));

  ASSERT_TRUE(make_dirs(path("tree/a/b")));
  put("tree/a/b/1", "1");
  put("tree/2", "2");
  EXPECT_TRUE(delete_path(path("tree")));
  EXPECT_FALSE(fs::exists(path("tree")));

  // A link stays (its target is never reached), so the tree and its root stay too.
  ASSERT_TRUE(make_dirs(path("keep")));
  put("outside", "precious");
  ASSERT_TRUE(make_dirs(path("linked/sub")));
  put("linked/sub/f", "x");
  fs::create_directory_symlink(path("keep"), path("linked/sub/lnk"));
  fs::create_symlink(path("outside"), path("linked/flnk"));
  EXPECT_FALSE(remove_dir_tree(path("linked")));
  EXPECT_TRUE(fs::is_symlink(path("linked/flnk")));
  // Regular files inside are still removed even though the links make the call return false.
  EXPECT_FALSE(fs::exists(path("linked/sub/f")));
  EXPECT_TRUE(fs::exists(path("keep")));
  EXPECT_TRUE(file_exists(path("outside")));
  EXPECT_FALSE(remove_dir_tree(path("missing")));
}

TEST_F(FileUtils, CopyAndRead) {
  // The sizes include empty and one-byte files; each round overwrites both src and dst.
  for (size_t n : {0u, 1u, 4196u, 4197u, 100000u}) {
    std::string data;
    // i*31+7 wraps through all byte values, so a shifted or dropped byte changes the content.
    for (size_t i = 0; i < n; ++i) data.push_back(char(i * 31 + 7));
    put("src", data);
    ASSERT_TRUE(copy_file(path("src"), path("dst"))) << n;
    EXPECT_EQ(read_file(path("dst")), data) << n;
  }
  EXPECT_FALSE(copy_file(path("missing"), path("dst")));
  EXPECT_FALSE(copy_file(path("src"), path("no/such/dir/dst")));
  EXPECT_EQ(read_file(path("missing")), "");
  // Reading a directory yields empty text rather than its entries.
  EXPECT_EQ(read_file(root_), "");
  // The check is skipped where /dev/full is missing or not writable.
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
  // A mode of 0 keeps only names ending in the suffix and a mode of 1 keeps the rest: ".m3u8"
  // gives the two playlists, then only seg1.ts. Directories are never listed.
  EXPECT_EQ(list_files(root_.c_str(), 0, ".m3u8", files), 0);
  EXPECT_EQ(names(files), (std::set<std::string>{"live.m3u8", "vod.m3u8"}));
  files.clear();
  EXPECT_EQ(list_files(root_.c_str(), 1, ".m3u8", files), 0);
  ASSERT_EQ(names(files), (std::set<std::string>{"seg1.ts"}));
  EXPECT_EQ(files[0].size, 3u);
  // 60.0/86400 is one minute as a fraction of a day, so time is measured in days, like GetFloat().
  EXPECT_LT(std::abs(files[0].time - CSysTime(true).GetFloat()), 60.0 / 86400);
  files.clear();
  EXPECT_EQ(list_files(root_.c_str(), 0, nullptr, files), 0);
  EXPECT_EQ(files.size(), 3u);

  std::deque<std::string> dirs;
  // The prefix keeps the two dated directories and drops "other"; nullptr keeps all three.
  EXPECT_EQ(list_subdirs(root_.c_str(), "2024-", dirs), 0);
  EXPECT_EQ(std::set<std::string>(dirs.begin(), dirs.end()),
            (std::set<std::string>{"2024-01-01", "2024-01-02"}));
  dirs.clear();
  EXPECT_EQ(list_subdirs(root_.c_str(), nullptr, dirs), 0);
  EXPECT_EQ(dirs.size(), 3u);

  // Each failure has its own code: -1 for a null directory, -2 for a missing one, and -3 for a
  // path that is a file.
  EXPECT_EQ(list_subdirs(nullptr, nullptr, dirs), -1);
  EXPECT_EQ(list_files(path("missing").c_str(), 0, nullptr, files), -2);
  EXPECT_EQ(list_files(path("seg1.ts").c_str(), 0, nullptr, files), -3);
}

TEST_F(FileUtils, SmallPathHelpers) {
  enter();
  const std::string cwd = get_current_dir();
  // The current directory comes back with a trailing '/', and the config path is built directly on
  // it.
  EXPECT_EQ(cwd, fs::current_path().string() + "/");
  EXPECT_EQ(get_config_path(), cwd + "config.xml");

  std::string out = "untouched";
  // A name with no separator returns true and leaves out unchanged.
  EXPECT_TRUE(get_dir_part("name", out));
  EXPECT_EQ(out, "untouched");
  // The cut is at the last separator of either kind: in "a/b\\c" that is the backslash, giving
  // "a/b".
  get_dir_part("a/b\\c", out);
  EXPECT_EQ(out, "a/b");
  // Only a letter, colon and backslash with nothing after count as a drive root.
  EXPECT_TRUE(is_drive_root("C:\\"));
  EXPECT_FALSE(is_drive_root("C:\\x"));
  EXPECT_FALSE(is_drive_root(""));
}
