/*
 * Logs through one global CLogFile. A caller formats its line on its own thread, and queueLine
 * puts it as a record on the pending list under lock_, waking the worker only when it is idle.
 * Process takes pending lines in batches, hands each to the listeners, and writes it to standard
 * output or a file according to mode_. The record then goes back to the free list. Lines are kept
 * only after start: with no worker they are dropped. Write skips the queue and appends at once to
 * sockleak.log.
 */
#include "unused/log_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "unused/worker_thread.h"

namespace Brennavoltique {

CLogFile Log;

namespace {

constexpr size_t kMaxFreeRecords = 1000000;   // records kept for reuse rather than freed
constexpr size_t kMaxListenerBatch = 999999;  // a larger backlog skips the listeners
constexpr int kStopDrainPolls = 2500;         // stop waits up to 5 s for queued lines to be written
constexpr int kStopDrainPollMs = 2;
const char kLeakFile[] = "sockleak.log";

char level_letter(int level) {
  switch (level) {
    case LOG_LEVEL_DEBUG:
      return 'D';
    case LOG_LEVEL_INFO:
      return 'I';
    case LOG_LEVEL_WARN:
      return 'W';
    case LOG_LEVEL_ERROR:
      return 'E';
    case LOG_LEVEL_FATAL:
      return 'F';
    default:
      // Any other level is shown as T.
      return 'T';
  }
}

std::string time_stamp(const char* fmt) {
  time_t now = time(nullptr);
  struct tm local;
  char text[64] = {};
  if (localtime_r(&now, &local) != nullptr) strftime(text, sizeof(text), fmt, &local);
  // Empty when the local time cannot be obtained.
  return text;
}

}  // namespace

CLogFile::CLogFile() { lock_.Init(false); }

CLogFile::~CLogFile() {
  if (worker_ != nullptr) stop();
  freeRecords(pending_);
  freeRecords(free_);
}

void CLogFile::setFileName(const char* name) {
  std::lock_guard<std::mutex> g(file_lock_);
  file_name_ = name != nullptr ? name : "";
  // Clearing day_ makes the next daily write recompute the file name.
  day_ = {};
}

void CLogFile::setWorkPath(const char* path) {
  std::lock_guard<std::mutex> g(file_lock_);
  work_path_ = path != nullptr ? path : "";
  day_ = {};
}

void CLogFile::addLogProc(_tagLogProc& proc) {
  AutoLock g(lock_);
  listeners_.push_back(proc);
}

// Only the first listener matching both context and procedure is removed, so one added twice needs
// two calls.
void CLogFile::delLogProc(_tagLogProc& proc) {
  AutoLock g(lock_);
  for (auto it = listeners_.begin(); it != listeners_.end(); ++it) {
    if (it->context == proc.context && it->proc == proc.proc) {
      listeners_.erase(it);
      return;
    }
  }
}

int CLogFile::GetLogCount(int& free_count) {
  AutoLock g(lock_);
  free_count = static_cast<int>(free_.size());
  return static_cast<int>(pending_.size());
}

// Builds the line in three fixed parts. First comes the thread id as 8 hex digits and a space,
// which is 9 characters, so 10 with the terminator. Then the bracketed local time and level letter
// fill up to kLogPrefixChars, and then the message, cut to kLogMessageSize. If the local time
// fails, the line stays empty.
void CLogFile::FormatLine(char (&line)[kLogLineSize], int level, const char* fmt, va_list ap) {
  memset(line, 0, sizeof(line));
  time_t now = time(nullptr);
  struct tm local;
  if (localtime_r(&now, &local) == nullptr) return;
  snprintf(line, 10, "%08X ", static_cast<unsigned>(static_cast<uint32_t>(pthread_self())));
  char stamp_format[] = "[%Y/%m/%d %H:%M:%S] ?: ";
  // This index is the '?' that sits before ': ' and the terminator, and the level letter replaces
  // it, for example 'E' for an error.
  stamp_format[sizeof(stamp_format) - 4] = level_letter(level);
  strftime(line + 9, kLogPrefixChars - 9 + 1, stamp_format, &local);
  vsnprintf(line + kLogPrefixChars, kLogMessageSize, fmt, ap);
}

#define MV_LOG_AT(threshold)      \
  if (!passes(threshold)) return; \
  va_list ap;                     \
  va_start(ap, fmt);              \
  queueLine(threshold, fmt, ap);  \
  va_end(ap)

void CLogFile::Debug(const char* fmt, ...) { MV_LOG_AT(LOG_LEVEL_DEBUG); }
void CLogFile::Info(const char* fmt, ...) { MV_LOG_AT(LOG_LEVEL_INFO); }
void CLogFile::Warn(const char* fmt, ...) { MV_LOG_AT(LOG_LEVEL_WARN); }
void CLogFile::Error(const char* fmt, ...) { MV_LOG_AT(LOG_LEVEL_ERROR); }
void CLogFile::Fatal(const char* fmt, ...) { MV_LOG_AT(LOG_LEVEL_FATAL); }

#undef MV_LOG_AT

void CLogFile::queueLine(int level, const char* fmt, va_list ap) {
  // Checked before formatting to spare the work, and checked again under the lock because stop may
  // have begun meanwhile.
  if (stopping_) return;
  char line[kLogLineSize];
  FormatLine(line, level, fmt, ap);
  AutoLock g(lock_);
  if (stopping_ || worker_ == nullptr) return;
  _tagLogMsg* msg = nullptr;
  if (!free_.empty()) {
    msg = free_.front();
    free_.pop_front();
  } else {
    msg = new (std::nothrow) _tagLogMsg();
    if (msg == nullptr) return;
  }
  msg->level = level;
  memset(msg->text, 0, sizeof(msg->text));
  // The text is cut at kLogStoredChars and the rest of the record is zero-filled, so a reused
  // record keeps nothing of its older line.
  memcpy(msg->text, line, strnlen(line, kLogStoredChars));
  pending_.push_back(msg);
  // The idle flag changes only under the lock, together with the look at the pending lines, so
  // a line queued while the worker finishes a batch is never left without a wake-up.
  if (idle_) {
    idle_ = false;
    worker_->wakeup();
  }
}

void CLogFile::Write(const char* fmt, ...) {
  char line[kLogLineSize];
  va_list ap;
  va_start(ap, fmt);
  FormatLine(line, LOG_LEVEL_INFO, fmt, ap);
  va_end(ap);
  AutoLock g(lock_);
  // The file is opened and closed for each line under lock_, so lines written by different threads
  // never interleave.
  FILE* f = fopen(kLeakFile, "a+b");
  if (f == nullptr) return;
  fprintf(f, "%s\r\n", line);
  fclose(f);
}

// Resets the flags and creates the worker only once, and a later start reuses it. idle_ starts
// true so the first queued line wakes the worker.
void CLogFile::start() {
  {
    AutoLock g(lock_);
    idle_ = true;
    stopping_ = false;
    if (worker_ == nullptr) worker_ = new (std::nothrow) CTaskThread();
    if (worker_ == nullptr) return;
  }
  running_ = true;
  worker_->setSink(ITaskSink(this, &CLogFile::LogWorkProc));
  worker_->setTimeOut(0);
  worker_->start();
}

void CLogFile::stop() {
  running_ = false;
  // Lines queued before stop are written before the worker goes: the last lines before a
  // shut-down are the ones most worth keeping. The wait is bounded in case a listener hangs.
  for (int i = 0; i < kStopDrainPolls; ++i) {
    bool drained;
    {
      AutoLock g(lock_);
      drained = worker_ == nullptr || worker_->isRun() != 0 || (pending_.empty() && idle_);
    }
    if (drained) break;
    thread_pause_ms(kStopDrainPollMs);
  }
  CTaskThread* worker;
  {
    AutoLock g(lock_);
    // From here queueLine drops new lines. The worker is taken out under the lock so no caller
    // wakes a worker that is being deleted.
    stopping_ = true;
    worker = worker_;
    worker_ = nullptr;
  }
  if (worker != nullptr) {
    worker->wakeup();
    worker->stop();
    delete worker;
  }
  AutoLock g(lock_);
  // Lines the worker never reached are freed unwritten.
  freeRecords(pending_);
  freeRecords(free_);
}

// The task sink's callback. The context it receives is the CLogFile itself.
int CLogFile::LogWorkProc(long, void* logger, std::function<int()>& alive) {
  return static_cast<CLogFile*>(logger)->Process(alive);
}

void CLogFile::freeRecords(std::deque<_tagLogMsg*>& records) {
  for (_tagLogMsg* msg : records) delete msg;
  records.clear();
}

void CLogFile::recycle(_tagLogMsg* msg) {
  AutoLock g(lock_);
  // The free list is capped so a burst does not hold a million or more records for good.
  if (free_.size() <= kMaxFreeRecords) {
    free_.push_back(msg);
  } else {
    delete msg;
  }
}

int CLogFile::Process(std::function<int()>& alive) {
  for (;;) {
    std::deque<_tagLogMsg*> batch;
    std::deque<_tagLogProc> listeners;
    {
      AutoLock g(lock_);
      // Only an empty queue sends the worker back to sleep: lines queued while a batch was
      // written found the worker busy and did not wake it.
      if (pending_.empty()) {
        idle_ = true;
        return 0;
      }
      batch.swap(pending_);
      listeners = listeners_;  // called outside the lock, so taken as they stand now
    }
    const size_t n = batch.size();
    while (!batch.empty() && alive()) {
      _tagLogMsg* msg = batch.front();
      // A batch of more than 999999 lines skips the listeners and goes straight to output.
      if (!listeners.empty() && n <= kMaxListenerBatch) {
        for (const _tagLogProc& l : listeners) {
          if (!alive() || stopping_) {
            AutoLock g(lock_);
            freeRecords(batch);
            return -1;
          }
          if (l.proc != nullptr) l.proc(msg->level, msg->text, l.context);
        }
      }
      sched_yield();
      output(*msg);
      batch.pop_front();
      recycle(msg);
      // On stop, or when alive fails, the lines not yet written are freed and the worker returns
      // -1.
      if (!alive() || stopping_) {
        AutoLock g(lock_);
        freeRecords(batch);
        return -1;
      }
    }
    if (!batch.empty()) {
      AutoLock g(lock_);
      freeRecords(batch);
      return -1;
    }
  }
}

// Recomputes the file name only when the calendar day changes. A work path logs/ and the name srv
// give logs/srvYYYYMMDD.log. With no work path, only the date name is used, relative to the
// current directory.
void CLogFile::refreshDailyFile() {
  time_t now = time(nullptr);
  struct tm local;
  if (localtime_r(&now, &local) == nullptr) return;
  if (local.tm_year == day_.tm_year && local.tm_mon == day_.tm_mon && local.tm_mday == day_.tm_mday)
    return;
  day_ = local;
  char name[32];
  strftime(name, sizeof(name), "%Y%m%d.log", &local);
  current_file_ = work_path_.empty() ? std::string(name) : work_path_ + file_name_ + name;
}

// Returns the position after the append, which in append mode is the file's size. On failure it
// prints the line to standard output and returns -1.
long CLogFile::appendLine(const std::string& path, const char* text) {
  FILE* f = fopen(path.c_str(), "a+b");
  if (f == nullptr) {
    printf("write log to file has been error!(%s)\n", text);
    return -1;
  }
  fprintf(f, "%s\r\n", text);
  long pos = ftell(f);
  fclose(f);
  return pos;
}

// Renames the full file to a time-stamped name, so the next line starts a new file at the old
// path.
void CLogFile::roll(const std::string& path) {
  rename(path.c_str(), (work_path_ + file_name_ + time_stamp("%Y%m%d_%H%M%S") + ".log").c_str());
}

void CLogFile::output(const _tagLogMsg& msg) {
  // mode_ is read once, so a line follows one branch even if the mode changes meanwhile. Modes 0
  // and 2 print, modes 1 and 3 write to the work path's file, and LOG_OUTPUT_DAILY writes to the
  // day's file. Any other mode drops the line.
  const int mode = mode_;
  if (mode == 0 || mode == 2) {
    printf("%s\n", msg.text);
    return;
  }
  if (mode != 1 && mode != 3 && mode != LOG_OUTPUT_DAILY) return;
  std::lock_guard<std::mutex> g(file_lock_);
  std::string path;
  if (mode == LOG_OUTPUT_DAILY) {
    refreshDailyFile();
    path = current_file_;
  } else {
    path = work_path_ + current_file_;
  }
  if (appendLine(path, msg.text) > kLogRollBytes) roll(path);
}

// In modes 1 and 3, a file over kLogEarlyRollBytes is renamed to the work path plus a time stamp.
// In daily mode the day's file name is only refreshed.
void CLogFile::AutoBakLogFile() {
  const int mode = mode_;
  std::lock_guard<std::mutex> g(file_lock_);
  if (mode == 1 || mode == 3) {
    const std::string path = work_path_ + current_file_;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return;
    struct stat st;
    bool big = fstat(fd, &st) == 0 && st.st_size > kLogEarlyRollBytes;
    close(fd);
    if (big) rename(path.c_str(), (work_path_ + time_stamp("%Y%m%d_%H%M%S") + ".log").c_str());
  } else if (mode == LOG_OUTPUT_DAILY) {
    refreshDailyFile();
  }
}

}  // namespace Brennavoltique
