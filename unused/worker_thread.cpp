#include "unused/worker_thread.h"

#include <sched.h>
#include <st.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "unused/fcm_event.h"
#include "unused/log_file.h"
#include "runtime/str_utils.h"
#include "unused/thread_pool.h"

namespace Brennavoltique {

namespace {

// The coroutines run on the thread that runs main, so that is the thread seen at static
// initialisation. A thread id of zero (read before this unit was initialised) matches no thread.
const pthread_t g_coroutine_thread = pthread_self();

constexpr int kStartPolls = 64;
constexpr int kStartPollMs = 20;

// The start protocol's wait for the new thread: true once it has begun. A thread that already ran
// to its end counts as begun, so a short procedure is not mistaken for a failed start.
bool wait_begun(const std::atomic<bool>& begun, bool pause_first) {
  if (pause_first) {
    thread_pause_ms(kStartPollMs);
    sched_yield();
  }
  for (int i = 0; i < kStartPolls; ++i) {
    if (begun) return true;
    thread_pause_ms(kStartPollMs);
    sched_yield();
  }
  return begun;
}

int default_stack_size() {
  pthread_attr_t attr;
  size_t size = 0;
  if (pthread_attr_init(&attr) == 0) {
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  }
  return static_cast<int>(size);
}

// A thread asked to stop from its own procedure cannot wait for itself, so it is let go instead
// of joined. True when that happened.
bool let_go_if_self(pthread_t handle, bool& has_handle) {
  if (!has_handle || !pthread_equal(handle, pthread_self())) return false;
  pthread_detach(handle);
  has_handle = false;
  return true;
}

// Every wake-up is counted and signals, not only the first of a series: a wake-up that came while
// the thread was busy must not keep the next ones from reaching it once it waits.
void post_wakeup(pthread_mutex_t& lock, pthread_cond_t& cond, int& wake_count) {
  pthread_mutex_lock(&lock);
  ++wake_count;
  pthread_cond_signal(&cond);
  pthread_mutex_unlock(&lock);
}

// A wake-up left by the last stop is not work for the next thread.
void clear_wakeups(pthread_mutex_t& lock, int& wake_count) {
  pthread_mutex_lock(&lock);
  wake_count = 0;
  pthread_mutex_unlock(&lock);
}

}  // namespace

void thread_pause_ms(int ms) {
  if (ms < 0) ms = 0;
  if (pthread_equal(pthread_self(), g_coroutine_thread) && st_thread_self() != nullptr) {
    sleep_ms(ms);
    return;
  }
  timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void cleanup(void* mutex) { pthread_mutex_unlock(static_cast<pthread_mutex_t*>(mutex)); }

// ---------------------------------------------------------------------------------------------
// CBaseThread

CBaseThread::CBaseThread() = default;

CBaseThread::~CBaseThread() {
  if (has_handle_) stop();
}

void CBaseThread::setSink(const ITaskSink& sink) {
  std::lock_guard<std::mutex> g(sink_lock_);
  sink_.context = sink.context;
  sink_.procedure = sink.procedure;
}

int CBaseThread::keepRunning() {
  std::lock_guard<std::mutex> g(sink_lock_);
  alive_.reset();
  return stop_ ? 0 : 1;
}

int CBaseThread::isBlock() {
  std::lock_guard<std::mutex> g(sink_lock_);
  return alive_.duration();
}

int CBaseThread::run() {
  ITaskSink sink;
  {
    std::lock_guard<std::mutex> g(sink_lock_);
    sink.context = sink_.context;
    sink.procedure = sink_.procedure;
  }
  if (sink.procedure == nullptr) return -1;
  std::function<int()> alive = [this] { return keepRunning(); };
  return sink.procedure(0, sink.context, alive);
}

void CBaseThread::printStack() {
  Log.Debug("CBaseThread::ThreadProc - stack size is : %d.", default_stack_size());
}

void* CBaseThread::ThreadProc(void* arg) {
  auto* self = static_cast<CBaseThread*>(arg);
  self->running_ = true;
  self->begun_ = true;
  const std::string text = "base thread ( " + self->name_ + " ) proc";
  Log.Debug("%s - enter.", text.c_str());
  self->printStack();
  self->run();
  self->running_ = false;
  Log.Debug("%s - leave.", text.c_str());
  return nullptr;
}

int CBaseThread::start() {
  if (running_) return 0;
  if (has_handle_) stop();  // a thread that ended on its own is still to be joined
  stop_ = false;
  begun_ = false;
  int rc = pthread_create(&handle_, nullptr, &CBaseThread::ThreadProc, this);
  if (rc != 0) {
    Log.Error("CBaseThread::Start - start failed. ( %d )", rc);
    return -1;
  }
  has_handle_ = true;
  if (wait_begun(begun_, false)) return 0;
  stop();
  return -2;
}

int CBaseThread::stop() {
  if (!has_handle_) return 0;
  stop_ = true;
  if (let_go_if_self(handle_, has_handle_)) return 0;
  // A run that has not begun yet finds no procedure and returns at once.
  ITaskSink aside;
  {
    std::lock_guard<std::mutex> g(sink_lock_);
    aside.context = sink_.context;
    aside.procedure = sink_.procedure;
    sink_.context = nullptr;
    sink_.procedure = nullptr;
  }
  pthread_join(handle_, nullptr);
  has_handle_ = false;
  {
    std::lock_guard<std::mutex> g(sink_lock_);
    sink_.context = aside.context;
    sink_.procedure = aside.procedure;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// CTaskThread

CTaskThread::CTaskThread() {
  pthread_cond_init(&cond_, nullptr);
  pthread_mutex_init(&lock_, nullptr);
}

CTaskThread::~CTaskThread() {
  if (has_handle_) stop();
  pthread_cond_destroy(&cond_);
  pthread_mutex_destroy(&lock_);
}

void CTaskThread::setSink(const ITaskSink& sink) {
  sink_.context = sink.context;
  sink_.procedure = sink.procedure;
}

int CTaskThread::run() {
  if (sink_.procedure == nullptr) return -1;
  std::function<int()> alive = [this] { return stop_ ? 0 : 1; };
  return sink_.procedure(0, sink_.context, alive);
}

void CTaskThread::setRunMark(const TimeDuration& now) {
  pthread_mutex_lock(&lock_);
  run_mark_ = now;
  pthread_mutex_unlock(&lock_);
}

int CTaskThread::isBlock() {
  pthread_mutex_lock(&lock_);
  int ms = run_mark_.duration();
  pthread_mutex_unlock(&lock_);
  return ms;
}

void CTaskThread::getRunTime(int& out) {
  pthread_mutex_lock(&lock_);
  out = static_cast<int>(run_mark_.toToken());
  pthread_mutex_unlock(&lock_);
}

int CTaskThread::wakeup() {
  post_wakeup(lock_, cond_, wake_count_);
  return 0;
}

int CTaskThread::waitForEvent(int ms) {
  int result = 0;
  pthread_mutex_lock(&lock_);
  pthread_cleanup_push(cleanup, &lock_);
  if (ms <= 0) {
    while (wake_count_ == 0) pthread_cond_wait(&cond_, &lock_);
    --wake_count_;
  } else {
    timeval now;
    gettimeofday(&now, nullptr);
    const timespec deadline = wall_deadline(now, ms);
    // A wake-up that arrived while the procedure ran counts now, not at the next deadline.
    int rc = 0;
    while (wake_count_ == 0 && rc != ETIMEDOUT)
      rc = pthread_cond_timedwait(&cond_, &lock_, &deadline);
    if (wake_count_ > 0) {
      wake_count_ = 0;
    } else {
      result = 1;
    }
  }
  pthread_cleanup_pop(0);
  pthread_mutex_unlock(&lock_);
  return result;
}

void CTaskThread::printStack() {
  Log.Debug("CTaskThread::ThreadProc - stack size is : %d.", default_stack_size());
}

void* CTaskThread::ThreadProc(void* arg) {
  auto* self = static_cast<CTaskThread*>(arg);
  self->printStack();
  self->running_ = true;
  self->begun_ = true;
  Log.Debug("CTaskThread::ThreadProc - begin.");
  for (;;) {
    self->waitForEvent(self->timeout_);
    if (self->stop_) break;
    if (self->run() != 0 || self->stop_) break;
  }
  Log.Debug("CTaskThread::ThreadProc - end.");
  self->running_ = false;
  return nullptr;
}

int CTaskThread::start() {
  if (running_) return 0;
  if (has_handle_) stop();  // a thread that ended on its own is still to be joined
  stop_ = false;
  begun_ = false;
  clear_wakeups(lock_, wake_count_);
  int rc = pthread_create(&handle_, nullptr, &CTaskThread::ThreadProc, this);
  if (rc != 0) {
    Log.Error("CTaskThread::ThreadProc - start failed! ( %d )", rc);
    return -1;
  }
  has_handle_ = true;
  if (wait_begun(begun_, true)) return 0;
  stop();
  Log.Error("CTaskThread::Start - start failed. ( run )");
  return -2;
}

int CTaskThread::stop() {
  timeout_ = 10;
  if (!has_handle_) return 0;
  stop_ = true;
  // Called from its own procedure, the loop ends when the procedure returns.
  if (let_go_if_self(handle_, has_handle_)) return 0;
  // Wake it from either kind of wait and wait until it has left, so the owner may delete the
  // object as soon as stop returns.
  wakeup();
  pthread_join(handle_, nullptr);
  has_handle_ = false;
  return 0;
}

// ---------------------------------------------------------------------------------------------
// CThread

CThread::CThread(CThreadPool* pool) : pool_(pool) {
  pthread_cond_init(&cond_, nullptr);
  pthread_mutex_init(&lock_, nullptr);
}

CThread::~CThread() {
  if (has_handle_) stop();
  void* task = getTask();
  if (task != nullptr && pool_ != nullptr) pool_->freeTask(0, task);
  pthread_cond_destroy(&cond_);
  pthread_mutex_destroy(&lock_);
}

int CThread::wakeup() {
  post_wakeup(lock_, cond_, wake_count_);
  return 0;
}

void CThread::updateState(long id, TimeDuration& now) {
  if (id == -1) return;
  pthread_mutex_lock(&lock_);
  state_mark_ = now;
  pthread_mutex_unlock(&lock_);
}

bool CThread::isBlock(TimeDuration& now) {
  pthread_mutex_lock(&lock_);
  bool blocked = state_mark_.isTimeOut(now, kBlockMs);
  pthread_mutex_unlock(&lock_);
  if (blocked) dump();
  return blocked;
}

bool CThread::isMaxIdleTime(unsigned ms) {
  pthread_mutex_lock(&lock_);
  bool old = idle_mark_.isTimeOut(static_cast<int>(ms));
  pthread_mutex_unlock(&lock_);
  return old;
}

void CThread::resetIdleTime() {
  pthread_mutex_lock(&lock_);
  idle_mark_.reset();
  pthread_mutex_unlock(&lock_);
}

std::string CThread::getName() const {
  char text[16];
  snprintf(text, sizeof(text), "%08X",
           static_cast<unsigned>(static_cast<uint32_t>(thread_id_.load())));
  return text;
}

void CThread::setTask(void* task) {
  pthread_mutex_lock(&lock_);
  task_ = task;
  pthread_mutex_unlock(&lock_);
}

void* CThread::getTask() {
  pthread_mutex_lock(&lock_);
  void* task = task_;
  task_ = nullptr;
  pthread_mutex_unlock(&lock_);
  return task;
}

void CThread::printStack() {
  Log.Debug("CThread::ThreadProc - stack size is : %d.", default_stack_size());
}

// One series of work after a wake-up. False ends the worker's loop.
bool CThread::work() {
  for (;;) {
    pool_->updateRunThread(true);
    while (pool_->runTask(this, true) == 1 && !stop_ && pool_->isRun()) {
    }
    pool_->updateRunThread(false);
    if (stop_ || !pool_->isRun()) return false;
    if (!pool_->putIdleThread(this)) return false;
    // A task put while this worker still counted as busy was queued without waking anyone.
    // Looking once more after parking closes that gap: a later put finds this worker idle and
    // wakes it. If a task turns up now and this worker is still parked, it unparks and goes on.
    if (pool_->runTask(this, true) != 1) return true;
    if (!pool_->takeBackIdleThread(this)) return true;  // taken by a caller, who wakes it
  }
}

void* CThread::ThreadProc(void* arg) {
  auto* self = static_cast<CThread*>(arg);
  self->running_ = true;
  self->begun_ = true;
  self->thread_id_ = static_cast<unsigned long>(pthread_self());
  self->printStack();
  for (;;) {
    self->waiting_ = true;
    pthread_mutex_lock(&self->lock_);
    pthread_cleanup_push(cleanup, &self->lock_);
    while (self->wake_count_ == 0) pthread_cond_wait(&self->cond_, &self->lock_);
    --self->wake_count_;
    pthread_cleanup_pop(0);
    pthread_mutex_unlock(&self->lock_);
    if (self->stop_ || !self->pool_->isRun()) break;
    self->waiting_ = false;
    if (!self->work()) break;
  }
  self->waiting_ = false;
  self->running_ = false;
  return nullptr;
}

int CThread::start() {
  if (running_) return 0;
  if (has_handle_) stop();  // a worker that ended on its own is still to be joined
  stop_ = false;
  begun_ = false;
  resetIdleTime();
  clear_wakeups(lock_, wake_count_);
  int rc = pthread_create(&handle_, nullptr, &CThread::ThreadProc, this);
  if (rc != 0) {
    has_handle_ = false;
    Log.Error("CThread::Start - start failed. ( ret : %d, err : %d )", rc, errno);
    return -1;
  }
  has_handle_ = true;
  if (wait_begun(begun_, false)) return 0;
  stop();
  Log.Error("CThread::Start - start failed. ( run )");
  return -2;
}

int CThread::stop() {
  stop_ = true;
  if (!has_handle_) return 0;
  if (let_go_if_self(handle_, has_handle_)) return 0;
  // Woken whatever its state: a worker that has not yet reached its wait would otherwise miss
  // the request and the join would never return. A worker inside a task finishes it first.
  wakeup();
  pthread_join(handle_, nullptr);
  has_handle_ = false;
  return 0;
}

}  // namespace Brennavoltique
