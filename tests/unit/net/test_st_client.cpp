// Outbound client: blocking use and coroutine use, plain and TLS, against local listeners.
#include <gtest/gtest.h>

#include <cstdio>

#include "net/st_client.h"
#include "unit/net/net_test_util.h"

using namespace nettest;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

std::string client_line(const void* client, const char* fmt, const std::string& arg) {
  char line[256];
  snprintf(line, sizeof(line), fmt, client, arg.c_str());
  return line;
}

// Reads exactly n bytes (or stops at the first failure).
std::string read_n(STClient& c, size_t n, int timeout_ms = 3000) {
  std::string got;
  while (got.size() < n) {
    char buf[8192];
    int len = static_cast<int>(std::min(sizeof(buf), n - got.size()));
    if (c.recv(buf, len, timeout_ms) != 0) break;
    got.append(buf, static_cast<size_t>(len));
  }
  return got;
}

class ClientAgainstEcho : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override { start_echo(srv_, GetParam(), port_); }
  void TearDown() override { stop_quietly(srv_); }
  std::string target() const { return "127.0.0.1:" + std::to_string(port_); }

  EchoServer srv_{GetParam(), "echo server"};
  uint16_t port_ = 0;
};

TEST_P(ClientAgainstEcho, ExchangesTimesOutAndSeesThePeerClose) {
  STClient c;
  c.setSSL(GetParam());
  ASSERT_EQ(c.connect(target(), 0), 0);
  // Sent right after the handshake: under TLS 1.3 the server reads it together with our Finished.
  std::string big(100000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  ASSERT_EQ(c.send(big.data(), static_cast<int>(big.size())), 0);
  EXPECT_TRUE(read_n(c, big.size()) == big);

  char buf[64];
  int len = sizeof(buf);
  const st_utime_t before = st_utime();
  EXPECT_EQ(c.recv(buf, len, 50), 112);
  EXPECT_LT(st_utime() - before, 1000 * 1000u);

  ASSERT_EQ(c.send("quit", 4), 0);  // the server ends the connection
  len = sizeof(buf);
  EXPECT_EQ(c.recv(buf, len, 3000), 106);
  EXPECT_EQ(c.disconnect(), 0);
  EXPECT_TRUE(wait_until([&] { return srv_.stats.destroyed == 1; }));
}

// A relay-style client: a send loop on the condition and input through the event handler.
class LoopClient : public STClient {
 public:
  int handleOutput() override {
    while (wait_send()) {
      std::string chunk;
      chunk.swap(queued);
      if (!chunk.empty() && send(chunk.data(), static_cast<int>(chunk.size())) != 0) break;
    }
    return 0;
  }
  int handleInput(Brennavoltique::_tagIOEvent& ev) override {
    received.append(ev.bytes, static_cast<size_t>(ev.length));
    return 0;
  }
  using STClient::handleInput;
  int handleClose() override { return ++closes; }

  std::string queued;
  std::string received;
  int closes = 0;
};

TEST_P(ClientAgainstEcho, PollCoroutinesDeliverAndStopCleanly) {
  LoopClient c;
  c.setSSL(GetParam());
  ASSERT_EQ(c.connect(target(), 0), 0);
  ASSERT_EQ(c.startPollThread(), 0);
  c.queued = "one;";
  c.flush_send();
  ASSERT_TRUE(wait_until([&] { return c.received == "one;"; })) << c.received;
  c.queued = "two;";
  c.flush_send();
  ASSERT_TRUE(wait_until([&] { return c.received == "one;two;"; })) << c.received;

  CaptureStderr();
  EXPECT_EQ(c.disconnect(), 0);  // both coroutines woken, ended and joined
  std::string lines = GetCapturedStderr();
  EXPECT_HAS(lines, client_line(&c, "st-client(%p) stop send thread%s", ""));
  EXPECT_HAS(lines, client_line(&c, "st-client(%p) stop recv thread%s", ""));
  EXPECT_EQ(c.closes, 2);  // one per coroutine
  EXPECT_EQ(c.getSocket(), nullptr);
  EXPECT_TRUE(wait_until([&] { return srv_.stats.destroyed == 1; }));
  CaptureStderr();
  EXPECT_EQ(c.disconnect(), 0);  // nothing left to stop: silent
  EXPECT_EQ(GetCapturedStderr(), "");
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, ClientAgainstEcho, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& p) {
                           return p.param ? "Tls" : "Plain";
                         });

TEST(StClient, FailedConnectsAreReportedAndCloseTheirSocket) {
  st_env();
  const std::string closed_port = "127.0.0.1:" + std::to_string(free_port());
  struct Case {
    const char* address;
    const char* why;  // a line of its own before the failed connect, when there is one
  } cases[] = {
      {closed_port.c_str(), nullptr},  // nobody listens
      // Must not turn into a connect to the local host; the lookup's failure is named.
      {"no-such-host.invalid:1935", "st-client(%p) cannot resolve no-such-host.invalid: %s"},
      {"127.0.0.1:", nullptr},  // a bare colon is port 0
  };
  for (const auto& [address, why] : cases) {
    SCOPED_TRACE(address);
    STClient c;
    int probe = dup(0);
    ::close(probe);
    CaptureStderr();
    EXPECT_EQ(c.connect(address, 0), 103);
    const std::string lines = GetCapturedStderr();
    EXPECT_HAS(lines, client_line(&c, "st-client(%p) connect %s failed.", address));
    if (why != nullptr) {
      EXPECT_HAS(lines, client_line(&c, why, ""));
    }
    int after = dup(0);
    ::close(after);
    EXPECT_EQ(after, probe);  // no descriptor left behind
    EXPECT_EQ(c.getSocket(), nullptr);
  }
}

