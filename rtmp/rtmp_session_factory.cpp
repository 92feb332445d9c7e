// The one spot where the RTMP listener learns which class serves an accepted connection.
#include <new>

#include "rtmp/rtmp_server.h"
#include "rtmp/rtmp_session.h"

RTMPHandler* make_rtmp_session(st_netfd_t sock, StTcpServer* listener) {
  return new (std::nothrow) RTMPSession(sock, listener);
}
