#include "rtsp/rtsp_push_intake.h"

#include <arpa/inet.h>

#include <cinttypes>
#include <new>

#include "rtp/rtp_parse.h"
#include "rtsp/rtsp_member.h"
#include "rtsp/rtsp_parse.h"
#include "rtsp/rtsp_track_transport.h"
#include "runtime/auto_lock.h"
#include "runtime/diag.h"

using namespace Brennavoltique;

RtspPushIntake::RtspPushIntake(RTSPApplication* owner, st_mutex_t& lock,
                               RtspTrackTransport& transport)
    : owner_(owner), lock_(lock), transport_(transport), push_(nullptr) {}

// ---- the publisher ------------------------------------------------------------------------------

void RtspPushIntake::attach(RTSPMember* session) {
  publish_ = session;
  session->set_application(owner_);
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
  transport_.pair().allow_none();
  unannounced_ = 0;
  udp_unlisted_seen_ = transport_.pair().rtp().unlisted();
  diag("rtsp-app(%p) add publisher(%p)", (void*)owner_, (void*)session);
}

std::unique_ptr<RTP2Rtmp> RtspPushIntake::converter_for(const announce_info& info,
                                                        const std::string& why_prefix) const {
  std::unique_ptr<RTP2Rtmp> converter(new (std::nothrow) RTP2Rtmp());
  if (!converter) return converter;
  if (info.audio.present &&
      !converter->set_aac(static_cast<uint32_t>(info.audio.payload), info.audio.rate,
                          info.audio.au_bits, info.audio.asc)) {
    diag("rtsp-app(%p) no support audio config(%s rate %u, au-header %d bits)!", (void*)owner_,
         why_prefix.c_str(), info.audio.rate, info.audio.au_bits);
    return nullptr;
  }
  if (info.video.present) {
    if (info.video.codec == "h265")
      converter->set_h265(static_cast<uint32_t>(info.video.payload), info.video.vps, info.video.sps,
                          info.video.pps);
    else
      converter->set_h264(static_cast<uint32_t>(info.video.payload), info.video.sps,
                          info.video.pps);
  }
  return converter;
}

void RtspPushIntake::announce(std::unique_ptr<RTP2Rtmp> converter, const announce_info& info) {
  push_.start(std::move(converter));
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
  if (transport_.pair().is_open()) transport_.configure_parsers();
}

