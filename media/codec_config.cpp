#include "media/codec_config.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <vector>

#include "media/audio_specific_config.h"
#include "media/decode_times.h"
#include "media/flv_codec_params.h"
#include "media/nal_bit_cursor.h"

namespace {

constexpr uint8_t kNalTypeSpsH264 = 7;
// FLV video header, then avcC: version, profile, compatibility, level, length size, SPS count,
// then the 16-bit length of the first SPS and the SPS.
constexpr size_t kAvccSpsCountOffset = 10;
constexpr size_t kAvccFirstSpsOffset = 13;
// lengthSizeMinusOne in the low two bits of avcC byte 4 and hvcC byte 21.
constexpr size_t kAvccLengthSizeAt = 4;
constexpr size_t kHvccLengthSizeAt = 21;
// A single SPS cannot list more reference frames in its POC cycle than this.
constexpr uint32_t kMaxRefFramesInPocCycle = 255;

uint8_t byte_at(const std::string& s, size_t i) {
  return i < s.size() ? static_cast<uint8_t>(s[i]) : 0;
}

uint32_t be16_at(const std::string& s, size_t i) {
  return (static_cast<uint32_t>(byte_at(s, i)) << 8) | byte_at(s, i + 1);
}

// scaling_list(): skipped entry by entry, since the fields after it depend on where it ends.
void skip_scaling_list(NalBitCursor& bits, int size) {
  int64_t last = 8, next = 8;
  for (int j = 0; j < size && !bits.bad(); ++j) {
    if (next != 0) next = ((last + bits.se()) % 256 + 256) % 256;
    if (next != 0) last = next;
  }
}

// fps = time_scale / (2 * num_units_in_tick), single precision, truncated; a zero tick gives 0.
int frame_rate_from_timing(uint32_t num_units_in_tick, uint32_t time_scale) {
  if (num_units_in_tick == 0) return 0;
  float fps = static_cast<float>(time_scale) / (2.0f * static_cast<float>(num_units_in_tick));
  if (!(fps < static_cast<float>(INT_MAX))) return INT_MAX;
  return static_cast<int>(fps);
}

// A picture dimension that went negative or out of range through bogus cropping reads as 0.
int dimension(int64_t v) { return v < 0 || v > INT_MAX ? 0 : static_cast<int>(v); }

// hrd_parameters(): skipped, since bitstream_restriction comes after it.
void skip_hrd_parameters(NalBitCursor& bits) {
  const uint32_t cpb_cnt_minus1 = bits.ue();
  if (bits.bad() || cpb_cnt_minus1 > 31) return;
  bits.skip(8);  // bit_rate_scale, cpb_size_scale
  for (uint32_t i = 0; i <= cpb_cnt_minus1 && !bits.bad(); ++i) {
    bits.ue();  // bit_rate_value_minus1
    bits.ue();  // cpb_size_value_minus1
    bits.u(1);  // cbr_flag
  }
  bits.skip(20);  // four delay and offset lengths
}

// MaxDpbMbs of an H.264 level (level_idc 9 is level 1b); 0 for a level the table lacks.
uint32_t h264_max_dpb_mbs(uint32_t level_idc) {
  static const struct {
    uint32_t level, mbs;
  } kLevels[] = {{9, 396},     {10, 396},    {11, 900},    {12, 2376},   {13, 2376},
                 {20, 2376},   {21, 4752},   {22, 8100},   {30, 8100},   {31, 18000},
                 {32, 20480},  {40, 32768},  {41, 32768},  {42, 34816},  {50, 110400},
                 {51, 184320}, {52, 184320}, {60, 696320}, {61, 696320}, {62, 696320}};
  for (const auto& l : kLevels)
    if (l.level == level_idc) return l.mbs;
  return 0;
}

// What the one SPS walk reads; `reorder` stays -1 when the SPS ends before it can be told.
struct H264SpsFacts {
  int width = 0, height = 0, fps = 0;
  bool sized = false;  // the walk got as far as the picture size
  bool timed = false;  // and to the VUI's timing
  int reorder = -1;
};

void parse_h264_sps(const uint8_t* sps, int size, H264SpsFacts& facts) {
  int& width = facts.width;
  int& height = facts.height;
  NalBitCursor bits(sps, size);
  if ((bits.u(8) & 0x1F) != kNalTypeSpsH264) return;
  uint32_t profile_idc = bits.u(8);
  bits.u(8);  // constraint flags
  const uint32_t level_idc = bits.u(8);
  bits.ue();  // seq_parameter_set_id

  uint32_t chroma_format_idc = 1;  // 4:2:0 unless a high profile says otherwise
  uint32_t separate_colour_plane = 0;
  switch (profile_idc) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118: {
      chroma_format_idc = bits.ue();
      if (chroma_format_idc == 3) separate_colour_plane = bits.u(1);
      bits.ue();        // bit_depth_luma_minus8
      bits.ue();        // bit_depth_chroma_minus8
      bits.u(1);        // qpprime_y_zero_transform_bypass_flag
      if (bits.u(1)) {  // seq_scaling_matrix_present_flag
        int lists = chroma_format_idc == 3 ? 12 : 8;
        for (int i = 0; i < lists && !bits.bad(); ++i)
          if (bits.u(1)) skip_scaling_list(bits, i < 6 ? 16 : 64);
      }
      break;
    }
    default:
      break;
  }

