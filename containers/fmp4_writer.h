#pragma once
// Fragmented MP4 writer (ISO/IEC 14496-12) over caller-supplied I/O. Tracks are added, the
// initialisation segment (ftyp, moov with mvex) is written once, then samples are queued and each
// fmp4_writer_save_segment writes one media segment (moof + mdat) holding every queued sample.
// Every segment is written completely through the I/O table before the call returns.
//
// Times are milliseconds; every track uses the timescale 1000. Results are 0 (or a track number)
// on success and a negative errno value on failure, never a positive value, so a caller can keep a
// non-negative result as a track or set number without mistaking an error for one.
//
// The writer holds no global state and does no I/O of its own: it is a byte format, testable and
// fuzzable on its own, that the DASH manifest writer and the HLS fMP4 form drive.
#include <cstddef>
#include <cstdint>

// Object type indications of the tracks (ISO/IEC 14496-1).
enum : uint8_t { MOV_OBJECT_H264 = 0x21, MOV_OBJECT_HEVC = 0x23, MOV_OBJECT_AAC = 0x40 };

// fmp4_writer_create flag: every media segment begins with a "styp" box, so that it stands alone as
// a DASH media segment.
constexpr int FMP4_FLAG_SEGMENT = 2;
// fmp4_writer_write flag: the sample is a sync sample (a key frame).
constexpr int FMP4_SAMPLE_KEY = 1;

// Limits, checked before anything is allocated.
constexpr int kFmp4MaxTracks = 8;
constexpr size_t kFmp4MaxConfigBytes = 65535;  // avcC/hvcC record or AudioSpecificConfig
constexpr uint64_t kFmp4MaxPendingBytes = 100ull * 1024 * 1024;  // sample bytes of one segment

// The I/O the output goes through, in this order: read, write, seek, tell. Each gets the `param`
// given to fmp4_writer_create. read, write and seek return 0 or an error code (positive codes are
// reported as their negative); tell returns the position. This writer only ever calls write.
struct fmp4_buffer_t {
  int (*read)(void* param, void* data, uint64_t bytes);
  int (*write)(void* param, const void* data, uint64_t bytes);
  int (*seek)(void* param, int64_t offset);
  int64_t (*tell)(void* param);
};

struct fmp4_writer_t;

// Null when the table has no write operation or memory is short. The table is copied.
fmp4_writer_t* fmp4_writer_create(const fmp4_buffer_t* buffer, void* param, int flags);
// Drops any queued samples unwritten. Null is accepted.
void fmp4_writer_destroy(fmp4_writer_t* writer);

// Adds a video track: MOV_OBJECT_H264 with an AVC decoder configuration record (avcC) or
// MOV_OBJECT_HEVC with an HEVC one (hvcC). Returns the track number (from 0).
int fmp4_writer_add_video(fmp4_writer_t* writer, uint8_t object, int width, int height,
                          const void* config, size_t bytes);
// Adds an audio track: MOV_OBJECT_AAC with its AudioSpecificConfig. Returns the track number.
int fmp4_writer_add_audio(fmp4_writer_t* writer, uint8_t object, int channel_count,
                          int bits_per_sample, int sample_rate, const void* config, size_t bytes);

// Writes the initialisation segment (ftyp and moov describing every track). Tracks cannot be added
// afterwards.
int fmp4_writer_init_segment(fmp4_writer_t* writer);

// Queues one sample (an access unit: length-prefixed NAL units or one raw AAC frame). dts must not
// be negative; pts - dts is kept as a signed composition offset. A sample whose dts runs backwards
// is kept with a duration of 0 for the sample before it.
int fmp4_writer_write(fmp4_writer_t* writer, int track, const void* data, size_t bytes, int64_t pts,
                      int64_t dts, int flags);
// Queues one sample of `bytes` bytes whose bytes the caller keeps itself (a caller that spools
// them to a file rather than hold a whole segment in memory): the segment's tables and its mdat
// size count them, but fmp4_writer_save_segment writes only what comes before them and the sample
// bytes fmp4_writer_write queued; the caller puts the spooled bytes after that, in the order
// queued. A track's spooled samples follow its own queued bytes, so mix the two only on the last
// track, or not at all.
int fmp4_writer_write_spooled(fmp4_writer_t* writer, int track, size_t bytes, int64_t pts,
                              int64_t dts, int flags);

// Writes the queued samples as one media segment ([styp] moof mdat) and empties the queue, also
// when the write fails. With nothing queued it writes nothing and returns 0. Each sample lasts
// until the next one of its track; the last of a segment is given the length of the one before
// (or of the track's previous segment, or a default frame length).
int fmp4_writer_save_segment(fmp4_writer_t* writer);
// The same, where the decode time of the frame that follows is known (the frame that cuts the
// segment): the last sample of each track lasts until `next_dts` when that is after it and at most
// twice the step before (a pause keeps the rule above). INT64_MIN: not known.
int fmp4_writer_save_segment_until(fmp4_writer_t* writer, int64_t next_dts);
// Empties the queue of samples without writing them: the segment they would make is given up.
void fmp4_writer_drop_segment(fmp4_writer_t* writer);
