#pragma once
// How long a connection's input may stay paused because its requests made us queue more than it
// reads (RTMP commands and pings, RTSP requests, pipelined HTTP requests, WebSocket control
// frames); the rule is written once, each listener only says what it holds and how it waits.
//
// Each pause lasts until the peer has read its backlog down. Time paused is a debt that time
// unpaused pays back, one for one: a peer that reads a little now and then, just enough to end
// each pause and start the next one at once, is paused nearly all the time and is closed as soon
// as its debt reaches kMaxPausedUs, like one that never reads; a client that is paused less than
// half of the time (a slow moment, or a pipeliner that reads what it asked for) never is. Times
// are microseconds of one monotonic clock (st_utime()).
#include <cstdint>

class InputPause {
 public:
  static constexpr uint64_t kMaxPausedUs = 10ull * 1000 * 1000;

  // A pause begins at `now`: returns the moment by which it must have ended, or the connection is
  // to be closed (`now` itself when the pauses before it used the whole allowance).
  uint64_t begin(uint64_t now) {
    if (ended_at_ != 0 && now > ended_at_) {
      const uint64_t repaid = now - ended_at_;
      paused_ = paused_ > repaid ? paused_ - repaid : 0;
    }
    begun_at_ = now;
    return now + (paused_ < kMaxPausedUs ? kMaxPausedUs - paused_ : 0);
  }
  // The pause that began ended at `now`: the backlog went down, or the connection is closed.
  void end(uint64_t now) {
    if (now > begun_at_) paused_ += now - begun_at_;
    ended_at_ = now == 0 ? 1 : now;
  }
  // Time paused not yet paid back, as of the last pause's end.
  uint64_t paused() const { return paused_; }

 private:
  uint64_t paused_ = 0;
  uint64_t begun_at_ = 0;
  uint64_t ended_at_ = 0;  // 0: never paused
};
