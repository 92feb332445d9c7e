// The RTMP-fed RTSP output: an RTSPSession without socket that the RTMP stream hub makes for an
// RTMP-published stream. It publishes the stream's RTSP URL, describes the stream from its sequence
// headers and queues its frames, by reference, for the RTSP hub's coroutine.
#include <algorithm>
#include <new>

#include "media/decoder_config.h"
#include "media/flv_codec_params.h"
#include "rtmp/flv_frame.h"
#include "rtmp/shared_buffer.h"
#include "rtsp/rtsp_application.h"
#include "rtsp/rtsp_manager.h"
#include "rtsp/rtsp_session.h"
#include "rtsp/rtsp_urls.h"
#include "runtime/vhost_settings.h"
#include "runtime/auto_lock.h"
#include "runtime/diag.h"
#include "runtime/rtmp_config.h"

RTSPSession::RTSPSession(const std::string& rtmp_url)
    : CTcpHandler(nullptr, false), feed_lock_(st_mutex_new()) {
  role_ = kRolePublisher;
  // Registered under the stream's identity, the key RTSP players find it by whatever host they
  // name. The description names no host: each player reaches us at its own address.
  StreamIdentity id;
  if (stream_identity_of_url(rtmp_url, id) == IdentityError::None) url_ = id.url("rtsp");
  rtmp_host_ = "0.0.0.0";
}

bool RTSPSession::rtmp_ready() {
  if (url_.empty() || !printable_url(url_)) {
    diag("rtsp-rtmp(%p) bad rtmp url, no rtsp output", static_cast<void*>(this));
    return false;
  }
  if (!rtspManager.add_publish(url_, this)) return false;
  joined_ = true;
  active_ = true;
  if (app_) app_->init_common(rtmp_host_);
  return true;
}

int RTSPSession::get_player_count() {
  int count = 0;
  if (app_) app_->get_player_count(count);
  return count;
}

std::string RTSPSession::viewer_count() { return "rtsp:" + std::to_string(get_player_count()); }

int RTSPSession::put_aachdr(const AudioDecoderConfig& config) {
  const std::string& header = config.body;
  if (header.size() <= 3 || flv_sound_format(static_cast<uint8_t>(header[0])) != kFlvSoundAac) {
    diag("rtsp-rtmp(%p) -bad aac hdr", static_cast<void*>(this));
    return -1;
  }
  audio_kind_ = 2;
  if (app_) app_->set_sdp_audio(url_ + "/streamid=1", config);
  aac_header_ = true;
  return 0;
}

int RTSPSession::put_spspps(const VideoDecoderConfig& config) {
  if (config.h265) {
    if (config.read_error != 0 || config.sps.empty() || config.pps.empty()) {
      if (!video_header_logged_)
        diag("rtsp-rtmp(%p) - get_vps_sps_pps(%d)", static_cast<void*>(this), config.read_error);
      video_header_logged_ = true;
      return -1;
    }
    {
      CAutoLock guard(feed_lock_);
      video_kind_ = 1;
      nal_length_ = config.nal_length_size;
    }
    if (app_) app_->set_sdp_h265(url_ + "/streamid=0", config.vps, config.sps, config.pps);
  } else if (config.h264) {
    if (config.read_error != 0) {
      if (!video_header_logged_)
        diag("rtsp-rtmp(%p) - get_sps_pps(%d)", static_cast<void*>(this), config.read_error);
      video_header_logged_ = true;
      return -1;
    }
    {
      CAutoLock guard(feed_lock_);
      video_kind_ = 0;
      nal_length_ = config.nal_length_size;
    }
    if (app_) app_->set_sdp_h264(url_ + "/streamid=0", config.sps, config.pps);
  } else {
    // The hub offers the header again with every video message: one line is enough.
    if (!video_header_logged_)
      diag("rtsp-rtmp(%p) - no support codec id(%d).", static_cast<void*>(this), config.flv_codec);
    video_header_logged_ = true;
    return -1;
  }
  video_header_logged_ = false;
  video_header_ = true;
  return 0;
}

