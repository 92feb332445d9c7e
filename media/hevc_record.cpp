/*
 * Builds and reads the H.265 decoder configuration record (hvcC) carried in FLV video sequence
 * headers. write_hevc_record starts from hvcc_init defaults and lets the VPS, SPS and PPS parsers
 * read each set through a NalBitCursor over an unescaped copy of it. From those reads it takes
 * profile, tier and level, picture format, temporal layers, frame rate and parallelism, then
 * hvcc_encoder serialises the record with one array per set. hvcc_decoder reads a serialised
 * record back; get_vps_sps_pps applies it to a tag body and takes the picture size and frame rate
 * from a separate SPS parse. The parsers test bits.bad() after runs of reads instead of after
 * every field.
 */
#include "media/hevc_record.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>
#include <new>

#include "media/codec_config.h"
#include "media/flv_codec_params.h"
#include "media/nal_bit_cursor.h"

namespace {

// write_hevc_record names the three types as kNalVps + i, so VPS, SPS and PPS must be consecutive
// (32, 33 and 34 in H.265).
constexpr uint8_t kNalVps = kH265NalVps;
constexpr uint8_t kNalSps = kH265NalSps;
constexpr uint8_t kNalPps = kH265NalPps;

// 1 version, 1 profile byte, 4 compatibility, 6 constraint, 1 level, 2 segmentation, 1 each for
// parallelism, chroma and the two bit depths, 2 frame rate, 1 flags byte and 1 array count.
constexpr size_t kHvccHeaderBytes = 23;  // fixed fields and num_of_arrays

// Ranges the H.265 syntax allows; anything beyond them is a damaged or hostile parameter set.
constexpr uint32_t kMaxShortTermRefPicSets = 64;
// These caps bound the loops that parsed counts drive; 64 also sizes the NumDeltaPocs array that
// parse_rps indexes.
constexpr uint32_t kMaxPicsPerDirection = 16;  // num_negative_pics, num_positive_pics
constexpr uint32_t kMaxLongTermRefPicsSps = 32;
constexpr uint32_t kMaxCpbCntMinus1 = 31;

// The counts an hvcC may carry per parameter-set type.
constexpr size_t kMaxVps = 16, kMaxSps = 32, kMaxPps = 256;

// The two-byte NAL unit header comes before every parameter set's own syntax.
constexpr int kNalHeaderBits = 16;

// profile_tier_level(1, max_sub_layers_minus1): merges the general part, skips the sub-layers.
bool hvcc_parse_ptl(NalBitCursor& bits, HEVCDecoderConfigurationRecord* hvcc,
                    uint32_t max_sub_layers_minus1) {
  HVCCProfileTierLevel ptl;
  ptl.profile_space = static_cast<uint8_t>(bits.u(2));
  ptl.tier_flag = static_cast<uint8_t>(bits.u(1));
  ptl.profile_idc = static_cast<uint8_t>(bits.u(5));
  ptl.profile_compatibility_flags = bits.u(32);
  // The 48 constraint bits are read as 32 and then 16 and joined as high and low parts.
  uint64_t high = bits.u(32);
  ptl.constraint_indicator_flags = (high << 16) | bits.u(16);
  ptl.level_idc = static_cast<uint8_t>(bits.u(8));
  if (bits.bad()) return false;
  // The general fields are merged into the record, and the sub-layer fields after them are only
  // skipped.
  hvcc_update_ptl(hvcc, &ptl);

  // max_sub_layers_minus1 comes from 3 bits, so at most 7 of these 8 entries are used.
  bool profile_present[8] = {}, level_present[8] = {};
  for (uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
    profile_present[i] = bits.u(1);
    level_present[i] = bits.u(1);
  }
  if (max_sub_layers_minus1 > 0)
    for (uint32_t i = max_sub_layers_minus1; i < 8; ++i) bits.skip(2);  // reserved_zero_2bits
  for (uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
    // 88 bits are a sub-layer's profile fields and 8 bits its level.
    if (profile_present[i]) bits.skip(88);
    if (level_present[i]) bits.skip(8);
  }
  return !bits.bad();
}

bool skip_sub_layer_hrd_parameters(NalBitCursor& bits, uint32_t cpb_cnt_minus1, bool sub_pic) {
  // Each of the cpb_cnt_minus1 + 1 entries has two or, with sub-picture parameters, four ue values
  // plus a flag.
  for (uint32_t i = 0; i <= cpb_cnt_minus1 && !bits.bad(); ++i) {
    bits.ue();  // bit_rate_value_minus1
    bits.ue();  // cpb_size_value_minus1
    if (sub_pic) {
      bits.ue();  // cpb_size_du_value_minus1
      bits.ue();  // bit_rate_du_value_minus1
    }
    bits.u(1);  // cbr_flag
  }
  return !bits.bad();
}

bool skip_hrd_parameters(NalBitCursor& bits, bool common_inf_present,
                         uint32_t max_sub_layers_minus1) {
  bool nal = false, vcl = false, sub_pic = false;
  if (common_inf_present) {
    nal = bits.u(1);
    vcl = bits.u(1);
    if (nal || vcl) {
      sub_pic = bits.u(1);
      // 8 + 5 + 1 + 5 = 19 bits.
      if (sub_pic) bits.skip(19);  // tick divisor, du delay length, dpb flag, dpb delay length
      bits.skip(8);                // bit_rate_scale, cpb_size_scale
      if (sub_pic) bits.skip(4);   // cpb_size_du_scale
      // Three 5-bit lengths.
      bits.skip(15);               // the three delay lengths
    }
  }
  for (uint32_t i = 0; i <= max_sub_layers_minus1; ++i) {
    bool fixed_general = bits.u(1);
    // When the general fixed flag is set, the within-CVS flag is not coded and counts as set.
    bool fixed_within_cvs = true;
    if (!fixed_general) fixed_within_cvs = bits.u(1);
    bool low_delay = false;
    if (fixed_within_cvs)
      bits.ue();  // elemental_duration_in_tc_minus1
    else
      low_delay = bits.u(1);
    // Only a sub-layer without low delay codes cpb_cnt_minus1; otherwise it is 0.
    uint32_t cpb_cnt_minus1 = low_delay ? 0 : bits.ue();
    // A count above 31 is refused before it can drive the sub-layer loops.
    if (bits.bad() || cpb_cnt_minus1 > kMaxCpbCntMinus1) return false;
    if (nal && !skip_sub_layer_hrd_parameters(bits, cpb_cnt_minus1, sub_pic)) return false;
    if (vcl && !skip_sub_layer_hrd_parameters(bits, cpb_cnt_minus1, sub_pic)) return false;
  }
  return !bits.bad();
}

// vui_timing_info: the frame rate, then what follows it inside the timing block.
bool skip_timing_info(NalBitCursor& bits, HEVCDecoderConfigurationRecord* hvcc,
                      uint32_t max_sub_layers_minus1) {
  int32_t num_units_in_tick = static_cast<int32_t>(bits.u(32));
  // The 32-bit fields go through int32_t, so values of 2^31 and above become negative, and the
  // clamp below covers both signs.
  int32_t time_scale = static_cast<int32_t>(bits.u(32));
  if (bits.bad()) return false;
  // A zero tick records fps 0 instead of dividing by zero.
  if (num_units_in_tick == 0) {
    hvcc->fps = 0;
  } else {
    // Truncated, not rounded: 60000 / 1001 gives 59.
    double fps = std::trunc(static_cast<double>(time_scale) / num_units_in_tick);
    hvcc->fps = fps >= INT_MAX ? INT_MAX : fps <= INT_MIN ? INT_MIN : static_cast<int32_t>(fps);
  }
  if (bits.u(1)) bits.ue();  // vui_poc_proportional_to_timing_flag, num_ticks_poc_diff_one_minus1
  if (bits.u(1)) return skip_hrd_parameters(bits, true, max_sub_layers_minus1);
  return !bits.bad();
}

bool hvcc_parse_vui(NalBitCursor& bits, HEVCDecoderConfigurationRecord* hvcc,
                    uint32_t max_sub_layers_minus1) {
  if (bits.u(1)) {                        // aspect_ratio_info_present_flag
    // 255 means the sample aspect ratio follows as two explicit 16-bit values.
    if (bits.u(8) == 255) bits.skip(32);  // sar_width, sar_height
  }
  if (bits.u(1)) bits.skip(1);  // overscan_info_present_flag, overscan_appropriate_flag
  if (bits.u(1)) {              // video_signal_type_present_flag
    // video_format (3 bits) and video_full_range_flag.
    bits.skip(4);
    // colour primaries, transfer characteristics and matrix coefficients, 8 bits each.
    if (bits.u(1)) bits.skip(24);  // colour description
  }
  if (bits.u(1)) {  // chroma_loc_info_present_flag
    bits.ue();
    bits.ue();
  }
  bits.skip(3);     // neutral_chroma_indication_flag, field_seq_flag, frame_field_info_present_flag
  if (bits.u(1)) {  // default_display_window_flag
    for (int i = 0; i < 4; ++i) bits.ue();
  }
  // The stream is checked here before the frame rate is written to the record.
  if (bits.bad()) return false;
  if (bits.u(1) && !skip_timing_info(bits, hvcc, max_sub_layers_minus1)) return false;
  if (bits.u(1)) {  // bitstream_restriction_flag
    bits.skip(
        3);  // tiles_fixed_structure, motion_vectors_over_pic_boundaries, restricted_ref_pic_lists
    uint32_t min_spatial = bits.ue();
    if (bits.bad()) return false;
    // The smallest value across parsed sets is kept; hvcc_init starts at 4097, so the first one
    // always lowers it.
    if (min_spatial < hvcc->min_spatial_segmentation_idc)
      hvcc->min_spatial_segmentation_idc = static_cast<uint16_t>(min_spatial);
    // Maximum bytes per picture, bits per minimum CU, and the two motion-vector length limits.
    for (int i = 0; i < 4; ++i) bits.ue();
  }
  return !bits.bad();
}

// The reorder depth kept is the highest sub-layer's, the one a decoder of the whole stream uses.
bool skip_sub_layer_ordering_info(NalBitCursor& bits, bool present, uint32_t max_sub_layers_minus1,
                                  int32_t& num_reorder_pics) {
  // Without per-sub-layer info only the highest sub-layer's entry is coded, so the loop runs just
  // once.
  for (uint32_t i = present ? 0 : max_sub_layers_minus1; i <= max_sub_layers_minus1; ++i) {
    bits.ue();                                                  // sps_max_dec_pic_buffering_minus1
    // Each pass overwrites the value, so the highest sub-layer's depth is the one left; it is kept
    // to one byte.
    num_reorder_pics = static_cast<int32_t>(bits.ue() & 0xFF);  // sps_max_num_reorder_pics
    bits.ue();                                                  // sps_max_latency_increase_plus1
  }
  // -1 marks a depth that could not be read; h265_sps_reorder_frames passes it on.
  if (bits.bad()) num_reorder_pics = -1;
  return !bits.bad();
}

bool skip_scaling_list_data(NalBitCursor& bits) {
  for (int size_id = 0; size_id < 4; ++size_id) {
    // Size 3 (32x32) has only matrices 0 and 3.
    for (int matrix_id = 0; matrix_id < 6; matrix_id += (size_id == 3) ? 3 : 1) {
      if (!bits.u(1)) {
        bits.ue();  // scaling_list_pred_matrix_id_delta
      } else {
        // Size 0 has 16 coefficients and the larger sizes have 64.
        int coef_num = std::min(64, 1 << (4 + (size_id << 1)));
        // Only the 16x16 and 32x32 lists carry a DC coefficient.
        if (size_id > 1) bits.se();  // scaling_list_dc_coef_minus8
        for (int i = 0; i < coef_num && !bits.bad(); ++i) bits.se();
      }
      if (bits.bad()) return false;
    }
  }
  return true;
}

// st_ref_pic_set(idx) as it appears in an SPS, keeping NumDeltaPocs for the sets that follow.
bool parse_rps(NalBitCursor& bits, uint32_t idx, uint32_t num_delta_pocs[kMaxShortTermRefPicSets]) {
  // Set 0 cannot be predicted, so its prediction flag is not coded.
  if (idx > 0 && bits.u(1)) {  // inter_ref_pic_set_prediction_flag
    bits.u(1);                 // delta_rps_sign
    bits.ue();                 // abs_delta_rps_minus1
    uint32_t count = 0;
    // Within an SPS a predicted set refers to the set just before it, and has one entry more than
    // that set's NumDeltaPocs.
    for (uint32_t j = 0; j <= num_delta_pocs[idx - 1] && !bits.bad(); ++j) {
      bool used = bits.u(1);
      bool use_delta = used ? false : bits.u(1);
      // Only entries used now or kept for later count toward this set's NumDeltaPocs, which any
      // set predicted from it reads.
      if (used || use_delta) ++count;
    }
    num_delta_pocs[idx] = count;
  } else {
    uint32_t negative = bits.ue();
    uint32_t positive = bits.ue();
    // With each direction capped at 16, NumDeltaPocs stays at most 32.
    if (bits.bad() || negative > kMaxPicsPerDirection || positive > kMaxPicsPerDirection)
      return false;
    num_delta_pocs[idx] = negative + positive;
    for (uint32_t i = 0; i < negative + positive && !bits.bad(); ++i) {
      bits.ue();  // delta_poc_s0/s1_minus1
      bits.u(1);  // used_by_curr_pic_s0/s1_flag
    }
  }
  return !bits.bad();
}

// A size beyond int32_t becomes 0 instead of a negative number.
int32_t to_dimension(uint32_t v) { return v > INT32_MAX ? 0 : static_cast<int32_t>(v); }

}  // namespace

