// When an ended stream's live files go: the schedule in fake time (both packagers of a stream and
// its twin in the other application hold the directory; the bound counts from when the last lists
// are on disk; a publisher that returns calls it off), and the clean-up through the file writer,
// which never takes a file from a packager that writes into the directory again.
#include <gtest/gtest.h>
#include <st.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "storage/live_cleanup.h"
#include "unit/temp_dir_test_util.h"

namespace fs = std::filesystem;

namespace {

constexpr int64_t kBound = 60000;

// One step of a scenario: a packager holds or lets go of a directory, the marker of its last
// release reaches the event thread (its last lists are on disk), or the timer looks at what is due.
enum class Op { Hold, Release, Ended, Due };
struct Step {
  Op op;
  int64_t at;  // fake milliseconds
  const char* dir;
  std::vector<std::string> due;  // Op::Due: what comes due, in order
};
Step hold(int64_t at, const char* dir) { return Step{Op::Hold, at, dir, {}}; }
Step release(int64_t at, const char* dir) { return Step{Op::Release, at, dir, {}}; }
Step ended(int64_t at, const char* dir) { return Step{Op::Ended, at, dir, {}}; }
Step due(int64_t at, std::vector<std::string> dirs = {}) {
  return Step{Op::Due, at, "", std::move(dirs)};
}

struct Scenario {
  const char* what;
  std::vector<Step> steps;
};

TEST(CleanupSchedule, ScenariosInFakeTime) {
  const Scenario scenarios[] = {
      {"both packagers of a stream end; the bound counts from the last lists on disk",
       {hold(0, "cam"), hold(0, "cam"), release(100, "cam"), release(100, "cam"),
        due(100 + kBound),  // released, but its last lists not yet written
        ended(900, "cam"), due(900 + kBound - 1), due(900 + kBound, {"cam"}),
        due(900 + 5 * kBound)}},
      {"one packager of two ends: nothing is due while the other writes",
       {hold(0, "cam"), hold(0, "cam"), release(100, "cam"), ended(100, "cam"),
        due(100 + 2 * kBound)}},
      {"a publisher returns before the bound: its clean-up is called off",
       {hold(0, "cam"), release(1000, "cam"), ended(1000, "cam"), hold(1000 + kBound - 1, "cam"),
        due(1000 + kBound), due(1000 + 3 * kBound),
        // ... and its own end starts a bound of its own
        release(5 * kBound, "cam"), ended(5 * kBound, "cam"), due(6 * kBound - 1),
        due(6 * kBound, {"cam"})}},
      {"a publisher returns while the marker of the last end is with the writer",
       {hold(0, "cam"), release(1000, "cam"), hold(1500, "cam"),
        ended(2000, "cam"),  // the stale marker arrives: ignored
        due(2000 + kBound)}},
      {"returns and ends again within the bound: only the later end counts",
       {hold(0, "cam"), release(0, "cam"), ended(0, "cam"), hold(10, "cam"), release(20, "cam"),
        ended(30, "cam"), due(kBound + 29), due(kBound + 30, {"cam"})}},
      // live/cam and vod/cam: the first to end leaves the directory to the other
      {"the live and the vod application share a directory",
       {hold(0, "cam"), hold(500, "cam"), release(600, "cam"), ended(600, "cam"), due(600 + kBound),
        release(700, "cam"), ended(800, "cam"), due(800 + kBound, {"cam"})}},
      {"streams come due in the order they ended",
       {hold(0, "b"), hold(0, "a"), hold(0, "c"), release(10, "b"), ended(10, "b"),
        release(20, "a"), ended(20, "a"), release(30, "c"), ended(30, "c"),
        hold(40, "a"),  // a returns
        due(20 + kBound, {"b"}), due(30 + kBound, {"c"})}},
      {"a release without a hold changes nothing",
       {release(0, "cam"), ended(0, "cam"), due(2 * kBound)}},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.what);
    CleanupSchedule schedule(kBound);
    std::map<std::string, uint64_t> tickets;
    for (const Step& step : s.steps) {
      switch (step.op) {
        case Op::Hold:
          schedule.hold(step.dir);
          break;
        case Op::Release:
          tickets[step.dir] = schedule.release(step.dir);
          break;
        case Op::Ended:
          schedule.ended(step.dir, tickets[step.dir], step.at);
          break;
        case Op::Due:
          EXPECT_EQ(schedule.take_due(step.at), step.due) << "at " << step.at;
          break;
      }
    }
    // Nothing of a stream is kept once it is swept or called off for good.
    size_t held = 0;
    for (const auto& [dir, ticket] : tickets) held += schedule.held(dir) ? 1 : 0;
    if (schedule.next_due() < 0) {
      EXPECT_EQ(schedule.known(), held);
    }
  }
}

