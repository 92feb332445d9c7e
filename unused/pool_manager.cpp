/*
 * Registers thread pools, starting the scheduler when the shared count reaches one and stopping it
 * when the count falls to zero. Each scheduler tick is routed by timer id to task dispatch, delay
 * checks or the event list. The count covers pools and events together, so an event still
 * registered keeps delPool from stopping the scheduler after the last pool goes. The pool walks
 * hold the lock for the whole pass and stop early once alive returns 0.
 */
#include "unused/pool_manager.h"

#include <algorithm>

#include "unused/log_file.h"
#include "unused/thread_pool.h"

namespace Brennavoltique {

CThreadPoolManager ThreadPoolManager;

CThreadPoolManager::CThreadPoolManager() { lock_.Init(false); }

// Destroyed at exit; the scheduler's thread member joins its thread if it was ever started.
CThreadPoolManager::~CThreadPoolManager() = default;

// A pool already in the list gets no new event id and leaves the count unchanged. A new pool takes
// next_event_id_ and advances it. The count is copied under the lock, and startThread runs after
// the lock is released.
void CThreadPoolManager::addPool(CThreadPool* pool) {
  if (pool == nullptr) return;
  int count;
  {
    AutoLock g(lock_);
    if (std::find(pools_.begin(), pools_.end(), pool) == pools_.end()) {
      pool->setEventID(static_cast<unsigned>(next_event_id_));
      pools_.push_back(pool);
      ++next_event_id_;
      ++count_;
      Log.Debug("thread-pool ( %s ) has been add_pool, all : %d!", pool->getName().c_str(), count_);
    }
    count = count_;
  }
  if (count == 1) startThread();
}

void CThreadPoolManager::delPool(CThreadPool* pool) {
  int count;
  {
    AutoLock g(lock_);
    auto it = std::find(pools_.begin(), pools_.end(), pool);
    if (it != pools_.end()) {
      pools_.erase(it);
      --count_;
      Log.Debug("thread-pool ( %s ) has been del_pool, all : %d!", pool->getName().c_str(), count_);
    }
    count = count_;
  }
  if (count == 0) stopThread();
}

int CThreadPoolManager::startThread() {
  scheduler_.setSink(ITaskSink(this, &CThreadPoolManager::dispatchThreadProc));
  scheduler_.setTimer(POOL_TIMER_EVENTS, period_, nullptr, nullptr);
  scheduler_.start();
  Log.Debug("thread-manager has been start!");
  return 0;
}

int CThreadPoolManager::stopThread() {
  {
    AutoLock g(lock_);
    pools_.clear();
    events_.clear();
  }
  scheduler_.killTimer(POOL_TIMER_EVENTS);
  scheduler_.stop();
  Log.Debug("thread-manager has been stop!");
  return 0;
}

// Scheduler sink trampoline: context is the manager that startThread registered with the sink.
int CThreadPoolManager::dispatchThreadProc(long id, void* context, std::function<int()>& alive) {
  static_cast<CThreadPoolManager*>(context)->dispatchEvent(id, alive);
  return 0;
}

int CThreadPoolManager::dispatchEvent(long id, std::function<int()>& alive) {
  switch (id) {
    case POOL_TIMER_DISPATCH:
      dispatchThreadTask(alive);
      break;
    case POOL_TIMER_DELAY:
      checkDelayThread(alive);
      break;
    case POOL_TIMER_EVENTS:
      dispatchThreadTimer(alive);
      break;
    default:
      break;
  }
  return 0;
}

void CThreadPoolManager::dispatchThreadTask(std::function<int()>& alive) {
  AutoLock g(lock_);
  for (CThreadPool* pool : pools_) {
    pool->dispatchTask(alive);
    if (alive() == 0) break;
  }
}

void CThreadPoolManager::checkDelayThread(std::function<int()>& alive) {
  AutoLock g(lock_);
  for (CThreadPool* pool : pools_) {
    if (pool->getWorkMode() != THREAD_POOL_KEYED) continue;
    pool->checkDelayThread();
    if (alive() == 0) break;
  }
}

void CThreadPoolManager::dispatchThreadTimer(std::function<int()>& alive) {
  AutoLock g(lock_);
  for (auto it = events_.begin(); it != events_.end();) {
    _tagTaskTimer& event = it->second;
    // An event without a procedure is kept but never runs. Any other event stays until its
    // procedure returns 0.
    if (event.proc != nullptr &&
        event.proc(static_cast<long>(event.id), event.context, alive) == 0) {
      it = events_.erase(it);  // the count stays: it still counts the event
    } else {
      ++it;
    }
  }
}

// Returns 1 whether or not the id was new. A duplicate id keeps the first event and does not raise
// the count.
int CThreadPoolManager::addEvent(_tagTaskTimer& event) {
  AutoLock g(lock_);
  if (events_.count(event.id) == 0) {
    ++count_;
    events_.emplace(event.id, event);
  }
  return 1;
}

// Returns 1 even for an unknown id. Only a found event lowers the count.
int CThreadPoolManager::delEvent(long id) {
  AutoLock g(lock_);
  auto it = events_.find(id);
  if (it != events_.end()) {
    --count_;
    events_.erase(it);
  }
  return 1;
}

bool CThreadPoolManager::hasEvent(long id) {
  AutoLock g(lock_);
  return events_.count(id) != 0;
}

}  // namespace Brennavoltique
