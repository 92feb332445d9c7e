#include "rtsp/rtsp_track_transport.h"

#include <arpa/inet.h>

#include <algorithm>
#include <new>
#include <string>

#include "hub/rtmp_manager.h"
#include "rtp/rtp_parse.h"
#include "rtsp/rtsp_member.h"
#include "rtsp/udp_player_liveness.h"
#include "pacing/batch_pace.h"
#include "runtime/diag.h"
#include "config/rtmp_config.h"

using namespace Brennavoltique;

RtspTrackTransport::RtspTrackTransport(std::vector<rtsp_track>& tracks) : tracks_(tracks) {}

// ---- the UDP pair -------------------------------------------------------------------------------

int RtspTrackTransport::start_udp(uint32_t client, const void* owner) {
  if (pair_.is_open()) return 1;
  std::string why;
  if (!pair_.open([client] { return rtmpManager.get_port(client); },
                  [](uint16_t port) { rtmpManager.put_port(port); }, why)) {
    diag("rtsp-app(%p) start rtp server failed (%s)!", owner, why.c_str());
    return 0;
  }
  configure_parsers();
  return 1;
}

void RtspTrackTransport::configure_parsers() {
  int aac = 0, h264 = 0, h265 = 0;
  // The receivers read a push's payload types.
  static const std::vector<rtsp_track> kNone;
  for (const rtsp_track& t : push_tracks_ != nullptr ? *push_tracks_ : kNone) {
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

void RtspTrackTransport::player_report(const sockaddr_in& from, const uint8_t* bytes, size_t len) {
  // A report keeps a player only from the address and RTCP port it declared in its SETUP, where
  // its receiving side sends from: anything else that knows our port (another host, another
  // program on the player's host, or its own RTP port used by a forger) would hold its session
  // open after the player left.
  if (!is_rtcp_report(bytes, len)) return;
  const uint16_t port = ntohs(from.sin_port);
  for (rtsp_track& t : tracks_)
    for (rtsp_rtp& sub : t.subs)
      if (!sub.tcp() && sub.session != nullptr &&
          sub.data.addr.sin_addr.s_addr == from.sin_addr.s_addr && sub.data.rtcp_port == port)
        sub.session->report_seen();
}

// ---- the TCP players' logs ----------------------------------------------------------------------

void RtspTrackTransport::place_tcp(RTSPMember* session) {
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

void RtspTrackTransport::unplace_tcp(RTSPMember* session) {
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

uint8_t RtspTrackTransport::run_channel(size_t track) const {
  uint8_t channel = 0;
  size_t most = 0;
  for (const auto& l : logs_) {
    const int ch = track < l->tracks().size() ? l->tracks()[track].channel : -1;
    if (ch >= 0 && l->log().viewers() > most) {
      most = l->log().viewers();
      channel = static_cast<uint8_t>(ch);
    }
  }
  return channel;
}

// ---- carrying -----------------------------------------------------------------------------------

void RtspTrackTransport::carry(size_t track, RtpRun* run, bool udp) {
  for (const auto& l : logs_)
    if (l->log().viewers() > 0) l->append(track, run);
  if (udp) {
    rtsp_track& t = tracks_[track];
    run->add_ref();
    t.udp_batch.push_back(run);
    t.udp_bytes += run->size();
    udp_bytes_ += run->size();
  }
  flush_logs(false);
  if (udp) flush_udp(false);
}

void RtspTrackTransport::flush_logs(bool force) {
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

void RtspTrackTransport::flush_udp(bool force) {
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
  drop_udp_batches();
}

void RtspTrackTransport::drop_udp_batches() {
  for (rtsp_track& t : tracks_) drop_udp_batch(t);
  udp_bytes_ = 0;
}

void RtspTrackTransport::drop_udp_batch(rtsp_track& t) {
  for (RtpRun* run : t.udp_batch) run->release();
  t.udp_batch.clear();
  t.udp_bytes = 0;
}

void RtspTrackTransport::send_own_run(rtsp_rtp& sub, const RtpRun& run) {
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

void RtspTrackTransport::send_rtcp(const rtsp_rtp& sub, uint8_t* framed, size_t n) {
  if (sub.tcp()) {
    if (sub.session == nullptr) return;
    put_interleave_head(framed, static_cast<uint8_t>(sub.data.channel + 1),
                        static_cast<uint32_t>(n));
    sub.session->push_data(reinterpret_cast<const char*>(framed), kInterleaveHead + n);
  } else if (pair_.is_open() && sub.data.rtcp_port != 0) {
    sockaddr_in to = sub.data.addr;
    to.sin_port = htons(sub.data.rtcp_port);
    pair_.rtcp().send_to(reinterpret_cast<const char*>(framed + kInterleaveHead),
                         static_cast<int>(n), to);
  }
}

int RtspTrackTransport::send_to_all(const uint8_t* rtcp, size_t n) {
  // A TCP player gets it behind every packet of its log, on each track's RTCP channel.
  const std::string text(reinterpret_cast<const char*>(rtcp), n);
  for (const auto& l : logs_)
    for (const InterleaveLog::Track& t : l->tracks())
      if (t.channel >= 0) l->log().append_copy(static_cast<uint8_t>(t.channel + 1), text, 0, false);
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
        pair_.rtcp().send_to(reinterpret_cast<const char*>(rtcp), static_cast<int>(n), to);
      }
    }
  }
  return told;
}
