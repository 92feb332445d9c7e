#pragma once
// RTMP URL helpers of the protocol side (the text splits themselves are in runtime/, where the
// settings loader reaches them) and the fields of the first byte of an FLV audio tag body (its
// SoundFormat is media/flv_codec_params.h's). The media directory of a stream is
// recordings/stream_dir.h, which checks the names before they reach a path.
#include <cstdint>
#include <string>

#include "runtime/rtmp_url_text.h"

// First byte of an FLV audio tag body.
int get_sound_rate(char byte);  // bits 3-2: 5512, 11025, 22050 or 44100 Hz
int get_sound_size(char byte);  // bit 1: 16 or 8 bits per sample
int get_sound_type(char byte);  // bit 0: 2 or 1 channels
