#pragma once
// The records and queues that the thread pools move tasks through, and the callback sets through
// which a pool runs and frees them. A task is an untyped pointer owned by the pool's user: the
// pools never look inside it.
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>

#include "unused/jmutex_lock.h"
#include "runtime/stopwatch.h"

namespace Brennavoltique {

// An exec result that asks the keyed pool to run the same task again later.
constexpr int kTaskRetryLater = 111;

struct _tagTaskRun {
  int64_t key = -1;   // serialisation key
  int64_t param = 0;  // travels with the key to the procedures
  void* task = nullptr;
};

struct _tagRunTask : _tagTaskRun {
  // Accepted even when the key's backlog is full; afterwards the key takes no further task while
  // its entry exists.
  bool final = false;
};

// Key states of the keyed pool.
enum : int32_t { TASK_WAITING = 0, TASK_RUNNING = 1, TASK_BLOCKED = 2, TASK_DRAINED = 3 };

struct _tagTaskOb {
  int32_t state = TASK_WAITING;
  bool final = false;
  int32_t retry = 0;
  int64_t param = 0;
  TimeDuration blocked_since{false};
  TimeDuration last_active{false};
  std::deque<void*> tasks;
};

// Argument of the drained-key scan.
struct _tagDelayParam {
  explicit _tagDelayParam(bool take_all) : take(take_all) {}
  bool take;          // true: move every drained key with new tasks to the ready list
  int32_t count = 0;  // keys moved (take)
  int64_t key = 0;    // the key found (not take)
};

struct _tagTaskDump {
  int32_t cur_all = 0, put_all = 0, fin_all = 0, del_all = 0;
  int32_t wait_peak = 0, wait_max = 0, wait_count = 0;
  int32_t busy_peak = 0, busy_max = 0, busy_count = 0;
  int32_t block_peak = 0, block_max = 0, block_count = 0;
};

// The stack-trace record a pool hands to each task run: the running worker's lines.
struct _tagStackTrace {
  bool flag = false;
  std::deque<std::string>* stack = nullptr;
  void set_stack(std::deque<std::string>* lines, bool f) {
    stack = lines;
    flag = f;
    if (stack != nullptr) stack->clear();
  }
};

// One queue of the plain pool.
class CTaskQueueN {
 public:
  CTaskQueueN() = default;
  virtual ~CTaskQueueN() = default;
  int32_t total = 0;
  JMutex lock;  // initialised by the owning pool
  std::deque<void*> tasks;
};

typedef std::unordered_map<int64_t, _tagTaskOb> TaskObMap;

// One queue of the keyed pool. A key is in at most one of the three maps.
class CTaskQueue {
 public:
  CTaskQueue() = default;
  virtual ~CTaskQueue() = default;
  int32_t wait_peak = 0, busy_peak = 0, block_peak = 0;
  int32_t put = 0, taken = 0, deleted = 0;
  JMutex lock;                  // initialised by the owning pool; guards everything here
  std::deque<int64_t> ready;    // drained keys that received new tasks, run first
  std::deque<int64_t> drained;  // busy keys whose tasks ran out, in the order they did
  TaskObMap waiting;
  TaskObMap busy;
  TaskObMap blocked;
};

typedef int (*NTaskProc)(long id, void* task, void* context, std::function<int()>& alive);

// Callbacks of the plain pool.
class INTaskSink {
 public:
  INTaskSink() = default;
  virtual ~INTaskSink() = default;
  void* context = nullptr;
  NTaskProc exec = nullptr;
  NTaskProc free = nullptr;  // null: the pool drops the pointer
};

typedef int (*STaskExecProc)(_tagRunTask* task, void* context, std::function<int()>& alive,
                             _tagStackTrace* trace);
typedef int (*STaskKeyProc)(long key, void* task, void* context, std::function<int()>& alive);
typedef int (*STaskSelectProc)(std::deque<long>* blocked, void* context);

// Callbacks of the keyed pool.
class ISTaskSink {
 public:
  ISTaskSink() = default;
  virtual ~ISTaskSink() = default;
  void* context = nullptr;
  STaskExecProc exec = nullptr;      // kTaskRetryLater asks for a retry
  STaskKeyProc free = nullptr;       // releases a task that will not run
  STaskKeyProc can_drop = nullptr;   // 0: drop this task of a backlogged key after a retry
  STaskSelectProc select = nullptr;  // may reorder blocked keys; non-zero: only overdue ones run
};

}  // namespace Brennavoltique
