#pragma once
// File work off the server's thread. The packagers' opens, writes, renames and deletes can take
// the disk's time (tens or hundreds of milliseconds on a busy disk); run on the one event thread
// they would stall every connection. They are queued here as jobs and done, in the order given,
// by one writer OS thread; each job's completion comes back to the coroutine world through an
// eventfd that a coroutine of ours reads, and runs there.
//
// Ownership: a job owns its path and bytes from the moment it is handed over (moved in) until its
// completion has run; the event thread never touches them in between and the writer thread
// touches nothing else. The queue and the finished list are the only state both threads see,
// under one mutex.
//
// Order: jobs are done one after the other in the order they were given, so bytes handed over
// before a playlist that names them are on disk before that playlist is.
//
// Bound: what waits in the queue is bounded by bytes and jobs. A coroutine that hands over a job
// past the bound waits (a coroutine wait, not a thread block) until the writer has made room; the
// packagers' own frame queues then take the backlog, bounded and counted.
//
// Before start() and after stop(), and in a process that never starts it (unit tests), every job
// runs at once on the caller's thread.
//
// A file filled through open() and append() is whole only when every step since its open took:
// once a step failed (the disk is full, no descriptor was left, the directory went), the appends
// after it are not tried (a later one that could write would leave a file with a hole, or one
// without its start), and close() or seal() reports the first failure.
#include <st.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "runtime/diag.h"
#include "storage/gather_spares.h"

class FileJobs {
 public:
  // errno of the failed step, 0 when the job succeeded. Runs on the event thread.
  using Done = std::function<void(int err)>;

  // Bytes a packager gathers before it hands them over as one append: few appends (a lock, a
  // wake-up and a write each), while each stream holds at most this much per file it fills,
  // for its life.
  static constexpr size_t kAppendBytes = 16 * 1024;
  // The room a gathering buffer starts with; it doubles up to its limit as bytes come. Reserved
  // whole at once, every stream would hold the limit's room per file it fills from its first
  // byte on, while the bytes of a slow medium (audio) take a second or more to fill it.
  static constexpr size_t kGatherFirstBytes = 4 * 1024;

  // Makes room for `more` bytes behind what `pending` gathers for one hand-over of at most
  // `limit` bytes. False when they would not fit within `limit`: the caller hands `pending`
  // over first, and an empty `pending` takes them at any size.
  static bool gather_room(std::string& pending, size_t more, size_t limit = kAppendBytes) {
    const size_t need = pending.size() + more;
    if (need <= pending.capacity()) return true;
    if (!pending.empty() && need > limit) return false;
    // Doubling copies what is gathered at most twice on its way to the limit; a step to the
    // limit itself never goes past it. The rooms are the steps' own (a frame larger than the
    // next step skips to the one that holds it), so that a room let go of fits the next buffer
    // that grows (GatherSpares); only a sample larger than a hand-over, alone, gets a room of its
    // size.
    size_t room = std::max(pending.capacity() * 2, kGatherFirstBytes);
    while (room < need && room < limit) room *= 2;
    GatherSpares::regrow(pending, std::max(need, std::min(room, limit)));
    return true;
  }
  static_assert(GatherSpares::kFirst == kGatherFirstBytes && GatherSpares::kLast == kAppendBytes,
                "the spares keep the rooms a gathering grows through");
  static constexpr size_t kMaxQueuedBytes = 64u << 20;
  static constexpr size_t kMaxQueuedJobs = 16384;
  // Files held open at once (a segment being written per packager): well below the descriptors
  // the server may use.
  static constexpr size_t kMaxHeldFiles = 1024;

  static FileJobs& shared();

  FileJobs() = default;
  ~FileJobs();
  FileJobs(const FileJobs&) = delete;
  FileJobs& operator=(const FileJobs&) = delete;

  // Starts the writer thread and the completion coroutine (from a coroutine). True when running.
  bool start();
  // Waits until every job handed over has been done and its completion run, then ends the thread
  // and the coroutine; from then on jobs run at once again.
  void stop();
  // Waits (suspending the calling coroutine) until every job handed over so far is done and its
  // completion has run.
  void drain() {
    wake_owed();
    while (started_ && queued_jobs_ > 0) st_cond_timedwait(changed_, 100 * 1000);
  }
  bool running() const { return started_; }

