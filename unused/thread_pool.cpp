/*
 * Manages a pool of CThread workers: start registers the pool with ThreadPoolManager and creates
 * the minimum number of workers, which sit on the idle list until dispatchTask or putTaskToQueue
 * wakes one, and a worker that runs out of work parks itself again through putIdleThread. all_
 * lists every live worker and idle_ the parked ones, each list under its own lock. gate_ keeps
 * stopThread apart from callers that hand out workers or queue tasks. stop sets stopping_, unlinks
 * and deletes every worker, then hands each queued task to freeTask. CNThreadPool spreads tasks
 * over cpu_count() queues by pointer value and passes each task to the sink's exec procedure.
 */
#include "unused/thread_pool.h"

#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <new>

#include "unused/host_info.h"
#include "unused/log_file.h"
#include "unused/pool_manager.h"
#include "runtime/stopwatch.h"
#include "runtime/str_utils.h"

namespace Brennavoltique {

namespace {

constexpr int kStopPauseMs = 20;
constexpr int32_t kPlainMaxQueued = 8192000;

// Removes only the first match. False means the worker was not listed, which callers use to learn
// whether another path had already taken it.
bool erase_worker(std::deque<CThread*>& list, CThread* worker) {
  auto it = std::find(list.begin(), list.end(), worker);
  if (it == list.end()) return false;
  list.erase(it);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// CThreadPool

CThreadPool::CThreadPool() : max_threads_(cpu_count()) {
  idle_lock_.Init(false);
  all_lock_.Init(false);
}

// The owner stops the pool first; the derived destructors do it when the owner forgot, while the
// queues still exist.
CThreadPool::~CThreadPool() = default;

// Non-positive values are ignored, and seconds are stored as milliseconds, so 60 gives 60000.
void CThreadPool::setMaxIdleTime(int seconds) {
  if (seconds > 0) max_idle_ms_ = seconds * 1000;
}

void CThreadPool::setMaxBlockTime(int seconds) {
  if (seconds > 0) max_block_ms_ = seconds * 1000;
}

void CThreadPool::setMaxThreadCount(int count) {
  if (count > 0) max_threads_ = count;
}

void CThreadPool::setMaxCanDropCount(int count) {
  if (count > 0) max_can_drop_ = count;
}

// Unlike the other setters, zero is kept and a negative count becomes 0.
void CThreadPool::setMaxAccTaskCount(int count) { max_acc_task_ = count < 0 ? 0 : count; }

int CThreadPool::start() { return start(1, max_threads_); }

int CThreadPool::start(int min, int max) {
  // Example: start(2, 0) with max_threads_ 8 runs with min 2 and max 8, while start(3, 2) is
  // refused with -1.
  if (max == 0) max = max_threads_;
  if (min < 0 || max <= 0 || max < min) {
    Log.Error("thread-pool ( name : %s, min : %d, max : %d ) start failed.", name_.c_str(), min,
              max);
    return -1;
  }
  peak_ = 0;
  max_threads_ = max;
  min_threads_ = min;
  ThreadPoolManager.addPool(this);
  // activeThread creates nothing until run_ is true and stopping_ is false, so both flags are set
  // before startThread.
  run_ = true;
  stopping_ = false;
  // Removes any workers left over from an earlier run, so the new minimum set starts from an empty
  // all list.
  stopThread();
  startThread();
  time_t now = time(nullptr);
  struct tm local;
  // If localtime_r fails, start_time_ keeps its previous text.
  if (localtime_r(&now, &local) != nullptr) {
    char text[32];
    strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
    start_time_ = text;
  }
  messages_ = 0;
  avg_time_ = 0;
  max_time_ = 20;
  Log.Debug("thread-pool ( name : %s,  min : %d, max : %d ) start success.", name_.c_str(), min,
            max);
  return 0;
}

int CThreadPool::stop() {
  // Set first, so that dispatchTask, putTaskToQueue and activeThread refuse new work and
  // keepRunning returns 0 to running tasks.
  stopping_ = true;
  thread_pause_ms(kStopPauseMs);
  sched_yield();
  stopThread();
  // The queues are emptied only after every worker has been joined, so no worker takes a task
  // while it is being freed.
  clearTaskQueue();
  ThreadPoolManager.delPool(this);
  run_ = false;
  Log.Debug("thread-pool  ( %s ) stop.", name_.c_str());
  return 0;
}

void CThreadPool::startThread() {
  // A worker that cannot be created is skipped, so fewer than min_threads_ workers may end up
  // running.
  for (int i = 0; i < min_threads_; ++i) {
    CThread* worker = activeThread();
    if (worker == nullptr) continue;
    worker->resetIdleTime();
    AutoLock g(idle_lock_);
    idle_.push_back(worker);
  }
}

void CThreadPool::stopThread() {
  std::deque<CThread*> local;
  {
    // The exclusive lock waits for every caller that holds gate_ shared, so none of them still
    // holds a worker taken from these lists.
    std::unique_lock<std::shared_mutex> gate(gate_);
    {
      AutoLock g(all_lock_);
      local.swap(all_);
    }
    // Marked before the idle list is emptied: a worker that parks itself after this is
    // refused, so a deleted worker can never be found on the idle list.
    for (CThread* worker : local) worker->requestStop();
    AutoLock g(idle_lock_);
    idle_.clear();
  }
  // Deleted outside gate_ and both locks, because deactiveThread joins each thread and takes
  // idle_lock_ itself. With flag false, a worker is deleted even though all_ no longer lists it.
  for (CThread* worker : local) deactiveThread(worker, false);
}

CThread* CThreadPool::activeThread() {
  if (!run_ || stopping_) return nullptr;
  AutoLock g(all_lock_);
  // Example: with max_threads_ 4 and 4 live workers, this returns null.
  if (static_cast<int32_t>(all_.size()) >= max_threads_) return nullptr;
  CThread* worker = new (std::nothrow) CThread(this);
  if (worker == nullptr) return nullptr;
  if (worker->start() != 0) {
    delete worker;
    return nullptr;
  }
  all_.push_back(worker);
  // peak_ is only raised here, under all_lock_, and start resets it.
  peak_ = std::max(peak_, static_cast<int32_t>(all_.size()));
  return worker;
}

CThread* CThreadPool::getIdleThread(bool create) {
  for (;;) {
    if (!run_) return nullptr;
    CThread* worker = nullptr;
    {
      AutoLock g(idle_lock_);
      if (!idle_.empty()) {
        worker = idle_.front();
        idle_.pop_front();
      }
    }
    // A parked worker whose isRun() is nonzero is deleted and the search moves on to the next one.
    // When the idle list is empty, a worker is created only if create is true.
    if (worker != nullptr && worker->isRun() != 0) {
      deactiveThread(worker, true);
      Log.Error("thread-pool ( %s ) get idle thread. ( deactive )", name_.c_str());
      continue;
    }
    if (worker != nullptr) return worker;
    return create ? activeThread() : nullptr;
  }
}

// Unlinks the worker from both lists, then stops and deletes it. With flag true, a worker that
// all_ no longer lists is left to whoever removed it.
void CThreadPool::deactiveThread(CThread* worker, bool flag) {
  if (worker == nullptr) return;
  {
    AutoLock g(idle_lock_);
    erase_worker(idle_, worker);
  }
  bool in_all;
  {
    AutoLock g(all_lock_);
    in_all = erase_worker(all_, worker);
  }
  // A worker no longer in the all list belongs to whoever took it out (stopThread): leave it.
  if (flag && !in_all) return;
  {
    AutoLock g(idle_lock_);
    // requestStop runs under idle_lock_, the same lock putIdleThread checks stopRequested under.
    // So the worker either parked before this line, and the next erase removes it, or it will be
    // refused.
    worker->requestStop();
    erase_worker(idle_, worker);  // in case it parked itself in between
  }
  // stop joins the thread, so the delete never races the worker's own loop.
  worker->stop();
  delete worker;
}

bool CThreadPool::putIdleThread(CThread* worker) {
  {
    AutoLock g(idle_lock_);
    if (worker->stopRequested()) return false;
    worker->resetIdleTime();
    idle_.push_front(worker);
  }
  Log.Debug("thread-pool ( %s ) has a thread put idle queue!", name_.c_str());
  return true;
}

bool CThreadPool::takeBackIdleThread(CThread* worker) {
  AutoLock g(idle_lock_);
  return erase_worker(idle_, worker);
}

void CThreadPool::recycleIdleThread(std::function<int()>& alive) {
  std::deque<CThread*> local;
  {
    AutoLock g(idle_lock_);
    int n = static_cast<int>(idle_.size());
    // Keeps at least idle_keep_ workers parked and stops early when alive() returns 0. Example:
    // with 3 idle and idle_keep_ 1, at most 2 are removed. Workers are deleted after idle_lock_ is
    // released, because deactiveThread takes that lock.
    while (n > idle_keep_ && alive() != 0) {
      auto it = std::find_if(idle_.begin(), idle_.end(), [this](CThread* w) {
        return w->isMaxIdleTime(static_cast<unsigned>(max_idle_ms_)) || w->isRun() != 0;
      });
      if (it == idle_.end()) break;
      local.push_back(*it);
      idle_.erase(it);
      --n;
    }
  }
  for (CThread* worker : local) deactiveThread(worker, true);
}

// Returns the count from hasTask. With nothing queued it recycles idle workers, otherwise it wakes
// one worker and may create one.
int CThreadPool::dispatchTask(std::function<int()>& alive) {
  if (stopping_) return 0;
  int n = hasTask();
  if (n < 1) {
    recycleIdleThread(alive);
  } else {
    std::shared_lock<std::shared_mutex> gate(gate_);
    // Checked again under gate_, because stop may have begun after the first check.
    if (stopping_) return n;
    CThread* worker = getIdleThread(true);
    if (worker != nullptr) worker->wakeup();
  }
  return n;
}

void CThreadPool::checkDelayThread() {
  if (work_mode_ == THREAD_POOL_PLAIN) return;
  TimeDuration now;
  int blocked = 0;
  int all = 0;
  {
    AutoLock g(all_lock_);
    for (CThread* worker : all_) {
      // A worker waiting for a wake-up is never counted as blocked. isBlock also dumps each worker
      // it reports.
      if (!worker->isWait() && worker->isBlock(now)) ++blocked;
    }
    all = static_cast<int>(all_.size());
  }
  if (blocked > 0) {
    Log.Info("thread-pool ( %s ) - thread ( all=%d, block=%d )\r\n%s", name_.c_str(), all, blocked,
             getTaskDump().c_str());
  }
}

void CThreadPool::getWorkThreadCount(int& all, int& idle) {
  {
    AutoLock g(all_lock_);
    all = static_cast<int>(all_.size());
  }
  AutoLock g(idle_lock_);
  idle = static_cast<int>(idle_.size());
}

int CThreadPool::getRunThreadCount() {
  AutoLock g(all_lock_);
  return busy_;
}

// Workers call this around each series of work. putTaskToQueue reads a zero count as leave to hand
// a task straight to a parked worker.
void CThreadPool::updateRunThread(bool busy) {
  AutoLock g(all_lock_);
  busy_ += busy ? 1 : -1;
}

std::string CThreadPool::dump() {
  if (!run_) return "";
  std::string text = "[threadpool - " + name_ + "]\r\n";
  int all = 0;
  int peak = 0;
  {
    AutoLock g(all_lock_);
    for (CThread* worker : all_) {
      if (worker->isWait())
        text += "    thread          : id=" + worker->getName() + ", status=idle\r\n";
    }
    all = static_cast<int>(all_.size());
    peak = peak_;
  }
  int idle = 0;
  {
    AutoLock g(idle_lock_);
    idle = static_cast<int>(idle_.size());
  }
  text += "    pool_start      : " + start_time_ + "\r\n";
  // busy is all minus idle here, not the busy_ counter.
  text += "    pool_info       : max=" + std::to_string(max_threads_) +
          ", peak=" + std::to_string(peak) + ", all=" + std::to_string(all) +
          ", busy=" + std::to_string(all - idle) + "\r\n";
  text += "    pool_load       : msg=" + std::to_string(messages_) +
          ", max_time=" + std::to_string(max_time_) + ", avg_time=" + std::to_string(avg_time_) +
          "\r\n";
  text += getTaskDump();
  return text;
}

// ---------------------------------------------------------------------------------------------
// CNThreadPool

CNThreadPool::CNThreadPool() {
  work_mode_ = THREAD_POOL_PLAIN;
  max_acc_task_ = kPlainMaxQueued;
  queue_count_ = cpu_count();
  queues_ = safe_new<CTaskQueueN>(queue_count_);
  if (queues_ == nullptr) queue_count_ = 0;  // every queue operation then finds nothing
  for (int i = 0; i < queue_count_; ++i) queues_[i].lock.Init(false);
}

CNThreadPool::~CNThreadPool() {
  // Stopped here, while queues_ still exists, so clearTaskQueue can hand the queued tasks to
  // freeTask before delete[].
  if (run_) stop();
  delete[] queues_;
}

void CNThreadPool::setProcAddr(INTaskSink& sink) {
  sink_.context = sink.context;
  sink_.exec = sink.exec;
  sink_.free = sink.free;
}

int CNThreadPool::putTaskToQueue(void* task) {
  std::shared_lock<std::shared_mutex> gate(gate_);
  if (task == nullptr || !run_ || stopping_) {
    Log.Error("thread-pool ( %s ) put task has failed [ bad param ] !", name_.c_str());
    return -1;
  }
  // Only when no worker is busy does a task skip the queues and go to a parked worker. A queued
  // task wakes nobody and waits for a busy worker or for dispatchTask.
  if (getRunThreadCount() == 0) {
    CThread* worker = getIdleThread(false);
    if (worker != nullptr) {
      worker->setTask(task);
      worker->wakeup();
      return 0;
    }
  }
  if (queue_count_ == 0) {
    Log.Error("thread-pool ( %s ) put task has failed [ bad param ] !", name_.c_str());
    return -1;
  }
  // The low 32 bits of the address pick the queue, and std::abs keeps a negative remainder in
  // range. Example with 4 queues: t = -6 gives -6 % 4 = -2, so queue 2.
  const int32_t t = static_cast<int32_t>(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(task)));
  CTaskQueueN& q = queues_[std::abs(t % queue_count_)];
  AutoLock g(q.lock);
  // total counts every task ever queued here and is never decreased. getTaskDump shows it.
  ++q.total;
  q.tasks.push_back(task);
  return 0;
}

int CNThreadPool::putTaskToQueue(std::deque<void*>& tasks) {
  while (!tasks.empty()) {
    // A refused task stays in the caller's list with the ones behind it, rather than being
    // dropped with nobody left to free it.
    if (putTaskToQueue(tasks.front()) != 0) return -1;
    tasks.pop_front();
  }
  return 0;
}

void* CNThreadPool::getTaskFromQueue() {
  if (queue_count_ == 0) return nullptr;
  // Starts at a time-derived queue so that workers do not always drain queue 0 first. Each queue
  // is tried once.
  const unsigned s = TimeDuration().toToken() % static_cast<unsigned>(queue_count_);
  for (int i = 0; i < queue_count_; ++i) {
    CTaskQueueN& q = queues_[(s + static_cast<unsigned>(i)) % static_cast<unsigned>(queue_count_)];
    AutoLock g(q.lock);
    if (!q.tasks.empty()) {
      void* task = q.tasks.front();
      q.tasks.pop_front();
      return task;
    }
  }
  return nullptr;
}

int CNThreadPool::runTask(CThread* worker, bool) {
  // A task handed over directly by putTaskToQueue comes first. getTask also clears it.
  void* task = worker->getTask();
  if (task == nullptr) task = getTaskFromQueue();
  if (task == nullptr) return 0;
  execTask(worker, task);
  return 1;
}

void CNThreadPool::execTask(CThread*, void* task) {
  // A task taken while the pool stops, or with no exec procedure, goes back to its owner
  // instead of being lost.
  if (stopping_ || sink_.exec == nullptr) {
    freeTask(0, task);
    return;
  }
  std::function<int()> alive = keepRunning();
  sink_.exec(0, task, sink_.context, alive);
}

// Without a free procedure this returns 1 and does nothing with the task.
int CNThreadPool::freeTask(long, void* task) {
  if (sink_.free == nullptr) return 1;
  std::function<int()> alive = keepRunning();
  sink_.free(0, task, sink_.context, alive);
  return 0;
}

void CNThreadPool::clearTaskQueue() {
  // Tasks are collected under each queue's lock but freed after all locks are released, so the
  // free procedure never runs with a queue lock held.
  std::deque<void*> local;
  for (int i = 0; i < queue_count_; ++i) {
    AutoLock g(queues_[i].lock);
    local.insert(local.end(), queues_[i].tasks.begin(), queues_[i].tasks.end());
    queues_[i].tasks.clear();
  }
  for (void* task : local) freeTask(0, task);
}

int CNThreadPool::hasTask() {
  for (int i = 0; i < queue_count_; ++i) {
    AutoLock g(queues_[i].lock);
    // Returns the size of the first non-empty queue, not the total. Example: sizes 0, 3, 5 give 3.
    if (!queues_[i].tasks.empty()) return static_cast<int>(queues_[i].tasks.size());
  }
  return 0;
}

std::string CNThreadPool::getTaskDump() {
  std::string text;
  for (int i = 0; i < queue_count_; ++i) {
    AutoLock g(queues_[i].lock);
    text += format_string("    task_deque      : idx=%d, total=%d, now=%d\r\n", i, queues_[i].total,
                          static_cast<int>(queues_[i].tasks.size()));
  }
  text += "\r\n\r\n";
  return text;
}

}  // namespace Brennavoltique
