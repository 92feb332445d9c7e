/*
 * Drives the file logger through a temporary directory. Lines are queued and written by a worker
 * thread into a daily file, and also passed to registered callbacks on that thread. stop writes
 * whatever is still queued before returning. The global Log, if never started, drops calls without
 * formatting them. Level filtering, message cutting and moving a file aside past 8 MiB are checked
 * against the text written.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "storage/file_utils.h"
#include "unit/temp_dir_test_util.h"
#include "unused/log_file.h"
#include "unit/runtime/runtime_test_util.h"

using namespace Brennavoltique;

using runtimetest::wait_until;

namespace {

std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  return names;
}

std::string today(const char* fmt) {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char text[32];
  strftime(text, sizeof(text), fmt, &local);
  return text;
}

class FileLogger : public unit_test::TempDirTest {
 protected:
  // Stopping in TearDown ends the worker even when a test fails midway.
  void TearDown() override { log_.stop(); }
  // Daily mode: files are dir/app-YYYYMMDD.log.
  void startDaily(LogLevel level) {
    log_.setWorkPath((root_ + "/").c_str());
    log_.setFileName("app-");
    log_.setLogOutput(LOG_OUTPUT_DAILY);
    log_.setLogLevel(level);
    log_.start();
  }
  std::string dailyPath() const { return root_ + "/app-" + today("%Y%m%d") + ".log"; }

  CLogFile log_;
};

// Filled by the callback from the worker thread, so its fields are guarded by the mutex.
struct Seen {
  std::mutex lock;
  std::vector<std::string> texts;
  std::vector<pthread_t> threads;
};

// Records each line's text and the thread that delivered it.
void remember(int, const char* text, void* context) {
  auto* seen = static_cast<Seen*>(context);
  std::lock_guard<std::mutex> g(seen->lock);
  seen->texts.push_back(text);
  seen->threads.push_back(pthread_self());
}

}  // namespace

TEST(LogFacade, NeverStartedLogIsSilentAndDoesNotFormat) {
  const std::string daily = today("%Y%m%d") + ".log";
  struct stat st;
  const bool existed = stat(daily.c_str(), &st) == 0;
  // A pointer that would crash if the format were expanded.
  const char* poison = reinterpret_cast<const char*>(static_cast<uintptr_t>(1));
  Log.Debug("%s", poison);
  Log.Info("%s", poison);
  Log.Warn("%s", poison);
  Log.Error("%s", poison);
  Log.Fatal("%s", poison);
  int free_count = -1;
  // Both the queued count and the free count are 0, so no record was even taken.
  EXPECT_EQ(Log.GetLogCount(free_count), 0);
  EXPECT_EQ(free_count, 0);
  // The check only counts when no file of that name existed in the working directory beforehand.
  if (!existed) {
    EXPECT_NE(stat(daily.c_str(), &st), 0);
  }
}

TEST_F(FileLogger, WorkerWritesLinesInOrderAndStopWritesWhatWasQueued) {
  Seen seen;
  _tagLogProc proc;
  proc.context = &seen;
  proc.proc = &remember;
  log_.addLogProc(proc);
  startDaily(LOG_LEVEL_INFO);
  constexpr int kLines = 300;
  for (int i = 0; i < kLines; ++i) log_.Info("line %d", i);
  // Returning from stop must mean all 300 lines reached the file.
  log_.stop();  // must not lose the lines still queued

  const std::string text = read_file(dailyPath());
  std::istringstream in(text);
  std::string line;
  int n = 0;
  // Each line is 8 hex digits, a bracketed time, the level letter and the message, ended by \r\n;
  // getline leaves the \r.
  const std::regex shape(R"(^[0-9A-F]{8} \[\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\] I: line (\d+)\r$)");
  while (std::getline(in, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    EXPECT_EQ(std::stoi(m[1]), n);
    ++n;
  }
  EXPECT_EQ(n, kLines);
  int free_count = -1;
  EXPECT_EQ(log_.GetLogCount(free_count), 0);
  // After stop, no record is queued and none is held in the free pool.
  EXPECT_EQ(free_count, 0);  // every record was released

  std::lock_guard<std::mutex> g(seen.lock);
  ASSERT_EQ(seen.texts.size(), static_cast<size_t>(kLines));
  // Each callback ran on another thread than the one logging.
  for (pthread_t t : seen.threads)
    EXPECT_FALSE(pthread_equal(t, pthread_self()));  // the worker's thread

  // A stopped logger drops new lines at once and can be started again.
  log_.Info("after stop");
  // A line logged after stop never reaches the file.
  EXPECT_EQ(read_file(dailyPath()).find("after stop"), std::string::npos);
  log_.delLogProc(proc);
  log_.start();
  log_.Info("again");
  log_.stop();
  // A restart appends to the same daily file.
  EXPECT_NE(read_file(dailyPath()).find("I: again"), std::string::npos);
}

TEST_F(FileLogger, LevelFilterAndMessageLimit) {
  // Only error and fatal pass a LOG_LEVEL_ERROR filter.
  startDaily(LOG_LEVEL_ERROR);
  log_.Debug("debug-line");
  log_.Info("info-line");
  log_.Warn("warn-line");
  log_.Error("error-line");
  log_.Fatal("fatal-line");
  log_.Error("%s", std::string(600, 'x').c_str());
  log_.stop();
  const std::string text = read_file(dailyPath());
  for (const char* dropped : {"debug-line", "info-line", "warn-line"}) {
    EXPECT_EQ(text.find(dropped), std::string::npos) << dropped;
  }
  EXPECT_NE(text.find("E: error-line\r\n"), std::string::npos);
  EXPECT_NE(text.find("F: fatal-line\r\n"), std::string::npos);
  const size_t at = text.find("E: x");
  ASSERT_NE(at, std::string::npos);
  const size_t end = text.find("\r\n", at);
  // The timestamp prefix takes 31 characters and "E: " 3 more, so 34 + 515 = 549.
  EXPECT_EQ(end - (at + 3), 515u);  // the message is cut, the line is 549 characters
}

TEST_F(FileLogger, FileMovesAsideWhenItGrowsPast8MiB) {
  // A sparse file just below the limit: the next line takes it past 8388608 bytes.
  { std::ofstream f(dailyPath(), std::ios::binary); }
  // The file is sparse at 8388598 bytes, so one more line carries it past the limit without
  // writing 8 MiB.
  ASSERT_EQ(truncate(dailyPath().c_str(), 8388608 - 10), 0);
  startDaily(LOG_LEVEL_INFO);
  log_.Info("pushes it over");
  // The daily name disappears once the worker has moved the full file aside.
  ASSERT_TRUE(wait_until([&] {
    struct stat st;
    return stat(dailyPath().c_str(), &st) != 0;
  }));
  log_.Info("fresh file");
  log_.stop();
  EXPECT_EQ(read_file(dailyPath()).find("pushes it over"), std::string::npos);
  EXPECT_NE(read_file(dailyPath()).find("fresh file"), std::string::npos);
  // The moved file gets a name with date and time, app-YYYYMMDD_HHMMSS.log.
  const std::regex rolled(R"(app-\d{8}_\d{6}\.log)");
  int rolled_files = 0;
  for (const auto& n : list_dir(root_)) {
    if (std::regex_match(n, rolled)) {
      ++rolled_files;
      struct stat st;
      stat((root_ + "/" + n).c_str(), &st);
      // The moved file holds the line that pushed it over, so it is past 8 MiB.
      EXPECT_GT(st.st_size, 8388608);
    }
  }
  EXPECT_EQ(rolled_files, 1);
}
