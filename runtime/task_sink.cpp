/*
 * Holds a context pointer and procedure; the default constructor leaves both null.
 */
#include "runtime/task_sink.h"

namespace Brennavoltique {

ITaskSink::ITaskSink() : context(nullptr), procedure(nullptr) {}

ITaskSink::ITaskSink(void* ctx, TaskSinkProc proc) : context(ctx), procedure(proc) {}

ITaskSink::~ITaskSink() {}

}  // namespace Brennavoltique
