#pragma once
// The onMetaData a stream's consumers get when its publisher sent none (an RTSP push, some
// cameras): what players read from it (codec ids, picture size and rate, audio rate and channels)
// taken from the stream's sequence headers. An empty object would show up as a data stream of its
// own in some players, so nothing known gives nothing.
#include <cstdint>
#include <string>

#include "rtmp/rtmp_amf.h"

// aac_header and sps_pps are the FLV bodies of the sequence headers (empty when the stream has
// none); video_codec is the FLV codec id of the video header.
amf_object_t metadata_from_headers(const std::string& aac_header, const std::string& sps_pps,
                                   uint8_t video_codec);
