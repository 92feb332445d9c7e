// A stream's RTSP attachment: publisher and players, SETUP and PLAY, the UDP pair, the coroutine
// and its passes: an RTSP push's RTP converted into frames for its stream, and the stream's frames
// packetised (by the frame packer) and handed out. What the hub describes is taken in
// rtsp_application_rtmp.cpp.
#include "rtsp/rtsp_application.h"

#include <arpa/inet.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cinttypes>
#include <new>
#include <unordered_map>

#include "hub/rtmp_manager.h"
#include "net/st_thread.h"
#include "media/codec_config.h"
#include "media/decoder_config.h"
#include "media/flv_codec_params.h"
#include "media/hevc_record.h"
#include "hub_ports/shared_buffer.h"
#include "hub_ports/shared_buffer_pool.h"
#include "rtp/rtcp_sender_report.h"
#include "rtsp/rtp_udp_send.h"
#include "rtsp/rtsp_member.h"
#include "rtsp/rtsp_parse.h"
#include "rtsp/udp_player_liveness.h"
#include "rtsp/rtsp_urls.h"
#include "runtime/auto_lock.h"
#include "runtime/batch_pace.h"
#include "runtime/byte_order.h"
#include "runtime/diag.h"
#include "runtime/rtmp_config.h"
#include "runtime/vhost_settings.h"

using namespace Brennavoltique;

namespace {

// Every attachment alive, by the output its stream's hub holds it as.
std::unordered_map<const HubOutput*, RTSPApplication*>& attachments() {
  static std::unordered_map<const HubOutput*, RTSPApplication*> all;
  return all;
}

uint16_t random16() {
  uint16_t v = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1)
    v = static_cast<uint16_t>(rand());
  return v;
}

}  // namespace

// ---- life -----------------------------------------------------------------------------------

RTSPApplication* RTSPApplication::of(const HubOutput& out) {
  const auto it = attachments().find(&out);
  return it == attachments().end() ? nullptr : it->second;
}

RTSPApplication::RTSPApplication() : push_(nullptr) {
  attachments()[this] = this;
  // Every packet a player gets carries this one SSRC, whichever publisher sent it; the UDP
  // players' SETUP replies announce it.
  framer_.set_ssrc(pair_.rtp().getParse().get_ssrc());
  numbering_.audio_seq = random16();
  numbering_.video_seq = random16();
  runs_ = new RtpRunPool();
  pair_.rtcp().set_others([this](const sockaddr_in& from, const char* bytes, int length) {
    if (length > 0)
      player_report(from, reinterpret_cast<const uint8_t*>(bytes), static_cast<size_t>(length));
  });
}

RTSPApplication::~RTSPApplication() {
  attachments().erase(this);
  unInital();
  for (rtsp_track& t : tracks_) drop_udp_batch(t);
  // Players always leave through del_player; a hub torn down without it lets go of them here.
  for (RTSPMember* player : players_)
    if (player->log() != nullptr) unplace_tcp(player);
  logs_.clear();
  // Runs still queued on players' connections bring the pool down when they come home.
  runs_->retire();
  stop_udp();
  feed_.clear();
  if (wake_) st_cond_destroy(wake_);
  if (mutex_) st_mutex_destroy(mutex_);
}

int RTSPApplication::inital() {
  if (!mutex_) mutex_ = st_mutex_new();
  if (!mutex_) return -1;
  if (!wake_) wake_ = st_cond_new();  // without it the coroutine polls as it would with players
  inited_ = true;
  stop_ = false;
  exited_ = false;
  thread_ = st_thread_create(rtspWriteThread, this, 1, 0);
  if (!thread_) {
    exited_ = true;
    return -1;
  }
  return 0;
}

void RTSPApplication::unInital() {
  if (!thread_) return;
  stop_ = true;
  st_thread_t t = thread_;
  thread_ = nullptr;
  // Only its sleep is interrupted: woken inside a lock wait it would run without the lock.
  if (sleeping_) st_thread_interrupt(t);
  join_coroutine(t);
}

void RTSPApplication::wake() {
  // A condition, not an interrupt: an interrupt that finds the coroutine already woken by its
  // timer would fail its next lock wait instead.
  if (wake_ != nullptr) st_cond_signal(wake_);
}

bool RTSPApplication::has_work() {
  CAutoLock guard(mutex_);
  return !players_.empty() || !logs_.empty() || (publish_ != nullptr && udp_loop_) ||
         udp_bytes_ > 0 || bye_pending();
}

void* RTSPApplication::rtspWriteThread(void* self) {
  static_cast<RTSPApplication*>(self)->exec_dispatch();
  return nullptr;
}

void RTSPApplication::exec_dispatch() {
  int busy = 0;
  while (!stop_) {
    if (bye_pending()) send_bye();
    if (st_utime_last_clock() - reports_sent_ >= kReportIntervalUs) send_reports();
    int moved = exec_udp_dispatch();
    if (stop_) break;
    {
      // What the hub handed over meanwhile, a push's own frames among them, to the players.
      CAutoLock guard(mutex_);
      if (rtmp_to_rtp() == 1) moved = 1;
    }
    if (stop_) break;
    if (moved == 1 && ++busy < kPassesBeforeYield) continue;
    if (moved != 1) flush_idle();
    // Idle: wait for more. Busy for a while: let the other coroutines (the receivers filling
    // our queues among them) run before going on.
    const int idle_ms = has_work() || wake_ == nullptr ? kIdleSleepMs : kQuietSleepMs;
    const st_utime_t pause = moved == 1 ? 0 : static_cast<st_utime_t>(idle_ms) * 1000;
    busy = 0;
    sleeping_ = true;
    if (pause == 0 || wake_ == nullptr)
      st_usleep(pause);
    else
      st_cond_timedwait(wake_, pause);
    sleeping_ = false;
  }
  exited_ = true;
}

