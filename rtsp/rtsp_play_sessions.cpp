#include "rtsp/rtsp_play_sessions.h"

#include <arpa/inet.h>

#include <algorithm>

#include "rtp/rtp_parse.h"
#include "rtsp/rtsp_fan_out.h"
#include "rtsp/rtsp_member.h"
#include "rtsp/rtsp_track_transport.h"
#include "runtime/diag.h"

using namespace Brennavoltique;

RtspPlaySessions::RtspPlaySessions(RTSPApplication* owner, std::vector<rtsp_track>& tracks,
                                   RtspTrackTransport& transport, RtspFanOut& fan_out,
                                   const bool& rtmp_fed)
    : owner_(owner),
      tracks_(tracks),
      transport_(transport),
      fan_out_(fan_out),
      rtmp_fed_(rtmp_fed) {}

// ---- joining and leaving ------------------------------------------------------------------------

void RtspPlaySessions::add_player(RTSPMember* session) {
  if (std::find(players_.begin(), players_.end(), session) != players_.end()) return;
  session->set_application(owner_);
  players_.push_back(session);
  diag("rtsp-app(%p) add rtsp player(%p)", (void*)owner_, (void*)session);
}

void RtspPlaySessions::del_player(RTSPMember* session) {
  del_rtp(session);
  auto it = std::find(players_.begin(), players_.end(), session);
  if (it == players_.end()) return;
  players_.erase(it);
  session->set_application(nullptr);
  diag("rtsp-app(%p) delete player(%p)", (void*)owner_, (void*)session);
}

void RtspPlaySessions::del_rtp(RTSPMember* session) {
  transport_.unplace_tcp(session);
  for (rtsp_track& t : tracks_) {
    for (auto it = t.subs.begin(); it != t.subs.end();) {
      if (it->session == session) {
        diag("rtsp-app(%p) delete rtp(%d)", (void*)owner_, it->data.rtp_port);
        it = t.subs.erase(it);
      } else {
        ++it;
      }
    }
  }
  recount_playing();
}

void RtspPlaySessions::recount_playing() {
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

// ---- SETUP --------------------------------------------------------------------------------------

void RtspPlaySessions::add_rtp(size_t track, rtsp_rtp sub) {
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
  if (playing && session != nullptr) transport_.place_tcp(session);
}

int RtspPlaySessions::setup_player(RTSPMember* session, const std::string& url,
                                   const rtsp_transport& t, const std::string& peer_ip,
                                   std::string& reply) {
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
    if (!transport_.start_udp(addr.s_addr, owner_)) return 453;
    sub.data.ip = peer_ip;
    sub.data.rtp_port = t.rtp_port;
    sub.data.rtcp_port = t.rtcp_port;
    sub.data.addr.sin_family = AF_INET;
    sub.data.addr.sin_port = htons(t.rtp_port);
    sub.data.addr.sin_addr = addr;
    reply = transport_reply(t, transport_.pair().port(), true,
                            transport_.pair().rtp().getParse().get_ssrc(), 0);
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

// ---- PLAY ---------------------------------------------------------------------------------------

int RtspPlaySessions::set_rtp(RTSPMember* session, std::string& rtp_info, bool before_pictures) {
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
  if (video && rtmp_fed_ && !before_pictures) {
    bool waits = false;
    for (rtsp_track& t : tracks_)
      for (rtsp_rtp& sub : t.subs)
        if (sub.session == session && sub.state != 1) {
          sub.state = kWaitingKey;
          waits = true;
        }
    recount_playing();
    // It starts from the GOP cache at the feed's next message when the cache holds a key frame.
    if (waits) fan_out_.feed().want_cached();
    if (waits) return -1;
  }
  return play_now(session, rtp_info);
}

void RtspPlaySessions::end_key_wait(RTSPMember* session) {
  if (!session->play_waiting()) return;
  std::string rtp_info;
  play_now(session, rtp_info);
  session->answer_play(rtp_info);
}

int RtspPlaySessions::play_now(RTSPMember* session, std::string& rtp_info) {
  uint64_t play_ms = 0;
  return start_playing(session, play_instant(play_ms) ? &play_ms : nullptr, rtp_info);
}

bool RtspPlaySessions::play_instant(uint64_t& ms) const {
  bool timed = false;
  if (!rtmp_fed_) return false;
  for (const rtsp_track& t : tracks_) {
    uint64_t newest = 0;
    if (t.payload == 0 || !fan_out_.feed().newest_frame_ms(t.video, newest)) continue;
    if (!timed || newest < ms) ms = newest;
    timed = true;
  }
  return timed;
}

int RtspPlaySessions::start_playing(RTSPMember* session, const uint64_t* at_ms,
                                    std::string& rtp_info, const std::vector<TrackStart>* starts) {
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
      } else if (rtmp_fed_) {
        // Every player of the stream shares its numbering: the track's next packet is this
        // player's first.
        rtp_info += ";seq=" + std::to_string(fan_out_.next_seq(t.video));
        // One instant for every track, so a player lines them up from their first packets on.
        if (at_ms != nullptr)
          rtp_info += ";rtptime=" + std::to_string(fan_out_.rtp_time(t, *at_ms));
      }
      ++count;
    }
  }
  recount_playing();
  transport_.place_tcp(session);
  return count;
}

void RtspPlaySessions::start_waiting(const uint64_t* at_ms, const std::vector<TrackStart>* starts,
                                     const std::vector<RtpRun*>* own) {
  while (waiting_ > 0) {
    RTSPMember* session = nullptr;
    for (const rtsp_track& t : tracks_)
      for (const rtsp_rtp& sub : t.subs)
        if (session == nullptr && sub.state == kWaitingKey) session = sub.session;
    if (session == nullptr) break;
    std::string rtp_info;
    start_playing(session, at_ms, rtp_info, starts);
    // Queued ahead of the key frame's packets, which the fan-out queues next.
    session->answer_play(rtp_info);
    if (own == nullptr) continue;
    for (size_t i = 0; i < tracks_.size() && i < own->size(); ++i) {
      const RtpRun* run = (*own)[i];
      if (run == nullptr || run->packets().empty()) continue;
      for (rtsp_rtp& sub : tracks_[i].subs)
        if (sub.session == session && sub.state == 1) fan_out_.send_own_run(tracks_[i], sub, *run);
    }
  }
}
