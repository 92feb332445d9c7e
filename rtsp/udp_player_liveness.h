#pragma once
// Whether a UDP player is still there. Its datagrams go out whether anybody receives them or not,
// so only what the player sends tells: its requests on the RTSP connection and its RTCP receiver
// reports. Either refreshes the session; a player that lets the session time-out pass without
// either is gone. A player that did send receiver reports and stopped is gone as well once the
// same time-out passes without one, even while it keeps refreshing the connection: its receiving
// side is no longer where we send (a player that quit without closing, or an address that
// changed under a NAT).
//
// A pure rule over the times it is told (milliseconds of any monotonic clock), so a test drives it
// in its own time.
#include <cstdint>

class UdpPlayerLiveness {
 public:
  enum class Verdict { kAlive, kSessionLapsed, kReportsStopped };

  explicit UdpPlayerLiveness(uint64_t now_ms = 0) : request_ms_(now_ms) {}

  void request(uint64_t now_ms) { request_ms_ = now_ms; }
  void report(uint64_t now_ms) {
    report_ms_ = now_ms;
    reported_ = true;
  }
  bool reported() const { return reported_; }

  Verdict check(uint64_t now_ms, uint64_t session_ms) const {
    if (reported_ && now_ms - report_ms_ > session_ms) return Verdict::kReportsStopped;
    const uint64_t last = reported_ && report_ms_ > request_ms_ ? report_ms_ : request_ms_;
    if (now_ms - last > session_ms) return Verdict::kSessionLapsed;
    return Verdict::kAlive;
  }

 private:
  uint64_t request_ms_;
  uint64_t report_ms_ = 0;
  bool reported_ = false;
};

// An RTCP compound packet a receiver sends (RFC 3550): version 2 and a first packet of sender or
// receiver report type, of a length that fits the datagram.
inline bool is_rtcp_report(const uint8_t* p, size_t len) {
  if (p == nullptr || len < 8 || (p[0] >> 6) != 2) return false;
  if (p[1] != 200 && p[1] != 201) return false;
  const size_t words = (static_cast<size_t>(p[2]) << 8) | p[3];
  return (words + 1) * 4 <= len;
}
