/*
 * Turns an RTSP publisher's RTP into FLV media messages for the hub in two steps. take and flush
 * run the converter, whose sinks copy each frame behind its FLV tag header into a pooled buffer
 * queued in pending_; deliver later dispatches each buffer and drops the queue's reference.
 * Nothing is converted unless the push is wanted and has both a converter and a hub link.
 */
#include "rtsp/push_to_hub.h"

#include <cstring>

#include "media/flv_codec_params.h"
#include "hub_ports/hub_ports.h"
#include "hub_ports/shared_buffer.h"
#include "hub_ports/shared_buffer_pool.h"

using namespace Brennavoltique;

PushToHub::PushToHub(RTMPHubLink* hub) : hub_(hub), pool_(new SharedBufferPool()) {
  audio_sink_ = [this](const char* data, size_t len, aacCodec& codec) {
    uint8_t head[kFlvAudioHeaderSize];
    flv_audio_tag_header(codec, head);
    return convert_out(flv_tag::kAudio, head, sizeof head, data, len, codec.time2);
  };
  video_sink_ = [this](const char* data, size_t len, avcCodec& codec) {
    uint8_t head[kFlvVideoHeaderSize];
    flv_video_tag_header(codec, head);
    return convert_out(flv_tag::kVideo, head, sizeof head, data, len, codec.time2);
  };
}

PushToHub::~PushToHub() {
  for (SharedBuffer* b : pending_) b->release();
  pending_.clear();
  pool_->retire();
}

void PushToHub::take(const rtp_checked_packet& packet) {
  if (active()) converter_->to_rtmp(packet, audio_sink_, video_sink_);
}

void PushToHub::flush() {
  if (active()) converter_->flush(audio_sink_, video_sink_);
}

int PushToHub::convert_out(uint8_t type, const uint8_t* head, size_t head_len, const char* data,
                           size_t len, uint32_t timestamp) {
  SharedBuffer* buf = pool_->make(head_len + len);
  if (!buf) return 0;  // no memory now: this frame is lost, the next one is tried anew
  memcpy(buf->data(), head, head_len);
  if (len) memcpy(buf->data() + head_len, data, len);
  buf->used_bytes = head_len + len;
  buf->buffer_kind = SharedBuffer::kKindMedia;
  // The message length covers both the tag header and the payload.
  buf->set_message_header(type, static_cast<uint32_t>(head_len + len), kRtmpMediaStream, timestamp);
  pending_.push_back(buf);
  return 1;
}

void PushToHub::deliver() {
  if (pending_.empty()) return;
  std::vector<SharedBuffer*> out;
  // Swapping first means frames queued while dispatching land in pending_, not in the vector being
  // walked.
  out.swap(pending_);
  for (SharedBuffer* buf : out) {
    if (hub_ != nullptr) {
      // Any type other than audio takes the video path.
      if (buf->get_type_id() == flv_tag::kAudio)
        hub_->dispatch_audio(buf);
      else
        hub_->dispatch_video(buf);
    }
    // Consumers that keep the frame hold references of their own.
    buf->release();
  }
  // The vector's room is kept for the next pass unless more came meanwhile.
  if (pending_.empty()) {
    out.clear();
    pending_.swap(out);
  }
}
