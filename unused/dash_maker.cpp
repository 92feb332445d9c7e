/*
 * Sets the base segmenter's retention, backup and playlist rules for this twin, and formats the
 * current UTC time as text.
 */
#include "unused/dash_maker.h"

#include <ctime>

namespace {

constexpr int64_t kDashLiveCache = 4;
constexpr int64_t kDashBackupPeriodMs = 60000;

}  // namespace

DashMaker::DashMaker(bool vod) : HlsMaker(vod) {
  rules_.live_cache = kDashLiveCache;
  rules_.backup_period_ms = kDashBackupPeriodMs;
  rules_.live_mp4_playlist = false;
  rules_.map_in_backup = false;
  rules_.cover_targets = false;
}

std::string get_utc_time() {
  const time_t now = std::time(nullptr);
  tm utc{};
  gmtime_r(&now, &utc);
  char text[128];
  const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  // Uses the length strftime reports, which is 0, giving an empty string, when the text does not
  // fit the buffer.
  return std::string(text, n);
}
