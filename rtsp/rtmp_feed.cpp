#include "rtsp/rtmp_feed.h"

#include <algorithm>

#include "media/flv_codec_params.h"
#include "hub_ports/shared_buffer.h"
#include "runtime/auto_lock.h"

RtmpFeed::RtmpFeed() : lock_(st_mutex_new()) {}

RtmpFeed::~RtmpFeed() {
  clear();
  if (lock_) st_mutex_destroy(lock_);
}

RtmpFeed::Offer RtmpFeed::offer(SharedBuffer* buffer, bool anyone_plays, bool memory_short) {
  const uint8_t type = buffer->get_type_id();
  const uint64_t size = buffer->used_bytes;
  // A frame not queued here is behind every player from now on; one queued is so once it is
  // packetised. A joiner's RTP-Info names the newest frame behind it, and none of its packets
  // may be older: while older frames are still queued (they go to the joiner), the frame passed
  // over here does not count. Frames queued for players that have all left go to nobody: they
  // are let go, so a joiner gets nothing older than this one.
  CAutoLock guard(lock_);
  const auto pass_over = [&](bool nobody_plays, Offer why) {
    if (nobody_plays) release_queued();
    if (queue_.empty()) note_frame(type, buffer->msg_timestamp);
    return why;
  };
  if (memory_short) return pass_over(false, Offer::kPassedOver);
  if (!anyone_plays) return pass_over(true, Offer::kPassedOver);
  if (queue_.size() >= kMaxMessages || bytes_ + size > kMaxBytes)
    return pass_over(false, Offer::kFull);
  // The publisher's buffer itself, on the reference the hub adds for a frame taken (its rules
  // row): it goes home by itself once the coroutine has let go.
  queue_.push_back(buffer);
  bytes_ += static_cast<size_t>(size);
  return Offer::kQueued;
}

void RtmpFeed::put_cached(const std::vector<SharedBuffer*>& from_key) {
  cached_wanted_ = false;
  CAutoLock guard(lock_);
  for (SharedBuffer* b : cached_) b->release();
  cached_.clear();
  cached_.reserve(from_key.size());
  for (SharedBuffer* b : from_key) {
    b->add_ref();
    cached_.push_back(b);
  }
}

void RtmpFeed::take(std::vector<SharedBuffer*>& catch_up, std::vector<SharedBuffer*>& live) {
  CAutoLock guard(lock_);
  if (!cached_.empty()) {
    // What is still queued reaches the joiner live; what came before it was packetised, or
    // passed over, before the joiner played: that is its catch-up.
    size_t cut = cached_.size();
    for (SharedBuffer* queued : queue_) {
      auto it = std::find(cached_.begin(), cached_.end(), queued);
      if (it == cached_.end()) continue;
      cut = static_cast<size_t>(it - cached_.begin());
      break;
    }
    for (size_t i = cut; i < cached_.size(); ++i) cached_[i]->release();
    cached_.resize(cut);
    catch_up.swap(cached_);
    cached_.clear();
  }
  live.swap(queue_);
  queue_.clear();
  bytes_ = 0;
}

void RtmpFeed::note_frame(int type, uint64_t ms) {
  if (type == flv_tag::kAudio) {
    audio_seen_ = true;
    newest_audio_ms_ = ms;
  } else if (type == flv_tag::kVideo) {
    video_seen_ = true;
    newest_video_ms_ = ms;
  }
}

void RtmpFeed::clear() {
  CAutoLock guard(lock_);
  release_queued();
  for (SharedBuffer* b : cached_) b->release();
  cached_.clear();
}

void RtmpFeed::release_queued() {
  for (SharedBuffer* b : queue_) b->release();
  queue_.clear();
  bytes_ = 0;
}
