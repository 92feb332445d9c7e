/*
 * Filters received RTP packets and routes each accepted one either into a bounded queue of raw
 * copies or into the audio or video reorder stream. put_data checks the header once with
 * rtp_check_packet and matches the payload type against the configured H.264, H.265 and AAC types.
 * In proxy mode it copies the packet into a slot under the mutex; get_data pops the oldest slot,
 * put_cache hands it back to the free list, and get_cache reuses that list before allocating. The
 * payload-type setters create the reorder streams, so direct mode needs them called before packets
 * arrive.
 */
#include "rtp/rtp_parse.h"

#include <openssl/rand.h>

#include <cstring>
#include <ctime>
#include <new>

#include "runtime/auto_lock.h"
#include "runtime/diag.h"
#include "runtime/diag_gate.h"

namespace Brennavoltique {

RTPParse::RTPParse() : mutex_(st_mutex_new()) {}

// Streams go first; slots are deleted under the mutex that guards both lists.
RTPParse::~RTPParse() {
  end_log();
  delete audio_;
  delete video_;
  {
    CAutoLock lock(mutex_);
    for (rtp_data* d : raw_) delete d;
    for (rtp_data* d : free_) delete d;
    raw_.clear();
    free_.clear();
  }
  if (mutex_) st_mutex_destroy(mutex_);
}

void RTPParse::setproxy(bool proxy) { proxy_ = proxy; }

// H.264 and H.265 share video_, so setting both keeps one stream; a failed allocation leaves it
// null and put_data then logs and drops that medium.
RTPStream* RTPParse::make_stream(RTPStream*& stream) {
  if (!stream) stream = new (std::nothrow) RTPStream();
  return stream;
}

void RTPParse::setaac(int payload) {
  aac_ = payload;
  make_stream(audio_);
}

void RTPParse::seth264(int payload) {
  h264_ = payload;
  make_stream(video_);
}

void RTPParse::seth265(int payload) {
  h265_ = payload;
  make_stream(video_);
}

uint32_t RTPParse::get_ssrc() {
  // Repeats until nonzero, so a random 0, or a setssrc(0), leads to a fresh draw.
  while (ssrc_ == 0) {
    // RFC 3550 wants SSRCs random, so that a guessed value cannot be used to inject packets.
    uint32_t v = 0;
    // Without random bytes, the clock, the time and the object address are mixed instead.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1)
      v = static_cast<uint32_t>(clock()) ^ static_cast<uint32_t>(time(nullptr)) ^
          static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this));
    ssrc_ = v;
  }
  return ssrc_;
}

int RTPParse::put_data(const uint8_t* data, int length) {
  rtp_header_view h;
  // A negative length becomes 0, which the check refuses as too short.
  const RtpCheck check = rtp_check_packet(data, length > 0 ? static_cast<size_t>(length) : 0, &h);
  switch (check) {
    case RtpCheck::ok:
      break;
    // A too-long packet is dropped but returns 0, unlike the other refusals.
    case RtpCheck::too_long:
      diag_gated(&log_, "rtp parse(%p) recv data too big(%d)!", static_cast<void*>(this), length);
      return 0;
    case RtpCheck::extension:
      diag_gated(&log_, "rtp parse(%p) no supported extension header.", static_cast<void*>(this));
      return -1;
    default:
      diag_gated(&log_, "rtp parse(%p) bad packet(%s, %d bytes)", static_cast<void*>(this),
                 rtp_check_text(check), length);
      return -1;
  }
  const int pt = h.payload_type;
  enum { kNone, kVideo264, kVideo265, kAudio } kind = kNone;
  // H.264 is tried first, then H.265, then AAC, so a type set for two codecs goes to the first;
  // the unset video types (0) match nothing.
  if (pt != 0 && pt == h264_)
    kind = kVideo264;
  else if (pt != 0 && pt == h265_)
    kind = kVideo265;
  else if (pt != 0 && pt == aac_)
    kind = kAudio;
  if (kind == kNone) return 0;

  if (proxy_) {
    CAutoLock lock(mutex_);
    // Called with the mutex held, which guards free_ as well as raw_.
    rtp_data* slot = get_cache();
    if (!slot) {
      diag("rtp parse(%p) no memory for a packet", static_cast<void*>(this));
      return -1;
    }
    slot->payload = static_cast<uint16_t>(pt);
    slot->length = static_cast<uint32_t>(length);
    memcpy(slot->data, data, static_cast<size_t>(length));
    slot->header = h;
    raw_.push_back(slot);
    // Nobody drains fast enough: the oldest packets go, never our memory.
    if (raw_.size() > static_cast<size_t>(max_queue_)) {
      // Logged once per backlog; get_data clears the flag when the queue empties.
      if (!overflow_logged_) {
        overflow_logged_ = true;
        diag("rtp parse(%p) raw queue full(%d), oldest packets dropped", static_cast<void*>(this),
             max_queue_);
      }
      while (raw_.size() > static_cast<size_t>(max_queue_)) {
        rtp_data* old = raw_.front();
        raw_.pop_front();
        if (free_.size() < static_cast<size_t>(max_queue_))
          free_.push_back(old);
        else
          delete old;
      }
    }
    return 0;
  }

  const uint32_t limit = static_cast<uint32_t>(max_queue_);
  const rtp_checked_packet packet{data, static_cast<size_t>(length), h};
  if (kind == kAudio) {
    if (!audio_) {
      diag_gated(&log_, "rtp(%p) aac audio stream no inital.", static_cast<void*>(this));
      return 0;
    }
    audio_->put_data(packet, limit);
  } else {
    if (!video_) {
      diag_gated(&log_,
                 kind == kVideo264 ? "rtp(%p) h264 video stream no inital."
                                   : "rtp(%p) h265 video stream no inital.",
                 static_cast<void*>(this));
      return 0;
    }
    video_->put_data(packet, limit);
  }
  return 0;
}

rtp_data* RTPParse::get_cache() {
  if (!free_.empty()) {
    rtp_data* d = free_.back();
    free_.pop_back();
    return d;
  }
  // Null when memory runs out; put_data then returns -1.
  return new (std::nothrow) rtp_data();
}

rtp_data* RTPParse::get_data() {
  CAutoLock lock(mutex_);
  if (raw_.empty()) return nullptr;
  rtp_data* d = raw_.front();
  raw_.pop_front();
  if (raw_.empty()) overflow_logged_ = false;
  return d;
}

void RTPParse::put_cache(rtp_data* slot) {
  if (!slot) return;
  CAutoLock lock(mutex_);
  // The free list is capped like the queue; slots beyond it are deleted.
  if (free_.size() < static_cast<size_t>(max_queue_))
    free_.push_back(slot);
  else
    delete slot;
}

}  // namespace Brennavoltique
