/*
 * Runs keyed tasks over one CTaskQueue per online processor, and each key always maps to the same
 * queue. In its queue a key has at most one entry. It sits in waiting before any run, in busy
 * while taken or drained, or in blocked after a retry request. Ready and drained list keys of busy
 * entries waiting to be picked up again. putTask appends to the key's entry, and runTaskQue and
 * execTask run its tasks one by one. freeTask removes the key wherever it is. Maps and lists
 * change only under the queue's lock, and sink procedures run outside it.
 */
#include "unused/keyed_thread_pool.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <new>

#include "unused/host_info.h"
#include "unused/log_file.h"
#include "unused/text_helpers.h"

namespace Brennavoltique {

namespace {

// Default backlog limit per key. Once an entry that has left waiting holds this many tasks,
// further non-final puts are refused with 1.
constexpr int32_t kKeyedMaxQueued = 1600;

void erase_key(std::deque<int64_t>& list, int64_t key) {
  list.erase(std::remove(list.begin(), list.end(), key), list.end());
}

}  // namespace

CSThreadPool::CSThreadPool() {
  work_mode_ = THREAD_POOL_KEYED;
  max_acc_task_ = kKeyedMaxQueued;
  // queue_count_ is set only here, so a key always hashes to the same queue.
  queue_count_ = cpu_count();
  queues_ = safe_new<CTaskQueue>(queue_count_);
  if (queues_ == nullptr) queue_count_ = 0;  // every queue operation then finds nothing
  for (int i = 0; i < queue_count_; ++i) queues_[i].lock.Init(false);
}

// Stops the pool while it still runs, before the queue array is deleted.
CSThreadPool::~CSThreadPool() {
  if (run_) stop();
  delete[] queues_;
}

void CSThreadPool::setProcAddr(ISTaskSink& sink) {
  sink_.context = sink.context;
  sink_.exec = sink.exec;
  sink_.free = sink.free;
  sink_.can_drop = sink.can_drop;
  sink_.select = sink.select;
}

CTaskQueue* CSThreadPool::queueOf(long key) {
  if (queue_count_ == 0) return nullptr;
  // Only the low 32 bits of the key count, read as signed. Key 0x100000005 gives 5, which with 4
  // queues picks queue 1. Key -7 gives -7 % 4 = -3, so abs picks queue 3.
  const int32_t k = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(key)));
  return &queues_[std::abs(k % queue_count_)];
}

int CSThreadPool::putTaskToQueue(_tagRunTask& task) {
  CTaskQueue* queue = queueOf(static_cast<long>(task.key));
  if (queue == nullptr) return -1;
  return putTask(task, *queue);
}

int CSThreadPool::addTaskQueue(TaskObMap& map, CTaskQueue& queue, _tagRunTask& task) {
  auto it = map.find(task.key);
  if (it == map.end()) return -1;
  _tagTaskOb& ob = it->second;
  // A key closed by a final task refuses every put while its entry lives, even a drained entry
  // lingering in busy.
  if (ob.final) return 2;
  ob.final = task.final;
  ob.param = task.param;
  const size_t n = ob.tasks.size();
  // The limit counts tasks not yet taken. It spares final tasks, and it spares entries still in
  // waiting, which no worker has started on.
  if (max_acc_task_ != 0 && n >= static_cast<size_t>(max_acc_task_) && !task.final &&
      &map != &queue.waiting) {
    Log.Debug("thread-pool ( %s ) put task ( %s ) last active ( %d ) reached max!!!!!!",
              name_.c_str(), int64_to_string(task.key).c_str(), ob.last_active.duration());
    return 1;
  }
  ++queue.put;
  ob.tasks.push_back(task.task);
  return 0;
}

