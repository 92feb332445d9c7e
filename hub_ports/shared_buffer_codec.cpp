// The facts of the FLV tag body a SharedBuffer holds, and the conversion of its H.264/H.265
// payload into an Annex-B stream for the MPEG-TS packager: thin calls into media/.
#include "media/annexb.h"
#include "media/codec_config.h"
#include "media/flv_codec_params.h"
#include "hub_ports/shared_buffer.h"
#include "runtime/diag.h"
#include "config/rtmp_config.h"

// ---------------------------------------------------------------- facts

FlvFrame SharedBuffer::frame() const {
  if (flv_facts.read) return flv_facts;
  return read_flv_frame(get_type_id(), payload_data, used_bytes, RTMPConfig::mCodecIdH265,
                        FlvFrameReader::kDefaultNalLengthSize);
}

bool SharedBuffer::carries_composition() const {
  return flv_facts.read ? flv_facts.composed : frame().composed;
}

int32_t SharedBuffer::composition_time() const {
  return flv_facts.read ? flv_facts.composition : frame().composition;
}

// ---------------------------------------------------------------- conversions

namespace {

// The NAL units behind the FLV video header of `b`, framed as `form`, as Annex B in out.
AnnexbWritten convert(const SharedBuffer& b, videoformat form, int n, codecId codec,
                      const std::string& vps, const std::string& sps, const std::string& pps,
                      std::string& out) {
  if (b.payload_data == nullptr || b.used_bytes <= kFlvVideoHeaderSize) return AnnexbWritten();
  const AnnexbWritten w =
      nal_units_to_annexb(b.payload_data + kFlvVideoHeaderSize, b.used_bytes - kFlvVideoHeaderSize,
                          form, n, codec, AnnexbParameterSets{vps, sps, pps}, out);
  // Once per picture, not per unit: a publisher that sends such a unit in every picture would
  // otherwise fill the log.
  if (w.unusual != 0)
    diag("h264 video nalu type: %d, iskeyframe: %s, len: %d", w.unusual,
         flv_frame_type(b.payload_data[0]) == kFlvKeyFrame ? "true" : "false",
         static_cast<int>(w.unusual_len));
  return w;
}

}  // namespace

int SharedBuffer::getAnnexbData(codecId codec, const std::string& vps, const std::string& sps,
                                const std::string& pps, std::string& out) const {
  convert(*this, VIDEO_FORMAT_ANNEXB, 0, codec, vps, sps, pps, out);
  return 1;
}

int SharedBuffer::getAvccData(codecId codec, int n, const std::string& vps, const std::string& sps,
                              const std::string& pps, std::string& out) const {
  return convert(*this, VIDEO_FORMAT_AVCC, n, codec, vps, sps, pps, out).units > 0 ? 0 : 1;
}
