// A publisher's video as the server reads it and the MPEG-TS packager rewrites it. The first byte
// picks the input:
//   below 0x80  an FLV file (its 13-byte header optional): each tag read with its size and
//               previous-tag size checked, each audio or video body read for its facts by the
//               stream's reader, each picture of NAL units converted to Annex B with the framing
//               and NAL length size those facts give
//   0x80 and up one picture's payload converted to Annex B directly: bit 0 H.265, bit 1 Annex-B
//               input (else length-prefixed), bits 2-3 the NAL length size minus one
//
// Calls: read_flv_tag, FlvFrameReader::read, nal_units_to_annexb. Aborts when the conversion
// writes more than the payload can account for, or loses what the caller wrote before it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "media/annexb.h"
#include "media/flv_codec_params.h"
#include "media/flv_tag.h"

namespace {

constexpr uint32_t kH265CodecId = 12;
const std::string kBefore("\x00\x00\x00\x01\x09\xF0", 6);
const std::string kVps("\x00\x00\x00\x01\x40\x01\x0C", 7);
const std::string kSps("\x00\x00\x00\x01\x67\x42\x00\x1E", 8);
const std::string kPps("\x00\x00\x00\x01\x68\xCE", 6);

void convert(const uint8_t* data, size_t len, videoformat form, int length_size, codecId codec) {
  std::string out = kBefore;
  const AnnexbParameterSets sets{codec == CODEC_H265 ? std::string_view(kVps) : std::string_view(),
                                 kSps, kPps};
  const AnnexbWritten w = nal_units_to_annexb(data, len, form, length_size, codec, sets, out);
  if (out.compare(0, kBefore.size(), kBefore) != 0) abort();
  const size_t written = out.size() - kBefore.size();
  // Every unit costs at least one byte of payload and at most four bytes of start code more
  // (a 1-byte length turned into 00 00 00 01); the stream's sets go in at most once.
  const size_t sets_size = w.sets_put ? sets.vps.size() + kSps.size() + kPps.size() : 0;
  if (written > len + 4 * w.units + sets_size) abort();
  if (w.units == 0 && written != sets_size) abort();
  if (written > 0 && written < 4) abort();
}

void flv_stream(const uint8_t* data, size_t len) {
  if (len >= kFlvFileHeaderSize && std::memcmp(data, kFlvSignature, 3) == 0) {
    data += kFlvFileHeaderSize;
    len -= kFlvFileHeaderSize;
  }
  FlvFrameReader reader(kH265CodecId);
  FlvTag tag;
  while (read_flv_tag(data, len, tag) == FlvTagRead::kOk) {
    if (tag.whole == 0 || tag.whole > len) abort();
    const FlvFrame f = reader.read(tag.type, tag.body, tag.size);
    if (f.payload > tag.size) abort();
    if (f.nal_picture())
      convert(tag.body + f.payload, tag.size - f.payload, f.nal_framing(), reader.nal_length_size(),
              f.h265 ? CODEC_H265 : CODEC_H264);
    data += tag.whole;
    len -= tag.whole;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  if (mode < 0x80) {
    flv_stream(data + 1, size - 1);
  } else {
    convert(data + 1, size - 1, (mode & 2) != 0 ? VIDEO_FORMAT_ANNEXB : VIDEO_FORMAT_AVCC,
            ((mode >> 2) & 3) + 1, (mode & 1) != 0 ? CODEC_H265 : CODEC_H264);
  }
  return 0;
}
