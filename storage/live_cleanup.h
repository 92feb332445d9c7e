#pragma once
// When the live window of an ended stream goes (storage/live_files.h says what it is). A
// stream directory is held while any packager writes into it: the HLS and the DASH packager of a
// stream, whichever application ("live", "vod") and spelling of the host it came under, and of
// any other stream whose files land there. The packagers of a stream end when its hub goes, that
// is once its publisher has left and no viewer waits for its return any more; their last lists
// and backups are then handed to the file writer.
// When the last holder of a directory has let go, a marker job goes to the file writer behind
// those; once it has passed (the last lists are on disk) the bound starts. When it is over and no
// packager has taken the directory again, its sweep goes to the file writer: the lists first, the
// rest a grace later (about a segment's length: a player handed a list just before it went still
// finds every segment the list names).
//
// What an earlier run left (it was killed, it crashed, the power went, or its streams ended at its
// stop) is taken the same way: at the start the writer looks for live windows below the root, and
// each directory no packager has taken by then is treated as a stream that ended at the start. A
// player of such a stream is answered "not found" once the bound is over instead of being handed
// a list that never ends; a publisher of that name that comes back in time calls it off as above.
//
// The races, and why none of them costs a new publisher a file (its packagers reuse the names:
// "0.ts", "live.m3u8", "init.m4v"):
// - a packager that takes the directory before the sweep is due calls it off (its hold forgets
//   the pending clean-up; a marker or deadline of the earlier end is then stale and ignored);
// - a packager that takes it after the sweep was handed over: the writer does jobs in the order
//   given, so the sweep runs before anything the packager hands over afterwards (its directory is
//   made again behind it). Handing the sweep over may wait for room in the writer's queue, and
//   the packager's first jobs may get in first: its hold marks the sweep as reclaimed, and the
//   writer then touches nothing. A packager of a directory the sweep would remove as an empty
//   parent (a stream "a", whose directory holds the ended "a/b") keeps that directory the same way.
//
// One timer coroutine serves every stream: the deadlines are one queue, in the order they were
// set (one bound for all, on a clock that does not go back). The server's stop ends it: the files
// of streams that end then stay as they are, where players may still read the ended lists.
#include <st.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "storage/live_files.h"
#include "storage/file_jobs.h"

// The bookkeeping alone, in the caller's time (milliseconds): which directories are held, which
// ended when, which are due.
class CleanupSchedule {
 public:
  explicit CleanupSchedule(int64_t bound_ms) : bound_ms_(bound_ms) {}

  // A packager starts writing into `dir`: a clean-up of it that was pending is called off.
  void hold(const std::string& dir);
  // A packager of `dir` has ended. When it was the last holder, the ticket to hand to ended()
  // once its last lists are on disk; 0 otherwise.
  uint64_t release(const std::string& dir);
  // The last lists of `dir` are on disk at `now`: the clean-up is due `bound` later, unless the
  // ticket is stale (a packager held the directory since). True when it is the first entry
  // waiting (a timer sleeping without one must be woken).
  bool ended(const std::string& dir, uint64_t ticket, int64_t now);
  // A directory an earlier run left a live window in, found at `now`: unless a packager knows it
  // already, its clean-up is due `bound` later. True when it is taken.
  bool left_over(const std::string& dir, int64_t now);
  // The directories due at `now`, in the order they came due; they are forgotten here.
  std::vector<std::string> take_due(int64_t now);
  // When the first entry waiting comes due; -1 when none waits.
  int64_t next_due() const { return queue_.empty() ? -1 : queue_.front().at; }
  bool held(const std::string& dir) const;
  // Directories known (held, or ended and not yet due).
  size_t known() const { return dirs_.size(); }

 private:
  struct State {
    int holders = 0;
    uint64_t ticket = 0;    // of the last hold or release: older markers and deadlines are stale
    bool counting = false;  // ended(): a deadline of this ticket waits in the queue
  };
  struct Due {
    int64_t at;
    std::string dir;
    uint64_t ticket;
  };

