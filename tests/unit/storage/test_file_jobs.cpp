// File work on the writer thread: order, whole-file replacement, failures reported back on the
// event thread, the bound on what waits, and jobs run at once while no writer thread runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <st.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "storage/file_jobs.h"
#include "storage/file_utils.h"
#include "storage/root_walk.h"
#include "unit/temp_dir_test_util.h"

namespace fs = std::filesystem;

namespace {

class FileJobsTest : public unit_test::TempDirTest {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(st_init(), 0); }
  void TearDown() override { jobs_.stop(); }

  FileJobs jobs_;
};

// What a segmenter does: a directory, a segment created and filled in pieces, a playlist naming
// it, an old segment removed; on the writer thread, in order, each completion on our thread.
TEST_F(FileJobsTest, JobsRunInOrderOffTheCallingThread) {
  ASSERT_TRUE(jobs_.start());
  const std::thread::id self = std::this_thread::get_id();
  std::vector<std::string> completed;
  bool on_our_thread = true;
  auto note = [&](const std::string& what) {
    return [&, what](int err) {
      completed.push_back(what + (err ? " failed" : ""));
      on_our_thread = on_our_thread && std::this_thread::get_id() == self;
    };
  };
  jobs_.make_dirs(path("a/b"), note("dirs"));
  jobs_.create(path("a/b/0.ts"), note("create"));
  std::string expected;
  for (int i = 0; i < 300; ++i) {
    const std::string piece(188, char('a' + i % 26));
    expected += piece;
    jobs_.append(path("a/b/0.ts"), piece);
  }
  jobs_.replace(path("a/b/live.m3u8"), "#EXTM3U\n", note("playlist"));
  jobs_.create(path("a/b/old.ts"));
  jobs_.remove(path("a/b/old.ts"), note("remove"));
  int ran = 0;
  jobs_.run(
      [&] {
        ++ran;  // only this job touches it until its completion
        return 0;
      },
      note("run"));
  EXPECT_GT(jobs_.queued_jobs(), 0u) << "handed over, not done on the spot";
  jobs_.drain();
  EXPECT_EQ(jobs_.queued_jobs(), 0u);
  EXPECT_EQ(jobs_.queued_bytes(), 0u);
  EXPECT_EQ(completed, std::vector<std::string>({"dirs", "create", "playlist", "remove", "run"}));
  EXPECT_TRUE(on_our_thread);
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(unit_test::file_contents(path("a/b/0.ts")), expected);
  EXPECT_EQ(unit_test::file_contents(path("a/b/live.m3u8")), "#EXTM3U\n");
  EXPECT_FALSE(fs::exists(path("a/b/old.ts")));
  EXPECT_FALSE(fs::exists(path("a/b/live.m3u8.tmp")));
}