// All ones for the compatibility and constraint flags, so the first profile's AND keeps its own
// bits. A segmentation value of 4097 is above the legal 4096, so hvcc_encoder turns it to 0 when
// no VUI lowered it. A length_size_minus_one of 3 means 4-byte NAL lengths.
int hvcc_init(HEVCDecoderConfigurationRecord* hvcc) {
  *hvcc = HEVCDecoderConfigurationRecord();
  hvcc->configuration_version = 1;
  hvcc->length_size_minus_one = 3;
  hvcc->general_profile_compatibility_flags = 0xFFFFFFFF;
  hvcc->general_constraint_indicator_flags = 0xFFFFFFFFFFFFull;
  hvcc->min_spatial_segmentation_idc = 4097;
  return 0;
}

void hvcc_update_ptl(HEVCDecoderConfigurationRecord* hvcc, const HVCCProfileTierLevel* ptl) {
  // Profile space is overwritten, so the last set parsed decides it.
  hvcc->general_profile_space = ptl->profile_space;
  // A higher tier brings its own level; within a tier the larger level wins.
  if (hvcc->general_tier_flag < ptl->tier_flag)
    hvcc->general_level_idc = ptl->level_idc;
  else
    hvcc->general_level_idc = std::max(hvcc->general_level_idc, ptl->level_idc);
  // Tier and profile take the larger value, and the flags keep only the bits that every set parsed
  // so far shares.
  hvcc->general_tier_flag = std::max(hvcc->general_tier_flag, ptl->tier_flag);
  hvcc->general_profile_idc = std::max(hvcc->general_profile_idc, ptl->profile_idc);
  hvcc->general_profile_compatibility_flags &= ptl->profile_compatibility_flags;
  hvcc->general_constraint_indicator_flags &= ptl->constraint_indicator_flags;
}

