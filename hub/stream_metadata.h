#pragma once
// A stream's decoder configurations, read once each time its publisher sends a different sequence
// header (StreamCodecs), and the onMetaData its consumers get when the publisher sent none (an
// RTSP push, some cameras): what players read from it (codec ids, picture size and rate, audio
// rate and channels) taken from those configurations. An empty object would show up as a data
// stream of its own in some players, so nothing known gives nothing.
#include <cstdint>
#include <string>

#include "media/decoder_config.h"
#include "media/amf0.h"

class StreamCodecs {
 public:
  // The body of a new AAC or video sequence header: read unless it is the one held already (many
  // encoders repeat theirs), so every output gets the same object until the header changes.
  void set_audio(const std::string& body);
  void set_video(const std::string& body, uint8_t flv_codec, uint32_t h265_codec_id);
  // The publisher left: its headers describe no later stream.
  void clear();
  // Null until the stream has shown the header.
  const AudioConfigRef& audio() const { return audio_; }
  const VideoConfigRef& video() const { return video_; }

 private:
  AudioConfigRef audio_;
  VideoConfigRef video_;
};

amf_object_t metadata_from_headers(const StreamCodecs& codecs);
