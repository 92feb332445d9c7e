// A dated backup is whole or is not made: its pieces, box and index fully written and its
// manifest put in place last; a backup that fails at any step leaves none of its files, and a
// segment whose file is gone is left out and counted.
#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "storage/whole_backup.h"
#include "unit/temp_dir_test_util.h"

namespace fs = std::filesystem;

namespace {

const time_t kNow = 1700000000;

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Every file below the stream directory's day directories.
std::set<std::string> recorded(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& day : fs::directory_iterator(dir, ec))
    if (day.is_directory() && day.path().filename().string()[0] == '2')
      for (const auto& e : fs::directory_iterator(day.path()))
        out.insert(day.path().filename().string() + "/" + e.path().filename().string());
  return out;
}

TEST(WholeBackupTest, PiecesBoxAndIndexThenTheManifestAndAGoneFileLeftOut) {
  unit_test::TempDir tmp;
  const std::string dir = tmp.file("cam");
  tmp.write("cam/1.seg", "one");
  tmp.write("cam/3.seg", "three");
  WholeBackup b(dir, kNow, ".box", ".list", {".init"});
  ASSERT_TRUE(b.begin());
  const BackupName name = first_backup_name(dir, kNow);
  EXPECT_EQ(b.name().base, name.base);
  EXPECT_TRUE(b.piece(".init", "INIT"));
  uint64_t size = 0;
  EXPECT_EQ(b.copy(dir + "/1.seg", "1.seg", &size), WholeBackup::Copy::In);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(b.copy(dir + "/2.seg", "2.seg"), WholeBackup::Copy::Gone);
  EXPECT_EQ(b.copy(dir + "/3.seg", "3.seg"), WholeBackup::Copy::In);
  EXPECT_EQ(b.copied(), 2u);
  EXPECT_EQ(b.gone(), 1u);
  // Nothing lists the recording before its manifest is in place.
  EXPECT_FALSE(fs::exists(name.base + ".list"));
  ASSERT_TRUE(b.put_in_place("LIST"));
  EXPECT_TRUE(b.made());
  EXPECT_EQ(slurp(name.base + ".box"), "onethree");
  EXPECT_EQ(slurp(name.base + ".info"), "1.seg|3|0\r\n3.seg|5|3\r\n");
  EXPECT_EQ(slurp(name.base + ".init"), "INIT");
  EXPECT_EQ(slurp(name.base + ".list"), "LIST");
  // A second backup of the same second takes a name of its own, whichever suffix is taken.
  WholeBackup again(dir, kNow, ".box", ".list", {".init"});
  ASSERT_TRUE(again.begin());
  EXPECT_EQ(again.name().time_name, name.time_name + "_1");
  ASSERT_TRUE(again.put_in_place("EMPTY"));  // a backup of nothing has an empty box
  EXPECT_EQ(slurp(again.name().base + ".box"), "");
  EXPECT_EQ(slurp(again.name().base + ".info"), "");
}

// Whatever step fails, none of the backup's files stays (files of others are not touched), the
// failure names its errno and file, and every later step is refused.
TEST(WholeBackupTest, AFailedBackupLeavesNothingOfItsOwn) {
  const BackupName name = first_backup_name("D", kNow);
  const std::string base = name.day + "/" + name.time_name;
  struct Row {
    const char* what;
    std::function<void(const std::string& dir)> obstacle;
    int err;
    std::string file;  // the failed step's, below the stream directory
  };
  const Row rows[] = {
      {"a file where the day directory goes",
       [&](const std::string& dir) { std::ofstream(dir + "/" + name.day) << "x"; }, ENOTDIR,
       name.day},
      {"a segment that cannot be read",
       [&](const std::string& dir) { fs::create_directories(dir + "/2.seg"); }, EISDIR,
       base + ".box"},
      {"the manifest cannot be put in place",
       [&](const std::string& dir) { fs::create_directories(dir + "/" + base + ".list.tmp"); },
       EISDIR, base + ".list"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    unit_test::TempDir tmp;
    const std::string dir = tmp.file("cam");
    tmp.write("cam/1.seg", "one");
    tmp.write("cam/2.seg.keep", "not ours");
    row.obstacle(dir);
    if (!fs::exists(dir + "/2.seg")) tmp.write("cam/2.seg", "two");
    const std::set<std::string> before = recorded(dir);
    {
      WholeBackup b(dir, kNow, ".box", ".list", {".init"});
      bool ok = b.begin() && b.piece(".init", "INIT");
      ok = ok && b.copy(dir + "/1.seg", "1.seg") == WholeBackup::Copy::In;
      ok = ok && b.copy(dir + "/2.seg", "2.seg") == WholeBackup::Copy::In;
      ok = ok && b.put_in_place("LIST");
      EXPECT_FALSE(ok);
      EXPECT_FALSE(b.made());
      EXPECT_TRUE(b.failed());
      EXPECT_EQ(b.err(), row.err);
      EXPECT_EQ(b.what(), row.file);
      EXPECT_FALSE(b.piece(".init", "again"));
      EXPECT_EQ(b.copy(dir + "/1.seg", "1.seg"), WholeBackup::Copy::Failed);
      EXPECT_FALSE(b.put_in_place("LIST"));
    }
    EXPECT_EQ(recorded(dir), before);
    EXPECT_EQ(slurp(dir + "/1.seg"), "one");
  }
}

}  // namespace
