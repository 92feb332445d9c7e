#include "rtsp/rtp_port_pair.h"

bool RtpSourceFilter::allow(uint32_t addr, uint16_t port) {
  if (count_ > 0 && addr != addr_) return false;
  addr_ = addr;
  for (size_t i = 0; i < count_; ++i)
    if (sources_[i].port == port) return true;  // a track sent from a port already known
  if (count_ == kMaxSources) return false;
  sources_[count_++] = Source{port, false, 0};
  return true;
}

bool RtpSourceFilter::allows(const sockaddr_in& from, const char* bytes, int length) {
  if (count_ == 0 || from.sin_addr.s_addr != addr_) return false;
  // The SSRC of an RTP packet: bytes 8 to 11. A shorter datagram is the parser's to refuse.
  const bool has_ssrc = lock_ssrc_ && length >= 12;
  uint32_t ssrc = 0;
  if (has_ssrc)
    for (int i = 8; i < 12; ++i) ssrc = (ssrc << 8) | static_cast<uint8_t>(bytes[i]);
  Source* open = nullptr;
  for (size_t i = 0; i < count_; ++i) {
    Source& s = sources_[i];
    if (s.port != from.sin_port) continue;
    if (!has_ssrc || (s.ssrc_known && s.ssrc == ssrc)) return true;
    if (!s.ssrc_known && open == nullptr) open = &s;
  }
  if (open == nullptr) return false;
  open->ssrc_known = true;
  open->ssrc = ssrc;
  return true;
}

int RtpSourceFilter::handleInput(Brennavoltique::_tagIOEvent& ev) {
  if (!allows(ev.peer, ev.bytes, ev.length)) {
    ++dropped_;
    if (others_) others_(ev.peer, ev.bytes, ev.length);
    return 0;
  }
  return CRTPUdpServer::handleInput(ev);
}

RtpPortPair::~RtpPortPair() { close(); }

bool RtpPortPair::open(const port_source& take, const port_sink& give, std::string& why) {
  if (port_ != 0) return true;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    const uint16_t port = take ? take() : 0;
    if (port == 0) {
      why = "no port";
      return false;
    }
    if (port == 0xFFFF) {  // no room for RTCP above it
      if (give) give(port);
      continue;
    }
    why = rtp_.start(std::string(), port);
    if (!why.empty()) {
      if (give) give(port);
      continue;
    }
    why = rtcp_.start(std::string(), static_cast<uint16_t>(port + 1));
    if (!why.empty()) {
      rtp_.stop();
      if (give) give(port);
      continue;
    }
    port_ = port;
    give_ = give;
    why.clear();
    return true;
  }
  why = "no free port pair after " + std::to_string(kMaxAttempts) + " attempts";
  return false;
}

void RtpPortPair::close() {
  if (port_ == 0) return;
  rtp_.stop();
  rtcp_.stop();
  allow_none();
  if (give_) give_(port_);
  port_ = 0;
}
