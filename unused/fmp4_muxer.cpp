/*
 * Writes a fragmented MP4 file. build_ftyp_moov writes the init boxes and keeps one MoofBox and
 * one MfraBox alive. build_sample appends each sample's metadata and payload to its track's run in
 * that MoofBox. build_moof_mdat serialises the moof and an mdat of payloads, records one index
 * entry per track that had samples, and resets the moof for the next fragment. Timestamps pass
 * through relative_ms, which turns 32-bit milliseconds into a running 64-bit offset from the first
 * sample. Video uses a 90 kHz timescale and audio uses its sample rate.
 */
#include "unused/fmp4_muxer.h"

#include <cstring>
#include <deque>

#include "unused/bmff_init_boxes.h"

namespace {

constexpr uint32_t kVideoTrackId = 1;
constexpr uint32_t kAudioTrackId = 2;
// Video runs carry per-sample durations (frame intervals vary: dropped frames, variable-rate
// encoders) and composition offsets (B-frames); the first sample is the fragment's key frame.
constexpr uint32_t kVideoRunFlags =
    kTrunDataOffset | kTrunFirstSampleFlags | kTrunDuration | kTrunSize | kTrunCompositionOffset;
constexpr uint32_t kAudioRunFlags = kTrunDataOffset | kTrunDuration | kTrunSize;
// The mp4a sample rate field is 16.16 fixed point; higher rates live in mdhd and the
// AudioSpecificConfig only.
constexpr uint32_t kMaxMp4aSampleRate = 0xFFFF;

}  // namespace

FMp4Muxer::FMp4Muxer() = default;

FMp4Muxer::~FMp4Muxer() { close(); }

int FMp4Muxer::open(const std::string& path) {
  // A second open without close is refused, so the current FILE* is not lost.
  if (file_ != nullptr) return -1;
  file_ = std::fopen(path.c_str(), "wb");
  return file_ != nullptr ? 0 : -1;
}

bool FMp4Muxer::write_all(const std::string& bytes) {
  return bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file_) == bytes.size();
}

int FMp4Muxer::build_ftyp_moov(const fmp4_info& info) {
  if (file_ == nullptr || init_) return -1;
  FtypBox ftyp;
  MoovBox moov;
  moov.mvhd.timescale = 1000;
  // The fragment and index are built locally and moved into members only after the init bytes are
  // written, so any failure leaves moof_ and mfra_ as they were.
  auto moof = std::make_unique<MoofBox>();
  auto mfra = std::make_unique<MfraBox>();
  const bool has_video = !info.avcc.empty();
  const bool has_audio = !info.aac_config.empty();
  if (!has_video && !has_audio) return -1;
  if (has_audio && info.sample_rate == 0) return -1;  // the audio timescale; 0 is no valid mdhd

  if (has_video) {
    TrakBox trak;
    trak.tkhd.track_id = kVideoTrackId;
    trak.tkhd.width = info.width;
    trak.tkhd.height = info.height;
    // At the default 90000 ticks per second, one millisecond of video is 90 ticks.
    trak.mdia.mdhd.timescale = video_timescale_;
    video_framerate_ = info.framerate;
    std::memcpy(trak.mdia.hdlr.handler_type, "vide", 4);
    trak.mdia.hdlr.name = "VideoHandler";
    trak.mdia.minf.media_kind = BMFF_MEDIA_VIDEO;
    StsdBox& stsd = trak.mdia.minf.stbl.stsd;
    stsd.entry_kind = STSD_ENTRY_AVC1;
    stsd.avc1.width = static_cast<uint16_t>(info.width);
    stsd.avc1.height = static_cast<uint16_t>(info.height);
    stsd.avc1.set_sps(info.sps);
    stsd.avc1.set_pps(info.pps);
    stsd.avc1.set_spspps(info.avcc);
    moov.add_track(trak);

    TrafBox traf;
    traf.tfhd.track_id = kVideoTrackId;
    const uint32_t rate = video_framerate_ > 0 ? video_framerate_ : kDefaultFrameRate;
    // This seeds the last-frame duration: 90000 / 25 = 3600 ticks when no rate is announced, and
    // 3000 ticks for 30 fps.
    traf.tfhd.default_sample_duration = video_timescale_ / rate;
    traf.tfhd.default_sample_flags = kSampleFlagsNonSync;
    traf.trun.flags = kVideoRunFlags;
    moof->add_traf(traf);
    TfraBox tfra;
    tfra.track_id = kVideoTrackId;
    mfra->add_tfra(tfra);
  }

  if (has_audio) {
    TrakBox trak;
    trak.tkhd.track_id = kAudioTrackId;
    trak.tkhd.volume = 0x0100;
    trak.tkhd.alternate_group = has_video ? 1 : 0;
    trak.mdia.mdhd.timescale = info.sample_rate;
    audio_timescale_ = info.sample_rate;
    std::memcpy(trak.mdia.hdlr.handler_type, "soun", 4);
    trak.mdia.hdlr.name = "AudioHandler";
    trak.mdia.minf.media_kind = BMFF_MEDIA_AUDIO;
    StsdBox& stsd = trak.mdia.minf.stbl.stsd;
    stsd.entry_count = 1;
    stsd.entry_kind = STSD_ENTRY_MP4A;
    stsd.mp4a.data_reference_index = 1;
    stsd.mp4a.channelcount = info.channels;
    stsd.mp4a.samplesize = info.bits_per_sample;
    // Only rates up to 65535 fit the integer part: 48000 is stored as 48000 << 16, while 96000 is
    // stored as 0.
    stsd.mp4a.samplerate = info.sample_rate <= kMaxMp4aSampleRate ? info.sample_rate << 16 : 0;
    stsd.mp4a.set_aac(info.aac_config);
    // Read back from the decoder-specific info after set_aac, this count is each audio sample's
    // duration in the audio timescale.
    audio_frame_samples_ = stsd.mp4a.esds.es.dcd.dsi.get_sample_duration();
    moov.add_track(trak);

    TrafBox traf;
    traf.tfhd.track_id = kAudioTrackId;
    traf.tfhd.default_sample_duration = audio_frame_samples_;
    traf.tfhd.default_sample_flags = kSampleFlagsSync;
    traf.trun.flags = kAudioRunFlags;
    moof->add_traf(traf);
    TfraBox tfra;
    tfra.track_id = kAudioTrackId;
    mfra->add_tfra(tfra);
  }

  std::string bytes = ftyp.encoder();
  bytes += moov.encoder();
  if (!write_all(bytes)) return -1;
  moof_ = std::move(moof);
  mfra_ = std::move(mfra);
  // Clearing the timing base makes the first sample after a new init segment count as time 0.
  have_base_ = false;
  audio_started_ = false;
  init_ = true;
  return 0;
}