// The first deadline wakes a sleeping timer; later ones wait behind it.
TEST(CleanupSchedule, OnlyTheFirstDeadlineWakesTheTimer) {
  CleanupSchedule schedule(kBound);
  for (const char* dir : {"a", "b"}) schedule.hold(dir);
  const uint64_t a = schedule.release("a");
  const uint64_t b = schedule.release("b");
  EXPECT_EQ(schedule.next_due(), -1);
  EXPECT_TRUE(schedule.ended("a", a, 5));
  EXPECT_FALSE(schedule.ended("b", b, 7));
  EXPECT_EQ(schedule.next_due(), 5 + kBound);
  EXPECT_FALSE(schedule.ended("a", a, 9)) << "a marker counts once";
}

// ---- the clean-up through the file writer, on a directory tree

// root_ ends in "/", as the configured root does.
class LiveCleanupTest : public unit_test::TempDirTest {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(st_init(), 0); }
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TempDirTest::SetUp());
    root_ += "/";
  }
  void TearDown() override { jobs_.stop(); }
  std::string dir(const std::string& key) const { return root_ + key; }
  void put(const std::string& rel, const std::string& text = "old") const {
    TempDirTest::put(rel, text);
  }
  std::string read(const std::string& rel) const {
    std::ifstream in(fs::path(root_) / rel);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool exists(const std::string& rel) const { return fs::exists(fs::path(root_) / rel); }
  // What the packagers of a stream leave: the live files and a dated recording.
  void stream_files(const std::string& key) {
    for (const char* f : {"live.m3u8", "0.ts", "1.ts", "live.mpd", "init.m4v", "2000.m4v"})
      put(key + "/" + f);
    put(key + "/2024-05-01/12-30-00.dash");
  }
  // A publisher's stream: its HLS and DASH packager hold the directory.
  void publish(LiveCleanup& c, const std::string& key) {
    c.hold(dir(key));
    c.hold(dir(key));
  }
  void leave(LiveCleanup& c, const std::string& key) {
    c.release(dir(key));
    c.release(dir(key));
    jobs_.drain();
  }

  FileJobs jobs_;
  int64_t now_ = 1000;
  LiveCleanup::Clock clock_ = [this] { return now_; };
};

// Without a writer thread every job runs at once: the schedule alone decides, in fake time.
TEST_F(LiveCleanupTest, LiveFilesGoAfterTheBoundAndTheRecordingStays) {
  LiveCleanup cleanup(kBound, root_, clock_, jobs_);
  stream_files("v/cam");
  stream_files("v/deep/name");
  publish(cleanup, "v/cam");
  publish(cleanup, "v/deep/name");
  put("v/live-only/0.ts");
  publish(cleanup, "v/live-only");
  leave(cleanup, "v/cam");
  leave(cleanup, "v/deep/name");
  leave(cleanup, "v/live-only");

  now_ += kBound - 1;
  cleanup.sweep_due();
  EXPECT_TRUE(exists("v/cam/live.m3u8"));
  EXPECT_TRUE(exists("v/live-only/0.ts"));

  now_ += 1;
  cleanup.sweep_due();
  for (const char* f : {"live.m3u8", "0.ts", "1.ts", "live.mpd", "init.m4v", "2000.m4v"})
    EXPECT_FALSE(exists(std::string("v/cam/") + f)) << f;
  EXPECT_EQ(read("v/cam/2024-05-01/12-30-00.dash"), "old");
  EXPECT_EQ(read("v/deep/name/2024-05-01/12-30-00.dash"), "old");
  // A stream with nothing left leaves no directory; the virtual host's stays.
  EXPECT_FALSE(exists("v/live-only"));
  EXPECT_TRUE(exists("v"));
  EXPECT_EQ(cleanup.schedule().known(), 0u);
  EXPECT_EQ(cleanup.sweeps_out(), 0u);
}

