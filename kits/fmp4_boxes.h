#pragma once
// The boxes of a fragmented MP4 (ISO/IEC 14496-12), laid out from plain records: the file type and
// movie boxes of an initialisation segment, the sample entries with their decoder records (avcC and
// hvcC of ISO/IEC 14496-15, esds of ISO/IEC 14496-1/-14), and the movie fragment of a media
// segment. No I/O and no state: the fMP4 writer decides what goes in, these functions only lay it
// out.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kits/mp4_box_writer.h"

namespace fmp4 {

// Every track and the movie count time in milliseconds, the unit of the media timestamps we get.
constexpr uint32_t kTimescale = 1000;

// Sample flags (ISO/IEC 14496-12 8.8.3.1): a sync sample depends on no other
// (sample_depends_on = 2); any other video sample depends on others and is not a sync sample.
constexpr uint32_t kSampleFlagsSync = 0x02000000;
constexpr uint32_t kSampleFlagsNonSync = 0x01010000;

// tfhd: sample data offsets count from the first byte of the enclosing moof.
constexpr uint32_t kTfhdDefaultBaseIsMoof = 0x020000;
// trun: data offset, then per sample duration, size, flags and composition offset.
constexpr uint32_t kTrunDataOffset = 0x000001;
constexpr uint32_t kTrunSampleDuration = 0x000100;
constexpr uint32_t kTrunSampleSize = 0x000200;
constexpr uint32_t kTrunSampleFlags = 0x000400;
constexpr uint32_t kTrunSampleCompositionOffset = 0x000800;

// One track as the initialisation segment describes it.
struct TrackInfo {
  uint32_t id = 0;     // track_ID, from 1
  uint8_t object = 0;  // objectTypeIndication: 0x21 H.264, 0x23 H.265, 0x40 AAC
  uint16_t width = 0;  // video only
  uint16_t height = 0;
  uint16_t channels = 0;  // audio only
  uint16_t bits = 0;
  uint32_t sample_rate = 0;
  std::string config;  // the avcC or hvcC record, or the AudioSpecificConfig
};

bool is_video_object(uint8_t object);

// "ftyp" of the initialisation segment and "styp" of a media segment.
void put_ftyp(BoxWriter& w);
void put_styp(BoxWriter& w);
// "moov": mvhd, one trak per track, and mvex with one trex per track.
void put_moov(BoxWriter& w, const std::vector<TrackInfo>& tracks);
// The sample entry of the track's stsd: avc1+avcC, hvc1+hvcC or mp4a+esds.
void put_sample_entry(BoxWriter& w, const TrackInfo& track);

// One sample of a movie fragment, with its duration and composition offset already worked out.
struct FragmentSample {
  uint32_t duration = 0;
  uint32_t size = 0;
  uint32_t flags = 0;
  int32_t composition_offset = 0;  // pts - dts
};

// One track fragment: its samples' bytes follow those of the tracks before it in the mdat.
struct FragmentTrack {
  uint32_t id = 0;
  bool video = false;  // video fragments carry per-sample flags and composition offsets
  uint64_t base_dts = 0;
  const std::vector<FragmentSample>* samples = nullptr;
  uint64_t data_bytes = 0;  // sum of the sample sizes
};

// "moof" with mfhd and one traf (tfhd, tfdt, trun) per track, for an "mdat" with an 8-byte header
// that follows right after it and holds the tracks' data in the order given.
void put_moof(BoxWriter& w, uint32_t sequence, const std::vector<FragmentTrack>& tracks);
// The header of an mdat holding `payload` bytes; marks the writer failed beyond a 32-bit size.
void put_mdat_header(BoxWriter& w, uint64_t payload);

}  // namespace fmp4
