/*
 * Checks each incoming packet's RTP header, sorts it by payload type into H.264, H.265 or AAC, and
 * then either copies it into a reused slot on the raw queue under the mutex (proxy mode) or passes
 * it, with the queue limit, to the audio or video RTPStream. get_data and put_cache are the
 * consumer's half of the proxy path; the get_* methods at the end pull depacketised output from
 * the streams.
 */
#include "rtsp/rtp_parse.h"

#include <openssl/rand.h>

#include <cstring>
#include <ctime>
#include <new>

#include "runtime/auto_lock.h"
#include "runtime/diag.h"

namespace Brennavoltique {

RTPParse::RTPParse() : m_mutex(st_mutex_new()) {}

// Slots in the raw queue and free list are owned here and deleted; a slot a consumer took with
// get_data is in neither list.
RTPParse::~RTPParse() {
  delete m_audio;
  delete m_video;
  {
    CAutoLock lock(m_mutex);
    for (rtp_data* d : m_raw) delete d;
    for (rtp_data* d : m_free) delete d;
    m_raw.clear();
    m_free.clear();
  }
  if (m_mutex) st_mutex_destroy(m_mutex);
}

void RTPParse::setproxy(bool proxy) { m_proxy = proxy; }

// Made once only: seth264 and seth265 share m_video, so setting both keeps one stream. Stays null
// if allocation fails, which put_data then logs as an uninitialised stream.
RTPStream* RTPParse::make_stream(RTPStream*& stream) {
  if (!stream) stream = new (std::nothrow) RTPStream();
  return stream;
}

void RTPParse::setaac(int payload) {
  m_aac = payload;
  make_stream(m_audio);
}

void RTPParse::seth264(int payload) {
  m_h264 = payload;
  make_stream(m_video);
}

void RTPParse::seth265(int payload) {
  m_h265 = payload;
  make_stream(m_video);
}

// Only the video stream takes a wait, and only after seth264 or seth265 made it; earlier calls do
// nothing.
void RTPParse::setjitter(int count) {
  if (m_video) m_video->set_wait(count);
}

uint32_t RTPParse::get_ssrc() {
  // 0 stands for "not chosen", so a drawn value of 0 draws again, and setssrc(0) makes the next
  // call choose anew.
  while (m_ssrc == 0) {
    // RFC 3550 wants SSRCs random, so that a guessed value cannot be used to inject packets.
    uint32_t v = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1)
      v = static_cast<uint32_t>(clock()) ^ static_cast<uint32_t>(time(nullptr)) ^
          static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this));
    m_ssrc = v;
  }
  return m_ssrc;
}

int RTPParse::put_data(const uint8_t* data, int length) {
  rtp_header_view h;
  // A negative length goes in as 0, so the check refuses it rather than reading it as a huge size.
  const RtpCheck check = rtp_check_packet(data, length > 0 ? static_cast<size_t>(length) : 0, &h);
  switch (check) {
    case RtpCheck::ok:
      break;
    case RtpCheck::too_long:
      diag_gated(&m_log, "rtp parse(%p) recv data too big(%d)!", static_cast<void*>(this), length);
      return 0;
    case RtpCheck::extension:
      diag_gated(&m_log, "rtp parse(%p) no supported extension header.", static_cast<void*>(this));
      return -1;
    default:
      diag_gated(&m_log, "rtp parse(%p) bad packet(%s, %d bytes)", static_cast<void*>(this),
                 rtp_check_text(check), length);
      return -1;
  }
  const int pt = h.payload_type;
  enum { kNone, kVideo264, kVideo265, kAudio } kind = kNone;
  // H.264 is tried first, so if H.264 and H.265 share one type, packets count as H.264.
  if (pt != 0 && pt == m_h264)
    kind = kVideo264;
  else if (pt != 0 && pt == m_h265)
    kind = kVideo265;
  else if (pt != 0 && pt == m_aac)
    kind = kAudio;
  if (kind == kNone) return 0;

  if (m_proxy) {
    CAutoLock lock(m_mutex);
    rtp_data* slot = get_cache();
    if (!slot) {
      diag("rtp parse(%p) no memory for a packet", static_cast<void*>(this));
      return -1;
    }
    slot->payload = static_cast<uint16_t>(pt);
    slot->length = static_cast<uint32_t>(length);
    memcpy(slot->data, data, static_cast<size_t>(length));
    m_raw.push_back(slot);
    // Nobody drains fast enough: the oldest packets go, never our memory.
    if (m_raw.size() > static_cast<size_t>(m_maxQueue)) {
      // The message prints once per overflow spell; get_data clears the flag when the queue
      // drains.
      if (!m_overflowLogged) {
        m_overflowLogged = true;
        diag("rtp parse(%p) raw queue full(%d), oldest packets dropped", static_cast<void*>(this),
             m_maxQueue);
      }
      while (m_raw.size() > static_cast<size_t>(m_maxQueue)) {
        rtp_data* old = m_raw.front();
        m_raw.pop_front();
        if (m_free.size() < static_cast<size_t>(m_maxQueue))
          m_free.push_back(old);
        else
          delete old;
      }
    }
    return 0;
  }

  const uint32_t limit = static_cast<uint32_t>(m_maxQueue);
  if (kind == kAudio) {
    // m_audio exists only after setaac, so with the default type 97 and no setaac, audio packets
    // are recognised but dropped here.
    if (!m_audio) {
      diag_gated(&m_log, "rtp(%p) aac audio stream no inital.", static_cast<void*>(this));
      return 0;
    }
    m_audio->put_data(data, length, limit);
  } else {
    if (!m_video) {
      diag_gated(&m_log,
                 kind == kVideo264 ? "rtp(%p) h264 video stream no inital."
                                   : "rtp(%p) h265 video stream no inital.",
                 static_cast<void*>(this));
      return 0;
    }
    m_video->put_data(data, length, limit);
  }
  return 0;
}

// put_data calls this with m_mutex held; the most recently returned slot is reused first.
rtp_data* RTPParse::get_cache() {
  if (!m_free.empty()) {
    rtp_data* d = m_free.back();
    m_free.pop_back();
    return d;
  }
  return new (std::nothrow) rtp_data();
}

rtp_data* RTPParse::get_data() {
  CAutoLock lock(m_mutex);
  if (m_raw.empty()) return nullptr;
  rtp_data* d = m_raw.front();
  m_raw.pop_front();
  if (m_raw.empty()) m_overflowLogged = false;
  return d;
}

void RTPParse::put_cache(rtp_data* slot) {
  if (!slot) return;
  CAutoLock lock(m_mutex);
  // The free list keeps at most m_maxQueue slots; any beyond that are freed.
  if (m_free.size() < static_cast<size_t>(m_maxQueue))
    m_free.push_back(slot);
  else
    delete slot;
}

// -1 when the medium's stream was never made.
int RTPParse::get_audio(std::deque<rtp_package*>& out) {
  return m_audio ? m_audio->get_data(out) : -1;
}
int RTPParse::get_video(std::deque<rtp_package*>& out) {
  return m_video ? m_video->get_data(out) : -1;
}
int RTPParse::get_aac(std::deque<aac_data*>& out) { return m_audio ? m_audio->get_aac(out) : 0; }

int RTPParse::get_h264(std::deque<h264_data*>& out) {
  // 0 both when H.264 is not set and when there is no video stream.
  if (m_h264 == 0 || !m_video) return 0;
  return m_video->get_h264(out);
}

int RTPParse::get_h265(std::deque<h265_data*>& out) {
  if (m_h265 != 0 && m_video) m_video->get_h265(out);
  return 0;
}

}  // namespace Brennavoltique
