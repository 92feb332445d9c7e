/*
 * Renders the manifest at the current wall-clock second into a caller's buffer, and finds the
 * start of the newest timeline entry for one object type.
 */
#include "unused/dash_playlist.h"

#include <climits>
#include <cstring>
#include <string>

#include "runtime/stopwatch.h"

int dash_mpd_playlist(const dash_mpd_t* mpd, char* buffer, size_t size, const char* name) {
  std::string text;
  dash_mpd_render(mpd, name, static_cast<time_t>(Brennavoltique::wall_clock_ms() / 1000), text);
  // The length is capped so the int result cannot wrap. With size 10 and a 10-byte text, n is not
  // below size, so only an empty string is written and 10 is returned.
  size_t n = text.size() > INT_MAX ? INT_MAX : text.size();
  if (buffer && n < size) {
    memcpy(buffer, text.data(), n);
    buffer[n] = 0;
  } else if (buffer && size) {
    buffer[0] = 0;
  }
  return static_cast<int>(n);
}

int64_t dash_mpd_last_timestamp(const dash_mpd_t* mpd, uint8_t object) {
  if (!mpd) return 0;
  for (int i = 0; i < mpd->count; ++i) {
    const dash_adaptation_t& s = mpd->sets[i];
    if (s.object == object && !s.timeline.empty()) return s.timeline.back().start;
  }
  return 0;
}
