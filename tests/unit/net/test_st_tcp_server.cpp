// TCP listener and connection coroutines over loopback.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "net/st_client.h"
#include "unit/net/net_test_util.h"

using namespace nettest;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// Sends text and reads until that many bytes came back (or a failure).
std::string echo(STClient& c, const std::string& text) {
  if (c.send(text.data(), static_cast<int>(text.size())) != 0) return "<send failed>";
  std::string got;
  while (got.size() < text.size()) {
    char buf[4096];
    int len = sizeof(buf);
    if (c.recv(buf, len, 3000) != 0) return got + "<recv failed>";
    got.append(buf, static_cast<size_t>(len));
  }
  return got;
}

TEST(StTcpServer, EchoesPrintsSetUpAndDeletesEachConnectionOnce) {
  st_env();
  EchoServer srv;
  const uint16_t port = free_port();
  CaptureStderr();
  ASSERT_EQ(srv.start("127.0.0.1", port), "");
  std::string lines = GetCapturedStderr();
  EXPECT_HAS(lines, ("1. echo server create linux socket success. fd="));
  EXPECT_HAS(lines, ("2. echo server setsockopt reuse-addr success. fd="));
  EXPECT_HAS(lines, ("3. echo server bind socket(port:" + std::to_string(port) + ") success. fd="));
  EXPECT_HAS(lines, ("4. echo server listen socket success. fd="));
  EXPECT_HAS(lines, ("5. echo server st open socket success. fd="));

  const std::string target = "127.0.0.1:" + std::to_string(port);
  STClient a, b;
  ASSERT_EQ(a.connect(target, 0), 0);
  ASSERT_EQ(b.connect(target, 0), 0);
  EXPECT_EQ(echo(a, "hello"), "hello");
  EXPECT_EQ(echo(b, std::string(20000, 'x')), std::string(20000, 'x'));
  EXPECT_TRUE(wait_until([&] { return srv.getSockCount() == 2; }));

  a.disconnect();
  EXPECT_TRUE(wait_until([&] { return srv.stats.destroyed == 1; }));
  EXPECT_EQ(srv.getSockCount(), 1);
  b.disconnect();
  EXPECT_TRUE(wait_until([&] { return srv.stats.destroyed == 2; }));
  EXPECT_EQ(srv.stats.closes, 2);  // one close per connection, from its receive coroutine
  EXPECT_EQ(srv.getSockCount(), 0);

  CaptureStderr();
  EXPECT_EQ(srv.stop(), "");
  EXPECT_HAS(GetCapturedStderr(), ("6. echo server io completed."));
  EXPECT_EQ(srv.stop(), "");  // already stopped: returns at once

  // Started again, it listens and serves again.
  ASSERT_NO_FATAL_FAILURE(start_quietly(srv, port));
  STClient c;
  ASSERT_EQ(c.connect(target, 0), 0);
  EXPECT_EQ(echo(c, "again"), "again");
  c.disconnect();
  EXPECT_TRUE(wait_until([&] { return srv.stats.destroyed == 3; }));
  stop_quietly(srv);
}