int CSThreadPool::putTask(_tagRunTask& task, CTaskQueue& queue) {
  // Held shared for the whole put, so anything that takes gate_ exclusively waits for every put
  // already under way.
  std::shared_lock<std::shared_mutex> gate(gate_);
  if (task.key == 0 || task.task == nullptr || !run_ || stopping_) return -1;
  int rc;
  const char* refused = nullptr;
  {
    AutoLock g(queue.lock);
    // Busy, blocked and waiting are searched in turn. A new waiting entry is made only when none
    // of them holds the key, so a key never gets two entries. The logged message names the map
    // where the key was found.
    rc = addTaskQueue(queue.busy, queue, task);
    refused = "thread-pool ( %s ) put busy task ( %s ) failed.";
    if (rc == -1) {
      rc = addTaskQueue(queue.blocked, queue, task);
      refused = "thread-pool ( %s ) put block task ( %s ) failed.";
    }
    if (rc == -1) {
      rc = addTaskQueue(queue.waiting, queue, task);
      refused = "thread-pool ( %s ) put wait task ( %s ) failed.";
    }
    if (rc == -1) {
      try {
        _tagTaskOb& ob = queue.waiting[task.key];
        ob.state = TASK_WAITING;
        ob.retry = 0;
        ob.final = task.final;
        ob.param = task.param;
        ob.tasks.push_back(task.task);
        ++queue.put;
        rc = 0;
      } catch (const std::bad_alloc&) {
        queue.waiting.erase(task.key);
        return -3;
      }
    }
  }
  if (rc > 0) Log.Error(refused, name_.c_str(), int64_to_string(task.key).c_str());
  // An idle worker is woken only when no worker is running.
  if (rc == 0 && getRunThreadCount() == 0) {
    CThread* worker = getIdleThread(false);
    if (worker != nullptr) worker->wakeup();
  }
  return rc;
}

int CSThreadPool::removeTaskQueue(TaskObMap& map, long key, std::deque<void*>& out) {
  auto it = map.find(key);
  if (it == map.end()) return -1;
  out.insert(out.end(), it->second.tasks.begin(), it->second.tasks.end());
  map.erase(it);
  return 0;
}

bool CSThreadPool::removeTaskFromQueue(long key, CTaskQueue& queue, std::deque<void*>& out) {
  AutoLock g(queue.lock);
  // The key lives in at most one of the three maps, so the first map that holds it gives all its
  // tasks.
  if (removeTaskQueue(queue.blocked, key, out) != 0 && removeTaskQueue(queue.busy, key, out) != 0 &&
      removeTaskQueue(queue.waiting, key, out) != 0) {
    return false;
  }
  queue.deleted += static_cast<int32_t>(out.size());
  // A key left on the ready or drained list would later be handed to a worker while a fresh
  // entry of the same key may already run on another: forget it there too.
  erase_key(queue.ready, key);
  erase_key(queue.drained, key);
  return true;
}

// Called after the key has left every map and outside the queue lock, so a put made from the free
// procedure opens a fresh entry.
void CSThreadPool::freeTaskQueue(long key, std::deque<void*>& tasks) {
  std::function<int()> alive = keepRunning();
  for (void* task : tasks) {
    if (sink_.free != nullptr) sink_.free(key, task, sink_.context, alive);
  }
}

// A task of the key that a worker has already taken is not among the removed ones. Its execTask
// finds the entry gone on its next pass and returns.
int CSThreadPool::freeTask(long key, void*) {
  CTaskQueue* queue = queueOf(key);
  if (queue == nullptr) return -1;
  std::deque<void*> removed;
  if (!removeTaskFromQueue(key, *queue, removed)) return -1;
  freeTaskQueue(key, removed);
  return 0;
}

// The key's backlog. A task a worker has already taken is not counted.
int CSThreadPool::getTaskCount(long key) {
  CTaskQueue* queue = queueOf(key);
  if (queue == nullptr) return 0;
  AutoLock g(queue->lock);
  for (TaskObMap* map : {&queue->waiting, &queue->busy, &queue->blocked}) {
    auto it = map->find(key);
    if (it != map->end()) return static_cast<int>(it->second.tasks.size());
  }
  return 0;
}

