#include "rtsp/rtp_port_pair.h"

int RtpSourceFilter::handleInput(Brennavoltique::_tagIOEvent& ev) {
  if (!allows(ev.peer)) {
    ++m_dropped;
    return 0;
  }
  return CRTPUdpServer::handleInput(ev);
}

RtpPortPair::~RtpPortPair() { close(); }

bool RtpPortPair::open(const port_source& take, const port_sink& give, std::string& why) {
  if (m_port != 0) return true;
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
    why = m_rtp.start(std::string(), port);
    if (!why.empty()) {
      if (give) give(port);
      continue;
    }
    why = m_rtcp.start(std::string(), static_cast<uint16_t>(port + 1));
    if (!why.empty()) {
      m_rtp.stop();
      if (give) give(port);
      continue;
    }
    m_port = port;
    m_give = give;
    why.clear();
    return true;
  }
  why = "no free port pair after " + std::to_string(kMaxAttempts) + " attempts";
  return false;
}

void RtpPortPair::close() {
  if (m_port == 0) return;
  m_rtp.stop();
  m_rtcp.stop();
  allow_none();
  if (m_give) m_give(m_port);
  m_port = 0;
}