int hvcc_parse_vps(const std::string& vps, HEVCDecoderConfigurationRecord* hvcc) {
  // The parse runs on an unescaped copy, since emulation-prevention bytes would shift every field
  // after them.
  std::vector<uint8_t> unit = nal_unescaped_copy(vps.data(), vps.size());
  NalBitCursor bits(unit.data(), static_cast<int>(unit.size()));
  bits.skip(kNalHeaderBits);
  // VPS id (4 bits), two base-layer flags and vps_max_layers_minus1 (6 bits).
  bits.skip(12);  // vps_video_parameter_set_id, base layer flags, vps_max_layers_minus1
  uint32_t max_sub_layers_minus1 = bits.u(3);
  if (bits.bad()) return 0;
  // The VPS and SPS each raise num_temporal_layers, and neither can lower it.
  hvcc->num_temporal_layers =
      std::max<uint8_t>(hvcc->num_temporal_layers, static_cast<uint8_t>(max_sub_layers_minus1 + 1));
  bits.skip(17);  // vps_temporal_id_nesting_flag, vps_reserved_0xffff_16bits
  // The profile result is not passed on: this returns 0 whether or not the set reads to its end.
  hvcc_parse_ptl(bits, hvcc, max_sub_layers_minus1);
  return 0;
}

