#pragma once
// The UDP port pair of one RTSP stream: RTP on an even port from the server's pool, RTCP on the
// next one. Both receivers take datagrams only from the address the hub allows (the publisher's,
// when it sends RTP over UDP); anything else is dropped before it reaches a parser or a queue, so
// nobody else can inject media into a stream or fill its queues. The RTP socket is also the one
// the stream's media goes out from to UDP players.
#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <string>

#include "rtsp/rtp_udp_server.h"

// A receiver that passes on only datagrams from one IPv4 address; none until told.
class RtpSourceFilter : public CRTPUdpServer {
 public:
  // Address in network order.
  void allow_only(uint32_t addr) {
    m_allowed = true;
    m_addr = addr;
  }
  void allow_none() { m_allowed = false; }
  bool allows(const sockaddr_in& from) const { return m_allowed && from.sin_addr.s_addr == m_addr; }
  uint64_t dropped() const { return m_dropped; }

  int handleInput(Brennavoltique::_tagIOEvent& ev) override;

 private:
  bool m_allowed = false;
  uint32_t m_addr = 0;
  uint64_t m_dropped = 0;
};

class RtpPortPair {
 public:
  // Attempts at binding a pair before giving up: ports held by other programs are skipped, but a
  // host that refuses every bind must not keep a SETUP busy for the whole pool.
  static constexpr int kMaxAttempts = 64;

  using port_source = std::function<uint16_t()>;
  using port_sink = std::function<void(uint16_t)>;

  RtpPortPair() = default;
  ~RtpPortPair();
  RtpPortPair(const RtpPortPair&) = delete;
  RtpPortPair& operator=(const RtpPortPair&) = delete;

  // Takes ports from `take` until RTP binds on an even port P and RTCP on P + 1. A port whose
  // pair could not be bound goes back through `give` at once. False with `why` when the pool is
  // exhausted (`take` gives 0) or kMaxAttempts pairs failed; nothing stays bound then.
  bool open(const port_source& take, const port_sink& give, std::string& why);
  // Stops both receivers and gives the port back; harmless when not open.
  void close();
  bool is_open() const { return m_port != 0; }
  uint16_t port() const { return m_port; }

  RtpSourceFilter& rtp() { return m_rtp; }
  RtpSourceFilter& rtcp() { return m_rtcp; }
  void allow_only(uint32_t addr) {
    m_rtp.allow_only(addr);
    m_rtcp.allow_only(addr);
  }
  void allow_none() {
    m_rtp.allow_none();
    m_rtcp.allow_none();
  }

 private:
  RtpSourceFilter m_rtp;
  RtpSourceFilter m_rtcp;
  uint16_t m_port = 0;
  port_sink m_give;
};
