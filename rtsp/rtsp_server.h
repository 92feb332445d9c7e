#pragma once
// The RTSP listener ("rtsp server"): one RTSPSession per accepted connection, none when the peer's
// address holds <rtsp maxclientsessions> connections already. Its sessions are listed in an
// RTSPSessionTable, which the RTSP manager's watchdog walks to apply the time-outs and which
// tells whose a session id is.
#include <netinet/in.h>
#include <st.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "net/st_tcp_server.h"

class RTSPSession;

class RTSPSessionTable {
 public:
  // A new session for an accepted socket, listed with the peer's address; null when that address
  // holds <rtsp maxclientsessions> connections already (one address may not hold every session,
  // and with them ports and memory, of the server) or memory is short.
  RTSPSession* accept(st_netfd_t sock, const sockaddr_in& peer);

  // Sessions register while they live (constructor / destructor).
  void add_session(RTSPSession* session) { sessions_.insert(session); }
  // `id` is the session's id (empty before its first SETUP).
  void del_session(RTSPSession* session, const std::string& id);
  // A session's id, made by its first SETUP: held until the connection ends.
  void add_session_id(RTSPSession* session, const std::string& id) { by_id_[id] = session; }
  // The client address of the connection that holds `id`: false when none does.
  bool session_owner(const std::string& id, uint32_t& client) const;
  // Applies the time-outs to every live session; the number shut down.
  int check_timeouts(uint64_t now_ms, uint64_t role_ms, uint64_t idle_ms);

 private:
  std::unordered_set<RTSPSession*> sessions_;
  // The client address of each accepted session, and how many each address holds.
  std::unordered_map<RTSPSession*, uint32_t> client_of_;
  std::unordered_map<uint32_t, size_t> per_client_;
  std::unordered_map<std::string, RTSPSession*> by_id_;
};

// The listener's row: its name, and its sessions made and listed by `sessions`.
ListenerKind rtsp_listener_kind(RTSPSessionTable& sessions);
