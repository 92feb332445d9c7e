#include "net/st_client.h"

#include <cerrno>
#include <cstring>

#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include "net/local_address.h"
#include "net/st_thread.h"
#include "net/net_result.h"
#include "net/st_handler.h"
#include "runtime/diag.h"
#include "net/name_resolver.h"

using Brennavoltique::CSSLSocket;
using namespace net_result;

namespace {
// Port of a target given without one: the RTMP default.
constexpr uint16_t kDefaultPort = 1935;
// One read of the receive coroutine, on its stack.
constexpr size_t kClientYieldBytes = 64 * 1024;
constexpr int kClientReadChunk = 10240;
// Poll step while a freshly created coroutine reaches its first statement.
constexpr st_utime_t kStartPollUs = 1000;
// What a connect gets at least after a lookup that took nearly all of its time-out: enough for a
// peer on this host or the local network to accept.
constexpr st_utime_t kMinConnectUs = 100 * 1000;
}  // namespace

STClient::STClient() : send_cond_(st_cond_new()) {}

STClient::~STClient() {
  // Owners disconnect first; doing the base part here too keeps a forgotten disconnect from
  // leaving coroutines that run on a freed object, or a socket open.
  if (send_thread_ != nullptr || recv_thread_ != nullptr) STClient::stopPollThread();
  if (sock_ != nullptr && send_thread_ == nullptr && recv_thread_ == nullptr) {
    st_netfd_close(sock_);
    sock_ = nullptr;
  }
  closeSSL();
  if (send_cond_ != nullptr) st_cond_destroy(send_cond_);
}

int STClient::connect(const std::string& address, int timeout_ms) {
  std::string host = address;
  uint16_t port = kDefaultPort;
  Brennavoltique::from_server(address, host, port);  // no colon: the whole text is the host
  host_ = host;
  peer_ = host + ":" + std::to_string(port);
  const st_utime_t timeout =
      static_cast<st_utime_t>(timeout_ms > 0 ? timeout_ms : kConnectTimeoutMs) * 1000ULL;
  // The name is looked up off the event thread, before a descriptor is held: a resolver that does
  // not answer costs this coroutine its wait and no one else anything. The caller's bound is for
  // reaching the peer however it is named, so the lookup spends from it.
  const st_utime_t began = st_utime();
  NameResolver& resolver = resolver_ != nullptr ? *resolver_ : NameResolver::shared();
  const NameResolver::Answer found = resolver.resolve(host, static_cast<int>(timeout / 1000));
  if (found.outcome != NameResolver::Outcome::Found) {
    diag("st-client(%p) cannot resolve %s: %s.", static_cast<void*>(this), host.c_str(),
         found.why.c_str());
    diag("st-client(%p) connect %s failed.", static_cast<void*>(this), address.c_str());
    return kConnectFailed;
  }
  st_netfd_t sock = nullptr;
  // Each address in turn, until one accepts, within the caller's one bound: a name with a node
  // down must still admit through the others. Each gets an even share of what is left, so one that
  // drops every packet costs its share and leaves the rest for the others, and one that refuses at
  // once leaves nearly all of it.
  const size_t count = port == 0 ? 0 : found.addrs.size();
  bool an_address_failed = false;
  for (size_t i = 0; i < count; ++i) {
    const st_utime_t spent = st_utime() - began;
    const st_utime_t left = spent < timeout ? timeout - spent : 0;
    // The first gets a peer on this host or the local network's time to accept even after a
    // lookup that took nearly all of the bound; a later one only what is left.
    if (i > 0 && left == 0) break;
    const st_utime_t share = std::max(left / (count - i), i == 0 ? kMinConnectUs : st_utime_t{1});
    int rc = connect_one(address, host, found.addrs[i], port, share, sock);
    if (rc == kOk) break;
    if (rc != kConnectFailed) return rc;  // no socket: no other address would fare better
    if (errno == EINTR) break;            // the owner's stop, not the address's fault
    resolver.failed(host, found.addrs[i]);
    an_address_failed = true;
  }
  if (sock == nullptr) {
    // None of the addresses the name had leads anywhere now: the service may have moved, and the
    // next client must not wait for the kept answer's lifetime to find it.
    if (an_address_failed) resolver.forget(host);
    diag("st-client(%p) connect %s failed.", static_cast<void*>(this), address.c_str());
    return kConnectFailed;
  }
  // Relayed control messages are small; do not let them wait for the next segment.
  int on = 1;
  setsockopt(st_netfd_fileno(sock), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));

  if (sock_ != nullptr && send_thread_ == nullptr && recv_thread_ == nullptr) st_netfd_close(sock_);
  sock_ = sock;
  if (ssl_) {
    // A channel of an earlier connection is bound to its old socket: start afresh.
    closeSSL();
    handshake_timeout_ = timeout;
    if (openSSL() != 0) {
      diag("st-client(%p) open ssl failed.", static_cast<void*>(this));
      return kConnectFailed;
    }
  }
  return kOk;
}

