#pragma once
// A connection's throughput: bytes counted over a window that restarts after 10 MiB.
#include <cstdint>
#include <string>

#include "runtime/stopwatch.h"

namespace Brennavoltique {

class _tagRateLimit {
 public:
  // The window restarts once the count passes this many bytes.
  static constexpr uint64_t kWindowBytes = 10 * 1024 * 1024;

  _tagRateLimit();
  // Restarts the window now, at 0 bytes.
  void init() {
    bytes_ = 0;
    watch_.reset();
  }
  // Adds (or, negative, subtracts) bytes; past kWindowBytes the window restarts at 0.
  void add(int bytes);
  // The window's rate as "x.xx b/s", "kb/s" or "mb/s" (two decimals, cut).
  std::string display() const;
  // The text of `bytes` over `elapsed_ms` (0 counts as 1 ms).
  static std::string format_rate(uint64_t bytes, uint64_t elapsed_ms);

  uint64_t bytes() const { return bytes_; }

 private:
  TimeDuration watch_;
  uint64_t bytes_;
};

}  // namespace Brennavoltique