void RTSPApplication::send_bye() {
  CAutoLock guard(mutex_);
  bye_sent_ = true;
  // RTCP BYE: version 2, one source, packet type 203, length 1 word after the header, and the
  // one SSRC every packet of this hub carries.
  uint8_t bye[8] = {0x81, 203, 0, 1, 0, 0, 0, 0};
  write_be32(bye + 4, pair_.rtp().getParse().get_ssrc());
  // A TCP player gets it behind every packet of its log, on each track's RTCP channel.
  const std::string bye_text(reinterpret_cast<const char*>(bye), sizeof bye);
  for (const auto& l : logs_)
    for (const InterleaveLog::Track& t : l->tracks())
      if (t.channel >= 0)
        l->log().append_copy(static_cast<uint8_t>(t.channel + 1), bye_text, 0, false);
  flush_logs(true);
  int told = 0;
  for (rtsp_track& t : tracks_) {
    for (rtsp_rtp& sub : t.subs) {
      if (sub.state != 1) continue;
      ++told;
      if (sub.tcp()) continue;
      if (pair_.is_open() && sub.data.rtcp_port != 0) {
        sockaddr_in to = sub.data.addr;
        to.sin_port = htons(sub.data.rtcp_port);
        pair_.rtcp().send_to(reinterpret_cast<const char*>(bye), sizeof bye, to);
      }
    }
  }
  diag("rtsp-app(%p) told %d subscribers the source leaves", (void*)this, told);
}

void RTSPApplication::send_report(const rtsp_track& t, rtsp_rtp& sub) {
  sender_report sr;
  uint64_t media_ms = 0;
  if (!clock_.now(sr.ntp, media_ms)) return;
  sub.reported = true;
  sr.ssrc = framer_.ssrc();
  // The same instant on the track's own RTP clock, as its packets are stamped.
  sr.rtp_time = static_cast<uint32_t>(media_ms * t.clock / 1000) + line(t.video).shift();
  sr.packets = t.sent_packets;
  sr.octets = t.sent_octets;
  uint8_t buf[kInterleaveHead + kSenderReportSize];
  const size_t n = build_sender_report(sr, buf + kInterleaveHead);
  if (sub.tcp()) {
    if (sub.session == nullptr) return;
    put_interleave_head(buf, static_cast<uint8_t>(sub.data.channel + 1), static_cast<uint32_t>(n));
    sub.session->push_data(reinterpret_cast<const char*>(buf), kInterleaveHead + n);
  } else if (pair_.is_open() && sub.data.rtcp_port != 0) {
    sockaddr_in to = sub.data.addr;
    to.sin_port = htons(sub.data.rtcp_port);
    pair_.rtcp().send_to(reinterpret_cast<const char*>(buf + kInterleaveHead), static_cast<int>(n),
                         to);
  }
}

void RTSPApplication::send_reports() {
  CAutoLock guard(mutex_);
  reports_sent_ = st_utime_last_clock();
  for (rtsp_track& t : tracks_) {
    if (!t.timed) continue;
    // Only to players that have had their first: the others get theirs ahead of their first
    // packet.
    for (rtsp_rtp& sub : t.subs)
      if (sub.state == 1 && sub.reported) send_report(t, sub);
  }
}

// ---- passes ---------------------------------------------------------------------------------

int RTSPApplication::track_by_payload(uint32_t payload) const {
  for (size_t i = 0; i < pub_tracks_.size(); ++i)
    if (pub_tracks_[i].payload != 0 && pub_tracks_[i].payload == payload)
      return static_cast<int>(i);
  return -1;
}

void RTSPApplication::note_unannounced(int payload, uint64_t packets) {
  // A codec the session did not announce (a refused re-ANNOUNCE's, say) never reaches the
  // stream: its packets are dropped, and the publisher's fault is said once, not per packet.
  if (unannounced_ == 0)
    diag("rtsp-app(%p) publisher(%p) sends payload type %d where it did not announce it: dropped.",
         (void*)this, (void*)publish_, payload);
  unannounced_ += packets;
}

size_t RTSPApplication::index_of(const rtsp_track& t) const {
  for (size_t i = 0; i < tracks_.size(); ++i)
    if (&tracks_[i] == &t) return i;
  return tracks_.size();
}

RtpRun* RTSPApplication::new_run(const rtsp_track& t, bool key, bool starts_frame) {
  // The prefixes of the channel the most TCP players take the track on: their log lists the run
  // as one entry.
  const size_t track = index_of(t);
  uint8_t channel = 0;
  size_t most = 0;
  for (const auto& l : logs_) {
    const int ch = track < l->tracks().size() ? l->tracks()[track].channel : -1;
    if (ch >= 0 && l->log().viewers() > most) {
      most = l->log().viewers();
      channel = static_cast<uint8_t>(ch);
    }
  }
  return runs_->make(channel, t.video, key, starts_frame);
}

