#include "containers/fmp4_writer.h"

#include <cerrno>
#include <climits>
#include <new>
#include <string>
#include <vector>

#include "containers/fmp4_boxes.h"

namespace {

// A frame length for the last sample of a track's first segment, when nothing better is known.
constexpr uint32_t kDefaultVideoFrameMs = 40;  // 25 frames a second
constexpr uint32_t kAacFrameSamples = 1024;
constexpr uint32_t kDefaultAudioFrameMs = 23;  // 1024 samples at 44.1 kHz

struct Track {
  fmp4::TrackInfo info;
  bool video = false;
  // The open segment's samples as its trun gives them: a sample's duration is set when the next
  // one comes (the last one's when the segment is saved). A list of pending samples with both
  // timestamps, turned into this table at the save, held 48 bytes a sample instead of 16, for
  // every stream's tracks.
  std::vector<fmp4::FragmentSample> fragment;
  int64_t first_dts = 0;       // of the open segment's first sample
  int64_t last_dts = 0;        // of its newest sample
  std::vector<uint8_t> data;   // their bytes, back to back
  uint64_t spooled = 0;        // bytes of samples the caller keeps (after `data`)
  int64_t last_duration = -1;  // of the last sample of the previous segment
};

int io_error(int rc) { return rc > 0 ? -rc : rc; }

uint32_t clamp_u32(int64_t v) {
  if (v < 0) return 0;
  if (v > int64_t(UINT32_MAX)) return UINT32_MAX;
  return static_cast<uint32_t>(v);
}

int32_t clamp_i32(int64_t v) {
  if (v < INT32_MIN) return INT32_MIN;
  if (v > INT32_MAX) return INT32_MAX;
  return static_cast<int32_t>(v);
}

uint32_t default_duration(const Track& t) {
  if (t.video) return kDefaultVideoFrameMs;
  if (t.info.sample_rate == 0) return kDefaultAudioFrameMs;
  return (kAacFrameSamples * 1000 + t.info.sample_rate / 2) / t.info.sample_rate;
}

}  // namespace

struct fmp4_writer_t {
  fmp4_buffer_t io{};
  void* param = nullptr;
  int flags = 0;
  std::vector<Track> tracks;
  bool initialised = false;
  uint32_t sequence = 0;
  uint64_t pending_bytes = 0;
  // A segment's head (or the initialisation segment), built and copied out at once. Its room goes
  // once it is out: every set of every stream would keep its largest head's room for its life. The
  // next head starts with the room the last one took and a quarter more (a longer key frame
  // interval), so it is one allocation a segment.
  fmp4::BoxWriter out;
  size_t head_room = 0;
  std::vector<fmp4::FragmentTrack> fragment;
};

