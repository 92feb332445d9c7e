// A stream's frames to its RTSP players: the feed read and packetised once per track, the runs
// handed out, catch-ups, sender reports and the BYE.
#include "rtsp/rtsp_fan_out.h"

#include <openssl/rand.h>

#include <cstdlib>

#include "hub_ports/shared_buffer.h"
#include "media/flv_tag.h"
#include "rtp/rtcp_sender_report.h"
#include "rtp/rtp_parse.h"
#include "rtsp/rtsp_track_transport.h"
#include "runtime/byte_order.h"
#include "runtime/diag.h"

using namespace Brennavoltique;

namespace {

uint16_t random16() {
  uint16_t v = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1)
    v = static_cast<uint16_t>(rand());
  return v;
}

// Payload bytes of a run's packets (their RTP headers left out), for the sender reports.
size_t run_payload(const RtpRun& run) {
  size_t n = 0;
  for (const RtpRun::Packet& p : run.packets())
    n += p.len > kRtpHeaderSize ? p.len - kRtpHeaderSize : 0;
  return n;
}

}  // namespace

RtspFanOut::RtspFanOut(RTSPApplication* owner, std::vector<rtsp_track>& tracks,
                       RtspTrackTransport& transport, RtspPlaySessions& sessions)
    : owner_(owner), tracks_(tracks), transport_(transport), sessions_(sessions) {
  // Every packet a player gets carries this one SSRC, whichever publisher sent it; the UDP
  // players' SETUP replies announce it.
  framer_.set_ssrc(transport_.pair().rtp().getParse().get_ssrc());
  numbering_.audio_seq = random16();
  numbering_.video_seq = random16();
  runs_ = new RtpRunPool();
}

RtspFanOut::~RtspFanOut() {
  // Runs still queued on players' connections bring the pool down when they come home.
  runs_->retire();
  feed_.clear();
}

uint32_t RtspFanOut::rtp_time(const rtsp_track& t, uint64_t ms) const {
  return static_cast<uint32_t>(ms * t.clock / 1000) + line(t.video).shift();
}

// ---- the frames ---------------------------------------------------------------------------------

int RtspFanOut::rtmp_to_rtp() {
  catch_up_.clear();
  live_.clear();
  feed_.take(catch_up_, live_);
  if (!catch_up_.empty()) {
    catch_up(catch_up_);
    for (SharedBuffer* msg : catch_up_) msg->release();
  }
  for (SharedBuffer* msg : live_) {
    feed_.note_frame(msg->get_type_id(), msg->msg_timestamp);
    if (msg->get_type_id() == flv_tag::kAudio)
      rtmp_to_rtp_audio(msg);
    else if (msg->get_type_id() == flv_tag::kVideo)
      rtmp_to_rtp_video(msg);
    msg->release();
  }
  const bool moved = !catch_up_.empty() || !live_.empty();
  catch_up_.clear();
  live_.clear();
  return moved ? 1 : 0;
}

int RtspFanOut::rtmp_to_rtp_audio(SharedBuffer* msg) {
  RtmpFramePacker::Frame frame;
  if (!framer_.audio_frame(msg, frame)) return 0;
  return send_frame(false, frame, msg->msg_timestamp);
}

int RtspFanOut::rtmp_to_rtp_video(SharedBuffer* msg) {
  RtmpFramePacker::Frame frame;
  if (!framer_.video_frame(msg, frame)) return 0;
  // Players waiting to start do so here, their PLAY answered with this frame's first packet as
  // their first of the track.
  if (frame.key && sessions_.waiting() > 0) {
    uint64_t at_ms = 0;
    sessions_.start_waiting(sessions_.play_instant(at_ms) ? &at_ms : nullptr);
  }
  return send_frame(true, frame, msg->msg_timestamp);
}

