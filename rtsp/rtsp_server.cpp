#include "rtsp/rtsp_server.h"

#include <new>

#include "rtsp/rtsp_session.h"
#include "runtime/rtmp_config.h"

RTSPSession* RTSPSessionTable::accept(st_netfd_t sock, const sockaddr_in& peer) {
  const uint32_t client = peer.sin_addr.s_addr;
  const auto held = per_client_.find(client);
  if (RTMPConfig::mRtspClientSessions != 0 && held != per_client_.end() &&
      held->second >= RTMPConfig::mRtspClientSessions)
    return nullptr;
  RTSPSession* s = new (std::nothrow) RTSPSession(sock, this);
  if (s == nullptr) return nullptr;
  client_of_[s] = client;
  ++per_client_[client];
  return s;
}

void RTSPSessionTable::del_session(RTSPSession* session, const std::string& id) {
  sessions_.erase(session);
  const auto named = by_id_.find(id);
  if (named != by_id_.end() && named->second == session) by_id_.erase(named);
  const auto it = client_of_.find(session);
  if (it == client_of_.end()) return;
  const auto held = per_client_.find(it->second);
  if (held != per_client_.end() && --held->second == 0) per_client_.erase(held);
  client_of_.erase(it);
}

bool RTSPSessionTable::session_owner(const std::string& id, uint32_t& client) const {
  const auto s = by_id_.find(id);
  if (s == by_id_.end()) return false;
  const auto c = client_of_.find(s->second);
  if (c == client_of_.end()) return false;
  client = c->second;
  return true;
}

int RTSPSessionTable::check_timeouts(uint64_t now_ms, uint64_t role_ms, uint64_t idle_ms) {
  // Shutting a socket down only wakes its receive coroutine; nothing is deleted during the walk.
  int count = 0;
  for (RTSPSession* s : sessions_)
    if (s->check_timeouts(now_ms, role_ms, idle_ms)) ++count;
  return count;
}

ListenerKind rtsp_listener_kind(RTSPSessionTable& sessions) {
  ListenerKind kind;
  kind.name = "rtsp server";
  kind.make = [&sessions](st_netfd_t sock, const sockaddr_in& peer, StTcpServer&) -> StHandler* {
    return sessions.accept(sock, peer);
  };
  return kind;
}
