// The packagers' shared base, the worker's one list and the backup schedule: what a packager is
// handed in which order (frames, the end of a publisher's media, timeline breaks), with which
// parameters, and that every frame goes home; that the worker runs the packagers of one kind
// together; that a backup that comes due while one is out is made once, after it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "packaging/packaging_worker.h"
#include "packaging/packager.h"
#include "packaging/packager_backups.h"
#include "hub_ports/shared_buffer.h"
#include "hub_ports/shared_buffer_pool.h"
#include "runtime/diag.h"
#include "stream_model/loss_ledger.h"
#include "storage/file_jobs.h"
#include "config/rtmp_config.h"
#include "unit/http/http_test_support.h"

// Named: the test files of a folder are compiled together.
namespace packager_test {

// A packager that writes down what its pass hands it: "f<ts>/p<params>" for a frame,
// "break", "end", "give up" and "pass" at the end of each pass.
class Recording : public Packager {
 public:
  explicit Recording(std::vector<std::string>* log) : Packager("test-packager", "test"), log_(log) {
    join_worker();
  }
  ~Recording() override { leave_worker(); }

  bool is_aachdr() const override { return true; }
  bool is_spspps() const override { return true; }
  int put_aachdr(const AudioDecoderConfig&) override { return 0; }
  int put_spspps(const VideoDecoderConfig&) override { return 0; }
  int put_data(SharedBuffer* frame) override {
    return queue_frame(frame, std::make_shared<const int>(params));
  }
  std::string get_info() override { return "test-packager"; }

  int params = 0;     // what the frames queued from now on carry
  bool hold = false;  // the pass leaves the frames queued

 private:
  bool pass_begins() override { return !hold; }
  void timeline_break() override { log_->push_back("break"); }
  void mux_frame(const Queued& q) override {
    log_->push_back("f" + std::to_string(q.frame->msg_timestamp) + "/p" +
                    std::to_string(*static_cast<const int*>(q.params.get())));
  }
  void end_media() override { log_->push_back("end"); }
  void give_up_segment() override { log_->push_back("give up"); }
  void pass_ends() override { log_->push_back("pass"); }

