#pragma once
// The FLV tag parameters that travel with every payload the RTP-to-RTMP converter hands to the
// socketless publisher, and the few header bytes of an FLV audio or video tag body built from them.
// Plain records and byte writers: the converter fills the records by aggregate initialisation
// ({10, index, 1, 1, 0, t, t}), so the field order is part of the interface.
#include <cstddef>
#include <cstdint>

struct aacCodec {
  uint8_t sound_format;  // 10 for AAC
  uint8_t sound_rate;    // FLV SoundRate index; only its two low bits fit the tag byte
  uint8_t sound_size;    // 1: 16-bit samples
  uint8_t sound_type;    // 1: stereo
  uint8_t packet_type;   // 0: AudioSpecificConfig, 1: raw AAC frame
  uint32_t time1;        // not read; equal to time2 as the converter fills it
  uint32_t time2;        // the message timestamp, milliseconds
};

struct avcCodec {
  uint8_t frame_type;   // 1 key frame, 2 inter frame
  uint8_t codec_id;     // 7 H.264, or the configured H.265 id
  uint8_t packet_type;  // 0: decoder configuration record, 1: NAL units
  uint32_t time1;       // presentation time, milliseconds
  uint32_t time2;       // decode time: the message timestamp
};

// The tag types of FLV, which RTMP takes as its message type ids for the same bodies.
namespace flv_tag {
constexpr uint8_t kAudio = 8;
constexpr uint8_t kVideo = 9;
constexpr uint8_t kScript = 18;  // AMF0 script data ("onMetaData")
}  // namespace flv_tag

// Bytes in front of the payload of an audio tag body: the sound byte and the AAC packet type.
constexpr size_t kFlvAudioHeaderSize = 2;
// Bytes in front of the payload of a video tag body: frame type/codec id, packet type, and the
// signed 24-bit composition time.
constexpr size_t kFlvVideoHeaderSize = 5;

// The values of those header fields that the server acts on.
constexpr uint8_t kFlvSoundAac = 10;       // sound format (high nibble of the sound byte)
constexpr uint8_t kFlvAacConfig = 0;       // AAC packet type: AudioSpecificConfig
constexpr uint8_t kFlvAacRaw = 1;          // AAC packet type: one raw frame
constexpr uint8_t kFlvKeyFrame = 1;        // video frame type (high nibble)
constexpr uint8_t kFlvInterFrame = 2;      // video frame type
constexpr uint8_t kFlvVideoInfoFrame = 5;  // video frame type: a command frame, no picture
constexpr uint8_t kFlvCodecH264 = 7;       // video codec id (low nibble); H.265 is configured
constexpr uint8_t kFlvSequenceHeader = 0;  // AVC packet type: decoder configuration record
constexpr uint8_t kFlvNalUnits = 1;        // AVC packet type: NAL units
constexpr uint8_t kFlvEndOfSequence = 2;   // AVC packet type: end of sequence, no payload

// The fields of an FLV tag body's first byte: audio sound format (high nibble); video frame
// type (high nibble) and codec id (low nibble).
constexpr uint8_t flv_sound_format(uint8_t first) { return first >> 4; }
constexpr uint8_t flv_frame_type(uint8_t first) { return first >> 4; }
constexpr uint8_t flv_video_codec(uint8_t first) { return first & 0x0F; }

// The fields of an FLV audio tag body's first byte behind the sound format, which an AAC stream
// sets to 44 kHz, 16-bit stereo whatever it carries; only the config tells the real ones.
// Bits 3-2: 5512, 11025, 22050 or 44100 Hz.
inline int get_sound_rate(char byte) {
  constexpr int kRates[4] = {5512, 11025, 22050, 44100};
  return kRates[(static_cast<uint8_t>(byte) >> 2) & 0x03];
}
// Bit 1: 16 or 8 bits per sample.
inline int get_sound_size(char byte) { return (static_cast<uint8_t>(byte) & 0x02) ? 16 : 8; }
// Bit 0: 2 or 1 channels.
inline int get_sound_type(char byte) { return (static_cast<uint8_t>(byte) & 0x01) ? 2 : 1; }

// The composition time of a video tag body that holds at least kFlvVideoHeaderSize bytes:
// presentation minus decode time in milliseconds, negative with some B-frame encoders.
inline int32_t flv_composition_time(const uint8_t* body) {
  int32_t cts = static_cast<int32_t>((uint32_t(body[2]) << 16) | (uint32_t(body[3]) << 8) |
                                     uint32_t(body[4]));
  if (cts & 0x800000) cts -= 0x1000000;
  return cts;
}

// Writes the composition time into a video tag header (bytes 2 to 4), two's complement.
inline void flv_set_composition_time(uint8_t* body, int32_t cts) {
  const uint32_t bits = static_cast<uint32_t>(cts);
  body[2] = static_cast<uint8_t>(bits >> 16);
  body[3] = static_cast<uint8_t>(bits >> 8);
  body[4] = static_cast<uint8_t>(bits);
}

inline void flv_audio_tag_header(const aacCodec& c, uint8_t out[kFlvAudioHeaderSize]) {
  // A rate the FLV field cannot name (index 4 for 48 kHz and up) must not spill into the format
  // nibble: AAC decoders take the real rate from the AudioSpecificConfig anyway.
  out[0] = static_cast<uint8_t>(((c.sound_format & 0x0F) << 4) | ((c.sound_rate & 0x03) << 2) |
                                ((c.sound_size & 0x01) << 1) | (c.sound_type & 0x01));
  out[1] = c.packet_type;
}

inline void flv_video_tag_header(const avcCodec& c, uint8_t out[kFlvVideoHeaderSize]) {
  out[0] = static_cast<uint8_t>(((c.frame_type & 0x0F) << 4) | (c.codec_id & 0x0F));
  out[1] = c.packet_type;
  // B-frames make the presentation time trail the decode time, so the offset is signed; the
  // unsigned subtraction wraps to the two's-complement value we need in the low 24 bits.
  flv_set_composition_time(out, static_cast<int32_t>(c.time1 - c.time2));
}

// The names a log line gives the codecs of FLV tags: the sound formats and the video codec ids.
inline const char* flv_audio_codec_name(uint8_t sound_format) {
  static const char* const kNames[16] = {"PCM",
                                         "ADPCM",
                                         "MP3",
                                         "PCM little-endian",
                                         "Nellymoser 16 kHz",
                                         "Nellymoser 8 kHz",
                                         "Nellymoser",
                                         "G.711 A-law",
                                         "G.711 mu-law",
                                         "reserved",
                                         "AAC",
                                         "Speex",
                                         "reserved",
                                         "reserved",
                                         "MP3 8 kHz",
                                         "device-specific"};
  return kNames[sound_format & 0x0F];
}
inline const char* flv_video_codec_name(uint8_t codec_id, bool h265) {
  if (h265) return "H.265";
  static const char* const kNames[16] = {"unknown",        "JPEG",    "Sorenson H.263",
                                         "Screen video",   "On2 VP6", "On2 VP6 with alpha",
                                         "Screen video 2", "H.264",   "unknown",
                                         "unknown",        "unknown", "unknown",
                                         "unknown",        "unknown", "unknown",
                                         "unknown"};
  return kNames[codec_id & 0x0F];
}