TEST(StTcpServer, FailedSetUpIsReportedAndOtherListenersGoOn) {
  EchoServer first;
  uint16_t port = 0;
  ASSERT_NO_FATAL_FAILURE(start_echo(first, false, port));

  struct Case {
    const char* what;
    std::string ip;
    uint16_t port;
  } cases[] = {
      {"port held by another listener", "127.0.0.1", port},
      // Must not fall back to every interface.
      {"bind address that does not resolve", "no-such-host.invalid", free_port()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EchoServer second(false, "second server");
    CaptureStderr();
    EXPECT_NE(second.start(c.ip, c.port), "");
    std::string lines = GetCapturedStderr();
    EXPECT_HAS(lines, ("2. second server setsockopt reuse-addr success."));
    EXPECT_HAS(lines, ("3. second server bind socket error."));
    EXPECT_EQ(lines.find("4. second server"), std::string::npos);
    EXPECT_EQ(second.stop(), "");  // nothing to wait for
  }

  STClient client;
  ASSERT_EQ(client.connect("127.0.0.1:" + std::to_string(port), 0), 0);
  EXPECT_EQ(echo(client, "still here"), "still here");
  client.disconnect();
  EXPECT_TRUE(wait_until([&] { return first.stats.destroyed == 1; }));
  stop_quietly(first);
}

// The watch runs only while the listener listens, over its live connections, and then the
// kind's after-round (the HTTP idle and slow-request time-outs and the budgets' sweeps).
TEST(StTcpServer, WatchVisitsLiveConnectionsWhileListening) {
  st_env();
  EchoStats stats;
  int rounds = 0;
  StTcpServer srv(
      ListenerKind{"watched server",
                   [&stats](st_netfd_t sock, const sockaddr_in&, StTcpServer&) -> StHandler* {
                     return new EchoHandler(sock, false, &stats);
                   },
                   10, [&rounds] { ++rounds; }});
  const uint16_t port = free_port();
  ASSERT_NO_FATAL_FAILURE(start_quietly(srv, port));
  EXPECT_TRUE(wait_until([&] { return rounds >= 2; }));
  EXPECT_EQ(stats.watched, 0);  // no connection yet

  STClient c;
  ASSERT_EQ(c.connect("127.0.0.1:" + std::to_string(port), 0), 0);
  EXPECT_EQ(echo(c, "hi"), "hi");
  EXPECT_TRUE(wait_until([&] { return stats.watched >= 2; }));
  c.disconnect();
  EXPECT_TRUE(wait_until([&] { return stats.destroyed == 1; }));

  stop_quietly(srv);
  const int after_stop = rounds;
  st_usleep(50 * 1000);
  EXPECT_EQ(rounds, after_stop);
}

// A connection whose input must come by a deadline fixed when it was accepted.
class DeadlineHandler : public EchoHandler {
 public:
  DeadlineHandler(st_netfd_t sock, EchoStats* stats, st_utime_t deadline, st_utime_t* ended_at)
      : EchoHandler(sock, false, stats), deadline_(deadline), ended_at_(ended_at) {}
  st_utime_t recv_deadline() override { return deadline_; }
  void on_deadline() override { *ended_at_ = st_utime(); }

 private:
  st_utime_t deadline_;
  st_utime_t* ended_at_;
};

// A deadline further off than two of the listener's watch periods is left to the watch, with no
// timer on the wait for input: the connection still ends at its deadline, and still does when the
// watch ends first (the listener stopped while the connection lived).
TEST(StTcpServer, FarDeadlinesEndConnectionsThroughTheWatch) {
  st_env();
  constexpr st_utime_t kAfterUs = 600 * 1000;  // twelve watch periods of 50 ms
  for (const bool stop_listener : {false, true}) {
    SCOPED_TRACE(stop_listener ? "listener stopped meanwhile" : "listener running");
    EchoStats stats;
    st_utime_t ended_at = 0;
    st_utime_t deadline = 0;
    StTcpServer srv(ListenerKind{
        "deadline server",
        [&](st_netfd_t sock, const sockaddr_in&, StTcpServer&) -> StHandler* {
          deadline = st_utime() + kAfterUs;
          return new DeadlineHandler(sock, &stats, deadline, &ended_at);
        },
        50, nullptr});
    const uint16_t port = free_port();
    ASSERT_NO_FATAL_FAILURE(start_quietly(srv, port));
    STClient c;
    ASSERT_EQ(c.connect("127.0.0.1:" + std::to_string(port), 0), 0);
    EXPECT_EQ(echo(c, "hi"), "hi");  // the connection now waits for more
    if (stop_listener) stop_quietly(srv);
    EXPECT_TRUE(wait_until([&] { return stats.destroyed == 1; }, 5000));
    ASSERT_NE(ended_at, 0u) << "ended by something else than its deadline";
    EXPECT_GE(ended_at, deadline);
    EXPECT_LT(ended_at, deadline + 2 * 1000 * 1000);
    if (!stop_listener) stop_quietly(srv);
  }
}

TEST(StTcpServer, RefusedConnectionIsClosedAndNotCounted) {
  st_env();
  EchoServer srv;
  srv.refuse = true;
  const uint16_t port = free_port();
  CaptureStderr();
  ASSERT_EQ(srv.start("127.0.0.1", port), "");
  STClient c;
  ASSERT_EQ(c.connect("127.0.0.1:" + std::to_string(port), 0), 0);
  char buf[16];
  int len = sizeof(buf);
  EXPECT_EQ(c.recv(buf, len, 3000), 106);  // closed by the listener, not left hanging
  std::string lines = GetCapturedStderr();
  EXPECT_HAS(lines, ("echo server create handler("));
  EXPECT_HAS(lines, (") accept failed"));
  EXPECT_EQ(srv.getSockCount(), 0);
  EXPECT_EQ(srv.stats.created, 0);
  c.disconnect();
  stop_quietly(srv);
}

// A connection whose output is steered by the test: send_data can block in a large write, or pause
// in the middle of a send, to show how close and flush behave meanwhile.
struct Probe {
  StHandler* handler = nullptr;
  std::string queued;
  bool writing = false;
  bool in_pause = false;
  ssize_t write_result = 0;
  bool big_write = false;
  int destroyed = 0;
};

class ProbeHandler : public CTcpHandler {
 public:
  ProbeHandler(st_netfd_t s, Probe* p) : CTcpHandler(s, false), p_(p) { p_->handler = this; }
  ~ProbeHandler() override {
    ++p_->destroyed;
    p_->handler = nullptr;
  }
  int recv_data(const char*, int) override { return 0; }
  int send_data(bool) override {
    if (p_->big_write) {
      std::string big(16 << 20, 'z');  // far more than both socket buffers hold
      p_->writing = true;
      p_->write_result = st_write(sock_, big.data(), big.size(), ST_UTIME_NO_TIMEOUT);
      p_->writing = false;
      return p_->write_result < 0 ? 105 : 0;
    }
    std::string chunk;
    chunk.swap(p_->queued);
    p_->in_pause = true;
    st_usleep(20 * 1000);  // stands for a write that waits on a slow peer
    p_->in_pause = false;
    st_write(sock_, chunk.data(), chunk.size(), ST_UTIME_NO_TIMEOUT);
    return 0;
  }

 private:
  Probe* p_;
};

class ProbeServer : public StTcpServer {
 public:
  ProbeServer()
      : StTcpServer(
            listener_kind("probe server",
                          [this](st_netfd_t sock, const sockaddr_in&, StTcpServer&) -> StHandler* {
                            return new ProbeHandler(sock, &probe);
                          })) {}
  Probe probe;
};

// Starts srv, connects a peer that never reads and has the server's handler write to it until
// the write blocks.
void block_in_write(ProbeServer& srv, STClient& peer) {
  uint16_t port = 0;
  ASSERT_NO_FATAL_FAILURE(start_echo(srv, false, port));
  ASSERT_EQ(peer.connect("127.0.0.1:" + std::to_string(port), 0), 0);
  ASSERT_TRUE(wait_until([&] { return srv.probe.handler != nullptr; }));
  srv.probe.big_write = true;
  srv.probe.handler->flush_send();
  ASSERT_TRUE(wait_until([&] { return srv.probe.writing; }));
}

TEST(StTcpServer, CloseEndsASendCoroutineBlockedInAWrite) {
  ProbeServer srv;
  STClient peer;  // never reads
  ASSERT_NO_FATAL_FAILURE(block_in_write(srv, peer));
  st_usleep(20 * 1000);
  ASSERT_TRUE(srv.probe.writing);  // really stuck in the write

  srv.probe.handler->close();  // interrupts the write and joins the send coroutine
  EXPECT_FALSE(srv.probe.writing);
  EXPECT_LT(srv.probe.write_result, 0);
  EXPECT_EQ(srv.probe.destroyed, 0);  // the receive coroutine still owns it

  peer.disconnect();
  EXPECT_TRUE(wait_until([&] { return srv.probe.destroyed == 1; }));
  EXPECT_TRUE(wait_until([&] { return srv.getSockCount() == 0; }));
  stop_quietly(srv);
}

TEST(StTcpServer, KernelSendBufferOfAPeerThatDoesNotReadIsFixed) {
  ProbeServer srv;
  STClient peer;  // never reads
  ASSERT_NO_FATAL_FAILURE(block_in_write(srv, peer));
  const int fd = st_netfd_fileno(srv.probe.handler->get_socket());
  st_usleep(200 * 1000);  // the kernel would have grown the buffer by now
  // The kernel doubles what it is given, for its own bookkeeping, and keeps it there.
  int sndbuf = 0;
  socklen_t len = sizeof(sndbuf);
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, &len), 0);
  EXPECT_EQ(sndbuf, 2 * StTcpServer::kSendBufferBytes);
  int unsent = 0;
  ASSERT_EQ(ioctl(fd, SIOCOUTQ, &unsent), 0);
  EXPECT_GT(unsent, 0);
  // A write the buffer takes may overshoot it by the one packet being filled (64 KiB at most);
  // left to itself the kernel would hold megabytes here.
  EXPECT_LE(unsent, 2 * StTcpServer::kSendBufferBytes + 64 * 1024);
  srv.probe.handler->close();
  peer.disconnect();
  EXPECT_TRUE(wait_until([&] { return srv.probe.destroyed == 1; }));
  stop_quietly(srv);
}