int64_t FMp4Muxer::relative_ms(uint32_t timestamp) {
  if (!have_base_) {
    have_base_ = true;
    last_timestamp_ = timestamp;
    last_relative_ = 0;
    return 0;
  }
  // Signed 32-bit step: a timestamp that wraps past 2^32 ms keeps counting up, and audio a few
  // milliseconds behind video steps back a little.
  last_relative_ += static_cast<int32_t>(timestamp - last_timestamp_);
  last_timestamp_ = timestamp;
  return last_relative_;
}

int FMp4Muxer::build_sample(int kind, uint32_t composition_time, uint32_t timestamp,
                            const uint8_t* payload, uint32_t length) {
  if (!moof_ || !mfra_) return -1;
  if (payload == nullptr && length > 0) return -1;
  TrafBox* traf = nullptr;
  if (kind == FMP4_TYPE_AUDIO)
    traf = moof_->get_traf(kAudioTrackId);
  else if (kind == FMP4_TYPE_VIDEO)
    traf = moof_->get_traf(kVideoTrackId);
  if (traf == nullptr) return -1;

  const int64_t ms = relative_ms(timestamp);
  const int64_t ms_from_start = ms > 0 ? ms : 0;  // nothing plays before the file starts
  TrunSample sample;
  sample.sample_size = length;
  sample.sample_flags = 0;
  TrunBox& trun = traf->trun;
  if (kind == FMP4_TYPE_VIDEO) {
    // Example: 1500 ms since the first sample becomes 1500 * 90000 / 1000 = 135000 ticks.
    const int64_t dts = ms_from_start * video_timescale_ / 1000;
    if (!trun.samples.empty()) {
      // The previous frame lasts until this one; a decode time that steps back gives it none.
      const int64_t interval = dts > last_video_dts_ ? dts - last_video_dts_ : 0;
      // A frame's real duration is known only once the next frame arrives, so the previous sample
      // is patched here. Frames at 0 and 40 ms give the first one 3600 ticks.
      trun.samples.back().sample_duration = static_cast<uint32_t>(interval);
      // A positive interval also becomes the guess for the run's newest frame and for later runs.
      if (interval > 0) traf->tfhd.default_sample_duration = static_cast<uint32_t>(interval);
    } else {
      // The first video sample of a run fixes the fragment's tfdt, which build_moof_mdat writes.
      run_start_dts_ = dts;
    }
    // Until the next frame arrives, this one is assumed to last one frame interval.
    sample.sample_duration = traf->tfhd.default_sample_duration;
    // Read as signed, an offset passed as a negative number becomes 0 instead of a huge delay. 40
    // ms becomes 3600 ticks.
    const int32_t cts_ms = static_cast<int32_t>(composition_time);
    sample.sample_composition_time_offset =
        cts_ms > 0 ? static_cast<uint32_t>(int64_t(cts_ms) * video_timescale_ / 1000) : 0;
    last_video_dts_ = dts;
  } else {
    if (!audio_started_) {
      // Audio decode time counts frames from here on; starting it at the first frame's own time
      // keeps it in step with video that began earlier or later.
      audio_started_ = true;
      // Example: a first audio frame at 2000 ms and 44100 Hz gives 88200. Later frames advance
      // only by audio_frame_samples_ each, so timestamp jitter no longer moves audio.
      traf->tfdt.base_media_decode_time =
          static_cast<uint64_t>(ms_from_start) * audio_timescale_ / 1000;
    }
    sample.sample_duration = audio_frame_samples_;
  }
  // The default size follows the largest payload seen so far in this track.
  if (length > traf->tfhd.default_sample_size) traf->tfhd.default_sample_size = length;
  trun.add_sample(sample);
  trun.payloads.emplace_back(reinterpret_cast<const char*>(payload), length);
  return 0;
}