int hvcc_parse_sps(const std::string& sps, HEVCDecoderConfigurationRecord* hvcc) {
  std::vector<uint8_t> unit = nal_unescaped_copy(sps.data(), sps.size());
  NalBitCursor bits(unit.data(), static_cast<int>(unit.size()));
  bits.skip(kNalHeaderBits);
  // sps_video_parameter_set_id (4 bits).
  bits.skip(4);  // sps_video_parameter_set_id
  uint32_t max_sub_layers_minus1 = bits.u(3);
  uint32_t temporal_id_nesting = bits.u(1);
  if (bits.bad()) return -1;
  hvcc->num_temporal_layers =
      std::max<uint8_t>(hvcc->num_temporal_layers, static_cast<uint8_t>(max_sub_layers_minus1 + 1));
  hvcc->temporal_id_nested = static_cast<uint8_t>(temporal_id_nesting);
  if (!hvcc_parse_ptl(bits, hvcc, max_sub_layers_minus1)) return -1;

  bits.ue();  // sps_seq_parameter_set_id
  uint32_t chroma_format_idc = bits.ue();
  if (chroma_format_idc == 3) bits.u(1);  // separate_colour_plane_flag
  // Picture width and height in luma samples.
  uint32_t width = bits.ue();
  uint32_t height = bits.ue();
  if (bits.bad()) return -1;
  hvcc->chroma_format = static_cast<uint8_t>(chroma_format_idc);
  hvcc->width = to_dimension(width);
  hvcc->height = to_dimension(height);

  if (bits.u(1)) {  // conformance_window_flag: not applied to the picture size
    for (int i = 0; i < 4; ++i) bits.ue();
  }
  uint32_t bit_depth_luma = bits.ue();
  uint32_t bit_depth_chroma = bits.ue();
  uint32_t log2_max_poc_lsb_minus4 = bits.ue();
  if (bits.bad()) return -1;
  // Stored as the minus-8 values the SPS codes; the encoder keeps only 3 bits of each.
  hvcc->bit_depth_luma_minus8 = static_cast<uint8_t>(bit_depth_luma);
  hvcc->bit_depth_chroma_minus8 = static_cast<uint8_t>(bit_depth_chroma);

  bool ordering_info_present = bits.u(1);
  if (!skip_sub_layer_ordering_info(bits, ordering_info_present, max_sub_layers_minus1,
                                    hvcc->num_reorder_pics))
    return -1;
  // Four block-size log2 fields and two transform hierarchy depths.
  for (int i = 0; i < 6; ++i) bits.ue();  // block sizes and transform hierarchy depths
  // The && means sps_scaling_list_data_present_flag is read only when scaling lists are enabled,
  // as the syntax has it.
  if (bits.u(1) && bits.u(1) && !skip_scaling_list_data(bits)) return -1;
  bits.skip(2);     // amp_enabled_flag, sample_adaptive_offset_enabled_flag
  if (bits.u(1)) {  // pcm_enabled_flag
    // PCM luma and chroma bit depths minus 1, 4 bits each.
    bits.skip(8);   // pcm sample bit depths
    // log2 of the minimum PCM block size, and of the difference up to the maximum.
    bits.ue();
    bits.ue();
    bits.u(1);  // pcm_loop_filter_disabled_flag
  }

  uint32_t num_short_term_ref_pic_sets = bits.ue();
  if (bits.bad() || num_short_term_ref_pic_sets > kMaxShortTermRefPicSets) return -1;
  // Each predicted set reads the count of the set before it, so every set is parsed in order.
  uint32_t num_delta_pocs[kMaxShortTermRefPicSets] = {};
  for (uint32_t i = 0; i < num_short_term_ref_pic_sets; ++i)
    if (!parse_rps(bits, i, num_delta_pocs)) return -1;

  if (bits.u(1)) {  // long_term_ref_pics_present_flag
    uint32_t count = bits.ue();
    if (bits.bad() || count > kMaxLongTermRefPicsSps) return -1;
    // Each entry is a log2_max_poc_lsb-bit value plus a flag: with a minus4 value of 4, that is 9
    // bits; 16 is the largest lsb length allowed.
    int lsb_bits = static_cast<int>(std::min<uint32_t>(log2_max_poc_lsb_minus4 + 4, 16));
    for (uint32_t i = 0; i < count; ++i) bits.skip(lsb_bits + 1);  // lt_ref_pic_poc_lsb, used flag
  }
  bits.skip(2);  // sps_temporal_mvp_enabled_flag, strong_intra_smoothing_enabled_flag
  // vui_parameters_present_flag.
  if (bits.u(1) && !hvcc_parse_vui(bits, hvcc, max_sub_layers_minus1)) return -1;
  return bits.bad() ? -1 : 0;
}

