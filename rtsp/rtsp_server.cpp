/*
 * Counts each client address's accepted sessions against <rtsp maxclientsessions>, and finds a
 * session id's client address through the session that made it.
 */
#include "rtsp/rtsp_server.h"

#include "config/rtmp_config.h"

bool RTSPSessionTable::admits(uint32_t client) const {
  const auto held = per_client_.find(client);
  // A limit of 0 means no cap; an address with no entry holds none. With a limit of 4, an address
  // holding 3 is admitted and one holding 4 is not.
  return RTMPConfig::mRtspClientSessions == 0 || held == per_client_.end() ||
         held->second < RTMPConfig::mRtspClientSessions;
}

void RTSPSessionTable::accepted(RTSPSession* session, uint32_t client) {
  client_of_[session] = client;
  ++per_client_[client];
}

void RTSPSessionTable::del_session(RTSPSession* session, const std::string& id) {
  sessions_.erase(session);
  const auto named = by_id_.find(id);
  // The id entry goes only while it still names this session.
  if (named != by_id_.end() && named->second == session) by_id_.erase(named);
  const auto it = client_of_.find(session);
  if (it == client_of_.end()) return;
  const auto held = per_client_.find(it->second);
  // An address's entry is erased when its count reaches zero.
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