  bits.ue();  // log2_max_frame_num_minus4
  uint32_t poc_type = bits.ue();
  if (poc_type == 0) {
    bits.ue();  // log2_max_pic_order_cnt_lsb_minus4
  } else if (poc_type == 1) {
    bits.u(1);  // delta_pic_order_always_zero_flag
    bits.ue();  // offset_for_non_ref_pic (se: same bit count)
    bits.ue();  // offset_for_top_to_bottom_field
    uint32_t cycle = bits.ue();
    if (bits.bad() || cycle > kMaxRefFramesInPocCycle) return;
    for (uint32_t i = 0; i < cycle && !bits.bad(); ++i) bits.ue();
  }
  bits.ue();  // max_num_ref_frames
  bits.u(1);  // gaps_in_frame_num_value_allowed_flag
  uint32_t width_mbs_minus1 = bits.ue();
  uint32_t height_map_units_minus1 = bits.ue();
  uint32_t frame_mbs_only = bits.u(1);
  if (!frame_mbs_only) bits.u(1);  // mb_adaptive_frame_field_flag
  bits.u(1);                       // direct_8x8_inference_flag
  uint32_t crop_left = 0, crop_right = 0, crop_top = 0, crop_bottom = 0;
  if (bits.u(1)) {
    crop_left = bits.ue();
    crop_right = bits.ue();
    crop_top = bits.ue();
    crop_bottom = bits.ue();
  }
  if (bits.bad()) return;
  // When the VUI does not say how far pictures are reordered, a decoder infers it: none when
  // output order is decode order (POC type 2) or without B slices (Baseline), else as many
  // frames as the level's largest buffer holds at this picture size.
  int reorder = DecodeTimes::kMaxReorderFrames;
  if (poc_type == 2 || profile_idc == 66) {
    reorder = 0;
  } else {
    const uint64_t frame_mbs = (uint64_t(width_mbs_minus1) + 1) *
                               (uint64_t(height_map_units_minus1) + 1) * (2 - frame_mbs_only);
    const uint32_t dpb_mbs = h264_max_dpb_mbs(level_idc);
    if (dpb_mbs != 0 && frame_mbs != 0 && dpb_mbs / frame_mbs < uint64_t(reorder))
      reorder = static_cast<int>(dpb_mbs / frame_mbs);
  }
  facts.reorder = reorder;

