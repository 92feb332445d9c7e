#include "net/socket_io.h"

#include "net/ssl_socket.h"

int send_all(Brennavoltique::CSSLSocket* ssl, st_netfd_t sock, const char* bytes, int n) {
  if (sock == nullptr || bytes == nullptr || n <= 0) return 0;
  if (ssl != nullptr) return ssl->bioWriteData(sock, n, bytes, true) == 0 ? n : 0;
  ssize_t w = st_write(sock, bytes, static_cast<size_t>(n), ST_UTIME_NO_TIMEOUT);
  return w == n ? n : 0;
}
