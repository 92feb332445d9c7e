#include "unused/dash_mp4.h"

#include <cstring>

#include "runtime/byte_order.h"

namespace {

#define DM_TRY(x)            \
  do {                       \
    if ((x) != 0) return -1; \
  } while (0)

// Header lengths and offsets within the boxes the data offset depends on.
constexpr uint32_t kTrunFixedBytes = 20;  // size, type, version/flags, count, data offset
constexpr uint32_t kMdatHeaderBytes = 8;

// The AVC record starts after the FLV video tag header (frame/codec byte, packet type, 24-bit
// composition time); the AudioSpecificConfig after the two FLV audio tag header bytes.
constexpr size_t kFlvAvcHeaderBytes = 5;
constexpr size_t kFlvAacHeaderBytes = 2;

bool room(const ngx_buf_s* b, size_t n) {
  return b->last <= b->end && static_cast<size_t>(b->end - b->last) >= n;
}

int put_bytes(ngx_buf_s* b, const void* p, size_t n) {
  if (!room(b, n)) return -1;
  if (n) std::memcpy(b->last, p, n);
  b->last += n;
  return 0;
}

int put8(ngx_buf_s* b, uint32_t v) {
  const uint8_t x = static_cast<uint8_t>(v);
  return put_bytes(b, &x, 1);
}

int put16(ngx_buf_s* b, uint32_t v) {
  const uint8_t x[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  return put_bytes(b, x, 2);
}

int put24(ngx_buf_s* b, uint32_t v) {
  uint8_t x[3];
  write_be24(x, v);
  return put_bytes(b, x, 3);
}

int put32(ngx_buf_s* b, uint32_t v) {
  uint8_t x[4];
  write_be32(x, v);
  return put_bytes(b, x, 4);
}

int put_fourcc(ngx_buf_s* b, const char* type) { return put_bytes(b, type, 4); }

int put_zeros(ngx_buf_s* b, size_t n) {
  if (!room(b, n)) return -1;
  std::memset(b->last, 0, n);
  b->last += n;
  return 0;
}

// A box starts with a size of 0 that box_end replaces by its real length.
int box_begin(ngx_buf_s* b, const char* type, uint8_t** start) {
  *start = b->last;
  DM_TRY(put32(b, 0));
  return put_fourcc(b, type);
}

int box_end(ngx_buf_s* b, uint8_t* start) {
  write_be32(start, static_cast<uint32_t>(b->last - start));
  return 0;
}

// Runs one writer; when it fails, the write position goes back to where the writer started.
template <class F>
int guarded(ngx_buf_s* b, F body) {
  if (b == nullptr || b->last == nullptr || b->end == nullptr || b->last > b->end) return -1;
  uint8_t* mark = b->last;
  const int rc = body();
  if (rc != 0) b->last = mark;
  return rc;
}

// The expandable length of an MPEG-4 descriptor: one byte below 128, more (seven bits each, 0x80 on
// all but the last) for longer payloads.
int descriptor_length_bytes(uint32_t n) {
  return n < (1u << 7) ? 1 : n < (1u << 14) ? 2 : n < (1u << 21) ? 3 : 4;
}

int put_descriptor(ngx_buf_s* b, uint8_t tag, uint32_t length) {
  DM_TRY(put8(b, tag));
  for (int i = descriptor_length_bytes(length) - 1; i >= 0; --i)
    DM_TRY(put8(b, ((length >> (7 * i)) & 0x7F) | (i ? 0x80 : 0)));
  return 0;
}

uint32_t descriptor_total(uint32_t length) {
  return 1 + static_cast<uint32_t>(descriptor_length_bytes(length)) + length;
}

uint32_t track_id(dash_mp4_track_type_t track) {
  return track == DASH_MP4_VIDEO ? DashMp4::kVideoTrackId : DashMp4::kAudioTrackId;
}

int write_type_box(ngx_buf_s* b, const char* type) {
  return guarded(b, [&] {
    uint8_t* start;
    DM_TRY(box_begin(b, type, &start));
    DM_TRY(put_fourcc(b, "iso6"));
    DM_TRY(put32(b, 1));
    DM_TRY(put_fourcc(b, "isom"));
    DM_TRY(put_fourcc(b, "iso6"));
    DM_TRY(put_fourcc(b, "dash"));
    return box_end(b, start);
  });
}

// Full boxes whose payload is one or two zero words.
int write_empty_table(ngx_buf_s* b, const char* type, int zero_words) {
  return guarded(b, [&] {
    uint8_t* start;
    DM_TRY(box_begin(b, type, &start));
    DM_TRY(put32(b, 0));  // version and flags
    for (int i = 0; i < zero_words; ++i) DM_TRY(put32(b, 0));
    return box_end(b, start);
  });
}

}  // namespace

void DashMp4::set_video(uint32_t width, uint32_t height, const std::string& header) {
  width_ = width;
  height_ = height;
  avc_header_ = header;
}

void DashMp4::set_audio(uint32_t channels, uint32_t sample_size_bytes, uint32_t sample_rate,
                        const std::string& header) {
  channels_ = channels;
  sample_size_ = sample_size_bytes;
  sample_rate_ = sample_rate;
  aac_header_ = header;
}

// ---- initialisation ---------------------------------------------------------------------------

int DashMp4::generate_ftyp_moov(ngx_buf_s* b) {
  return guarded(b, [&] {
    DM_TRY(write_ftyp(b));
    return write_moov(b);
  });
}

int DashMp4::write_ftyp(ngx_buf_s* b) { return write_type_box(b, "ftyp"); }

int DashMp4::write_styp(ngx_buf_s* b) { return write_type_box(b, "styp"); }

int DashMp4::write_moov(ngx_buf_s* b) {
  if (!has_video() && !has_audio()) return -1;
  return guarded(b, [&] {
    uint8_t* start;
    DM_TRY(box_begin(b, "moov", &start));
    DM_TRY(write_mvhd(b));
    if (has_video()) DM_TRY(write_trak(b, DASH_MP4_VIDEO));
    if (has_audio()) DM_TRY(write_trak(b, DASH_MP4_AUDIO));
    DM_TRY(write_mvex(b));
    return box_end(b, start);
  });
}

int DashMp4::write_matrix(ngx_buf_s* b) {
  return guarded(b, [&] {
    static const uint32_t m[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
    for (uint32_t v : m) DM_TRY(put32(b, v));
    return 0;
  });
}

int DashMp4::write_mvhd(ngx_buf_s* b) {
  return guarded(b, [&] {
    uint8_t* start;
    DM_TRY(box_begin(b, "mvhd", &start));
    DM_TRY(put32(b, 0));           // version and flags
    DM_TRY(put32(b, 0));           // creation time
    DM_TRY(put32(b, 0));           // modification time
    DM_TRY(put32(b, 1000));        // timescale
    DM_TRY(put32(b, 0));           // duration: unknown for a live stream
    DM_TRY(put32(b, 0x00010000));  // rate 1.0
    DM_TRY(put16(b, 0x0100));      // volume 1.0
    DM_TRY(put_zeros(b, 2 + 8));
    DM_TRY(write_matrix(b));
    DM_TRY(put_zeros(b, 6 * 4));          // pre-defined
    DM_TRY(put32(b, kAudioTrackId + 1));  // next track ID
    return box_end(b, start);
  });
}

int DashMp4::write_trak(ngx_buf_s* b, dash_mp4_track_type_t track) {
  return guarded(b, [&] {
    uint8_t* start;
    DM_TRY(box_begin(b, "trak", &start));
    DM_TRY(write_tkhd(b, track));
    DM_TRY(write_mdia(b, track));
    return box_end(b, start);
  });
}

int DashMp4::write_tkhd(ngx_buf_s* b, dash_mp4_track_type_t track) {
  return guarded(b, [&] {
    uint8_t* start;
    DM_TRY(box_begin(b, "tkhd", &start));
    DM_TRY(put8(b, 0));          // version
    DM_TRY(put24(b, 0x00000F));  // enabled, in movie, in preview, in poster
    DM_TRY(put32(b, 0));         // creation time
    DM_TRY(put32(b, 0));         // modification time
    DM_TRY(put32(b, track_id(track)));
    DM_TRY(put_zeros(b, 5 * 4));  // reserved, duration, reserved, layer and alternate group
    DM_TRY(put16(b, track == DASH_MP4_VIDEO ? 0 : 0x0100));
    DM_TRY(put16(b, 0));
    DM_TRY(write_matrix(b));
    DM_TRY(put32(b, track == DASH_MP4_VIDEO ? width_ << 16 : 0));
    DM_TRY(put32(b, track == DASH_MP4_VIDEO ? height_ << 16 : 0));
    return box_end(b, start);
  });
}

int DashMp4::write_mdia(ngx_buf_s* b, dash_mp4_track_type_t track) {
  return guarded(b, [&] {
    uint8_t* start;
    DM_TRY(box_begin(b, "mdia", &start));
    DM_TRY(write_mdhd(b));
    DM_TRY(write_hdlr(b, track));
    DM_TRY(write_minf(b, track));
    return box_end(b, start);
  });
}

int DashMp4::write_mdhd(ngx_buf_s* b) {
  return guarded(b, [&] {
    uint8_t* start;
    DM_TRY(box_begin(b, "mdhd", &start));
    DM_TRY(put32(b, 0));       // version and flags
    DM_TRY(put32(b, 0));       // creation time
    DM_TRY(put32(b, 0));       // modification time
    DM_TRY(put32(b, 1000));    // timescale
    DM_TRY(put32(b, 0));       // duration
    DM_TRY(put16(b, 0x15C7));  // language "und"
    DM_TRY(put16(b, 0));
    return box_end(b, start);
  });
}

int DashMp4::write_hdlr(ngx_buf_s* b, dash_mp4_track_type_t track) {
  return guarded(b, [&] {
    const bool video = track == DASH_MP4_VIDEO;
    uint8_t* start;
    DM_TRY(box_begin(b, "hdlr", &start));
    DM_TRY(put32(b, 0));  // version and flags
    DM_TRY(put32(b, 0));  // pre-defined
    DM_TRY(put_fourcc(b, video ? "vide" : "soun"));
    DM_TRY(put_zeros(b, 3 * 4));
    DM_TRY(put_bytes(b, video ? "VideoHandler" : "SoundHandler", 13));  // with its zero byte
    return box_end(b, start);
  });
}

int DashMp4::write_minf(ngx_buf_s* b, dash_mp4_track_type_t track) {
  return guarded(b, [&] {
    uint8_t* start;
    DM_TRY(box_begin(b, "minf", &start));
    DM_TRY(track == DASH_MP4_VIDEO ? write_vmhd(b) : write_smhd(b));
    DM_TRY(write_dinf(b));
    DM_TRY(write_stbl(b, track));
    return box_end(b, start);
  });
}

int DashMp4::write_vmhd(ngx_buf_s* b) {
  return guarded(b, [&] {
    DM_TRY(put32(b, 20));
    DM_TRY(put_fourcc(b, "vmhd"));
    DM_TRY(put32(b, 1));  // version 0, flags 1
    return put_zeros(b, 8);
  });
}

int DashMp4::write_smhd(ngx_buf_s* b) {
  return guarded(b, [&] {
    DM_TRY(put32(b, 16));
    DM_TRY(put_fourcc(b, "smhd"));
    DM_TRY(put32(b, 0));
    DM_TRY(put16(b, 0));  // balance
    return put16(b, 0);
  });
}

int DashMp4::write_dinf(ngx_buf_s* b) {
  return guarded(b, [&] {
    uint8_t* start;
    DM_TRY(box_begin(b, "dinf", &start));
    DM_TRY(write_dref(b));
    return box_end(b, start);
  });
}

int DashMp4::write_dref(ngx_buf_s* b) {
  return guarded(b, [&] {
    uint8_t* start;
    DM_TRY(box_begin(b, "dref", &start));
    DM_TRY(put32(b, 0));  // version and flags
    DM_TRY(put32(b, 1));  // entry count
    DM_TRY(put32(b, 12));
    DM_TRY(put_fourcc(b, "url "));
    DM_TRY(put32(b, 1));  // the media is in this file
    return box_end(b, start);
  });
}

int DashMp4::write_stbl(ngx_buf_s* b, dash_mp4_track_type_t track) {
  return guarded(b, [&] {
    uint8_t* start;
    DM_TRY(box_begin(b, "stbl", &start));
    DM_TRY(write_stsd(b, track));
    DM_TRY(write_stts(b));
    DM_TRY(write_stsc(b));
    DM_TRY(write_stsz(b));
    DM_TRY(write_stco(b));
    return box_end(b, start);
  });
}

int DashMp4::write_stsd(ngx_buf_s* b, dash_mp4_track_type_t track) {
  return guarded(b, [&] {
    uint8_t* start;
    DM_TRY(box_begin(b, "stsd", &start));
    DM_TRY(put32(b, 0));  // version and flags
    DM_TRY(put32(b, 1));  // entry count
    DM_TRY(track == DASH_MP4_VIDEO ? write_video(b) : write_audio(b));
    return box_end(b, start);
  });
}

int DashMp4::write_video(ngx_buf_s* b) {
  return guarded(b, [&] {
    uint8_t* start;
    DM_TRY(box_begin(b, "avc1", &start));
    DM_TRY(put32(b, 0));  // reserved
    DM_TRY(put16(b, 0));
    DM_TRY(put16(b, 1));  // data reference index
    DM_TRY(put16(b, 0));  // pre-defined, reserved
    DM_TRY(put16(b, 0));
    DM_TRY(put_zeros(b, 3 * 4));
    DM_TRY(put16(b, width_));
    DM_TRY(put16(b, height_));
    DM_TRY(put32(b, 0x00480000));  // 72 dpi
    DM_TRY(put32(b, 0x00480000));
    DM_TRY(put32(b, 0));
    DM_TRY(put16(b, 1));       // frame count
    DM_TRY(put_zeros(b, 32));  // compressor name
    DM_TRY(put16(b, 0x18));    // depth
    DM_TRY(put16(b, 0xFFFF));  // pre-defined -1
    DM_TRY(write_avcc(b));
    return box_end(b, start);
  });
}

int DashMp4::write_avcc(ngx_buf_s* b) {
  // A sample entry without its decoder configuration cannot be decoded.
  if (avc_header_.size() <= kFlvAvcHeaderBytes) return -1;
  return guarded(b, [&] {
    uint8_t* start;
    DM_TRY(box_begin(b, "avcC", &start));
    DM_TRY(put_bytes(b, avc_header_.data() + kFlvAvcHeaderBytes,
                     avc_header_.size() - kFlvAvcHeaderBytes));
    return box_end(b, start);
  });
}

int DashMp4::write_audio(ngx_buf_s* b) {
  return guarded(b, [&] {
    uint8_t* start;
    DM_TRY(box_begin(b, "mp4a", &start));
    DM_TRY(put32(b, 0));  // reserved
    DM_TRY(put16(b, 0));
    DM_TRY(put16(b, 1));  // data reference index
    DM_TRY(put32(b, 0));
    DM_TRY(put32(b, 0));
    DM_TRY(put16(b, channels_));
    DM_TRY(put16(b, sample_size_ * 8));
    DM_TRY(put32(b, 0));  // pre-defined, reserved
    // 16.16 fixed point; rates above 65535 Hz do not fit and are left to mdhd and the config.
    DM_TRY(put32(b, sample_rate_ <= 0xFFFF ? sample_rate_ << 16 : 0));
    DM_TRY(write_esds(b));
    return box_end(b, start);
  });
}

int DashMp4::write_esds(ngx_buf_s* b) {
  // Without an AudioSpecificConfig there is nothing to put in the decoder-specific information.
  if (aac_header_.size() <= kFlvAacHeaderBytes) return -1;
  return guarded(b, [&] {
    const uint32_t asc_len = static_cast<uint32_t>(aac_header_.size() - kFlvAacHeaderBytes);
    const uint32_t dcd_len = 13 + descriptor_total(asc_len);
    const uint32_t es_len = 3 + descriptor_total(dcd_len) + descriptor_total(1);
    uint8_t* start;
    DM_TRY(box_begin(b, "esds", &start));
    DM_TRY(put32(b, 0));  // version and flags
    DM_TRY(put_descriptor(b, 3, es_len));
    DM_TRY(put16(b, 1));  // ES ID
    DM_TRY(put8(b, 0));   // flags
    DM_TRY(put_descriptor(b, 4, dcd_len));
    DM_TRY(put8(b, 0x40));      // MPEG-4 audio
    DM_TRY(put8(b, 0x15));      // audio stream, reserved bit
    DM_TRY(put24(b, 0));        // buffer size
    DM_TRY(put32(b, 0x1F151));  // maximum bit rate
    DM_TRY(put32(b, 0x1F14D));  // average bit rate
    DM_TRY(put_descriptor(b, 5, asc_len));
    DM_TRY(put_bytes(b, aac_header_.data() + kFlvAacHeaderBytes, asc_len));
    DM_TRY(put_descriptor(b, 6, 1));
    DM_TRY(put8(b, 2));  // SL predefined: MP4 files
    return box_end(b, start);
  });
}

int DashMp4::write_stts(ngx_buf_s* b) { return write_empty_table(b, "stts", 1); }
int DashMp4::write_stsc(ngx_buf_s* b) { return write_empty_table(b, "stsc", 1); }
int DashMp4::write_stsz(ngx_buf_s* b) { return write_empty_table(b, "stsz", 2); }
int DashMp4::write_stco(ngx_buf_s* b) { return write_empty_table(b, "stco", 1); }

int DashMp4::write_mvex(ngx_buf_s* b) {
  return guarded(b, [&] {
    uint8_t* start;
    DM_TRY(box_begin(b, "mvex", &start));
    // Every track of the moov needs its trex, or a reader has no defaults for its fragments.
    for (dash_mp4_track_type_t track : {DASH_MP4_VIDEO, DASH_MP4_AUDIO}) {
      if (track == DASH_MP4_VIDEO ? !has_video() : !has_audio()) continue;
      DM_TRY(put32(b, 32));
      DM_TRY(put_fourcc(b, "trex"));
      DM_TRY(put32(b, 0));  // version and flags
      DM_TRY(put32(b, track_id(track)));
      DM_TRY(put32(b, 1));          // default sample description index
      DM_TRY(put_zeros(b, 3 * 4));  // default duration, size and flags
    }
    return box_end(b, start);
  });
}

// ---- media segment ----------------------------------------------------------------------------

int DashMp4::write_moof(ngx_buf_s* b, uint32_t base_decode_time, uint32_t count,
                        const dash_mp4_sample_t* samples, uint32_t selector, uint32_t sequence,
                        dash_mp4_track_type_t track) {
  return guarded(b, [&] {
    uint8_t* start;
    DM_TRY(box_begin(b, "moof", &start));
    DM_TRY(write_mfhd(b, sequence));
    DM_TRY(write_traf(b, base_decode_time, count, samples, selector, start, track));
    return box_end(b, start);
  });
}

int DashMp4::write_mfhd(ngx_buf_s* b, uint32_t sequence) {
  return guarded(b, [&] {
    uint8_t* start;
    DM_TRY(box_begin(b, "mfhd", &start));
    DM_TRY(put32(b, 0));
    DM_TRY(put32(b, sequence));
    return box_end(b, start);
  });
}

int DashMp4::write_traf(ngx_buf_s* b, uint32_t base_decode_time, uint32_t count,
                        const dash_mp4_sample_t* samples, uint32_t selector, uint8_t* moof_start,
                        dash_mp4_track_type_t track) {
  return guarded(b, [&] {
    uint8_t* start;
    DM_TRY(box_begin(b, "traf", &start));
    DM_TRY(write_tfhd(b, track));
    DM_TRY(write_tfdt(b, base_decode_time));
    DM_TRY(write_trun(b, count, samples, selector, moof_start));
    return box_end(b, start);
  });
}

int DashMp4::write_tfhd(ngx_buf_s* b, dash_mp4_track_type_t track) {
  return guarded(b, [&] {
    uint8_t* start;
    DM_TRY(box_begin(b, "tfhd", &start));
    DM_TRY(put8(b, 0));
    DM_TRY(put24(b, 0x020000));  // default-base-is-moof: offsets count from the moof
    DM_TRY(put32(b, track_id(track)));
    return box_end(b, start);
  });
}

int DashMp4::write_tfdt(ngx_buf_s* b, uint32_t base_decode_time) {
  return guarded(b, [&] {
    uint8_t* start;
    DM_TRY(box_begin(b, "tfdt", &start));
    DM_TRY(put32(b, 0));
    DM_TRY(put32(b, base_decode_time));
    return box_end(b, start);
  });
}

int DashMp4::write_trun(ngx_buf_s* b, uint32_t count, const dash_mp4_sample_t* samples,
                        uint32_t selector, uint8_t* moof_start) {
  if (count > 0 && samples == nullptr) return -1;
  return guarded(b, [&] {
    if (moof_start == nullptr || moof_start > b->last) return -1;
    uint32_t flags = 0x000001;  // data offset present
    int fields = 0;
    if (selector & kDashMp4SampleDuration) flags |= 0x000100, ++fields;
    if (selector & kDashMp4SampleSize) flags |= 0x000200, ++fields;
    if (selector & kDashMp4SampleKey) flags |= 0x000400, ++fields;
    if (selector & kDashMp4SampleDelay) flags |= 0x000800, ++fields;
    // The run is the moof's last box, so its data starts behind it and the mdat header.
    const uint64_t offset = static_cast<uint64_t>(b->last - moof_start) + kTrunFixedBytes +
                            uint64_t(count) * fields * 4 + kMdatHeaderBytes;
    if (offset > 0x7FFFFFFF) return -1;
    uint8_t* start;
    DM_TRY(box_begin(b, "trun", &start));
    DM_TRY(put32(b, flags));
    DM_TRY(put32(b, count));
    DM_TRY(put32(b, static_cast<uint32_t>(offset)));
    for (uint32_t i = 0; i < count; ++i) {
      const dash_mp4_sample_t& s = samples[i];
      if (selector & kDashMp4SampleDuration) DM_TRY(put32(b, s.duration));
      if (selector & kDashMp4SampleSize) DM_TRY(put32(b, s.size));
      if (selector & kDashMp4SampleKey) DM_TRY(put32(b, (s.key & 1) ? 0 : 0x00010000));
      if (selector & kDashMp4SampleDelay) DM_TRY(put32(b, s.delay));
    }
    return box_end(b, start);
  });
}

int DashMp4::write_sidx(ngx_buf_s* b, uint32_t referenced_size, uint32_t earliest,
                        uint32_t latest) {
  // The reference size has 31 bits, and a subsegment cannot end before it starts.
  if (referenced_size > 0x7FFFFFFF || latest < earliest) return -1;
  return guarded(b, [&] {
    uint8_t* start;
    DM_TRY(box_begin(b, "sidx", &start));
    DM_TRY(put32(b, 0));     // version and flags
    DM_TRY(put32(b, 1));     // reference ID
    DM_TRY(put32(b, 1000));  // timescale
    DM_TRY(put32(b, earliest));
    DM_TRY(put32(b, 0));  // first offset: the subsegment follows the sidx directly
    DM_TRY(put16(b, 0));
    DM_TRY(put16(b, 1));                // reference count
    DM_TRY(put32(b, referenced_size));  // reference type 0: media
    DM_TRY(put32(b, latest - earliest));
    DM_TRY(put32(b, 0x90000000));  // starts with SAP, type 1
    return box_end(b, start);
  });
}

int DashMp4::write_mdat(ngx_buf_s* b, uint32_t size) {
  if (size < kMdatHeaderBytes) return -1;  // the size counts the header itself
  return guarded(b, [&] {
    DM_TRY(put32(b, size));
    return put_fourcc(b, "mdat");
  });
}

int DashMp4::generate_moof_mdat(ngx_buf_s*) { return -1; }
int DashMp4::generate_mfra(ngx_buf_s*) { return -1; }
int DashMp4::write_mfra(ngx_buf_s*) { return -1; }
int DashMp4::write_tfra(ngx_buf_s*) { return -1; }
int DashMp4::write_mfro(ngx_buf_s*) { return -1; }