  // Crop offsets count in chroma samples (and field rows for interlaced streams), so the unit
  // follows the chroma format; for progressive 4:2:0 it is 2 both ways.
  uint32_t chroma_array_type = separate_colour_plane ? 0 : chroma_format_idc;
  int64_t sub_width = (chroma_array_type == 1 || chroma_array_type == 2) ? 2 : 1;
  int64_t sub_height = chroma_array_type == 1 ? 2 : 1;
  int64_t crop_unit_x = chroma_array_type == 0 ? 1 : sub_width;
  int64_t crop_unit_y = (chroma_array_type == 0 ? 1 : sub_height) * (2 - frame_mbs_only);
  facts.sized = true;
  width = dimension((int64_t(width_mbs_minus1) + 1) * 16 -
                    crop_unit_x * (int64_t(crop_left) + crop_right));
  height = dimension((int64_t(height_map_units_minus1) + 1) * (2 - frame_mbs_only) * 16 -
                     crop_unit_y * (int64_t(crop_top) + crop_bottom));

  if (!bits.u(1)) return;                 // vui_parameters_present_flag
  if (bits.u(1)) {                        // aspect_ratio_info_present_flag
    if (bits.u(8) == 255) bits.skip(32);  // Extended_SAR: sar_width, sar_height
  }
  if (bits.u(1)) bits.u(1);  // overscan_info_present_flag, overscan_appropriate_flag
  if (bits.u(1)) {           // video_signal_type_present_flag
    bits.skip(4);            // video_format, video_full_range_flag
    if (bits.u(1)) bits.skip(24);
  }
  if (bits.u(1)) {  // chroma_loc_info_present_flag
    bits.ue();
    bits.ue();
  }
  if (bits.u(1)) {  // timing_info_present_flag
    uint32_t num_units_in_tick = bits.u(32);
    uint32_t time_scale = bits.u(32);
    bits.u(1);  // fixed_frame_rate_flag
    if (bits.bad()) return;
    facts.timed = true;
    facts.fps = frame_rate_from_timing(num_units_in_tick, time_scale);
  }
  const bool nal_hrd = bits.u(1);
  if (nal_hrd) skip_hrd_parameters(bits);
  const bool vcl_hrd = bits.u(1);
  if (vcl_hrd) skip_hrd_parameters(bits);
  if (nal_hrd || vcl_hrd) bits.u(1);      // low_delay_hrd_flag
  bits.u(1);                              // pic_struct_present_flag
  if (!bits.u(1)) return;                 // bitstream_restriction_flag
  bits.u(1);                              // motion_vectors_over_pic_boundaries_flag
  for (int i = 0; i < 4; ++i) bits.ue();  // bytes and bits per picture, largest vectors
  const uint32_t num_reorder_frames = bits.ue();
  if (bits.bad()) return;
  facts.reorder = num_reorder_frames > uint32_t(DecodeTimes::kMaxReorderFrames)
                      ? DecodeTimes::kMaxReorderFrames
                      : static_cast<int>(num_reorder_frames);
}

}  // namespace

void make_adts_header(const std::string& asc, adts_hdr& hdr) {
  uint8_t b0 = byte_at(asc, 0), b1 = byte_at(asc, 1);
  hdr.syncword = 0xFFF;
  hdr.id = 0;
  hdr.layer = 0;
  hdr.protection_absent = 1;
  hdr.profile = (b0 >> 3) - 1;
  hdr.sampling_frequency_index = ((b0 & 7) << 1) | (b1 >> 7);
  hdr.private_bit = 0;
  hdr.channel_configuration = (b1 >> 3) & 15;
  AacConfig c;
  if (read_audio_specific_config(reinterpret_cast<const uint8_t*>(asc.data()), asc.size(), c)) {
    // ADTS describes the core decoder alone: HE-AAC goes out as AAC-LC frames at the core rate,
    // and decoders find SBR and PS in the frames themselves. An explicit frequency has no room in
    // the header: the nearest of the table stands for it.
    hdr.profile = adts_profile(c);
    hdr.sampling_frequency_index = aac_rate_index(c.core_sample_rate);
    hdr.channel_configuration = c.channel_configuration;
  }
  hdr.original_copy = 0;
  hdr.home = 0;
  hdr.copyright_identification_bit = 0;
  hdr.copyright_identification_start = 0;
  hdr.aac_frame_length = 7;
  hdr.adts_buffer_fullness = 0x7FF;
  hdr.number_of_raw_data_blocks_in_frame = 0;
}

