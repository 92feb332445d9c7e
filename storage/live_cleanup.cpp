/*
 * Tracks stream directories through hold, release, end and due, and runs their removal on a timer
 * coroutine. CleanupSchedule keeps per-directory holder counts and tickets plus one deadline
 * queue. LiveCleanup drives it: the last release sends a no-op marker job through the file writer,
 * whose completion calls ended() to queue a deadline. The timer's sweep_due() hands each due
 * directory's list sweep to the writer, then its file sweep a grace later. out_ lets a later hold
 * reach sweeps already handed over, and stop() forgets everything and bumps starts_ so late
 * completions find nothing to act on.
 */
#include "storage/live_cleanup.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "runtime/diag.h"
#include "runtime/stopwatch.h"

// ---- the schedule

void CleanupSchedule::hold(const std::string& dir) {
  // Creates the entry when absent. The fresh ticket makes any marker or queued deadline of an
  // earlier release stale, since those carry the old ticket.
  State& s = dirs_[dir];
  ++s.holders;
  s.ticket = ++last_ticket_;
  s.counting = false;
}

// Returns 0 for an unknown directory, a release without a hold, or while holders remain. With an
// HLS and a DASH packager holding, the first release returns 0 and the second returns a new
// ticket.
uint64_t CleanupSchedule::release(const std::string& dir) {
  auto it = dirs_.find(dir);
  if (it == dirs_.end() || it->second.holders == 0) return 0;
  State& s = it->second;
  if (--s.holders > 0) return 0;
  s.ticket = ++last_ticket_;
  return s.ticket;
}

// Ignored when the directory is held again, the ticket is older, or a deadline already waits (a
// repeated marker). A queue of size 1 means it was empty before, so a timer with no deadline is
// asleep.
bool CleanupSchedule::ended(const std::string& dir, uint64_t ticket, int64_t now) {
  auto it = dirs_.find(dir);
  if (it == dirs_.end() || it->second.holders > 0 || it->second.ticket != ticket ||
      it->second.counting)
    return false;
  it->second.counting = true;
  queue_.push_back(Due{now + bound_ms_, dir, ticket});
  return queue_.size() == 1;
}

// Only directories unknown here are taken, with a ticket of their own so a later hold makes this
// deadline stale.
bool CleanupSchedule::left_over(const std::string& dir, int64_t now) {
  // Held, ended or counting already: its packagers' own bookkeeping wins.
  if (dirs_.count(dir) != 0) return false;
  State& s = dirs_[dir];
  s.ticket = ++last_ticket_;
  s.counting = true;
  queue_.push_back(Due{now + bound_ms_, dir, s.ticket});
  return true;
}

std::vector<std::string> CleanupSchedule::take_due(int64_t now) {
  std::vector<std::string> out;
  // The queue is in deadline order because every entry uses the same bound on a clock that never
  // goes back, so stopping at the first future entry misses none.
  while (!queue_.empty() && queue_.front().at <= now) {
    Due due = std::move(queue_.front());
    queue_.pop_front();
    auto it = dirs_.find(due.dir);
    // Stale: held again since (and maybe ended again, with a deadline of its own behind).
    if (it == dirs_.end() || it->second.ticket != due.ticket || !it->second.counting) continue;
    // Erased so known() drops it and a later hold starts from a fresh entry.
    dirs_.erase(it);
    out.push_back(std::move(due.dir));
  }
  return out;
}

bool CleanupSchedule::held(const std::string& dir) const {
  auto it = dirs_.find(dir);
  return it != dirs_.end() && it->second.holders > 0;
}

// ---- the running clean-up

LiveCleanup::LiveCleanup(int64_t bound_ms, std::string root, Clock clock, FileJobs& jobs,
                         int64_t grace_ms)
    : bound_ms_(bound_ms),
      root_(std::move(root)),
      clock_(clock ? std::move(clock) : Clock(Brennavoltique::monotonic_ms)),
      jobs_(jobs),
      grace_ms_(grace_ms),
      schedule_(bound_ms) {}

LiveCleanup::~LiveCleanup() {
  // The process is ending: no coroutine waits on it any more.
  if (wake_) st_cond_destroy(wake_);
}

LiveCleanup& LiveCleanup::shared() {
  static LiveCleanup cleanup(0, std::string());
  return cleanup;
}

bool LiveCleanup::start(int64_t bound_ms, const std::string& root, int64_t grace_ms) {
  // A second start while the timer runs keeps the first settings.
  if (timer_) return true;
  bound_ms_ = bound_ms;
  root_ = root;
  grace_ms_ = grace_ms;
  schedule_ = CleanupSchedule(bound_ms);
  rests_.clear();
  stopped_ = false;
  // The schedule and rests are already reset, so with bound 0 hold and release stay no-ops.
  if (bound_ms_ <= 0) return false;
  if (!wake_) wake_ = st_cond_new();
  timer_ = st_thread_create(timer_proc, this, 1, 0);
  if (timer_ == nullptr) return false;
  take_left_over();
  return true;
}

