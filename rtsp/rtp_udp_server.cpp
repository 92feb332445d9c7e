#include "rtsp/rtp_udp_server.h"

#include "runtime/auto_lock.h"

CRTPUdpServer::CRTPUdpServer() : m_mutex(st_mutex_new()) { setName("rtp udp server"); }

CRTPUdpServer::~CRTPUdpServer() {
  // The receive coroutine must be gone before the parser and the lock it uses.
  if (is_started()) StUdpServer::stop();
  if (m_mutex) st_mutex_destroy(m_mutex);
}

int CRTPUdpServer::handleInput(Brennavoltique::_tagIOEvent& ev) {
  CAutoLock lock(m_mutex);
  const uint64_t key = sender_key(ev.peer);
  auto bound = m_bound.find(key);
  if (bound != m_bound.end()) {
    if (bound->second.notify) bound->second.notify(ev, false);
    return 0;
  }
  for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
    if (it->second && it->second(ev, true) == 0) {
      m_bound[key] = rtp_notify_data1{it->first, it->second};
      return 0;
    }
  }
  m_parse.put_data(reinterpret_cast<const uint8_t*>(ev.bytes), ev.length);
  return 0;
}

void CRTPUdpServer::unbind(int id) {
  for (auto it = m_bound.begin(); it != m_bound.end(); ++it) {
    if (it->second.id == id) {
      m_bound.erase(it);
      return;
    }
  }
}

void CRTPUdpServer::add_notify(int id, const rtp_notify_data0& notify) {
  CAutoLock lock(m_mutex);
  m_pending[id] = notify;
  unbind(id);
}

void CRTPUdpServer::del_notify(int id) {
  CAutoLock lock(m_mutex);
  m_pending.erase(id);
  unbind(id);
}