TEST(StClient, ConnectHonoursTheCallersTimeOut) {
  st_env();
  // A listener that never accepts: with a backlog of 0 and one queued connection, further SYNs
  // are dropped and the connect can only end by its time-out.
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  socklen_t alen = sizeof(a);
  getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &alen);
  ASSERT_EQ(listen(lfd, 0), 0);
  const std::string target = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  std::vector<std::unique_ptr<STClient>> fillers;
  int rc = 0;
  st_utime_t took = 0;
  for (int i = 0; i < 4 && rc == 0; ++i) {  // fill the queue until a connect has to wait
    fillers.emplace_back(new STClient);
    CaptureStderr();
    const st_utime_t before = st_utime();
    rc = fillers.back()->connect(target, 200);
    took = st_utime() - before;
    GetCapturedStderr();
  }
  EXPECT_EQ(rc, 103);
  EXPECT_GE(took, 150 * 1000u);   // waited for the caller's 200 ms ...
  EXPECT_LT(took, 2000 * 1000u);  // ... not the default
  ::close(lfd);
}

TEST(StClient, TlsVerifiesTheServersChainAndName) {
  st_env();
  ASSERT_TRUE(TlsFiles::get().ok());
  const TlsFiles& f = TlsFiles::get();
  struct Case {
    const char* what;
    std::string server_cert, server_key, client_ca, host;
    int result;
  } cases[] = {
      {"trusted, IP in the certificate", f.cert("good"), f.key("good"), f.cert("good"), "127.0.0.1",
       0},
      {"trusted, name in the certificate", f.cert("good"), f.key("good"), f.cert("good"),
       "localhost", 0},
      {"self-signed, not in the system store", f.cert("good"), f.key("good"), "", "127.0.0.1", 103},
      {"trusted chain, other name", f.cert("other"), f.key("other"), f.cert("other"), "127.0.0.1",
       103},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    use_tls(c.server_cert, c.server_key, c.client_ca);
    EchoServer srv(true, "tls server");
    const uint16_t port = free_port();
    CaptureStderr();
    ASSERT_EQ(srv.start("127.0.0.1", port), "");
    STClient client;
    client.setSSL(true);
    EXPECT_EQ(client.connect(c.host + ":" + std::to_string(port), 0), c.result);
    std::string lines = GetCapturedStderr();
    if (c.result == 0) {
      ASSERT_EQ(client.send("hi", 2), 0);
      EXPECT_EQ(read_n(client, 2), "hi");
    } else {
      EXPECT_HAS(lines, client_line(&client, "st-client(%p) open ssl failed.%s", ""));
      EXPECT_EQ(srv.stats.received, "");
    }
    client.disconnect();
    EXPECT_TRUE(wait_until([&] { return srv.stats.destroyed == 1; }));
    stop_quietly(srv);
  }
  use_good_tls();
}

struct Handshake {
  uint16_t port = 0;
  int result = -1;
  std::string echo;
};

void* tls_exchange(void* arg) {
  Handshake* h = static_cast<Handshake*>(arg);
  STClient c;
  c.setSSL(true);
  h->result = c.connect("127.0.0.1:" + std::to_string(h->port), 0);
  if (h->result == 0 && c.send("both", 4) == 0) h->echo = read_n(c, 4);
  c.disconnect();
  return nullptr;
}

TEST(StClient, ConcurrentTlsHandshakesDoNotBlockEachOther) {
  st_env();
  ASSERT_TRUE(TlsFiles::get().ok());
  use_good_tls();
  EchoServer srv(true, "tls server");
  Handshake a, b;
  a.port = b.port = free_port();
  CaptureStderr();
  ASSERT_EQ(srv.start("127.0.0.1", a.port), "");
  alarm(20);  // a handshake lock held across a socket wait would freeze the thread right here
  st_thread_t ta = st_thread_create(tls_exchange, &a, 1, 0);
  st_thread_t tb = st_thread_create(tls_exchange, &b, 1, 0);
  st_thread_join(ta, nullptr);
  st_thread_join(tb, nullptr);
  alarm(0);
  GetCapturedStderr();
  EXPECT_EQ(a.result, 0);
  EXPECT_EQ(b.result, 0);
  EXPECT_EQ(a.echo, "both");
  EXPECT_EQ(b.echo, "both");
  EXPECT_TRUE(wait_until([&] { return srv.stats.destroyed == 2; }));
  stop_quietly(srv);
}

}  // namespace