int CSThreadPool::getDelayTask(CTaskQueue& queue, _tagDelayParam& param) {
  int result = kNoDelayedKey;
  for (auto it = queue.drained.begin(); it != queue.drained.end();) {
    const int64_t key = *it;
    auto b = queue.busy.find(key);
    // Since the key was listed it was freed, or taken again and no longer drained, so the stale
    // listing is dropped.
    if (b == queue.busy.end() || b->second.state != TASK_DRAINED) {
      it = queue.drained.erase(it);
      continue;
    }
    _tagTaskOb& ob = b->second;
    // An empty drained entry stays in busy for kDrainedKeepMs. New puts append to it rather than
    // opening a waiting entry, and a final close keeps refusing. After that time it is erased.
    if (ob.tasks.empty()) {
      if (ob.last_active.isTimeOut(kDrainedKeepMs)) {
        queue.busy.erase(b);
        it = queue.drained.erase(it);
      } else {
        ++it;
      }
      continue;
    }
    if (!param.take) {
      // Off the drained list, the key goes to this caller alone; its entry stays busy.
      param.key = key;
      queue.drained.erase(it);
      return 0;
    }
    result = 0;
    ++param.count;
    // With take set, every drained key with new tasks moves to ready. A key with a backlog over
    // 128 that was never retried goes to the front. The result is 0 when any key moved.
    const bool jump = ob.tasks.size() > kBacklogJump && ob.retry == 0;
    it = queue.drained.erase(it);
    if (jump) {
      queue.ready.push_front(key);
    } else {
      queue.ready.push_back(key);
    }
  }
  return result;
}

// Reports work for idle workers and records peak map sizes. The sum counts a non-empty waiting map
// and a non-empty blocked map. Only when ready is empty does it also count the drained keys just
// moved onto it. The first queue with a non-zero sum ends the scan.
int CSThreadPool::hasTask() {
  for (int i = 0; i < queue_count_; ++i) {
    CTaskQueue& q = queues_[i];
    AutoLock g(q.lock);
    q.wait_peak = std::max(q.wait_peak, static_cast<int32_t>(q.waiting.size()));
    q.busy_peak = std::max(q.busy_peak, static_cast<int32_t>(q.busy.size()));
    q.block_peak = std::max(q.block_peak, static_cast<int32_t>(q.blocked.size()));
    int result = (q.waiting.empty() ? 0 : 1) + (q.blocked.empty() ? 0 : 1);
    if (q.ready.empty()) {
      _tagDelayParam param(true);
      getDelayTask(q, param);
      result += param.count;
    }
    if (result != 0) return result;
  }
  return 0;
}

int CSThreadPool::runTask(CThread* worker, bool) {
  if (queue_count_ == 0) return 0;
  // A random start spreads workers over the queues. Each queue is tried once, and the first that
  // yields a key ends the call.
  const int s = std::abs(rand() % queue_count_);
  for (int i = 0; i < queue_count_; ++i) {
    if (runTaskQue(worker, queues_[(s + i) % queue_count_])) return 1;
  }
  return 0;
}

