#pragma once
// The per-session FLV writer of live play over HTTP: the 13-byte file header and one FLV tag per
// message, each framed as the connection carries it (an HTTP chunk, a WebSocket binary frame, or
// raw bytes for an HTTP/1.0 client, whose body ends when the connection does). Bytes in, bytes
// appended to the caller's output: no socket, no lock, no state.
//
// Media does not pass through here per viewer: every live viewer reads a stream's frames from the
// stream's shared log, framed once per kind of connection by flv_log_framing, the bodies straight
// from the publisher's buffer. put_rtmp writes the same tag as whole bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "hub/viewer_log.h"
#include "media/flv_tag.h"

// How each FLV unit (the file header, or one whole tag) is framed on the connection.
enum class FlvFraming : uint8_t {
  kChunked,    // one HTTP chunk per unit
  kWebSocket,  // one unmasked binary frame per unit
  kRaw,        // no framing: an HTTP/1.0 body delimited by the connection's close
};

// A stream's tags as a connection of `framing` carries them, for the stream's shared log: frame
// head and tag header before each body, previous-tag size and frame tail after it, built once per
// message for every viewer of that framing.
const LogFraming& flv_log_framing(FlvFraming framing);

class CHttpFlv {
 public:
  static constexpr size_t kTagHeaderSize = kFlvTagHeaderSize;
  static constexpr size_t kPrevSizeBytes = kFlvPrevTagSizeBytes;
  static constexpr size_t kFileHeaderSize = kFlvFileHeaderSize;
  static constexpr size_t kMaxTagBody = kFlvMaxTagBody;

  CHttpFlv() = default;
  virtual ~CHttpFlv() = default;

  // ---- unframed pieces (each appends to out and returns 0)
  // The file signature, and the header's flags byte for what a stream carries (4 audio, 1 video;
  // 0 when it carries neither).
  static constexpr const char* kSignature = kFlvSignature;
  static char header_flags(bool audio, bool video) { return flv_header_flags(audio, video); }
  virtual int write_header(std::string& out);
  virtual int write_metadata(char type, const char* data, int size, std::string& out);
  virtual int write_audio(uint64_t timestamp, const char* data, int size, std::string& out);
  virtual int write_video(uint64_t timestamp, const char* data, int size, std::string& out);
  // value as 32 bits big-endian into out[0..3].
  virtual int write_pts_to_cache(uint32_t value, char* out);
  // The 11 tag-header bytes of a message into header. Script data always carries timestamp 0.
  virtual int write_metadata_to_cache(char type, const char* data, int size, char* header);
  virtual int write_audio_to_cache(uint64_t timestamp, const char* data, int size, char* header);
  virtual int write_video_to_cache(uint64_t timestamp, const char* data, int size, char* header);
  // header, data, then the previous-tag size (size + header_size).
  virtual int write_tag(const char* header, int header_size, const char* data, int size,
                        std::string& out);

  // ---- framed units
  // The file header as one unit. 0.
  int put_hdr(FlvFraming framing, std::string& out);
  // 8 audio, 9 video with the timestamp; any other type a script data tag (timestamp 0). 0, or -1
  // for a body too long for a tag.
  int put_rtmp(FlvFraming framing, uint8_t type, const std::string& payload, uint64_t timestamp,
               std::string& out);
  // What ends the body when the server ends it (an orderly stop): the last chunk, or a closing
  // frame that says the server is going away; nothing for a raw body, which the close ends. 0.
  int put_end(FlvFraming framing, std::string& out);

 private:
  // One tag unit: frame head, tag header, body, previous-tag size, frame tail.
  int put_tag(FlvFraming framing, uint8_t type, uint64_t timestamp, const char* data, size_t size,
              std::string& out);

  char header_[kTagHeaderSize] = {};  // the header of the tag being written
};
