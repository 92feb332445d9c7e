/*
 * Runs keyed periodic timers on one CTaskThread whose timeout is the scheduler's period. setTimer
 * and killTimer adjust a per-id count under lock_, and setTimer narrows the period with gcd1. Each
 * thread wake-up enters timerProc, which calls runTimerLoop: it collects due timers under the lock
 * and runs their procedures unlocked. recycleTimer then erases entries whose count has reached
 * zero. stop clears the map before joining the thread.
 */
#include "unused/task_scheduler.h"

#include <sched.h>

#include <vector>

#include "unused/log_file.h"

namespace Brennavoltique {

namespace {
constexpr int kFirstStep = 20;  // ms added by the first back-off step
}  // namespace

CTaskScheduler::CTaskScheduler() { lock_.Init(false); }

// The owner stops the scheduler first; the thread member joins its thread when it goes anyway.
CTaskScheduler::~CTaskScheduler() = default;

void CTaskScheduler::setSink(const ITaskSink& sink) {
  sink_.context = sink.context;
  sink_.procedure = sink.procedure;
}

int CTaskScheduler::start() {
  stopping_ = false;
  thread_.setSink(ITaskSink(this, &CTaskScheduler::timerProc));
  {
    AutoLock g(lock_);
    thread_.setTimeOut(period_);
  }
  thread_.start();
  return 1;
}

int CTaskScheduler::stop() {
  stopping_ = true;
  {
    AutoLock g(lock_);
    timers_.clear();
  }
  // Joins the thread, so no timer procedure runs once stop has returned.
  thread_.stop();
  return 1;
}

// Euclid's algorithm by remainder: gcd1(30, 20) takes 30 % 20 = 10, then gcd1(20, 10) gets
// remainder 0 and returns 10. setTimer calls it only with a non-zero period and an ms of at least
// 1.
int CTaskScheduler::gcd1(int a, int b) {
  a = a % b;
  if (a == 0) return b;
  return gcd1(b, a);
}

int CTaskScheduler::setTimer(long id, int ms, TimerProc proc, void* context) {
  if (ms < 1) {
    Log.Info("CTaskScheduler::SetTimer - invalid param. ( id : %d, timeout : %d )",
             static_cast<int>(id), ms);
    return 0;
  }
  bool period_changed = false;
  {
    AutoLock g(lock_);
    auto it = timers_.find(id);
    // Renewing an existing id resets its interval, back-off and procedure and raises its count, so
    // it takes one more killTimer to remove it.
    if (it != timers_.end()) {
      _tagTaskScheduler& t = it->second;
      t.interval = ms;
      t.max_interval = ms;
      t.step = kFirstStep;
      t.proc = proc;
      t.context = context;
      ++t.count;
    } else {
      _tagTaskScheduler t;
      t.id = id;
      t.step = kFirstStep;
      t.interval = ms;
      t.max_interval = ms;
      t.count = 1;
      t.proc = proc;
      t.context = context;
      timers_.emplace(id, t);
    }
    // With a period of 30 and a new 20 ms timer, the period becomes gcd1(30, 20) = 10, so both
    // intervals fall on thread wake-ups.
    if (period_ == 0 || ms < period_) {
      period_ = period_ == 0 ? ms : gcd1(period_, ms);
      thread_.setTimeOut(period_);
      period_changed = true;
    }
  }
  if (period_changed && !stopping_) thread_.wakeup();
  return 1;
}

// Sets the current interval and restarts the back-off step. max_interval keeps the value setTimer
// gave, so later one-argument resetTimer calls climb from here back up to it.
int CTaskScheduler::resetTimer(long id, int ms) {
  AutoLock g(lock_);
  auto it = timers_.find(id);
  if (it != timers_.end()) {
    it->second.interval = ms;
    it->second.step = kFirstStep;
  }
  return 1;
}

int CTaskScheduler::resetTimer(long id) {
  AutoLock g(lock_);
  auto it = timers_.find(id);
  if (it != timers_.end()) {
    _tagTaskScheduler& t = it->second;
    // Trace with interval 100, max 1000 and step 20: 120, 160, 240, 400, 720, then 1360 clamped to
    // 1000.
    if (t.interval < t.max_interval) {
      t.interval += t.step;
      t.step *= 2;
    }
    if (t.interval > t.max_interval) t.interval = t.max_interval;
  }
  return 1;
}

int CTaskScheduler::isHasTimer(long id) {
  AutoLock g(lock_);
  return timers_.count(id) != 0 ? 1 : 0;
}

// Only lowers the count. The entry stays, and can still fire, until recycleTimer finds its count
// at zero after the next pass.
int CTaskScheduler::killTimer(long id) {
  AutoLock g(lock_);
  auto it = timers_.find(id);
  if (it != timers_.end()) --it->second.count;
  return 1;
}

int CTaskScheduler::timerProc(long, void* context, std::function<int()>& alive) {
  return static_cast<CTaskScheduler*>(context)->runTimerLoop(alive);
}

int CTaskScheduler::runTimerLoop(std::function<int()>& alive) {
  TimeDuration now;
  thread_.setRunMark(now);
  int result = 0;
  std::vector<_tagTaskScheduler> due;
  {
    AutoLock g(lock_);
    for (auto& entry : timers_) {
      // A stop or a zero from alive() ends the scan and makes the loop return -1. Timers already
      // collected still run unless stopping_ is set.
      if (stopping_ || alive() == 0) {
        result = -1;
        break;
      }
      _tagTaskScheduler& t = entry.second;
      if (t.last.isTimeOut(now, t.interval)) {
        t.last = now;
        due.push_back(t);
      }
    }
  }
  // Procedures run without the lock, so they may set and kill timers themselves.
  for (const _tagTaskScheduler& t : due) {
    if (stopping_) break;
    if (t.proc != nullptr) {
      t.proc(static_cast<long>(t.id), t.context, alive);
    } else if (sink_.procedure != nullptr) {
      sink_.procedure(static_cast<long>(t.id), sink_.context, alive);
    }
  }
  if (recycleTimer(alive) != 0) return -1;
  return result;
}

int CTaskScheduler::recycleTimer(std::function<int()>& alive) {
  AutoLock g(lock_);
  for (auto it = timers_.begin(); it != timers_.end();) {
    if (stopping_ || alive() == 0) return -1;
    if (it->second.count == 0) {
      it = timers_.erase(it);
    } else {
      ++it;
    }
  }
  // With no timers left the period resets to 0, so the next setTimer takes its own interval as the
  // period.
  if (timers_.empty()) {
    period_ = 0;
    thread_.setTimeOut(0);
  }
  return 0;
}

std::string CTaskScheduler::dump() {
  const std::string banner =
      std::string(28, '~') + "CTaskScheduler" + std::string(28, '~') + "\r\n";
  std::string text = banner;
  int timeout = 0;
  int runtime = 0;
  thread_.getTimeOut(timeout);
  thread_.getRunTime(runtime);
  text += "thread - state : ";
  text += thread_.isRun() == 0 ? "run" : "stop";
  text +=
      ", timeout : " + std::to_string(timeout) + ", runtime : " + std::to_string(runtime) + "\r\n";
  {
    AutoLock g(lock_);
    for (const auto& entry : timers_) {
      text += "task ( " + std::to_string(entry.second.id) + ", " +
              std::to_string(entry.second.interval) + " )\r\n";
    }
  }
  text += banner;
  return text;
}

}  // namespace Brennavoltique
