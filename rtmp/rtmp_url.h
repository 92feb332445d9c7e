#pragma once
// RTMP URL helpers of the protocol side (the text splits themselves are in protocol_text/, where the
// settings loader reaches them). The fields of an FLV audio tag body's first byte are
// media/flv_codec_params.h's, included for the callers that read them beside a URL. The media
// directory of a stream is storage/stream_dir.h, which checks the names before they reach a
// path.
#include <cstdint>
#include <string>

#include "media/flv_codec_params.h"  // get_sound_rate, get_sound_size, get_sound_type
#include "protocol_text/rtmp_url_text.h"
