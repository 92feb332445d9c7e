#include "unused/hls_fmp4.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int64_t kNoTime = INT64_MIN;
// Growth step of the buffer, so that a segment written in many small pieces is not copied over
// and over.
constexpr size_t kGrowStep = 1048576;
// A sample this much later than the one before marks a gap: the segment ends at its last sample.
constexpr int64_t kGap = 100;

}  // namespace

struct hls_fmp4_t {
  fmp4_writer_t* writer;
  uint8_t* buffer;
  size_t bytes;
  size_t capacity;
  size_t offset;
  size_t maximum;
  int64_t duration;
  int64_t dts_last;
  int64_t seg_dts;
  int64_t seg_pts;
  int video_track;
  int audio_only;
  hls_fmp4_handler handler;
  void* param;
};

namespace {

int buf_read(void* param, void* data, uint64_t n) {
  hls_fmp4_t* h = static_cast<hls_fmp4_t*>(param);
  if (n > h->bytes || h->offset > h->bytes - n) return E2BIG;
  if (n) std::memcpy(data, h->buffer + h->offset, size_t(n));
  h->offset += size_t(n);
  return 0;
}

int buf_write(void* param, const void* data, uint64_t n) {
  hls_fmp4_t* h = static_cast<hls_fmp4_t*>(param);
  if (n > h->maximum || h->offset > h->maximum - n) return E2BIG;
  const size_t end = h->offset + size_t(n);
  if (end > h->capacity) {
    const size_t want = h->maximum - end < kGrowStep ? h->maximum : end + kGrowStep;
    void* grown = std::realloc(h->buffer, want);
    if (!grown) return ENOMEM;
    h->buffer = static_cast<uint8_t*>(grown);
    h->capacity = want;
  }
  // A seek past the end leaves zeros behind, not bytes of an older segment.
  if (h->offset > h->bytes) std::memset(h->buffer + h->bytes, 0, h->offset - h->bytes);
  if (n) std::memcpy(h->buffer + h->offset, data, size_t(n));
  h->offset = end;
  if (end > h->bytes) h->bytes = end;
  return 0;
}

int buf_seek(void* param, int64_t offset) {
  hls_fmp4_t* h = static_cast<hls_fmp4_t*>(param);
  if (offset < 0 || uint64_t(offset) >= h->maximum) return E2BIG;
  h->offset = size_t(offset);
  return 0;
}

int64_t buf_tell(void* param) { return int64_t(static_cast<hls_fmp4_t*>(param)->offset); }

const fmp4_buffer_t kIo = {buf_read, buf_write, buf_seek, buf_tell};

}  // namespace

hls_fmp4_t* hls_fmp4_create(int64_t duration, hls_fmp4_handler handler, void* param) {
  hls_fmp4_t* h = static_cast<hls_fmp4_t*>(std::calloc(1, sizeof(hls_fmp4_t)));
  if (!h) return nullptr;
  h->maximum = kHlsFmp4MaxBuffer;
  h->duration = duration < 0 ? 0 : duration;
  h->dts_last = h->seg_dts = h->seg_pts = kNoTime;
  h->video_track = -1;
  h->handler = handler;
  h->param = param;
  h->writer = fmp4_writer_create(&kIo, h, FMP4_FLAG_SEGMENT);
  if (!h->writer) {
    std::free(h);
    return nullptr;
  }
  return h;
}

void hls_fmp4_destroy(hls_fmp4_t* hls) {
  if (!hls) return;
  fmp4_writer_destroy(hls->writer);
  std::free(hls->buffer);
  std::free(hls);
}

int hls_fmp4_add_audio(hls_fmp4_t* hls, uint8_t object, int channel_count, int bits_per_sample,
                       int sample_rate, const void* config, size_t bytes) {
  if (!hls) return -EINVAL;
  return fmp4_writer_add_audio(hls->writer, object, channel_count, bits_per_sample, sample_rate,
                               config, bytes);
}

int hls_fmp4_add_video(hls_fmp4_t* hls, uint8_t object, int width, int height, const void* config,
                       size_t bytes) {
  if (!hls) return -EINVAL;
  const int track = fmp4_writer_add_video(hls->writer, object, width, height, config, bytes);
  if (track >= 0) hls->video_track = track;
  return track;
}

int hls_fmp4_input(hls_fmp4_t* hls, int track, const void* data, size_t bytes, int64_t pts,
                   int64_t dts, int flags) {
  if (!hls) return -EINVAL;
  const bool started = hls->dts_last != kNoTime;
  const bool no_data = !data || bytes == 0;
  // A clock that moves by the duration or more either way ends the segment at its last sample;
  // the next one starts with this sample.
  const bool brk =
      no_data || (started && hls->duration > 0 &&
                  (dts + hls->duration < hls->dts_last || dts >= hls->dts_last + hls->duration));
  const bool held = started && dts - hls->seg_dts >= hls->duration;
  const bool new_segment =
      started &&
      (((flags & FMP4_SAMPLE_KEY) && (held || hls->duration == 0)) || (hls->audio_only && held));
  int rc = 0;
  if (!started || new_segment || brk) {
    if (started) {
      rc = fmp4_writer_save_segment(hls->writer);
      if (rc == 0 && hls->bytes > 0 && hls->handler) {
        const int64_t end = (brk || hls->dts_last + kGap < dts) ? hls->dts_last : dts;
        rc = hls->handler(hls->param, hls->buffer, hls->bytes, hls->seg_pts, hls->seg_dts,
                          end - hls->seg_dts);
      }
    }
    // Whatever became of the old segment, the new one never starts with its bytes, and the
    // sample that opened it is kept.
    hls->seg_pts = pts;
    hls->seg_dts = dts;
    hls->audio_only = 1;
    hls->offset = hls->bytes = 0;
  }
  if (no_data) {
    hls->dts_last = kNoTime;
    return rc;
  }
  if (track == hls->video_track) hls->audio_only = 0;
  hls->dts_last = dts;
  const int w = fmp4_writer_write(hls->writer, track, data, bytes, pts, dts, flags);
  return rc != 0 ? rc : w;
}

int hls_fmp4_init_segment(hls_fmp4_t* hls, void* buffer, size_t size) {
  if (!hls || (!buffer && size)) return -1;
  uint8_t* own = hls->buffer;
  const size_t own_bytes = hls->bytes, own_capacity = hls->capacity, own_offset = hls->offset,
               own_maximum = hls->maximum;
  // The caller's buffer for this call only: never grown, never freed.
  hls->buffer = static_cast<uint8_t*>(buffer);
  hls->capacity = hls->maximum = size;
  hls->offset = hls->bytes = 0;
  const int r = fmp4_writer_init_segment(hls->writer);
  const size_t written = hls->bytes;
  hls->buffer = own;
  hls->bytes = own_bytes;
  hls->capacity = own_capacity;
  hls->offset = own_offset;
  hls->maximum = own_maximum;
  if (r < 0 || written > size_t(INT_MAX)) return -1;
  return int(written);
}
