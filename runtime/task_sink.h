#pragma once
// The context pointer and procedure that a worker coroutine runs once.
#include <functional>

namespace Brennavoltique {

// running() returns non-zero while the worker has not been told to stop.
typedef int (*TaskSinkProc)(long id, void* context, std::function<int()>& running);

class ITaskSink {
 public:
  ITaskSink();
  ITaskSink(void* ctx, TaskSinkProc proc);
  virtual ~ITaskSink();

  void* context;
  TaskSinkProc procedure;
};

}  // namespace Brennavoltique
