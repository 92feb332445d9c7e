#pragma once
// The one packaging worker: a coroutine that runs every HLS and DASH packager of the server, kind
// by kind, and after them the phase its server adds (the HTTP side answers its queued playlist
// requests there, so that a reply reads lists the pass has just made). It owns what the packagers
// write through: the media root's use, the file writer thread and the live clean-up, started
// and stopped with it. One instance, `PackagingWorker::shared()`.
//
// Locks. The registry lock is made when the object is built and never destroyed while the process
// runs: a packager may reach it whether or not the worker was started. The worker holds it for the
// whole packager phase, so a packager that leaves waits until the phase is over and is never
// destroyed inside its own pass. Order: the registry lock before a packager's queue lock.
#include <st.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <string>

#include "net/st_thread.h"
#include "packaging/packager_pass.h"
#include "runtime/auto_lock.h"

class PackagingWorker {
 public:
  // A worker phase slower than this is reported ("... delay time %d ms").
  static constexpr int kSlowPhaseMs = 60;
  // The worker's rest after a pass that found nothing to do; wake() ends it early.
  static constexpr int kIdleSleepMs = 20;
  // The longest the worker mixes without letting the other coroutines run.
  static constexpr st_utime_t kSliceUs = 5000;
  // A pass that found work is followed by the next one this long after it began, not at once:
  // under load a pass back to back with the last found a frame or two per stream and paid each
  // packager's per-pass costs for them. The same bound as an idle worker's rest, so a segment is
  // listed no later than on a quiet server; wake() ends the wait early.
  static constexpr st_utime_t kPassPeriodUs = st_utime_t(kIdleSleepMs) * 1000;

  static PackagingWorker& shared();

  PackagingWorker();
  ~PackagingWorker();
  PackagingWorker(const PackagingWorker&) = delete;
  PackagingWorker& operator=(const PackagingWorker&) = delete;

  // The media root made usable and confined, the file writer and the live clean-up started, then
  // the worker. "" when running; otherwise the reason, which stops the server's start.
  std::string start();
  // The streams that end from here on keep their files (an orderly stop: players may still read
  // the ended lists).
  void end_cleanup();
  // Joins the worker, then waits until every file handed to the writer is on the disk.
  void stop();

  // ---- the packagers. A packager adds itself once when built and deletes itself once when
  // destroyed; the delete waits while the worker runs the packagers. `phase` names its kind
  // ("hls", "dash"): the packagers of one kind run one after the other, and a slow run of them is
  // reported by that name.
  void add_packager(PackagerPass* packager, const char* phase);
  void del_packager(PackagerPass* packager);
  size_t packager_count() {
    CAutoLock lock(packagers_lock_);
    return packagers_.size();
  }

  // The phase run after the packagers in every pass, reported by `name` when slow; it returns
  // true when it produced anything (the worker then does not rest). Set once, before start().
  void set_after_phase(const char* name, std::function<bool()> phase);
  // Ends the worker's rest: work for the after phase is waiting.
  void wake() { st_cond_signal(wake_); }

  // The worker loop: passes until stop() or until running() gives 0.
  int exec_cache(std::function<int()>& running);
  // One pass: the packagers, kind by kind, then the after phase. True when any packager consumed
  // frames or the after phase produced anything.
  bool exec_pass();

 private:
  StThread worker_;
  bool stop_ = false;
  bool started_ = false;
  struct Registered {
    PackagerPass* packager;
    const char* phase;
  };
  st_mutex_t packagers_lock_;
  std::deque<Registered> packagers_;  // the packagers of one phase next to each other
  const char* after_name_ = "";
  std::function<bool()> after_;
  // Signalled when the after phase has work: it waits for no more than the worker's pass.
  st_cond_t wake_;
};

// The worker's task procedure: runs exec_cache on the worker its context names. Returns 0.
int hlsWriteThread(long id, void* context, std::function<int()>& running);
