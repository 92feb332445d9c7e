#include "containers/fmp4_boxes.h"

#include <cstring>

namespace fmp4 {

void BoxWriter::u16(uint16_t v) {
  u8(static_cast<uint8_t>(v >> 8));
  u8(static_cast<uint8_t>(v));
}

void BoxWriter::u24(uint32_t v) {
  u8(static_cast<uint8_t>(v >> 16));
  u16(static_cast<uint16_t>(v));
}

void BoxWriter::u32(uint32_t v) {
  u16(static_cast<uint16_t>(v >> 16));
  u16(static_cast<uint16_t>(v));
}

void BoxWriter::u64(uint64_t v) {
  u32(static_cast<uint32_t>(v >> 32));
  u32(static_cast<uint32_t>(v));
}

void BoxWriter::fourcc(const char* type) { bytes(type, 4); }

void BoxWriter::bytes(const void* data, size_t n) {
  if (n == 0) return;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  out_.insert(out_.end(), p, p + n);
}

void BoxWriter::zeros(size_t n) { out_.insert(out_.end(), n, 0); }

size_t BoxWriter::begin(const char* type) {
  size_t start = out_.size();
  u32(0);
  fourcc(type);
  return start;
}

size_t BoxWriter::begin_full(const char* type, uint8_t version, uint32_t flags) {
  size_t start = begin(type);
  u8(version);
  u24(flags);
  return start;
}

void BoxWriter::end(size_t start) {
  uint64_t size = out_.size() - start;
  if (size > 0xFFFFFFFFull) {
    failed_ = true;
    return;
  }
  patch_u32(start, static_cast<uint32_t>(size));
}

void BoxWriter::patch_u32(size_t at, uint32_t v) {
  if (at + 4 > out_.size()) {
    failed_ = true;
    return;
  }
  out_[at] = static_cast<uint8_t>(v >> 24);
  out_[at + 1] = static_cast<uint8_t>(v >> 16);
  out_[at + 2] = static_cast<uint8_t>(v >> 8);
  out_[at + 3] = static_cast<uint8_t>(v);
}

namespace {

constexpr uint8_t kObjectH264 = 0x21;
constexpr uint8_t kObjectHevc = 0x23;
constexpr uint8_t kObjectAac = 0x40;

// The identity transformation matrix of mvhd and tkhd (16.16 and 2.30 fixed point).
void put_matrix(BoxWriter& w) {
  static const uint32_t m[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
  for (uint32_t v : m) w.u32(v);
}

void put_mvhd(BoxWriter& w, uint32_t next_track_id) {
  size_t b = w.begin_full("mvhd", 0, 0);
  w.u32(0);  // creation_time
  w.u32(0);  // modification_time
  w.u32(kTimescale);
  w.u32(0);           // duration: unknown, the media lives in the fragments
  w.u32(0x00010000);  // rate 1.0
  w.u16(0x0100);      // volume 1.0
  w.zeros(2 + 8);     // reserved
  put_matrix(w);
  w.zeros(24);  // pre_defined
  w.u32(next_track_id);
  w.end(b);
}

void put_tkhd(BoxWriter& w, const TrackInfo& t) {
  // flags: track_enabled | track_in_movie
  size_t b = w.begin_full("tkhd", 0, 3);
  w.u32(0);  // creation_time
  w.u32(0);  // modification_time
  w.u32(t.id);
  w.u32(0);  // reserved
  w.u32(0);  // duration
  w.zeros(8);
  w.u16(0);                                       // layer
  w.u16(0);                                       // alternate_group
  w.u16(is_video_object(t.object) ? 0 : 0x0100);  // volume
  w.u16(0);
  put_matrix(w);
  w.u32(static_cast<uint32_t>(t.width) << 16);
  w.u32(static_cast<uint32_t>(t.height) << 16);
  w.end(b);
}

void put_mdhd(BoxWriter& w) {
  size_t b = w.begin_full("mdhd", 0, 0);
  w.u32(0);
  w.u32(0);
  w.u32(kTimescale);
  w.u32(0);
  w.u16(0x55C4);  // language "und", three 5-bit letters
  w.u16(0);
  w.end(b);
}

void put_hdlr(BoxWriter& w, bool video) {
  size_t b = w.begin_full("hdlr", 0, 0);
  w.u32(0);  // pre_defined
  w.fourcc(video ? "vide" : "soun");
  w.zeros(12);
  const char* name = video ? "VideoHandler" : "SoundHandler";
  w.bytes(name, 13);  // NUL included
  w.end(b);
}

void put_dinf(BoxWriter& w) {
  size_t dinf = w.begin("dinf");
  size_t dref = w.begin_full("dref", 0, 0);
  w.u32(1);
  size_t url = w.begin_full("url ", 0, 1);  // the media is in this file
  w.end(url);
  w.end(dref);
  w.end(dinf);
}

void put_empty_table(BoxWriter& w, const char* type) {
  size_t b = w.begin_full(type, 0, 0);
  w.u32(0);
  w.end(b);
}

void put_stbl(BoxWriter& w, const TrackInfo& t) {
  size_t stbl = w.begin("stbl");
  size_t stsd = w.begin_full("stsd", 0, 0);
  w.u32(1);
  put_sample_entry(w, t);
  w.end(stsd);
  // The sample tables stay empty: every sample is described by the fragments.
  put_empty_table(w, "stts");
  put_empty_table(w, "stsc");
  size_t stsz = w.begin_full("stsz", 0, 0);
  w.u32(0);  // sample_size
  w.u32(0);  // sample_count
  w.end(stsz);
  put_empty_table(w, "stco");
  w.end(stbl);
}

void put_trak(BoxWriter& w, const TrackInfo& t) {
  bool video = is_video_object(t.object);
  size_t trak = w.begin("trak");
  put_tkhd(w, t);
  size_t mdia = w.begin("mdia");
  put_mdhd(w);
  put_hdlr(w, video);
  size_t minf = w.begin("minf");
  if (video) {
    size_t vmhd = w.begin_full("vmhd", 0, 1);
    w.zeros(8);  // graphicsmode, opcolor
    w.end(vmhd);
  } else {
    size_t smhd = w.begin_full("smhd", 0, 0);
    w.zeros(4);  // balance, reserved
    w.end(smhd);
  }
  put_dinf(w);
  put_stbl(w, t);
  w.end(minf);
  w.end(mdia);
  w.end(trak);
}

void put_trex(BoxWriter& w, uint32_t id) {
  size_t b = w.begin_full("trex", 0, 0);
  w.u32(id);
  w.u32(1);  // default_sample_description_index
  w.u32(0);  // default_sample_duration
  w.u32(0);  // default_sample_size
  w.u32(0);  // default_sample_flags
  w.end(b);
}

void put_visual_entry(BoxWriter& w, const TrackInfo& t, const char* type, const char* record) {
  size_t b = w.begin(type);
  w.zeros(6);   // reserved
  w.u16(1);     // data_reference_index
  w.zeros(16);  // pre_defined, reserved, pre_defined[3]
  w.u16(t.width);
  w.u16(t.height);
  w.u32(0x00480000);  // 72 dpi
  w.u32(0x00480000);
  w.u32(0);       // reserved
  w.u16(1);       // frame_count
  w.zeros(32);    // compressorname
  w.u16(0x0018);  // depth
  w.u16(0xFFFF);  // pre_defined = -1
  size_t rec = w.begin(record);
  w.bytes(t.config.data(), t.config.size());
  w.end(rec);
  w.end(b);
}

// The expandable size field of an MPEG-4 descriptor: 7 bits a byte, most significant first.
void put_descriptor_header(BoxWriter& w, uint8_t tag, uint32_t size) {
  w.u8(tag);
  int groups = 1;
  while (groups < 4 && (size >> (7 * groups)) != 0) ++groups;
  for (int i = groups - 1; i >= 0; --i)
    w.u8(static_cast<uint8_t>(((size >> (7 * i)) & 0x7F) | (i ? 0x80 : 0)));
}

uint32_t descriptor_bytes(uint32_t payload) {
  uint32_t n = 1;
  while (n < 4 && (payload >> (7 * n)) != 0) ++n;
  return 1 + n + payload;
}

void put_esds(BoxWriter& w, const TrackInfo& t) {
  uint32_t dsi = static_cast<uint32_t>(t.config.size());
  uint32_t dcd = 13 + descriptor_bytes(dsi);
  uint32_t esd = 3 + descriptor_bytes(dcd) + descriptor_bytes(1);
  size_t b = w.begin_full("esds", 0, 0);
  put_descriptor_header(w, 0x03, esd);  // ES_Descriptor
  w.u16(0);                             // ES_ID: 0 in a stored file
  w.u8(0);                              // no dependence, no URL, no OCR stream, priority 0
  put_descriptor_header(w, 0x04, dcd);  // DecoderConfigDescriptor
  w.u8(t.object);
  w.u8(0x15);                           // streamType 5 (audio) << 2, upStream 0, reserved 1
  w.u24(0);                             // bufferSizeDB
  w.u32(0);                             // maxBitrate
  w.u32(0);                             // avgBitrate
  put_descriptor_header(w, 0x05, dsi);  // DecoderSpecificInfo: the AudioSpecificConfig
  w.bytes(t.config.data(), t.config.size());
  put_descriptor_header(w, 0x06, 1);  // SLConfigDescriptor
  w.u8(0x02);                         // predefined: reserved for use in MP4 files
  w.end(b);
}

void put_audio_entry(BoxWriter& w, const TrackInfo& t) {
  size_t b = w.begin("mp4a");
  w.zeros(6);
  w.u16(1);  // data_reference_index
  w.zeros(8);
  w.u16(t.channels);
  w.u16(t.bits);
  w.u16(0);  // pre_defined
  w.u16(0);  // reserved
  // 16.16 fixed point; a rate that does not fit is left 0 (the esds config carries the real one).
  w.u32(t.sample_rate <= 0xFFFF ? t.sample_rate << 16 : 0);
  put_esds(w, t);
  w.end(b);
}

}  // namespace

bool is_video_object(uint8_t object) { return object == kObjectH264 || object == kObjectHevc; }

void put_ftyp(BoxWriter& w) {
  size_t b = w.begin("ftyp");
  w.fourcc("iso6");  // tfdt and signed composition offsets need the iso6 brand
  w.u32(0);
  w.fourcc("iso6");
  w.fourcc("dash");
  w.fourcc("mp41");
  w.end(b);
}

void put_styp(BoxWriter& w) {
  size_t b = w.begin("styp");
  w.fourcc("msdh");  // a media segment of self-contained movie fragments
  w.u32(0);
  w.fourcc("msdh");
  w.fourcc("dash");
  w.end(b);
}

void put_moov(BoxWriter& w, const std::vector<TrackInfo>& tracks) {
  size_t moov = w.begin("moov");
  uint32_t next = 1;
  for (const auto& t : tracks)
    if (t.id >= next) next = t.id + 1;
  put_mvhd(w, next);
  for (const auto& t : tracks) put_trak(w, t);
  size_t mvex = w.begin("mvex");
  for (const auto& t : tracks) put_trex(w, t.id);
  w.end(mvex);
  w.end(moov);
}

void put_sample_entry(BoxWriter& w, const TrackInfo& t) {
  if (t.object == kObjectH264)
    put_visual_entry(w, t, "avc1", "avcC");
  else if (t.object == kObjectHevc)
    put_visual_entry(w, t, "hvc1", "hvcC");
  else if (t.object == kObjectAac)
    put_audio_entry(w, t);
}

void put_moof(BoxWriter& w, uint32_t sequence, const std::vector<FragmentTrack>& tracks) {
  size_t moof = w.begin("moof");
  size_t mfhd = w.begin_full("mfhd", 0, 0);
  w.u32(sequence);
  w.end(mfhd);
  std::vector<size_t> offset_fields;
  offset_fields.reserve(tracks.size());
  for (const auto& t : tracks) {
    size_t traf = w.begin("traf");
    size_t tfhd = w.begin_full("tfhd", 0, kTfhdDefaultBaseIsMoof);
    w.u32(t.id);
    w.end(tfhd);
    size_t tfdt = w.begin_full("tfdt", 1, 0);
    w.u64(t.base_dts);
    w.end(tfdt);
    // Version 1 makes the composition offsets signed, so a stream whose pts runs before its dts
    // needs no edit list.
    uint32_t flags = kTrunDataOffset | kTrunSampleDuration | kTrunSampleSize;
    if (t.video) flags |= kTrunSampleFlags | kTrunSampleCompositionOffset;
    size_t trun = w.begin_full("trun", t.video ? 1 : 0, flags);
    w.u32(t.samples ? static_cast<uint32_t>(t.samples->size()) : 0);
    offset_fields.push_back(w.size());
    w.u32(0);  // data_offset, patched below
    if (t.samples) {
      for (const auto& s : *t.samples) {
        w.u32(s.duration);
        w.u32(s.size);
        if (t.video) {
          w.u32(s.flags);
          w.u32(static_cast<uint32_t>(s.composition_offset));
        }
      }
    }
    w.end(trun);
    w.end(traf);
  }
  w.end(moof);
  uint64_t offset = (w.size() - moof) + 8;  // past the moof and the mdat header
  for (size_t i = 0; i < tracks.size(); ++i) {
    if (offset > 0x7FFFFFFF) {  // data_offset is a signed 32-bit field
      w.fail();
      return;
    }
    w.patch_u32(offset_fields[i], static_cast<uint32_t>(offset));
    offset += tracks[i].data_bytes;
  }
}

void put_mdat_header(BoxWriter& w, uint64_t payload) {
  size_t b = w.begin("mdat");
  if (payload + 8 > 0xFFFFFFFFull) {
    w.fail();
    return;
  }
  w.patch_u32(b, static_cast<uint32_t>(payload + 8));
}

}  // namespace fmp4
