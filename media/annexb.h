#pragma once
// A picture's NAL units rewritten as the Annex-B stream MPEG-TS carries: one walk over the payload
// (length-prefixed as avcC/hvcC streams send it, or Annex B as some encoders put into FLV) that
// drops the access-unit delimiters (the muxer writes its own at the head of each unit) and puts
// the stream's parameter sets in front of a random-access picture, so a player joining at any
// segment, and a decoder after a loss, has them before the first slice it decodes.
//
// A picture that carries every parameter set its codec needs in band keeps its own instead: an
// encoder that changes its parameters mid-stream sends them with the first picture that uses
// them, and the stream's older ones in front would break it. In-band sets that are not whole are
// dropped in favour of the stream's. Every set, the picture's or the stream's, goes ahead of the
// picture's SEI: a parser that meets an SPS after an SEI takes it for the start of the next unit.
// SEI (captions, HDR metadata) and every other unit pass unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "media/nal_units.h"

// A stream's parameter sets, each already behind its own start code (vps for H.265 only; any of
// them may be empty when the stream has none).
struct AnnexbParameterSets {
  std::string_view vps, sps, pps;
};

// What one conversion wrote.
struct AnnexbWritten {
  size_t units = 0;        // NAL units written from the payload (the stream's sets not counted)
  bool whole = true;       // false: a length ran past the end or its prefix was cut (the units
                           // before it were written), or the payload is not in the framing given
  bool sets_put = false;   // the stream's parameter sets went in front of a random-access picture
  uint8_t unusual = 0;     // H.264: the first unit of a type a picture rarely holds (end of
  size_t unusual_len = 0;  // sequence or stream, extensions, reserved), and its length; 0: none
};

// Appends the units of data[0..len), framed as `form` (length prefixes of `length_size` bytes, 1 to
// 4, for VIDEO_FORMAT_AVCC), to out as Annex B: 00 00 00 01 in front of the first unit written,
// 00 00 01 in front of each later one. Zero-length units are skipped; a length that runs past the
// end stops the walk (nothing behind it is read).
AnnexbWritten nal_units_to_annexb(const uint8_t* data, size_t len, videoformat form,
                                  int length_size, codecId codec, const AnnexbParameterSets& sets,
                                  std::string& out);
