#pragma once
// Shared fixtures of the socket-layer tests: the scheduler, bounded waits, free ports, temporary
// directories, child processes driven without blocking the coroutines, and an echo listener
// started and stopped without its lines in the test's output.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <st.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "net/ssl_socket.h"
#include "net/st_tcp_server.h"
#include "net/tcp_handler.h"

extern char** environ;

// Text containment with both texts in the failure message.
#define EXPECT_HAS(hay, needle)                               \
  EXPECT_NE(std::string(hay).find(needle), std::string::npos) \
      << "missing: " << (needle) << "\nin:\n"                 \
      << (hay)

namespace nettest {

// The scheduler is set up once per process; every test runs in its primordial coroutine.
inline void st_env() {
  static const bool ready = [] {
    // A peer that closes while we write must give an error, not kill the process.
    signal(SIGPIPE, SIG_IGN);
    st_set_eventsys(ST_EVENTSYS_ALT);
    return st_init() == 0;
  }();
  if (!ready) std::abort();
}

// Lets the coroutines run until cond holds or the bound passes. The bound only keeps a hang from
// lasting: it is far above what a loaded machine needs.
template <class F>
bool wait_until(F cond, int timeout_ms = 60000) {
  st_utime_t end = st_utime() + static_cast<st_utime_t>(timeout_ms) * 1000;
  while (!cond()) {
    if (st_utime() >= end) return false;
    st_usleep(1000);
  }
  return true;
}

inline uint16_t free_port(int type = SOCK_STREAM) {
  int fd = socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/mv-net-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() {
    nftw(
        path_.c_str(),
        [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(file(name)) << text;
  }

 private:
  std::string path_;
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// How many times `words` appear in `text` (lines of a captured log).
inline size_t occurrences(const std::string& text, const std::string& words) {
  size_t n = 0;
  for (size_t at = text.find(words); at != std::string::npos; at = text.find(words, at + 1)) ++n;
  return n;
}

// A child process whose output goes to a file; waiting for it lets the coroutines run meanwhile.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& out_file,
        const std::string& in_file = "/dev/null")
      : out_file_(out_file) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, in_file.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Child() {
    if (pid_ > 0 && !done_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // The exit status, or -1 when it did not end within the bound (it is killed then). A client
  // such as python with its TLS module starts in well over 10 s on a loaded machine.
  int wait(int timeout_ms = 60000) {
    if (pid_ <= 0) return -1;
    int status = 0;
    bool ended = wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeout_ms);
    if (!ended) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      done_ = true;
      return -1;
    }
    done_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string output() const { return read_file(out_file_); }

 private:
  pid_t pid_ = -1;
  bool done_ = false;
  std::string out_file_;
};

struct EchoStats {
  int created = 0;
  int destroyed = 0;
  int closes = 0;
  int watched = 0;  // rounds of the listener's watch the connections saw
  std::string received;
  // TLS handshakes the budget counted in progress whenever data was handled.
  size_t handshakes_at_data = 0;
};

// Echoes every byte back through the send coroutine, plain or TLS.
class EchoHandler : public CTcpHandler {
 public:
  EchoHandler(st_netfd_t sock, bool ssl, EchoStats* stats) : CTcpHandler(sock, ssl), stats_(stats) {
    ++stats_->created;
  }
  ~EchoHandler() override { ++stats_->destroyed; }
  void on_watch(st_utime_t) override { ++stats_->watched; }

  // "quit" at the end of a read ends the connection from our side (without an echo).
  int recv_data(const char* bytes, int length) override {
    stats_->received.append(bytes, static_cast<size_t>(length));
    stats_->handshakes_at_data =
        std::max(stats_->handshakes_at_data, CTcpHandler::tls_handshakes().live_total());
    if (length >= 4 && std::string(bytes + length - 4, 4) == "quit") return 110;
    pending_.append(bytes, static_cast<size_t>(length));
    flush_send();
    return 0;
  }
  int send_data(bool) override {
    while (!pending_.empty()) {
      std::string chunk;
      chunk.swap(pending_);
      int rc = 0;
      if (is_ssl()) {
        rc = send_func_(sock_, chunk);
      } else {
        ssize_t n = st_write(sock_, chunk.data(), chunk.size(), ST_UTIME_NO_TIMEOUT);
        rc = n == static_cast<ssize_t>(chunk.size()) ? 0 : 105;
      }
      if (rc != 0) return rc;
    }
    return 0;
  }
  void close() override {
    ++stats_->closes;
    CTcpHandler::close();
  }

 private:
  EchoStats* stats_;
  std::string pending_;
};

// A listener row of the given name and connection maker, without a watch.
inline ListenerKind listener_kind(const std::string& name, connection_maker make) {
  ListenerKind kind;
  kind.name = name;
  kind.make = std::move(make);
  return kind;
}

// A listener whose connections echo (TLS with `ssl`), or are refused while `refuse` is set.
class EchoServer : public StTcpServer {
 public:
  explicit EchoServer(bool ssl = false, const std::string& name = "echo server")
      : StTcpServer(listener_kind(
            name, [this, ssl](st_netfd_t sock, const sockaddr_in&, StTcpServer&) -> StHandler* {
              return refuse ? nullptr : new EchoHandler(sock, ssl, &stats);
            })) {}

  EchoStats stats;
  bool refuse = false;
};

// Starts a listener on the loopback port with its numbered set-up lines kept out of the test's
// output. Its assertion is fatal to the caller only through ASSERT_NO_FATAL_FAILURE.
inline void start_quietly(StTcpServer& srv, uint16_t port) {
  testing::internal::CaptureStderr();
  ASSERT_EQ(srv.start("127.0.0.1", port), "");
  testing::internal::GetCapturedStderr();
}

// Stops a listener with its closing lines kept out of the test's output.
inline void stop_quietly(StTcpServer& srv) {
  testing::internal::CaptureStderr();
  srv.stop();
  testing::internal::GetCapturedStderr();
}

// RSA-2048 test certificates, made once per process with the openssl tool: "good" names localhost
// and 127.0.0.1, "other" names only other.example.
class TlsFiles {
 public:
  static TlsFiles& get() {
    static TlsFiles files;
    return files;
  }
  std::string cert(const std::string& which) const { return dir_.file(which + ".crt"); }
  std::string key(const std::string& which) const { return dir_.file(which + ".key"); }
  bool ok() const { return ok_; }

 private:
  TlsFiles() {
    ok_ = make("good", "localhost", "DNS:localhost,IP:127.0.0.1") &&
          make("other", "other.example", "DNS:other.example");
  }
  bool make(const std::string& which, const std::string& cn, const std::string& san) {
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -keyout '" + key(which) +
                      "' -out '" + cert(which) + "' -subj '/CN=" + cn +
                      "' -addext 'subjectAltName=" + san + "' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  }
  TempDir dir_;
  bool ok_ = false;
};

// Rebuilds both process-wide contexts from the given paths (empty: not configured).
inline void use_tls(const std::string& server_cert, const std::string& server_key,
                    const std::string& client_ca, const std::string& server_ca = std::string()) {
  using Brennavoltique::CSSLSocket;
  static const bool started = (CSSLSocket::inital(), true);
  (void)started;
  CSSLSocket::setServerCert(server_cert);
  CSSLSocket::setServerKey(server_key);
  CSSLSocket::setServerCa(server_ca);
  CSSLSocket::setClientCa(client_ca);
  CSSLSocket::setClientKey("");
  CSSLSocket::setClientCert("");
  CSSLSocket::initalServer();
  CSSLSocket::initalClient();
}

// The usual set-up of the TLS tests: the "good" certificate on the server side, trusted by the
// client.
inline void use_good_tls() {
  const TlsFiles& f = TlsFiles::get();
  use_tls(f.cert("good"), f.key("good"), f.cert("good"));
}

// The set-up of a test against an echo listener: the scheduler, for TLS the "good" certificate on
// both sides, and the listener started quietly on a free port, which is stored in `port`.
inline void start_echo(StTcpServer& srv, bool tls, uint16_t& port) {
  st_env();
  if (tls) {
    ASSERT_TRUE(TlsFiles::get().ok());
    use_good_tls();
  }
  port = free_port();
  start_quietly(srv, port);
}

// Reads one end of a socket pair on its own coroutine, as a peer would, so that a blocking write
// at the other end finds someone taking its bytes; finish() stops it and gives what it read.
class PeerReader {
 public:
  explicit PeerReader(int fd) : fd_(st_netfd_open_socket(fd)) {
    if (fd_ == nullptr || st_thread_create(&PeerReader::run, this, 0, 0) == nullptr) ended_ = true;
  }
  ~PeerReader() { finish(); }
  PeerReader(const PeerReader&) = delete;
  PeerReader& operator=(const PeerReader&) = delete;
  std::string finish() {
    stop_ = true;
    while (!ended_) st_usleep(10000);
    if (fd_ != nullptr) st_netfd_free(fd_);
    fd_ = nullptr;
    return got_;
  }

 private:
  static void* run(void* self) {
    PeerReader* r = static_cast<PeerReader*>(self);
    std::vector<char> buf(65536);  // not on the coroutine's small stack
    while (!r->stop_) {
      const ssize_t n = st_read(r->fd_, buf.data(), buf.size(), 20000);
      if (n > 0) r->got_.append(buf.data(), static_cast<size_t>(n));
    }
    r->ended_ = true;
    return nullptr;
  }
  st_netfd_t fd_;
  std::string got_;
  bool stop_ = false;
  bool ended_ = false;
};

}  // namespace nettest