int RtspPushIntake::setup(RTSPMember* session, const std::string& url, const rtsp_transport& t,
                          const std::string& peer_ip, std::string& reply) {
  if (publish_ != session) return 455;
  const bool udp = t.kind == rtsp_transport::kUdp;
  // All media of one publisher come one way: the hub runs one kind of pass for it.
  if (loop_chosen_ && udp != udp_loop_) return 461;
  // Only a track it announced: the ports or channel of any other would be a way in for media
  // of a codec nobody described.
  const int track = match_track(pub_tracks_, url);
  if (track < 0) {
    diag("rtsp-app(%p) publisher(%p) setup of a track it did not announce, refused(404).",
         (void*)owner_, (void*)session);
    return 404;
  }
  if (udp) {
    // Media is taken only from the ports the publisher names here, and of this track's payload
    // type alone: without them anyone on its address could feed the stream.
    if (!t.client_port_ok) return 400;
    in_addr addr{};
    if (inet_pton(AF_INET, peer_ip.c_str(), &addr) != 1) return 400;
    if (!transport_.start_udp(addr.s_addr, owner_)) return 453;
    const int payload = static_cast<int>(pub_tracks_[static_cast<size_t>(track)].payload);
    if (!transport_.pair().allow(addr.s_addr, htons(t.rtp_port), htons(t.rtcp_port), payload))
      return 461;
    reply = transport_reply(t, transport_.pair().port(), false, 0, 0);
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
  return 200;
}

void RtspPushIntake::del_publish(RTSPMember* session) {
  {
    CAutoLock guard(lock_);
    if (session != publish_ || session == nullptr) {
      diag("rtsp-app(%p) delete publisher(%p) no match!!!", (void*)owner_, (void*)session);
      return;
    }
    // What the publisher sent before it left ends the stream rather than being dropped: the
    // packets not taken yet go in, then the converter lets go of the frames it holds for a
    // later timestamp, which will never come.
    if (udp_loop_) {
      while (transport_.pair().is_open() && dispatch_udp_packet() == 1) {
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
  CAutoLock guard(lock_);
  if (session == publish_) detach(session);
}

void RtspPushIntake::detach(RTSPMember* session) {
  if (unannounced_ > 0)
    diag("rtsp-app(%p) publisher(%p) sent %" PRIu64
         " packets of payload types it did not announce, all dropped.",
         (void*)owner_, (void*)session, unannounced_);
  unannounced_ = 0;
  transport_.pair().rtp().getParse().end_log();
  transport_.pair().rtcp().getParse().end_log();
  transport_.pair().allow_none();
  push_.stop();
  push_.set_hub(nullptr);
  udp_loop_ = false;
  loop_chosen_ = false;
  publish_ = nullptr;
  session->set_application(nullptr);
  diag("rtsp-app(%p) delete publisher(%p)!", (void*)owner_, (void*)session);
}

// ---- its packets --------------------------------------------------------------------------------

int RtspPushIntake::track_by_payload(uint32_t payload) const {
  for (size_t i = 0; i < pub_tracks_.size(); ++i)
    if (pub_tracks_[i].payload != 0 && pub_tracks_[i].payload == payload)
      return static_cast<int>(i);
  return -1;
}

void RtspPushIntake::note_unannounced(int payload, uint64_t packets) {
  // A codec the session did not announce (a refused re-ANNOUNCE's, say) never reaches the
  // stream: its packets are dropped, and the publisher's fault is said once, not per packet.
  if (unannounced_ == 0)
    diag("rtsp-app(%p) publisher(%p) sends payload type %d where it did not announce it: dropped.",
         (void*)owner_, (void*)publish_, payload);
  unannounced_ += packets;
}

int RtspPushIntake::exec_udp_dispatch() {
  {
    CAutoLock guard(lock_);
    if (publish_ == nullptr || !udp_loop_) return 0;
  }
  RtpPortPair& pair = transport_.pair();
  if (!pair.is_open()) return 0;
  {
    CAutoLock guard(lock_);
    if (publish_ && udp_loop_) {
      if (dispatch_udp_packet() == 0) return 0;
    } else {
      RTPParse& parse = pair.rtp().getParse();
      rtp_data* slot = parse.get_data();
      if (!slot) return 0;
      parse.put_cache(slot);
    }
  }
  push_.deliver();
  // RTCP is received and dropped.
  RTPParse& rtcp = pair.rtcp().getParse();
  if (rtp_data* r = rtcp.get_data()) rtcp.put_cache(r);
  return 1;
}

int RtspPushIntake::dispatch_udp_packet() {
  // The receiver takes from each of the publisher's ports only the payload type announced for
  // it; what it dropped of the others is said here.
  const RtpSourceFilter& filter = transport_.pair().rtp();
  if (filter.unlisted() != udp_unlisted_seen_) {
    note_unannounced(filter.last_unlisted(), filter.unlisted() - udp_unlisted_seen_);
    udp_unlisted_seen_ = filter.unlisted();
  }
  RTPParse& parse = transport_.pair().rtp().getParse();
  rtp_data* slot = parse.get_data();
  if (!slot) return 0;
  publish_->media_seen();
  if (track_by_payload(slot->payload) >= 0) push_.take(slot->checked());
  parse.put_cache(slot);
  return 1;
}

void RtspPushIntake::take_push_frames(RTSPMember* session) {
  {
    CAutoLock guard(lock_);
    if (session == nullptr || session != publish_ || udp_loop_) return;
    while (dispatch_tcp_frame() == 1) {
    }
  }
  push_.deliver();
}

int RtspPushIntake::dispatch_tcp_frame() {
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