int RTSPSession::put_data(SharedBuffer* buffer) {
  const uint8_t type = buffer->get_type_id();
  const uint64_t size = buffer->used_bytes;
  // What the hub read of the message as it came in. Only coded frames become RTP: sequence
  // headers are in the description and go to each player in-band before its first picture;
  // other codecs have no payload format here.
  const FlvFrame f = buffer->frame();
  if (type == 8) {
    if (audio_kind_ < 0) {
      diag("rtsp-rtmp(%p) put data unknown audio codec(%d)", static_cast<void*>(this), audio_kind_);
      return -1;
    }
    if (!f.aac_frame()) return -1;
  } else if (type == 9) {
    if (video_kind_ < 0) {
      diag("rtsp-rtmp(%p) put data unknown video codec(%d)", static_cast<void*>(this), video_kind_);
      return -2;
    }
    // The codec the description announces: a picture of the other is not one its players can
    // decode.
    if (!f.nal_picture() || f.h265 != (video_kind_ == 1)) return -2;
  } else {
    return -1;
  }
  // A frame not queued here is behind every player from now on; one queued is so once it is
  // packetised (rtmp_to_rtp). A joiner's RTP-Info names the newest frame behind it, and none of
  // its packets may be older: while older frames are still queued (they go to the joiner), the
  // frame passed over here does not count. Frames queued for players that have all left go to
  // nobody: they are let go, so a joiner gets nothing older than this one.
  CAutoLock guard(feed_lock_);
  const auto pass_over = [&](bool nobody_plays) {
    if (nobody_plays) release_queued();
    if (feed_.empty()) note_frame(type, buffer->msg_timestamp);
    return -3;
  };
  if (RTMPConfig::mMaxMemory) return pass_over(false);
  // Nobody plays the stream over RTSP: nothing to copy.
  if (app_ == nullptr || app_->playing_count() == 0) return pass_over(true);
  if (feed_.size() >= kMaxFeedMessages || feed_bytes_ + size > kMaxFeedBytes) {
    if (!feed_overflow_logged_)
      diag("%s feed queue full(%zu), frames dropped", get_info().c_str(), feed_.size());
    feed_overflow_logged_ = true;
    return pass_over(false);
  }
  // The publisher's buffer itself, on the reference the hub adds for a frame taken (its rules
  // row): it goes home by itself once the hub's coroutine has let go.
  feed_overflow_logged_ = false;
  feed_.push_back(buffer);
  feed_bytes_ += static_cast<size_t>(size);
  return 0;
}

void RTSPSession::put_cached(const std::vector<SharedBuffer*>& from_key) {
  cached_wanted_ = false;
  CAutoLock guard(feed_lock_);
  for (SharedBuffer* b : cached_) b->release();
  cached_.clear();
  // The joiner waits for the next key frame instead.
  if (from_key.empty() || feed_lock_ == nullptr) return;
  cached_.reserve(from_key.size());
  for (SharedBuffer* b : from_key) {
    b->add_ref();
    cached_.push_back(b);
  }
}

int RTSPSession::rtmp_to_rtp() {
  std::vector<SharedBuffer*> catch_up;
  {
    CAutoLock guard(feed_lock_);
    if (!cached_.empty()) {
      // What is still queued reaches the joiner live; what came before it was packetised, or
      // passed over, before the joiner played: that is its catch-up.
      size_t cut = cached_.size();
      for (SharedBuffer* queued : feed_) {
        auto it = std::find(cached_.begin(), cached_.end(), queued);
        if (it == cached_.end()) continue;
        cut = static_cast<size_t>(it - cached_.begin());
        break;
      }
      for (size_t i = cut; i < cached_.size(); ++i) cached_[i]->release();
      cached_.resize(cut);
      catch_up.swap(cached_);
    }
    swap_.swap(feed_);
    feed_bytes_ = 0;
  }
  if (!catch_up.empty()) {
    if (app_ != nullptr) app_->catch_up(catch_up, nal_length_);
    CAutoLock guard(feed_lock_);
    for (SharedBuffer* msg : catch_up) msg->release();
  }
  if (swap_.empty()) return catch_up.empty() ? 0 : 1;
  for (SharedBuffer* msg : swap_) {
    if (app_ == nullptr) break;
    note_frame(msg->get_type_id(), msg->msg_timestamp);
    if (msg->get_type_id() == 8)
      app_->rtmp_to_rtp_audio(msg);
    else if (msg->get_type_id() == 9)
      app_->rtmp_to_rtp_video(nal_length_, msg);
  }
  CAutoLock guard(feed_lock_);
  for (SharedBuffer* msg : swap_) msg->release();
  swap_.clear();
  return 1;
}

// ---- the queue ---------------------------------------------------------------------------------

void RTSPSession::free_shared_cache() {
  if (feed_lock_ == nullptr) return;
  CAutoLock guard(feed_lock_);
  release_queued();
  for (auto* list : {&swap_, &cached_}) {
    for (SharedBuffer* b : *list) b->release();
    list->clear();
  }
}

void RTSPSession::release_queued() {
  for (SharedBuffer* b : feed_) b->release();
  feed_.clear();
  feed_bytes_ = 0;
}