int hvcc_parse_pps(const std::string& pps, HEVCDecoderConfigurationRecord* hvcc) {
  std::vector<uint8_t> unit = nal_unescaped_copy(pps.data(), pps.size());
  NalBitCursor bits(unit.data(), static_cast<int>(unit.size()));
  bits.skip(kNalHeaderBits);
  bits.ue();                 // pps_pic_parameter_set_id
  bits.ue();                 // pps_seq_parameter_set_id
  // Two flags, the 3-bit extra slice header bit count, sign data hiding and CABAC init present.
  bits.skip(7);              // dependent slices .. cabac_init_present_flag
  bits.ue();                 // num_ref_idx_l0_default_active_minus1
  bits.ue();                 // num_ref_idx_l1_default_active_minus1
  // A signed Exp-Golomb code has the same length as an unsigned one of the same bits, so reading
  // ue skips it.
  bits.ue();                 // init_qp_minus26 (se: same bit count)
  bits.skip(2);              // constrained_intra_pred_flag, transform_skip_enabled_flag
  if (bits.u(1)) bits.ue();  // cu_qp_delta_enabled_flag, diff_cu_qp_delta_depth
  bits.ue();                 // pps_cb_qp_offset
  bits.ue();                 // pps_cr_qp_offset
  bits.skip(4);              // chroma qp offsets present, weighted pred/bipred, transquant bypass
  bool tiles = bits.u(1);
  bool entropy_sync = bits.u(1);
  // A set that ends early leaves the parallelism type as it was and still returns 0.
  if (bits.bad()) return 0;
  // hvcC parallelism types: 0 mixed or unknown, 1 slice, 2 tile, 3 wavefront.
  if (tiles && entropy_sync)
    hvcc->parallelism_type = 0;  // mixed
  else if (entropy_sync)
    hvcc->parallelism_type = 3;  // wavefront
  else if (tiles)
    hvcc->parallelism_type = 2;  // tile
  else
    hvcc->parallelism_type = 1;  // slice
  return 0;
}

