#pragma once
// STAND-IN for a progressive (non-fragmented) MP4 movie writer. Only the dormant fMP4 form of the
// HLS packager names these functions, and it never creates a movie writer: creation gives null and
// everything else refuses with -ENOSYS. Replace this pair if a progressive MP4 output is ever
// wanted.
#include <cstddef>
#include <cstdint>

#include "kits/fmp4_writer.h"

struct mov_writer_t;

// Always null: there is no progressive writer.
mov_writer_t* mov_writer_create(const fmp4_buffer_t* buffer, void* param, int flags);
void mov_writer_destroy(mov_writer_t* writer);
int mov_writer_add_audio(mov_writer_t* writer, uint8_t object, int channel_count,
                         int bits_per_sample, int sample_rate, const void* config, size_t bytes);
int mov_writer_add_video(mov_writer_t* writer, uint8_t object, int width, int height,
                         const void* config, size_t bytes);
int mov_writer_write(mov_writer_t* writer, int track, const void* data, size_t bytes, int64_t pts,
                     int64_t dts, int flags);