// Takes one key, in this order: the front of ready, then a drained key with new tasks, then the
// first waiting entry, which moves to busy. Last comes a blocked key.
bool CSThreadPool::runTaskQue(CThread* worker, CTaskQueue& queue) {
  std::deque<long> blocked;
  long key = 0;
  bool found = false;
  long forced = 0;
  bool have_forced = false;
  {
    AutoLock g(queue.lock);
    if (!queue.ready.empty()) {
      key = static_cast<long>(queue.ready.front());
      queue.ready.pop_front();
      found = true;
    } else if (!queue.drained.empty()) {
      _tagDelayParam param(false);
      if (getDelayTask(queue, param) == 0) {
        key = static_cast<long>(param.key);
        found = true;
      }
    }
    if (!found && !queue.waiting.empty()) {
      auto it = queue.waiting.begin();
      key = static_cast<long>(it->first);
      queue.busy[it->first] = std::move(it->second);
      queue.waiting.erase(it);
      found = true;
    }
    if (!found) {
      if (queue.blocked.empty()) return false;
      TimeDuration now;
      for (const auto& entry : queue.blocked) {
        blocked.push_back(static_cast<long>(entry.first));
        // Every blocked key is offered to select, but only the first one past max_block_ms_ is
        // kept for forcing.
        if (!have_forced && entry.second.blocked_since.isTimeOut(now, max_block_ms_)) {
          forced = static_cast<long>(entry.first);
          have_forced = true;
        }
      }
    }
  }
  if (!found) {
    // A blocked key runs when the select procedure picks it, or when it has waited past the
    // block limit.
    if (sink_.select != nullptr && sink_.select(&blocked, sink_.context) == 0) {
      // A select result of 0 runs the front of the list it was handed. An empty list runs nothing.
      if (blocked.empty()) return false;
      key = blocked.front();
    } else {
      if (!have_forced || forced <= 0) return false;
      key = forced;
      Log.Info(sink_.select != nullptr ? "thread-pool ( %s ) force run block task1 ( %s )"
                                       : "thread-pool ( %s ) force run block task0 ( %s )",
               name_.c_str(), int64_to_string(key).c_str());
    }
    // The lock was dropped while select ran, so the key may have been freed or taken meanwhile. It
    // moves to busy only if it is still blocked.
    AutoLock g(queue.lock);
    auto it = queue.blocked.find(key);
    if (it == queue.blocked.end()) return false;
    queue.busy[key] = std::move(it->second);
    queue.blocked.erase(it);
  }
  execTask(worker, key, queue);
  return true;
}

// Runs the key's tasks one after another in this worker until the backlog is empty, a task asks
// for a retry, or the pool stops. No other worker can take the key meanwhile, because its entry
// stays in busy and off the ready, drained and waiting lists.
void CSThreadPool::execTask(CThread* worker, long key, CTaskQueue& queue) {
  std::function<int()> alive = keepRunning();
  bool first_pass = true;
  while (!stopping_) {
    TimeDuration now;
    _tagRunTask record;
    int32_t retry = 0;
    size_t pending = 0;
    {
      AutoLock g(queue.lock);
      auto it = queue.busy.find(key);
      if (it == queue.busy.end()) return;  // removed meanwhile
      _tagTaskOb& ob = it->second;
      // An empty backlog marks the entry drained and lists it for getDelayTask, keeping it in
      // busy. An entry found already drained and empty is erased.
      if (ob.tasks.empty()) {
        if (ob.state == TASK_DRAINED) {
          queue.busy.erase(it);
        } else {
          ob.state = TASK_DRAINED;
          ob.last_active.reset();
          queue.drained.push_back(key);
        }
        return;
      }
      // The stored retry count applies only to the first task after a block. Once a task of the
      // key has gone through, the count starts over at 0.
      if (!first_pass) ob.retry = 0;
      retry = ob.retry;
      pending = ob.tasks.size();
      record.key = key;
      record.param = ob.param;
      record.task = ob.tasks.front();
      ob.state = TASK_RUNNING;
      ob.tasks.pop_front();
      ob.last_active.reset();
      ++queue.taken;
    }
    // Only a retried key whose backlog exceeds max_can_drop_, and whose can_drop answers 0, may
    // lose a task here. The next pass resets retry, so at most one task is dropped per call.
    if (retry != 0 && pending > static_cast<size_t>(max_can_drop_) && sink_.can_drop != nullptr &&
        sink_.can_drop(key, record.task, sink_.context, alive) == 0) {
      if (sink_.free != nullptr) sink_.free(key, record.task, sink_.context, alive);
      first_pass = false;
      continue;
    }
    _tagStackTrace trace;
    trace.set_stack(&worker->stackLines(), false);
    worker->updateState(key, now);
    // Without an exec procedure nothing can run the task: it goes back to its owner.
    const int rc = sink_.exec != nullptr ? sink_.exec(&record, sink_.context, alive, &trace) : 0;
    if (sink_.exec == nullptr && sink_.free != nullptr)
      sink_.free(key, record.task, sink_.context, alive);
    // A retry moves the entry to blocked with the task back at its front, keeping the order, and
    // undoes the taken count. blocked_since is set only on the first retry, so the block limit
    // counts from the first refusal.
    if (rc == kTaskRetryLater) {
      bool kept = false;
      {
        AutoLock g(queue.lock);
        auto it = queue.busy.find(key);
        if (it != queue.busy.end()) {
          _tagTaskOb& ob = it->second;
          ob.state = TASK_BLOCKED;
          ob.retry = retry + 1;
          if (retry == 0) ob.blocked_since = now;
          ob.tasks.push_front(record.task);
          queue.blocked[key] = std::move(ob);
          queue.busy.erase(it);
          --queue.taken;
          kept = true;
        }
      }
      // The key was freed while the task ran and no entry will take it back, so the task is freed
      // here.
      if (!kept) {
        if (sink_.free != nullptr) sink_.free(key, record.task, sink_.context, alive);
      } else if (retry > max_retry_) {
        // A task that keeps asking for retries: the user hears of it with a null task, and
        // the task itself stays queued.
        worker->stackLines().clear();
        _tagRunTask notice = record;
        notice.task = nullptr;
        sink_.exec(&notice, sink_.context, alive, &trace);
      }
      return;
    }
    // The task finished, so the loop takes the key's next task.
    first_pass = false;
    if (stopping_ || !run_) return;
  }
}

