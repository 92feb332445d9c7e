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
  // One address may not hold every session (and with them ports and memory) of the server.
  const uint32_t client = peer.sin_addr.s_addr;
  const auto held = per_client_.find(client);
  if (RTMPConfig::mRtspClientSessions != 0 && held != per_client_.end() &&
      held->second >= RTMPConfig::mRtspClientSessions)
    return net_result::kNotAllowed;
  RTSPSession* s = new (std::nothrow) RTSPSession(sock, this);
  if (s == nullptr) return net_result::kNoMemory;
  s->set_host(Brennavoltique::addr_str(peer));
  client_of_[s] = client;
  ++per_client_[client];
  *handler = s;
  return 0;
}

void CRtspServer::del_session(RTSPSession* session, const std::string& id) {
  sessions_.erase(session);
  const auto named = by_id_.find(id);
  if (named != by_id_.end() && named->second == session) by_id_.erase(named);
  const auto it = client_of_.find(session);
  if (it == client_of_.end()) return;
  const auto held = per_client_.find(it->second);
  if (held != per_client_.end() && --held->second == 0) per_client_.erase(held);
  client_of_.erase(it);
}

bool CRtspServer::session_owner(const std::string& id, uint32_t& client) const {
  const auto s = by_id_.find(id);
  if (s == by_id_.end()) return false;
  const auto c = client_of_.find(s->second);
  if (c == client_of_.end()) return false;
  client = c->second;
  return true;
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
  for (RTSPSession* s : sessions_)
    if (s->check_timeouts(now_ms, role_ms, idle_ms)) ++count;
  return count;
}
