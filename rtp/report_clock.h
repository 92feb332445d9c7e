#pragma once
// The wall-clock time of a stream's media time, as every sender report of the stream states it:
// one mapping shared by all its tracks and players, so a player can line the tracks up. It is
// fixed at the first report and follows the media from there, so reports of one stream never
// contradict each other, whatever the publisher's pace or the batching does to when they are sent.
#include <cstdint>

class ReportClock {
 public:
  // A frame time this far behind the newest is a publisher whose clock started over: the
  // mapping starts over with it.
  static constexpr uint64_t kMediaRestartMs = 10 * 1000;

  // A frame at media time `ms` went out.
  void note(uint64_t ms);
  // A new publisher: its media times map to the wall clock anew.
  void restart();
  // The stream's media time now (the newest frame's), and its wall-clock time as an NTP
  // timestamp. False before any frame.
  bool now(uint64_t& ntp, uint64_t& media_ms);

 private:
  uint64_t media_ms_ = 0;
  bool media_timed_ = false;
  // The Unix time (microseconds) media time 0 maps to; 0 before the first report.
  int64_t origin_us_ = 0;
};
