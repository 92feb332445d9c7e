#pragma once
// The RTSP listener's bookkeeping: the live sessions (RTSPSessionTable), which the RTSP manager's
// watchdog walks to apply the time-outs, the client address each was accepted from (one address
// holds at most <rtsp maxclientsessions> connections), and whose a session id is. It knows the
// sessions only as entries: the listener's row that makes them, and the walk, are the session's
// own (rtsp/rtsp_session.h).
#include <netinet/in.h>
#include <st.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>


class RTSPSession;

class RTSPSessionTable {
 public:
  // Whether `client` (IPv4, network order) may open one more session: not when it holds
  // <rtsp maxclientsessions> already (one address may not hold every session, and with them
  // ports and memory, of the server).
  bool admits(uint32_t client) const;
  // An accepted session, counted against its client address.
  void accepted(RTSPSession* session, uint32_t client);

  // Sessions register while they live (constructor / destructor).
  void add_session(RTSPSession* session) { sessions_.insert(session); }
  // `id` is the session's id (empty before its first SETUP).
  void del_session(RTSPSession* session, const std::string& id);
  // A session's id, made by its first SETUP: held until the connection ends.
  void add_session_id(RTSPSession* session, const std::string& id) { by_id_[id] = session; }
  // The client address of the connection that holds `id`: false when none does.
  bool session_owner(const std::string& id, uint32_t& client) const;
  const std::unordered_set<RTSPSession*>& sessions() const { return sessions_; }

 private:
  std::unordered_set<RTSPSession*> sessions_;
  // The client address of each accepted session, and how many each address holds.
  std::unordered_map<RTSPSession*, uint32_t> client_of_;
  std::unordered_map<uint32_t, size_t> per_client_;
  std::unordered_map<std::string, RTSPSession*> by_id_;
};

