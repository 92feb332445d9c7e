#include "net/st_tcp_server.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

#include "net/local_address.h"
#include "net/net_result.h"
#include "runtime/auto_lock.h"
#include "runtime/diag.h"
#include "config/rtmp_config.h"
#include "runtime/str_utils.h"

namespace {
// As long as the kernel allows (net.core.somaxconn): viewers arrive in bursts when a popular
// stream starts, and a full accept queue drops their SYNs, which they retry only after 1, 3, 7 s.
constexpr int kListenBacklog = SOMAXCONN;
// Pause after a failed accept that closing a client cannot answer (memory exhausted, or no spare
// descriptor to let go): an immediate retry would fail again and keep the only thread busy,
// starving every connection that could free a descriptor.
constexpr st_utime_t kAcceptRetryUs = 100 * 1000;
// Connections built before the listener lets the others run.
constexpr int kAcceptsPerTurn = 32;
// Poll step of stop() while the accept coroutine winds down.
constexpr st_utime_t kStopPollUs = 20;

// Small replies and frames go out at once rather than waiting for the peer's acknowledgement.
void set_nodelay(st_netfd_t sock) {
  const int on = 1;
  setsockopt(st_netfd_fileno(sock), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

// Fixes the kernel send buffer of an accepted connection at StTcpServer::kSendBufferBytes.
void limit_send_buffer(st_netfd_t sock) {
  const int bytes = StTcpServer::kSendBufferBytes;
  // A refusal only leaves the kernel's default: nothing to tell the peer about.
  (void)setsockopt(st_netfd_fileno(sock), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes));
}

// The system's reason for the last failed call, as a log line ends it ("address already in use").
std::string reason(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// The descriptor a listener holds in reserve; -1 when none is left to take.
int open_spare() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }
}  // namespace

StTcpServer::StTcpServer(ListenerKind kind) : kind_(std::move(kind)), count_lock_(st_mutex_new()) {
  setName(kind_.name);
}

StTcpServer::~StTcpServer() {
  // A listener destroyed while its accept coroutine runs would leave that coroutine on freed
  // memory; the accept loop checks running_ before it builds anything, so no handler is made here.
  if (!exited_ || watch_started_) stop();
  if (spare_fd_ >= 0) ::close(spare_fd_);
  if (count_lock_ != nullptr) st_mutex_destroy(count_lock_);
}

std::string StTcpServer::start(const std::string& ip, uint16_t port) {
  if (!exited_) return name_ + " already started";
  bind_ip_ = ip;
  port_ = port;
  running_ = true;
  const char* name = name_.c_str();
  // What the operator needs when the listener cannot start: which one, where, and why.
  const std::string where = name_ + " cannot listen on " +
                            (ip.empty() ? std::string("0.0.0.0") : ip) + ":" +
                            std::to_string(port) + ": ";

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    const int err = errno;
    diag("1. %s create linux socket error.", name);
    return where + reason(err);
  }
  diag("1. %s create linux socket success. fd=%d", name, fd);

  int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) < 0) {
    const int err = errno;
    ::close(fd);
    diag("2. %s setsockopt reuse-addr error.", name);
    return where + reason(err);
  }
  diag("2. %s setsockopt reuse-addr success. fd=%d", name, fd);

  if (bind_addr(fd) < 0) {
    const int err = errno;
    ::close(fd);
    diag("3. %s bind socket error.", name);
    return where + reason(err);
  }
  diag("3. %s bind socket(port:%d) success. fd=%d", name, port, fd);

  if (::listen(fd, kListenBacklog) < 0) {
    const int err = errno;
    ::close(fd);
    diag("4. %s listen socket error.", name);
    return where + reason(err);
  }
  diag("4. %s listen socket success. fd=%d", name, fd);

  st_netfd_t nfd = st_netfd_open_socket(fd);
  if (nfd == nullptr) {
    ::close(fd);
    const int err = errno;
    diag("5. %s st_netfd_open_socket open socket failed.", name);
    return where + reason(err);
  }
  diag("5. %s st open socket success. fd=%d", name, fd);

  listen_sock_ = nfd;
  if (spare_fd_ < 0) spare_fd_ = open_spare();
  short_of_descriptors_ = false;
  closed_while_short_ = 0;
  exited_ = false;
  accept_thread_ = st_thread_create(st_server_proc, this, 0, 0);
  if (accept_thread_ == nullptr) {
    st_netfd_close(listen_sock_);
    listen_sock_ = nullptr;
    exited_ = true;
    return where + "no coroutine for its accept loop";
  }
  if (kind_.watch_period_ms > 0 && !watch_started_) {
    watch_.setSink(Brennavoltique::ITaskSink(this, watch_proc));
    watch_started_ = watch_.start() == 0;
  }
  return std::string();
}