void LiveCleanup::stop() {
  stopped_ = true;
  // A search handed over before this stop compares against starts_ and drops its result.
  ++starts_;
  schedule_ = CleanupSchedule(bound_ms_);
  // Their segments stay for the next start's search.
  for (const Rest& rest : rests_) forget(rest.sweep);
  rests_.clear();
  if (!timer_) return;
  st_thread_t timer = timer_;
  timer_ = nullptr;
  // Interrupting wakes the timer from st_cond_timedwait; it sees stopped_ and leaves its loop.
  st_thread_interrupt(timer);
  st_thread_join(timer, nullptr);
}

void LiveCleanup::hold(const std::string& dir) {
  if (bound_ms_ <= 0 || stopped_ || dir.empty()) return;
  schedule_.hold(dir);
  // A sweep already handed over must keep its hands off what this packager writes.
  auto range = out_.equal_range(dir);
  for (auto it = range.first; it != range.second; ++it) {
    LiveSweep& sweep = *it->second;
    // The sweep of this very directory is told to touch nothing.
    if (sweep.dir == dir) {
      sweep.reclaimed.store(true, std::memory_order_release);
      continue;
    }
    for (size_t i = 0; i < sweep.parents.size(); ++i) {
      if (sweep.parents[i] != dir) continue;
      // Only lowered: with parents innermost first, allowing i parents keeps this directory and
      // every one above it. For a sweep of ".../a/b" with parents [".../a"], a hold of ".../a"
      // allows 0.
      if (sweep.parents_allowed.load(std::memory_order_relaxed) > i)
        sweep.parents_allowed.store(i, std::memory_order_release);
      break;
    }
  }
}

void LiveCleanup::release(const std::string& dir) {
  if (bound_ms_ <= 0 || stopped_ || dir.empty()) return;
  const uint64_t ticket = schedule_.release(dir);
  if (ticket == 0) return;
  // Behind the last lists and backups the packagers handed over: the bound counts from when
  // those are on disk.
  jobs_.run([] { return 0; }, [this, dir, ticket](int) { ended(dir, ticket); });
}

void LiveCleanup::take_left_over() {
  if (bound_ms_ <= 0 || stopped_) return;
  struct Found {
    std::vector<std::string> keys, links;
  };
  auto found = std::make_shared<Found>();
  const std::string root = root_;
  // The root and start count are copied now; the search runs on the writer while a stop or a new
  // start may change them.
  const uint64_t start = starts_;
  jobs_.run(
      [found, root] {
        found->keys = find_left_over_windows(root, &found->links);
        return 0;
      },
      [this, found, start](int) {
        if (start == starts_) found_left_over(found->keys, found->links);
      });
}

void LiveCleanup::found_left_over(const std::vector<std::string>& keys,
                                  const std::vector<std::string>& links) {
  if (stopped_) return;
  for (const std::string& link : links)
    diag("live files below %s left as they are: a symbolic link", link.c_str());
  if (keys.empty()) return;
  const int64_t now = clock_();
  // Read before adding, so the timer is signalled only when the queue was empty.
  const bool waiting = schedule_.next_due() >= 0;
  size_t taken = 0;
  for (const std::string& key : keys)
    if (schedule_.left_over(root_ + key, now)) ++taken;
  // A timer sleeping without a deadline must see the first one.
  if (!waiting && taken > 0 && wake_) st_cond_signal(wake_);
  diag(
      "live files left by an earlier run in %zu stream directories: removed in %lld s unless "
      "their streams publish",
      taken, (long long)(bound_ms_ / 1000));
}

void LiveCleanup::ended(const std::string& dir, uint64_t ticket) {
  if (stopped_) return;
  if (schedule_.ended(dir, ticket, clock_()) && wake_) st_cond_signal(wake_);
}

std::vector<std::string> LiveCleanup::parents_of(const std::string& dir) const {
  std::vector<std::string> out;
  if (dir.compare(0, root_.size(), root_) != 0) return out;
  // Example: root "/m/", dir "/m/v/a/b". vhost_end is the '/' after "v". The loop keeps "/m/v/a"
  // and stops when the cut reaches "/m/v", leaving the virtual host's directory out.
  const size_t vhost_end = dir.find('/', root_.size());
  if (vhost_end == std::string::npos) return out;
  std::string at = dir;
  for (;;) {
    const size_t cut = at.rfind('/');
    if (cut == std::string::npos || cut <= vhost_end) break;
    at.resize(cut);
    if (schedule_.held(at)) break;
    out.push_back(at);
  }
  return out;
}

