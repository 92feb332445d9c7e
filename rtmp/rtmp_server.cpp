#include "rtmp/rtmp_server.h"

#include "net/local_address.h"
#include "net/net_result.h"
#include "rtmp/rtmp_handler.h"
#include "runtime/rtmp_config.h"

CRtmpServer::CRtmpServer() : factory_(make_rtmp_session) { setName("rtmp server"); }

CRtmpServer::~CRtmpServer() = default;

std::string CRtmpServer::start(const std::string& ip, uint16_t port) {
  return StTcpServer::start(ip, port);
}

std::string CRtmpServer::start(const std::string& ip, uint16_t port, unsigned) {
  return start(ip, port);
}

std::string CRtmpServer::stop() { return StTcpServer::stop(); }

int CRtmpServer::handleAccept(st_netfd_t sock, const sockaddr_in& peer, StHandler** handler) {
  // While buffers cannot grow, one more connection would only fail later and take memory with it.
  if (RTMPConfig::mMaxMemory) return net_result::kNoMemory;
  RTMPHandler* h = factory_ ? factory_(sock, this) : nullptr;
  if (h == nullptr) return net_result::kNoMemory;
  h->set_host(Brennavoltique::addr_str(peer));
  *handler = h;
  return 0;
}

int CRtmpServer::handlePrepare(void*) { return 0; }

int CRtmpServer::handleInput(Brennavoltique::_tagIOEvent& ev) {
  StHandler* h = reinterpret_cast<StHandler*>(ev.handler);
  return h != nullptr ? h->handleInput(ev) : -1;
}

int CRtmpServer::handleClose(Brennavoltique::_tagIOEvent& ev) {
  StHandler* h = reinterpret_cast<StHandler*>(ev.handler);
  if (h != nullptr) {
    h->close();
    delete h;
  }
  return 0;
}