namespace {

int emit(fmp4_writer_t* w, const void* data, uint64_t bytes) {
  if (bytes == 0) return 0;
  return io_error(w->io.write(w->param, data, bytes));
}

void drop_pending(fmp4_writer_t* w) {
  for (auto& t : w->tracks) {
    t.fragment.clear();
    // The sample bytes are released, not kept for the next segment: a writer per stream would
    // otherwise hold its largest segment for as long as the stream runs.
    std::vector<uint8_t>().swap(t.data);
    t.spooled = 0;
  }
  w->pending_bytes = 0;
}

int add_track(fmp4_writer_t* w, Track&& t, const void* config, size_t bytes) {
  if (w->initialised || static_cast<int>(w->tracks.size()) >= kFmp4MaxTracks) return -EINVAL;
  if (!config || bytes > kFmp4MaxConfigBytes) return -EINVAL;
  t.info.id = static_cast<uint32_t>(w->tracks.size()) + 1;
  t.info.config.assign(static_cast<const char*>(config), bytes);
  w->tracks.push_back(std::move(t));
  return static_cast<int>(w->tracks.size()) - 1;
}

// Whether the frame that follows a segment, `next_dts`, may end its last sample: a step up to
// twice the one before (timestamps that jitter, an encoder's seam), not a pause.
bool ends_last_sample(const std::vector<fmp4::FragmentSample>& fragment, size_t last,
                      int64_t step) {
  if (step <= 0) return false;
  if (last == 0) return true;
  return step <= 2 * int64_t(fragment[last - 1].duration);
}

// A sample of `t`'s open segment; its duration waits for the next one.
void add_sample(Track& t, size_t bytes, int64_t pts, int64_t dts, int flags) {
  fmp4::FragmentSample f;
  f.size = static_cast<uint32_t>(bytes);
  f.flags = (flags & FMP4_SAMPLE_KEY) != 0 ? fmp4::kSampleFlagsSync : fmp4::kSampleFlagsNonSync;
  f.composition_offset = clamp_i32(pts - dts);
  t.fragment.push_back(f);
  const size_t n = t.fragment.size();
  if (n > 1)
    t.fragment[n - 2].duration = clamp_u32(dts - t.last_dts);
  else
    t.first_dts = dts;
  t.last_dts = dts;
}

int save_segment(fmp4_writer_t* w, int64_t next_dts) {
  uint64_t total = 0;
  w->fragment.clear();
  for (auto& t : w->tracks) {
    if (t.fragment.empty()) continue;
    const size_t n = t.fragment.size();
    const size_t i = n - 1;
    fmp4::FragmentSample& f = t.fragment[i];
    if (next_dts != INT64_MIN && ends_last_sample(t.fragment, i, next_dts - t.last_dts))
      f.duration = clamp_u32(next_dts - t.last_dts);
    else if (n > 1)
      f.duration = t.fragment[i - 1].duration;
    else
      f.duration =
          t.last_duration >= 0 ? static_cast<uint32_t>(t.last_duration) : default_duration(t);
    t.last_duration = t.fragment[n - 1].duration;
    fmp4::FragmentTrack ft;
    ft.id = t.info.id;
    ft.video = t.video;
    ft.base_dts = static_cast<uint64_t>(t.first_dts);
    ft.samples = &t.fragment;
    ft.data_bytes = t.data.size() + t.spooled;
    total += t.data.size() + t.spooled;
    w->fragment.push_back(ft);
  }
  if (w->fragment.empty()) return 0;

  w->out.clear();
  w->out.reserve(w->head_room + w->head_room / 4);
  if (w->flags & FMP4_FLAG_SEGMENT) fmp4::put_styp(w->out);
  fmp4::put_moof(w->out, ++w->sequence, w->fragment);
  fmp4::put_mdat_header(w->out, total);
  int rc = w->out.failed() ? -EFBIG : emit(w, w->out.data(), w->out.size());
  w->head_room = w->out.size();
  w->out.release();
  if (rc != 0) return rc;
  for (size_t i = 0; rc == 0 && i < w->tracks.size(); ++i)
    rc = emit(w, w->tracks[i].data.data(), w->tracks[i].data.size());
  return rc;
}

}  // namespace

fmp4_writer_t* fmp4_writer_create(const fmp4_buffer_t* buffer, void* param, int flags) {
  if (!buffer || !buffer->write) return nullptr;
  fmp4_writer_t* w = new (std::nothrow) fmp4_writer_t;
  if (!w) return nullptr;
  w->io = *buffer;
  w->param = param;
  w->flags = flags;
  return w;
}

void fmp4_writer_destroy(fmp4_writer_t* writer) { delete writer; }

int fmp4_writer_add_video(fmp4_writer_t* writer, uint8_t object, int width, int height,
                          const void* config, size_t bytes) {
  if (!writer || width < 0 || width > 0xFFFF || height < 0 || height > 0xFFFF) return -EINVAL;
  // Both records begin with configurationVersion 1; avcC has at least its 7 fixed bytes, hvcC its
  // 23 before the arrays.
  size_t least = object == MOV_OBJECT_H264 ? 7 : object == MOV_OBJECT_HEVC ? 23 : 0;
  if (least == 0 || !config || bytes < least || static_cast<const uint8_t*>(config)[0] != 1)
    return -EINVAL;
  try {
    Track t;
    t.video = true;
    t.info.object = object;
    t.info.width = static_cast<uint16_t>(width);
    t.info.height = static_cast<uint16_t>(height);
    return add_track(writer, std::move(t), config, bytes);
  } catch (const std::bad_alloc&) {
    return -ENOMEM;
  }
}