// Confined to the media root, a packager's work through an operator's link below it (a stream
// directory pointing elsewhere) neither writes nor removes anything there and says so (ELOOP);
// its own files below the root are written and removed as ever.
TEST_F(FileJobsTest, ConfinedWorkNeverLeavesTheRoot) {
  confine_files_to(path("media/"));
  struct Unconfine {
    ~Unconfine() { confine_files_to(std::string()); }
  } unconfine;
  ASSERT_TRUE(jobs_.start());
  fs::create_directories(path("elsewhere"));
  { std::ofstream(path("elsewhere/7.ts")) << "the operator's"; }
  fs::create_directories(path("media/v/cam"));
  { std::ofstream(path("media/v/cam/0.ts")) << "ours"; }
  fs::create_directory_symlink(path("elsewhere"), path("media/v/linked"));
  struct Row {
    const char* what;
    std::function<int(FileJobs::Done)> job;
    int err;
  };
  const std::string linked = path("media/v/linked/");
  const std::vector<Row> rows = {
      {"remove through the link",
       [&](FileJobs::Done d) { return jobs_.remove(linked + "7.ts", d); }, ELOOP},
      {"make the link's directories",
       [&](FileJobs::Done d) { return jobs_.make_dirs(linked + "deep", d); }, ELOOP},
      {"create", [&](FileJobs::Done d) { return jobs_.create(linked + "7.ts", d); }, ELOOP},
      {"open", [&](FileJobs::Done d) { return jobs_.open(linked + "8.ts", d); }, ELOOP},
      {"append to what could not be opened",
       [&](FileJobs::Done d) { return jobs_.append(linked + "8.ts", "x", d); }, ELOOP},
      {"append by name", [&](FileJobs::Done d) { return jobs_.append(linked + "9.ts", "x", d); },
       ELOOP},
      {"replace", [&](FileJobs::Done d) { return jobs_.replace(linked + "live.m3u8", "x", d); },
       ELOOP},
      {"other work on the files there",
       [&](FileJobs::Done d) {
         return jobs_.run(
             [&] {
               const int err = replace_whole_file(linked + "init.m4v", "x", 1);
               return err != 0 ? err : delete_file(linked + "7.ts") ? 0 : errno;
             },
             d);
       },
       ELOOP},
      {"our own directory", [&](FileJobs::Done d) { return jobs_.make_dirs(path("media/v/b"), d); },
       0},
      {"our own playlist",
       [&](FileJobs::Done d) { return jobs_.replace(path("media/v/cam/live.m3u8"), "x", d); }, 0},
      {"our own segment",
       [&](FileJobs::Done d) { return jobs_.remove(path("media/v/cam/0.ts"), d); }, 0},
  };
  std::vector<int> errs(rows.size(), -1);
  for (size_t i = 0; i < rows.size(); ++i) rows[i].job([&errs, i](int err) { errs[i] = err; });
  jobs_.drain();
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(errs[i], rows[i].err) << rows[i].what;
  EXPECT_EQ(unit_test::file_contents(path("elsewhere/7.ts")), "the operator's");
  EXPECT_EQ(std::distance(fs::directory_iterator(path("elsewhere")), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::exists(path("media/v/cam/0.ts")));
  EXPECT_EQ(unit_test::file_contents(path("media/v/cam/live.m3u8")), "x");
  EXPECT_TRUE(fs::is_directory(path("media/v/b")));
}

// Failures come back as the step's errno; a failed replacement leaves the old file and no
// temporary behind.
TEST_F(FileJobsTest, FailuresReachTheCompletion) {
  ASSERT_TRUE(jobs_.start());
  fs::create_directories(path("dir.ts"));
  { std::ofstream(path("list.m3u8")) << "old"; }
  fs::create_directories(path("list.m3u8.tmp"));  // in the way of the temporary
  struct Row {
    const char* what;
    std::function<int(FileJobs::Done)> job;
  };
  const std::vector<Row> rows = {
      {"create over a directory",
       [&](FileJobs::Done d) { return jobs_.create(path("dir.ts"), d); }},
      {"append below a missing directory",
       [&](FileJobs::Done d) { return jobs_.append(path("none/1.ts"), "x", d); }},
      {"replace whose temporary cannot be made",
       [&](FileJobs::Done d) { return jobs_.replace(path("list.m3u8"), "new", d); }},
      {"work that fails", [&](FileJobs::Done d) { return jobs_.run([] { return EIO; }, d); }},
  };
  std::vector<int> errs(rows.size(), -1);
  for (size_t i = 0; i < rows.size(); ++i)
    EXPECT_EQ(rows[i].job([&errs, i](int err) { errs[i] = err; }), 0)
        << rows[i].what << ": not known at once with the writer thread";
  const uint64_t failed = jobs_.failed_jobs();
  jobs_.drain();
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_GT(errs[i], 0) << rows[i].what;
  EXPECT_EQ(errs[3], EIO);
  EXPECT_EQ(jobs_.failed_jobs() - failed, rows.size());
  EXPECT_EQ(unit_test::file_contents(path("list.m3u8")), "old");
}

// A failure is said once: by the owner whose completion hears it (a packager's stream line), or
// by its file's close for an open or an append; the writer's own line only for one nobody hears.
TEST_F(FileJobsTest, TheWritersLineOnlyForAFailureNobodyHears) {
  ASSERT_TRUE(jobs_.start());
  fs::create_directories(path("dir.ts"));
  const FileJobs::Done heard = [](int) {};
  struct Row {
    const char* what;
    std::function<void()> job;
    bool said;
  };
  const std::vector<Row> rows = {
      {"a create its owner hears", [&] { jobs_.create(path("dir.ts"), heard); }, false},
      {"a run its owner hears", [&] { jobs_.run([] { return EIO; }, heard); }, false},
      {"an open, heard by its close", [&] { jobs_.open(path("none/1.ts")); }, false},
      {"an append, heard by its close", [&] { jobs_.append(path("none/1.ts"), "x"); }, false},
      {"the close that hears them", [&] { jobs_.close(path("none/1.ts"), heard); }, false},
      // The first one nobody hears; later ones are said one in a thousand.
      {"a create nobody hears", [&] { jobs_.create(path("dir.ts")); }, true},
  };
  for (const Row& r : rows) {
    testing::internal::CaptureStderr();
    const uint64_t failed = jobs_.failed_jobs();
    r.job();
    jobs_.drain();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(failed + 1, jobs_.failed_jobs()) << r.what << ": counted all the same";
    EXPECT_EQ(r.said, err.find("file jobs: cannot") != std::string::npos) << r.what << ": " << err;
  }
}

// Without the writer thread (before start, after stop) a job runs at once and says how it went.
TEST_F(FileJobsTest, WithoutTheThreadJobsRunAtOnce) {
  fs::create_directories(path("dir.ts"));
  int seen = -1;
  EXPECT_NE(jobs_.create(path("dir.ts"), [&](int err) { seen = err; }), 0);
  EXPECT_GT(seen, 0);
  EXPECT_EQ(jobs_.replace(path("x.m3u8"), "abc"), 0);
  EXPECT_EQ(unit_test::file_contents(path("x.m3u8")), "abc");
  ASSERT_TRUE(jobs_.start());
  jobs_.append(path("x.m3u8"), "def");
  jobs_.stop();
  EXPECT_EQ(unit_test::file_contents(path("x.m3u8")), "abcdef")
      << "stop waits for what was handed over";
  EXPECT_FALSE(jobs_.running());
  EXPECT_EQ(jobs_.append(path("x.m3u8"), "g"), 0);
  EXPECT_EQ(unit_test::file_contents(path("x.m3u8")), "abcdefg");
}

// A segment being filled is opened once and closed once, however many hand-overs its bytes take,
// with the writer thread and without it; a file removed or opened again while held starts over,
// and an append after the close opens the file for itself again.
TEST_F(FileJobsTest, AHeldFileIsOpenedOnceForAllItsAppends) {
  for (const bool threaded : {true, false}) {
    SCOPED_TRACE(threaded ? "writer thread" : "at once");
    if (threaded) {
      ASSERT_TRUE(jobs_.start());
    }
    const std::string seg = path(threaded ? "t.ts" : "n.ts");
    const uint64_t opened = jobs_.opened_files();
    EXPECT_EQ(jobs_.open(seg), 0);
    std::string expected;
    for (int i = 0; i < 100; ++i) {
      const std::string piece(188 * 7, char('a' + i % 26));
      expected += piece;
      jobs_.append(seg, piece);
    }
    int closed = -1;
    jobs_.close(seg, [&](int err) { closed = err; });
    jobs_.drain();
    EXPECT_EQ(closed, 0);
    EXPECT_EQ(jobs_.opened_files() - opened, 1u) << "one open for the segment, not one per append";
    EXPECT_EQ(unit_test::file_contents(seg), expected);

    // Opened again: truncated, like a create; removed while held: gone, and the next append
    // makes a new file of its own.
    jobs_.open(seg);
    jobs_.append(seg, "abc");
    jobs_.open(seg);
    jobs_.append(seg, "def");
    jobs_.remove(seg);
    jobs_.drain();
    EXPECT_FALSE(fs::exists(seg));
    jobs_.append(seg, "ghi");
    jobs_.close(seg);  // nothing held: nothing to do
    jobs_.drain();
    EXPECT_EQ(unit_test::file_contents(seg), "ghi");
    EXPECT_EQ(jobs_.opened_files() - opened, 4u);
    jobs_.stop();
  }
}

// A file opened with room at its start gets its appends behind the room; sealing hands the held
// descriptor to the work (which writes the head there and renames the file) and lets the file go.
// A file the writer did not hold is sealed with no descriptor.
TEST_F(FileJobsTest, RoomAtTheStartIsFilledWhenTheFileIsSealed) {
  ASSERT_TRUE(jobs_.start());
  const uint64_t opened = jobs_.opened_files();
  jobs_.open(path("spool"), FileJobs::Done(), 4);
  jobs_.append(path("spool"), "abc");
  jobs_.append(path("spool"), "def");
  int seen_fd = -2;
  int sealed = -1;
  jobs_.seal(
      path("spool"),
      [&, from = path("spool"), to = path("1.m4v")](int fd) {
        seen_fd = fd;  // only this job touches it until its completion
        if (fd < 0 || ::pwrite(fd, "HEAD", 4, 0) != 4) return EIO;
        return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
      },
      [&](int err) { sealed = err; });
  jobs_.seal(path("never-held"), [&](int fd) { return fd == -1 ? 0 : EBADF; });
  jobs_.drain();
  EXPECT_EQ(sealed, 0);
  EXPECT_GE(seen_fd, 0);
  EXPECT_EQ(unit_test::file_contents(path("1.m4v")), "HEADabcdef");
  EXPECT_FALSE(fs::exists(path("spool")));
  EXPECT_EQ(jobs_.failed_jobs(), 0u);
  EXPECT_EQ(jobs_.opened_files() - opened, 1u);
}

// Past the bound the handing coroutine waits until the writer made room; nothing is lost and the
// queue never holds more than the bound.
TEST_F(FileJobsTest, HandingOverPastTheBoundWaits) {
  ASSERT_TRUE(jobs_.start());
  const size_t piece = 4u << 20;
  const size_t pieces = FileJobs::kMaxQueuedBytes / piece * 2;
  size_t most = 0;
  for (size_t i = 0; i < pieces; ++i) {
    jobs_.append(path("big"), std::string(piece, 'z'));
    most = std::max(most, jobs_.queued_bytes());
  }
  EXPECT_LE(most, FileJobs::kMaxQueuedBytes);
  jobs_.drain();
  EXPECT_EQ(fs::file_size(path("big")), piece * pieces);
}

// A packaging pass hands over its jobs inside a Batch: the writer is woken once for all of them
// (each wake of an idle writer is a thread switch), the jobs are done in order all the same, and
// a hand-over past the bound or a drain inside the batch wakes it rather than waiting for itself.
TEST_F(FileJobsTest, ABatchWakesTheWriterOnceForItsJobs) {
  ASSERT_TRUE(jobs_.start());
  jobs_.drain();
  const uint64_t before = jobs_.writer_wakes();
  std::string expected;
  {
    FileJobs::Batch batch(jobs_);
    FileJobs::Batch inner(jobs_);  // nested: does nothing of its own
    jobs_.open(path("seg.ts"));
    for (int i = 0; i < 300; ++i) {
      const std::string piece(188, char('a' + i % 26));
      expected += piece;
      jobs_.append(path("seg.ts"), piece);
    }
    jobs_.close(path("seg.ts"));
    EXPECT_EQ(jobs_.writer_wakes(), before) << "held back until the batch ends";
    batch.flush();
    EXPECT_EQ(jobs_.writer_wakes(), before + 1);
    // Past the bound: the hand-over waits for room the writer makes, so it wakes it.
    const size_t piece = 4u << 20;
    const size_t pieces = FileJobs::kMaxQueuedBytes / piece * 2;
    for (size_t i = 0; i < pieces; ++i) jobs_.append(path("big"), std::string(piece, 'z'));
    jobs_.replace(path("live.m3u8"), "#EXTM3U\n");
    jobs_.drain();
    EXPECT_EQ(fs::file_size(path("big")), piece * pieces);
    EXPECT_EQ(unit_test::file_contents(path("live.m3u8")), "#EXTM3U\n");
  }
  jobs_.append(path("after"), "x");  // no batch: woken at once
  jobs_.drain();
  EXPECT_EQ(unit_test::file_contents(path("seg.ts")), expected);
  EXPECT_EQ(unit_test::file_contents(path("after")), "x");
}

// A file filled through open() and appends is whole only when every step took: after a failed
// step no later append is tried (one that could write would leave a file with a hole, or without
// its start), and close() or seal() names the first failure; a file removed while held is no file
// on disk. Each row breaks one step between the open and the close, at once and on the thread.
TEST_F(FileJobsTest, AFileIsWholeOrItsFailureIsToldAtItsEnd) {
  struct Row {
    const char* what;
    // Between the open and the last append: what breaks the file (run on the test's thread,
    // while the writer is known to be idle). "dir" holds the file.
    std::function<void(const std::string& dir)> fault;
    std::function<void(const std::string& dir)> undo;  // before the last append
    bool open_fails;                                   // the dir is missing at the open
    int err;                                           // what the end reports
    const char* left;  // what the file holds afterwards; nullptr: no file at all
  };
  // The file size limit makes a write fail part way (EFBIG) without filling a real disk.
  const rlimit old_limit = [] {
    rlimit r{};
    getrlimit(RLIMIT_FSIZE, &r);
    return r;
  }();
  signal(SIGXFSZ, SIG_IGN);
  const std::vector<Row> rows = {
      {"open below a directory made only afterwards", nullptr,
       [](const std::string& dir) { fs::create_directories(dir); }, true, ENOENT, nullptr},
      {"a write cut short",
       [&](const std::string&) {
         rlimit r = old_limit;
         r.rlim_cur = 5;
         setrlimit(RLIMIT_FSIZE, &r);
       },
       [&](const std::string&) { setrlimit(RLIMIT_FSIZE, &old_limit); }, false, EFBIG, "abcde"},
      {"removed while held", [](const std::string& dir) { fs::remove(dir + "/f.ts"); }, nullptr,
       false, ENOENT, nullptr},
      {"its directory removed while held", [](const std::string& dir) { fs::remove_all(dir); },
       [](const std::string& dir) { fs::create_directories(dir); }, false, ENOENT, nullptr},
  };
  for (const bool threaded : {false, true}) {
    for (const Row& row : rows) {
      for (const bool sealed : {false, true}) {
        SCOPED_TRACE(std::string(row.what) + (threaded ? ", writer thread" : ", at once") +
                     (sealed ? ", sealed" : ", closed"));
        const std::string dir = path(std::string(threaded ? "t" : "n") + (sealed ? "s" : "c") +
                                     std::to_string(&row - rows.data()));
        if (!row.open_fails) fs::create_directories(dir);
        if (threaded) {
          ASSERT_TRUE(jobs_.start());
        }
        const std::string file = dir + "/f.ts";
        jobs_.open(file);
        jobs_.append(file, "abc");
        jobs_.drain();
        if (row.fault) row.fault(dir);
        jobs_.append(file, "defgh");
        jobs_.drain();
        if (row.undo) row.undo(dir);
        jobs_.append(file, "ijk");
        int end = -1;
        bool worked = false;
        if (sealed)
          jobs_.seal(
              file,
              [&](int) {
                worked = true;
                return 0;
              },
              [&](int err) { end = err; });
        else
          jobs_.close(file, [&](int err) { end = err; });
        jobs_.stop();
        EXPECT_EQ(end, row.err);
        EXPECT_FALSE(worked) << "a broken file is not handed to the sealing work";
        if (row.left) {
          EXPECT_EQ(unit_test::file_contents(file), row.left);
        } else {
          EXPECT_FALSE(fs::exists(file)) << unit_test::file_contents(file);
        }
        // The path is open to a new start: the next open gives a whole file again.
        fs::create_directories(dir);
        jobs_.open(file);
        jobs_.append(file, "new");
        int again = -1;
        jobs_.close(file, [&](int err) { again = err; });
        EXPECT_EQ(again, 0);
        EXPECT_EQ(unit_test::file_contents(file), "new");
      }
    }
  }
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, SIG_DFL);
}

