#pragma once
// CSThreadPool: a thread pool for keyed tasks. The tasks of one key run one after another, in the
// order they were put and never two at once; tasks of different keys run in parallel. A task may
// ask to be retried later (kTaskRetryLater), which blocks its key until the pool picks it again.
#include <cstdint>
#include <deque>
#include <string>

#include "unused/task_queue.h"
#include "unused/thread_pool.h"

namespace Brennavoltique {

class CSThreadPool : public CThreadPool {
 public:
  CSThreadPool();
  ~CSThreadPool() override;

  void setProcAddr(ISTaskSink& sink);
  // 0 accepted; -1 bad task (key 0, null) or pool not running; 1 the key's backlog is full;
  // 2 the key was closed by a final task; -3 no memory for a new entry.
  int putTaskToQueue(_tagRunTask& task);
  int putTask(_tagRunTask& task, CTaskQueue& queue);
  int addTaskQueue(TaskObMap& map, CTaskQueue& queue, _tagRunTask& task);
  bool removeTaskFromQueue(long key, CTaskQueue& queue, std::deque<void*>& out);
  int removeTaskQueue(TaskObMap& map, long key, std::deque<void*>& out);
  // Removes the key with all its pending tasks and frees them: 0 when the key existed, else -1.
  int freeTask(long key, void* unused) override;
  void freeTaskQueue(long key, std::deque<void*>& tasks);
  int getTaskCount(long key);
  int hasTask() override;
  int runTask(CThread* worker, bool flag) override;
  bool runTaskQue(CThread* worker, CTaskQueue& queue);
  void execTask(CThread* worker, long key, CTaskQueue& queue);
  // With the queue's lock held. 0 when a drained key with new tasks was found, else 2017.
  int getDelayTask(CTaskQueue& queue, _tagDelayParam& param);
  void clearTaskQueue() override;
  std::string getTaskDump() override;

  static constexpr int kDrainedKeepMs = 600;   // a drained key's entry waits this long for more
  static constexpr size_t kBacklogJump = 128;  // a larger never-retried backlog runs first
  static constexpr int kNoDelayedKey = 2017;

 private:
  CTaskQueue* queueOf(long key);

  ISTaskSink sink_;
  int32_t max_retry_ = 32;
  int32_t queue_count_ = 0;
  CTaskQueue* queues_ = nullptr;
};

}  // namespace Brennavoltique
