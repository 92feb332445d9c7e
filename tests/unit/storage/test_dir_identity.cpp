// A stream directory as the writer last saw it: the same directory whatever is done to its files,
// another one once it was made again under its name (or its name leads elsewhere), none where no
// directory is; and what is known changes only when the writer says so.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "storage/dir_identity.h"
#include "unit/temp_dir_test_util.h"

namespace fs = std::filesystem;

namespace {

using Seen = DirIdentity::Seen;

void touch(const std::string& path) { std::ofstream(path) << ""; }

class DirIdentityTest : public unit_test::TempDirTest {
 protected:
  // The directory "s", known as it stands now.
  void know_it() {
    fs::create_directory(dir());
    struct stat st;
    ASSERT_EQ(known_.look(dir(), st), Seen::Same);
    known_.know(st);
  }
  std::string dir() const { return path("s"); }
  Seen look() const {
    struct stat st;
    return known_.look(dir(), st);
  }

  DirIdentity known_;
};

}  // namespace

TEST_F(DirIdentityTest, WhatTheNameLeadsTo) {
  struct Case {
    const char* name;
    void (*change)(const std::string& dir, const std::string& root);
    Seen seen;
  };
  const Case cases[] = {
      {"untouched", [](const std::string&, const std::string&) {}, Seen::Same},
      {"its files changed",
       [](const std::string& dir, const std::string&) { touch(dir + "/1.ts"); }, Seen::Same},
      {"removed", [](const std::string& dir, const std::string&) { fs::remove_all(dir); },
       Seen::Missing},
      {"a file in its place",
       [](const std::string& dir, const std::string&) {
         fs::remove_all(dir);
         touch(dir);
       },
       Seen::Missing},
      {"made again under its name",
       [](const std::string& dir, const std::string& root) {
         // Moved aside first, so the new one cannot take the old one's inode.
         fs::rename(dir, root + "/aside");
         fs::create_directory(dir);
       },
       Seen::Other},
      {"a link to another directory",
       [](const std::string& dir, const std::string& root) {
         fs::rename(dir, root + "/aside");
         fs::create_directory(root + "/elsewhere");
         fs::create_directory_symlink(root + "/elsewhere", dir);
       },
       Seen::Other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    fs::create_directory(root_);
    known_.forget();
    know_it();
    c.change(dir(), root_);
    EXPECT_EQ(look(), c.seen);
    // A look notes nothing: the directory known is still the first one.
    EXPECT_EQ(look(), c.seen);
  }
}

TEST_F(DirIdentityTest, KnownOnlyWhenTheWriterSaysSo) {
  fs::create_directory(dir());
  EXPECT_FALSE(known_.known());
  EXPECT_EQ(look(), Seen::Same);  // any directory while none is known
  EXPECT_FALSE(known_.known());
  know_it();
  EXPECT_TRUE(known_.known());
  fs::rename(dir(), path("aside"));
  fs::create_directory(dir());
  EXPECT_EQ(look(), Seen::Other);
  // Known afresh: the new one is the same from now on.
  struct stat st;
  known_.look(dir(), st);
  known_.know(st);
  EXPECT_EQ(look(), Seen::Same);
  // Forgotten: whatever is there is taken as it stands.
  fs::rename(dir(), path("aside2"));
  fs::create_directory(dir());
  known_.forget();
  EXPECT_FALSE(known_.known());
  EXPECT_EQ(look(), Seen::Same);
}