  std::vector<std::string>* log_;
};

// The address in the first "name(address)" of the packager's lines.
std::string address(const std::string& err) {
  const size_t open = err.find("test-packager(");
  if (open == std::string::npos) return std::string();
  const size_t from = open + std::string("test-packager(").size();
  return err.substr(from, err.find(')', from) - from);
}

// One step of what the hub and the worker do.
struct Step {
  enum Kind { kFrame, kShortFrame, kKey, kInter, kEnd, kPass, kParams, kHold, kFree, kShortPass };
  Kind kind;
  int value = 0;     // kFrame: timestamp; kParams: the new parameters
  uint32_t run = 0;  // kFrame: the hub's timeline run
};
Step frame(int ts, uint32_t run = 0) { return {Step::kFrame, ts, run}; }
// A frame offered while memory is short: refused.
Step refused(int ts, uint32_t run = 0) { return {Step::kShortFrame, ts, run}; }
// Video: a key picture, a picture that needs the ones before it.
Step key(int ts) { return {Step::kKey, ts}; }
Step inter(int ts) { return {Step::kInter, ts}; }
Step end() { return {Step::kEnd}; }
Step pass() { return {Step::kPass}; }
// A pass while memory is short: frames taken and let go, none muxed.
Step short_pass() { return {Step::kShortPass}; }
Step params(int p) { return {Step::kParams, p}; }
// The packager holds its frames back (the fMP4 form before its initialisation segment) / stops.
Step hold() { return {Step::kHold}; }
Step free_pass() { return {Step::kFree}; }

struct Case {
  const char* what;
  uint32_t ioshrink;  // the configured frame cap of the queue
  std::vector<Step> steps;
  std::vector<std::string> log;  // the packager's log once it is destroyed
};

class PackagerBase : public testing::Test {
 protected:
  // The diagnostic lines go to a capture the tests that read them take.
  void SetUp() override {
    httptest::st_env();
    RTMPConfig::resetDefaults();
  }
  void TearDown() override { RTMPConfig::resetDefaults(); }
};

TEST_F(PackagerBase, WhatAPassHandsOverAndInWhichOrder) {
  const std::vector<Case> cases = {
      {"a pass takes every frame in order; the end comes once, from the destructor",
       0,
       {frame(0), frame(33), pass(), frame(66)},
       {"f0/p0", "f33/p0", "pass", "f66/p0", "pass", "end"}},
      {"the end of a publisher's media comes between the frames queued before and after it",
       0,
       {frame(0), frame(33), end(), frame(1000, 1), pass()},
       {"f0/p0", "f33/p0", "end", "break", "f1000/p0", "pass", "pass", "end"}},
      {"the end is queued even past the queue's bound, behind the frames it holds; the segment "
       "the refused frame belonged to is given up first",
       2,
       {frame(0), frame(33), frame(66), end(), pass()},
       {"f0/p0", "f33/p0", "give up", "end", "pass", "pass", "end"}},
      {"no break before the first frame, whatever its run",
       0,
       {frame(0, 7), frame(33, 7), pass()},
       {"f0/p0", "f33/p0", "pass", "pass", "end"}},
      {"a refused frame does not hide the break: the next frame of the new run tells it",
       0,
       {frame(0), refused(33, 1), frame(66, 1), pass()},
       {"f0/p0", "give up", "break", "f66/p0", "pass", "pass", "end"}},
      {"a frame keeps the parameters current when it was queued, though they change before the "
       "pass",
       0,
       {frame(0), params(1), frame(33), params(2), pass()},
       {"f0/p0", "f33/p1", "pass", "pass", "end"}},
      {"frames held back stay queued; the destructor lets them go unmuxed and ends the media once",
       0,
       {hold(), frame(0), frame(33), end(), pass()},
       {"end"}},
      {"held frames go to the first pass that may take them",
       0,
       {hold(), frame(0), pass(), free_pass(), pass()},
       {"f0/p0", "pass", "pass", "end"}},
      {"past the queue's bound the rest of the segment is refused up to the next key picture, "
       "audio too; there the segment being built is given up, so none is listed with a hole",
       2,
       {key(0), inter(33), inter(66), pass(), frame(70), inter(100), key(133), inter(166), pass()},
       {"f0/p0", "f33/p0", "pass", "give up", "f133/p0", "f166/p0", "pass", "pass", "end"}},
      {"a publisher that leaves after a refusal: its segment is given up, then its media end",
       2,
       {key(0), inter(33), inter(66), pass(), end(), key(1000), pass()},
       {"f0/p0", "f33/p0", "pass", "give up", "end", "f1000/p0", "pass", "pass", "end"}},
      {"a pass while memory is short gives the segment up once; muxing resumes at a key picture",
       0,
       {key(0), pass(), inter(33), short_pass(), inter(66), frame(70), pass(), key(100), pass()},
       {"f0/p0", "pass", "give up", "pass", "pass", "f100/p0", "pass", "pass", "end"}},
      {"while memory is short a pass lets the frames go and muxes none, the end still comes",
       0,
       {frame(0), end(), short_pass(), frame(1000)},
       {"give up", "end", "pass", "f1000/p0", "pass", "end"}},
  };
  testing::internal::CaptureStderr();  // the refusals' lines
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RTMPConfig::mIOShrink = c.ioshrink;
    SharedBufferPool* pool = new SharedBufferPool();
    std::vector<std::string> log;
    {
      Recording p(&log);
      for (const Step& s : c.steps) {
        switch (s.kind) {
          case Step::kFrame:
          case Step::kShortFrame: {
            SharedBuffer* b = pool->make(4);
            b->append("\xAF\x01xx", 4);
            b->set_type_id(8);
            b->msg_timestamp = uint64_t(s.value);
            b->timeline_run = s.run;
            RTMPConfig::mMaxMemory = s.kind == Step::kShortFrame;
            if (p.put_data(b) == 0) b->add_ref();  // as the hub does
            RTMPConfig::mMaxMemory = false;
            b->release();
            break;
          }
          case Step::kKey:
          case Step::kInter: {
            SharedBuffer* b = pool->make(6);
            b->append(s.kind == Step::kKey ? "\x17\x01\x00\x00\x00x" : "\x27\x01\x00\x00\x00x", 6);
            b->set_type_id(9);
            b->msg_timestamp = uint64_t(s.value);
            if (p.put_data(b) == 0) b->add_ref();
            b->release();
            break;
          }
          case Step::kEnd:
            p.end_of_stream();
            break;
          case Step::kPass:
            p.package_pass();
            break;
          case Step::kShortPass:
            RTMPConfig::mMaxMemory = true;
            p.package_pass();
            RTMPConfig::mMaxMemory = false;
            break;
          case Step::kParams:
            p.params = s.value;
            break;
          case Step::kHold:
            p.hold = true;
            break;
          case Step::kFree:
            p.hold = false;
            break;
        }
      }
    }
    EXPECT_EQ(log, c.log);
    EXPECT_EQ(0u, pool->lent()) << "every frame goes home";
    pool->retire();
  }
  testing::internal::GetCapturedStderr();
}

