#pragma once
// An RTSP push's media for its stream: its RTP, rebuilt into frames by the RTP-to-RTMP converter,
// as media messages for the push's hub link, as an RTMP publisher's would come. The frames wait
// here while the attachment's lock is held and go to the hub once it is released (the hub's lock
// comes before the attachment's).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "rtsp/rtp_to_rtmp.h"

class RTMPHubLink;
class SharedBuffer;
class SharedBufferPool;

class PushToHub {
 public:
  // `hub`: where the frames go (null: nowhere).
  explicit PushToHub(RTMPHubLink* hub);
  // The publisher's hub link, given when it attaches and taken back when it leaves.
  void set_hub(RTMPHubLink* hub) { hub_ = hub; }
  ~PushToHub();
  PushToHub(const PushToHub&) = delete;
  PushToHub& operator=(const PushToHub&) = delete;

  // A publisher's converter, made from its description (null: none), and whether its frames go
  // to the hub at all.
  void start(std::unique_ptr<Brennavoltique::RTP2Rtmp> converter) {
    converter_ = std::move(converter);
  }
  void stop() { converter_.reset(); }
  void set_wanted(bool wanted) { wanted_ = wanted; }
  // One RTP packet of the publisher, checked on its way in (the attachment's lock held).
  void take(const Brennavoltique::rtp_checked_packet& packet);
  // The publisher left: the frames the converter holds for a later timestamp, which will never
  // come, are let go.
  void flush();
  // Hands the frames waiting to the hub (the attachment's lock not held).
  void deliver();

 private:
  bool active() const { return wanted_ && converter_ && hub_ != nullptr; }
  // One converted frame, as a media message waiting for the hub.
  int convert_out(uint8_t type, const uint8_t* head, size_t head_len, const char* data, size_t len,
                  uint32_t timestamp);

  RTMPHubLink* hub_ = nullptr;
  bool wanted_ = false;
  std::unique_ptr<Brennavoltique::RTP2Rtmp> converter_;
  Brennavoltique::rtp_audio_sink audio_sink_;
  Brennavoltique::rtp_video_sink video_sink_;
  SharedBufferPool* pool_ = nullptr;    // the frames' buffers; retired, never deleted
  std::vector<SharedBuffer*> pending_;  // frames waiting for the hub (one reference each)
};