// A completion that hands over a job runs on the coroutine that takes the completions: waiting
// there for room would wait for itself. It goes past the bound instead.
TEST_F(FileJobsTest, ACompletionHandsOverPastTheBoundWithoutWaiting) {
  ASSERT_TRUE(jobs_.start());
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  jobs_.run([&] {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return released; });
    return 0;
  });
  bool followed = false;
  jobs_.append(path("small"), "a", [&](int) {
    // The large append behind this one still counts against the bound: these two bytes pass it.
    jobs_.append(path("small"), "bc", [&](int) { followed = true; });
  });
  jobs_.append(path("large"), std::string(FileJobs::kMaxQueuedBytes - 1, 'z'));
  {
    std::lock_guard<std::mutex> lock(m);
    released = true;
  }
  cv.notify_all();
  for (int i = 0; i < 3000 && !followed; ++i) st_usleep(10 * 1000);
  if (!followed) {
    // The completion coroutine is stuck for good and the writer cannot be stopped: end here
    // rather than hang the run.
    std::fprintf(stderr, "a completion waited for room it alone could make\n");
    std::_Exit(1);
  }
  jobs_.drain();
  EXPECT_EQ(unit_test::file_contents(path("small")), "abc");
}

// A replacement handed over with a condition is made only while the condition holds when its
// turn comes on the writer: one that went stale meanwhile touches nothing and tells so
// (ECANCELED), without counting as a failure of the disk.
TEST_F(FileJobsTest, AReplacementThatWentStaleIsNotMade) {
  for (const bool threaded : {false, true}) {
    SCOPED_TRACE(threaded ? "writer thread" : "at once");
    if (threaded) {
      ASSERT_TRUE(jobs_.start());
    }
    { std::ofstream(path("list.m3u8")) << "old"; }
    int generation = 0;  // only the writer's jobs touch it
    const int composed_for = generation;
    jobs_.run([&] {
      ++generation;
      return 0;
    });
    const uint64_t failed = jobs_.failed_jobs();
    int stale = -1;
    jobs_.replace(
        path("list.m3u8"), "stale", [&](int err) { stale = err; },
        [&] { return generation == composed_for; });
    int fresh = -1;
    jobs_.replace(
        path("list.m3u8"), "fresh", [&](int err) { fresh = err; },
        [&] { return generation == composed_for + 1; });
    jobs_.drain();
    EXPECT_EQ(stale, ECANCELED);
    EXPECT_EQ(fresh, 0);
    EXPECT_EQ(unit_test::file_contents(path("list.m3u8")), "fresh");
    EXPECT_EQ(jobs_.failed_jobs(), failed);
    jobs_.stop();
  }
}