int RtspFanOut::send_frame(bool video, const RtmpFramePacker::Frame& frame, uint64_t ms) {
  for (rtsp_track& t : tracks_) {
    if (t.video != video || t.payload != frame.pt) continue;
    RtpRun* run = new_run(t, frame.key);
    if (run == nullptr) return 0;
    RtmpFramePacker::Frame placed = frame;
    placed.ts = line(t.video).fed(frame.ts, static_cast<int64_t>(st_utime_last_clock()), t.clock);
    framer_.pack(t.video, placed, numbering_, run);
    note_sent(t, ms, run->packets().size(), run_payload(*run));
    fan_out(t, run);
    run->release();
  }
  return 1;
}

void RtspFanOut::catch_up(const std::vector<SharedBuffer*>& frames) {
  if (sessions_.waiting() == 0 || frames.empty()) return;
  // The frames from the newest key frame on, packetised once for every player waiting now into
  // runs of their own, one per track. Numbered so that their last packet comes just before the
  // stream's next one: the players go on with the live packets without a gap.
  std::vector<RtpRun*> runs(tracks_.size(), nullptr);
  std::vector<RtspPlaySessions::TrackStart> starts(tracks_.size());
  send_rtp_data numbering;
  bool key_seen = false;
  for (const SharedBuffer* msg : frames) {
    const bool video = msg->get_type_id() == flv_tag::kVideo;
    RtmpFramePacker::Frame frame;
    if (video ? !framer_.video_frame(msg, frame) : !framer_.audio_frame(msg, frame)) continue;
    // A decoder begins at the key frame: nothing ahead of it.
    key_seen = key_seen || frame.key;
    if (!key_seen) continue;
    for (size_t i = 0; i < tracks_.size(); ++i) {
      rtsp_track& t = tracks_[i];
      if (t.video != video || t.payload != frame.pt) continue;
      // The cached frames are older than the live ones: they take the line's shift as it is,
      // placing the line only when no frame since the change of side has.
      RtmpFramePacker::Frame placed = frame;
      RtpOutTimeline& on = line(t.video);
      placed.ts = on.anchored()
                      ? frame.ts + on.shift()
                      : on.fed(frame.ts, static_cast<int64_t>(st_utime_last_clock()), t.clock);
      if (runs[i] == nullptr) {
        runs[i] = runs_->make(catch_up_channel(i), t.video, t.video);
        if (runs[i] == nullptr) continue;
        starts[i].set = true;
        starts[i].rtptime = placed.ts;
      }
      // Past the bound the catch-up is given up (below): no more memory goes into it.
      if (runs[i]->size() > kMaxCatchUpBytes) continue;
      framer_.pack(t.video, placed, numbering, runs[i]);
    }
  }
  bool fits = key_seen;
  for (RtpRun* run : runs)
    if (run != nullptr && run->size() > kMaxCatchUpBytes) fits = false;
  if (!fits) {
    if (key_seen)
      diag("rtsp-app(%p) catch-up over %zu bytes, joiners wait for the next key frame",
           (void*)owner_, kMaxCatchUpBytes);
    for (RtpRun* run : runs)
      if (run != nullptr) run->release();
    return;
  }
  for (size_t i = 0; i < tracks_.size(); ++i) {
    if (runs[i] == nullptr) continue;
    const uint16_t next = tracks_[i].video ? numbering_.video_seq : numbering_.audio_seq;
    starts[i].seq = static_cast<uint16_t>(next - runs[i]->packets().size());
    runs[i]->renumber(starts[i].seq);
  }
  // A track without cached frames starts at the key frame's instant, on its own clock.
  for (size_t i = 0; i < tracks_.size(); ++i) {
    if (starts[i].set) continue;
    for (size_t v = 0; v < tracks_.size(); ++v) {
      if (!tracks_[v].video || !starts[v].set || tracks_[v].clock == 0) continue;
      starts[i].set = true;
      const uint16_t next = tracks_[i].video ? numbering_.video_seq : numbering_.audio_seq;
      starts[i].seq = next;
      starts[i].rtptime = static_cast<uint32_t>(static_cast<uint64_t>(starts[v].rtptime) *
                                                tracks_[i].clock / tracks_[v].clock);
      break;
    }
  }
  sessions_.start_waiting(nullptr, &starts, &runs);
  for (RtpRun* run : runs)
    if (run != nullptr) run->release();
}