int STClient::connect_one(const std::string& address, const std::string& host, uint32_t ip,
                          uint16_t port, st_utime_t timeout, st_netfd_t& sock) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    diag("st-client(%p) create socket error.", static_cast<void*>(this));
    return kOpenSock;
  }
  st_netfd_t nfd = st_netfd_open_socket(fd);
  if (nfd == nullptr) {
    ::close(fd);
    diag("st-client(%p) open socket failed.", static_cast<void*>(this));
    return kNotAllowed;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = ip;
  if (st_connect(nfd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr), timeout) == 0) {
    sock = nfd;
    return kOk;
  }
  const int err = errno;
  st_netfd_close(nfd);
  // Which of a name's addresses failed, and how, is what tells a node that is down from a service
  // that moved; an address given as such says nothing more than the line that follows.
  if (err != EINTR && Brennavoltique::ip4_str(ip) != host) {
    const std::string why = err == ETIME
                                ? "no answer within " + std::to_string(timeout / 1000) + " ms"
                                : std::string(std::strerror(err));
    diag("st-client(%p) connect %s at %s failed: %s.", static_cast<void*>(this), address.c_str(),
         Brennavoltique::addr_str(addr).c_str(), why.c_str());
  }
  errno = err;
  return kConnectFailed;
}

int STClient::disconnect() {
  stopPollThread();
  if (sock_ != nullptr && send_thread_ == nullptr && recv_thread_ == nullptr) {
    st_netfd_close(sock_);
    sock_ = nullptr;
  }
  return 0;
}

int STClient::startPollThread() {
  stop_ = false;
  send_started_ = false;
  recv_started_ = false;
  send_thread_ = st_thread_create(client_send, this, 1, kConnectionStackBytes);
  if (send_thread_ == nullptr) {
    diag("st-client(%p) start send thread failed", static_cast<void*>(this));
    return kStartFailed;
  }
  while (!send_started_) st_usleep(kStartPollUs);
  recv_thread_ = st_thread_create(client_recv, this, 1, kConnectionStackBytes);
  if (recv_thread_ == nullptr) {
    disconnect();
    diag("st-client(%p) start recv thread failed", static_cast<void*>(this));
    return kStartFailed;
  }
  while (!recv_started_) st_usleep(kStartPollUs);
  return 0;
}

int STClient::stopPollThread() {
  // The flag before the wake-ups: an interrupt is used up by the first wait that sees it, and the
  // loops must find stop set whether they were waiting or busy.
  stop_ = true;
  st_thread_t self = st_thread_self();
  if (send_thread_ != nullptr && send_thread_ != self) {
    st_thread_t t = send_thread_;
    send_thread_ = nullptr;
    st_cond_signal(send_cond_);
    st_thread_interrupt(t);
    join_coroutine(t);
    diag("st-client(%p) stop send thread", static_cast<void*>(this));
  }
  if (recv_thread_ != nullptr && recv_thread_ != self) {
    st_thread_t t = recv_thread_;
    recv_thread_ = nullptr;
    st_thread_interrupt(t);
    join_coroutine(t);
    diag("st-client(%p) stop recv thread", static_cast<void*>(this));
  }
  // A coroutine cannot join itself: when called from one of ours, that one keeps its handle and
  // the owner's next stop joins it after it has ended.
  return 0;
}

int STClient::handleClose() { return 0; }

int STClient::handleOutput() { return 0; }

int STClient::handleInput(Brennavoltique::_tagIOEvent&) { return 0; }

