#include "rtsp/rtsp_server.h"

#include <new>
#include <vector>

#include "net/local_address.h"
#include "net/net_result.h"
#include "rtsp/rtsp_session.h"
#include "runtime/rtmp_config.h"

CRtspServer::CRtspServer() { setName("rtsp server"); }

CRtspServer::~CRtspServer() = default;

std::string CRtspServer::start(const std::string& ip, uint16_t port) {
  return StTcpServer::start(ip, port);
}

std::string CRtspServer::start(const std::string& ip, uint16_t port, unsigned) {
  return start(ip, port);
}

std::string CRtspServer::stop() { return StTcpServer::stop(); }

int CRtspServer::handleAccept(st_netfd_t sock, const sockaddr_in& peer, StHandler** handler) {
  // While buffers cannot grow, one more connection would only fail later and take memory with it.
  if (RTMPConfig::mMaxMemory) return net_result::kNoMemory;
  RTSPSession* s = new (std::nothrow) RTSPSession(sock, this);
  if (s == nullptr) return net_result::kNoMemory;
  s->set_host(Brennavoltique::addr_str(peer));
  *handler = s;
  return 0;
}

int CRtspServer::handlePrepare(void*) { return 0; }

int CRtspServer::handleInput(Brennavoltique::_tagIOEvent& ev) {
  StHandler* h = reinterpret_cast<StHandler*>(ev.handler);
  return h != nullptr ? h->handleInput(ev) : -1;
}

int CRtspServer::handleClose(Brennavoltique::_tagIOEvent& ev) {
  StHandler* h = reinterpret_cast<StHandler*>(ev.handler);
  if (h != nullptr) {
    h->close();
    delete h;
  }
  return 0;
}

int CRtspServer::check_timeouts(uint64_t now_ms, uint64_t role_ms, uint64_t idle_ms) {
  // Shutting a socket down only wakes its receive coroutine; nothing is deleted during the walk.
  int count = 0;
  for (RTSPSession* s : m_sessions)
    if (s->check_timeouts(now_ms, role_ms, idle_ms)) ++count;
  return count;
}
