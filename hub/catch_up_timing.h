#pragma once
// The times a late joiner is sent the GOP cache with, so that it reaches the live edge at once.
//
// The cache runs from the newest key frame up to the live message the joiner goes on with. Sent
// with their own times, a player presents that backlog at the stream's pace and stays as far
// behind as the cache was long, for the whole session. So the cached pictures are squeezed into
// the milliseconds just before the live message: every decode time and presentation time below
// the live message's time is moved up to it by rank (the newest to one millisecond before it, the
// next to two before, ...), times at or after it stay. One order-keeping map for both kinds of time
// keeps the decode order, the presentation order (B-frames: a picture presented before one decoded
// ahead of it still is), every presentation time at or after its decode time, and the pictures
// presented after the join point where they were. A composition offset is then the difference of
// the two mapped times. Cached audio from before the live message is left out: a player plays
// audio at its own rate, and a second of it squeezed into milliseconds would only be clipped or
// played late. Audio stamped at or after the live message goes as it is.
#include <cstdint>
#include <vector>

struct CachedMessage {
  bool video = false;
  uint64_t timestamp = 0;   // decode time, ms
  bool composed = false;    // carries a composition offset (H.264 and H.265 pictures)
  int32_t composition = 0;  // presentation minus decode time, ms
};

struct CatchUpSend {
  bool send = false;
  uint64_t timestamp = 0;
  int32_t composition = 0;  // meaningful where the message is `composed`
};

// One entry per cached message, in the same order. `live` is the live message's time.
std::vector<CatchUpSend> catch_up_times(const std::vector<CachedMessage>& cached, uint64_t live);
