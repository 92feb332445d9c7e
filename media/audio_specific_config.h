#pragma once
// The AAC AudioSpecificConfig: the one reader of what a stream's audio is (object type, rate,
// channels, frame length) for every output that describes it: the fMP4 sample entry, the DASH
// manifest, the RTSP description, the ADTS header and the RTP-to-RTMP converter. Plain functions
// over bytes and text.
#include <cstddef>
#include <cstdint>
#include <string>

// The config bytes read at most: every field we take sits in the first few bytes, and what follows
// (program config elements, extension payloads) is left alone.
constexpr size_t kMaxAudioSpecificConfigBytes = 64;

struct AacConfig {
  // audioObjectType as signalled first (2 AAC-LC, 5 SBR, 29 PS, 32 and up through the escape).
  int object_type = 0;
  // The object type the core decoder runs: the one behind the SBR/PS extension, else object_type.
  int core_object_type = 0;
  // What a player outputs: the SBR/PS extension rate where the config names one (explicitly or
  // by the backward-compatible sync extension), else the core rate. The descriptions of the
  // stream (sample entry, manifest, SDP) state this rate.
  int sample_rate = 0;
  // The rate of the core decoder: one AAC frame of the stream is 1024 (or 960) samples of it.
  int core_sample_rate = 0;
  int channel_configuration = 0;
  // Channels a player outputs: those of the configuration (7 is 7.1, eight channels), two for
  // parametric stereo over a mono core; 0 for configuration 0 (described by a program config
  // element in the payload) and the reserved ones, where callers keep what else they know.
  int channels = 0;
  // frameLengthFlag: the shorter frame, 960 samples instead of 1024 (480 instead of 512 for the
  // low-delay types); false when the config ends before it.
  bool frame_length_960 = false;
  // Core samples in one access unit: 1024 or 960; the low-delay types (AAC-LD, AAC-ELD) 512 or 480.
  int frame_samples = 1024;
  // Spectral band replication (HE-AAC) and parametric stereo (HE-AAC v2), signalled by the
  // object type or by the sync extensions after the core config.
  bool sbr = false;
  bool ps = false;
};

// Reads an AudioSpecificConfig (without FLV header). False for a config that ends before its rate
// and channel fields (and, for SBR/PS, the extension rate and core type), names object type 0, or
// a reserved or zero sampling frequency; `out` then holds nothing but the object type, which still
// names the codec (0 when even that is cut short).
bool read_audio_specific_config(const uint8_t* asc, size_t len, AacConfig& out);

// The AudioSpecificConfig of an SDP "config=" value (RFC 3640: the bytes in hexadecimal), whole.
// False with `why` (a reply's reason: what is wrong with the value) for an odd number of digits,
// a character that is not a hex digit, more than kMaxAudioSpecificConfigBytes bytes, or bytes that
// are not a complete AudioSpecificConfig.
bool audio_specific_config_from_hex(const std::string& hex, std::string& asc, std::string& why);

// The 4-bit sampling frequency index of a rate: its own where the table has it, else the nearest
// (a header with no room for an explicit frequency, such as ADTS, must name one of the table).
int aac_rate_index(int rate);

// The ADTS profile field (object type minus one, two bits) a config's frames carry: that of the
// core decoder, since ADTS has no room for the SBR/PS extension, which decoders find in the frames.
int adts_profile(const AacConfig& config);