void RTSPApplication::fan_out(rtsp_track& t, RtpRun* run) {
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
  const size_t track = index_of(t);
  for (const auto& l : logs_)
    if (l->log().viewers() > 0) l->append(track, run);
  if (udp) {
    run->add_ref();
    t.udp_batch.push_back(run);
    t.udp_bytes += run->size();
    udp_bytes_ += run->size();
  }
  flush_logs(false);
  if (udp) flush_udp(false);
}

void RTSPApplication::flush_logs(bool force) {
  const st_utime_t now = st_utime_last_clock();
  const st_utime_t batch = static_cast<st_utime_t>(BatchPace::interval_ms()) * 1000;
  const size_t cap = static_cast<size_t>(RTMPConfig::mFlvBlock) * 1024;
  // By index: a flush lets the other coroutines run now and then (this hub's lock stays held, so
  // the list itself does not change).
  for (size_t i = 0; i < logs_.size(); ++i) {
    InterleaveLog& l = *logs_[i];
    const size_t waiting = l.log().unflushed_bytes();
    if (waiting == 0) continue;
    if (!force && waiting <= kLogBatchMax && now - static_cast<st_utime_t>(l.flushed_at) < batch)
      continue;
    l.flushed_at = static_cast<int64_t>(now);
    l.log().flush(cap);
  }
}

void RTSPApplication::place_tcp(RTSPMember* session) {
  std::vector<InterleaveLog::Track> want(tracks_.size(), InterleaveLog::Track{-1, false});
  bool any = false;
  for (size_t i = 0; i < tracks_.size(); ++i) {
    want[i].video = tracks_[i].video;
    for (const rtsp_rtp& sub : tracks_[i].subs)
      if (sub.session == session && sub.state == 1 && sub.tcp()) {
        want[i].channel = sub.data.channel;
        any = true;
      }
  }
  InterleaveLog* into = nullptr;
  for (const auto& l : logs_)
    if (l->tracks() == want) into = l.get();
  if (into != nullptr && session->log() == &into->log()) return;
  unplace_tcp(session);
  if (!any) return;
  if (into == nullptr) {
    std::unique_ptr<InterleaveLog> l(new (std::nothrow) InterleaveLog(want));
    if (!l) return;
    // One turn of the scheduler every so many players of a flush: whatever is ready runs.
    l->log().set_yield([] { st_usleep(0); });
    into = l.get();
    logs_.push_back(std::move(l));
  }
  into->log().add(session);
  // Its first bytes are exactly what the stream sends from now on: the packet its RTP-Info names.
  into->log().start_at_end(session);
  session->set_log(&into->log());
}

void RTSPApplication::unplace_tcp(RTSPMember* session) {
  ViewerLog* log = session->log();
  if (log == nullptr) return;
  session->set_log(nullptr);
  for (auto it = logs_.begin(); it != logs_.end(); ++it) {
    if (&(*it)->log() != log) continue;
    log->remove(session);
    // A log nobody reads lets go of its runs.
    if (log->viewers() == 0) logs_.erase(it);
    return;
  }
}

void RTSPApplication::flush_udp(bool force) {
  if (udp_bytes_ == 0) return;
  const st_utime_t now = st_utime_last_clock();
  const st_utime_t batch = static_cast<st_utime_t>(BatchPace::interval_ms()) * 1000;
  if (!force && udp_bytes_ <= kUdpBatchMax && now - udp_flushed_ < batch) return;
  udp_flushed_ = now;
  // Every UDP player of every track in as few calls as the sender can make of them.
  for (rtsp_track& t : tracks_) {
    if (t.udp_batch.empty()) continue;
    for (rtsp_rtp& sub : t.subs) {
      if (sub.state != 1 || sub.tcp()) continue;
      const size_t from = std::min(sub.udp_from, t.udp_batch.size());
      sub.udp_from = 0;
      udp_sender_.add(pair_.rtp(), t.udp_batch, from, &sub.data.addr);
    }
  }
  udp_sender_.flush(pair_.rtp());
  for (rtsp_track& t : tracks_) drop_udp_batch(t);
  udp_bytes_ = 0;
}

void RTSPApplication::drop_udp_batch(rtsp_track& t) {
  for (RtpRun* run : t.udp_batch) run->release();
  t.udp_batch.clear();
  t.udp_bytes = 0;
}

void RTSPApplication::flush_idle() {
  CAutoLock guard(mutex_);
  // Media that waited a batch interval goes out without waiting for a next frame.
  flush_logs(false);
  flush_udp(false);
}

int RTSPApplication::exec_udp_dispatch() {
  {
    CAutoLock guard(mutex_);
    if (publish_ == nullptr || !udp_loop_) return 0;
  }
  if (!pair_.is_open()) return 0;
  {
    CAutoLock guard(mutex_);
    if (publish_ && udp_loop_) {
      if (dispatch_udp_packet() == 0) return 0;
    } else {
      RTPParse& parse = pair_.rtp().getParse();
      rtp_data* slot = parse.get_data();
      if (!slot) return 0;
      parse.put_cache(slot);
    }
  }
  push_.deliver();
  // RTCP is received and dropped.
  RTPParse& rtcp = pair_.rtcp().getParse();
  if (rtp_data* r = rtcp.get_data()) rtcp.put_cache(r);
  return 1;
}

