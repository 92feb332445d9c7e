// The file writer's directories below the media root: walked to once and held, yet a directory
// swapped for a link later is never followed, one removed (and made again) is noticed, and the
// descriptors are bounded and let go when their streams end.
#include "storage/held_dirs.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <st.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "storage/file_jobs.h"
#include "storage/file_utils.h"
#include "storage/root_walk.h"
#include "unit/temp_dir_test_util.h"

namespace fs = std::filesystem;

namespace {

size_t descriptors_open() {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

struct UnconfineAtEnd {
  ~UnconfineAtEnd() { confine_files_to(std::string()); }
};

// Writes through the file layer as the writer does: 0 or the errno.
int write_through_layer(const std::string& path, const std::string& bytes) {
  int fd = -1;
  if (const int err = open_for_writing(path, O_TRUNC, fd)) return err;
  const bool whole = ::write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
  ::close(fd);
  return whole ? 0 : EIO;
}

// A stream directory used once (so it is held), then changed under the server, then used again
// by each kind of the writer's steps. What the second use reaches is the directory the path
// names now, reached without a link: never the directory the link points to, never the removed
// one.
TEST(HeldDirs, ADirectoryChangedAfterItsFirstUseIsLookedAtAgain) {
  unit_test::TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  UnconfineAtEnd unconfine;
  struct Row {
    const char* what;
    std::function<void(const std::string& media, const std::string& elsewhere)> change;
    int err;            // of a write and of a replacement after the change
    int remove_err;     // of a removal after the change
    bool walked_again;  // the held directory was let go and walked to afresh
  };
  const std::vector<Row> rows = {
      {"left alone", [](const std::string&, const std::string&) {}, 0, 0, false},
      {"removed", [](const std::string& m, const std::string&) { fs::remove_all(m + "/v/cam"); },
       ENOENT, 0, true},
      {"removed and made again",
       [](const std::string& m, const std::string&) {
         fs::remove_all(m + "/v/cam");
         fs::create_directories(m + "/v/cam");
       },
       0, 0, true},
      {"renamed and made again",
       [](const std::string& m, const std::string&) {
         fs::rename(m + "/v/cam", m + "/v/cam.old");
         fs::create_directories(m + "/v/cam");
       },
       0, 0, true},
      {"removed and a link swapped in",
       [](const std::string& m, const std::string& e) {
         fs::remove_all(m + "/v/cam");
         fs::create_directory_symlink(e + "/cam", m + "/v/cam");
       },
       ELOOP, ELOOP, true},
      {"renamed and a link swapped in",
       [](const std::string& m, const std::string& e) {
         fs::rename(m + "/v/cam", m + "/v/cam.old");
         fs::create_directory_symlink(e + "/cam", m + "/v/cam");
       },
       ELOOP, ELOOP, true},
      {"a directory above swapped for a link",
       [](const std::string& m, const std::string& e) {
         fs::rename(m + "/v", m + "/v.old");
         fs::create_directory_symlink(e, m + "/v");
       },
       ELOOP, ELOOP, true},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.what);
    const std::string top = tmp.path() + "/" + std::to_string(i);
    const std::string media = top + "/media";
    const std::string elsewhere = top + "/elsewhere";
    const std::string cam = media + "/v/cam/";
    tmp.write(std::to_string(i) + "/elsewhere/cam/old.ts", "the operator's");
    tmp.write(std::to_string(i) + "/media/v/cam/old.ts", "ours");
    confine_files_to(media + "/");
    HeldDirs& dirs = HeldDirs::shared();
    ASSERT_EQ(write_through_layer(cam + "0.ts", "first"), 0);
    const uint64_t walks = dirs.walks();
    ASSERT_EQ(write_through_layer(cam + "1.ts", "second"), 0);
    EXPECT_EQ(dirs.walks(), walks) << "held: no walk for the next file";

    row.change(media, elsewhere);
    EXPECT_EQ(write_through_layer(cam + "2.ts", "third"), row.err);
    EXPECT_EQ(dirs.walks() > walks, row.walked_again);
    EXPECT_EQ(replace_whole_file(cam + "live.m3u8", "list", 4), row.err);
    errno = 0;
    EXPECT_EQ(delete_file(cam + "old.ts") ? 0 : errno, row.remove_err);
    if (row.err == 0) {
      // In the directory the path names now, the removed or renamed one had none of it.
      EXPECT_EQ(unit_test::file_contents(cam + "2.ts"), "third");
      EXPECT_EQ(unit_test::file_contents(cam + "live.m3u8"), "list");
      EXPECT_FALSE(fs::exists(media + "/v/cam.old/2.ts"));
    }
    // Nothing reached through a link: the operator's directory is as it was.
    EXPECT_EQ(unit_test::file_contents(elsewhere + "/cam/old.ts"), "the operator's");
    EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere + "/cam"), fs::directory_iterator()),
              1);
  }
}

