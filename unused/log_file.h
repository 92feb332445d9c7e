#pragma once
// CLogFile: an asynchronous line logger. Callers format a line and queue it; a worker thread hands
// each line to the listeners and writes it to standard output, one file, or a daily file that is
// moved aside when it grows past 8 MiB.
//
// The process-wide `Log` is built at start-up and never started, so Debug, Info, Warn, Error and
// Fatal on it return after one test, without expanding the format, and print nothing.
#include <atomic>
#include <cstdarg>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "unused/jmutex_lock.h"

namespace Brennavoltique {

class CTaskThread;

typedef int LogLevel;
enum : int {
  LOG_LEVEL_DEBUG = 1,
  LOG_LEVEL_INFO = 0,
  LOG_LEVEL_WARN = -1,
  LOG_LEVEL_ERROR = -2,
  LOG_LEVEL_FATAL = -3,
};

// Output modes of setLogOutput.
enum : int {
  LOG_OUTPUT_STDOUT = 0,  // also 2
  LOG_OUTPUT_FILE = 1,    // also 3: one file, named by the work path
  LOG_OUTPUT_NONE = 4,    // and every value not listed here
  LOG_OUTPUT_DAILY =
      5,  // work path + file name + "%Y%m%d.log"; the date name alone without a work path
};

constexpr int kLogLineSize = 648;             // one formatted line, NUL included
constexpr int kLogStoredChars = 644;          // the most a queued record keeps
constexpr int kLogPrefixChars = 34;           // "%08X " thread id and "[%Y/%m/%d %H:%M:%S] L: "
constexpr int kLogMessageSize = 516;          // room for the message after the prefix, NUL included
constexpr long kLogRollBytes = 8388608;       // a file past this is moved to a stamped name
constexpr long kLogEarlyRollBytes = 4194303;  // AutoBakLogFile moves a single file past this

struct _tagLogMsg {
  int level = 0;
  char text[kLogLineSize] = {};
};

struct _tagLogProc {
  void* context = nullptr;
  void (*proc)(int level, const char* text, void* context) = nullptr;
};

class CLogFile {
 public:
  CLogFile();
  virtual ~CLogFile();
  CLogFile(const CLogFile&) = delete;
  CLogFile& operator=(const CLogFile&) = delete;

  void setFileName(const char* name);
  void setWorkPath(const char* path);
  void setLogLevel(LogLevel level) { level_ = level; }
  void setLogOutput(int mode) { mode_ = mode; }
  LogLevel getLogLevel() const { return level_; }
  void setFromID(unsigned id) { from_id_ = static_cast<int>(id); }
  void setTraceLog(bool on) { trace_ = on; }
  void setUdpClient(bool) {}
  void Trace(unsigned, unsigned short, const char*) {}

  void addLogProc(_tagLogProc& proc);
  void delLogProc(_tagLogProc& proc);

  void start();
  void stop();
  int GetLogCount(int& free_count);

  void Debug(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void Info(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void Warn(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void Error(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void Fatal(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // Synchronous line to "sockleak.log" in the working directory, whatever the level and state.
  void Write(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  void AutoBakLogFile();

  static int LogWorkProc(long id, void* logger, std::function<int()>& alive);

 private:
  // The line as queued: thread id, local time, level letter, then at most 515 message chars.
  static void FormatLine(char (&line)[kLogLineSize], int level, const char* fmt, va_list ap);
  bool passes(int threshold) const {
    return running_.load(std::memory_order_relaxed) && level_ >= threshold;
  }
  void queueLine(int level, const char* fmt, va_list ap);
  int Process(std::function<int()>& alive);
  void output(const _tagLogMsg& msg);
  long appendLine(const std::string& path, const char* text);
  void roll(const std::string& path);
  void refreshDailyFile();
  void recycle(_tagLogMsg* msg);
  void freeRecords(std::deque<_tagLogMsg*>& records);

  std::atomic<int> mode_{LOG_OUTPUT_DAILY};
  std::atomic<LogLevel> level_{LOG_LEVEL_INFO};
  std::mutex file_lock_;  // guards the names below and the current day
  std::string file_name_;
  std::string current_file_;
  std::string work_path_;
  JMutex lock_;  // guards the three deques, the idle flag and the worker pointer
  std::deque<_tagLogProc> listeners_;
  std::deque<_tagLogMsg*> pending_;
  std::deque<_tagLogMsg*> free_;
  std::atomic<bool> running_{false};
  bool idle_ = true;
  std::atomic<bool> stopping_{false};
  CTaskThread* worker_ = nullptr;
  bool trace_ = false;
  int from_id_ = -1;
  struct tm day_ = {};
};

extern CLogFile Log;

}  // namespace Brennavoltique