// A publisher that returns within the bound writes "0.ts" and "live.m3u8" again: the clean-up
// of its earlier end is called off, and only its own end, a bound later, removes them.
TEST_F(LiveCleanupTest, ReturningPublisherCallsTheCleanUpOff) {
  LiveCleanup cleanup(kBound, root_, clock_, jobs_);
  stream_files("v/cam");
  publish(cleanup, "v/cam");
  leave(cleanup, "v/cam");
  now_ += kBound / 2;
  publish(cleanup, "v/cam");
  put("v/cam/0.ts", "new");
  put("v/cam/live.m3u8", "new");
  now_ += kBound;
  cleanup.sweep_due();
  EXPECT_EQ(read("v/cam/0.ts"), "new");
  EXPECT_EQ(read("v/cam/live.m3u8"), "new");

  const int64_t left = now_;
  leave(cleanup, "v/cam");
  now_ = left + kBound - 1;
  cleanup.sweep_due();
  EXPECT_EQ(read("v/cam/0.ts"), "new");
  now_ = left + kBound;
  cleanup.sweep_due();
  EXPECT_FALSE(exists("v/cam/0.ts"));
  EXPECT_FALSE(exists("v/cam/live.m3u8"));
}

// A bound of 0 keeps every file for ever; a stopped clean-up removes nothing, also what came due
// before the stop (the server's stop leaves the ended lists to their players).
TEST_F(LiveCleanupTest, OffAndStoppedRemoveNothing) {
  LiveCleanup off(0, root_, clock_, jobs_);
  stream_files("v/a");
  publish(off, "v/a");
  leave(off, "v/a");
  now_ += 100 * kBound;
  off.sweep_due();
  EXPECT_TRUE(exists("v/a/live.m3u8"));
  EXPECT_EQ(off.schedule().known(), 0u);

  LiveCleanup stopped(kBound, root_, clock_, jobs_);
  publish(stopped, "v/a");
  leave(stopped, "v/a");
  stopped.stop();
  now_ += kBound;
  stopped.sweep_due();
  publish(stopped, "v/a");
  leave(stopped, "v/a");
  now_ += kBound;
  stopped.sweep_due();
  EXPECT_TRUE(exists("v/a/live.m3u8"));
}

