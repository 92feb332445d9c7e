#include "net/st_thread.h"

#include <cerrno>
#include <functional>

StThread::~StThread() = default;

void StThread::setSink(const Brennavoltique::ITaskSink& sink) {
  sink_.context = sink.context;
  sink_.procedure = sink.procedure;
}

int StThread::start() {
  if (thread_ != nullptr) return -1;  // one worker per object; its handle must stay joinable
  stop_ = false;
  thread_ = st_thread_create(threadProc, this, 1, 0);
  return thread_ != nullptr ? 0 : -1;
}

int StThread::stop() {
  // The flag first: the interrupt is used up by the first wait that sees it, and the procedure's
  // next alive() test must already say stop.
  stop_ = true;
  if (thread_ == nullptr) return 0;
  if (st_thread_self() == thread_) return 0;  // the owner's later stop joins it
  st_thread_t t = thread_;
  thread_ = nullptr;
  st_thread_interrupt(t);
  join_coroutine(t);
  return 0;
}

void* StThread::threadProc(void* self) {
  static_cast<StThread*>(self)->run();
  return nullptr;
}

int StThread::run() {
  if (sink_.procedure == nullptr) return -1;
  std::function<int()> alive = [this]() { return stop_ ? 0 : 1; };
  return sink_.procedure(0, sink_.context, alive);
}

void join_coroutine(st_thread_t t) {
  while (st_thread_join(t, nullptr) != 0 && errno == EINTR) {
  }
}
