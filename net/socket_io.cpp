/*
 * Writes a whole buffer to a coroutine socket, plainly or through the TLS session, and asks the
 * kernel whether the socket's send queue still holds bytes.
 */
#include "net/socket_io.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "net/ssl_socket.h"

int send_all(Brennavoltique::CSSLSocket* ssl, st_netfd_t sock, const char* bytes, int n) {
  if (sock == nullptr || bytes == nullptr || n <= 0) return 0;
  // bioWriteData returns kOk (0) once its records are flushed, so that success is mapped to n.
  if (ssl != nullptr) return ssl->bioWriteData(sock, n, bytes, true) == 0 ? n : 0;
  ssize_t w = st_write(sock, bytes, static_cast<size_t>(n), ST_UTIME_NO_TIMEOUT);
  // A short write counts as a failure.
  return w == n ? n : 0;
}

bool unacknowledged_output(st_netfd_t sock) {
  if (sock == nullptr) return false;
  const int fd = st_netfd_fileno(sock);
  tcp_info info{};
  socklen_t len = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || info.tcpi_state == TCP_CLOSE)
    return false;
  int bytes = 0;
  // SIOCOUTQ counts the bytes in the send queue that the peer has not acknowledged, whether they
  // were sent yet or not.
  return ioctl(fd, SIOCOUTQ, &bytes) == 0 && bytes > 0;
}
