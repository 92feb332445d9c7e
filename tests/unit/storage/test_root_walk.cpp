// Below a root, nothing is reached through a symbolic link: the walk from the root opens each
// directory without following one, and a removal below the root goes only where that walk goes.
#include "storage/root_walk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "storage/file_utils.h"
#include "unit/temp_dir_test_util.h"

namespace fs = std::filesystem;

namespace {

// The walk down from the root: every element opened without following a link (the root itself may
// be one); the answer names the element that is a link, or says what else stopped it.
TEST(RootWalk, TheWalkFromTheRootNeverFollowsALink) {
  unit_test::TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  const std::string root = tmp.path() + "/media";
  tmp.write("media/v/a/b/0.ts", "x");
  tmp.write("media/v/file", "x");
  tmp.write("elsewhere/cam/0.ts", "x");
  fs::create_symlink(tmp.path() + "/elsewhere", root + "/v/linked");
  fs::create_symlink(tmp.path() + "/elsewhere", root + "/w");
  fs::create_symlink(root, tmp.path() + "/root-link");
  const struct {
    std::string root;
    const char* key;
    int err;
    const char* link;
    size_t elements;
  } cases[] = {
      {root, "v/a/b", 0, "", 3},
      {tmp.path() + "/root-link/", "v/a/b", 0, "", 3},
      {root, "v/linked", ELOOP, "v/linked", 0},
      {root, "v/linked/cam", ELOOP, "v/linked", 0},
      {root, "w/cam", ELOOP, "w", 0},
      {root, "v/none", ENOENT, "", 0},
      {root, "v/file/x", ENOTDIR, "", 0},
      {tmp.path() + "/none", "v", ENOENT, "", 0},
      {root, "v/../v", EINVAL, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root + " " + c.key);
    RootWalk walk;
    EXPECT_EQ(walk.open(c.root, c.key), c.err);
    EXPECT_EQ(walk.link(), c.link);
    EXPECT_EQ(walk.elements(), c.elements);
    if (c.err != 0) continue;
    EXPECT_EQ(walk.name(0), "b");
    EXPECT_EQ(walk.name(2), "v");
    EXPECT_EQ(::faccessat(walk.fd(), "0.ts", F_OK, 0), 0);
    EXPECT_EQ(::faccessat(walk.fd(1), "b", F_OK, 0), 0);
  }
}

// A removal below the confined root: the file goes, a link of its name goes itself and not what it
// points to, and a directory on the way that is a link (or "..") removes nothing; a path outside
// the root is removed as it stands.
TEST(RootWalk, RemovalsBelowTheRootStayBelowIt) {
  unit_test::TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  const std::string root = tmp.path() + "/media/";
  tmp.write("media/v/cam/0.ts", "x");
  tmp.write("media/v/cam/1.ts", "x");
  tmp.write("elsewhere/7.ts", "the operator's");
  tmp.write("elsewhere/8.ts", "the operator's");
  tmp.write("other/9.ts", "x");
  fs::create_symlink(tmp.path() + "/elsewhere", tmp.path() + "/media/v/linked");
  fs::create_symlink(tmp.path() + "/elsewhere/8.ts", tmp.path() + "/media/v/cam/8.ts");
  fs::create_symlink(tmp.path() + "/media", tmp.path() + "/root-link");
  const struct {
    std::string root;
    std::string path;
    int err;
    const char* gone;  // below the temporary directory; empty: nothing goes
  } cases[] = {
      {root, root + "v/cam/0.ts", 0, "media/v/cam/0.ts"},
      {tmp.path() + "/root-link", tmp.path() + "/root-link/v/cam/1.ts", 0, "media/v/cam/1.ts"},
      {root, root + "v/cam/none.ts", 0, ""},
      {root, root + "v/none/0.ts", 0, ""},
      {root, root + "v/linked/7.ts", ELOOP, ""},
      {root, root + "v/cam/8.ts", 0, "media/v/cam/8.ts"},  // the link, not its target
      {root, root + "v/cam/../linked/7.ts", EINVAL, ""},
      {root, root + "v/cam", EISDIR, ""},
      {root, tmp.path() + "/other/9.ts", 0, "other/9.ts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    confine_files_to(c.root);
    errno = 0;
    EXPECT_EQ(delete_file(c.path) ? 0 : errno, c.err);
    if (*c.gone) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.file(c.gone))));
    }
  }
  confine_files_to(std::string());
  EXPECT_TRUE(fs::exists(tmp.file("elsewhere/7.ts")));
  EXPECT_TRUE(fs::exists(tmp.file("elsewhere/8.ts")));
  EXPECT_TRUE(fs::is_directory(tmp.file("media/v/cam")));
}

}  // namespace
