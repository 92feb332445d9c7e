#pragma once
// Shared helpers of the runtime tests: a bounded wait for what other threads do.
#include <chrono>
#include <thread>

namespace runtimetest {

// Polls pred every millisecond until it holds (true) or ms milliseconds have passed (false).
template <typename Pred>
bool wait_until(Pred pred, int ms = 3000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace runtimetest
