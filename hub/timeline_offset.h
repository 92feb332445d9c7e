#pragma once
// The time line of one stream as its consumers see it. A publisher that reconnects starts its
// timestamps again (mostly from 0); players, FLV sessions and RTSP viewers that stay connected
// across the change would see time run backwards, which decoders and browser players take for a
// broken stream ("Non-monotonous DTS", a frozen picture). So every message of a later publisher is
// shifted to go on right after the newest time the stream's consumers have seen; the first
// publisher's timestamps pass unchanged.
#include <cstdint>

class TimelineOffset {
 public:
  // How far after the newest time of the previous publisher the next one's first message lands:
  // about one video frame.
  static constexpr uint64_t kRestartStepMs = 40;

  // A new publisher is attached: its first message continues the stream.
  void restart() { restart_pending_ = true; }
  // The consumers' time of a message stamped `ts` by the current publisher.
  uint64_t apply(uint64_t ts);
  int64_t offset() const { return offset_; }

 private:
  bool seen_ = false;
  bool restart_pending_ = false;
  int64_t offset_ = 0;
  uint64_t newest_ = 0;
};
