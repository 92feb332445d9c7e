#pragma once
// An fMP4 HLS segmenter over an in-memory buffer, with C-style functions: samples go in, and every
// finished segment (moof + mdat, styp first) comes out through a callback together with its first
// sample's times and its duration. A segment ends at the first key frame once it holds the target
// duration; a segment that has seen no video sample ends by time alone; a clock that jumps back
// (or forward) by the duration or more closes the segment at its last sample. Nothing in the
// server makes one: it is a library form of what the HLS packager does with its own buffer.
//
// Times are in one unit throughout (the caller's; milliseconds for the writer kit).
#include <cstddef>
#include <cstdint>

#include "containers/fmp4_writer.h"

// Receives one finished segment. A non-zero result is handed back by hls_fmp4_input.
typedef int (*hls_fmp4_handler)(void* param, const void* data, size_t bytes, int64_t pts,
                                int64_t dts, int64_t duration);

struct hls_fmp4_t;

// Null when memory is short.
hls_fmp4_t* hls_fmp4_create(int64_t duration, hls_fmp4_handler handler, void* param);
// Null is accepted. A segment still open is dropped unsent.
void hls_fmp4_destroy(hls_fmp4_t* hls);

// Track numbers, or the writer's negative error.
int hls_fmp4_add_audio(hls_fmp4_t* hls, uint8_t object, int channel_count, int bits_per_sample,
                       int sample_rate, const void* config, size_t bytes);
int hls_fmp4_add_video(hls_fmp4_t* hls, uint8_t object, int width, int height, const void* config,
                       size_t bytes);

// One sample (flags FMP4_SAMPLE_KEY for a key frame). Null data closes the open segment, as at
// the end of a stream. 0, the handler's result, or the writer's negative error.
int hls_fmp4_input(hls_fmp4_t* hls, int track, const void* data, size_t bytes, int64_t pts,
                   int64_t dts, int flags);

// Writes the initialisation segment into the caller's buffer: the bytes written, or -1 when the
// writer fails or the buffer is too small.
int hls_fmp4_init_segment(hls_fmp4_t* hls, void* buffer, size_t size);

// Largest segment the record's buffer holds.
constexpr size_t kHlsFmp4MaxBuffer = 104857600;
