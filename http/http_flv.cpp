#include "http/http_flv.h"

#include <cstring>

#include "http/websocket_frame.h"

namespace {

constexpr uint8_t kTagAudio = 8;
constexpr uint8_t kTagVideo = 9;
constexpr uint8_t kTagScript = 18;

const char kFileHeader[CHttpFlv::kFileHeaderSize] = {
    'F',  'L',  'V',  0x01,
    0x05,  // audio and video present: players then wait for both, whatever the stream carries
    0x00, 0x00, 0x00, 0x09,  // header size
    0x00, 0x00, 0x00, 0x00,  // previous tag size of the (absent) tag before the first
};

void fill_header(char* h, uint8_t type, size_t size, uint64_t timestamp) {
  const uint32_t ts = static_cast<uint32_t>(timestamp);
  h[0] = static_cast<char>(type);
  h[1] = static_cast<char>((size >> 16) & 0xFF);
  h[2] = static_cast<char>((size >> 8) & 0xFF);
  h[3] = static_cast<char>(size & 0xFF);
  // The low 24 bits first, the high byte after them (the FLV "timestamp extended" field).
  h[4] = static_cast<char>((ts >> 16) & 0xFF);
  h[5] = static_cast<char>((ts >> 8) & 0xFF);
  h[6] = static_cast<char>(ts & 0xFF);
  h[7] = static_cast<char>((ts >> 24) & 0xFF);
  h[8] = h[9] = h[10] = 0;  // stream id
}

// What goes in front of a unit of len bytes, and behind it.
void frame_head(FlvFraming framing, size_t len, std::string& out) {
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
  bool frame(uint8_t type, uint64_t timestamp, size_t body_len, uint8_t* head, size_t& head_len,
             uint8_t* tail, size_t& tail_len) const override {
    if (body_len > CHttpFlv::kMaxTagBody) return false;
    const uint8_t tag = (type == kTagAudio || type == kTagVideo) ? type : kTagScript;
    std::string h;
    frame_head(framing_, CHttpFlv::kTagHeaderSize + body_len + CHttpFlv::kPrevSizeBytes, h);
    char tag_header[CHttpFlv::kTagHeaderSize];
    fill_header(tag_header, tag, body_len, tag == kTagScript ? 0 : timestamp);
    h.append(tag_header, sizeof(tag_header));
    if (h.size() > kMaxHead) return false;
    std::memcpy(head, h.data(), h.size());
    head_len = h.size();
    const uint32_t prev = static_cast<uint32_t>(body_len + CHttpFlv::kTagHeaderSize);
    tail[0] = static_cast<uint8_t>(prev >> 24);
    tail[1] = static_cast<uint8_t>(prev >> 16);
    tail[2] = static_cast<uint8_t>(prev >> 8);
    tail[3] = static_cast<uint8_t>(prev);
    tail_len = CHttpFlv::kPrevSizeBytes;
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
  out.append(kFileHeader, kFileHeaderSize);
  return 0;
}

int CHttpFlv::write_pts_to_cache(uint32_t value, char* out) {
  out[0] = static_cast<char>((value >> 24) & 0xFF);
  out[1] = static_cast<char>((value >> 16) & 0xFF);
  out[2] = static_cast<char>((value >> 8) & 0xFF);
  out[3] = static_cast<char>(value & 0xFF);
  return 0;
}

int CHttpFlv::write_metadata_to_cache(char, const char*, int size, char* header) {
  if (size < 0 || static_cast<size_t>(size) > kMaxTagBody) return -1;
  fill_header(header, kTagScript, static_cast<size_t>(size), 0);
  return 0;
}

int CHttpFlv::write_audio_to_cache(uint64_t timestamp, const char*, int size, char* header) {
  if (size < 0 || static_cast<size_t>(size) > kMaxTagBody) return -1;
  fill_header(header, kTagAudio, static_cast<size_t>(size), timestamp);
  return 0;
}

int CHttpFlv::write_video_to_cache(uint64_t timestamp, const char*, int size, char* header) {
  if (size < 0 || static_cast<size_t>(size) > kMaxTagBody) return -1;
  fill_header(header, kTagVideo, static_cast<size_t>(size), timestamp);
  return 0;
}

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
  if (size > kMaxTagBody) return -1;
  const size_t unit = kTagHeaderSize + size + kPrevSizeBytes;
  frame_head(framing, unit, out);
  fill_header(header_, type, size, type == kTagScript ? 0 : timestamp);
  // One reservation, so the body is copied once and the output never moves mid-unit.
  out.reserve(out.size() + size + kTagHeaderSize + kPrevSizeBytes + 2);
  write_tag(header_, kTagHeaderSize, data, static_cast<int>(size), out);
  frame_tail(framing, out);
  return 0;
}

int CHttpFlv::put_rtmp(FlvFraming framing, uint8_t type, const std::string& payload,
                       uint64_t timestamp, std::string& out) {
  const uint8_t tag = (type == kTagAudio || type == kTagVideo) ? type : kTagScript;
  return put_tag(framing, tag, timestamp, payload.data(), payload.size(), out);
}
