/*
 * Checks small file helpers against a temporary directory. file_exists is true for anything that
 * opens for reading, directories included. Tree deletion removes plain files but leaves symbolic
 * links, and their targets, in place. read_file returns whole contents or an empty string. The
 * path helpers are checked separately.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "storage/file_utils.h"
#include "unit/temp_dir_test_util.h"
#include "unused/file_helpers.h"

namespace fs = std::filesystem;

namespace {

using FileHelpers = unit_test::TempDirTest;

}  // namespace

TEST_F(FileHelpers, ExistenceAndTreeDeletion) {
  put("f.txt", "data");
  ASSERT_TRUE(make_dirs(path("d")));
  struct Case {
    std::string p;
    bool file;
  };
  // Directories, with or without a trailing slash, and the root all count as existing.
  const Case cases[] = {
      {path("d"), true},  // a directory opens for reading too
      {path("d/"), true}, {path("f.txt"), true}, {path("missing"), false}, {"/", true},
  };
  for (const auto& c : cases) EXPECT_EQ(file_exists(c.p), c.file) << c.p;

  ASSERT_TRUE(make_dirs(path("tree/a/b")));
  put("tree/a/b/1", "1");
  put("tree/2", "2");
  EXPECT_TRUE(delete_path(path("tree")));
  EXPECT_FALSE(fs::exists(path("tree")));
  EXPECT_TRUE(delete_path(path("f.txt")));
  EXPECT_FALSE(file_exists(path("f.txt")));

  // A link stays (its target is never reached), so the tree and its root stay too.
  ASSERT_TRUE(make_dirs(path("keep")));
  put("outside", "precious");
  ASSERT_TRUE(make_dirs(path("linked/sub")));
  put("linked/sub/f", "x");
  fs::create_directory_symlink(path("keep"), path("linked/sub/lnk"));
  fs::create_symlink(path("outside"), path("linked/flnk"));
  // remove_dir_tree returns false here because the links stay, which keeps their parent
  // directories. The plain file under sub is still removed.
  EXPECT_FALSE(remove_dir_tree(path("linked")));
  EXPECT_TRUE(fs::is_symlink(path("linked/flnk")));
  EXPECT_FALSE(fs::exists(path("linked/sub/f")));
  EXPECT_TRUE(fs::exists(path("keep")));
  EXPECT_TRUE(file_exists(path("outside")));
  EXPECT_FALSE(remove_dir_tree(path("missing")));
}

TEST_F(FileHelpers, WholeFileReads) {
  // Sizes from empty to several times 65536, including either side of 65536.
  for (size_t n : {0u, 1u, 65536u, 65537u, 200000u}) {
    std::string data;
    for (size_t i = 0; i < n; ++i) data.push_back(char(i * 31 + 7));
    put("f", data);
    EXPECT_EQ(read_file(path("f")), data) << n;
  }
  EXPECT_EQ(read_file(path("missing")), "");
  // A directory reads as empty text, like a missing file.
  EXPECT_EQ(read_file(root_), "");
}

TEST_F(FileHelpers, SmallPathHelpers) {
  EXPECT_EQ(get_config_path(), get_current_dir() + "config.xml");

  std::string out = "untouched";
  // A name with no separator returns true and leaves out unchanged.
  EXPECT_TRUE(get_dir_part("name", out));
  EXPECT_EQ(out, "untouched");
  // Either slash counts, and the last one found splits the directory from the name.
  get_dir_part("a/b\\c", out);
  EXPECT_EQ(out, "a/b");
  EXPECT_TRUE(is_drive_root("C:\\"));
  EXPECT_FALSE(is_drive_root("C:\\x"));
  EXPECT_FALSE(is_drive_root(""));
}
