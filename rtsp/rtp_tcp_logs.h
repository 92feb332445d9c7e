#pragma once
// The interleaved players of one RTSP stream on the viewers' one send path: the stream's shared
// logs (hub/viewer_log.h), one per set of interleaved channels its TCP players chose (nearly
// always one: every player asks for 0-1 and 2-3). Each frame's shared RTP run (rtsp/rtp_run.h)
// becomes entries of every log that carries its track, by reference: the whole run as one entry
// when its packets' prefixes already name the log's channel, else one entry per packet with the
// log's own 4-byte prefix in front of the shared packet. The cap, the resume at a key frame, the
// batched gather writes and the rule for a player that stops reading are then the log's, as for
// RTMP and FLV viewers.
//
// All on the server's one thread, under the stream hub's lock.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "hub/viewer_log.h"

namespace Brennavoltique {
class RtpRun;
}

class RtpTcpLogs {
 public:
  // Per track (the hub's track index): the player's interleaved RTP channel, -1 when it does not
  // take the track over TCP.
  using Channels = std::vector<int>;

  RtpTcpLogs() = default;
  ~RtpTcpLogs();
  RtpTcpLogs(const RtpTcpLogs&) = delete;
  RtpTcpLogs& operator=(const RtpTcpLogs&) = delete;

  // Puts a player that plays on the log of its channels (leaving any other it was on); it starts
  // at the next run of any of its tracks. `video`: whether it takes a video track (else any
  // audio packet is a place it may resume at). The log, which the player keeps while it may write
  // from it.
  std::shared_ptr<ViewerLog> join(LogViewer* v, const Channels& channels, bool video);
  void leave(LogViewer* v);

  // A run of track `track` (`video`: of a video track) to every log that carries it, each
  // entry holding a reference. A player resumes at a key run of its video, or at any run when it
  // takes no video.
  void append(size_t track, Brennavoltique::RtpRun* run, bool video);
  // An RTCP packet of track `track` (on its RTCP channel, the RTP channel + 1) for every player
  // of every log that carries it, behind all media they have been sent.
  void append_control(size_t track, const uint8_t* pkt, size_t len);

  // Flushes the logs the batch rule says are due (every log with `force`); `quiet`: no frame came
  // (the hub's idle pass).
  void flush(uint64_t now_us, bool force, bool quiet);

  size_t logs() const { return slots_.size(); }
  size_t viewers() const;

 private:
  struct Slot {
    Channels channels;
    bool video = false;
    std::shared_ptr<ViewerLog> log;
    std::vector<LogViewer*> joining;  // added, not started: they start at the next entry
  };
  Slot* slot_of(const LogViewer* v);
  void start_joining(Slot& s);

  std::vector<Slot> slots_;
};