// With the writer thread, a sweep handed over and still waiting behind other work when a new
// publisher takes the directory (or a directory the sweep would remove as an empty parent):
// whatever order the new packager's jobs reach the writer in, the sweep takes none of its files.
TEST_F(LiveCleanupTest, SweepWaitingForTheWriterSparesAReturningPublisher) {
  ASSERT_TRUE(jobs_.start());
  LiveCleanup cleanup(kBound, root_, clock_, jobs_);
  stream_files("v/cam");
  stream_files("v/a/b");
  publish(cleanup, "v/cam");
  publish(cleanup, "v/a/b");
  leave(cleanup, "v/cam");
  leave(cleanup, "v/a/b");
  fs::remove_all(fs::path(root_) / "v/a/b/2024-05-01");  // "a/b" leaves nothing but live files

  // The writer is busy with a long job: the sweeps wait behind it.
  std::atomic<bool> go{false};
  jobs_.run([&go] {
    while (!go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 0;
  });
  now_ += kBound;
  cleanup.sweep_due();
  EXPECT_EQ(cleanup.sweeps_out(), 2u);
  // The publisher of "cam" returns, and one of "a" (the parent of the ended "a/b") starts; their
  // directories are there, their first files still to come.
  cleanup.hold(dir("v/cam"));
  cleanup.hold(dir("v/a"));
  put("v/cam/0.ts", "new");
  go = true;
  jobs_.drain();
  // The lists went; the rest goes a grace (none here) later.
  cleanup.sweep_due();
  jobs_.drain();
  EXPECT_EQ(cleanup.sweeps_out(), 0u);
  EXPECT_EQ(read("v/cam/0.ts"), "new");
  EXPECT_TRUE(exists("v/cam/live.m3u8")) << "the sweep of a reclaimed directory touches nothing";
  EXPECT_FALSE(exists("v/a/b"));
  EXPECT_TRUE(fs::is_directory(fs::path(root_) / "v/a")) << "the packager of \"a\" writes there";
}

// The lists go at the bound, the segments they named a grace later (a player handed a list just
// before it went fetches them meanwhile); a publisher returning within the grace keeps them.
TEST_F(LiveCleanupTest, SegmentsOutlastTheirListsByTheGrace) {
  constexpr int64_t kGrace = 2000;
  LiveCleanup cleanup(kBound, root_, clock_, jobs_, kGrace);
  stream_files("v/cam");
  stream_files("v/back");
  publish(cleanup, "v/cam");
  publish(cleanup, "v/back");
  leave(cleanup, "v/cam");
  leave(cleanup, "v/back");
  now_ += kBound;
  cleanup.sweep_due();
  for (const char* key : {"v/cam", "v/back"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(exists(std::string(key) + "/live.m3u8"));
    EXPECT_FALSE(exists(std::string(key) + "/live.mpd"));
    for (const char* f : {"0.ts", "1.ts", "init.m4v", "2000.m4v"})
      EXPECT_TRUE(exists(std::string(key) + "/" + f)) << f;
  }
  publish(cleanup, "v/back");
  put("v/back/0.ts", "new");
  now_ += kGrace - 1;
  cleanup.sweep_due();
  EXPECT_TRUE(exists("v/cam/0.ts"));
  now_ += 1;
  cleanup.sweep_due();
  for (const char* f : {"0.ts", "1.ts", "init.m4v", "2000.m4v"})
    EXPECT_FALSE(exists(std::string("v/cam/") + f)) << f;
  EXPECT_EQ(read("v/cam/2024-05-01/12-30-00.dash"), "old");
  EXPECT_EQ(read("v/back/0.ts"), "new");
  EXPECT_TRUE(exists("v/back/1.ts"));
  EXPECT_EQ(cleanup.sweeps_out(), 0u);
}

// What an earlier run left (killed, crashed, or ended at its stop): the windows found at the start
// go a bound later, as if their streams had ended then, the recordings stay; a stream that
// publishes by then keeps its directory, whether it came before the search or after.
TEST_F(LiveCleanupTest, WhatAnEarlierRunLeftGoesAfterTheBound) {
  constexpr int64_t kGrace = 2000;
  LiveCleanup cleanup(kBound, root_, clock_, jobs_, kGrace);
  for (const char* key : {"v/stale", "v/early", "v/back", "v/a/b"}) stream_files(key);
  fs::remove_all(fs::path(root_) / "v/a/b/2024-05-01");
  publish(cleanup, "v/early");
  cleanup.take_left_over();
  now_ += kBound / 2;
  publish(cleanup, "v/back");
  now_ += kBound / 2 - 1;
  cleanup.sweep_due();
  EXPECT_TRUE(exists("v/stale/live.m3u8"));
  now_ += 1;
  cleanup.sweep_due();
  EXPECT_FALSE(exists("v/stale/live.m3u8"));
  EXPECT_FALSE(exists("v/a/b/live.mpd"));
  EXPECT_TRUE(exists("v/stale/0.ts"));
  now_ += kGrace;
  cleanup.sweep_due();
  EXPECT_FALSE(exists("v/stale/0.ts"));
  EXPECT_FALSE(exists("v/stale/live.mpd"));
  EXPECT_EQ(read("v/stale/2024-05-01/12-30-00.dash"), "old");
  EXPECT_FALSE(exists("v/a")) << "a name with '/' leaves no empty directory";
  for (const char* key : {"v/early", "v/back"})
    for (const char* f : {"live.m3u8", "0.ts", "live.mpd"})
      EXPECT_TRUE(exists(std::string(key) + "/" + f)) << key << f;
  EXPECT_EQ(cleanup.schedule().known(), 2u);
}

}  // namespace
