/*
 * Turns FLV tag bodies into FlvFrame facts, and writes and checks the byte framing of FLV files
 * and tags. read_flv_frame keeps no state: the NAL length size it uses to decide a picture's
 * framing is passed in. FlvFrameReader::read wraps it for one stream in message order, and each
 * video sequence header updates the size that later pictures are read with. The writers fill
 * caller buffers of the fixed sizes declared in flv_tag.h. read_flv_tag bounds every field by len
 * before it reads it, and resets the tag first so that a failed read leaves an empty tag.
 */
#include "media/flv_tag.h"

#include "media/flv_codec_params.h"

namespace {
// Stored as packet_type when the body ends before that byte, so a one-byte body never looks like
// packet type 0 (config or record).
constexpr uint8_t kNoPacketType = 0xFF;
}  // namespace

bool FlvFrame::aac_frame() const {
  // Payload offset 0 means the body holds nothing past its header, so a two-byte AAC body is not a
  // frame.
  return audio && codec == kFlvSoundAac && packet_type == kFlvAacRaw && payload != 0;
}

bool FlvFrame::nal_picture() const {
  return video && avc && frame_type != kFlvVideoInfoFrame && packet_type == kFlvNalUnits &&
         payload != 0;
}

int flv_record_nal_length_size(const uint8_t* body, size_t size, bool h265) {
  // The body must hold at least one byte past the five-byte video header, or there is no record to
  // read.
  if (body == nullptr || size <= kFlvVideoHeaderSize) return 0;
  return record_nal_length_size(body + kFlvVideoHeaderSize, size - kFlvVideoHeaderSize,
                                h265 ? CODEC_H265 : CODEC_H264);
}

FlvFrame read_flv_frame(uint8_t type, const uint8_t* body, size_t size, uint32_t h265_codec_id,
                        int nal_length_size) {
  FlvFrame f;
  f.read = true;
  f.audio = type == flv_tag::kAudio;
  f.video = type == flv_tag::kVideo;
  // Script and other types come back with read set and both audio and video clear.
  if (!f.audio && !f.video) return f;
  if (body == nullptr || size == 0) {
    f.packet_type = kNoPacketType;
    return f;
  }
  if (f.audio) {
    f.codec = flv_sound_format(body[0]);
    f.packet_type = size >= kFlvAudioHeaderSize ? body[1] : kNoPacketType;
    // Only AAC has the packet-type byte; other formats' payload follows the sound byte.
    if (f.codec == kFlvSoundAac) {
      f.seq = f.packet_type == kFlvAacConfig;
      // AAC: sound byte and packet type, so the payload starts at 2 only when a third byte exists.
      if (size > kFlvAudioHeaderSize) f.payload = kFlvAudioHeaderSize;
    } else if (size > 1) {
      f.payload = 1;
    }
    return f;
  }
  f.frame_type = flv_frame_type(body[0]);
  f.codec = flv_video_codec(body[0]);
  f.key = f.frame_type == kFlvKeyFrame;
  // The check against 7 keeps a configured H.265 id of 7 from turning every H.264 message into
  // H.265.
  f.h265 = f.codec == h265_codec_id && f.codec != kFlvCodecH264;
  f.avc = f.codec == kFlvCodecH264 || f.h265;
  f.packet_type = size >= 2 ? body[1] : kNoPacketType;
  if (!f.avc) {
    if (size > 1) f.payload = 1;
    return f;
  }
  // A record is only a key frame with packet type 0; an inter frame with packet type 0 is not
  // taken as one.
  f.seq = f.key && f.packet_type == kFlvSequenceHeader;
  // A body of 2 to 4 bytes may still be flagged seq, but it has no composition time and no
  // payload.
  if (size < kFlvVideoHeaderSize) return f;
  if (size > kFlvVideoHeaderSize) f.payload = kFlvVideoHeaderSize;
  if (f.packet_type == kFlvNalUnits) {
    f.composed = true;
    f.composition = flv_composition_time(body);
    // Framing comes from the NAL length size the caller passed, which is the stream's newest
    // record size when read through FlvFrameReader.
    if (f.payload != 0)
      f.framing = static_cast<uint8_t>(
          nal_framing(body + kFlvVideoHeaderSize, size - kFlvVideoHeaderSize, nal_length_size));
  }
  return f;
}

FlvFrame FlvFrameReader::read(uint8_t type, const uint8_t* body, size_t size) {
  const FlvFrame f = read_flv_frame(type, body, size, h265_codec_id_, nal_length_size_);
  // A record carries no picture, so the pictures after it are the first its size applies to.
  if (f.video && f.seq) {
    const int n = flv_record_nal_length_size(body, size, f.h265);
    // A record too short to name its size (0) keeps the size from before, starting at 4.
    if (n != 0) nal_length_size_ = n;
  }
  return f;
}

