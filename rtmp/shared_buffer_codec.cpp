// Codec probes of the FLV tag body a SharedBuffer holds, and the conversions of its H.264/H.265
// payload into Annex-B streams or single NAL units for the packagers and the RTSP output.
#include <cstring>

#include "media/codec_config.h"
#include "media/flv_codec_params.h"
#include "rtmp/shared_buffer.h"
#include "runtime/diag.h"
#include "runtime/rtmp_config.h"

namespace {

// getAvccData puts this four-byte start code before the first unit it writes and the three-byte
// one below before every later unit.
const uint8_t kStartCode4[4] = {0, 0, 0, 1};
const uint8_t kStartCode3[3] = {0, 0, 1};

// Walks the length-prefixed NAL units after the FLV video header. `visit` gets each non-empty unit
// (its bytes without the prefix, and with it); the walk stops at the first unit whose declared
// length runs past the body.
template <typename Visit>
void walk_nalus(const uint8_t* data, uint64_t size, int n, Visit visit) {
  // n is the width of each length prefix in bytes. A width outside 1 to 4, or a null body, yields
  // no units.
  if (data == nullptr || n < 1 || n > 4) return;
  uint64_t pos = kFlvVideoHeaderSize;
  // The test is strict, so more than n bytes must remain before a prefix is read; a prefix that
  // ends exactly at the body end is never read.
  while (pos + static_cast<uint64_t>(n) < size) {
    uint64_t len = 0;
    // The prefix is read big-endian. With n = 4 and bytes 00 00 01 2C, len is 300.
    for (int i = 0; i < n; ++i) len = (len << 8) | data[pos + i];
    const uint8_t* prefixed = data + pos;
    pos += static_cast<uint64_t>(n);
    // Comparing with the bytes left, not pos + len, keeps the check from overflowing. A unit that
    // would run past the body is never visited.
    if (len > size - pos) break;
    // prefixed still points at the prefix, so len + n bytes from it cover the prefix and the unit.
    if (len > 0) visit(data + pos, len, prefixed);
    pos += len;
  }
}

// The NAL header byte behind the start code that begins `unit`, or -1 when there is none.
int nal_header_after_start_code(const std::string& unit) {
  // Any run of zero bytes may come before the 01, so three- and four-byte start codes both match.
  // A unit whose first non-zero byte is not 01 gives -1.
  for (size_t i = 0; i < unit.size(); ++i) {
    if (unit[i] == 1) return i + 1 < unit.size() ? static_cast<uint8_t>(unit[i + 1]) : -1;
    if (unit[i] != 0) return -1;
  }
  return -1;
}

}  // namespace

// ---------------------------------------------------------------- probes

FlvFrame SharedBuffer::frame() const {
  // Facts already read into flv_facts are reused. Otherwise the body is parsed again on every
  // call, with the configured H.265 codec id and the default NAL length size.
  if (flv_facts.read) return flv_facts;
  return read_flv_frame(get_type_id(), payload_data, used_bytes, RTMPConfig::mCodecIdH265,
                        FlvFrameReader::kDefaultNalLengthSize);
}

bool SharedBuffer::is_audio_aac() const {
  return used_bytes > 0 && flv_sound_format(payload_data[0]) == kFlvSoundAac;
}

bool SharedBuffer::is_audio_sequence_header() const {
  return is_audio_aac() && used_bytes >= 2 && payload_data[1] == kFlvAacConfig;
}

bool SharedBuffer::is_video_h264() const {
  return used_bytes > 0 && flv_video_codec(payload_data[0]) == kFlvCodecH264;
}

bool SharedBuffer::is_video_h265() const {
  return used_bytes > 0 && flv_video_codec(payload_data[0]) == RTMPConfig::mCodecIdH265;
}

bool SharedBuffer::is_video_keyframe() const {
  return used_bytes > 0 && flv_frame_type(payload_data[0]) == kFlvKeyFrame;
}

bool SharedBuffer::is_video_sequence_header() const {
  return (is_video_h264() || is_video_h265()) && used_bytes >= 2 && is_video_keyframe() &&
         payload_data[1] == kFlvSequenceHeader;
}

bool SharedBuffer::is_video_idr() const {
  // Byte 9 is read as the header of the first unit only, so at least 10 bytes are needed. For
  // H.264, type 5 is an IDR slice.
  if (used_bytes <= 9) return false;
  if (is_video_h264()) return (payload_data[9] & 0x1F) == 5;
  if (is_video_h265()) return ((payload_data[9] >> 1) & 0x3F) == 5;
  return false;
}

bool SharedBuffer::carries_composition() const {
  // Without cached facts, each call parses the whole body again through frame().
  return flv_facts.read ? flv_facts.composed : frame().composed;
}

int32_t SharedBuffer::composition_time() const {
  return flv_facts.read ? flv_facts.composition : frame().composition;
}

uint8_t SharedBuffer::get_code_cid() const {
  return used_bytes > 0 ? flv_video_codec(payload_data[0]) : 0;
}

uint8_t SharedBuffer::get_frame_type() const {
  return used_bytes > 0 ? flv_frame_type(payload_data[0]) : 0;
}

std::string SharedBuffer::get_aac_hdr() const {
  // The copy is the whole tag body, FLV header bytes included, not just the configuration record.
  // get_sps_pps returns the same copy.
  return used_bytes > 0 ? std::string(reinterpret_cast<const char*>(payload_data), used_bytes)
                        : std::string();
}