std::string StTcpServer::stop() {
  // From here every close of a connection this listener took is the stop's doing, whoever
  // notices first: a player that leaves at the end of its body or stream, told by the stop,
  // was ended by it (a cause noted earlier stays).
  for (StHandler* h : live_) h->note_close("%s", kServerStopCause);
  if (watch_started_) {
    watch_.stop();
    // Readers that left their deadlines to the watch wait with timers of their own again.
    for (StHandler* h : live_) h->watch_deadline(st_utime(), 0);
  }
  watch_started_ = false;
  running_ = false;
  st_thread_t t = accept_thread_;
  accept_thread_ = nullptr;
  if (!exited_ && t != nullptr) {
    if (st_thread_self() == t) return std::string();  // the loop sees running_ and ends
    st_thread_interrupt(t);
  }
  while (!exited_) st_usleep(kStopPollUs);
  return std::string();
}

void StTcpServer::end_connections(bool sources_only) {
  // request_end suspends nothing, so the set cannot change under the loop.
  for (StHandler* h : live_)
    if (!sources_only || h->is_source()) h->request_end(kServerStopCause);
}

void StTcpServer::end_answers() {
  // end_answer only queues and wakes, so the set cannot change under the loop.
  for (StHandler* h : live_) h->end_answer();
}

size_t StTcpServer::source_count() const {
  size_t n = 0;
  for (StHandler* h : live_)
    if (h->is_source()) ++n;
  return n;
}

size_t StTcpServer::unsent_count() const {
  size_t n = 0;
  for (StHandler* h : live_)
    if (h->has_unsent()) ++n;
  return n;
}

int64_t StTcpServer::getSockCount() {
  CAutoLock lock(count_lock_);
  return count_;
}

void StTcpServer::remember(StHandler* handler) {
  live_.insert(handler);
  CAutoLock lock(count_lock_);
  ++count_;
}

void StTcpServer::decrease() {
  CAutoLock lock(count_lock_);
  --count_;
}

int StTcpServer::handleAccept(st_netfd_t sock, const sockaddr_in& peer, StHandler** handler) {
  if (RTMPConfig::mMaxMemory) return net_result::kNoMemory;
  StHandler* h = kind_.make ? kind_.make(sock, peer, *this) : nullptr;
  if (h == nullptr) return net_result::kNoMemory;
  *handler = h;
  return 0;
}

void StTcpServer::watch_round(st_utime_t now) {
  const st_utime_t period = watch_period_us();
  for (StHandler* h : live_) {
    h->watch_deadline(now, period);
    h->on_watch(now);
  }
  if (kind_.after_watch) kind_.after_watch();
}

int StTcpServer::watch_proc(long, void* self, std::function<int()>& running) {
  StTcpServer* server = static_cast<StTcpServer*>(self);
  while (running()) {
    sleep_ms(server->kind_.watch_period_ms);
    if (!running()) break;
    server->watch_round(st_utime());
  }
  return 0;
}

