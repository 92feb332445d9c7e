#include "rtmp/rtmp_log_framing.h"

#include "rtmp/chunk_header.h"
#include "hub_ports/hub_ports.h"
#include "rtmp/rtmp_protocol.h"

namespace {

class RtmpLogFraming : public LogFraming {
 public:
  bool frame(uint8_t type, uint64_t timestamp, size_t body_len, uint8_t* head, size_t& head_len,
             uint8_t*, size_t& tail_len) const override {
    // A longer body would need continuation chunks between its pieces.
    if (body_len > kPlayerChunkSize) return false;
    const bool media = type == rtmp_msg::kAudio || type == rtmp_msg::kVideo;
    // Metadata goes where a player's own metadata goes, stamped 0 as there.
    const int cs = media ? rtmp_csid::kMediaShared : rtmp_csid::kStatus;
    const uint32_t ts = media ? static_cast<uint32_t>(timestamp) : 0;
    head_len = rtmp_write_chunk_header(head, 0, static_cast<uint32_t>(cs), ts,
                                       static_cast<uint32_t>(body_len), type, kRtmpMediaStream);
    tail_len = 0;
    return true;
  }
};

}  // namespace

const LogFraming& rtmp_log_framing() {
  static const RtmpLogFraming kFraming;
  return kFraming;
}
