/*
 * Counts bytes since the stopwatch last restarted and renders them as a bit rate.
 */
#include "pacing/rate_meter.h"

#include "runtime/str_utils.h"

namespace Brennavoltique {

_tagRateLimit::_tagRateLimit() : watch_(true), bytes_(0) {}

void _tagRateLimit::add(int bytes) {
  // A negative count widens through int64 first, so the unsigned add subtracts it.
  bytes_ += static_cast<uint64_t>(static_cast<int64_t>(bytes));
  if (bytes_ > kWindowBytes) init();
}

std::string _tagRateLimit::display() const {
  return format_rate(bytes_, static_cast<uint64_t>(static_cast<int64_t>(watch_.duration())));
}

std::string _tagRateLimit::format_rate(uint64_t bytes, uint64_t elapsed_ms) {
  if (elapsed_ms == 0) elapsed_ms = 1;
  // Bytes per second times 8: 1,000,000 bytes over 2000 ms gives 4,000,000 b/s, shown as 3.81
  // mb/s.
  double rate = static_cast<double>(bytes) / (static_cast<double>(elapsed_ms) / 1000.0) * 8.0;
  if (rate > 1048576.0) return double_to_string(2, rate / 1048576.0) + " mb/s";
  if (rate > 1024.0) return double_to_string(2, rate / 1024.0) + " kb/s";
  return double_to_string(2, rate) + " b/s";
}

}  // namespace Brennavoltique