  // ---- jobs. Paths are joined by the caller under its checked directory. Each returns the job's
  // errno when it ran at once (no writer thread) and failed, else 0: a caller that can still
  // undo its step (not list a file) does so; with the writer thread the failure reaches `done`.
  int make_dirs(std::string path, Done done = Done());
  // An empty file (truncated when it exists).
  int create(std::string path, Done done = Done());
  // An empty file (truncated when it exists) that the writer keeps open until close(path) or
  // seal(path): the appends to it in between are writes to the open file, not an open, a write
  // and a close each, as a muxer keeps the file it fills open. `room` zero bytes at its start
  // come before the first append's bytes, for a head known only at the end (seal). Past
  // kMaxHeldFiles it is created and not held (the appends then open it each time).
  int open(std::string path, Done done = Done(), size_t room = 0);
  // The bytes at the end of the file (created when missing). To a file open()ed before whose
  // open or an earlier append failed: not tried, that failure's errno.
  int append(std::string path, std::string data, Done done = Done());
  // Ends the holding of a file open()ed before. `done` gets 0 only when the file is whole on
  // disk: the first failure of its open and appends, else ENOENT when it was removed while the
  // writer held it (its bytes went nowhere), else its close's errno.
  int close(std::string path, Done done = Done());
  // Ends the holding of a file like close(), after `work` has had its descriptor (-1 when the
  // writer did not hold it) on the writer thread: to write the head into the room left at its
  // start and rename the file into place. `work` returns errno or 0. A file that close() would
  // report as not whole is not handed to `work`: `done` gets that failure.
  int seal(std::string path, std::function<int(int fd)> work, Done done = Done());
  // The file's whole content, written aside and renamed over it: a reader sees the old or the
  // new content, never half of one.
  int replace(std::string path, std::string data, Done done = Done());
  // The same, only while `still` holds on the writer thread right before (a list that went stale
  // since it was handed over is not written): otherwise nothing is touched and `done` gets
  // ECANCELED, which is no failure of the disk (neither counted nor reported).
  int replace(std::string path, std::string data, Done done, std::function<bool()> still);
  int remove(std::string path, Done done = Done());
  // Lets go of the directory descriptors the writer holds for `dir` and below it, when the
  // stream that wrote there ends: handed over behind its last jobs, done after them. A later job
  // there walks to the directory again.
  int release_dir(std::string dir, Done done = Done());
  // Any other file work; `work` runs on the writer thread, touches only what it owns, returns
  // errno or 0.
  int run(std::function<int()> work, Done done = Done());
  // A packager's backup, written by `write` on the writer thread. A periodic one sets
  // `work->finished` for its packager to collect at its next turn; a final one outlives its
  // packager, so it prints its own `work->failure` in the packager's name (`kind`, `self`).
  template <class Work>
  void backup(const std::shared_ptr<Work>& work, void (*write)(Work&), bool final, const char* kind,
              const void* self) {
    run(
        [work, write] {
          write(*work);
          return 0;  // a failure is the packager's to report
        },
        [work, final, kind, self](int) {
          if (!final)
            work->finished = true;
          else if (!work->failure.empty())
            diag("%s(%p) %s", kind, self, work->failure.c_str());
        });
  }

  // While one lives, the jobs its coroutine hands over wake the writer once, when it ends or
  // flush()es, not one by one: each wake of an idle writer is a thread switch (on a shared core
  // it takes the core from the event thread), and a packaging pass hands over thousands of jobs
  // a second. Other coroutines' jobs wake it as ever. One per coroutine; an inner one does
  // nothing.
  class Batch {
   public:
    explicit Batch(FileJobs& jobs);
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    // Wakes the writer for what was handed over so far (before the coroutine lets others run).
    void flush() { jobs_.wake_owed(); }

   private:
    FileJobs& jobs_;
    bool owner_;
  };

  // ---- figures (event thread)
  // Times the writer was woken for handed-over jobs.
  uint64_t writer_wakes() const { return writer_wakes_; }
  size_t queued_bytes() const { return queued_bytes_; }
  size_t queued_jobs() const { return queued_jobs_; }
  uint64_t done_jobs() const { return done_jobs_; }
  uint64_t failed_jobs() const { return failed_jobs_; }
  // Files the jobs opened (held ones once, the others at every job that touched them).
  uint64_t opened_files() const { return opened_files_; }
  // The longest a single job took on the writer thread, microseconds.
  int64_t longest_job_us() const { return longest_us_; }

 private:
  enum class Op { MakeDirs, Create, Open, Append, Close, Seal, Replace, Remove, Run, ReleaseDir };
  // A file open()ed and not closed yet, by path.
  struct OpenFile {
    int fd = -1;  // held descriptor; -1 when not held (past kMaxHeldFiles, or its open failed)
    int err = 0;  // the first failure of its open and appends
  };
  struct Job {
    Op op;
    std::string path;
    std::string data;
    std::function<int()> work;
    Done done;
    size_t room = 0;                               // Open
    std::function<int(int fd)> sealing = nullptr;  // Seal
    std::function<bool()> still = nullptr;         // Replace: whether it is still wanted
    bool declined = false;                         // `still` said no
    int err = 0;
    int opens = 0;  // files the job opened
    int64_t took_us = 0;
  };

  int submit(Job&& job);
  void execute(Job& job);
  // 0 when the open file at `path` (if any) is whole so far: its open and appends took and it
  // still has a name; else the failure.
  int whole(const std::string& path) const;
  // Forgets the open file at `path`, if any, closing its descriptor; errno of the close or 0.
  int let_go(const std::string& path);
  void finish(Job& job);
  // Wakes the writer if a Batch held a wake back.
  void wake_owed();
  void writer_loop();
  static void* completion_proc(void* self);
  void completions();
  // Takes what the writer has finished and completes it here, then wakes the waiters.
  void finish_batch(std::deque<Job>& batch);

  bool started_ = false;
  bool stopping_ = false;  // the writer thread is asked to end (under mutex_)
  int event_fd_ = -1;
  st_netfd_t event_ = nullptr;
  st_thread_t reader_ = nullptr;
  st_cond_t changed_ = nullptr;  // a completion ran: room, or a drain may be over
  std::thread writer_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;     // handed over, not started (under mutex_)
  std::deque<Job> finished_;  // done, completion not run yet (under mutex_)
  // Files open()ed and not closed, by path: touched only by whichever thread runs the jobs (the
  // writer while it runs, the caller before start() and after stop()).
  std::unordered_map<std::string, OpenFile> files_;
  size_t held_ = 0;  // entries of files_ with a descriptor

  // Event thread only.
  size_t queued_bytes_ = 0;
  size_t queued_jobs_ = 0;
  uint64_t done_jobs_ = 0;
  uint64_t failed_jobs_ = 0;
  uint64_t unheard_failures_ = 0;  // failures no completion hears, which are said here
  uint64_t opened_files_ = 0;
  int64_t longest_us_ = 0;
  uint64_t writer_wakes_ = 0;
  st_thread_t batching_ = nullptr;  // the coroutine of the live Batch
  bool wake_owed_ = false;          // it handed over a job since the writer was last woken
};
