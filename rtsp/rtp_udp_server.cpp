#include "rtsp/rtp_udp_server.h"

#include "runtime/auto_lock.h"

CRTPUdpServer::CRTPUdpServer() : mutex_(st_mutex_new()) { setName("rtp udp server"); }

CRTPUdpServer::~CRTPUdpServer() {
  // The receive coroutine must be gone before the parser and the lock it uses.
  if (is_started()) StUdpServer::stop();
  if (mutex_) st_mutex_destroy(mutex_);
}

int CRTPUdpServer::handleInput(Brennavoltique::_tagIOEvent& ev) {
  CAutoLock lock(mutex_);
  const uint64_t key = sender_key(ev.peer);
  auto bound = bound_.find(key);
  if (bound != bound_.end()) {
    if (bound->second.notify) bound->second.notify(ev, false);
    return 0;
  }
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->second && it->second(ev, true) == 0) {
      bound_[key] = rtp_notify_data1{it->first, it->second};
      return 0;
    }
  }
  parse_.put_data(reinterpret_cast<const uint8_t*>(ev.bytes), ev.length);
  return 0;
}

void CRTPUdpServer::unbind(int id) {
  for (auto it = bound_.begin(); it != bound_.end(); ++it) {
    if (it->second.id == id) {
      bound_.erase(it);
      return;
    }
  }
}

void CRTPUdpServer::add_notify(int id, const rtp_notify_data0& notify) {
  CAutoLock lock(mutex_);
  pending_[id] = notify;
  unbind(id);
}

void CRTPUdpServer::del_notify(int id) {
  CAutoLock lock(mutex_);
  pending_.erase(id);
  unbind(id);
}
