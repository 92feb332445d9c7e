#pragma once
// Thread pools: CThreadPool starts, parks, wakes, recycles and stops CThread workers; CNThreadPool
// runs unkeyed tasks from first-in-first-out queues, one per processor. The keyed pool is
// CSThreadPool (keyed_thread_pool.h). Pools register with the global ThreadPoolManager while they
// run.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <shared_mutex>
#include <string>

#include "unused/jmutex_lock.h"
#include "unused/task_queue.h"
#include "unused/worker_thread.h"

namespace Brennavoltique {

enum threadPoolMode : int32_t {
  THREAD_POOL_PLAIN = 0,  // the manager's delay check skips the pool
  THREAD_POOL_KEYED = 1,
};

class CThreadPool {
 public:
  CThreadPool();
  virtual ~CThreadPool();
  CThreadPool(const CThreadPool&) = delete;
  CThreadPool& operator=(const CThreadPool&) = delete;

  virtual std::string dump();
  virtual std::string getTaskDump() = 0;
  virtual void clearTaskQueue() = 0;
  virtual int hasTask() = 0;
  // 1 when the worker ran something, 0 when there was nothing to run.
  virtual int runTask(CThread* worker, bool flag) = 0;
  virtual int freeTask(long id, void* task) = 0;

  void setName(const std::string& name) { name_ = name; }
  std::string getName() const { return name_; }
  void setEventID(unsigned id) { event_id_ = id; }
  unsigned getEventID() const { return event_id_; }
  void setWorkMode(threadPoolMode mode) { work_mode_ = mode; }
  threadPoolMode getWorkMode() const { return work_mode_; }
  void setMaxIdleCount(int) {}
  void setMaxIdleTime(int seconds);
  void setMaxBlockTime(int seconds);
  void setMaxThreadCount(int count);
  void setMaxCanDropCount(int count);
  void setMaxAccTaskCount(int count);

  bool isRun() const { return run_; }
  int start();
  // 0 started; -1 refused for bad counts. A max of 0 keeps the current max threads.
  int start(int min, int max);
  int stop();

  void startThread();
  void stopThread();
  CThread* activeThread();
  CThread* getIdleThread(bool create);
  void deactiveThread(CThread* worker, bool flag);
  // Parks a worker, most recent first. False for a worker that is being stopped: it must leave.
  bool putIdleThread(CThread* worker);
  // Takes a parked worker back off the idle list; false when someone else took it first.
  bool takeBackIdleThread(CThread* worker);
  void recycleIdleThread(std::function<int()>& alive);
  int dispatchTask(std::function<int()>& alive);
  void checkDelayThread();
  void getWorkThreadCount(int& all, int& idle);
  int getRunThreadCount();
  void updateRunThread(bool busy);

 protected:
  std::function<int()> keepRunning() {
    return [this] { return stopping_ ? 0 : 1; };
  }

  threadPoolMode work_mode_ = THREAD_POOL_PLAIN;
  std::string name_;
  std::string start_time_;
  std::atomic<bool> run_{false};
  std::atomic<bool> stopping_{true};
  unsigned event_id_ = 0;
  int32_t max_threads_;
  int32_t min_threads_ = 1;
  int32_t idle_keep_ = 1;
  int32_t max_idle_ms_ = 60000;
  int32_t max_block_ms_ = 360;
  int32_t max_acc_task_ = 64;
  int32_t max_can_drop_ = 512;
  int32_t peak_ = 0;
  int32_t messages_ = 0;
  int64_t max_time_ = 20;
  int64_t avg_time_ = 0;
  int32_t busy_ = 0;
  JMutex idle_lock_;
  JMutex all_lock_;
  std::deque<CThread*> idle_;
  std::deque<CThread*> all_;
  // Callers that put tasks or wake workers hold it shared; stopThread holds it alone while it
  // unlinks the workers. So no caller holds a worker that is being deleted, and no task enters
  // the queues after stop has cleared them.
  std::shared_mutex gate_;
};

class CNThreadPool : public CThreadPool {
 public:
  CNThreadPool();
  ~CNThreadPool() override;

  void setProcAddr(INTaskSink& sink);
  // 0 accepted; -1 for a null task or a pool that does not run (the task stays with the caller).
  int putTaskToQueue(void* task);
  // Puts the tasks front first, taking each off the list; -1 at the first refusal, which leaves
  // it and the rest in the list.
  int putTaskToQueue(std::deque<void*>& tasks);
  void* getTaskFromQueue();
  int runTask(CThread* worker, bool flag) override;
  void execTask(CThread* worker, void* task);
  int freeTask(long id, void* task) override;
  void clearTaskQueue() override;
  int hasTask() override;
  std::string getTaskDump() override;

 private:
  INTaskSink sink_;
  int32_t queue_count_ = 0;
  CTaskQueueN* queues_ = nullptr;
};

}  // namespace Brennavoltique