int RTSPApplication::dispatch_udp_packet() {
  // The receiver takes from each of the publisher's ports only the payload type announced for
  // it; what it dropped of the others is said here.
  const RtpSourceFilter& filter = pair_.rtp();
  if (filter.unlisted() != udp_unlisted_seen_) {
    note_unannounced(filter.last_unlisted(), filter.unlisted() - udp_unlisted_seen_);
    udp_unlisted_seen_ = filter.unlisted();
  }
  RTPParse& parse = pair_.rtp().getParse();
  rtp_data* slot = parse.get_data();
  if (!slot) return 0;
  publish_->media_seen();
  if (track_by_payload(slot->payload) >= 0) push_.take(slot->checked());
  parse.put_cache(slot);
  return 1;
}

void RTSPApplication::take_push_frames(RTSPMember* session) {
  {
    CAutoLock guard(mutex_);
    if (session == nullptr || session != publish_ || udp_loop_) return;
    while (dispatch_tcp_frame() == 1) {
    }
  }
  push_.deliver();
}

int RTSPApplication::dispatch_tcp_frame() {
  RTSPTcpData* frame = publish_->get_data();
  if (!frame) return 0;
  publish_->media_seen();
  std::string& pkt = frame->getData();
  const uint8_t channel = frame->getChannelId();
  int track = -1;
  bool rtcp = false;
  for (size_t i = 0; i < pub_tracks_.size(); ++i) {
    if (pub_tracks_[i].pub_channel == channel) track = static_cast<int>(i);
    if (pub_tracks_[i].pub_channel >= 0 && pub_tracks_[i].pub_channel + 1 == channel) rtcp = true;
  }
  // The connection's parser checked the frame as RTP when it took it.
  const rtp_header_view* view = rtcp ? nullptr : frame->rtp_header();
  if (view != nullptr) {
    const int pt = view->payload_type;
    // A channel no SETUP named (or one the publisher uses for two tracks): the payload type
    // tells the track.
    if (track < 0 || pub_tracks_[static_cast<size_t>(track)].payload != static_cast<uint32_t>(pt))
      track = track_by_payload(pt);
    if (track >= 0 && pub_tracks_[static_cast<size_t>(track)].payload == static_cast<uint32_t>(pt))
      push_.take(
          rtp_checked_packet{reinterpret_cast<const uint8_t*>(pkt.data()), pkt.size(), *view});
    else
      note_unannounced(pt, 1);
  }
  publish_->put_frame(frame);
  return 1;
}

// ---- the hub-fed passes ---------------------------------------------------------------------

namespace {

// Payload bytes of a run's packets (their RTP headers left out), for the sender reports.
size_t run_payload(const RtpRun& run) {
  size_t n = 0;
  for (const RtpRun::Packet& p : run.packets())
    n += p.len > kRtpHeaderSize ? p.len - kRtpHeaderSize : 0;
  return n;
}

}  // namespace