// The count a pass returns tells the worker whether to rest: every entry taken counts, the end of
// a publisher's media too (it closes a segment); a held pass took nothing.
TEST_F(PackagerBase, APassCountsWhatItTook) {
  SharedBufferPool* pool = new SharedBufferPool();
  std::vector<std::string> log;
  {
    Recording p(&log);
    SharedBuffer* b = pool->make(4);
    b->append("\xAF\x01xx", 4);
    b->set_type_id(8);
    if (p.put_data(b) == 0) b->add_ref();
    b->release();
    p.end_of_stream();
    p.hold = true;
    EXPECT_EQ(0, p.package_pass());
    p.hold = false;
    EXPECT_EQ(2, p.package_pass());
    EXPECT_EQ(0, p.package_pass());
  }
  pool->retire();
}

// The refusals of a stream: the first is reported at once under the packager's name, the total
// when it goes.
TEST_F(PackagerBase, RefusalsAreReportedOnceAndTotalledAtTheEnd) {
  SharedBufferPool* pool = new SharedBufferPool();
  std::vector<std::string> log;
  loss_ledger::clear();
  testing::internal::CaptureStderr();
  {
    Recording p(&log);
    for (int i = 0; i < 3; ++i) {
      SharedBuffer* b = pool->make(4);
      b->append("\xAF\x01xx", 4);
      b->set_type_id(8);
      RTMPConfig::mMaxMemory = true;
      EXPECT_EQ(-3, p.put_data(b));
      RTMPConfig::mMaxMemory = false;
      b->release();
    }
  }
  pool->retire();
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string drop = "test-packager(" + address(err) + ") queue drop frame(no active time: ";
  const size_t first = err.find(drop);
  EXPECT_NE(first, std::string::npos) << err;
  EXPECT_EQ(err.find(drop, first + 1), std::string::npos) << "the first refusal only: " << err;
  EXPECT_NE(err.find("test-packager(" + address(err) +
                     ") 3 frames were dropped in all: the packaging worker fell behind"),
            std::string::npos)
      << err;
  // The stop's closing line names them too.
  EXPECT_EQ(loss_ledger::count(), 1u);
  EXPECT_NE(loss_ledger::summary().find("3 frames dropped"), std::string::npos)
      << loss_ledger::summary();
  loss_ledger::clear();
}

// A packager that cannot mux some frames: those whose timestamp is a multiple of 3 for one fault,
// those one past a multiple of 3 for another.
class Faulty : public Packager {
 public:
  Faulty() : Packager("test-packager", "test") { join_worker(); }
  ~Faulty() override { leave_worker(); }
  bool is_aachdr() const override { return true; }
  bool is_spspps() const override { return true; }
  int put_aachdr(const AudioDecoderConfig&) override { return 0; }
  int put_spspps(const VideoDecoderConfig&) override { return 0; }
  int put_data(SharedBuffer* frame) override { return queue_frame(frame); }
  std::string get_info() override { return "test-packager"; }

