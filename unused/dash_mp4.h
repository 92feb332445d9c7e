#pragma once
// A second ISO-BMFF writer for DASH (ISO/IEC 14496-12 with the AVC configuration of 14496-15 and
// the MPEG-4 descriptors of 14496-1) that writes straight into a caller's bounded byte buffer: the
// initialisation part (ftyp and moov with one H.264 and one AAC track) and the pieces of a media
// segment (styp, sidx, moof, mdat header).
//
// Every writer returns 0 when its whole box fit, and -1 when the buffer ran out or the stored
// configuration cannot describe the track; on -1 the buffer's write position is back where it was,
// so a caller never ships half a box.
#include <cstdint>
#include <string>

// The caller's buffer: bytes are written at `last`, never at or past `end`.
struct ngx_buf_s {
  uint8_t* last = nullptr;
  uint8_t* end = nullptr;
};

// 0 video, anything else audio.
typedef int dash_mp4_track_type_t;
constexpr dash_mp4_track_type_t DASH_MP4_VIDEO = 0;
constexpr dash_mp4_track_type_t DASH_MP4_AUDIO = 1;

// One sample of a run, in the track's timescale (1000).
struct dash_mp4_sample_t {
  uint32_t size;
  uint32_t duration;
  uint32_t delay;      // composition offset
  uint32_t timestamp;  // not written
  uint8_t key;         // bit 0: a sync sample
};

// trun selector bits: which per-sample fields a run carries.
constexpr uint32_t kDashMp4SampleSize = 1;
constexpr uint32_t kDashMp4SampleDuration = 2;
constexpr uint32_t kDashMp4SampleDelay = 4;
constexpr uint32_t kDashMp4SampleKey = 8;

class DashMp4 {
 public:
  // The track IDs of the two tracks; fragments name theirs through the track kind.
  static constexpr uint32_t kVideoTrackId = 1;
  static constexpr uint32_t kAudioTrackId = 2;

  // `header` is the whole FLV tag body of the AVC sequence header (the record from byte 5 on).
  void set_video(uint32_t width, uint32_t height, const std::string& header);
  // `header` is the whole FLV tag body of the AAC sequence header (the config from byte 2 on).
  void set_audio(uint32_t channels, uint32_t sample_size_bytes, uint32_t sample_rate,
                 const std::string& header);

  // ftyp then moov with a trak for each track that has a header (video first). -1 when neither
  // has one, or a header is too short to hold its configuration.
  int generate_ftyp_moov(ngx_buf_s* b);
  // A moof of one traf whose trun lists `count` samples with the fields `selector` chooses; its
  // data offset points just past an mdat header written right after the moof.
  int write_moof(ngx_buf_s* b, uint32_t base_decode_time, uint32_t count,
                 const dash_mp4_sample_t* samples, uint32_t selector, uint32_t sequence,
                 dash_mp4_track_type_t track = DASH_MP4_VIDEO);
  // One reference to a subsegment of `referenced_size` bytes from `earliest` to `latest` ms that
  // starts with a key frame and directly follows the sidx.
  int write_sidx(ngx_buf_s* b, uint32_t referenced_size, uint32_t earliest, uint32_t latest);
  // The mdat header for `size` bytes in total (header included).
  int write_mdat(ngx_buf_s* b, uint32_t size);

  // Not provided: this writer makes no random-access index and no combined fragment, which DASH
  // does not need. They write nothing and return -1, so no caller takes them for done.
  int generate_moof_mdat(ngx_buf_s* b);
  int generate_mfra(ngx_buf_s* b);
  int write_mfra(ngx_buf_s* b);
  int write_tfra(ngx_buf_s* b);
  int write_mfro(ngx_buf_s* b);

  // One writer per box.
  int write_ftyp(ngx_buf_s* b);
  int write_styp(ngx_buf_s* b);
  int write_moov(ngx_buf_s* b);
  int write_mvhd(ngx_buf_s* b);
  int write_trak(ngx_buf_s* b, dash_mp4_track_type_t track);
  int write_tkhd(ngx_buf_s* b, dash_mp4_track_type_t track);
  int write_mdia(ngx_buf_s* b, dash_mp4_track_type_t track);
  int write_mdhd(ngx_buf_s* b);
  int write_hdlr(ngx_buf_s* b, dash_mp4_track_type_t track);
  int write_minf(ngx_buf_s* b, dash_mp4_track_type_t track);
  int write_vmhd(ngx_buf_s* b);
  int write_smhd(ngx_buf_s* b);
  int write_dinf(ngx_buf_s* b);
  int write_dref(ngx_buf_s* b);
  int write_stbl(ngx_buf_s* b, dash_mp4_track_type_t track);
  int write_stsd(ngx_buf_s* b, dash_mp4_track_type_t track);
  int write_video(ngx_buf_s* b);
  int write_avcc(ngx_buf_s* b);
  int write_audio(ngx_buf_s* b);
  int write_esds(ngx_buf_s* b);
  int write_stts(ngx_buf_s* b);
  int write_stsc(ngx_buf_s* b);
  int write_stsz(ngx_buf_s* b);
  int write_stco(ngx_buf_s* b);
  int write_mvex(ngx_buf_s* b);
  int write_traf(ngx_buf_s* b, uint32_t base_decode_time, uint32_t count,
                 const dash_mp4_sample_t* samples, uint32_t selector, uint8_t* moof_start,
                 dash_mp4_track_type_t track);
  int write_tfhd(ngx_buf_s* b, dash_mp4_track_type_t track);
  int write_tfdt(ngx_buf_s* b, uint32_t base_decode_time);
  int write_trun(ngx_buf_s* b, uint32_t count, const dash_mp4_sample_t* samples, uint32_t selector,
                 uint8_t* moof_start);
  int write_mfhd(ngx_buf_s* b, uint32_t sequence);
  int write_matrix(ngx_buf_s* b);

 private:
  bool has_video() const { return !avc_header_.empty(); }
  bool has_audio() const { return !aac_header_.empty(); }

  uint32_t width_ = 0;
  uint32_t height_ = 0;
  std::string avc_header_;
  uint32_t channels_ = 0;
  uint32_t sample_size_ = 0;  // bytes
  uint32_t sample_rate_ = 0;
  std::string aac_header_;
};
