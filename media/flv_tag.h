#pragma once
// What the server acts on in a publisher's audio or video message, read from its FLV tag body
// once, as the message enters the hub, and kept with the message (SharedBuffer::flv_facts): the
// codec, the key and sequence-header flags, the composition time, where the codec payload starts
// and how its NAL units are framed. Every output reads these facts instead of the bytes again.
// A codec over bytes only: no socket, no configuration read inside.
#include <cstddef>
#include <cstdint>

#include "media/codec_config.h"  // videoformat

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