int hvcc_encoder(HEVCDecoderConfigurationRecord* hvcc, std::string& out) {
  hvcc->configuration_version = 1;
  // The untouched 4097 from hvcc_init, or any value out of range, is written as 0. Parallelism
  // only has meaning with a segmentation limit.
  if (hvcc->min_spatial_segmentation_idc > 4096) hvcc->min_spatial_segmentation_idc = 0;
  if (hvcc->min_spatial_segmentation_idc == 0) hvcc->parallelism_type = 0;
  // Zeroed: the fps the SPS gave is not written into the record.
  hvcc->avg_frame_rate = 0;
  hvcc->constant_frame_rate = 0;

  // The units actually held are what gets written, so the counts come from them too.
  if (hvcc->num_of_arrays > HEVCDecoderConfigurationRecord::kMaxArrays) return -1;
  // The counts are taken from the units actually held, not from num_nalus.
  size_t vps = 0, sps = 0, pps = 0;
  for (int i = 0; i < hvcc->num_of_arrays; ++i) {
    const auto& array = hvcc->arrays[i];
    // The unit count field and each unit's length field hold 16 bits.
    if (array.nalus.size() > 0xFFFF) return -1;
    for (const auto& unit : array.nalus)
      if (unit.size() > kMaxParameterSetBytes) return -1;
    switch (array.nal_unit_type) {
      case kNalVps:
        vps += array.nalus.size();
        break;
      case kNalSps:
        sps += array.nalus.size();
        break;
      case kNalPps:
        pps += array.nalus.size();
        break;
      default:
        break;
    }
  }
  // Every check runs before the first byte is written, so a refused record leaves out as it was.
  // Bytes are appended to out, not put in place of its contents.
  if (vps < 1 || vps > kMaxVps || sps < 1 || sps > kMaxSps || pps < 1 || pps > kMaxPps) return -1;

  // The helpers append big-endian, keeping the low 8, 16 or 32 bits of their argument.
  auto u8 = [&out](uint32_t v) { out.push_back(static_cast<char>(v & 0xFF)); };
  auto u16 = [&u8](uint32_t v) {
    u8(v >> 8);
    u8(v);
  };
  auto u32 = [&u16](uint32_t v) {
    u16(v >> 16);
    u16(v);
  };
  const uint64_t constraints = hvcc->general_constraint_indicator_flags;
  u8(hvcc->configuration_version);
  u8(((hvcc->general_profile_space & 3u) << 6) | ((hvcc->general_tier_flag & 1u) << 5) |
     (hvcc->general_profile_idc & 0x1Fu));
  u32(hvcc->general_profile_compatibility_flags);
  // The 48 constraint bits go out as the high 32 and then the low 16.
  u32(static_cast<uint32_t>(constraints >> 16));
  u16(static_cast<uint32_t>(constraints & 0xFFFF));
  u8(hvcc->general_level_idc);
  // Reserved bits are written as ones: 4 above the 12-bit segmentation value, 6 above parallelism
  // and chroma, 5 above the bit depths.
  u16(0xF000u | (hvcc->min_spatial_segmentation_idc & 0x0FFFu));
  u8(0xFCu | (hvcc->parallelism_type & 3u));
  u8(0xFCu | (hvcc->chroma_format & 3u));
  u8(0xF8u | (hvcc->bit_depth_luma_minus8 & 7u));
  u8(0xF8u | (hvcc->bit_depth_chroma_minus8 & 7u));
  u16(hvcc->avg_frame_rate);
  u8(((hvcc->constant_frame_rate & 3u) << 6) | ((hvcc->num_temporal_layers & 7u) << 3) |
     ((hvcc->temporal_id_nested & 1u) << 2) | (hvcc->length_size_minus_one & 3u));
  u8(hvcc->num_of_arrays);
  for (int i = 0; i < hvcc->num_of_arrays; ++i) {
    const auto& array = hvcc->arrays[i];
    // The completeness bit, a reserved 0 bit, then the 6-bit NAL type.
    u8(((array.array_completeness & 1u) << 7) | (array.nal_unit_type & 0x3Fu));
    u16(static_cast<uint32_t>(array.nalus.size()));
    for (const auto& unit : array.nalus) {
      u16(static_cast<uint32_t>(unit.size()));
      out += unit;
    }
  }
  return 0;
}