void LiveCleanup::sweep_due() {
  if (stopped_) return;
  for (std::string& dir : schedule_.take_due(clock_())) {
    auto sweep = std::make_shared<LiveSweep>();
    sweep->parents = parents_of(dir);
    sweep->parents_allowed.store(sweep->parents.size(), std::memory_order_relaxed);
    sweep->root = root_;
    sweep->key = dir.compare(0, root_.size(), root_) == 0 ? dir.substr(root_.size()) : dir;
    sweep->dir = std::move(dir);
    // Known to holds before it is handed over: handing it over may wait for room.
    out_.emplace(sweep->dir, sweep);
    for (const std::string& parent : sweep->parents) out_.emplace(parent, sweep);
    ++sweeps_out_;
    jobs_.run([sweep] { return sweep_live_lists(*sweep); },
              [this, sweep](int) { lists_swept(sweep); });
  }
  // The segments a grace after their lists (in the order the lists went: one grace for all).
  while (!stopped_ && !rests_.empty() && rests_.front().at <= clock_()) {
    std::shared_ptr<LiveSweep> sweep = std::move(rests_.front().sweep);
    rests_.pop_front();
    jobs_.run([sweep] { return sweep_live_files(*sweep); }, [this, sweep](int) { swept(sweep); });
  }
}

void LiveCleanup::lists_swept(const std::shared_ptr<LiveSweep>& sweep) {
  // The names its lists served outlive them: a later publisher names its segments on from there.
  NameSeriesMemory::shared().note(sweep->dir, sweep->series);
  // Nothing more to do when the directory is a packager's again or was a link; a stop leaves the
  // rest to the next start's search.
  if (stopped_ || sweep->reclaimed.load(std::memory_order_relaxed)) {
    forget(sweep);
    return;
  }
  // A sweep that met a link skips the file step and just reports.
  if (!sweep->link.empty()) {
    swept(sweep);
    return;
  }
  rests_.push_back(Rest{clock_() + grace_ms_, sweep});
  if (rests_.size() == 1 && wake_) st_cond_signal(wake_);
}

void LiveCleanup::forget(const std::shared_ptr<LiveSweep>& sweep) {
  --sweeps_out_;
  // Erases only this sweep's entry under each key; other sweeps of the same key stay reachable.
  auto drop = [this, &sweep](const std::string& key) {
    auto range = out_.equal_range(key);
    for (auto it = range.first; it != range.second; ++it) {
      if (it->second != sweep) continue;
      out_.erase(it);
      return;
    }
  };
  drop(sweep->dir);
  for (const std::string& parent : sweep->parents) drop(parent);
}

void LiveCleanup::swept(const std::shared_ptr<LiveSweep>& sweep) {
  NameSeriesMemory::shared().note(sweep->dir, sweep->series);
  forget(sweep);
  // A reclaimed directory belongs to a packager again, so its sweep reports nothing.
  if (sweep->reclaimed.load(std::memory_order_relaxed)) return;
  const char* key = sweep->key.c_str();
  if (!sweep->link.empty()) {
    diag("live files below %s left as they are: a symbolic link", sweep->link.c_str());
    return;
  }
  if (sweep->left > 0) {
    diag("live files of %s: %zu could not be removed (%s), %zu removed", key, sweep->left,
         std::strerror(sweep->error), sweep->removed);
    return;
  }
  diag("live files of %s removed: %zu, directory %s", key, sweep->removed,
       sweep->dir_removed ? "removed" : "kept");
}

void* LiveCleanup::timer_proc(void* self) {
  static_cast<LiveCleanup*>(self)->run_timer();
  return nullptr;
}

void LiveCleanup::run_timer() {
  while (!stopped_) {
    sweep_due();
    int64_t due = schedule_.next_due();
    const int64_t rest = next_rest();
    // Sleeps until the earlier of the next deadline and the next grace. With neither it waits
    // without a timeout until a signal or the stop.
    if (due < 0 || (rest >= 0 && rest < due)) due = rest;
    st_utime_t wait = ST_UTIME_NO_TIMEOUT;
    if (due >= 0) {
      const int64_t now = clock_();
      // st_utime_t is in microseconds. A deadline already past gives 0, which skips the wait and
      // loops again at once.
      wait = due > now ? st_utime_t(due - now) * 1000 : 0;
    }
    // Woken by a first deadline, interrupted by the stop.
    if (wait > 0) st_cond_timedwait(wake_, wait);
  }
}
