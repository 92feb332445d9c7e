// Media fan-out of a stream hub: every audio, video and metadata message of the publisher passes
// here once and the one SharedBuffer is offered to every consumer in a fixed order, each under the
// rules of its kind (consumer_rules.h). Consumers that keep the buffer take one reference each and
// let go of it with SharedBuffer::release, wherever they are. Also the GOP cache, from which late
// viewers of every kind are started at the newest key frame.
#include <algorithm>
#include <vector>

#include <st.h>

#include "hub/catch_up_timing.h"
#include "hub/consumer_rules.h"
#include "hub/rtmp_application.h"
#include "media/flv_codec_params.h"
#include "media/amf0.h"
#include "rtmp/rtmp_protocol.h"
#include "rtmp/rtmp_session.h"
#include "rtmp/shared_chunks.h"
#include "hub_ports/shared_buffer.h"
#include "runtime/auto_lock.h"
#include "pacing/batch_pace.h"
#include "runtime/diag.h"

namespace {

void mark_media(SharedBuffer* buf, uint8_t type) {
  buf->buffer_kind = SharedBuffer::kKindMedia;
  buf->set_type_id(type);
}

std::string body_of(const SharedBuffer* buf) {
  return std::string(reinterpret_cast<const char*>(buf->data()), static_cast<size_t>(buf->size()));
}

// What a message is to the timeline rule: audio frames and pictures carry the stream's time;
// headers and end markers do not.
TimelineOffset::Medium timeline_medium(const FlvFrame& f) {
  if (f.seq || f.payload == 0) return TimelineOffset::Medium::kOther;
  if (f.audio) return TimelineOffset::Medium::kAudio;
  if (f.frame_type == kFlvVideoInfoFrame || (f.avc && !f.nal_picture()))
    return TimelineOffset::Medium::kOther;
  return TimelineOffset::Medium::kVideo;
}

// Restamps a message of the publisher on the stream's continuous time line, in the one place
// messages enter the hub, so every consumer sees the same time and the same breaks.
void retime(SharedBuffer* buf, TimelineOffset& timeline) {
  const FlvFrame& f = buf->flv_facts;
  const TimelineOffset::Medium medium =
      f.read ? timeline_medium(f) : TimelineOffset::Medium::kOther;
  const int64_t now_ms = static_cast<int64_t>(st_utime_last_clock() / 1000);
  const uint64_t ts = timeline.apply(buf->msg_timestamp, medium, f.composition, now_ms);
  buf->timeline_run = timeline.run();
  if (ts != buf->msg_timestamp)
    buf->set_message_header(buf->get_type_id(), buf->get_msg_length(), buf->get_stream_id(), ts);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// entries

bool RTMPApplication::dispatch_meta(SharedBuffer* buffer) {
  CAutoLock guard(hub_lock);
  if (!publisher) return false;
  if (buffer) retime(buffer, timeline_);
  const std::string meta = encode_metadata();
  if (!meta.empty()) {
    // Viewers reading a log find it there, in order with the frames around it.
    const uint64_t ts = buffer ? buffer->msg_timestamp : 0;
    for (viewer_slot& slot : viewers_) {
      if (!serves(*slot.kind)) continue;
      const LogViewer* v = slot.viewer->log_viewer();
      if (v == nullptr || !v->log_place.on) slot.viewer->put_rtmp(rtmp_msg::kData, meta, ts);
    }
    meta_to_relays(meta);
  }
  if (!meta.empty() && !logs_.empty()) {
    const uint64_t ts = buffer ? buffer->msg_timestamp : 0;
    for (log_slot& slot : logs_)
      if (slot.log->viewers() > 0) slot.log->append_copy(rtmp_msg::kData, meta, ts, false);
    flush_logs(true);
  }
  bool any_output = false;
  for (const output_slot& slot : outputs_) any_output = any_output || slot.out != nullptr;
  if (any_output) {
    const amf_object_t md = publisher->metadata();
    for (output_slot& slot : outputs_)
      if (slot.out) slot.out->add_track(md);
  }
  if (!forward_started && rtmp_offered_) start_first_relay_pass();
  return true;
}

bool RTMPApplication::take_in(SharedBuffer* buffer, uint8_t type) {
  BatchPace::tick(static_cast<int64_t>(st_utime_last_clock()));
  mark_media(buffer, type);
  buffer->flv_facts = frame_reader_.read(type, buffer->data(), buffer->size());
  const bool video = type == rtmp_msg::kVideo;
  if (buffer->size() > 0 &&
      uncarried_.first_seen(video, buffer->flv_facts.codec, buffer->flv_facts.h265))
    say_uncarried(video);
  retime(buffer, timeline_);
  const bool seq = buffer->flv_facts.seq;
  if (seq && type == rtmp_msg::kAudio) {
    audio_ready = true;
    aac_header = body_of(buffer);
    codecs_.set_audio(aac_header);
    if (header_changes_.first(false)) diag("rtmp-app(%p) inital acc header", (void*)this);
  } else if (seq) {
    video_ready = true;
    sps_pps = body_of(buffer);
    video_codec = buffer->flv_facts.codec;
    codecs_.set_video(sps_pps, video_codec, RTMPConfig::mCodecIdH265);
    if (header_changes_.first(true)) diag("rtmp-app(%p) inital video sps_pps", (void*)this);
  }
  // The chunks shared in the buffer are for the relays and the gateway link, which send from a
  // queue of the publisher's buffers; players read the stream's log, framed there, and outputs
  // take the bodies. A stream nobody relays chunks nothing, and a frame that came before its
  // relay is chunked for that relay alone when it sends it (buildSend2).
  if (RTMPConfig::mPackMode == 1 && rtmp_offered_ && (webrtc || !forwards.empty()))
    buildSend1(*buffer, RTMPConfig::mOutChunkSize, kRtmpMediaStream);
  judge_header(buffer);
  return seq;
}

void RTMPApplication::judge_header(const SharedBuffer* buffer) {
  // Only outputs read the configurations; a stream not offered over RTMP feeds none of them
  // from its frames.
  if (!rtmp_offered_) return;
  bool any_output = false;
  for (const output_slot& slot : outputs_) any_output = any_output || slot.out != nullptr;
  if (!any_output) return;
  header_losses_.frame(buffer->flv_facts, codecs_);
}

void RTMPApplication::say_uncarried(bool video) {
  std::vector<const OutputKind*> made;
  const std::vector<OutputKind>& kinds = output_kinds();
  for (size_t i = 0; i < outputs_.size() && i < kinds.size(); ++i)
    if (outputs_[i].out) made.push_back(&kinds[i]);
  // The registry key names the stream without the parameters its publisher added.
  const std::string line = uncarried_.tell(publisher ? publisher->stream_key() : url_, video, made);
  if (!line.empty()) diag("%s", line.c_str());
}

bool RTMPApplication::dispatch_audio(SharedBuffer* buffer) {
  bool kept = false;
  bool closed_met = false;
  {
    CAutoLock guard(hub_lock);
    // One clock reading for the flush decisions of every receiver of this frame.
    RTMPParse::FlushClock flush_clock;
    const bool seq = take_in(buffer, rtmp_msg::kAudio);
    dispatch_audio_gop(buffer, kept);
    offer_cache_to_outputs(buffer);
    const HubFrame frame{buffer,     false,   seq,         false,  video_ready,
                         aac_header, sps_pps, video_codec, codecs_};
    offer_consumers(frame, kept, closed_met);
  }
  // A cache given up on the audio path is emptied here, not at the next video frame that may
  // never come.
  if (!gop_enabled) recycle_gop(false);
  if (closed_met) recycle_forward();
  if (audio_ready && rtmp_offered_) timer_tryforward(buffer);
  return kept;
}

bool RTMPApplication::dispatch_video(SharedBuffer* buffer) {
  bool kept = false;
  bool closed_met = false;
  {
    CAutoLock guard(hub_lock);
    RTMPParse::FlushClock flush_clock;
    const bool seq = take_in(buffer, rtmp_msg::kVideo);
    if (buffer->flv_facts.key) {
      if (keyframe_time != 0) gop_time = buffer->msg_timestamp - keyframe_time;
      if (gop_frames != 0) gop_size = gop_frames;
      gop_frames = 0;
      keyframe_time = buffer->msg_timestamp;
    } else {
      ++gop_frames;
    }
    dispatch_video_gop(buffer, kept);
    offer_cache_to_outputs(buffer);
    const HubFrame frame{buffer,      true,       seq,     buffer->flv_facts.key,
                         video_ready, aac_header, sps_pps, video_codec, codecs_};
    offer_consumers(frame, kept, closed_met);
  }
  recycle_gop(false);
  if (closed_met) recycle_forward();
  if (!audio_ready && rtmp_offered_) timer_tryforward(buffer);
  return kept;
}

void RTMPApplication::offer_consumers(const HubFrame& frame, bool& kept, bool& closed_met) {
  // A stream not offered over RTMP (an RTSP push with `hasrtmp` off) feeds only the outputs its
  // publisher needs: no viewer, relay or other output gets it.
  if (!rtmp_offered_) {
    for (output_slot& slot : outputs_)
      if (slot.out && slot.needed) offer_frame(*slot.out, *slot.rules, frame, kept);
    return;
  }
  // The logs first: a viewer offered this frame starts in its log at this very entry.
  if (!logs_.empty()) log_frame(frame, kept);
  if (!offered_.empty()) offer_viewers(frame, kept);
  // A closed gateway link or relay forward is left in place here and retired by recycle_forward
  // once hub_lock is free: ending it joins its coroutines, which may be waiting for hub_lock.
  if (webrtc) {
    if (webrtc->is_close())
      closed_met = true;
    else
      offer_frame(*webrtc, consumer_rules::kRelay, frame, kept);
  }
  for (relay_ptr& client : forwards) {
    if (client->is_close()) {
      closed_met = true;
      continue;
    }
    offer_frame(*client, consumer_rules::kRelay, frame, kept);
  }
  for (output_slot& slot : outputs_)
    if (slot.out) offer_frame(*slot.out, *slot.rules, frame, kept);
  // Last, so that a frame written at once has been offered to everyone first. Headers, and the
  // audio of a stream without video, go out at once.
  if (!logs_.empty()) flush_logs(frame.seq || (!frame.video && !frame.video_ready));
}

void RTMPApplication::offer_viewers(const HubFrame& frame, bool& kept) {
  for (size_t i = 0; i < offered_.size();) {
    const viewer_slot slot = offered_[i];
    if (!serves(*slot.kind)) {
      ++i;
      continue;
    }
    HubViewer& v = *slot.viewer;
    offer_frame(v, *slot.kind->rules, frame, kept);
    // Started in its log with every header it needs: from here on the log alone feeds it.
    const LogViewer* reader = v.log_viewer();
    if (reader != nullptr && reader->log_place.on &&
        (v.headers_sent.video || !frame.video_ready) &&
        (v.headers_sent.audio || frame.aac_header.empty())) {
      offered_[i] = offered_.back();
      offered_.pop_back();
      continue;
    }
    ++i;
  }
}

// ---------------------------------------------------------------------------------------------
// GOP cache

bool RTMPApplication::gop_push(SharedBuffer* buf, bool& kept) {
  // Bounded in entries and in bytes, on every path that adds: a stream of audio alone (one video
  // sequence header, then no video) never trims the cache, which only a new key frame does.
  if (gop_cache.size() > RTMPConfig::mGopSize || gop_bytes_ + buf->size() > kGopMaxBytes) {
    gop_enabled = false;
    diag("rtmp-app(%p) drop gop queue(size: %d, log: %d)", (void*)this, (int)gop_cache.size(), 0);
    return false;
  }
  gop_cache.push_back(buf);
  gop_bytes_ += buf->size();
  buf->add_ref(1);
  kept = true;
  return true;
}

void RTMPApplication::dispatch_video_gop(SharedBuffer* buf, bool& kept) {
  if (!RTMPConfig::mEnableGop || !gop_enabled) return;
  if (!gop_push(buf, kept)) return;
  const bool key = buf->flv_facts.key;
  if (key) ++gop_keyframes;
  // The cache serves the outputs alone when the stream is not offered to viewers.
  if (!rtmp_offered_) return;

  // What the joiners of this message are sent, worked out for the first of them.
  size_t first = 0;
  std::vector<CatchUpSend> times;
  // Only viewers still offered frames can be joining: the others read a log and are live.
  for (const viewer_slot& slot : offered_) {
    HubViewer* p = slot.viewer;
    if (p->is_paused() || !serves(*slot.kind)) continue;
    // Live already, or the live step starts it right here.
    if (p->headers_sent.video || key) continue;
    // A late joiner: it gets the cached media from the newest key frame on at once (the message
    // being dispatched last, by the live step) and is live from there. Fed at the pace of the
    // stream instead, it would stay the cache's length behind for the whole session. A player
    // presents frames by their timestamps, so the cached pictures are also squeezed in time into
    // the milliseconds before the live message, and the player speeds through them to the live
    // edge (catch_up_timing.h).
    const size_t live = gop_cache.size() - 1;
    if (times.empty()) {
      size_t end = 0;
      if (!late_join_span(buf, first, end)) return;  // no key frame before this message
      std::vector<CachedMessage> cached;
      cached.reserve(live - first);
      for (size_t i = first; i < live; ++i) {
        const SharedBuffer* entry = gop_cache[i];
        cached.push_back(CachedMessage{entry->get_type_id() == rtmp_msg::kVideo,
                                       entry->msg_timestamp, entry->carries_composition(),
                                       entry->composition_time()});
      }
      times = catch_up_times(cached, gop_cache[live]->msg_timestamp);
    }
    const uint64_t start_ts = times.front().timestamp;
    const ConsumerRules& rules = *slot.kind->rules;
    p->headers_sent.video = true;
    p->put_rtmp(rtmp_msg::kVideo, sps_pps, header_stamp(rules.video_header_time, start_ts));
    if (!aac_header.empty()) {
      p->headers_sent.audio = true;
      p->put_rtmp(rtmp_msg::kAudio, aac_header, header_stamp(rules.audio_header_time, start_ts));
    }
    for (size_t i = first; i < live; ++i) {
      const CatchUpSend& t = times[i - first];
      if (!t.send) continue;
      SharedBuffer* entry = gop_cache[i];
      if (p->put_cached(entry, t.timestamp, t.composition) == 0) entry->add_ref(1);
    }
  }
}

bool RTMPApplication::late_join_span(const SharedBuffer* buf, size_t& first, size_t& end) const {
  // The message being dispatched is the cache's last entry when the cache took it; the live step
  // gives it to the joiner.
  end = gop_cache.size();
  if (end > 0 && gop_cache[end - 1] == buf) --end;
  for (size_t i = end; i-- > 0;) {
    if (gop_cache[i]->get_type_id() == rtmp_msg::kVideo && gop_cache[i]->flv_facts.key) {
      first = i;
      return true;
    }
  }
  return false;
}

void RTMPApplication::offer_cache_to_outputs(const SharedBuffer* buf) {
  std::vector<SharedBuffer*> from_key;
  bool found = false;
  for (output_slot& slot : outputs_) {
    if (!slot.out || (!rtmp_offered_ && !slot.needed) || !slot.out->wants_cached()) continue;
    if (!found && RTMPConfig::mEnableGop && gop_enabled && !buf->flv_facts.key) {
      found = true;
      size_t first = 0, end = 0;
      if (late_join_span(buf, first, end))
        from_key.assign(gop_cache.begin() + static_cast<std::ptrdiff_t>(first),
                        gop_cache.begin() + static_cast<std::ptrdiff_t>(end));
    }
    slot.out->put_cached(from_key);
  }
}

void RTMPApplication::dispatch_audio_gop(SharedBuffer* buf, bool& kept) {
  if (!RTMPConfig::mEnableGop || !video_ready || !gop_enabled) return;
  gop_push(buf, kept);
}

void RTMPApplication::recycle_gop(bool all) {
  if (gop_enabled && gop_keyframes <= 2 && !all) return;
  CAutoLock guard(hub_lock);
  // The cache is a vector (an empty deque holds half a KiB for the stream's life): the entries
  // that go leave its front in one erase.
  size_t gone = 0;
  for (; gone < gop_cache.size(); ++gone) {
    SharedBuffer* front = gop_cache[gone];
    if (gop_enabled && !all && front->flv_facts.key) {
      if (gop_keyframes <= 2) break;
      --gop_keyframes;
    }
    gop_bytes_ -= std::min<uint64_t>(gop_bytes_, front->size());
    front->release();
  }
  gop_cache.erase(gop_cache.begin(), gop_cache.begin() + static_cast<std::ptrdiff_t>(gone));
  if (gop_cache.empty()) {
    gop_keyframes = 0;
    gop_bytes_ = 0;
  }
}

// ---------------------------------------------------------------------------------------------
// shared logs

namespace {
// A batch past this many bytes goes out at once, whatever the interval.
constexpr size_t kLogBatchMax = 256 * 1024;
}  // namespace

ViewerLog* RTMPApplication::log_for(const LogFraming& framing) {
  for (log_slot& slot : logs_)
    if (&slot.log->framing() == &framing) return slot.log.get();
  log_slot slot;
  slot.log.reset(new ViewerLog(framing));
  // One turn of the scheduler: whatever is ready runs, I/O included. hub_lock stays held, so
  // this stream's own joins and leaves wait for the flush's end as before; everyone else goes on.
  slot.log->set_yield([] { st_usleep(0); });
  logs_.push_back(std::move(slot));
  return logs_.back().log.get();
}

void RTMPApplication::log_frame(const HubFrame& frame, bool& kept) {
  // A viewer starts or resumes at a key frame; in a stream without video, at any frame.
  const bool key = frame.video ? frame.key : !frame.video_ready;
  for (log_slot& slot : logs_) {
    if (slot.log->viewers() == 0) continue;
    if (slot.log->append(frame.buf, key)) kept = true;
  }
}

void RTMPApplication::offer_unflushed(ViewerLog& log, HubViewer& c, const ConsumerRules& rules) {
  std::vector<SharedBuffer*> run;
  if (log.unflushed_from_key(run) == 0) return;
  bool kept = false;  // the log holds a reference on each already
  for (SharedBuffer* buf : run) {
    const bool video = buf->get_type_id() == rtmp_msg::kVideo;
    const HubFrame frame{buf,         video,      buf->flv_facts.seq, video && buf->flv_facts.key,
                         video_ready, aac_header, sps_pps,            video_codec,
                         codecs_};
    log.offer_unflushed(buf);
    offer_frame(c, rules, frame, kept);
  }
  log.offer_newest();
}

void RTMPApplication::flush_logs(bool force) {
  const st_utime_t now = st_utime_last_clock();
  const size_t cap = static_cast<size_t>(RTMPConfig::mFlvBlock) * 1024;
  for (log_slot& slot : logs_) {
    ViewerLog& log = *slot.log;
    if (log.empty()) continue;
    if (!force) {
      // The load-driven batch: each frame as it comes while the process is idle, up to
      // waitsleep and httpcache bytes under load.
      const size_t waiting = log.unflushed_bytes();
      if (waiting <= BatchPace::scale(RTMPConfig::mHttpCache)) continue;
      const st_utime_t batch = static_cast<st_utime_t>(BatchPace::interval_ms()) * 1000;
      if (waiting <= kLogBatchMax && now - slot.flushed_at < batch) continue;
    }
    slot.flushed_at = now;
    log.flush(cap);
  }
}