bool write_hevc_record(const std::string& vps, const std::string& sps, const std::string& pps,
                       std::string& out) {
  // A heap record: it holds 64 arrays, too much for a coroutine's stack.
  auto hvcc = std::unique_ptr<HEVCDecoderConfigurationRecord>(new (std::nothrow)
                                                                  HEVCDecoderConfigurationRecord());
  if (!hvcc) return false;
  hvcc_init(hvcc.get());
  // What the sets tell of profile, level and picture format goes in; a set the parsers cannot
  // read to its end still travels as it is, for the decoder to judge.
  hvcc_parse_vps(vps, hvcc.get());
  hvcc_parse_sps(sps, hvcc.get());
  hvcc_parse_pps(pps, hvcc.get());
  const std::string* sets[3] = {&vps, &sps, &pps};
  for (int i = 0; i < 3; ++i) {
    // An empty set returns false before anything is written to out.
    if (sets[i]->empty()) return false;
    auto& a = hvcc->arrays[i];
    a.array_completeness = 0;
    // Array 0 holds the VPS, 1 the SPS and 2 the PPS, one unit each.
    a.nal_unit_type = static_cast<uint8_t>(kNalVps + i);
    a.num_nalus = 1;
    a.nalus.assign(1, *sets[i]);
  }
  hvcc->num_of_arrays = 3;
  return hvcc_encoder(hvcc.get(), out) == 0;
}

