/*
 * Puts finished RTP runs into one viewer log by reference for interleaved TCP delivery. The
 * framing writes a 4-byte channel prefix for a packet entry and none for a kWholeRun entry, whose
 * bytes carry prefixes already; every entry keeps its run alive through the add_ref and release
 * callbacks.
 */
#include "rtsp/interleave_log.h"

#include "rtsp/rtp_run.h"

namespace Brennavoltique {

namespace {

class InterleaveFraming : public LogFraming {
 public:
  bool frame(uint8_t type, uint64_t, size_t body_len, uint8_t* head, size_t& head_len, uint8_t*,
             size_t& tail_len) const override {
    tail_len = 0;
    if (type == kWholeRun) {
      head_len = 0;
      return true;
    }
    // Bodies over 65535 bytes are refused before any prefix is written.
    if (body_len > 0xffff) return false;
    put_interleave_head(head, type, static_cast<uint32_t>(body_len));
    head_len = kInterleaveHead;
    return true;
  }
};

void add_ref(void* run) { static_cast<RtpRun*>(run)->add_ref(); }
void release(void* run) { static_cast<RtpRun*>(run)->release(); }

}  // namespace

const LogFraming& interleave_framing() {
  static const InterleaveFraming kFraming;
  return kFraming;
}

InterleaveLog::InterleaveLog(std::vector<Track> tracks)
    : tracks_(std::move(tracks)), log_(interleave_framing()) {
  for (const Track& t : tracks_) takes_video_ = takes_video_ || (t.video && t.channel >= 0);
}

void InterleaveLog::append(size_t track, RtpRun* run) {
  if (track >= tracks_.size() || tracks_[track].channel < 0 || run->packets().empty()) return;
  const uint8_t channel = static_cast<uint8_t>(tracks_[track].channel);
  // A frame cut after some of its packets is a broken picture: only a run that starts a key
  // frame is a place to begin at.
  const bool key = run->video() ? run->key() && run->starts_frame() : !takes_video_;
  const ViewerLog::BodyOwner owner{run, &add_ref, &release};
  if (channel == run->channel()) {
    log_.append_ref(kWholeRun, 0, run->bytes(), run->size(), key, owner);
    return;
  }
  bool first = true;
  for (const RtpRun::Packet& p : run->packets()) {
    log_.append_ref(channel, 0, run->bytes() + p.at, p.len, key && first, owner);
    first = false;
  }
}

}  // namespace Brennavoltique