void write_adts_header(const adts_hdr& h, uint8_t* out) {
  uint32_t sync = h.syncword & 0xFFF, len = h.aac_frame_length & 0x1FFF;
  uint32_t full = h.adts_buffer_fullness & 0x7FF, ch = h.channel_configuration & 7;
  out[0] = static_cast<uint8_t>(sync >> 4);
  out[1] = static_cast<uint8_t>(((sync & 0xF) << 4) | ((h.id & 1) << 3) | ((h.layer & 3) << 1) |
                                (h.protection_absent & 1));
  out[2] = static_cast<uint8_t>(((h.profile & 3) << 6) | ((h.sampling_frequency_index & 15) << 2) |
                                ((h.private_bit & 1) << 1) | (ch >> 2));
  out[3] = static_cast<uint8_t>(((ch & 3) << 6) | ((h.original_copy & 1) << 5) |
                                ((h.home & 1) << 4) | ((h.copyright_identification_bit & 1) << 3) |
                                ((h.copyright_identification_start & 1) << 2) | (len >> 11));
  out[4] = static_cast<uint8_t>((len >> 3) & 0xFF);
  out[5] = static_cast<uint8_t>(((len & 7) << 5) | (full >> 6));
  out[6] = static_cast<uint8_t>(((full & 0x3F) << 2) | (h.number_of_raw_data_blocks_in_frame & 3));
}

void insert_aud(codecId codec, std::string& out) {
  static const char kAudH264[] = {0, 0, 0, 1, 0x09, static_cast<char>(0xF0)};
  static const char kAudH265[] = {0, 0, 0, 1, 0x46, 0x01, 0x50};
  if (codec == CODEC_H264)
    out.append(kAudH264, sizeof kAudH264);
  else if (codec == CODEC_H265)
    out.append(kAudH265, sizeof kAudH265);
}

void rtmp_codec_parse_avc_header(const std::string& data, bool raw_sps, int& width, int& height,
                                 int& fps) {
  const char* sps = data.data();
  size_t sps_len = data.size();
  if (!raw_sps) {
    if (data.size() <= kAvccFirstSpsOffset) return;
    if ((byte_at(data, kAvccSpsCountOffset) & 0x1F) == 0) return;
    sps = data.data() + kAvccFirstSpsOffset;
    sps_len =
        std::min<size_t>(be16_at(data, kAvccFirstSpsOffset - 2), data.size() - kAvccFirstSpsOffset);
  }
  // Only the SPS itself is unescaped: the avcC fields in front of it are not NAL payload.
  std::vector<uint8_t> copy = nal_unescaped_copy(sps, sps_len);
  H264SpsFacts facts;
  parse_h264_sps(copy.data(), static_cast<int>(copy.size()), facts);
  if (facts.sized) {
    width = facts.width;
    height = facts.height;
  }
  if (facts.timed) fps = facts.fps;
}

