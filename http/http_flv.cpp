/*
 * Turns FLV file headers and tags into bytes appended to a caller's string, framed per connection
 * kind by frame_head and frame_tail. put_hdr, put_tag and put_end produce whole units.
 * FlvLogFraming gives a shared log the head and tail around a body kept elsewhere. CHttpFlv's only
 * state is header_, filled before write_tag reads it.
 */
#include "http/http_flv.h"

#include <cstring>

#include "http/websocket_frame.h"
#include "media/flv_tag.h"

namespace {

// What goes in front of a unit of len bytes, and behind it.
void frame_head(FlvFraming framing, size_t len, std::string& out) {
  // For a chunk, the length in lower-case hex and CRLF, built backwards from the end of head: 300
  // bytes give "12c\r\n". Twenty bytes hold the 16 digits of any 64-bit length plus CRLF.
  switch (framing) {
    case FlvFraming::kChunked: {
      // Per tag and per viewer: hex digits by hand rather than through printf.
      static const char kHex[] = "0123456789abcdef";
      char head[20];
      size_t at = sizeof(head);
      head[--at] = '\n';
      head[--at] = '\r';
      do {
        head[--at] = kHex[len & 0xF];
        len >>= 4;
      } while (len != 0);
      out.append(head + at, sizeof(head) - at);
      break;
    }
    case FlvFraming::kWebSocket:
      WebSocketUtils::encode_head(WS_BINARY, true, len, out);
      break;
    case FlvFraming::kRaw:
      break;
  }
}

void frame_tail(FlvFraming framing, std::string& out) {
  if (framing == FlvFraming::kChunked) out.append("\r\n", 2);
}

class FlvLogFraming : public LogFraming {
 public:
  explicit FlvLogFraming(FlvFraming framing) : framing_(framing) {}
  // Head: the frame head for the whole unit (tag header, body, previous-tag size), then the tag
  // header. A 1000-byte body with its 11-byte header and 4-byte size gives the chunk head
  // "3f7\r\n". Tail: the previous-tag size, plus CRLF for a chunk.
  bool frame(uint8_t type, uint64_t timestamp, size_t body_len, uint8_t* head, size_t& head_len,
             uint8_t* tail, size_t& tail_len) const override {
    char tag_header[kFlvTagHeaderSize];
    // A tag header that cannot be written makes frame return false before head or tail is touched.
    if (!write_flv_tag_header(flv_tag_type(type), body_len, static_cast<uint32_t>(timestamp),
                              tag_header))
      return false;
    std::string h;
    frame_head(framing_, kFlvTagHeaderSize + body_len + kFlvPrevTagSizeBytes, h);
    h.append(tag_header, sizeof(tag_header));
    if (h.size() > kMaxHead) return false;
    std::memcpy(head, h.data(), h.size());
    head_len = h.size();
    write_flv_prev_tag_size(body_len, reinterpret_cast<char*>(tail));
    tail_len = kFlvPrevTagSizeBytes;
    // The chunk's closing CRLF rides in the tail, after the previous-tag size.
    if (framing_ == FlvFraming::kChunked) {
      tail[tail_len++] = '\r';
      tail[tail_len++] = '\n';
    }
    return true;
  }

 private:
  FlvFraming framing_;
};

}  // namespace

// One framing object per kind, built on first use and shared by every caller; any other value
// falls to kRaw.
const LogFraming& flv_log_framing(FlvFraming framing) {
  static const FlvLogFraming kChunked(FlvFraming::kChunked);
  static const FlvLogFraming kWebSocket(FlvFraming::kWebSocket);
  static const FlvLogFraming kRaw(FlvFraming::kRaw);
  switch (framing) {
    case FlvFraming::kChunked:
      return kChunked;
    case FlvFraming::kWebSocket:
      return kWebSocket;
    case FlvFraming::kRaw:
      break;
  }
  return kRaw;
}

int CHttpFlv::write_header(std::string& out) {
  // Audio and video announced: players then wait for both, whatever the stream carries (the
  // session narrows the flags once it knows the stream).
  char h[kFlvFileHeaderSize];
  write_flv_file_header(flv_header_flags(true, true), h);
  out.append(h, sizeof(h));
  return 0;
}

