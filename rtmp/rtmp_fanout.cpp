// Media fan-out of a stream hub: every audio, video and metadata message of the publisher passes
// here once and the one SharedBuffer is offered to every consumer in a fixed order. Consumers that
// keep the buffer take one reference each (under hub_lock) and give it back through
// recycle_buffer. Also the GOP cache, from which late RTMP players are started at a key frame.
#include <algorithm>
#include <vector>

#include "http/standin_http.h"
#include "rtmp/rtmp_amf.h"
#include "rtmp/rtmp_application.h"
#include "rtmp/rtmp_session.h"
#include "rtmp/shared_buffer.h"
#include "rtsp/standin_rtsp.h"
#include "runtime/auto_lock.h"
#include "runtime/diag.h"

namespace {

constexpr uint8_t kTypeAudio = 8;
constexpr uint8_t kTypeVideo = 9;
constexpr uint8_t kTypeData = 18;
constexpr uint32_t kMediaStreamId = 1;

void mark_media(SharedBuffer* buf, uint8_t type) {
  buf->m_kind = SharedBuffer::kKindMedia;
  buf->set_type_id(type);
}

std::string body_of(const SharedBuffer* buf) {
  return std::string(reinterpret_cast<const char*>(buf->data()), static_cast<size_t>(buf->size()));
}

uint8_t codec_of(const SharedBuffer* buf) {
  return buf->size() > 0 ? static_cast<uint8_t>(buf->data()[0] & 0x0F) : 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// entries

bool RTMPApplication::dispatch_meta(SharedBuffer* buffer) {
  CAutoLock guard(hub_lock);
  if (!publisher) return false;
  const std::string meta = encode_metadata();
  for (player_slot& slot : players) slot.session->put_metadata(meta);
  meta_to_relays(meta);
  if (has_flv)
    for (HTTPSession* s : flv_sessions) s->put_rtmp(kTypeData, meta, buffer ? buffer->m_timestamp : 0);
  if (hls || dash) {
    const amf_object_t md = publisher->get_metadata_object();
    if (hls) hls->add_track(md);
    if (dash) dash->add_track(md);
  }
  if (!forward_started) start_first_relay_pass();
  return true;
}

bool RTMPApplication::dispatch_audio(SharedBuffer* buffer) {
  bool kept = false;
  bool closed_met = false;
  {
    CAutoLock guard(hub_lock);
    // One clock reading for the flush decisions of every receiver of this frame.
    RTMPParse::FlushClock flush_clock;
    mark_media(buffer, kTypeAudio);
    const bool seq = buffer->is_audio_sequence_header();
    if (seq) {
      audio_ready = true;
      aac_header = body_of(buffer);
      diag("rtmp-app(%p) inital acc header", (void*)this);
    }
    if (RTMPConfig::mPackMode == 1) buffer->buildSend1(RTMPConfig::mOutChunkSize, kMediaStreamId);
    dispatch_audio_gop(buffer, seq, kept);
    dispatch_audio_call(buffer, seq, kept);
    dispatch_audio_player(buffer, seq, kept);
    dispatch_audio_webrtc(buffer, seq, kept);
    dispatch_forward(buffer, seq, false, kept, closed_met);
    dispatch_audio_httpflv(buffer, seq, kept);
    dispatch_audio_httphls(buffer, seq, kept);
    dispatch_audio_httpdash(buffer, seq, kept);
    dispatch_audio_rtsplive(buffer, seq, kept);
  }
  if (closed_met) recycle_forward();
  if (audio_ready) timer_tryforward(buffer);
  return kept;
}

bool RTMPApplication::dispatch_video(SharedBuffer* buffer) {
  bool kept = false;
  bool closed_met = false;
  {
    CAutoLock guard(hub_lock);
    RTMPParse::FlushClock flush_clock;
    mark_media(buffer, kTypeVideo);
    const bool seq = buffer->is_video_sequence_header();
    if (seq) {
      video_ready = true;
      sps_pps = body_of(buffer);
      video_codec = codec_of(buffer);
      diag("rtmp-app(%p) inital video sps_pps", (void*)this);
    }
    if (RTMPConfig::mPackMode == 1) buffer->buildSend1(RTMPConfig::mOutChunkSize, kMediaStreamId);
    if (buffer->is_video_keyframe()) {
      if (keyframe_time != 0) gop_time = buffer->m_timestamp - keyframe_time;
      if (gop_frames != 0) gop_size = gop_frames;
      gop_frames = 0;
      keyframe_time = buffer->m_timestamp;
    } else {
      ++gop_frames;
    }
    dispatch_video_gop(buffer, seq, kept);
    dispatch_video_call(buffer, seq, kept);
    dispatch_video_player(buffer, seq, kept);
    dispatch_video_webrtc(buffer, seq, kept);
    dispatch_forward(buffer, seq, true, kept, closed_met);
    dispatch_video_httpflv(buffer, seq, kept);
    dispatch_video_httphls(buffer, seq, kept);
    dispatch_video_httpdash(buffer, seq, kept);
    dispatch_video_rtsplive(buffer, seq, kept);
  }
  recycle_gop(false);
  if (closed_met) recycle_forward();
  if (!audio_ready) timer_tryforward(buffer);
  return kept;
}

// ---------------------------------------------------------------------------------------------
// GOP cache

void RTMPApplication::leave_catchup(player_slot& slot) {
  slot.session->set_gop(false);
  slot.session->set_play(false);
  slot.gop_pos = 0;
}

void RTMPApplication::feed_from_gop(player_slot& slot) {
  if (!slot.session->has_spspps()) {
    // Its headers were reset (a resume): restart it live at the next key frame with fresh headers.
    leave_catchup(slot);
    return;
  }
  if (gop_cache.size() <= slot.gop_pos) {
    // The entry it needs was trimmed away (a short GOP after a long one): rather than starve,
    // the player restarts live at the next key frame.
    leave_catchup(slot);
    return;
  }
  SharedBuffer* entry = gop_cache[gop_cache.size() - 1 - slot.gop_pos];
  if (slot.session->put_data(entry, false) == 0) entry->add_ref(1);
}

void RTMPApplication::dispatch_video_gop(SharedBuffer* buf, bool /*seq*/, bool& kept) {
  if (!RTMPConfig::mEnableGop || !gop_enabled) return;
  if (gop_cache.size() > RTMPConfig::mGopSize) {
    gop_enabled = false;
    diag("rtmp-app(%p) drop gop queue(size: %d, log: %d)", (void*)this, (int)gop_cache.size(), 0);
    // Players that were reading the cache would get nothing more from it: they go live at the
    // next key frame instead.
    for (player_slot& slot : players)
      if (slot.session->has_gop()) leave_catchup(slot);
    return;
  }
  gop_cache.push_back(buf);
  buf->add_ref(1);
  kept = true;
  const bool key = buf->is_video_keyframe();
  if (key) ++gop_keyframes;

  for (player_slot& slot : players) {
    RTMPSession* p = slot.session;
    if (p->m_paused) continue;
    if (p->has_gop()) {
      feed_from_gop(slot);
      continue;
    }
    if (p->has_spspps() || key) continue;  // live already, or the live step starts it right here
    // A late joiner: start it from the newest cached key frame, then keep it at that distance
    // behind the live stream.
    uint64_t pos = 0;
    for (size_t i = gop_cache.size(); i-- > 0;) {
      SharedBuffer* entry = gop_cache[i];
      if (!entry->is_video_keyframe()) {
        ++pos;
        continue;
      }
      slot.gop_pos = pos;
      p->set_gop(true);
      p->set_play(true);
      p->send_spspps(sps_pps, entry->m_timestamp);
      // The audio step skips catch-up players, so the AAC header has to go out here, before the
      // first cached audio frame reaches the player.
      if (!aac_header.empty()) {
        p->set_aac(true);
        p->send_aachdr(aac_header, header_time(entry->m_timestamp));
      }
      if (p->put_data(entry, false) == 0) entry->add_ref(1);
      break;
    }
  }
}

void RTMPApplication::dispatch_audio_gop(SharedBuffer* buf, bool /*seq*/, bool& kept) {
  if (!RTMPConfig::mEnableGop || !video_ready || !gop_enabled) return;
  gop_cache.push_back(buf);
  buf->add_ref(1);
  kept = true;
  for (player_slot& slot : players) {
    if (slot.session->m_paused || !slot.session->has_gop()) continue;
    feed_from_gop(slot);
  }
}

void RTMPApplication::recycle_gop(bool all) {
  if (gop_enabled && gop_keyframes <= 2 && !all) return;
  std::vector<SharedBuffer*> out;
  {
    CAutoLock guard(hub_lock);
    while (!gop_cache.empty()) {
      SharedBuffer* front = gop_cache.front();
      if (gop_enabled && !all && front->is_video_keyframe()) {
        if (gop_keyframes <= 2) break;
        --gop_keyframes;
      }
      out.push_back(front);
      gop_cache.pop_front();
    }
    if (gop_cache.empty()) gop_keyframes = 0;
  }
  for (SharedBuffer* b : out) recycle_buffer(b);
}

bool RTMPApplication::recycle_buffer(SharedBuffer* buffer) {
  CAutoLock guard(hub_lock);
  void* owner = buffer->m_owner;
  buffer->del_ref(1);
  RTMPParse* pool = publisher ? static_cast<RTMPParse*>(publisher) : nullptr;
  if (pool && owner == pool) {
    if (buffer->ref_count() == 0) pool->put_shared_cache(buffer);
  } else if (buffer->ref_count() == 0) {
    // Its publisher has left (or it never was one of ours): nobody else will take it back.
    RTMPConfig::mMaxMemory = false;
    delete buffer;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// callbacks

void RTMPApplication::dispatch_audio_call(SharedBuffer* buf, bool seq, bool& kept) {
  for (media_notify& cb : notify_audio) cb(buf, seq, kept);
}

void RTMPApplication::dispatch_video_call(SharedBuffer* buf, bool seq, bool& kept) {
  for (media_notify& cb : notify_video) cb(buf, seq, kept);
}

// ---------------------------------------------------------------------------------------------
// RTMP players

void RTMPApplication::dispatch_audio_player(SharedBuffer* buf, bool seq, bool& kept) {
  for (player_slot& slot : players) {
    RTMPSession* p = slot.session;
    if (p->has_gop() || p->m_paused) continue;
    if (video_ready && !p->has_spspps()) continue;
    const bool due = (seq && p->has_aac()) || (!p->has_aac() && !aac_header.empty());
    if (due) {
      p->set_aac(true);
      p->send_aachdr(aac_header, header_time(buf->m_timestamp));
    }
    if (p->has_aac() && p->put_data(buf, false) == 0) {
      buf->add_ref(1);
      kept = true;
    }
  }
}

void RTMPApplication::dispatch_video_player(SharedBuffer* buf, bool seq, bool& kept) {
  const bool key = buf->is_video_keyframe();
  for (player_slot& slot : players) {
    RTMPSession* p = slot.session;
    if (p->has_gop() || p->m_paused) continue;
    const bool due = (seq && p->has_spspps()) || (!p->has_spspps() && key);
    if (due) {
      p->set_play(true);
      p->send_spspps(sps_pps, buf->m_timestamp);
      diag("%s inital h264 sps_pps", p->get_info(false).c_str());
    }
    if (p->has_spspps() && p->put_data(buf, false) == 0) {
      buf->add_ref(1);
      kept = true;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// HTTP-FLV and WebSocket-FLV sessions: they serialise at once and keep no reference.

void RTMPApplication::dispatch_audio_httpflv(SharedBuffer* buf, bool seq, bool& /*kept*/) {
  if (!has_flv) return;
  for (HTTPSession* s : flv_sessions) {
    CHttpFlv& flv = s->flv();
    if (video_ready && !flv.is_spspps()) continue;
    const bool due = (seq && flv.is_aachdr()) || (!flv.is_aachdr() && !aac_header.empty());
    if (due) {
      flv.has_aachdr(true);
      s->put_rtmp(kTypeAudio, aac_header, header_time(buf->m_timestamp));
    }
    // Audio-only streams are flushed at once; with video the session batches by itself.
    if (flv.is_aachdr()) s->put_data(buf, !video_ready);
  }
}

void RTMPApplication::dispatch_video_httpflv(SharedBuffer* buf, bool seq, bool& /*kept*/) {
  if (!has_flv) return;
  const bool key = buf->is_video_keyframe();
  for (HTTPSession* s : flv_sessions) {
    CHttpFlv& flv = s->flv();
    const bool due = (seq && flv.is_spspps()) || (!flv.is_spspps() && key);
    if (due) {
      if (key) flv.has_spspps(true);
      s->put_rtmp(kTypeVideo, sps_pps, 0);
      diag("%s inital video spspps!", s->get_info().c_str());
    }
    if (flv.is_spspps()) s->put_data(buf, false);
  }
}

// ---------------------------------------------------------------------------------------------
// HLS and DASH packagers keep the buffer by reference; the RTSP output copies it.

void RTMPApplication::dispatch_audio_httphls(SharedBuffer* buf, bool seq, bool& kept) {
  if (!hls) return;
  if ((seq && hls->is_aachdr()) || (!hls->is_aachdr() && !aac_header.empty())) hls->put_aachdr(aac_header);
  if (hls->is_aachdr() && hls->put_data(buf, false) == 0) {
    buf->add_ref(1);
    kept = true;
  }
}

void RTMPApplication::dispatch_audio_httpdash(SharedBuffer* buf, bool seq, bool& kept) {
  if (!dash) return;
  if ((seq && dash->is_aachdr()) || (!dash->is_aachdr() && !aac_header.empty())) dash->put_aachdr(aac_header);
  if (dash->is_aachdr() && dash->put_data(buf, false) == 0) {
    buf->add_ref(1);
    kept = true;
  }
}

void RTMPApplication::dispatch_audio_rtsplive(SharedBuffer* buf, bool seq, bool& /*kept*/) {
  if (!rtsp) return;
  if ((seq && rtsp->is_aachdr()) || (!rtsp->is_aachdr() && !aac_header.empty())) rtsp->put_aachdr(aac_header);
  if (rtsp->is_aachdr()) rtsp->put_data(buf, false);
}

void RTMPApplication::dispatch_video_httphls(SharedBuffer* buf, bool seq, bool& kept) {
  if (!hls) return;
  if ((seq && hls->is_spspps()) || !hls->is_spspps()) {
    if (!sps_pps.empty()) hls->put_spspps(video_codec, sps_pps);
  }
  if (hls->is_spspps() && hls->put_data(buf, false) == 0) {
    buf->add_ref(1);
    kept = true;
  }
}

void RTMPApplication::dispatch_video_httpdash(SharedBuffer* buf, bool seq, bool& kept) {
  if (!dash) return;
  if ((seq && dash->is_spspps()) || !dash->is_spspps()) {
    if (!sps_pps.empty()) dash->put_spspps(video_codec, sps_pps);
  }
  if (dash->is_spspps() && dash->put_data(buf, false) == 0) {
    buf->add_ref(1);
    kept = true;
  }
}

void RTMPApplication::dispatch_video_rtsplive(SharedBuffer* buf, bool seq, bool& /*kept*/) {
  if (!rtsp) return;
  if ((seq && rtsp->is_spspps()) || !rtsp->is_spspps()) {
    if (!sps_pps.empty()) rtsp->put_spspps(video_codec, sps_pps);
  }
  if (rtsp->is_spspps()) rtsp->put_data(buf, false);
}