std::string SharedBuffer::get_sps_pps() const { return get_aac_hdr(); }

// ---------------------------------------------------------------- conversions

int SharedBuffer::getAnnexbData(codecId codec, const std::string& vps, const std::string& sps,
                                const std::string& pps, std::string& out) const {
  // The result is 1 on every path, so it never tells whether anything was appended.
  if (payload_data == nullptr || used_bytes <= kFlvVideoHeaderSize) return 1;
  std::deque<std::string> units;
  // Units must begin with a start code; those that don't are skipped by the header check below.
  avc_get_annexb(reinterpret_cast<char*>(payload_data + kFlvVideoHeaderSize),
                 static_cast<int>(used_bytes - kFlvVideoHeaderSize), units);
  for (const std::string& unit : units) {
    const int hdr = nal_header_after_start_code(unit);
    if (hdr < 0) continue;
    if (codec == CODEC_H264) {
      const int type = hdr & 0x1F;
      // In-band parameter sets and delimiters are dropped: the stream's own go in front of IDRs.
      if (type > 6) continue;
      if (type == 5) {
        out.append(sps);
        out.append(pps);
      }
    } else if (codec == CODEC_H265) {
      const int type = (hdr >> 1) & 0x3F;
      // Types 32 and above are dropped, among them VPS, SPS and PPS (32 to 34). IRAP types 19 and
      // 20 get the stream's parameter sets in front.
      if (type >= 32) continue;
      if (type == 19 || type == 20) {
        out.append(vps);
        out.append(sps);
        out.append(pps);
      }
    }
    out.append(unit);
  }
  return 1;
}

int SharedBuffer::getAvccData(codecId codec, int n, const std::string& vps, const std::string& sps,
                              const std::string& pps, std::string& out) const {
  bool written = false;
  walk_nalus(payload_data, used_bytes, n, [&](const uint8_t* nal, uint64_t len, const uint8_t*) {
    if (codec == CODEC_H264) {
      const int type = nal[0] & 0x1F;
      // SPS, PPS and access unit delimiters are dropped. Types 10, 11 and 13 and above are logged
      // but still written.
      if (type == 7 || type == 8 || type == 9) return;
      if (type == 10 || type == 11 || type >= 13) {
        diag("h264 video nalu type: %d, iskeyframe: %s, len: %d", type,
             is_video_keyframe() ? "true" : "false", static_cast<int>(len));
      }
      if (type == 5) {
        out.append(sps);
        out.append(pps);
      }
    } else if (codec == CODEC_H265) {
      const int type = (nal[0] >> 1) & 0x3F;
      // Only types 32 to 35 are dropped here, so SEI units (39, 40) pass, unlike in getAnnexbData.
      // Types 16 to 21 get the parameter sets.
      if (type >= 32 && type <= 35) return;
      if (type >= 16 && type <= 21) {
        out.append(vps);
        out.append(sps);
        out.append(pps);
      }
    }
    // Parameter sets appended above go in ahead of this start code and are copied as given.
    if (written) {
      out.append(reinterpret_cast<const char*>(kStartCode3), sizeof(kStartCode3));
    } else {
      out.append(reinterpret_cast<const char*>(kStartCode4), sizeof(kStartCode4));
    }
    out.append(reinterpret_cast<const char*>(nal), static_cast<size_t>(len));
    written = true;
  });
  // Returns 0 once a unit was written, 1 otherwise, the reverse of getAnnexbData's constant 1.
  return written ? 0 : 1;
}

int SharedBuffer::getNaluData(int n, bool keep_prefix, std::deque<std::string>& out) const {
  walk_nalus(
      payload_data, used_bytes, n, [&](const uint8_t* nal, uint64_t len, const uint8_t* prefixed) {
        if (keep_prefix) {
          // Each entry is len + n bytes long, with the prefix exactly as it was in the body.
          out.emplace_back(reinterpret_cast<const char*>(prefixed), static_cast<size_t>(len) + n);
        } else {
          out.emplace_back(reinterpret_cast<const char*>(nal), static_cast<size_t>(len));
        }
      });
  return 1;
}

bool SharedBuffer::copyFrom(const SharedBuffer* source) {
  // The buffer is emptied before the checks, so it is left empty on every failure. chunk_count 0
  // makes the per-receiver buildData chunk a media copy anew.
  PayloadBuffer::reset();
  chunk_count = 0;
  if (source == nullptr) return false;
  // Sizes above INT_MAX are rejected because autoSize takes an int.
  if (source->used_bytes > 0x7FFFFFFF || !autoSize(static_cast<int>(source->used_bytes)))
    return false;
  if (source->used_bytes > 0) memcpy(payload_data, source->payload_data, source->used_bytes);
  used_bytes = source->used_bytes;
  buffer_kind = source->buffer_kind;
  msg_timestamp = source->msg_timestamp;
  timeline_run = source->timeline_run;
  basic_hdr = source->basic_hdr;
  msg_header = source->msg_header;
  flv_facts = source->flv_facts;
  // Only prebuilt buffers take the source's chunk bytes.
  if (buffer_kind == kKindPrebuilt) prebuilt_chunks = source->prebuilt_chunks;
  return true;
}