int CHttpFlv::write_pts_to_cache(uint32_t value, char* out) {
  write_flv_be32(value, out);
  return 0;
}

// Negative sizes are refused before the cast to size_t would turn them huge.
int CHttpFlv::write_metadata_to_cache(char, const char*, int size, char* header) {
  if (size < 0) return -1;
  return write_flv_tag_header(flv_tag::kScript, static_cast<size_t>(size), 0, header) ? 0 : -1;
}

int CHttpFlv::write_audio_to_cache(uint64_t timestamp, const char*, int size, char* header) {
  if (size < 0) return -1;
  return write_flv_tag_header(flv_tag::kAudio, static_cast<size_t>(size),
                              static_cast<uint32_t>(timestamp), header)
             ? 0
             : -1;
}

int CHttpFlv::write_video_to_cache(uint64_t timestamp, const char*, int size, char* header) {
  if (size < 0) return -1;
  return write_flv_tag_header(flv_tag::kVideo, static_cast<size_t>(size),
                              static_cast<uint32_t>(timestamp), header)
             ? 0
             : -1;
}

// The previous-tag size is header plus body: an 11-byte header and a 100-byte body give 111. An
// empty body writes the header and the size alone.
int CHttpFlv::write_tag(const char* header, int header_size, const char* data, int size,
                        std::string& out) {
  char prev[kPrevSizeBytes];
  write_pts_to_cache(static_cast<uint32_t>(size + header_size), prev);
  out.append(header, static_cast<size_t>(header_size));
  if (size > 0) out.append(data, static_cast<size_t>(size));
  out.append(prev, kPrevSizeBytes);
  return 0;
}

int CHttpFlv::write_metadata(char type, const char* data, int size, std::string& out) {
  // header_ carries the tag header from the first step to write_tag; on failure nothing is
  // appended to out.
  const int rc = write_metadata_to_cache(type, data, size, header_);
  return rc != 0 ? rc : write_tag(header_, kTagHeaderSize, data, size, out);
}

int CHttpFlv::write_audio(uint64_t timestamp, const char* data, int size, std::string& out) {
  const int rc = write_audio_to_cache(timestamp, data, size, header_);
  return rc != 0 ? rc : write_tag(header_, kTagHeaderSize, data, size, out);
}

int CHttpFlv::write_video(uint64_t timestamp, const char* data, int size, std::string& out) {
  const int rc = write_video_to_cache(timestamp, data, size, header_);
  return rc != 0 ? rc : write_tag(header_, kTagHeaderSize, data, size, out);
}

int CHttpFlv::put_hdr(FlvFraming framing, std::string& out) {
  // The 13-byte file header as one unit: a chunked connection gets "d\r\n", the header, then CRLF.
  frame_head(framing, kFileHeaderSize, out);
  write_header(out);
  frame_tail(framing, out);
  return 0;
}

int CHttpFlv::put_end(FlvFraming framing, std::string& out) {
  switch (framing) {
    case FlvFraming::kChunked:
      out += "0\r\n\r\n";
      break;
    case FlvFraming::kWebSocket:
      // 1001: the endpoint is going away.
      WebSocketUtils::encode_close(std::string("\x03\xe9", 2), out);
      break;
    case FlvFraming::kRaw:
      break;
  }
  return 0;
}

int CHttpFlv::put_tag(FlvFraming framing, uint8_t type, uint64_t timestamp, const char* data,
                      size_t size, std::string& out) {
  // The tag header is built first, so a refused body leaves out untouched; the 32-bit cast keeps
  // the timestamp's low bits.
  if (!write_flv_tag_header(type, size, static_cast<uint32_t>(timestamp), header_)) return -1;
  frame_head(framing, kTagHeaderSize + size + kPrevSizeBytes, out);
  // One reservation, so the body is copied once and the output never moves mid-unit.
  out.reserve(out.size() + size + kTagHeaderSize + kPrevSizeBytes + 2);
  write_tag(header_, kTagHeaderSize, data, static_cast<int>(size), out);
  frame_tail(framing, out);
  return 0;
}

int CHttpFlv::put_rtmp(FlvFraming framing, uint8_t type, const std::string& payload,
                       uint64_t timestamp, std::string& out) {
  return put_tag(framing, flv_tag_type(type), timestamp, payload.data(), payload.size(), out);
}
