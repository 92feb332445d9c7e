#pragma once
// Fixtures of the HTTP connection tests: the scheduler, a scripted HTTP service on a loopback port
// (answers each connection with given pieces and pauses), a connection object on one end of a
// socket pair with its two coroutines running, and a temporary media root.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <st.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "net/st_handler.h"
#include "config/rtmp_config.h"
#include "unit/temp_dir_test_util.h"
#include "unit/net/net_test_util.h"

namespace httptest {

// The scheduler, set up once per process as every unit test sets it up.
inline void st_env() { nettest::st_env(); }

template <class F>
bool wait_until(F cond, int timeout_ms = 5000) {
  const st_utime_t end = st_utime() + static_cast<st_utime_t>(timeout_ms) * 1000;
  while (!cond()) {
    if (st_utime() >= end) return false;
    st_usleep(1000);
  }
  return true;
}

// A service that accepts connections one after another; each reads what the client sends for a
// moment, then gets `pieces` written with `gap_ms` between them, and is closed unless keep_open.
class ScriptedService {
 public:
  std::vector<std::string> pieces;
  int gap_ms = 0;
  bool keep_open = false;
  std::vector<std::string> requests;  // what each connection sent before the reply

  ScriptedService() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    listen(fd, 16);
    listen_ = st_netfd_open_socket(fd);
    thread_ = st_thread_create(&ScriptedService::run, this, 1, 0);
  }
  ~ScriptedService() {
    stop_ = true;
    st_thread_interrupt(thread_);
    st_thread_join(thread_, nullptr);
    for (st_netfd_t c : open_) st_netfd_close(c);
    st_netfd_close(listen_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port); }

  uint16_t port = 0;

 private:
  static void* run(void* self) {
    static_cast<ScriptedService*>(self)->serve();
    return nullptr;
  }
  void serve() {
    while (!stop_) {
      st_netfd_t c = st_accept(listen_, nullptr, nullptr, ST_UTIME_NO_TIMEOUT);
      if (c == nullptr) continue;
      std::string got;
      char buf[4096];
      // Until the head is whole or the client hangs up. The bound is only for a client that
      // never finishes its head: a machine loaded far past its cores may leave this process
      // unscheduled for longer than any short wait between the client's connect and its write.
      for (;;) {
        ssize_t n = st_read(c, buf, sizeof(buf), 10 * 1000 * 1000);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
        if (got.find("\r\n\r\n") != std::string::npos) break;
      }
      requests.push_back(got);
      for (size_t i = 0; i < pieces.size() && !stop_; ++i) {
        if (i > 0 && gap_ms > 0) st_usleep(static_cast<st_utime_t>(gap_ms) * 1000);
        st_write(c, pieces[i].data(), pieces[i].size(), ST_UTIME_NO_TIMEOUT);
      }
      if (keep_open)
        open_.push_back(c);
      else
        st_netfd_close(c);
    }
  }

  bool stop_ = false;
  st_netfd_t listen_ = nullptr;
  st_thread_t thread_ = nullptr;
  std::vector<st_netfd_t> open_;
};

// A connection object on one end of a socket pair, with its send and receive coroutines, and the
// test's end as a coroutine socket. The receive coroutine deletes the object when it ends.
class Wire {
 public:
  template <class Make>
  explicit Wire(Make make) {
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    peer_ = st_netfd_open_socket(sv[0]);
    handler = make(st_netfd_open_socket(sv[1]));
    handler->set_host("127.0.0.1:4242");
    st_thread_t send = st_thread_create(st_handler_send, handler, 1, 0);
    handler->set_send_thread(send);
    st_thread_t recv = st_thread_create(st_handler_recv, handler, 0, 0);
    handler->set_recv_thread(recv);
  }
  ~Wire() {
    if (peer_ != nullptr) st_netfd_close(peer_);
    // Lets the receive coroutine see the close and delete the object.
    st_usleep(20 * 1000);
  }

  void send(const std::string& bytes) {
    st_write(peer_, bytes.data(), bytes.size(), ST_UTIME_NO_TIMEOUT);
  }
  // Reads until `until` bytes arrived, the peer closed, or timeout_ms passed.
  std::string read(size_t until, int timeout_ms = 3000) {
    const st_utime_t end = st_utime() + static_cast<st_utime_t>(timeout_ms) * 1000;
    while (got_.size() < until && st_utime() < end && !eof_) {
      char buf[65536];
      ssize_t n = st_read(peer_, buf, sizeof(buf), end - st_utime());
      // A close with our bytes still unread reaches us as a reset.
      if (n == 0 || (n < 0 && errno == ECONNRESET)) eof_ = true;
      if (n <= 0) break;
      got_.append(buf, static_cast<size_t>(n));
    }
    return got_;
  }
  // Reads until n whole answers arrived (head and Content-Length body; the head alone for answers
  // to HEAD), the peer closed, or timeout_ms passed; returns everything received.
  std::string read_answers(size_t n, bool heads_only = false, int timeout_ms = 3000) {
    const st_utime_t end = st_utime() + static_cast<st_utime_t>(timeout_ms) * 1000;
    while (count_answers(got_, heads_only) < n && st_utime() < end && !eof_)
      read(got_.size() + 1, 100);
    return got_;
  }
  static size_t count_answers(const std::string& bytes, bool heads_only) {
    size_t at = 0, n = 0;
    for (;;) {
      const size_t head_end = bytes.find("\r\n\r\n", at);
      if (head_end == std::string::npos) return n;
      size_t length = 0;
      const size_t cl = bytes.find("Content-Length: ", at);
      if (!heads_only && cl != std::string::npos && cl < head_end)
        length = std::stoul(bytes.substr(cl + 16));
      if (bytes.size() < head_end + 4 + length) return n;
      at = head_end + 4 + length;
      ++n;
    }
  }
  // Reads until the peer closes (or timeout_ms); true when it did.
  bool read_to_close(int timeout_ms = 3000) {
    read(static_cast<size_t>(-1), timeout_ms);
    return eof_;
  }
  std::string received() const { return got_; }
  void clear() { got_.clear(); }
  // True when the server's end of the wire is closed: a byte written to it has no reader.
  bool server_closed() {
    return ::send(st_netfd_fileno(peer_), "x", 1, MSG_NOSIGNAL) < 0 && errno == EPIPE;
  }

  StHandler* handler = nullptr;

 private:
  st_netfd_t peer_ = nullptr;
  std::string got_;
  bool eof_ = false;
};

// A temporary media root; its path ends in '/', as the server's configured roots do.
class TempDir {
 public:
  const std::string& path() const { return path_; }
  // Writes a file below the directory, making its parents.
  void write(const std::string& rel, const std::string& bytes) const { dir_.write(rel, bytes); }

 private:
  unit_test::TempDir dir_;
  std::string path_ = dir_.path() + "/";
};

// Tests against a media root: the scheduler, default settings with `media` as the root, and what
// the test wrote to stderr in `log` once it is done.
template <class Base = testing::Test>
class MediaRootTest : public Base {
 protected:
  void SetUp() override {
    st_env();
    RTMPConfig::resetDefaults();
    RTMPConfig::mHlsRootPath = media.path();
    testing::internal::CaptureStderr();
  }
  void TearDown() override {
    log = testing::internal::GetCapturedStderr();
    RTMPConfig::resetDefaults();
  }
  TempDir media;
  std::string log;
};

}  // namespace httptest
