/*
 * Encodes movie fragments and the fragment random-access index. Each box builds its payload and
 * frames it with frame_base or frame_full. Containers concatenate their children in a fixed order:
 * mfhd then trafs, tfhd then tfdt then trun, and the tfras then mfro. Sizes come from flags and
 * counts before encoding, because MoofBox::encoder must write into each trun the offset of sample
 * data that follows the moof inside the mdat. Payloads wait in the runs until get_mdat moves them
 * out, and TrafBox::duration advances each track's decode time after a fragment.
 */
#include "unused/bmff_fragment_boxes.h"

// ---- mfhd, tfhd, tfdt -------------------------------------------------------------------------

MfhdBox::MfhdBox() : FullBaseBox("mfhd", 0, 0) {}

std::string MfhdBox::encoder() {
  std::string p;
  bmff_put32(p, sequence_number);
  return frame_full(*this, p);
}

TfhdBox::TfhdBox()
    : FullBaseBox(
          "tfhd", 0,
          kTfhdBaseDataOffset | kTfhdDefaultDuration | kTfhdDefaultSize | kTfhdDefaultFlags) {}

uint32_t TfhdBox::size() const {
  // 12 bytes of full header plus the 4-byte track id, plus 8 for the base data offset when
  // flagged; the default flags 0x39 give 12 + 12 + 4 + 4 + 4 = 36.
  uint32_t n = 12 + ((flags & kTfhdBaseDataOffset) ? 12 : 4);
  for (uint32_t f :
       {kTfhdSampleDescriptionIndex, kTfhdDefaultDuration, kTfhdDefaultSize, kTfhdDefaultFlags})
    if (flags & f) n += 4;
  return n;
}

std::string TfhdBox::encoder() {
  std::string p;
  bmff_put32(p, track_id);
  if (flags & kTfhdBaseDataOffset) bmff_put64(p, base_data_offset);
  if (flags & kTfhdSampleDescriptionIndex) bmff_put32(p, sample_description_index);
  if (flags & kTfhdDefaultDuration) bmff_put32(p, default_sample_duration);
  if (flags & kTfhdDefaultSize) bmff_put32(p, default_sample_size);
  if (flags & kTfhdDefaultFlags) bmff_put32(p, default_sample_flags);
  return frame_full(*this, p);
}

TfdtBox::TfdtBox() : FullBaseBox("tfdt", 1, 0) {}

std::string TfdtBox::encoder() {
  std::string p;
  // Version 1 writes the 64-bit decode time; version 0 keeps only its low 32 bits, matching
  // TfdtBox::size.
  if (version == 1)
    bmff_put64(p, base_media_decode_time);
  else
    bmff_put32(p, static_cast<uint32_t>(base_media_decode_time));
  return frame_full(*this, p);
}

// ---- trun -------------------------------------------------------------------------------------

uint32_t TrunSample::size(uint32_t flags) {
  uint32_t n = 0;
  for (uint32_t f : {kTrunDuration, kTrunSize, kTrunFlags, kTrunCompositionOffset})
    if (flags & f) n += 4;
  return n;
}

void TrunSample::encode(uint32_t flags, std::string& out) const {
  if (flags & kTrunDuration) bmff_put32(out, sample_duration);
  if (flags & kTrunSize) bmff_put32(out, sample_size);
  if (flags & kTrunFlags) bmff_put32(out, sample_flags);
  if (flags & kTrunCompositionOffset) bmff_put32(out, sample_composition_time_offset);
}

TrunBox::TrunBox() : FullBaseBox("trun", 0, 0) {}

uint32_t TrunBox::size() const {
  // Full header 12, sample count 4, then 4 each for data offset and first sample flags when
  // flagged, then the flagged per-sample fields; flags 0x301 with 3 samples give 12 + 8 + 3 * 8 =
  // 44.
  uint32_t n = 12 + ((flags & kTrunDataOffset) ? 8 : 4) + ((flags & kTrunFirstSampleFlags) ? 4 : 0);
  return n + TrunSample::size(flags) * static_cast<uint32_t>(samples.size());
}

std::string TrunBox::encoder() {
  std::string p;
  p.reserve(size());
  bmff_put32(p, static_cast<uint32_t>(samples.size()));
  if (flags & kTrunDataOffset) bmff_put32(p, static_cast<uint32_t>(data_offset));
  if (flags & kTrunFirstSampleFlags) bmff_put32(p, first_sample_flags);
  for (const TrunSample& s : samples) s.encode(flags, p);
  return frame_full(*this, p);
}

uint64_t TrunBox::duration(uint32_t default_duration) const {
  uint64_t sum = 0;
  for (const TrunSample& s : samples) sum += s.duration(flags, default_duration);
  return sum;
}

