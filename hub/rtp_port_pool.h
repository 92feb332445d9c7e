#pragma once
// The RTP port cycle: even steps of 2 through [min, max], each RTP port handed out at most once at
// a time (the RTSP side binds RTCP on port + 1). No lock and no coroutine inside: RTMPManager holds
// its port lock around every call.
#include <cstddef>
#include <cstdint>
#include <unordered_set>

class RtpPortPool {
 public:
  // A port from the cycle, or 0 when none is free. `min`/`max` are read at every call, so the
  // pool follows the settings as they stand.
  uint16_t get(uint16_t min, uint16_t max);
  // Gives a port back; one not handed out is ignored. The cycle position stays where it is.
  void put(uint16_t port);
  size_t in_use() const { return used_.size(); }

 private:
  uint16_t next_ = 0;  // the last port handed out, 0 before the first request
  std::unordered_set<uint16_t> used_;
};