uint8_t RtspFanOut::catch_up_channel(size_t track) const {
  for (const rtsp_rtp& sub : tracks_[track].subs)
    if (sub.state == RtspPlaySessions::kWaitingKey && sub.tcp()) return sub.data.channel;
  return 0;
}

void RtspFanOut::send_own_run(const rtsp_track& t, rtsp_rtp& sub, const RtpRun& run) {
  // Ahead of its first packet, like every player's first of a track (fan_out).
  if (t.timed && !sub.reported) send_report(t, sub);
  transport_.send_own_run(sub, run);
}

void RtspFanOut::note_sent(rtsp_track& t, uint64_t ms, size_t packets, size_t octets) {
  t.timed = true;
  t.sent_packets += static_cast<uint32_t>(packets);
  t.sent_octets += static_cast<uint32_t>(octets);
  clock_.note(ms);
}

// ---- runs to the players ------------------------------------------------------------------------

size_t RtspFanOut::index_of(const rtsp_track& t) const {
  for (size_t i = 0; i < tracks_.size(); ++i)
    if (&tracks_[i] == &t) return i;
  return tracks_.size();
}

RtpRun* RtspFanOut::new_run(const rtsp_track& t, bool key, bool starts_frame) {
  // The prefixes of the channel the most TCP players take the track on: their log lists the run
  // as one entry.
  return runs_->make(transport_.run_channel(index_of(t)), t.video, key, starts_frame);
}

void RtspFanOut::fan_out(rtsp_track& t, RtpRun* run) {
  if (run->packets().empty()) return;
  // Players sync their tracks by the sender reports from their first packets on only when the
  // report of a track comes ahead of its first packet.
  const bool reports = t.timed;
  bool udp = false;
  for (rtsp_rtp& sub : t.subs) {
    if (sub.state != 1) continue;
    if (reports && !sub.reported) send_report(t, sub);
    if (!sub.tcp()) udp = true;
  }
  transport_.carry(index_of(t), run, udp);
}

// ---- RTCP ---------------------------------------------------------------------------------------

void RtspFanOut::send_report(const rtsp_track& t, rtsp_rtp& sub) {
  sender_report sr;
  uint64_t media_ms = 0;
  if (!clock_.now(sr.ntp, media_ms)) return;
  sub.reported = true;
  sr.ssrc = framer_.ssrc();
  // The same instant on the track's own RTP clock, as its packets are stamped.
  sr.rtp_time = rtp_time(t, media_ms);
  sr.packets = t.sent_packets;
  sr.octets = t.sent_octets;
  uint8_t buf[kInterleaveHead + kSenderReportSize];
  const size_t n = build_sender_report(sr, buf + kInterleaveHead);
  transport_.send_rtcp(sub, buf, n);
}

void RtspFanOut::send_reports() {
  reports_sent_ = st_utime_last_clock();
  for (rtsp_track& t : tracks_) {
    if (!t.timed) continue;
    // Only to players that have had their first: the others get theirs ahead of their first
    // packet.
    for (rtsp_rtp& sub : t.subs)
      if (sub.state == 1 && sub.reported) send_report(t, sub);
  }
}

void RtspFanOut::send_bye() {
  // RTCP BYE: version 2, one source, packet type 203, length 1 word after the header, and the
  // one SSRC every packet of this hub carries.
  uint8_t bye[8] = {0x81, 203, 0, 1, 0, 0, 0, 0};
  write_be32(bye + 4, transport_.pair().rtp().getParse().get_ssrc());
  const int told = transport_.send_to_all(bye, sizeof bye);
  diag("rtsp-app(%p) told %d subscribers the source leaves", (void*)owner_, told);
}