int RTSPApplication::rtmp_to_rtp() {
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

int RTSPApplication::rtmp_to_rtp_audio(SharedBuffer* msg) {
  RtmpFramePacker::Frame frame;
  if (!framer_.audio_frame(msg, frame)) return 0;
  return send_frame(false, frame, msg->msg_timestamp);
}

int RTSPApplication::rtmp_to_rtp_video(SharedBuffer* msg) {
  RtmpFramePacker::Frame frame;
  if (!framer_.video_frame(msg, frame)) return 0;
  // Players waiting to start do so here, their PLAY answered with this frame's first packet as
  // their first of the track.
  if (frame.key && waiting_ > 0) {
    uint64_t at_ms = 0;
    start_waiting(play_instant(at_ms) ? &at_ms : nullptr);
  }
  return send_frame(true, frame, msg->msg_timestamp);
}

int RTSPApplication::send_frame(bool video, const RtmpFramePacker::Frame& frame, uint64_t ms) {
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

void RTSPApplication::catch_up(const std::vector<SharedBuffer*>& frames) {
  if (waiting_ == 0 || frames.empty()) return;
  // The frames from the newest key frame on, packetised once for every player waiting now into
  // runs of their own, one per track. Numbered so that their last packet comes just before the
  // stream's next one: the players go on with the live packets without a gap.
  std::vector<RtpRun*> runs(tracks_.size(), nullptr);
  std::vector<TrackStart> starts(tracks_.size());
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
      diag("rtsp-app(%p) catch-up over %zu bytes, joiners wait for the next key frame", (void*)this,
           kMaxCatchUpBytes);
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
  start_waiting(nullptr, &starts, &runs);
  for (RtpRun* run : runs)
    if (run != nullptr) run->release();
}

uint8_t RTSPApplication::catch_up_channel(size_t track) const {
  for (const rtsp_rtp& sub : tracks_[track].subs)
    if (sub.state == kWaitingKey && sub.tcp()) return sub.data.channel;
  return 0;
}

void RTSPApplication::send_own_run(const rtsp_track& t, rtsp_rtp& sub, const RtpRun& run) {
  // Ahead of its first packet, like every player's first of a track (fan_out).
  if (t.timed && !sub.reported) send_report(t, sub);
  if (sub.tcp()) {
    if (sub.session == nullptr) return;
    if (run.channel() == sub.data.channel) {
      sub.session->push_data(reinterpret_cast<const char*>(run.bytes()), run.size());
      return;
    }
    // Its own channel in every prefix: a copy, once at its join.
    std::string bytes(reinterpret_cast<const char*>(run.bytes()), run.size());
    for (const RtpRun::Packet& p : run.packets())
      bytes[p.at - kInterleaveHead + 1] = static_cast<char>(sub.data.channel);
    sub.session->push_data(bytes.data(), bytes.size());
  } else if (pair_.is_open()) {
    const std::vector<RtpRun*> one{const_cast<RtpRun*>(&run)};
    udp_sender_.add(pair_.rtp(), one, 0, &sub.data.addr);
    udp_sender_.flush(pair_.rtp());
  }
}

void RTSPApplication::note_sent(rtsp_track& t, uint64_t ms, size_t packets, size_t octets) {
  t.timed = true;
  t.sent_packets += static_cast<uint32_t>(packets);
  t.sent_octets += static_cast<uint32_t>(octets);
  clock_.note(ms);
}

// ---- publisher ----------------------------------------------------------------------------------

bool RTSPApplication::has_publish() {
  CAutoLock guard(mutex_);
  return publish_ != nullptr || rtmp_fed_;
}

void RTSPApplication::add_publish(RTSPMember* session) {
  CAutoLock guard(mutex_);
  publish_ = session;
  session->set_application(this);
  // Its frames go to its stream through its own link, whatever the stream offers over RTMP:
  // the hub hands them on to this attachment's players like any publisher's.
  push_.set_hub(session->hub_link());
  push_.set_wanted(true);
  udp_loop_ = false;
  loop_chosen_ = false;
  // Whatever the last push described is gone: the newcomer describes its tracks anew. The
  // players' tracks follow the headers its frames bring through the hub.
  pub_tracks_.clear();
  push_.stop();
  pair_.allow_none();
  unannounced_ = 0;
  udp_unlisted_seen_ = pair_.rtp().unlisted();
  diag("rtsp-app(%p) add publisher(%p)", (void*)this, (void*)session);
}

void RTSPApplication::del_publish(RTSPMember* session) {
  {
    CAutoLock guard(mutex_);
    if (session != publish_ || session == nullptr) {
      diag("rtsp-app(%p) delete publisher(%p) no match!!!", (void*)this, (void*)session);
      return;
    }
    // What the publisher sent before it left ends the stream rather than being dropped: the
    // packets not taken yet go in, then the converter lets go of the frames it holds for a
    // later timestamp, which will never come.
    if (udp_loop_) {
      while (pair_.is_open() && dispatch_udp_packet() == 1) {
      }
    } else {
      while (dispatch_tcp_frame() == 1) {
      }
    }
    push_.flush();
  }
  // Its last frames go to the hub while it is still the stream's publisher: they end the stream
  // for every viewer as an RTMP publisher's last frames do.
  push_.deliver();
  CAutoLock guard(mutex_);
  if (session == publish_) del_publish_locked(session);
}

void RTSPApplication::del_publish_locked(RTSPMember* session) {
  if (unannounced_ > 0)
    diag("rtsp-app(%p) publisher(%p) sent %" PRIu64
         " packets of payload types it did not announce, all dropped.",
         (void*)this, (void*)session, unannounced_);
  unannounced_ = 0;
  pair_.rtp().getParse().end_log();
  pair_.rtcp().getParse().end_log();
  pair_.allow_none();
  push_.stop();
  push_.set_hub(nullptr);
  udp_loop_ = false;
  loop_chosen_ = false;
  publish_ = nullptr;
  session->set_application(nullptr);
  diag("rtsp-app(%p) delete publisher(%p)!", (void*)this, (void*)session);
}

int RTSPApplication::set_sdp(announce_info& info, const std::string& why_prefix) {
  std::unique_ptr<RTP2Rtmp> converter(new (std::nothrow) RTP2Rtmp());
  if (!converter) return 0;
  if (info.audio.present &&
      !converter->set_aac(static_cast<uint32_t>(info.audio.payload), info.audio.rate,
                          info.audio.au_bits, info.audio.asc)) {
    diag("rtsp-app(%p) no support audio config(%s rate %u, au-header %d bits)!", (void*)this,
         why_prefix.c_str(), info.audio.rate, info.audio.au_bits);
    return 0;
  }
  if (info.video.present) {
    if (info.video.codec == "h265")
      converter->set_h265(static_cast<uint32_t>(info.video.payload), info.video.vps, info.video.sps,
                          info.video.pps);
    else
      converter->set_h264(static_cast<uint32_t>(info.video.payload), info.video.sps,
                          info.video.pps);
  }
  {
    CAutoLock guard(mutex_);
    push_.start(std::move(converter));
    // The players are told of this push's tracks alone: what the last publisher described is
    // gone (they keep their subscriptions on tracks of the same control text).
    framer_.forget();
    sdp_ = CSdpParse();
    sdp_.init_common(host_);
    for (rtsp_track& t : tracks_) t.payload = 0;
    pub_tracks_.clear();
    auto add = [&](const announce_track& a, rtsp_track::Codec codec, uint32_t clock) {
      rtsp_track t;
      t.control = a.control;
      t.payload = static_cast<uint32_t>(a.payload);
      t.video = codec != rtsp_track::kAac;
      t.codec = codec;
      t.clock = clock;
      pub_tracks_.push_back(std::move(t));
    };
    if (info.audio.present) add(info.audio, rtsp_track::kAac, info.audio.rate);
    if (info.video.present)
      add(info.video, info.video.codec == "h265" ? rtsp_track::kH265 : rtsp_track::kH264, 90000);
    if (pair_.is_open()) configure_parsers();
  }
  describe_announced(info);
  return 1;
}

void RTSPApplication::describe_announced(const announce_info& info) {
  // The same sequence headers the converter builds from these configurations for the hub: the
  // hub's own offer of them later finds them described already.
  if (info.audio.present && !info.audio.asc.empty()) {
    uint8_t head[kFlvAudioHeaderSize];
    // The sound byte's rate field is not read: the configuration tells the real one.
    flv_audio_tag_header(aacCodec{kFlvSoundAac, 3, 1, 1, kFlvAacConfig, 0, 0}, head);
    std::string body(reinterpret_cast<const char*>(head), sizeof head);
    body += info.audio.asc;
    put_aachdr(read_audio_config(body));
  }
  if (!info.video.present) return;
  const bool h265 = info.video.codec == "h265";
  std::string record;
  const bool built = h265
                         ? write_hevc_record(info.video.vps, info.video.sps, info.video.pps, record)
                         : rtmp_codec_write_avc_header(info.video.sps, info.video.pps, record);
  // Parameter sets that come in band only describe the video with the first picture's header.
  if (!built) return;
  const uint8_t codec_id =
      h265 ? static_cast<uint8_t>(RTMPConfig::mCodecIdH265) : static_cast<uint8_t>(kFlvCodecH264);
  uint8_t head[kFlvVideoHeaderSize];
  flv_video_tag_header(avcCodec{kFlvKeyFrame, codec_id, kFlvSequenceHeader, 0, 0}, head);
  std::string body(reinterpret_cast<const char*>(head), sizeof head);
  body += record;
  put_spspps(read_video_config(body, codec_id, RTMPConfig::mCodecIdH265));
}

std::string RTSPApplication::get_sdp_text() {
  CAutoLock guard(mutex_);
  return sdp_.encoder();
}

// ---- players ------------------------------------------------------------------------------------

void RTSPApplication::add_player(RTSPMember* session) {
  CAutoLock guard(mutex_);
  if (std::find(players_.begin(), players_.end(), session) != players_.end()) return;
  session->set_application(this);
  players_.push_back(session);
  diag("rtsp-app(%p) add rtsp player(%p)", (void*)this, (void*)session);
  wake();
}

void RTSPApplication::del_player(RTSPMember* session) {
  CAutoLock guard(mutex_);
  del_rtp_locked(session);
  auto it = std::find(players_.begin(), players_.end(), session);
  if (it == players_.end()) return;
  players_.erase(it);
  session->set_application(nullptr);
  diag("rtsp-app(%p) delete player(%p)", (void*)this, (void*)session);
}

void RTSPApplication::get_player_count(int& count) {
  CAutoLock guard(mutex_);
  count = static_cast<int>(players_.size());
}

void RTSPApplication::del_rtp(RTSPMember* session) {
  CAutoLock guard(mutex_);
  del_rtp_locked(session);
}

void RTSPApplication::player_report(const sockaddr_in& from, const uint8_t* bytes, size_t len) {
  // A report keeps a player only from the address and RTCP port it declared in its SETUP, where
  // its receiving side sends from: anything else that knows our port (another host, another
  // program on the player's host, or its own RTP port used by a forger) would hold its session
  // open after the player left.
  if (!is_rtcp_report(bytes, len)) return;
  const uint16_t port = ntohs(from.sin_port);
  CAutoLock guard(mutex_);
  for (rtsp_track& t : tracks_)
    for (rtsp_rtp& sub : t.subs)
      if (!sub.tcp() && sub.session != nullptr &&
          sub.data.addr.sin_addr.s_addr == from.sin_addr.s_addr && sub.data.rtcp_port == port)
        sub.session->report_seen();
}

void RTSPApplication::del_rtp_locked(RTSPMember* session) {
  unplace_tcp(session);
  for (rtsp_track& t : tracks_) {
    for (auto it = t.subs.begin(); it != t.subs.end();) {
      if (it->session == session) {
        diag("rtsp-app(%p) delete rtp(%d)", (void*)this, it->data.rtp_port);
        it = t.subs.erase(it);
      } else {
        ++it;
      }
    }
  }
  recount_playing();
}

void RTSPApplication::recount_playing() {
  int n = 0;
  int waiting = 0;
  for (const rtsp_track& t : tracks_)
    for (const rtsp_rtp& sub : t.subs) {
      if (sub.state == 1) ++n;
      if (sub.state == kWaitingKey) ++waiting;
    }
  // A waiting player needs the frames packetised too: the key frame it waits for among them.
  playing_ = n + waiting;
  waiting_ = waiting;
}

// ---- SETUP and PLAY -----------------------------------------------------------------------------

int RTSPApplication::start_udp(uint32_t client) {
  if (pair_.is_open()) return 1;
  std::string why;
  if (!pair_.open([client] { return rtmpManager.get_port(client); },
                  [](uint16_t port) { rtmpManager.put_port(port); }, why)) {
    diag("rtsp-app(%p) start rtp server failed (%s)!", (void*)this, why.c_str());
    return 0;
  }
  configure_parsers();
  return 1;
}

int RTSPApplication::stop_udp() {
  pair_.close();
  return 1;
}

void RTSPApplication::set_udp(bool udp) {
  udp_loop_ = udp;
  loop_chosen_ = true;
  if (udp) wake();
}

void RTSPApplication::add_rtp(size_t track, rtsp_rtp sub) {
  std::vector<rtsp_rtp>& subs = tracks_[track].subs;
  for (auto it = subs.begin(); it != subs.end(); ++it) {
    if (it->session == sub.session) {
      sub.state = it->state;
      subs.erase(it);
      break;
    }
  }
  RTSPMember* session = sub.session;
  const bool playing = sub.state == 1;
  subs.push_back(std::move(sub));
  recount_playing();
  // A player that sets a track up again while it plays goes on with its new channels.
  if (playing && session != nullptr) place_tcp(session);
}

void RTSPApplication::configure_parsers() {
  int aac = 0, h264 = 0, h265 = 0;
  // The receivers read a push's payload types.
  for (const rtsp_track& t : pub_tracks_) {
    if (t.payload == 0) continue;
    if (t.codec == rtsp_track::kAac) aac = static_cast<int>(t.payload);
    if (t.codec == rtsp_track::kH264) h264 = static_cast<int>(t.payload);
    if (t.codec == rtsp_track::kH265) h265 = static_cast<int>(t.payload);
  }
  for (RtpSourceFilter* r : {&pair_.rtp(), &pair_.rtcp()}) {
    RTPParse& p = r->getParse();
    p.setproxy(true);
    p.setmaxque(static_cast<int>(RTMPConfig::mRtpMaxCount));
    p.setaac(aac);
    p.seth264(h264);
    p.seth265(h265);
  }
}

int RTSPApplication::setup_publisher(RTSPMember* session, const std::string& url,
                                     const rtsp_transport& t, const std::string& peer_ip,
                                     std::string& reply) {
  CAutoLock guard(mutex_);
  if (publish_ != session) return 455;
  const bool udp = t.kind == rtsp_transport::kUdp;
  // All media of one publisher come one way: the hub runs one kind of pass for it.
  if (loop_chosen_ && udp != udp_loop_) return 461;
  // Only a track it announced: the ports or channel of any other would be a way in for media
  // of a codec nobody described.
  const int track = match_track(pub_tracks_, url);
  if (track < 0) {
    diag("rtsp-app(%p) publisher(%p) setup of a track it did not announce, refused(404).",
         (void*)this, (void*)session);
    return 404;
  }
  if (udp) {
    // Media is taken only from the ports the publisher names here, and of this track's payload
    // type alone: without them anyone on its address could feed the stream.
    if (!t.client_port_ok) return 400;
    in_addr addr{};
    if (inet_pton(AF_INET, peer_ip.c_str(), &addr) != 1) return 400;
    if (!start_udp(addr.s_addr)) return 453;
    const int payload = static_cast<int>(pub_tracks_[static_cast<size_t>(track)].payload);
    if (!pair_.allow(addr.s_addr, htons(t.rtp_port), htons(t.rtcp_port), payload)) return 461;
    reply = transport_reply(t, pair_.port(), false, 0, 0);
  } else {
    int ch = t.interleaved_ok ? t.rtp_channel : -1;
    if (ch < 0) {
      for (int c = 0; c < 255 && ch < 0; c += 2) {
        bool used = false;
        for (const rtsp_track& tr : pub_tracks_)
          used = used || (tr.pub_channel >= 0 && (tr.pub_channel == c || tr.pub_channel + 1 == c));
        if (!used) ch = c;
      }
      if (ch < 0) return 461;
    }
    pub_tracks_[static_cast<size_t>(track)].pub_channel = ch;
    reply = transport_reply(t, 0, false, 0, static_cast<uint8_t>(ch));
  }
  set_udp(udp);
  return 200;
}

int RTSPApplication::setup_player(RTSPMember* session, const std::string& url,
                                  const rtsp_transport& t, const std::string& peer_ip,
                                  std::string& reply) {
  CAutoLock guard(mutex_);
  if (std::find(players_.begin(), players_.end(), session) == players_.end()) return 455;
  const int track = match_track(tracks_, url);
  if (track < 0) return 404;
  rtsp_rtp sub;
  sub.url = url;
  sub.session = session;
  if (t.kind == rtsp_transport::kUdp) {
    // Media goes to the address the request came from, never to one the request names.
    if (!t.client_port_ok) return 400;
    in_addr addr{};
    if (inet_pton(AF_INET, peer_ip.c_str(), &addr) != 1) return 400;
    if (!start_udp(addr.s_addr)) return 453;
    sub.data.ip = peer_ip;
    sub.data.rtp_port = t.rtp_port;
    sub.data.rtcp_port = t.rtcp_port;
    sub.data.addr.sin_family = AF_INET;
    sub.data.addr.sin_port = htons(t.rtp_port);
    sub.data.addr.sin_addr = addr;
    reply = transport_reply(t, pair_.port(), true, pair_.rtp().getParse().get_ssrc(), 0);
  } else {
    const int ch = pick_channel(tracks_, session, static_cast<size_t>(track), t);
    if (ch < 0) return 461;
    sub.data.channel = static_cast<uint8_t>(ch);
    reply = transport_reply(t, 0, false, 0, static_cast<uint8_t>(ch));
  }
  // A repeated SETUP of the track replaces the earlier one.
  add_rtp(static_cast<size_t>(track), std::move(sub));
  return 200;
}

int RTSPApplication::set_rtp(RTSPMember* session, std::string& rtp_info) {
  CAutoLock guard(mutex_);
  bool subscribed = false;
  bool video = false;
  for (const rtsp_track& t : tracks_)
    for (const rtsp_rtp& sub : t.subs)
      if (sub.session == session) {
        subscribed = true;
        video = video || (t.video && t.payload != 0);
      }
  if (!subscribed) return 0;
  // A decoder can only begin at a key frame: a player that started between two would get
  // pictures built on references it never had (ffmpeg's "co located POCs unavailable", a
  // GStreamer picture frozen until the next key frame). Its RTP-Info has to name the packet it
  // really gets first, so the reply waits for that key frame too. A stream without video starts
  // at once.
  // Before a push's first picture there is nothing to wait for: the first one a decoder gets is
  // the push's own first, and a player that comes right after its RECORD starts at once.
  uint64_t newest_ms = 0;
  const bool before_pictures = publish_ != nullptr && !feed_.newest_frame_ms(true, newest_ms);
  if (video && rtmp_fed() && !before_pictures) {
    bool waits = false;
    for (rtsp_track& t : tracks_)
      for (rtsp_rtp& sub : t.subs)
        if (sub.session == session && sub.state != 1) {
          sub.state = kWaitingKey;
          waits = true;
        }
    recount_playing();
    // It starts from the GOP cache at the feed's next message when the cache holds a key frame.
    if (waits) feed_.want_cached();
    if (waits) return -1;
  }
  return play_now(session, rtp_info);
}

void RTSPApplication::end_key_wait(RTSPMember* session) {
  CAutoLock guard(mutex_);
  if (!session->play_waiting()) return;
  std::string rtp_info;
  play_now(session, rtp_info);
  session->answer_play(rtp_info);
}

int RTSPApplication::play_now(RTSPMember* session, std::string& rtp_info) {
  uint64_t play_ms = 0;
  return start_playing(session, play_instant(play_ms) ? &play_ms : nullptr, rtp_info);
}

bool RTSPApplication::play_instant(uint64_t& ms) const {
  bool timed = false;
  if (!rtmp_fed()) return false;
  for (const rtsp_track& t : tracks_) {
    uint64_t newest = 0;
    if (t.payload == 0 || !feed_.newest_frame_ms(t.video, newest)) continue;
    if (!timed || newest < ms) ms = newest;
    timed = true;
  }
  return timed;
}

int RTSPApplication::start_playing(RTSPMember* session, const uint64_t* at_ms,
                                   std::string& rtp_info, const std::vector<TrackStart>* starts) {
  const bool rtmp_fed = this->rtmp_fed();
  int count = 0;
  for (size_t i = 0; i < tracks_.size(); ++i) {
    rtsp_track& t = tracks_[i];
    const TrackStart* start =
        starts != nullptr && i < starts->size() && (*starts)[i].set ? &(*starts)[i] : nullptr;
    for (rtsp_rtp& sub : t.subs) {
      if (sub.session != session) continue;
      if (sub.state != 1) {
        sub.udp_from = t.udp_batch.size();  // from the next run on
        sub.reported = false;
      }
      sub.state = 1;
      if (!rtp_info.empty()) rtp_info += ", ";
      rtp_info += "url=" + sub.url;
      if (start != nullptr) {
        rtp_info +=
            ";seq=" + std::to_string(start->seq) + ";rtptime=" + std::to_string(start->rtptime);
      } else if (rtmp_fed) {
        // Every player of the stream shares its numbering: the track's next packet is this
        // player's first.
        rtp_info += ";seq=" + std::to_string(t.video ? numbering_.video_seq : numbering_.audio_seq);
        // One instant for every track, so a player lines them up from their first packets on.
        if (at_ms != nullptr)
          rtp_info += ";rtptime=" + std::to_string(static_cast<uint32_t>(*at_ms * t.clock / 1000) +
                                                   line(t.video).shift());
      }
      ++count;
    }
  }
  recount_playing();
  place_tcp(session);
  return count;
}

void RTSPApplication::start_waiting(const uint64_t* at_ms, const std::vector<TrackStart>* starts,
                                    const std::vector<RtpRun*>* own) {
  while (waiting_ > 0) {
    RTSPMember* session = nullptr;
    for (const rtsp_track& t : tracks_)
      for (const rtsp_rtp& sub : t.subs)
        if (session == nullptr && sub.state == kWaitingKey) session = sub.session;
    if (session == nullptr) break;
    std::string rtp_info;
    start_playing(session, at_ms, rtp_info, starts);
    // Queued ahead of the key frame's packets, which fan_out queues next.
    session->answer_play(rtp_info);
    if (own == nullptr) continue;
    for (size_t i = 0; i < tracks_.size() && i < own->size(); ++i) {
      const RtpRun* run = (*own)[i];
      if (run == nullptr || run->packets().empty()) continue;
      for (rtsp_rtp& sub : tracks_[i].subs)
        if (sub.session == session && sub.state == 1) send_own_run(tracks_[i], sub, *run);
    }
  }
}