void StTcpServer::run_accept() {
  int accepted_this_turn = 0;
  while (running_) {
    sockaddr_in peer{};
    int len = sizeof(peer);
    st_netfd_t client =
        st_accept(listen_sock_, reinterpret_cast<sockaddr*>(&peer), &len, ST_UTIME_NO_TIMEOUT);
    if (client == nullptr) {
      const int err = errno;
      if (!running_ || err == EINTR || err == ECONNABORTED) continue;
      if ((err == EMFILE || err == ENFILE) && close_one_for_want_of_descriptors(err)) {
        // A flood met while short is closed a batch a turn, like one that is served.
        if (++accepted_this_turn >= kAcceptsPerTurn) {
          accepted_this_turn = 0;
          st_usleep(0);
        }
        continue;
      }
      st_usleep(kAcceptRetryUs);
      continue;
    }
    if (!running_) {
      st_netfd_close(client);
      break;
    }
    if (short_of_descriptors_) {
      short_of_descriptors_ = false;
      diag("%s accepts clients again: %llu closed for want of descriptors.", name_.c_str(),
           static_cast<unsigned long long>(closed_while_short_));
      closed_while_short_ = 0;
    }
    st_handle_client(this, client, peer);
    // A backlog of thousands taken in one go would build all of them (sessions, coroutine
    // stacks, TLS states) before any could run or be ended by a budget; one a turn would leave a
    // newcomer behind a flood's reconnects for seconds, since a sleeping coroutine waits for
    // the scheduler to run dry. A batch a turn keeps both bounded.
    if (++accepted_this_turn >= kAcceptsPerTurn) {
      accepted_this_turn = 0;
      st_usleep(0);
    }
  }
  diag("6. %s io completed.", name_.c_str());
  st_netfd_close(listen_sock_);
  listen_sock_ = nullptr;
  if (spare_fd_ >= 0) ::close(spare_fd_);
  spare_fd_ = -1;
  exited_ = true;
}

bool StTcpServer::close_one_for_want_of_descriptors(int err) {
  if (!short_of_descriptors_) {
    short_of_descriptors_ = true;
    diag("%s cannot accept clients: %s; each is closed until descriptors are free.", name_.c_str(),
         reason(err).c_str());
  }
  if (spare_fd_ < 0) spare_fd_ = open_spare();
  if (spare_fd_ < 0) return false;
  // Nothing suspends between giving the spare back and taking it again, so no coroutine of ours
  // can take the number meanwhile (another thread of the process may: then the accept fails
  // again and the spare is taken back when one is free).
  ::close(spare_fd_);
  const int fd = ::accept4(st_netfd_fileno(listen_sock_), nullptr, nullptr, SOCK_CLOEXEC);
  const int accept_err = errno;
  if (fd >= 0) {
    ::close(fd);
    ++closed_while_short_;
  }
  spare_fd_ = open_spare();
  // The queue emptied (the client gave up first) also leaves nothing waiting.
  return fd >= 0 || accept_err == EAGAIN || accept_err == EWOULDBLOCK || accept_err == ECONNABORTED;
}

void* st_server_proc(void* server) {
  static_cast<StTcpServer*>(server)->run_accept();
  return nullptr;
}

int st_handle_client(StTcpServer* server, st_netfd_t sock, const sockaddr_in& peer) {
  const std::string server_name = server->getName();
  const char* name = server_name.c_str();
  set_nodelay(sock);
  limit_send_buffer(sock);

  StHandler* handler = nullptr;
  server->handleAccept(sock, peer, &handler);
  if (handler == nullptr) {
    st_netfd_close(sock);
    diag("%s create handler(%p) accept failed", name, static_cast<void*>(sock));
    return -1;
  }
  handler->set_server(server);
  handler->set_host(Brennavoltique::addr_str(peer));

  st_thread_t send = st_thread_create(st_handler_send, handler, 1, kConnectionStackBytes);
  if (send == nullptr) {
    diag("%s create handler(%p) send thread failed", name, static_cast<void*>(handler));
    delete handler;
    st_netfd_close(sock);
    return -1;
  }
  handler->set_send_thread(send);

  st_thread_t recv = st_thread_create(st_handler_recv, handler, 0, kConnectionStackBytes);
  if (recv == nullptr) {
    diag("%s create handler(%p) recv thread failed", name, static_cast<void*>(handler));
    handler->close();
    delete handler;
    st_netfd_close(sock);
    return -1;
  }
  handler->set_recv_thread(recv);
  server->remember(handler);
  return 0;
}
