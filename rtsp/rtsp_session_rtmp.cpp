// The RTMP-fed RTSP output: an RTSPSession without socket that the RTMP stream hub makes for an
// RTMP-published stream. It publishes the stream's RTSP URL, describes the stream from its sequence
// headers and queues copies of its frames for the RTSP hub's coroutine.
#include <new>

#include "rtmp/codec_config.h"
#include "rtmp/hevc_record.h"
#include "rtmp/shared_buffer.h"
#include "rtsp/rtsp_application.h"
#include "rtsp/rtsp_manager.h"
#include "rtsp/rtsp_session.h"
#include "rtsp/rtsp_urls.h"
#include "runtime/vhost_settings.h"
#include "runtime/auto_lock.h"
#include "runtime/diag.h"
#include "runtime/rtmp_config.h"

namespace {

constexpr uint8_t kFlvAac = 10;
constexpr uint8_t kFlvAvc = 7;
constexpr uint8_t kRawPacket = 1;
constexpr size_t kStartCode = 4;  // get_sps_pps returns each set behind 00 00 00 01

std::string bare(const std::string& set) {
  return set.size() > kStartCode && set.compare(0, kStartCode, std::string("\0\0\0\1", 4)) == 0
             ? set.substr(kStartCode)
             : set;
}

}  // namespace

RTSPSession::RTSPSession(const std::string& rtmp_url)
    : CTcpHandler(nullptr, false), m_feedLock(st_mutex_new()) {
  m_role = kRolePublisher;
  // Registered under the stream's identity, the key RTSP players find it by whatever host they
  // name. The description names no host: each player reaches us at its own address.
  StreamIdentity id;
  if (stream_identity_of_url(rtmp_url, id) == IdentityError::None) m_url = id.url("rtsp");
  m_host = "0.0.0.0";
}

bool RTSPSession::rtmp_ready() {
  if (m_url.empty() || !printable_url(m_url)) {
    diag("rtsp-rtmp(%p) bad rtmp url, no rtsp output", static_cast<void*>(this));
    return false;
  }
  if (!rtspManager.add_publish(m_url, this)) return false;
  m_joined = true;
  m_active = true;
  if (m_app) m_app->init_common(m_host);
  return true;
}

int RTSPSession::get_player_count() {
  int count = 0;
  if (m_app) m_app->get_player_count(count);
  return count;
}

std::string RTSPSession::viewer_count() { return "rtsp:" + std::to_string(get_player_count()); }

int RTSPSession::put_aachdr(const std::string& header) {
  if (header.size() <= 3 || (static_cast<uint8_t>(header[0]) >> 4) != kFlvAac) {
    diag("rtsp-rtmp(%p) -bad aac hdr", static_cast<void*>(this));
    return -1;
  }
  m_audioKind = 2;
  if (m_app) m_app->set_sdp_audio(m_url + "/streamid=1", header);
  m_aacHeader = true;
  return 0;
}

int RTSPSession::put_spspps(uint8_t codec_id, const std::string& header) {
  if (codec_id == RTMPConfig::mCodecIdH265) {
    HEVCDecoderConfigurationRecord hvcc;
    std::string vps, sps, pps;
    const int rc = get_vps_sps_pps(header, hvcc, vps, sps, pps);
    if (rc != 0 || sps.empty() || pps.empty()) {
      if (!m_videoHeaderLogged)
        diag("rtsp-rtmp(%p) - get_vps_sps_pps(%d)", static_cast<void*>(this), rc);
      m_videoHeaderLogged = true;
      return -1;
    }
    {
      CAutoLock guard(m_feedLock);
      m_videoKind = 1;
      m_nalLength = hvcc.lengthSizeMinusOne + 1;
    }
    if (m_app) m_app->set_sdp_h265(m_url + "/streamid=0", vps, sps, pps);
  } else if (codec_id == kFlvAvc) {
    int nal_length = 4;
    std::string sps, pps;
    const int rc = get_sps_pps(header, nal_length, sps, pps);
    if (rc != 0) {
      if (!m_videoHeaderLogged)
        diag("rtsp-rtmp(%p) - get_sps_pps(%d)", static_cast<void*>(this), rc);
      m_videoHeaderLogged = true;
      return -1;
    }
    {
      CAutoLock guard(m_feedLock);
      m_videoKind = 0;
      m_nalLength = nal_length;
    }
    if (m_app) m_app->set_sdp_h264(m_url + "/streamid=0", bare(sps), bare(pps));
  } else {
    // The hub offers the header again with every video message: one line is enough.
    if (!m_videoHeaderLogged)
      diag("rtsp-rtmp(%p) - no support codec id(%d).", static_cast<void*>(this), codec_id);
    m_videoHeaderLogged = true;
    return -1;
  }
  m_videoHeaderLogged = false;
  m_videoHeader = true;
  return 0;
}

