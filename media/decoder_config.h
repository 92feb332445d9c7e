#pragma once
// The decoder configuration of a stream's video and audio, read once from the FLV sequence header
// that carries it: the H.264 avcC or H.265 hvcC record with its parameter sets, picture size and
// rate, and the AAC AudioSpecificConfig with its rate, channels and ADTS template. The stream hub
// reads a new one each time its publisher sends a different header and hands the same const
// object to every output, which takes what it needs from it instead of parsing the bytes again.
// A codec over bytes only: the H.265 codec id comes from the caller.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "media/codec_config.h"  // adts_hdr, codecId

struct VideoDecoderConfig {
  std::string body;       // the whole FLV tag body of the sequence header, as players get it
  uint8_t flv_codec = 0;  // the FLV codec id of the header
  bool h264 = false;      // codec id 7
  bool h265 = false;      // the configured H.265 id
  // H.264: what get_sps_pps answered (0, or -1 to -6 for a malformed record); H.265: 0.
  int read_error = 0;
  // The NAL length size the record announces (1 to 4); 0 when the record is too short for it.
  int nal_length_size = 0;
  // The first parameter sets of the record, bare (no start code, no length).
  std::string vps, sps, pps;
  // From the SPS: picture size and frame rate, 0 where the SPS does not tell.
  int width = 0;
  int height = 0;
  int fps = 0;

  codecId codec() const { return h265 ? CODEC_H265 : CODEC_H264; }
  // The avcC or hvcC record behind the FLV video header (empty for a body too short to hold one).
  const char* record() const;
  size_t record_size() const;
};

struct AudioDecoderConfig {
  std::string body;  // the whole FLV tag body of the AAC sequence header
  // From the AudioSpecificConfig, what decoders output (the SBR/PS extension rate where there is
  // one, two channels for parametric stereo); 0 when it cannot be read.
  int sample_rate = 0;
  int channels = 0;
  // The ADTS header of the config (make_adts_header: the core profile and rate); each frame then
  // sets its length.
  adts_hdr adts;
};

using VideoConfigRef = std::shared_ptr<const VideoDecoderConfig>;
using AudioConfigRef = std::shared_ptr<const AudioDecoderConfig>;

// Reads a video sequence header's body with FLV codec id `flv_codec`; other codecs than H.264 and
// `h265_codec_id` keep only the body and the id. Never fails: what cannot be read stays empty or 0.
VideoDecoderConfig read_video_config(const std::string& body, uint8_t flv_codec,
                                     uint32_t h265_codec_id);
// Reads an AAC sequence header's body. Never fails.
AudioDecoderConfig read_audio_config(const std::string& body);