  int64_t bound_ms_;
  uint64_t last_ticket_ = 0;  // tickets are never reused, across directories too
  std::unordered_map<std::string, State> dirs_;
  std::deque<Due> queue_;  // in deadline order
};

// The clean-up of the running server: the schedule on a clock, the markers and sweeps through the
// file writer, the timer coroutine.
class LiveCleanup {
 public:
  using Clock = std::function<int64_t()>;  // milliseconds, never going back

  // bound_ms: how long an ended stream's live window stays (0: for ever, nothing is tracked);
  // root: the media root (RTMPConfig::mHlsRootPath, ending in '/') below which the stream
  // directories "<vhost>/<stream>" are; clock: Brennavoltique::monotonic_ms unless given; grace_ms:
  // from the lists' removal to the segments'. It must outlive the jobs it hands to `jobs` (their
  // completions come back to it).
  LiveCleanup(int64_t bound_ms, std::string root, Clock clock = nullptr,
              FileJobs& jobs = FileJobs::shared(), int64_t grace_ms = 0);
  ~LiveCleanup();
  LiveCleanup(const LiveCleanup&) = delete;
  LiveCleanup& operator=(const LiveCleanup&) = delete;

  // The server's: off (bound 0) until start().
  static LiveCleanup& shared();
  // Takes the bound, the root and the grace, starts the timer coroutine and looks for what an
  // earlier run left (from a coroutine; nothing is started with bound 0). True when the clean-up
  // runs.
  bool start(int64_t bound_ms, const std::string& root, int64_t grace_ms);
  // From here on nothing is removed: the timer ends, pending clean-ups are forgotten.
  void stop();

  // A packager's directory (safe_stream_dir), before the packager hands the writer any job for
  // it, and at its end, after its last job.
  void hold(const std::string& dir);
  void release(const std::string& dir);

  // Hands the file writer the search for live windows an earlier run left below the root; each
  // one found that no packager holds is then due a bound later.
  void take_left_over();

  // The timer's step: a sweep of the lists to the file writer for every directory due now, and
  // of the rest for every directory whose lists went a grace ago.
  void sweep_due();
  const CleanupSchedule& schedule() const { return schedule_; }
  // Sweeps handed over whose completion has not run yet.
  size_t sweeps_out() const { return sweeps_out_; }

 private:
  void ended(const std::string& dir, uint64_t ticket);
  // The directories between `dir` and its virtual host's directory, innermost first, up to the
  // first one a packager holds.
  std::vector<std::string> parents_of(const std::string& dir) const;
  void found_left_over(const std::vector<std::string>& keys, const std::vector<std::string>& links);
  void lists_swept(const std::shared_ptr<LiveSweep>& sweep);
  // A sweep's last step is over: holds no longer reach it. swept() also says what it did.
  void forget(const std::shared_ptr<LiveSweep>& sweep);
  void swept(const std::shared_ptr<LiveSweep>& sweep);
  // When the first sweep waiting for its second step comes due; -1 when none waits.
  int64_t next_rest() const { return rests_.empty() ? -1 : rests_.front().at; }
  static void* timer_proc(void* self);
  void run_timer();

  struct Rest {
    int64_t at;
    std::shared_ptr<LiveSweep> sweep;
  };

  int64_t bound_ms_;
  std::string root_;
  Clock clock_;
  FileJobs& jobs_;
  int64_t grace_ms_;
  CleanupSchedule schedule_;
  std::deque<Rest> rests_;  // sweeps whose lists are gone, in the order they went
  bool stopped_ = false;
  // Sweeps handed over, by their directory and each of their parents: a hold of one of them
  // reaches the sweep.
  std::unordered_multimap<std::string, std::shared_ptr<LiveSweep>> out_;
  size_t sweeps_out_ = 0;
  st_thread_t timer_ = nullptr;
  st_cond_t wake_ = nullptr;  // a first deadline came, or the stop
  uint64_t starts_ = 0;       // the search of a start that was stopped since finds nothing
};
