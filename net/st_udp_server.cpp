#include "net/st_udp_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/diag.h"

namespace {
// Poll step of stop() while the receive coroutine winds down.
constexpr st_utime_t kReceiveStopPollUs = 20;
// Pause after a receive error other than an interrupt, so a socket in a persistent error state
// cannot keep the only thread busy.
constexpr st_utime_t kRecvErrorPauseUs = 10 * 1000;
}  // namespace

StUdpServer::StUdpServer() { name_ = "st udp server"; }

StUdpServer::~StUdpServer() {
  // Owners stop first; a forgotten stop must not leave the receive coroutine on freed memory.
  if (started_) StUdpServer::stop();
}

int StUdpServer::handleOutput(Brennavoltique::_tagIOEvent&) { return 0; }

std::string StUdpServer::start(const std::string& /*ip: every local address*/, uint16_t port) {
  if (started_) return name_ + " already started";
  port_ = port;
  const char* name = name_.c_str();

  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    diag("1. %s create linux socket error.", name);
    return name_ + " create socket failed";
  }
  // No SO_REUSEADDR: on a datagram socket it lets a second socket bind a port that is in use and
  // take its datagrams. A taken RTP port must fail here so that the caller tries the next one.
  if (bind_addr(fd) < 0) {
    ::close(fd);
    diag("3. %s bind socket error.", name);
    return name_ + " bind port " + std::to_string(port) + " failed";
  }
  st_netfd_t nfd = st_netfd_open_socket(fd);
  if (nfd == nullptr) {
    ::close(fd);
    diag("4. %s st_netfd_open_socket open socket failed.", name);
    return name_ + " st_netfd_open_socket failed";
  }
  sock_ = nfd;
  running_ = true;
  exited_ = false;
  recv_thread_ = st_thread_create(st_udp_proc, this, 0, 0);
  if (recv_thread_ == nullptr) {
    st_netfd_close(sock_);
    sock_ = nullptr;
    exited_ = true;
    return name_ + " create receive coroutine failed";
  }
  started_ = true;
  return std::string();
}

std::string StUdpServer::stop() {
  if (!started_) return std::string();
  running_ = false;
  st_thread_t t = recv_thread_;
  recv_thread_ = nullptr;
  if (!exited_ && t != nullptr) {
    if (st_thread_self() == t) {  // stopped from its own handleInput: the loop ends next
      started_ = false;
      return std::string();
    }
    st_thread_interrupt(t);
  }
  while (!exited_) st_usleep(kReceiveStopPollUs);
  started_ = false;
  return std::string();
}

int StUdpServer::send_to(const char* bytes, int length, const sockaddr_in& addr, int) {
  if (sock_ == nullptr || bytes == nullptr || length < 0) return 0;
  st_sendto(sock_, bytes, length, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr),
            ST_UTIME_NO_TIMEOUT);
  return 0;
}

unsigned StUdpServer::send_batch(mmsghdr* msgs, unsigned count, int& error) {
  error = 0;
  if (sock_ == nullptr) return 0;
  const int fd = st_netfd_fileno(sock_);
  unsigned done = 0;
  bool waited = false;
  while (done < count) {
    const int n = ::sendmmsg(fd, msgs + done, count - done, MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<unsigned>(n);
      waited = false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The socket buffer is full: wait once for room, then drop the rest.
      if (waited || st_netfd_poll(sock_, POLLOUT, kBatchWaitUs) != 0) break;
      waited = true;
      continue;
    }
    error = n < 0 ? errno : EIO;
    break;
  }
  return done;
}

void StUdpServer::run_recv() {
  char buf[kUdpMaxDatagram];
  while (running_) {
    sockaddr_in from{};
    int len = sizeof(from);
    int n = st_recvfrom(sock_, buf, sizeof(buf), reinterpret_cast<sockaddr*>(&from), &len,
                        ST_UTIME_NO_TIMEOUT);
    if (!running_) break;
    if (n < 0) {
      // Only stop ends the loop: a transient error (memory pressure, a stray interrupt)
      // must not silence an RTP port for the rest of the stream.
      if (errno != EINTR) st_usleep(kRecvErrorPauseUs);
      continue;
    }
    if (n == 0) continue;  // an empty datagram carries nothing to hand on
    Brennavoltique::_tagIOEvent ev;
    ev.kind = 0;
    ev.peer = from;
    ev.length = n;
    ev.bytes = buf;
    handleInput(ev);
  }
  st_netfd_close(sock_);
  sock_ = nullptr;
  exited_ = true;
}

void* st_udp_proc(void* server) {
  static_cast<StUdpServer*>(server)->run_recv();
  return nullptr;
}