// Keys are gathered under each lock and freed afterwards, because freeTask takes the lock itself
// and runs the free procedure outside it.
void CSThreadPool::clearTaskQueue() {
  std::deque<long> keys;
  for (int i = 0; i < queue_count_; ++i) {
    CTaskQueue& q = queues_[i];
    AutoLock g(q.lock);
    for (TaskObMap* map : {&q.busy, &q.waiting, &q.blocked}) {
      for (const auto& entry : *map) keys.push_back(static_cast<long>(entry.first));
    }
  }
  for (long key : keys) freeTask(key, nullptr);
}

// The *_max figures accumulate across queues, so a line's que_max is the largest backlog in that
// queue or any queue before it. Its peaks and counts are that queue's own.
std::string CSThreadPool::getTaskDump() {
  _tagTaskDump d;
  std::string wait_lines, busy_lines, block_lines;
  for (int i = 0; i < queue_count_; ++i) {
    CTaskQueue& q = queues_[i];
    AutoLock g(q.lock);
    auto scan = [&d](const TaskObMap& map, int32_t& largest) {
      for (const auto& entry : map) {
        largest = std::max(largest, static_cast<int32_t>(entry.second.tasks.size()));
        d.cur_all += static_cast<int32_t>(entry.second.tasks.size());
      }
    };
    scan(q.waiting, d.wait_max);
    scan(q.busy, d.busy_max);
    scan(q.blocked, d.block_max);
    d.wait_peak = q.wait_peak;
    d.busy_peak = q.busy_peak;
    d.block_peak = q.block_peak;
    d.wait_count = static_cast<int32_t>(q.waiting.size());
    d.busy_count = static_cast<int32_t>(q.busy.size());
    d.block_count = static_cast<int32_t>(q.blocked.size());
    d.put_all += q.put;
    d.fin_all += q.taken;
    d.del_all += q.deleted;
    wait_lines += format_string("    task_wait       : idx=%d, peak=%d, count=%d, que_max=%d\r\n",
                                i, d.wait_peak, d.wait_count, d.wait_max);
    busy_lines += format_string("    task_busy       : idx=%d, peak=%d, count=%d, que_max=%d\r\n",
                                i, d.busy_peak, d.busy_count, d.busy_max);
    block_lines += format_string("    task_block      : idx=%d, peak=%d, count=%d, que_max=%d\r\n",
                                 i, d.block_peak, d.block_count, d.block_max);
  }
  return wait_lines + busy_lines + block_lines +
         format_string(
             "    task_deque      : put_all=%d, fin_all=%d, del_all=%d, cur_all=%d\r\n\r\n",
             d.put_all, d.fin_all, d.del_all, d.cur_all);
}

}  // namespace Brennavoltique
