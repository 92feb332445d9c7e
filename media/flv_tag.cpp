#include "media/flv_tag.h"

#include "media/flv_codec_params.h"

namespace {
constexpr uint8_t kMsgAudio = 8;
constexpr uint8_t kMsgVideo = 9;
constexpr uint8_t kNoPacketType = 0xFF;
}  // namespace

bool FlvFrame::aac_frame() const {
  return audio && codec == kFlvSoundAac && packet_type == kFlvAacRaw && payload != 0;
}

bool FlvFrame::nal_picture() const {
  return video && avc && frame_type != kFlvVideoInfoFrame && packet_type == kFlvNalUnits &&
         payload != 0;
}

int flv_record_nal_length_size(const uint8_t* body, size_t size, bool h265) {
  if (body == nullptr || size <= kFlvVideoHeaderSize) return 0;
  return record_nal_length_size(body + kFlvVideoHeaderSize, size - kFlvVideoHeaderSize,
                                h265 ? CODEC_H265 : CODEC_H264);
}

FlvFrame read_flv_frame(uint8_t type, const uint8_t* body, size_t size, uint32_t h265_codec_id,
                        int nal_length_size) {
  FlvFrame f;
  f.read = true;
  f.audio = type == kMsgAudio;
  f.video = type == kMsgVideo;
  if (!f.audio && !f.video) return f;
  if (body == nullptr || size == 0) {
    f.packet_type = kNoPacketType;
    return f;
  }
  if (f.audio) {
    f.codec = flv_sound_format(body[0]);
    f.packet_type = size >= kFlvAudioHeaderSize ? body[1] : kNoPacketType;
    // Only AAC has the packet-type byte; other formats' payload follows the sound byte.
    if (f.codec == kFlvSoundAac) {
      f.seq = f.packet_type == kFlvAacConfig;
      if (size > kFlvAudioHeaderSize) f.payload = kFlvAudioHeaderSize;
    } else if (size > 1) {
      f.payload = 1;
    }
    return f;
  }
  f.frame_type = flv_frame_type(body[0]);
  f.codec = flv_video_codec(body[0]);
  f.key = f.frame_type == kFlvKeyFrame;
  f.h265 = f.codec == h265_codec_id && f.codec != kFlvCodecH264;
  f.avc = f.codec == kFlvCodecH264 || f.h265;
  f.packet_type = size >= 2 ? body[1] : kNoPacketType;
  if (!f.avc) {
    if (size > 1) f.payload = 1;
    return f;
  }
  f.seq = f.key && f.packet_type == kFlvSequenceHeader;
  if (size < kFlvVideoHeaderSize) return f;
  if (size > kFlvVideoHeaderSize) f.payload = kFlvVideoHeaderSize;
  if (f.packet_type == kFlvNalUnits) {
    f.composed = true;
    f.composition = flv_composition_time(body);
    if (f.payload != 0)
      f.framing = static_cast<uint8_t>(
          nal_framing(body + kFlvVideoHeaderSize, size - kFlvVideoHeaderSize, nal_length_size));
  }
  return f;
}

FlvFrame FlvFrameReader::read(uint8_t type, const uint8_t* body, size_t size) {
  const FlvFrame f = read_flv_frame(type, body, size, h265_codec_id_, nal_length_size_);
  // A record carries no picture, so the pictures after it are the first its size applies to.
  if (f.video && f.seq) {
    const int n = flv_record_nal_length_size(body, size, f.h265);
    if (n != 0) nal_length_size_ = n;
  }
  return f;
}
