#pragma once
// The RTMP messages of a stream on their way to its RTSP attachment's coroutine. The hub hands
// every AAC and AVC/HEVC frame over under its lock, by a reference on the publisher's buffer; the
// attachment's coroutine takes them all at its next pass and packetises them once per track. A
// player that waits to start is handed the GOP cache from the newest key frame through the same
// queue, so its catch-up and the live frames meet without a gap or a repeat.
//
// The queue is bounded in messages and bytes; a frame that does not fit, or that nobody would
// get, is passed over, and is then behind every player that joins (newest_frame_ms).
#include <st.h>

#include <cstddef>
#include <cstdint>
#include <vector>

class SharedBuffer;

class RtmpFeed {
 public:
  static constexpr size_t kMaxMessages = 1024;
  static constexpr size_t kMaxBytes = 32u << 20;

  RtmpFeed();
  ~RtmpFeed();
  RtmpFeed(const RtmpFeed&) = delete;
  RtmpFeed& operator=(const RtmpFeed&) = delete;

  // What became of a frame offered.
  enum class Offer { kQueued, kPassedOver, kFull };
  // Queues a frame (on the reference the hub adds for a frame taken), unless memory is short, nobody plays
  // (`anyone_plays` false: what is queued goes too) or the queue is full.
  Offer offer(SharedBuffer* buffer, bool anyone_plays, bool memory_short);
  // A player waits to start: the hub is asked for the GOP cache with its next message.
  void want_cached() { cached_wanted_ = true; }
  bool wants_cached() const { return cached_wanted_; }
  // The GOP cache from the newest key frame (empty: none; the joiner waits for the next one).
  void put_cached(const std::vector<SharedBuffer*>& from_key);
  // Takes what waits: the joiner's catch-up (the cached frames up to the first one still queued,
  // which it gets live) and the queued frames. The caller releases every buffer it is given.
  void take(std::vector<SharedBuffer*>& catch_up, std::vector<SharedBuffer*>& live);
  // A frame of the stream (type 8 audio, 9 video) was packetised: it is behind every player
  // joining from now on.
  void note_frame(int type, uint64_t ms);
  // The decode time (ms) of the newest audio or video frame no player joining now is sent any
  // more: packetised, or passed over while nobody played. False before the first.
  bool newest_frame_ms(bool video, uint64_t& ms) const {
    ms = video ? newest_video_ms_ : newest_audio_ms_;
    return video ? video_seen_ : audio_seen_;
  }
  // Lets go of everything held.
  void clear();
  size_t size() const { return queue_.size(); }

 private:
  void release_queued();

  st_mutex_t lock_ = nullptr;
  std::vector<SharedBuffer*> queue_;
  size_t bytes_ = 0;
  bool cached_wanted_ = false;
  std::vector<SharedBuffer*> cached_;
  bool audio_seen_ = false;
  bool video_seen_ = false;
  uint64_t newest_audio_ms_ = 0;
  uint64_t newest_video_ms_ = 0;
};