// A hand-over's room comes back once its job is done, with the writer thread and without it, so
// that the next gathering to grow to it allocates nothing.
TEST_F(FileJobsTest, AHandOversRoomIsKeptForTheNextGathering) {
  for (const bool thread : {false, true}) {
    SCOPED_TRACE(thread ? "with the writer thread" : "without it");
    if (thread) {
      ASSERT_TRUE(jobs_.start());
    }
    std::string pending;
    while (pending.size() + 188 <= FileJobs::kAppendBytes) {
      ASSERT_TRUE(FileJobs::gather_room(pending, 188));
      pending.append(188, thread ? 't' : 's');
    }
    ASSERT_EQ(pending.capacity(), FileJobs::kAppendBytes);
    const size_t spares = GatherSpares::count(FileJobs::kAppendBytes);
    const std::string bytes = pending;
    jobs_.append(path(thread ? "t.ts" : "s.ts"), std::move(pending));
    jobs_.drain();
    EXPECT_EQ(GatherSpares::count(FileJobs::kAppendBytes), spares + 1);
    EXPECT_EQ(unit_test::file_contents(path(thread ? "t.ts" : "s.ts")), bytes);
  }
}

// What a packager gathers for one append: the room grows with the bytes (a stream holds about what
// it has gathered, not a hand-over's size from its first byte), never past the hand-over's size
// (growing past it would copy everything again), and bytes that would take it past the limit are
// refused until what is gathered is handed over; an empty buffer takes a sample of any size.
TEST(GatherRoom, GrowsWithTheBytesUpToTheLimit) {
  const size_t first = FileJobs::kGatherFirstBytes;
  const size_t limit = FileJobs::kAppendBytes;
  struct Case {
    const char* name;
    size_t gathered;  // bytes already in the buffer (its room as the steps before made it)
    size_t more;
    bool fits;
    size_t room_at_least, room_at_most;
  };
  const Case cases[] = {
      {"a first packet", 0, 188, true, first, first},
      {"behind a few", 1000, 188, true, first, first},
      {"past the first room", first - 100, 188, true, 2 * first, 2 * first},
      {"a frame larger than the first room, first", 0, first + 500, true, 2 * first, 2 * first},
      {"a frame past the next step", first - 100, 2 * first, true, limit, limit},
      {"to the limit", limit - 188, 188, true, limit, limit},
      {"past the limit", limit - 100, 188, false, limit, limit},
      {"a sample beyond the limit, alone", 0, 3 * limit, true, 3 * limit, 3 * limit},
      {"a sample beyond the limit, behind others", 100, 3 * limit, false, 0, limit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string pending;
    // Filled as a packager fills it, so the room is the one its steps made.
    while (pending.size() < c.gathered) {
      const size_t n = std::min<size_t>(188, c.gathered - pending.size());
      ASSERT_TRUE(FileJobs::gather_room(pending, n));
      const size_t room = pending.capacity();
      pending.append(n, 'x');
      ASSERT_EQ(pending.capacity(), room);  // the append itself never grows it
      ASSERT_LE(room, limit);
    }
    EXPECT_EQ(FileJobs::gather_room(pending, c.more), c.fits);
    EXPECT_EQ(pending.size(), c.gathered);
    EXPECT_GE(pending.capacity(), c.room_at_least);
    EXPECT_LE(pending.capacity(), c.room_at_most);
    if (c.fits) {
      const size_t room = pending.capacity();
      pending.append(c.more, 'y');
      EXPECT_EQ(pending.capacity(), room);
    }
  }
}

}  // namespace