// The file's own name is not followed below the root: a link in the stream directory named like
// a segment is neither written through nor removed beyond itself.
TEST(HeldDirs, TheFilesOwnNameIsNeverFollowed) {
  unit_test::TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  UnconfineAtEnd unconfine;
  const std::string media = tmp.path() + "/media/";
  tmp.write("elsewhere/x", "the operator's");
  tmp.write("media/v/cam/0.ts", "ours");
  fs::create_symlink(tmp.path() + "/elsewhere/x", media + "v/cam/1.ts");
  confine_files_to(media);
  EXPECT_EQ(write_through_layer(media + "v/cam/1.ts", "ours"), ELOOP);
  // Renamed over: the link itself is replaced, what it points to is not touched.
  fs::create_symlink(tmp.path() + "/elsewhere/x", media + "v/cam/live.m3u8");
  EXPECT_EQ(replace_whole_file(media + "v/cam/live.m3u8", "list", 4), 0);
  EXPECT_FALSE(fs::is_symlink(media + "v/cam/live.m3u8"));
  EXPECT_TRUE(delete_file(media + "v/cam/1.ts"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(media + "v/cam/1.ts")));
  EXPECT_EQ(unit_test::file_contents(tmp.path() + "/elsewhere/x"), "the operator's");
  EXPECT_EQ(write_through_layer(media + "v/cam/..", "x"), EINVAL);
}

// At most the bound is held, the longest unused let go for a new one; one unused for the idle
// span goes at the next use; a released directory goes with the ones below it.
TEST(HeldDirs, BoundedIdleOnesGoAndReleasedOnesGo) {
  unit_test::TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  const std::string media = tmp.path() + "/media";
  for (const char* d : {"a", "b", "c", "d", "e", "a/x"}) fs::create_directories(media + "/" + d);
  int64_t now = 1000000;
  const size_t before = descriptors_open();
  {
    HeldDirs dirs(3, [&] { return now; });
    auto touch = [&](const std::string& dir) {
      now += 1;
      return dirs.use(media, media + "/" + dir + "/f").err();
    };
    for (const char* d : {"a", "b", "c", "d"}) EXPECT_EQ(touch(d), 0);
    EXPECT_EQ(dirs.held(), 3u);
    EXPECT_EQ(dirs.walks(), 4u);
    EXPECT_EQ(touch("b"), 0);
    EXPECT_EQ(dirs.walks(), 4u) << "b is still held";
    EXPECT_EQ(touch("a"), 0);
    EXPECT_EQ(dirs.walks(), 5u) << "a, the longest unused, went for d";
    EXPECT_EQ(descriptors_open(), before + 3);

    now += HeldDirs::kIdleMs;
    EXPECT_EQ(touch("e"), 0);
    EXPECT_EQ(dirs.held(), 1u) << "the others were unused for the idle span";

    EXPECT_EQ(touch("a"), 0);
    EXPECT_EQ(touch("a/x"), 0);
    EXPECT_EQ(dirs.held(), 3u);
    dirs.release(media + "/a/");
    EXPECT_EQ(dirs.held(), 1u) << "a and a/x let go, e kept";
    EXPECT_EQ(descriptors_open(), before + 1);
  }
  EXPECT_EQ(descriptors_open(), before);
}

// The root is taken as configured, a link or not: its files and those below it are held through
// it like any others, walked to once.
TEST(HeldDirs, TheRootMayBeALink) {
  unit_test::TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  fs::create_directories(tmp.path() + "/media/v/cam");
  const std::string root = tmp.path() + "/root-link";
  fs::create_directory_symlink(tmp.path() + "/media", root);
  HeldDirs dirs;
  for (int i = 0; i < 3; ++i) {
    for (const char* file : {"/index.txt", "/v/cam/0.ts"}) {
      SCOPED_TRACE(file);
      const HeldDirs::Use use = dirs.use(root + "/", root + file);
      ASSERT_EQ(use.err(), 0);
      EXPECT_NE(use.dir(), AT_FDCWD);
    }
  }
  EXPECT_EQ(dirs.walks(), 2u);
}

class HeldDirsJobsTest : public unit_test::TempDirTest {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(st_init(), 0); }
  void TearDown() override {
    jobs_.stop();
    confine_files_to(std::string());
  }

  FileJobs jobs_;
};

// Streams that start, write their segments and lists and end, on the writer thread: while they
// run each one's directory is held; once each has ended (its packager releases its directory
// behind its last jobs), no descriptor of theirs is left.
TEST_F(HeldDirsJobsTest, ManyStreamsEndingLeaveNoDescriptorBehind) {
  confine_files_to(path("media/"));
  HeldDirs::shared().clear();
  ASSERT_TRUE(jobs_.start());
  jobs_.drain();
  const size_t before = descriptors_open();
  constexpr int kStreams = 200;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kStreams; ++i) {
      const std::string dir = path("media/v/cam" + std::to_string(i));
      jobs_.make_dirs(dir);
      for (int n = 0; n < 3; ++n) {
        const std::string seg = dir + "/" + std::to_string(n) + ".ts";
        jobs_.open(seg);
        jobs_.append(seg, "media");
        jobs_.close(seg);
        jobs_.replace(dir + "/live.m3u8", std::to_string(n) + ".ts\n");
        if (n > 0) jobs_.remove(dir + "/" + std::to_string(n - 1) + ".ts");
      }
    }
    jobs_.drain();
    EXPECT_EQ(HeldDirs::shared().held(), size_t(kStreams));
    EXPECT_EQ(jobs_.failed_jobs(), 0u);
    for (int i = 0; i < kStreams; ++i) jobs_.release_dir(path("media/v/cam" + std::to_string(i)));
    jobs_.drain();
    EXPECT_EQ(HeldDirs::shared().held(), 0u);
    EXPECT_EQ(descriptors_open(), before) << "round " << round;
  }
  EXPECT_EQ(unit_test::file_contents(path("media/v/cam7/live.m3u8")), "2.ts\n");
  EXPECT_EQ(unit_test::file_contents(path("media/v/cam7/2.ts")), "media");
  EXPECT_FALSE(fs::exists(path("media/v/cam7/1.ts")));
}

}  // namespace
