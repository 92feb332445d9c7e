#pragma once
// The boxes of a movie fragment (moof with mfhd and per track traf = tfhd + tfdt + trun, then an
// mdat) and of the random-access index at the end of a fragmented file (mfra with per track tfra
// and a closing mfro).
//
// Unlike the initialisation boxes these know their sizes in advance: a trun carries the offset of
// its sample data, which lies behind the moof that is being written. The runs also hold the
// pending sample payloads between the moment a sample is added and the moment the fragment is
// written; MoofBox::get_mdat drains them in the order the data offsets assume.
#include <cstdint>
#include <deque>
#include <string>

#include "unused/bmff_box.h"

// tfhd flags.
constexpr uint32_t kTfhdBaseDataOffset = 0x01;
constexpr uint32_t kTfhdSampleDescriptionIndex = 0x02;
constexpr uint32_t kTfhdDefaultDuration = 0x08;
constexpr uint32_t kTfhdDefaultSize = 0x10;
constexpr uint32_t kTfhdDefaultFlags = 0x20;
// trun flags.
constexpr uint32_t kTrunDataOffset = 0x001;
constexpr uint32_t kTrunFirstSampleFlags = 0x004;
constexpr uint32_t kTrunDuration = 0x100;
constexpr uint32_t kTrunSize = 0x200;
constexpr uint32_t kTrunFlags = 0x400;
constexpr uint32_t kTrunCompositionOffset = 0x800;
// Sample flags: a sync sample (depends on no other), and a non-sync one.
constexpr uint32_t kSampleFlagsSync = 0x02000000;
constexpr uint32_t kSampleFlagsNonSync = 0x01010000;

class MfhdBox : public FullBaseBox {
 public:
  MfhdBox();
  static uint32_t size() { return 16; }
  std::string encoder();

  uint32_t sequence_number = 1;
};

class TfhdBox : public FullBaseBox {
 public:
  TfhdBox();  // flags 0x39: base data offset, default duration, size and flags
  uint32_t size() const;
  std::string encoder();

  uint32_t track_id = 1;
  uint64_t base_data_offset = 0;
  uint32_t sample_description_index = 0;
  uint32_t default_sample_duration = 0;
  uint32_t default_sample_size = 0;
  uint32_t default_sample_flags = kSampleFlagsNonSync;
};

class TfdtBox : public FullBaseBox {
 public:
  TfdtBox();  // version 1: 64-bit decode time
  uint32_t size() const { return version == 1 ? 20 : 16; }
  std::string encoder();

  uint64_t base_media_decode_time = 0;
};

// One sample record of a trun; which fields are written depends on the run's flags.
class TrunSample {
 public:
  static uint32_t size(uint32_t flags);
  uint32_t samplesize(uint32_t flags) const { return (flags & kTrunSize) ? sample_size : 0; }
  // The sample's own duration when the run carries durations, else the track default.
  uint32_t duration(uint32_t flags, uint32_t default_duration) const {
    return (flags & kTrunDuration) ? sample_duration : default_duration;
  }
  void encode(uint32_t flags, std::string& out) const;

  uint32_t sample_duration = 0;
  uint32_t sample_size = 0;
  uint32_t sample_flags = 0;
  uint32_t sample_composition_time_offset = 0;
};

class TrunBox : public FullBaseBox {
 public:
  TrunBox();  // flags 0: set by the user
  uint32_t size() const;
  std::string encoder();

  void add_sample(const TrunSample& s) { samples.push_back(s); }
  // Removes the sample records; the payload queue is drained separately (MoofBox::get_mdat).
  void clear_sample() { samples.clear(); }
  // Sum of the samples' durations.
  uint64_t duration(uint32_t default_duration) const;
  // Where the data of the next run starts: this run's data offset plus its samples' sizes.
  int64_t next_data_offset() const;
  // The presentation time of the run's first sample for a fragment decoded from `time`: with
  // composition offsets that is `time` plus the first sample's offset, else `time` itself.
  uint64_t tfra_time(uint64_t time) const;

  int32_t data_offset = 0;
  uint32_t first_sample_flags = kSampleFlagsSync;
  std::deque<TrunSample> samples;
  std::deque<std::string> payloads;  // one per sample, in sample order
};

class TrafBox : public BaseBox {
 public:
  TrafBox();
  uint32_t size() const { return 8 + tfhd.size() + tfdt.size() + trun.size(); }
  std::string encoder();
  // The decode time of the fragment just written, for the index, as presentation time of its first
  // sample; then advances the decode time by the run's duration.
  uint64_t duration();

  TfhdBox tfhd;
  TfdtBox tfdt;
  TrunBox trun;
};

class MoofBox : public BaseBox {
 public:
  MoofBox();
  uint32_t size() const;
  // Assigns the data offsets, then encodes mfhd and every traf.
  std::string encoder();

  void add_traf(const TrafBox& t) { trafs.push_back(t); }
  // The first traf of that track, or null.
  TrafBox* get_traf(uint32_t track_ID);
  // Stores the moof's own file position as every tfhd base data offset, so that the run data
  // offsets count from the start of the moof.
  void moof_offset(uint64_t file_offset);
  // Gives each run the offset of its first payload byte, assuming an 8-byte mdat header right
  // after the moof and the payloads in get_mdat order.
  void data_offset();
  // Moves every pending payload, run by run in traf order, into `out`; returns their total length.
  uint32_t get_mdat(std::deque<std::string>& out);
  // Clears the sample records of every run.
  void reset();

  MfhdBox mfhd;
  std::deque<TrafBox> trafs;
};

class MdatBox : public BaseBox {
 public:
  MdatBox();
  // Only the 8-byte header of an mdat holding that many bytes; the payload is written by the user.
  std::string encoder(uint32_t payload_length);
};

class TfraSample {
 public:
  static uint32_t size() { return 19; }
  void encode(std::string& out) const;

  uint64_t time = 0;
  uint64_t moof_offset = 0;
  uint8_t traf_number = 1;
  uint8_t trun_number = 1;
  uint8_t sample_number = 1;
};

class TfraBox : public FullBaseBox {
 public:
  TfraBox();
  uint32_t size() const { return 24 + 19 * static_cast<uint32_t>(entries.size()); }
  std::string encoder();
  void add_sample(const TfraSample& e) { entries.push_back(e); }

  uint32_t track_id = 0;
  uint32_t length_fields = 0;  // traf, trun and sample numbers one byte each
  std::deque<TfraSample> entries;
};

class MfroBox : public FullBaseBox {
 public:
  MfroBox();
  static uint32_t size() { return 16; }
  std::string encoder();

  uint32_t mfra_size = 0;
};

class MfraBox : public BaseBox {
 public:
  MfraBox();
  uint32_t size() const;
  // Sets the mfro to the whole index's length first, so a reader finds the index from the file end.
  std::string encoder();
  void add_tfra(const TfraBox& t) { tfras.push_back(t); }
  // The first tfra of that track, or null.
  TfraBox* get_tfra(uint32_t track_ID);

  std::deque<TfraBox> tfras;
  MfroBox mfro;
};
