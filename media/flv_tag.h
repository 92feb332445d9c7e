#pragma once
// FLV tags, read and written here once: the file header, each tag's header and previous-tag size
// as HTTP-FLV and WebSocket-FLV viewers get them, and what a tag body says.
//
// What the server acts on in a publisher's audio or video message, read from its FLV tag body
// once, as the message enters the hub, and kept with the message (SharedBuffer::flv_facts): the
// codec, the key and sequence-header flags, the composition time, where the codec payload starts
// and how its NAL units are framed. Every output reads these facts instead of the bytes again.
// A codec over bytes only: no socket, no configuration read inside.
#include <cstddef>
#include <cstdint>

#include "media/codec_config.h"  // videoformat
#include "media/flv_codec_params.h"  // flv_tag::kAudio, kVideo, kScript

// Kept with every pooled message, so laid out small (16 bytes).
struct FlvFrame {
  int32_t composition = 0;  // NAL-unit pictures: presentation minus decode time, milliseconds
  uint32_t payload = 0;     // offset of the codec payload in the body; 0: the body has none
  uint8_t codec = 0;        // audio: sound format (10 AAC); video: codec id
  uint8_t frame_type = 0;   // video: 1 key, 2 inter, 5 command frame (no picture)
  uint8_t packet_type = 0;  // AAC: 0 config, 1 raw frame; H.264/H.265: 0 record, 1 NAL units,
                            // 2 end of sequence; 0xFF when the body is too short to hold it
  uint8_t framing = VIDEO_FORMAT_UNKNOWN;  // NAL-unit pictures: a videoformat
  // One bit each: 8 flags in a byte.
  bool read : 1;      // filled by the reader; false: a message nobody read yet
  bool audio : 1;     // an audio message (type 8)
  bool video : 1;     // a video message (type 9)
  bool avc : 1;       // video: H.264 or the configured H.265 id, whose body has the packet type
                      // and composition time in front of NAL units
  bool h265 : 1;      // video: the configured H.265 id
  bool seq : 1;       // an AudioSpecificConfig or a decoder configuration record
  bool key : 1;       // a video key frame (a video sequence header is one too)
  bool composed : 1;  // H.264/H.265 NAL units whose header holds the composition time

  FlvFrame()
      : read(false),
        audio(false),
        video(false),
        avc(false),
        h265(false),
        seq(false),
        key(false),
        composed(false) {}

  // A raw AAC frame with at least one byte of payload.
  bool aac_frame() const;
  // H.264/H.265 NAL units with at least one byte of payload.
  bool nal_picture() const;
  videoformat nal_framing() const { return static_cast<videoformat>(framing); }
};
static_assert(sizeof(FlvFrame) <= 16, "kept with every pooled message");

// The NAL length size (1 to 4) an H.264 avcC or H.265 hvcC record in a video sequence header's
// tag body announces; 0 when the body is too short to hold the field.
int flv_record_nal_length_size(const uint8_t* body, size_t size, bool h265);

// The facts of one message of RTMP type `type` (anything but audio 8 and video 9 gives a frame
// with neither flag set); a picture's framing is decided with NAL lengths of `nal_length_size`
// bytes.
FlvFrame read_flv_frame(uint8_t type, const uint8_t* body, size_t size, uint32_t h265_codec_id,
                        int nal_length_size);

// Reads the messages of one stream in order. The framing of a picture is decided with the NAL
// length size of the stream's newest decoder configuration record (4 until one came).
class FlvFrameReader {
 public:
  static constexpr int kDefaultNalLengthSize = 4;

  explicit FlvFrameReader(uint32_t h265_codec_id) : h265_codec_id_(h265_codec_id) {}
  FlvFrame read(uint8_t type, const uint8_t* body, size_t size);
  int nal_length_size() const { return nal_length_size_; }

 private:
  uint32_t h265_codec_id_;  // the configured FLV codec id of H.265
  int nal_length_size_ = kDefaultNalLengthSize;
};

// ---------------------------------------------------------------- tags on the wire
// An FLV file, and an HTTP-FLV or WebSocket-FLV body, is a 13-byte file header (signature, flags,
// header size, the previous-tag size 0 of the absent tag before the first), then tags: an 11-byte
// header (type, 24-bit body size, 24-bit timestamp and its extension byte, 24-bit stream id 0),
// the body, and the previous-tag size (header plus body, 32 bits big-endian).
constexpr size_t kFlvFileHeaderSize = 13;
constexpr size_t kFlvTagHeaderSize = 11;
constexpr size_t kFlvPrevTagSizeBytes = 4;
// The body size field has 24 bits: a larger body cannot be a tag.
constexpr size_t kFlvMaxTagBody = 0xFFFFFF;
inline constexpr char kFlvSignature[4] = {'F', 'L', 'V', 0x01};

// The file header's flags byte for what a stream carries (4 audio, 1 video; 0 for neither).
constexpr char flv_header_flags(bool audio, bool video) {
  return static_cast<char>((audio ? 4 : 0) | (video ? 1 : 0));
}
// The tag type that carries a message of RTMP type `message_type`: audio and video keep theirs,
// anything else goes out as script data.
constexpr uint8_t flv_tag_type(uint8_t message_type) {
  return message_type == flv_tag::kAudio || message_type == flv_tag::kVideo ? message_type
                                                                      : flv_tag::kScript;
}

// The 13 bytes of the file header into out, announcing what `flags` says.
void write_flv_file_header(char flags, char* out);
// The 11 bytes of a tag header into out. Script data carries timestamp 0 whatever it is given:
// players take a non-zero time on onMetaData for a jump. False (out untouched) for a body too long
// for the size field.
bool write_flv_tag_header(uint8_t type, size_t body_size, uint32_t timestamp, char* out);
// The previous-tag size that follows a tag of `body_size` bytes into out[0..3].
void write_flv_prev_tag_size(size_t body_size, char* out);
// `value` as 32 bits big-endian into out[0..3].
void write_flv_be32(uint32_t value, char* out);

// One tag as read from the front of a file or body.
struct FlvTag {
  uint8_t type = 0;
  uint32_t timestamp = 0;  // the 24 low bits and the extension byte above them
  const uint8_t* body = nullptr;
  size_t size = 0;   // body bytes
  size_t whole = 0;  // header, body and previous-tag size: where the next tag begins
};
enum class FlvTagRead : uint8_t {
  kOk,
  kTruncated,    // fewer bytes than a tag header, or the tag's previous-tag size is missing
  kPastEnd,      // the body size runs past the bytes given
  kBadType,      // neither audio, video nor script data (or the filter bit set)
  kBadPrevSize,  // the previous-tag size disagrees with the tag
};
// Reads the tag at the front of data[0..len): header, body and its previous-tag size, each
// bounded by len before it is read.
FlvTagRead read_flv_tag(const uint8_t* data, size_t len, FlvTag& tag);