int fmp4_writer_add_audio(fmp4_writer_t* writer, uint8_t object, int channel_count,
                          int bits_per_sample, int sample_rate, const void* config, size_t bytes) {
  if (!writer || object != MOV_OBJECT_AAC || bytes < 2) return -EINVAL;
  if (channel_count < 0 || channel_count > 0xFFFF || bits_per_sample < 0 ||
      bits_per_sample > 0xFFFF || sample_rate < 0)
    return -EINVAL;
  try {
    Track t;
    t.info.object = object;
    t.info.channels = static_cast<uint16_t>(channel_count);
    t.info.bits = static_cast<uint16_t>(bits_per_sample);
    t.info.sample_rate = static_cast<uint32_t>(sample_rate);
    return add_track(writer, std::move(t), config, bytes);
  } catch (const std::bad_alloc&) {
    return -ENOMEM;
  }
}

int fmp4_writer_init_segment(fmp4_writer_t* writer) {
  if (!writer || writer->tracks.empty()) return -EINVAL;
  try {
    std::vector<fmp4::TrackInfo> infos;
    infos.reserve(writer->tracks.size());
    for (const auto& t : writer->tracks) infos.push_back(t.info);
    writer->out.clear();
    fmp4::put_ftyp(writer->out);
    fmp4::put_moov(writer->out, infos);
    if (writer->out.failed()) {
      writer->out.release();
      return -EFBIG;
    }
    writer->initialised = true;
    const int rc = emit(writer, writer->out.data(), writer->out.size());
    writer->out.release();
    return rc;
  } catch (const std::bad_alloc&) {
    return -ENOMEM;
  }
}

int fmp4_writer_write(fmp4_writer_t* writer, int track, const void* data, size_t bytes, int64_t pts,
                      int64_t dts, int flags) {
  if (!writer || track < 0 || track >= static_cast<int>(writer->tracks.size())) return -EINVAL;
  if (!data || bytes == 0 || dts < 0) return -EINVAL;
  if (bytes > kFmp4MaxPendingBytes - writer->pending_bytes) return -EFBIG;
  Track& t = writer->tracks[static_cast<size_t>(track)];
  size_t held = t.data.size();
  try {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    t.data.insert(t.data.end(), p, p + bytes);
    add_sample(t, bytes, pts, dts, flags);
  } catch (const std::bad_alloc&) {
    t.data.resize(held);
    return -ENOMEM;
  }
  writer->pending_bytes += bytes;
  return 0;
}

int fmp4_writer_write_spooled(fmp4_writer_t* writer, int track, size_t bytes, int64_t pts,
                              int64_t dts, int flags) {
  if (!writer || track < 0 || track >= static_cast<int>(writer->tracks.size())) return -EINVAL;
  if (bytes == 0 || dts < 0) return -EINVAL;
  if (bytes > kFmp4MaxPendingBytes - writer->pending_bytes) return -EFBIG;
  Track& t = writer->tracks[static_cast<size_t>(track)];
  try {
    add_sample(t, bytes, pts, dts, flags);
  } catch (const std::bad_alloc&) {
    return -ENOMEM;
  }
  t.spooled += bytes;
  writer->pending_bytes += bytes;
  return 0;
}

int fmp4_writer_save_segment(fmp4_writer_t* writer) {
  return fmp4_writer_save_segment_until(writer, INT64_MIN);
}

int fmp4_writer_save_segment_until(fmp4_writer_t* writer, int64_t next_dts) {
  if (!writer) return -EINVAL;
  int rc;
  try {
    rc = save_segment(writer, next_dts);
  } catch (const std::bad_alloc&) {
    rc = -ENOMEM;
  }
  drop_pending(writer);
  return rc;
}

void fmp4_writer_drop_segment(fmp4_writer_t* writer) {
  if (writer) drop_pending(writer);
}
