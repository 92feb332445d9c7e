#include "unused/socket_read.h"

#include "net/ssl_socket.h"

int recv_all(Brennavoltique::CSSLSocket* ssl, st_netfd_t sock, char* buf, int n) {
  if (sock == nullptr || buf == nullptr || n <= 0) return 0;
  if (ssl == nullptr) {
    ssize_t r = st_read_fully(sock, buf, static_cast<size_t>(n), ST_UTIME_NO_TIMEOUT);
    return r == n ? n : 0;
  }
  // Record by record until all n are in; a short read is never reported as complete.
  int got = 0;
  while (got < n) {
    int len = n - got;
    if (ssl->bioReadSome(sock, len, buf + got, ST_UTIME_NO_TIMEOUT) != 0) return 0;
    got += len;
  }
  return n;
}
