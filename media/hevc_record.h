#pragma once
// The HEVC decoder configuration record (hvcC) that an H.265 stream carries in its FLV video
// sequence header: built from VPS, SPS and PPS for RTSP-published streams, written as hvcC bytes,
// read back for the packagers and the RTSP side. Plain functions over a caller-owned record.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct HEVCDecoderConfigurationRecord {
  struct nalu_array {
    uint8_t array_completeness = 0;
    uint8_t nal_unit_type = 0;  // 6 bits
    uint16_t num_nalus = 0;
    std::vector<std::string> nalus;  // each one NAL unit without start code or length
  };

  // hvcC bytes hold at most this many arrays for us.
  static constexpr int kMaxArrays = 64;

  uint8_t configuration_version = 0;
  uint8_t general_profile_space = 0;
  uint8_t general_tier_flag = 0;
  uint8_t general_profile_idc = 0;
  uint32_t general_profile_compatibility_flags = 0;
  uint64_t general_constraint_indicator_flags = 0;  // 48 bits
  uint8_t general_level_idc = 0;
  uint16_t min_spatial_segmentation_idc = 0;  // 4097: no VUI restriction seen
  uint8_t parallelism_type = 0;
  uint8_t chroma_format = 0;
  uint8_t bit_depth_luma_minus8 = 0;
  uint8_t bit_depth_chroma_minus8 = 0;
  uint16_t avg_frame_rate = 0;
  uint8_t constant_frame_rate = 0;
  uint8_t num_temporal_layers = 0;
  uint8_t temporal_id_nested = 0;
  uint8_t length_size_minus_one = 0;
  uint8_t num_of_arrays = 0;  // arrays in use
  nalu_array arrays[kMaxArrays];
  // Read from the SPS; the hvcC bytes do not carry them.
  int32_t fps = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t num_reorder_pics = -1;  // of the highest sub-layer; -1 until an SPS says
};

// The general profile, tier and level of one parameter set.
struct HVCCProfileTierLevel {
  uint8_t profile_space = 0;
  uint8_t tier_flag = 0;
  uint8_t profile_idc = 0;
  uint32_t profile_compatibility_flags = 0;
  uint64_t constraint_indicator_flags = 0;  // 48 bits
  uint8_t level_idc = 0;
};

// Resets the whole record (arrays included) to the starting values; returns 0.
int hvcc_init(HEVCDecoderConfigurationRecord* hvcc);
// Merge one parameter set (a whole NAL unit with its 2-byte header, no start code; the caller's
// bytes are not changed). 0 on success; -1 for an SPS that is out of range or cut short, after
// merging whatever came before the fault. VPS and PPS parsing stops quietly at a fault.
int hvcc_parse_vps(const std::string& vps, HEVCDecoderConfigurationRecord* hvcc);
int hvcc_parse_sps(const std::string& sps, HEVCDecoderConfigurationRecord* hvcc);
int hvcc_parse_pps(const std::string& pps, HEVCDecoderConfigurationRecord* hvcc);
// Merges one profile_tier_level into the record.
void hvcc_update_ptl(HEVCDecoderConfigurationRecord* hvcc, const HVCCProfileTierLevel* ptl);
// Appends the hvcC bytes; -1 with nothing appended unless there are 1-16 VPS, 1-32 SPS and 1-256
// PPS units, each at most 65535 bytes.
int hvcc_encoder(HEVCDecoderConfigurationRecord* hvcc, std::string& out);
// Appends the hvcC record of one VPS, SPS and PPS (whole NAL units with their 2-byte headers, no
// start code), as a publisher's RTP stream hands them: profile, tier, level and picture format
// read from the sets, 4-byte NAL lengths. False, nothing appended, when a set is empty or over
// 65535 bytes.
bool write_hevc_record(const std::string& vps, const std::string& sps, const std::string& pps,
                       std::string& out);
// Reads hvcC bytes into the record: the bytes consumed, or -1 (what was stored before stays).
int hvcc_decoder(HEVCDecoderConfigurationRecord* hvcc, const uint8_t* data, size_t len);
// The first VPS, SPS and PPS of an FLV H.265 sequence-header body, without start codes; an absent
// type leaves its string as it was. Also fills the record's width, height and frame rate from the
// SPS, which the packagers need to set up the track. Always 0.
int get_vps_sps_pps(const std::string& tag, HEVCDecoderConfigurationRecord& hvcc, std::string& vps,
                    std::string& sps, std::string& pps);
// sps_max_num_reorder_pics of the highest sub-layer of a raw SPS (emulation prevention
// included), or -1 when the SPS cannot be read that far.
int h265_sps_reorder_frames(const std::string& sps);
