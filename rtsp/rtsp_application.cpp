// A stream's RTSP attachment: its life, the coroutine and its passes, and the requests, each
// handed to the part whose job it is (the players' sessions, the track transport, the fan-out,
// the push intake). What the hub describes is taken in rtsp_application_rtmp.cpp.
#include "rtsp/rtsp_application.h"

#include <unordered_map>

#include "media/codec_config.h"
#include "media/decoder_config.h"
#include "media/flv_codec_params.h"
#include "media/hevc_record.h"
#include "net/st_thread.h"
#include "rtsp/rtsp_member.h"
#include "runtime/auto_lock.h"
#include "pacing/batch_pace.h"
#include "runtime/byte_order.h"
#include "runtime/diag.h"
#include "config/rtmp_config.h"
#include "stream_model/vhost_settings.h"

using namespace Brennavoltique;

namespace {

// Every attachment alive, by the output its stream's hub holds it as.
std::unordered_map<const HubOutput*, RTSPApplication*>& attachments() {
  static std::unordered_map<const HubOutput*, RTSPApplication*> all;
  return all;
}

}  // namespace

// ---- life -----------------------------------------------------------------------------------

RTSPApplication* RTSPApplication::of(const HubOutput& out) {
  const auto it = attachments().find(&out);
  return it == attachments().end() ? nullptr : it->second;
}

RTSPApplication::RTSPApplication()
    : transport_(tracks_),
      intake_(this, mutex_, transport_),
      sessions_(this, tracks_, transport_, fan_out_, rtmp_fed_),
      fan_out_(this, tracks_, transport_, sessions_) {
  attachments()[this] = this;
  transport_.set_push_tracks(&intake_.tracks());
  transport_.pair().rtcp().set_others(
      [this](const sockaddr_in& from, const char* bytes, int length) {
        if (length > 0)
          player_report(from, reinterpret_cast<const uint8_t*>(bytes), static_cast<size_t>(length));
      });
}

RTSPApplication::~RTSPApplication() {
  attachments().erase(this);
  unInital();
  transport_.drop_udp_batches();
  // Players always leave through del_player; a hub torn down without it lets go of them here.
  for (RTSPMember* player : sessions_.players())
    if (player->log() != nullptr) transport_.unplace_tcp(player);
  transport_.clear_logs();
  // The fan-out's runs and feed go with it, the port pair with the transport.
  transport_.stop_udp();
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
  return !sessions_.players().empty() || transport_.has_logs() || intake_.udp_push() ||
         transport_.udp_bytes() > 0 || bye_pending();
}

void* RTSPApplication::rtspWriteThread(void* self) {
  static_cast<RTSPApplication*>(self)->exec_dispatch();
  return nullptr;
}

void RTSPApplication::exec_dispatch() {
  int busy = 0;
  while (!stop_) {
    if (bye_pending()) send_bye();
    if (fan_out_.reports_due()) {
      CAutoLock guard(mutex_);
      fan_out_.send_reports();
    }
    int moved = exec_udp_dispatch();
    if (stop_) break;
    {
      // What the hub handed over meanwhile, a push's own frames among them, to the players.
      CAutoLock guard(mutex_);
      if (rtmp_to_rtp() == 1) moved = 1;
    }
    if (stop_) break;
    if (moved == 1 && ++busy < kPassesBeforeYield) continue;
    if (moved != 1) {
      // Media that waited a batch interval goes out without waiting for a next frame.
      CAutoLock guard(mutex_);
      transport_.flush_logs(false);
      transport_.flush_udp(false);
    }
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
  fan_out_.send_bye();
}

// ---- publisher ----------------------------------------------------------------------------------

bool RTSPApplication::has_publish() {
  CAutoLock guard(mutex_);
  return intake_.publisher() != nullptr || rtmp_fed_;
}

void RTSPApplication::add_publish(RTSPMember* session) {
  CAutoLock guard(mutex_);
  intake_.attach(session);
}

int RTSPApplication::set_sdp(announce_info& info, const std::string& why_prefix) {
  std::unique_ptr<RTP2Rtmp> converter = intake_.converter_for(info, why_prefix);
  if (!converter) return 0;
  {
    CAutoLock guard(mutex_);
    intake_.announce(std::move(converter), info);
    // The players are told of this push's tracks alone: what the last publisher described is
    // gone (they keep their subscriptions on tracks of the same control text).
    fan_out_.framer().forget();
    sdp_ = CSdpParse();
    sdp_.init_common(host_);
    for (rtsp_track& t : tracks_) t.payload = 0;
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

int RTSPApplication::setup_publisher(RTSPMember* session, const std::string& url,
                                     const rtsp_transport& t, const std::string& peer_ip,
                                     std::string& reply) {
  CAutoLock guard(mutex_);
  const int code = intake_.setup(session, url, t, peer_ip, reply);
  if (code == 200) set_udp(t.kind == rtsp_transport::kUdp);
  return code;
}

void RTSPApplication::set_udp(bool udp) {
  intake_.set_udp(udp);
  if (udp) wake();
}

int RTSPApplication::stop_udp() {
  transport_.stop_udp();
  return 1;
}

// ---- players ------------------------------------------------------------------------------------

void RTSPApplication::add_player(RTSPMember* session) {
  CAutoLock guard(mutex_);
  sessions_.add_player(session);
  wake();
}

void RTSPApplication::del_player(RTSPMember* session) {
  CAutoLock guard(mutex_);
  sessions_.del_player(session);
}

void RTSPApplication::get_player_count(int& count) {
  CAutoLock guard(mutex_);
  count = static_cast<int>(sessions_.players().size());
}

int RTSPApplication::setup_player(RTSPMember* session, const std::string& url,
                                  const rtsp_transport& t, const std::string& peer_ip,
                                  std::string& reply) {
  CAutoLock guard(mutex_);
  return sessions_.setup_player(session, url, t, peer_ip, reply);
}

int RTSPApplication::set_rtp(RTSPMember* session, std::string& rtp_info) {
  CAutoLock guard(mutex_);
  uint64_t newest_ms = 0;
  const bool before_pictures =
      intake_.publisher() != nullptr && !fan_out_.feed().newest_frame_ms(true, newest_ms);
  return sessions_.set_rtp(session, rtp_info, before_pictures);
}

void RTSPApplication::end_key_wait(RTSPMember* session) {
  CAutoLock guard(mutex_);
  sessions_.end_key_wait(session);
}

void RTSPApplication::del_rtp(RTSPMember* session) {
  CAutoLock guard(mutex_);
  sessions_.del_rtp(session);
}

void RTSPApplication::player_report(const sockaddr_in& from, const uint8_t* bytes, size_t len) {
  CAutoLock guard(mutex_);
  transport_.player_report(from, bytes, len);
}