int64_t TrunBox::next_data_offset() const {
  // Without the data offset flag the count starts at 0, and sample sizes add only when the run
  // carries them.
  int64_t next = (flags & kTrunDataOffset) ? data_offset : 0;
  for (const TrunSample& s : samples) next += s.samplesize(flags);
  return next;
}

uint64_t TrunBox::tfra_time(uint64_t time) const {
  if (!(flags & kTrunCompositionOffset) || samples.empty()) return time;
  return time + samples.front().sample_composition_time_offset;
}

// ---- traf, moof, mdat -------------------------------------------------------------------------

TrafBox::TrafBox() : BaseBox("traf") {}

std::string TrafBox::encoder() {
  std::string p = tfhd.encoder();
  p += tfdt.encoder();
  p += trun.encoder();
  return frame_base(*this, p);
}

uint64_t TrafBox::duration() {
  // The time is taken before the decode time moves on, so it belongs to the fragment just written.
  const uint64_t time = trun.tfra_time(tfdt.base_media_decode_time);
  tfdt.base_media_decode_time += trun.duration(tfhd.default_sample_duration);
  return time;
}

MoofBox::MoofBox() : BaseBox("moof") {}

uint32_t MoofBox::size() const {
  uint32_t n = 8 + MfhdBox::size();
  for (const TrafBox& t : trafs) n += t.size();
  return n;
}

std::string MoofBox::encoder() {
  // Offsets come first because each trun encodes its data_offset, and they depend only on sizes
  // and flags.
  data_offset();
  std::string p = mfhd.encoder();
  for (TrafBox& t : trafs) p += t.encoder();
  return frame_base(*this, p);
}

TrafBox* MoofBox::get_traf(uint32_t track_ID) {
  for (TrafBox& t : trafs)
    if (t.tfhd.track_id == track_ID) return &t;
  return nullptr;
}

void MoofBox::moof_offset(uint64_t file_offset) {
  for (TrafBox& t : trafs) t.tfhd.base_data_offset = file_offset;
}

void MoofBox::data_offset() {
  // Example: a 200-byte moof puts the first run at 208; with two samples of 100 and 50 bytes, the
  // next run starts at 358, in get_mdat order.
  int64_t running = static_cast<int64_t>(size()) + 8;  // the mdat header follows the moof
  for (TrafBox& t : trafs) {
    t.trun.data_offset = static_cast<int32_t>(running);
    running = t.trun.next_data_offset();
  }
}

uint32_t MoofBox::get_mdat(std::deque<std::string>& out) {
  uint32_t total = 0;
  for (TrafBox& t : trafs) {
    for (std::string& payload : t.trun.payloads) {
      total += static_cast<uint32_t>(payload.size());
      // Moves each payload out and then clears the run's queue for the next fragment.
      out.push_back(std::move(payload));
    }
    t.trun.payloads.clear();
  }
  return total;
}

void MoofBox::reset() {
  for (TrafBox& t : trafs) t.trun.clear_sample();
}

MdatBox::MdatBox() : BaseBox("mdat") {}

std::string MdatBox::encoder(uint32_t payload_length) { return BaseBox::encoder(payload_length); }

// ---- mfra -------------------------------------------------------------------------------------

void TfraSample::encode(std::string& out) const {
  bmff_put64(out, time);
  bmff_put64(out, moof_offset);
  bmff_put8(out, traf_number);
  bmff_put8(out, trun_number);
  bmff_put8(out, sample_number);
}

TfraBox::TfraBox() : FullBaseBox("tfra", 1, 0) {}

std::string TfraBox::encoder() {
  std::string p;
  p.reserve(size());
  bmff_put32(p, track_id);
  bmff_put32(p, length_fields);
  bmff_put32(p, static_cast<uint32_t>(entries.size()));
  for (const TfraSample& e : entries) e.encode(p);
  return frame_full(*this, p);
}

MfroBox::MfroBox() : FullBaseBox("mfro", 0, 0) {}

std::string MfroBox::encoder() {
  std::string p;
  bmff_put32(p, mfra_size);
  return frame_full(*this, p);
}

MfraBox::MfraBox() : BaseBox("mfra") {}

uint32_t MfraBox::size() const {
  // mfra header 8 and mfro 16, plus each tfra at 24 + 19 per entry (version 1: 64-bit time and
  // offset, then three one-byte numbers).
  uint32_t n = 8 + MfroBox::size();
  for (const TfraBox& t : tfras) n += t.size();
  return n;
}

std::string MfraBox::encoder() {
  // Set before encoding, so mfro carries the full mfra length, itself included.
  mfro.mfra_size = size();
  std::string p;
  for (TfraBox& t : tfras) p += t.encoder();
  p += mfro.encoder();
  return frame_base(*this, p);
}

TfraBox* MfraBox::get_tfra(uint32_t track_ID) {
  for (TfraBox& t : tfras)
    if (t.track_id == track_ID) return &t;
  return nullptr;
}
