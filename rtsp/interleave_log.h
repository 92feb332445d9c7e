#pragma once
// The RTSP players over TCP of one stream that take the same tracks on the same interleaved
// channels, served from one shared log (hub/viewer_log.h) like every other viewer of the server:
// one queue, one cap rule, one resume-at-key-frame rule, batched gather writes and one TLS path.
// Its entries are the stream's RTP runs (rtsp/rtp_run.h) by reference: a run whose prefixes carry
// this log's channel for its track is one entry; otherwise each packet is an entry of its own,
// behind a 4-byte prefix the log writes once for all its players.
//
// Where a player may start or resume: the first packet of a key frame; in a log without video,
// any frame.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "hub/viewer_log.h"

namespace Brennavoltique {

class RtpRun;

// How an entry of RTP goes on an RTSP connection: its type is the interleaved channel of one
// packet, behind the prefix the framing writes, or kWholeRun for a run whose bytes hold their
// prefixes already.
constexpr uint8_t kWholeRun = 255;
const LogFraming& interleave_framing();

class InterleaveLog {
 public:
  // A track as the players of the log take it.
  struct Track {
    int channel;  // its RTP channel, -1 when they do not take it
    bool video;
    bool operator==(const Track& o) const { return channel == o.channel && video == o.video; }
  };

  explicit InterleaveLog(std::vector<Track> tracks);
  InterleaveLog(const InterleaveLog&) = delete;
  InterleaveLog& operator=(const InterleaveLog&) = delete;

  const std::vector<Track>& tracks() const { return tracks_; }
  ViewerLog& log() { return log_; }

  // Appends a finished run of track `track` (nothing when the players do not take it).
  void append(size_t track, RtpRun* run);

  // When the log was last flushed (the owner's batch clock).
  int64_t flushed_at = 0;

 private:
  std::vector<Track> tracks_;
  bool takes_video_ = false;
  ViewerLog log_;
};

}  // namespace Brennavoltique