bool rtmp_codec_write_avc_header(const std::string& sps, const std::string& pps, std::string& out) {
  if (sps.size() < 4 || sps.size() > kMaxParameterSetBytes || pps.size() > kMaxParameterSetBytes)
    return false;
  AvcProfileLevel pl;
  avc_profile_level(reinterpret_cast<const uint8_t*>(sps.data()), sps.size(), pl);
  out.reserve(out.size() + 11 + sps.size() + pps.size());
  out.push_back(0x01);  // configuration_version
  out.push_back(static_cast<char>(pl.profile));
  // The record has always gone out with no compatibility flags set; players read the SPS anyway.
  out.push_back(0x00);
  out.push_back(static_cast<char>(pl.level));
  out.push_back(0x03);  // 4-byte NAL lengths
  out.push_back(0x01);  // one SPS
  out.push_back(static_cast<char>(sps.size() >> 8));
  out.push_back(static_cast<char>(sps.size()));
  out += sps;
  out.push_back(0x01);  // one PPS
  out.push_back(static_cast<char>(pps.size() >> 8));
  out.push_back(static_cast<char>(pps.size()));
  out += pps;
  return true;
}

int get_sps_pps(const std::string& tag, int& nal_length_size, std::string& sps, std::string& pps) {
  static const char kStartCode[] = {0, 0, 0, 1};
  const size_t size = tag.size();
  if (size <= 12) return -1;
  nal_length_size =
      record_nal_length_size(reinterpret_cast<const uint8_t*>(tag.data()) + kFlvVideoHeaderSize,
                             size - kFlvVideoHeaderSize, CODEC_H264);
  if ((byte_at(tag, 10) & 0x1F) != 1) return -2;
  const size_t sps_len = be16_at(tag, 11);
  if (!(sps_len + 12 < size)) return -3;
  sps.assign(kStartCode, sizeof kStartCode);
  sps.append(tag, 13, sps_len);
  if (!(sps_len + 15 < size)) return -4;
  if ((byte_at(tag, 13 + sps_len) & 0x1F) != 1) return -5;
  const size_t pps_len = be16_at(tag, 14 + sps_len);
  if (!(sps_len + 16 + pps_len <= size)) return -6;
  pps.assign(kStartCode, sizeof kStartCode);
  pps.append(tag, 16 + sps_len, pps_len);
  return 0;
}

void rtmp_codec_parse_aac_header(const std::string& tag, int& sample_rate, int& channels) {
  if (tag.size() <= kFlvAudioHeaderSize) return;
  AacConfig c;
  if (!read_audio_specific_config(
          reinterpret_cast<const uint8_t*>(tag.data()) + kFlvAudioHeaderSize,
          tag.size() - kFlvAudioHeaderSize, c))
    return;
  sample_rate = c.sample_rate;
  channels = c.channels;
}

bool avc_profile_level(const uint8_t* data, size_t len, AvcProfileLevel& out) {
  // Both an avcC record (configurationVersion first) and an SPS (its NAL header first) carry
  // profile_idc, the constraint flags and level_idc in bytes 1 to 3.
  if (data == nullptr || len < 4) return false;
  out.profile = data[1];
  out.compatibility = data[2];
  out.level = data[3];
  return true;
}

int record_nal_length_size(const uint8_t* record, size_t len, codecId codec) {
  const size_t at = codec == CODEC_H265 ? kHvccLengthSizeAt : kAvccLengthSizeAt;
  if (record == nullptr || len <= at) return 0;
  return (record[at] & 0x03) + 1;
}

std::vector<uint8_t> nal_unescaped_copy(const char* data, size_t len) {
  len = std::min(len, kMaxParameterSetBytes);
  std::vector<uint8_t> copy(data, data + len);
  uint32_t n = static_cast<uint32_t>(copy.size());
  if (n) nal_unescape(copy.data(), &n);
  copy.resize(n);
  return copy;
}

int h264_sps_reorder_frames(const std::string& sps) {
  std::vector<uint8_t> copy =
      nal_unescaped_copy(sps.data(), std::min(sps.size(), kMaxParameterSetBytes));
  H264SpsFacts facts;
  parse_h264_sps(copy.data(), static_cast<int>(copy.size()), facts);
  return facts.reorder;
}
