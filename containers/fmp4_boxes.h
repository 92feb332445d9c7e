#pragma once
// The boxes of a fragmented MP4 (ISO/IEC 14496-12), laid out from plain records: the file type and
// movie boxes of an initialisation segment, the sample entries with their decoder records (avcC and
// hvcC of ISO/IEC 14496-15, esds of ISO/IEC 14496-1/-14), and the movie fragment of a media
// segment, written through the byte writer below. No I/O and no state: the fMP4 writer
// (fmp4_writer.h, the one ISO-BMFF writer of the server) decides what goes in, these functions only
// lay it out.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fmp4 {

// Big-endian field and box writing for ISO base media files. A box is opened with begin(), filled,
// and closed with end(), which patches its 32-bit size; boxes nest naturally. The bytes stay in one
// vector whose allocation is kept across clear(), so writing one fragment after another allocates
// nothing once the vector has grown to a fragment's size.
class BoxWriter {
 public:
  void u8(uint8_t v) { out_.push_back(v); }
  void u16(uint16_t v);
  void u24(uint32_t v);
  void u32(uint32_t v);
  void u64(uint64_t v);
  void fourcc(const char* type);  // exactly four characters
  void bytes(const void* data, size_t n);
  void zeros(size_t n);

  // Opens a box (or a full box with its version and 24-bit flags) and returns the offset of its
  // size field, to be handed to end().
  size_t begin(const char* type);
  size_t begin_full(const char* type, uint8_t version, uint32_t flags);
  // Writes the size of the box opened at `start`. A box of 4 GiB or more cannot be described with
  // a 32-bit size: it marks the writer failed instead.
  void end(size_t start);
  // Overwrites four bytes already written (a field whose value is known only later).
  void patch_u32(size_t at, uint32_t v);

  // Marks the output unusable (a field that cannot hold its value).
  void fail() { failed_ = true; }

  size_t size() const { return out_.size(); }
  const uint8_t* data() const { return out_.data(); }
  bool failed() const { return failed_; }
  void clear() {
    out_.clear();
    failed_ = false;
  }
  // Room for `bytes` before the first write, so that a box of a known size grows no more.
  void reserve(size_t bytes) { out_.reserve(bytes); }
  // Empties it and gives its room back.
  void release() {
    std::vector<uint8_t>().swap(out_);
    failed_ = false;
  }

 private:
  std::vector<uint8_t> out_;
  bool failed_ = false;
};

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
