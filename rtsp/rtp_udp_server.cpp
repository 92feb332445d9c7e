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
  parse_.put_data(reinterpret_cast<const uint8_t*>(ev.bytes), ev.length);
  return 0;
}