int hvcc_decoder(HEVCDecoderConfigurationRecord* hvcc, const uint8_t* data, size_t len) {
  if (len < kHvccHeaderBytes) return -1;
  // Only configuration version 1 is read.
  if (data[0] != 1) return -1;
  hvcc->configuration_version = data[0];
  hvcc->general_profile_space = data[1] >> 6;
  hvcc->general_tier_flag = (data[1] >> 5) & 1;
  hvcc->general_profile_idc = data[1] & 0x1F;
  hvcc->general_profile_compatibility_flags =
      (uint32_t(data[2]) << 24) | (uint32_t(data[3]) << 16) | (uint32_t(data[4]) << 8) | data[5];
  uint64_t constraints = 0;
  for (int i = 6; i < 12; ++i) constraints = (constraints << 8) | data[i];
  hvcc->general_constraint_indicator_flags = constraints;
  hvcc->general_level_idc = data[12];
  // Only the low 12 bits hold the value; the top four are reserved.
  hvcc->min_spatial_segmentation_idc = ((data[13] << 8) | data[14]) & 0x0FFF;
  hvcc->parallelism_type = data[15] & 3;
  hvcc->chroma_format = data[16] & 3;
  hvcc->bit_depth_luma_minus8 = data[17] & 7;
  hvcc->bit_depth_chroma_minus8 = data[18] & 7;
  hvcc->avg_frame_rate = static_cast<uint16_t>((data[19] << 8) | data[20]);
  hvcc->constant_frame_rate = data[21] >> 6;
  hvcc->num_temporal_layers = (data[21] >> 3) & 7;
  hvcc->temporal_id_nested = (data[21] >> 2) & 1;
  hvcc->length_size_minus_one = data[21] & 3;

  const int arrays = data[22];
  hvcc->num_of_arrays = 0;
  size_t pos = kHvccHeaderBytes;
  for (int i = 0; i < arrays; ++i) {
    // pos never passes len, so len - pos cannot wrap in these checks.
    if (len - pos < 3) return -1;
    // A record declaring more arrays than the struct holds is refused rather than written past its
    // end.
    if (hvcc->num_of_arrays >= HEVCDecoderConfigurationRecord::kMaxArrays) return -1;
    auto& array = hvcc->arrays[hvcc->num_of_arrays];
    array.array_completeness = data[pos] >> 7;
    array.nal_unit_type = data[pos] & 0x3F;
    array.num_nalus = static_cast<uint16_t>((data[pos + 1] << 8) | data[pos + 2]);
    array.nalus.clear();
    pos += 3;
    for (int n = 0; n < array.num_nalus; ++n) {
      if (len - pos < 2) return -1;
      size_t unit_len = (size_t(data[pos]) << 8) | data[pos + 1];
      pos += 2;
      if (len - pos < unit_len) return -1;
      // Units are copied, so the record does not point into data after the call.
      array.nalus.emplace_back(reinterpret_cast<const char*>(data + pos), unit_len);
      pos += unit_len;
    }
    // A failed read returns -1 with num_of_arrays counting only the arrays read to their end.
    hvcc->num_of_arrays++;
  }
  // On success this is the number of bytes used, which can be fewer than len.
  return static_cast<int>(pos);
}

int get_vps_sps_pps(const std::string& tag, HEVCDecoderConfigurationRecord& hvcc, std::string& vps,
                    std::string& sps, std::string& pps) {
  // The decoder's result is ignored. A tag body of 5 bytes or fewer leaves hvcc as the caller
  // passed it, and the function returns 0 in every case.
  if (tag.size() > kFlvVideoHeaderSize)
    hvcc_decoder(&hvcc, reinterpret_cast<const uint8_t*>(tag.data()) + kFlvVideoHeaderSize,
                 tag.size() - kFlvVideoHeaderSize);
  const std::string* found_sps = nullptr;
  for (int i = 0; i < hvcc.num_of_arrays; ++i) {
    const auto& array = hvcc.arrays[i];
    // The first unit that holds anything: an empty one carries no parameter set.
    auto unit = std::find_if(array.nalus.begin(), array.nalus.end(),
                             [](const std::string& u) { return !u.empty(); });
    if (unit == array.nalus.end()) continue;
    // A later array of the same type overwrites an earlier one, and an output whose type is never
    // found is left unchanged.
    switch (array.nal_unit_type) {
      case kNalVps:
        vps = *unit;
        break;
      case kNalSps:
        sps = *unit;
        // The pointer stays valid because hvcc is not changed again before the SPS is parsed
        // below.
        found_sps = &*unit;
        break;
      case kNalPps:
        pps = *unit;
        break;
      default:
        break;
    }
  }
  // hvcC has no picture size; the packagers set their track up from it, so take it from the SPS
  // without disturbing the profile fields the record just read.
  if (found_sps) {
    HEVCDecoderConfigurationRecord scratch;
    hvcc_init(&scratch);
    // The SPS is parsed into a separate record so that its profile merge does not change what
    // hvcc_decoder read.
    hvcc_parse_sps(*found_sps, &scratch);
    hvcc.width = scratch.width;
    hvcc.height = scratch.height;
    hvcc.fps = scratch.fps;
  }
  return 0;
}

int h265_sps_reorder_frames(const std::string& sps) {
  std::unique_ptr<HEVCDecoderConfigurationRecord> scratch(new (std::nothrow)
                                                              HEVCDecoderConfigurationRecord());
  if (!scratch) return -1;
  hvcc_init(scratch.get());
  // The depth comes early in the SPS: fields the record cannot use further on do not lose it.
  hvcc_parse_sps(sps, scratch.get());
  // An SPS that cannot be read through its ordering info gives -1, and so does a failed
  // allocation. An SPS that fails before that point leaves the value the freshly initialised
  // record holds.
  return scratch->num_reorder_pics;
}
