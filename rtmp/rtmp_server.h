#pragma once
// The RTMP listener ("rtmp server"): one RTMPSession per accepted connection, none while memory is
// short (RTMPConfig::mMaxMemory).
#include <netinet/in.h>
#include <st.h>

#include <cstdint>
#include <functional>
#include <string>

#include "net/st_tcp_server.h"

class RTMPHandler;
class CRtmpServer;

// Builds the connection object for an accepted socket. The listener uses make_rtmp_session unless a
// test installs its own handler with set_factory.
using rtmp_handler_factory = std::function<RTMPHandler*(st_netfd_t, CRtmpServer*)>;
// The session of an accepted RTMP connection (defined next to the session class).
RTMPHandler* make_rtmp_session(st_netfd_t sock, CRtmpServer* server);

class CRtmpServer : public StTcpServer {
 public:
  CRtmpServer();
  ~CRtmpServer() override;

  // Listens on `ip`:`port`; the third argument is not used. Empty text on success.
  std::string start(const std::string& ip, uint16_t port) override;
  std::string start(const std::string& ip, uint16_t port, unsigned unused);
  std::string stop() override;

  // 1005 and no handler while RTMPConfig::mMaxMemory is raised; otherwise 0 and a new session
  // whose host text is the peer address.
  int handleAccept(st_netfd_t sock, const sockaddr_in& peer, StHandler** handler) override;
  int handlePrepare(void* arg) override;
  int handleInput(Brennavoltique::_tagIOEvent& ev) override;
  int handleClose(Brennavoltique::_tagIOEvent& ev) override;

  void set_factory(const rtmp_handler_factory& factory) { factory_ = factory; }

 private:
  rtmp_handler_factory factory_;
};
