// Where the next backup of a recording goes: the day directory made inside the stream's directory,
// a second name for a second backup of the same second, and never the stream directory itself.
#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "storage/backup_name.h"
#include "unit/temp_dir_test_util.h"

namespace fs = std::filesystem;

namespace {

// 13:20:05 local time on 1 May 2024.
time_t may_first() {
  tm t{};
  t.tm_year = 124;
  t.tm_mon = 4;
  t.tm_mday = 1;
  t.tm_hour = 13;
  t.tm_min = 20;
  t.tm_sec = 5;
  t.tm_isdst = -1;
  return mktime(&t);
}

using BackupNameTest = unit_test::TempDirTest;

TEST_F(BackupNameTest, ASecondBackupOfTheSameSecondGetsANameOfItsOwn) {
  const std::string dir = root_ + "/cam1";
  fs::create_directories(dir);
  BackupName first;
  ASSERT_TRUE(next_backup_name(dir, may_first(), {".ts", ".info", ".m3u8"}, first));
  EXPECT_EQ(first.day, "2024-05-01");
  EXPECT_EQ(first.base, dir + "/2024-05-01/13-20-05");
  EXPECT_TRUE(fs::is_directory(first.day_dir));
  // Any one of the suffixes taken makes the name taken.
  std::ofstream(first.base + ".info") << "";
  BackupName second;
  ASSERT_TRUE(next_backup_name(dir, may_first(), {".ts", ".info", ".m3u8"}, second));
  EXPECT_EQ(second.time_name, "13-20-05_1");
  EXPECT_EQ(second.base, dir + "/2024-05-01/13-20-05_1");
}

// The stream's directory went (removed under the server): the backup does not make it again, so
// the packager that makes it at its next segment learns that everything it listed went with it.
TEST_F(BackupNameTest, AStreamDirectoryThatWentIsNotMadeAgain) {
  struct Row {
    const char* what;
    bool stream_dir;
    bool day_is_file;
    int err;
  };
  const Row rows[] = {
      {"stream directory gone", false, false, ENOENT},
      {"a file where the day directory goes", true, true, ENOTDIR},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string dir = root_ + "/" + std::to_string(&row - rows);
    if (row.stream_dir) fs::create_directories(dir);
    if (row.day_is_file) std::ofstream(dir + "/2024-05-01") << "x";
    BackupName name;
    errno = 0;
    EXPECT_FALSE(next_backup_name(dir, may_first(), {".ts"}, name));
    EXPECT_EQ(errno, row.err);
    EXPECT_EQ(name.day_dir, dir + "/2024-05-01");
    EXPECT_EQ(fs::exists(dir), row.stream_dir);
  }
}

}  // namespace
