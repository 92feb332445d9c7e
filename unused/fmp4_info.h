#pragma once
// What an fMP4 writer needs to know of a stream before its first sample: the H.264 picture size,
// rate and parameter sets, and the AAC format and AudioSpecificConfig. A non-empty decoder
// configuration record means the stream has video; a non-empty AudioSpecificConfig that it has
// audio.
#include <cstdint>
#include <string>

struct fmp4_info {
  uint32_t framerate = 0;  // frames per second; 0 when unknown
  uint32_t width = 0;
  uint32_t height = 0;
  std::string sps;   // without start code
  std::string pps;   // without start code
  std::string avcc;  // AVCDecoderConfigurationRecord
  uint16_t channels = 0;
  uint16_t bits_per_sample = 0;
  // Hz. 32 bits: AAC runs up to 96000 Hz, which a 16-bit field would silently wrap.
  uint32_t sample_rate = 0;
  std::string aac_config;  // AudioSpecificConfig
};

// The kind of a sample handed to an fMP4 writer.
enum fmp4_type { FMP4_TYPE_AUDIO = 1, FMP4_TYPE_VIDEO = 2 };
