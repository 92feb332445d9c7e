#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "unused/task_scheduler.h"
#include "unit/runtime/runtime_test_util.h"

using namespace Brennavoltique;

using runtimetest::wait_until;

namespace {

int dumped_timeout(CTaskScheduler& s) {
  std::smatch m;
  const std::string text = s.dump();
  if (!std::regex_search(text, m, std::regex("timeout : (-?\\d+)"))) return -999;
  return std::stoi(m[1]);
}

int dumped_interval(CTaskScheduler& s, long id) {
  std::smatch m;
  const std::string text = s.dump();
  if (!std::regex_search(text, m, std::regex("task \\( " + std::to_string(id) + ", (\\d+) \\)")))
    return -1;
  return std::stoi(m[1]);
}

struct Fired {
  std::mutex lock;
  std::vector<std::pair<long, std::chrono::steady_clock::time_point>> at;
  int count(long id) {
    std::lock_guard<std::mutex> g(lock);
    int n = 0;
    for (auto& f : at) n += f.first == id;
    return n;
  }
};

int record(long id, void* context, std::function<int()>&) {
  auto* f = static_cast<Fired*>(context);
  std::lock_guard<std::mutex> g(f->lock);
  f->at.emplace_back(id, std::chrono::steady_clock::now());
  return 0;
}

std::function<int()> always() {
  return [] { return 1; };
}

}  // namespace

TEST(TaskScheduler, PeriodIsTheGcdOfSmallerIntervals) {
  struct Case {
    std::vector<int> intervals;
    int period;
  };
  const Case cases[] = {
      {{300, 200}, 100},
      {{300, 200, 500}, 100},
      {{200, 300}, 200},  // a larger interval never lowers the period
      {{250}, 250},
  };
  for (const auto& c : cases) {
    CTaskScheduler s;
    long id = 1;
    for (int ms : c.intervals) EXPECT_EQ(s.setTimer(id++, ms, nullptr, nullptr), 1);
    EXPECT_EQ(dumped_timeout(s), c.period);
  }
  CTaskScheduler s;
  EXPECT_EQ(s.setTimer(1, 0, nullptr, nullptr), 0);
  EXPECT_EQ(s.setTimer(1, -5, nullptr, nullptr), 0);
  EXPECT_EQ(s.isHasTimer(1), 0);
  EXPECT_EQ(CTaskScheduler::gcd1(300, 200), 100);
}

TEST(TaskScheduler, BackOffGrowsToTheMaxInterval) {
  CTaskScheduler s;
  s.setTimer(9, 1000, nullptr, nullptr);
  s.resetTimer(9, 100);
  std::vector<int> got;
  for (int i = 0; i < 7; ++i) {
    s.resetTimer(9);
    got.push_back(dumped_interval(s, 9));
  }
  EXPECT_EQ(got, (std::vector<int>{120, 160, 240, 400, 720, 1000, 1000}));
  EXPECT_EQ(s.resetTimer(404), 1);  // unknown ids change nothing
  EXPECT_EQ(s.killTimer(404), 1);
}

TEST(TaskScheduler, TimerLivesUntilEverySetIsKilled) {
  CTaskScheduler s;
  auto alive = always();
  s.setTimer(5, 1000, nullptr, nullptr);
  s.setTimer(5, 1000, nullptr, nullptr);
  s.killTimer(5);
  s.recycleTimer(alive);
  EXPECT_EQ(s.isHasTimer(5), 1);
  s.killTimer(5);
  s.killTimer(5);  // count -1: kept
  s.recycleTimer(alive);
  EXPECT_EQ(s.isHasTimer(5), 1);
  s.setTimer(5, 1000, nullptr, nullptr);  // back to 0
  s.recycleTimer(alive);
  EXPECT_EQ(s.isHasTimer(5), 0);
  EXPECT_EQ(dumped_timeout(s), 0);  // no timer left: wait for wake-ups only
}

TEST(TaskScheduler, TimerWithoutProcedureCallsTheSink) {
  CTaskScheduler s;
  Fired fired;
  auto alive = always();
  s.setTimer(11, 1, nullptr, nullptr);
  s.runTimerLoop(alive);  // no sink: nothing happens
  s.setSink(ITaskSink(&fired, &record));
  ASSERT_TRUE(wait_until([&] {
    s.runTimerLoop(alive);
    return fired.count(11) > 0;
  }));
}

TEST(TaskScheduler, TimersFireOnTheirPassesAndStopEndsThem) {
  // Period 100; the 150 ms timer can fire only on a pass at least 150 ms after its last firing,
  // so on every second pass.
  CTaskScheduler s;
  Fired fired;
  const auto t0 = std::chrono::steady_clock::now();
  s.setTimer(1, 100, &record, &fired);
  s.setTimer(2, 150, &record, &fired);
  s.start();
  ASSERT_TRUE(wait_until([&] { return fired.count(2) >= 2; }));
  s.stop();
  const int after_stop = fired.count(1) + fired.count(2);
  std::vector<std::chrono::steady_clock::time_point> slow;
  {
    std::lock_guard<std::mutex> g(fired.lock);
    for (auto& f : fired.at) {
      if (f.first == 2) slow.push_back(f.second);
    }
  }
  // On time, that is every second pass (200 ms apart); on a busy machine a pass may come late and
  // then fire it earlier than that, but never before its 150 ms have passed (less the millisecond
  // the scheduler's clock rounds away).
  EXPECT_GE(slow[0] - t0, std::chrono::milliseconds(149));
  EXPECT_GE(slow[1] - slow[0], std::chrono::milliseconds(149));
  EXPECT_GE(fired.count(1), 3);
  EXPECT_EQ(s.isHasTimer(1), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  EXPECT_EQ(fired.count(1) + fired.count(2), after_stop);  // nothing fires after stop returned
}