int STClient::handleInput(const char* bytes, int length) {
  if (ssl_) {
    if (ssl_socket_ == nullptr || !ssl_socket_->hasSession()) return -1;
    int rc = ssl_socket_->bioHandleData(sock_, length, bytes, [this](int len, const char* data) {
      Brennavoltique::_tagIOEvent ev;
      ev.length = len;
      ev.bytes = data;
      return handleInput(ev);
    });
    return (rc == 0 || rc == kTlsWantWrite) ? rc : -1;
  }
  Brennavoltique::_tagIOEvent ev;
  ev.length = length;
  ev.bytes = bytes;
  handleInput(ev);
  return 0;
}

int STClient::send(const char* bytes, int length) {
  if (ssl_) {
    if (openSSL() != 0) return kConnectFailed;
    return ssl_socket_->bioWriteData(sock_, length, bytes, true);
  }
  if (sock_ == nullptr || bytes == nullptr || length <= 0) return kSendFailed;
  ssize_t n = st_write(sock_, bytes, static_cast<size_t>(length), ST_UTIME_NO_TIMEOUT);
  if (n == length) return kOk;
  return (n < 0 && errno == ETIME) ? kTimeOut : kSendFailed;
}

int STClient::recv(char* buf, int& length, int timeout_ms) {
  const st_utime_t timeout =
      timeout_ms < 0 ? ST_UTIME_NO_TIMEOUT : static_cast<st_utime_t>(timeout_ms) * 1000ULL;
  if (ssl_) {
    if (ssl_socket_ == nullptr || !ssl_socket_->hasSession()) return kRecvFailed;
    return ssl_socket_->bioReadSome(sock_, length, buf, timeout);
  }
  if (sock_ == nullptr || buf == nullptr || length <= 0) return kRecvFailed;
  ssize_t n = st_read(sock_, buf, static_cast<size_t>(length), timeout);
  if (n > 0) {
    length = static_cast<int>(n);
    return kOk;
  }
  return (n < 0 && errno == ETIME) ? kTimeOut : kRecvFailed;
}

int STClient::openSSL() {
  if (ssl_socket_ != nullptr) return 0;
  ssl_socket_ = new (std::nothrow) CSSLSocket();
  if (ssl_socket_ == nullptr) return kNoMemory;
  ssl_socket_->setPeer(peer_);
  int rc = ssl_socket_->bindClient(true, sock_, host_);
  if (rc != 0) return rc;
  return ssl_socket_->bindConnect(true, sock_, handshake_timeout_);
}

int STClient::closeSSL() {
  if (ssl_socket_ != nullptr) {
    ssl_socket_->close();
    delete ssl_socket_;
    ssl_socket_ = nullptr;
  }
  return 0;
}

int STClient::flush_send() {
  flush_pending_ = true;
  if (send_cond_ != nullptr) st_cond_signal(send_cond_);
  return 1;
}

bool STClient::wait_send() {
  if (stop_) return false;
  if (!flush_pending_) {
    st_cond_wait(send_cond_);
    if (stop_) return false;
  }
  flush_pending_ = false;
  return true;
}

void STClient::thread_send() {
  send_started_ = true;
  handleOutput();
  handleClose();
}

void STClient::thread_recv() {
  recv_started_ = true;
  char buf[kClientReadChunk];
  size_t since_yield = 0;
  while (!stop_) {
    ssize_t n = st_read(sock_, buf, sizeof(buf), ST_UTIME_NO_TIMEOUT);
    if (n > 0 && !stop_) {
      handleInput(buf, static_cast<int>(n));
      // A peer that keeps the socket full must not keep every other coroutine waiting:
      // after a bounded amount of input the scheduler gets its turn.
      since_yield += static_cast<size_t>(n);
      if (since_yield >= kClientYieldBytes) {
        since_yield = 0;
        st_usleep(0);
      }
      continue;
    }
    if (n <= 0) diag("st-client(%p) error exit(%d)", static_cast<void*>(this), n < 0 ? errno : 0);
    if (n == 0)
      close_cause_.note("peer left");
    else if (n < 0 && errno == ECONNRESET)
      close_cause_.note("peer reset");
    else if (n < 0 && !(stop_ && errno == EINTR))
      close_cause_.note("read failed(%s)", strerror(errno));
    break;
  }
  handleClose();
}

void* client_send(void* client) {
  static_cast<STClient*>(client)->thread_send();
  return nullptr;
}

void* client_recv(void* client) {
  static_cast<STClient*>(client)->thread_recv();
  return nullptr;
}