// ---------------------------------------------------------------- tags on the wire

void write_flv_be32(uint32_t value, char* out) {
  // Big-endian: the high byte goes first, e.g. 0x0000000D gives 00 00 00 0D.
  out[0] = static_cast<char>((value >> 24) & 0xFF);
  out[1] = static_cast<char>((value >> 16) & 0xFF);
  out[2] = static_cast<char>((value >> 8) & 0xFF);
  out[3] = static_cast<char>(value & 0xFF);
}

void write_flv_file_header(char flags, char* out) {
  static_assert(kFlvFileHeaderSize == sizeof(kFlvSignature) + 1 + 4 + kFlvPrevTagSizeBytes,
                "signature, flags, header size, first previous-tag size");
  for (size_t i = 0; i < sizeof(kFlvSignature); ++i) out[i] = kFlvSignature[i];
  out[4] = flags;
  // Bytes 5 to 8 give 9, the header's own length without the trailing previous-tag size.
  write_flv_be32(kFlvFileHeaderSize - kFlvPrevTagSizeBytes, out + 5);  // the header's own size
  write_flv_be32(0, out + 9);  // no tag came before the first
}

bool write_flv_tag_header(uint8_t type, size_t body_size, uint32_t timestamp, char* out) {
  // The check comes before any write, so out is left as it was when false is returned.
  if (body_size > kFlvMaxTagBody) return false;
  const uint32_t ts = type == flv_tag::kScript ? 0 : timestamp;
  out[0] = static_cast<char>(type);
  out[1] = static_cast<char>((body_size >> 16) & 0xFF);
  out[2] = static_cast<char>((body_size >> 8) & 0xFF);
  out[3] = static_cast<char>(body_size & 0xFF);
  // The low 24 bits first, the high byte after them (the "timestamp extended" field).
  out[4] = static_cast<char>((ts >> 16) & 0xFF);
  out[5] = static_cast<char>((ts >> 8) & 0xFF);
  out[6] = static_cast<char>(ts & 0xFF);
  out[7] = static_cast<char>((ts >> 24) & 0xFF);
  out[8] = out[9] = out[10] = 0;  // stream id, always 0
  return true;
}

void write_flv_prev_tag_size(size_t body_size, char* out) {
  // Header plus body: a 100-byte body gives 111.
  write_flv_be32(static_cast<uint32_t>(body_size + kFlvTagHeaderSize), out);
}

FlvTagRead read_flv_tag(const uint8_t* data, size_t len, FlvTag& tag) {
  // Cleared first, so every failing return leaves the tag empty.
  tag = FlvTag();
  if (data == nullptr || len < kFlvTagHeaderSize) return FlvTagRead::kTruncated;
  // The top bits of the type byte are reserved and the filter bit (encrypted tags): neither is
  // anything a live stream may carry.
  const uint8_t type = data[0];
  if (type != flv_tag::kAudio && type != flv_tag::kVideo && type != flv_tag::kScript)
    return FlvTagRead::kBadType;
  const size_t size = (size_t(data[1]) << 16) | (size_t(data[2]) << 8) | data[3];
  // Compared against len minus the header (len is at least 11 here) so that header plus size
  // cannot overflow.
  if (size > len - kFlvTagHeaderSize) return FlvTagRead::kPastEnd;
  const size_t end = kFlvTagHeaderSize + size;
  // Here end is at most len, so the subtraction cannot wrap.
  if (len - end < kFlvPrevTagSizeBytes) return FlvTagRead::kTruncated;
  const uint32_t prev = (uint32_t(data[end]) << 24) | (uint32_t(data[end + 1]) << 16) |
                        (uint32_t(data[end + 2]) << 8) | data[end + 3];
  // The trailing size must equal header plus body, e.g. 111 for a 100-byte body.
  if (prev != end) return FlvTagRead::kBadPrevSize;
  tag.type = type;
  // The extension byte at index 7 becomes bits 31 to 24, above the 24 bits at indexes 4 to 6.
  tag.timestamp =
      (uint32_t(data[7]) << 24) | (uint32_t(data[4]) << 16) | (uint32_t(data[5]) << 8) | data[6];
  tag.body = data + kFlvTagHeaderSize;
  tag.size = size;
  // Header, body and the four size bytes: the offset where the next tag begins.
  tag.whole = end + kFlvPrevTagSizeBytes;
  return FlvTagRead::kOk;
}