int RTSPSession::put_data(SharedBuffer* buffer) {
  const uint8_t type = buffer->get_type_id();
  const uint8_t* body = buffer->data();
  const uint64_t size = buffer->m_size;
  // Only coded frames become RTP: sequence headers are in the description and go to each player
  // in-band before its first picture; other codecs have no payload format here.
  if (type == 8) {
    if (m_audioKind < 0) {
      diag("rtsp-rtmp(%p) put data unknown audio codec(%d)", static_cast<void*>(this), m_audioKind);
      return -1;
    }
    if (size <= 2 || (body[0] >> 4) != kFlvAac || body[1] != kRawPacket) return -1;
  } else if (type == 9) {
    if (m_videoKind < 0) {
      diag("rtsp-rtmp(%p) put data unknown video codec(%d)", static_cast<void*>(this), m_videoKind);
      return -2;
    }
    const uint8_t codec = body != nullptr && size > 0 ? (body[0] & 0x0F) : 0;
    const uint8_t want =
        m_videoKind == 1 ? static_cast<uint8_t>(RTMPConfig::mCodecIdH265) : kFlvAvc;
    if (size <= 5 || codec != want || body[1] != kRawPacket) return -2;
  } else {
    return -1;
  }
  // A frame not queued here is behind every player from now on; one queued is so once it is
  // packetised (rtmp_to_rtp).
  const auto pass_over = [&] {
    note_frame(type, buffer->m_timestamp);
    return -3;
  };
  if (RTMPConfig::mMaxMemory) return pass_over();
  // Nobody plays the stream over RTSP: nothing to copy.
  if (m_app == nullptr || m_app->playing_count() == 0) return pass_over();
  CAutoLock guard(m_feedLock);
  if (m_feed.size() >= kMaxFeedMessages || m_feedBytes + size > kMaxFeedBytes) {
    if (!m_feedOverflowLogged)
      diag("%s feed queue full(%zu), frames dropped", get_info().c_str(), m_feed.size());
    m_feedOverflowLogged = true;
    return pass_over();
  }
  SharedBuffer* copy = get_shared_cache(static_cast<size_t>(size));
  if (copy == nullptr) return pass_over();
  if (!copy->copyFrom(buffer)) {
    put_shared_cache(copy);
    return pass_over();
  }
  m_feedOverflowLogged = false;
  m_feed.push_back(copy);
  m_feedBytes += static_cast<size_t>(size);
  return 0;
}

int RTSPSession::rtmp_to_rtp() {
  {
    CAutoLock guard(m_feedLock);
    m_swap.swap(m_feed);
    m_feedBytes = 0;
  }
  if (m_swap.empty()) return 0;
  for (SharedBuffer* msg : m_swap) {
    if (m_app == nullptr) break;
    note_frame(msg->get_type_id(), msg->m_timestamp);
    if (msg->get_type_id() == 8)
      m_app->rtmp_to_rtp_audio(msg);
    else if (msg->get_type_id() == 9)
      m_app->rtmp_to_rtp_video(m_nalLength, msg);
  }
  CAutoLock guard(m_feedLock);
  for (SharedBuffer* msg : m_swap) put_shared_cache(msg);
  m_swap.clear();
  return 1;
}

// ---- pools (feed lock held by the callers) ------------------------------------------------------

SharedBuffer* RTSPSession::get_shared_cache(size_t size) {
  std::deque<SharedBuffer*>& pool = size <= kSmallBufferBytes ? m_smallPool : m_largePool;
  SharedBuffer* buf = nullptr;
  if (!pool.empty()) {
    buf = pool.front();
    pool.pop_front();
    buf->reset();
  } else {
    buf = new (std::nothrow) SharedBuffer(this);
    if (buf == nullptr) return nullptr;
  }
  buf->m_watch.reset();
  return buf;
}

void RTSPSession::put_shared_cache(SharedBuffer* buffer) {
  const bool small = buffer->capacity() <= kSmallBufferBytes;
  std::deque<SharedBuffer*>& pool = small ? m_smallPool : m_largePool;
  if (pool.size() < (small ? kMaxSmallSpare : kMaxLargeSpare)) {
    buffer->reset();
    pool.push_back(buffer);
    return;
  }
  delete buffer;
}

void RTSPSession::free_shared_cache() {
  if (m_feedLock == nullptr) return;
  CAutoLock guard(m_feedLock);
  for (auto* list : {&m_feed, &m_swap, &m_smallPool, &m_largePool}) {
    for (SharedBuffer* b : *list) delete b;
    list->clear();
  }
  m_feedBytes = 0;
}
