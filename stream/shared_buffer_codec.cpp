// The facts of the FLV tag body a SharedBuffer holds, and the conversion of its H.264/H.265
// payload into an Annex-B stream for the MPEG-TS packager, under the NAL rules of media/.
#include "media/codec_config.h"
#include "media/nal_units.h"
#include "media/flv_codec_params.h"
#include "stream/shared_buffer.h"
#include "runtime/diag.h"
#include "runtime/rtmp_config.h"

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

int SharedBuffer::getAnnexbData(codecId codec, const std::string& vps, const std::string& sps,
                                const std::string& pps, std::string& out) const {
  if (payload_data == nullptr || used_bytes <= kFlvVideoHeaderSize) return 1;
  const uint8_t* body = payload_data + kFlvVideoHeaderSize;
  const size_t body_len = used_bytes - kFlvVideoHeaderSize;
  // A picture behind parameter sets of its own keeps them: they are the encoder's newest.
  const bool own = carries_parameter_sets(body, body_len, VIDEO_FORMAT_ANNEXB, 4, codec);
  walk_annexb(body, body_len, [&](const uint8_t* nal, size_t len, const uint8_t* start) {
    const uint8_t type = nal_type(codec, nal[0]);
    if (codec == CODEC_H264 || codec == CODEC_H265) {
      // Only picture data and (H.264) SEI pass: in-band parameter sets (unless the
      // picture carries all it needs) and delimiters are dropped, the stream's own
      // go in front of IDR pictures.
      const bool kept_set = own && nal_parameter_set(codec, type);
      if (!kept_set && (codec == CODEC_H264 ? type > kH264NalSei : type >= kH265NalVps)) return;
      if (!own && nal_idr(codec, type)) {
        if (codec == CODEC_H265) out.append(vps);
        out.append(sps);
        out.append(pps);
      }
    }
    out.append(reinterpret_cast<const char*>(start), static_cast<size_t>(nal + len - start));
  });
  return 1;
}

int SharedBuffer::getAvccData(codecId codec, int n, const std::string& vps, const std::string& sps,
                              const std::string& pps, std::string& out) const {
  static const uint8_t kStartCode4[4] = {0, 0, 0, 1};
  static const uint8_t kStartCode3[3] = {0, 0, 1};
  if (payload_data == nullptr || used_bytes <= kFlvVideoHeaderSize) return 1;
  bool written = false;
  const uint8_t* body = payload_data + kFlvVideoHeaderSize;
  const size_t body_len = used_bytes - kFlvVideoHeaderSize;
  // A picture behind parameter sets of its own keeps them: they are the encoder's newest, which
  // the stream's (from its sequence header) would override.
  const bool own = carries_parameter_sets(body, body_len, VIDEO_FORMAT_AVCC, n, codec);
  for_each_nal_unit(body, body_len, VIDEO_FORMAT_AVCC, n,
                    [&](const uint8_t* nal, size_t len, const uint8_t*) {
                      if (codec == CODEC_H264 || codec == CODEC_H265) {
                        const uint8_t type = nal_type(codec, nal[0]);
                        const uint8_t aud = codec == CODEC_H264 ? kH264NalAud : kH265NalAud;
                        if (type == aud || (!own && nal_parameter_set(codec, type))) return;
                        if (codec == CODEC_H264 && (type == 10 || type == 11 || type >= 13)) {
                          diag("h264 video nalu type: %d, iskeyframe: %s, len: %d", type,
                               flv_frame_type(payload_data[0]) == kFlvKeyFrame ? "true" : "false",
                               static_cast<int>(len));
                        }
                        if (!own && nal_random_access(codec, type)) {
                          if (codec == CODEC_H265) out.append(vps);
                          out.append(sps);
                          out.append(pps);
                        }
                      }
                      if (written) {
                        out.append(reinterpret_cast<const char*>(kStartCode3), sizeof(kStartCode3));
                      } else {
                        out.append(reinterpret_cast<const char*>(kStartCode4), sizeof(kStartCode4));
                      }
                      out.append(reinterpret_cast<const char*>(nal), len);
                      written = true;
                    });
  return written ? 0 : 1;
}