 private:
  void mux_frame(const Queued& q) override {
    const uint64_t ts = q.frame->msg_timestamp;
    if (ts % 3 == 0 && frame_fault(0)) diag("test-packager(%p) fault A", (void*)this);
    if (ts % 3 == 1 && frame_fault(1)) diag("test-packager(%p) fault B", (void*)this);
  }
  void end_media() override {}
  void give_up_segment() override {}
};

// A per-frame fault, however its frames mix with sound ones, is said once for a publisher's media
// and counted; the count is said when that media ends, and in the loss ledger; the next
// publisher's faults are said anew.
TEST_F(PackagerBase, FrameFaultsAreSaidOnceAndCountedPerPublisher) {
  SharedBufferPool* pool = new SharedBufferPool();
  loss_ledger::clear();
  testing::internal::CaptureStderr();
  {
    Faulty p;
    auto send = [&](int from, int to) {
      for (int ts = from; ts < to; ++ts) {
        SharedBuffer* b = pool->make(4);
        b->append("\xAF\x01xx", 4);
        b->set_type_id(8);
        b->msg_timestamp = uint64_t(ts);
        if (p.put_data(b) == 0) b->add_ref();
        b->release();
        if (ts % 7 == 0) p.package_pass();
      }
    };
    send(0, 30);  // 10 of fault A, 10 of fault B, 10 sound
    p.end_of_stream();
    p.package_pass();
    send(30, 40);  // the next publisher: 4 of A, 3 of B
  }
  pool->retire();
  const std::string err = testing::internal::GetCapturedStderr();
  auto count = [&err](const std::string& text) {
    size_t n = 0;
    for (size_t at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(2u, count(") fault A")) << err;
  EXPECT_EQ(2u, count(") fault B")) << err;
  EXPECT_EQ(1u, count(": 20 frames not muxed")) << err;
  EXPECT_EQ(1u, count(": 7 frames not muxed")) << err;
  EXPECT_EQ(2u, loss_ledger::count());
  EXPECT_NE(loss_ledger::summary().find("test: 20 frames not muxed"), std::string::npos)
      << loss_ledger::summary();
  loss_ledger::clear();
}

// A packager the worker runs: notes when a pass reaches it, and may take long.
class Noted : public PackagerPass {
 public:
  Noted(std::vector<const Noted*>* order, int slow_ms = 0) : order_(order), slow_ms_(slow_ms) {}
  int package_pass() override {
    order_->push_back(this);
    if (slow_ms_ > 0) st_usleep(st_utime_t(slow_ms_) * 1000);
    return 0;
  }

 private:
  std::vector<const Noted*>* order_;
  int slow_ms_;
};

// The worker runs the packagers of one kind one after another, in the order they came, whatever
// order the kinds' packagers came in; a kind that took long is reported by its name.
TEST_F(PackagerBase, TheWorkerRunsEachKindTogether) {
  testing::internal::CaptureStderr();
  std::vector<const Noted*> order;
  Noted hls_a(&order), dash_a(&order, PackagingWorker::kSlowPhaseMs + 20), hls_b(&order),
      dash_b(&order);
  const size_t before = PackagingWorker::shared().packager_count();
  PackagingWorker::shared().add_packager(&hls_a, "hls");
  PackagingWorker::shared().add_packager(&dash_a, "dash");
  PackagingWorker::shared().add_packager(&hls_b, "hls");
  PackagingWorker::shared().add_packager(&dash_b, "dash");
  EXPECT_EQ(before + 4, PackagingWorker::shared().packager_count());
  EXPECT_FALSE(PackagingWorker::shared().exec_pass()) << "nothing was taken";
  EXPECT_EQ(order, (std::vector<const Noted*>{&hls_a, &hls_b, &dash_a, &dash_b}));
  PackagingWorker::shared().del_packager(&hls_a);
  PackagingWorker::shared().del_packager(&hls_b);
  order.clear();
  PackagingWorker::shared().exec_pass();
  EXPECT_EQ(order, (std::vector<const Noted*>{&dash_a, &dash_b}));
  PackagingWorker::shared().del_packager(&dash_a);
  PackagingWorker::shared().del_packager(&dash_b);
  EXPECT_EQ(before, PackagingWorker::shared().packager_count());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("http-manager dash io delay time "), std::string::npos) << err;
  EXPECT_EQ(err.find("http-manager hls io delay time "), std::string::npos) << err;
}

TEST(BackupPeriod, OverOnceThePeriodHasPassedOrTheClockWentBack) {
  struct Row {
    const char* what;
    int64_t mark, now, period;
    bool over;
    int64_t mark_after;
  };
  const std::vector<Row> rows = {
      {"within the period", 1000, 61000, 60000, false, 1000},
      {"just past it: the next period starts now", 1000, 61001, 60000, true, 61001},
      {"a period of 0: due at the next chance", 1000, 1001, 0, true, 1001},
      {"the wall clock set back", 100000, 5000, 60000, true, 5000},
  };
  for (const Row& r : rows) {
    int64_t mark = r.mark;
    EXPECT_EQ(r.over, backup_period_over(mark, r.now, r.period)) << r.what;
    EXPECT_EQ(r.mark_after, mark) << r.what;
  }
}

// What a test backup hands to the writer.
struct Work {
  int id = 0;
  std::string failure;
  bool finished = false;
};
std::vector<int> g_written;
void write_work(Work& w) {
  g_written.push_back(w.id);
  if (w.id == 2) w.failure = "test backup failed";
}

// A backup that comes due, however often, while one is with the writer is made once, after it:
// two never copy the same segments. The final backup carries the one still out.
TEST_F(PackagerBase, ABackupDueWhileOneIsOutFollowsItOnce) {
  FileJobs& jobs = FileJobs::shared();
  ASSERT_TRUE(jobs.start());
  testing::internal::CaptureStderr();
  // The writer is held by a job of ours until released (a watchdog lets go after a long while).
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  jobs.run([&] {
    std::unique_lock<std::mutex> lock(m);
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return released; });
    return 0;
  });
  g_written.clear();
  int self = 0;
  PackagerBackups<Work> backups("test-packager", &self);
  ASSERT_TRUE(backups.may_start());
  auto first = std::make_shared<Work>();
  first->id = 1;
  backups.start(first, &write_work);
  EXPECT_FALSE(backups.may_start());
  EXPECT_FALSE(backups.may_start());
  EXPECT_EQ(nullptr, backups.take_done()) << "not done yet";
  {
    std::lock_guard<std::mutex> lock(m);
    released = true;
  }
  cv.notify_all();
  jobs.drain();
  const std::shared_ptr<Work> done = backups.take_done();
  ASSERT_NE(nullptr, done);
  EXPECT_EQ(1, done->id);
  EXPECT_TRUE(backups.again()) << "the one that came due meanwhile";
  EXPECT_FALSE(backups.again()) << "once, however often it came due";
  EXPECT_TRUE(backups.may_start());
  auto second = std::make_shared<Work>();
  second->id = 2;
  backups.start(second, &write_work);
  jobs.drain();
  EXPECT_FALSE(backups.may_start()) << "done, but not taken in yet";
  backups.forget_due();
  EXPECT_EQ(second, backups.take_out()) << "the final backup carries it";
  EXPECT_FALSE(backups.again());
  EXPECT_EQ(nullptr, backups.out());
  jobs.stop();
  EXPECT_EQ(g_written, std::vector<int>({1, 2}));
  // A failure is reported by the packager that takes the backup in.
  auto third = std::make_shared<Work>();
  third->id = 2;
  backups.start(third, &write_work);  // done at once: no writer thread
  ASSERT_NE(nullptr, backups.take_done());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(") test backup failed"), std::string::npos) << err;
}

}  // namespace packager_test
