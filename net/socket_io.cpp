#include "net/socket_io.h"

#include "net/ssl_socket.h"

int send_all(Brennavoltique::CSSLSocket* ssl, st_netfd_t sock, const char* bytes, int n) {
  if (sock == nullptr || bytes == nullptr || n <= 0) return 0;
  if (ssl != nullptr) return ssl->bioWriteData(sock, n, bytes, true) == 0 ? n : 0;
  ssize_t w = st_write(sock, bytes, static_cast<size_t>(n), ST_UTIME_NO_TIMEOUT);
  return w == n ? n : 0;
}

int recv_all(Brennavoltique::CSSLSocket* ssl, st_netfd_t sock, char* buf, int n) {
  if (sock == nullptr || buf == nullptr || n <= 0) return 0;
  if (ssl != nullptr) {
    int len = n;
    return (ssl->bioReadData(sock, len, buf) == 0 && len == n) ? n : 0;
  }
  ssize_t r = st_read_fully(sock, buf, static_cast<size_t>(n), ST_UTIME_NO_TIMEOUT);
  return r == n ? n : 0;
}