bool FMp4Muxer::pending_samples() const {
  if (!moof_) return false;
  for (const TrafBox& t : moof_->trafs)
    if (!t.trun.samples.empty()) return true;
  return false;
}

int FMp4Muxer::build_moof_mdat() {
  if (file_ == nullptr || !moof_ || !mfra_) return -1;
  // An empty fragment writes nothing and does not consume a sequence number, so written fragments
  // are numbered 1, 2, 3 without gaps.
  if (!pending_samples()) return 0;
  // The moof's file position is kept for moof_offset and for the index entries below.
  const off_t offset = ftello(file_);
  if (offset < 0) return -1;
  ++sequence_;
  moof_->mfhd.sequence_number = sequence_;
  moof_->moof_offset(static_cast<uint64_t>(offset));
  // Only video's base decode time is set here; audio's was fixed by its first sample in
  // build_sample.
  if (TrafBox* video = moof_->get_traf(kVideoTrackId); video && !video->trun.samples.empty())
    video->tfdt.base_media_decode_time = static_cast<uint64_t>(run_start_dts_);

  bool ok = write_all(moof_->encoder());
  std::deque<std::string> payloads;
  const uint32_t total = moof_->get_mdat(payloads);
  ok = ok && write_all(MdatBox().encoder(total));
  // After one failed write the later writes are skipped, but index entries are still recorded and
  // the fragment is reset; the failure shows only in the -1 result.
  for (const std::string& p : payloads) ok = ok && write_all(p);

  for (uint32_t track : {kAudioTrackId, kVideoTrackId}) {
    TrafBox* traf = moof_->get_traf(track);
    TfraBox* tfra = mfra_->get_tfra(track);
    if (traf == nullptr || tfra == nullptr) continue;
    // Only a track that has samples in this fragment has a random access point in it.
    const bool has_samples = !traf->trun.samples.empty();
    const uint64_t time = traf->duration();
    if (!has_samples) continue;
    TfraSample entry;
    entry.time = time;
    entry.moof_offset = static_cast<uint64_t>(offset);
    tfra->add_sample(entry);
  }
  // The fragment state is cleared, so later samples form the next fragment.
  moof_->reset();
  return ok ? 0 : -1;
}

int FMp4Muxer::build_mfra() {
  if (file_ == nullptr || !mfra_) return -1;
  return write_all(mfra_->encoder()) ? 0 : -1;
}

int FMp4Muxer::close() {
  // Without a file there is nothing to flush; only the fragment state is dropped.
  if (file_ == nullptr) {
    moof_.reset();
    mfra_.reset();
    init_ = false;
    return 0;
  }
  int result = 0;
  // The pending fragment goes out before the index, so the index holds its entry and ends the
  // file.
  if (init_) {
    if (build_moof_mdat() != 0) result = -1;
    if (build_mfra() != 0) result = -1;
  }
  // fclose runs even after a failed write, so the handle is released either way.
  if (std::fclose(file_) != 0) result = -1;
  file_ = nullptr;
  moof_.reset();
  mfra_.reset();
  init_ = false;
  // Because the sequence is incremented before use, resetting it numbers the next file's fragments
  // from 1.
  sequence_ = 0;
  return result;
}
