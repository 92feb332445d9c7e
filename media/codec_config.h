#pragma once
// Codec configuration as FLV carries it, turned into what MPEG-TS, fMP4 and RTP want, and back:
// ADTS headers from an AudioSpecificConfig, access unit delimiters, the picture size and rate of
// an H.264 SPS, and the avcC record. The NAL framing, walks and type rules are in
// media/nal_units.h.
// Plain functions over bytes: they keep no state and touch nothing but their arguments.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "media/nal_units.h"  // codecId, videoformat

// The fields of one ADTS header (adts_fixed_header and adts_variable_header), in header order.
struct adts_hdr {
  int32_t syncword = 0;
  int32_t id = 0;
  int32_t layer = 0;
  int32_t protection_absent = 0;
  int32_t profile = 0;
  int32_t sampling_frequency_index = 0;
  int32_t private_bit = 0;
  int32_t channel_configuration = 0;
  int32_t original_copy = 0;
  int32_t home = 0;
  int32_t copyright_identification_bit = 0;
  int32_t copyright_identification_start = 0;
  int32_t aac_frame_length = 0;  // header included: the user sets payload size + 7 per frame
  int32_t adts_buffer_fullness = 0;
  int32_t number_of_raw_data_blocks_in_frame = 0;
};

// The largest parameter set the 16-bit length fields of avcC and hvcC can describe.
constexpr size_t kMaxParameterSetBytes = 0xFFFF;

// Fills every field from an AudioSpecificConfig as read_audio_specific_config reads it (the core
// profile and rate); a config it cannot read gives the fields of its first two bytes (missing
// bytes read as 0).
void make_adts_header(const std::string& asc, adts_hdr& hdr);
// Writes exactly 7 bytes (no CRC).
void write_adts_header(const adts_hdr& hdr, uint8_t* out);

// Appends an access unit delimiter with a 4-byte start code; nothing for an unknown codec.
void insert_aud(codecId codec, std::string& out);

// Width, height and frame rate from the first SPS of an FLV AVC sequence-header body, or from a
// bare SPS unit when `raw_sps` is set. Outputs the parser does not reach stay as they were, so
// callers zero them first. Never fails.
void rtmp_codec_parse_avc_header(const std::string& data, bool raw_sps, int& width, int& height,
                                 int& fps);
// Appends an avcC record built from one SPS (at least 4 bytes) and one PPS, both without start
// code. Returns false and appends nothing when the SPS is too short or either set is over 65535
// bytes.
bool rtmp_codec_write_avc_header(const std::string& sps, const std::string& pps, std::string& out);
// The SPS and PPS of an FLV AVC sequence-header body, each behind 00 00 00 01. 0 on success;
// -1 to -6 for a short or malformed body (the SPS is already set on -4 to -6).
int get_sps_pps(const std::string& tag, int& nal_length_size, std::string& sps, std::string& pps);
// The reorder depth an H.264 SPS declares or implies (see sps_reorder_depth in
// media/decode_times.h); -1 when the SPS cannot be read that far.
int h264_sps_reorder_frames(const std::string& sps);
// Sample rate and channel count from an FLV AAC sequence-header body (tag header included), as
// read_audio_specific_config (media/audio_specific_config.h) reads them; both stay as they were
// when the config cannot be read.
void rtmp_codec_parse_aac_header(const std::string& tag, int& sample_rate, int& channels);

// profile_idc, the constraint flags (profile compatibility) and level_idc of an H.264 stream: the
// three bytes the codecs string and the SDP's profile-level-id are written from.
struct AvcProfileLevel {
  uint8_t profile = 0;
  uint8_t compatibility = 0;
  uint8_t level = 0;
};
// Reads them from an avcC record or from an SPS with its NAL header (no start code), which hold
// them at the same place. False, `out` untouched, for fewer than 4 bytes.
bool avc_profile_level(const uint8_t* data, size_t len, AvcProfileLevel& out);

// The NAL length size (1 to 4) an avcC or hvcC record announces (lengthSizeMinusOne + 1); 0 when
// the record is too short to hold it.
int record_nal_length_size(const uint8_t* record, size_t len, codecId codec);

// Removes emulation-prevention bytes from the first *len bytes, in place, and shortens *len.
inline void nal_unescape(uint8_t* data, uint32_t* len) {
  uint32_t n = *len, out = 0, zeros = 0;
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t b = data[i];
    if (zeros >= 2 && b == 0x03) {
      zeros = 0;  // the zeros before a removed byte never count again
      continue;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    data[out++] = b;
  }
  *len = out;
}
// An unescaped private copy of one NAL unit for the bit parsers; never longer than a length field
// of avcC or hvcC can describe (the rest of a longer unit is left out).
std::vector<uint8_t> nal_unescaped_copy(const char* data, size_t len);