TEST(StTcpServer, FlushDuringASendIsNotLost) {
  ProbeServer srv;
  uint16_t port = 0;
  ASSERT_NO_FATAL_FAILURE(start_echo(srv, false, port));
  STClient peer;
  ASSERT_EQ(peer.connect("127.0.0.1:" + std::to_string(port), 0), 0);
  ASSERT_TRUE(wait_until([&] { return srv.probe.handler != nullptr; }));

  srv.probe.queued = "first;";
  srv.probe.handler->flush_send();
  ASSERT_TRUE(wait_until([&] { return srv.probe.in_pause; }));
  srv.probe.queued += "second;";  // queued while send_data runs, then one flush and no more
  srv.probe.handler->flush_send();

  std::string got;
  while (got != "first;second;") {
    char buf[64];
    int len = sizeof(buf);
    if (peer.recv(buf, len, 2000) != 0) break;
    got.append(buf, static_cast<size_t>(len));
  }
  EXPECT_EQ(got, "first;second;");
  peer.disconnect();
  EXPECT_TRUE(wait_until([&] { return srv.probe.destroyed == 1; }));
  stop_quietly(srv);
}

// True once the server has closed the client's connection (an end of stream or a reset).
bool closed_by_server(int fd) {
  char byte;
  const ssize_t n = recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Out of descriptors, the accept loop neither keeps the only thread busy nor leaves clients in the
// queue with nothing: each is closed at once. The shortage is said once and its end once, with
// how many clients it cost; with descriptors back, a new client is served.
TEST(StTcpServer, OutOfDescriptorsEachClientIsClosedAndTheShortageSaidOnce) {
  EchoServer srv;
  uint16_t port = 0;
  ASSERT_NO_FATAL_FAILURE(start_echo(srv, false, port));

  constexpr int kClients = 5;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<int> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(socket(AF_INET, SOCK_STREAM, 0));
    // Completed by the kernel; the clients wait in the queue until the accept loop runs.
    ASSERT_EQ(connect(clients.back(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(send(clients.back(), "hello", 5, 0), 5);
  }

  CaptureStderr();  // takes its descriptor before there is none
  // No descriptor left for an accepted socket: every accept fails with EMFILE.
  int lowest_free = dup(0);
  ::close(lowest_free);
  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  alarm(20);  // an accept loop that never yields would hang here: end the run instead
  // Comes back only if the accept loop yields while it deals with the shortage.
  const bool all_closed = wait_until(
      [&] { return std::all_of(clients.begin(), clients.end(), closed_by_server); }, 10000);
  const bool short_then = srv.short_of_descriptors();
  alarm(0);
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_TRUE(all_closed) << "a client was left in the queue";
  EXPECT_TRUE(short_then);
  EXPECT_EQ(srv.stats.created, 0);
  for (int fd : clients) ::close(fd);

  // With descriptors back, a new client is served.
  STClient c;
  ASSERT_EQ(c.connect("127.0.0.1:" + std::to_string(port), 0), 0);
  EXPECT_EQ(echo(c, "again"), "again");
  EXPECT_FALSE(srv.short_of_descriptors());
  c.disconnect();
  EXPECT_TRUE(wait_until([&] { return srv.stats.destroyed == 1; }));
  const std::string lines = GetCapturedStderr();
  EXPECT_EQ(occurrences(lines,
                        "echo server cannot accept clients: too many open files; each is "
                        "closed until descriptors are free.\n"),
            1u)
      << lines;
  EXPECT_EQ(occurrences(lines, "echo server accepts clients again: " + std::to_string(kClients) +
                                   " closed for want of descriptors.\n"),
            1u)
      << lines;
  stop_quietly(srv);
}

}  // namespace

namespace {

// Looks at its input only after suspending, as a connection does that asks an authorisation
// service before it takes a command.
class SuspendingHandler : public CTcpHandler {
 public:
  SuspendingHandler(st_netfd_t sock, std::string* got) : CTcpHandler(sock, false), got_(got) {}
  int recv_data(const char* bytes, int length) override {
    st_usleep(30 * 1000);
    got_->append(bytes, static_cast<size_t>(length));
    return 0;
  }
  int send_data(bool) override { return 0; }

 private:
  std::string* got_;
};

class SuspendingServer : public StTcpServer {
 public:
  SuspendingServer()
      : StTcpServer(
            listener_kind("suspending server",
                          [this](st_netfd_t sock, const sockaddr_in&, StTcpServer&) -> StHandler* {
                            return new SuspendingHandler(sock, &got[accepted++ % 2]);
                          })) {}
  std::string got[2];
  int accepted = 0;
};

}  // namespace

// Read buffers are lent per read: a connection suspended in the middle of its input keeps its
// bytes while other connections read theirs.
TEST(StTcpServer, InputSurvivesASuspensionWhileOthersRead) {
  st_env();
  SuspendingServer srv;
  const uint16_t port = free_port();
  ASSERT_NO_FATAL_FAILURE(start_quietly(srv, port));
  const std::string target = "127.0.0.1:" + std::to_string(port);
  const std::string a_text(3000, 'a'), b_text(3000, 'b');
  STClient a, b;
  ASSERT_EQ(a.connect(target, 0), 0);
  ASSERT_TRUE(wait_until([&] { return srv.accepted == 1; }));
  ASSERT_EQ(a.send(a_text.data(), static_cast<int>(a_text.size())), 0);
  st_usleep(5 * 1000);  // a's handler is now suspended holding a's bytes
  ASSERT_EQ(b.connect(target, 0), 0);
  ASSERT_EQ(b.send(b_text.data(), static_cast<int>(b_text.size())), 0);
  EXPECT_TRUE(wait_until([&] { return srv.got[0].size() == 3000 && srv.got[1].size() == 3000; }));
  EXPECT_EQ(srv.got[0], a_text);
  EXPECT_EQ(srv.got[1], b_text);
  a.disconnect();
  b.disconnect();
  EXPECT_TRUE(wait_until([&] { return srv.getSockCount() == 0; }));
  stop_quietly(srv);
}

// A connection that records each read it was handed; `source` says whether it feeds a stream.
struct Reads {
  bool source = false;
  std::vector<int> lengths;
  std::string bytes;
};

class RecordingHandler : public CTcpHandler {
 public:
  RecordingHandler(st_netfd_t s, Reads* r) : CTcpHandler(s, false), r_(r) {}
  bool is_source() const override { return r_->source; }
  int recv_data(const char* bytes, int length) override {
    r_->lengths.push_back(length);
    r_->bytes.append(bytes, static_cast<size_t>(length));
    return 0;
  }
  int send_data(bool) override { return 0; }

 private:
  Reads* r_;
};

class RecordingServer : public StTcpServer {
 public:
  RecordingServer()
      : StTcpServer(
            listener_kind("recording server",
                          [this](st_netfd_t sock, const sockaddr_in&, StTcpServer&) -> StHandler* {
                            return new RecordingHandler(sock, &reads);
                          })) {}
  Reads reads;
};

// An encoder writes a chunk's header on its own and its payload right after; the connection that
// emptied its socket waits for input and must still get every byte, in order, and a burst in
// reads of its connection kind's size. The test's client and the server share the one thread, so
// a burst sent without a wait is whole in the socket when the server reads it.
TEST(StTcpServer, ShortReadsWaitForInputAndSourcesReadLarger) {
  st_env();
  struct Row {
    bool source;
    int read_size;
  };
  for (const Row& row : {Row{false, 4096}, Row{true, 16384}}) {
    SCOPED_TRACE(row.source ? "source" : "plain");
    RecordingServer srv;
    srv.reads.source = row.source;
    const uint16_t port = free_port();
    ASSERT_NO_FATAL_FAILURE(start_quietly(srv, port));
    STClient c;
    ASSERT_EQ(c.connect("127.0.0.1:" + std::to_string(port), 0), 0);
    std::string sent;
    auto send = [&](const std::string& text) {
      ASSERT_EQ(c.send(text.data(), static_cast<int>(text.size())), 0);
      sent += text;
    };
    for (int i = 0; i < 3; ++i) {
      send(std::string(12, static_cast<char>('h' + i)));  // a header alone: a short read
      ASSERT_TRUE(wait_until([&] { return srv.reads.bytes.size() == sent.size(); }));
      send(std::string(4096, static_cast<char>('p' + i)));  // its payload, once the read waits
      ASSERT_TRUE(wait_until([&] { return srv.reads.bytes.size() == sent.size(); }));
      send(std::string(3 * 16384 + 100, static_cast<char>('b' + i)));  // a burst
      ASSERT_TRUE(wait_until([&] { return srv.reads.bytes.size() == sent.size(); }));
    }
    EXPECT_EQ(srv.reads.bytes, sent);
    EXPECT_EQ(*std::max_element(srv.reads.lengths.begin(), srv.reads.lengths.end()), row.read_size);
    c.disconnect();
    EXPECT_TRUE(wait_until([&] { return srv.getSockCount() == 0; }));
    stop_quietly(srv);
  }
}
