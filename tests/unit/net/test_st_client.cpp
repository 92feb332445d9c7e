// Outbound client: blocking use and coroutine use, plain and TLS, against local listeners.
#include <gtest/gtest.h>

#include <netdb.h>
#include <poll.h>

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

#include "net/st_client.h"
#include "net/name_resolver.h"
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

uint32_t ip4(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}

// A name service under the test's hand: each name answers at once with the addresses last set,
// and every lookup is counted.
class Names {
 public:
  void set(const std::string& host, std::vector<uint32_t> addrs) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->addrs[host] = std::move(addrs);
  }
  int calls(const std::string& host) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->calls[host];
  }
  NameResolver::Lookup lookup() const {
    std::shared_ptr<State> s = state_;
    return [s](const std::string& host, std::vector<uint32_t>& addrs) {
      std::lock_guard<std::mutex> lock(s->mutex);
      ++s->calls[host];
      addrs = s->addrs[host];
      return addrs.empty() ? int{EAI_NONAME} : 0;
    };
  }

 private:
  struct State {
    std::mutex mutex;
    std::map<std::string, std::vector<uint32_t>> addrs;
    std::map<std::string, int> calls;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A listener that never accepts, with its queue full: a connect to it is neither accepted nor
// refused and ends only at its time-out, as with a host that drops every packet.
class FullQueue {
 public:
  FullQueue(const char* ip, uint16_t port) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = ip4(ip);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(listener_, 0))
      return;
    // With a backlog of 0 the queue holds one or two: connect until one stays unanswered.
    for (int i = 0; i < 8 && !full_; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      fillers_.push_back(fd);
      if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) continue;
      pollfd p{fd, POLLOUT, 0};
      full_ = errno == EINPROGRESS && poll(&p, 1, 200) == 0;
    }
  }
  ~FullQueue() {
    for (int fd : fillers_) ::close(fd);
    ::close(listener_);
  }
  FullQueue(const FullQueue&) = delete;
  FullQueue& operator=(const FullQueue&) = delete;
  bool full() const { return full_; }

 private:
  int listener_ = -1;
  std::vector<int> fillers_;
  bool full_ = false;
};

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
  const uint16_t port = free_port();
  FullQueue silent("127.0.0.1", port);
  ASSERT_TRUE(silent.full());
  STClient c;
  CaptureStderr();
  const st_utime_t before = st_utime();
  EXPECT_EQ(c.connect("127.0.0.1:" + std::to_string(port), 200), 103);
  const st_utime_t took = st_utime() - before;
  GetCapturedStderr();
  EXPECT_GE(took, 150 * 1000u);   // waited for the caller's 200 ms ...
  EXPECT_LT(took, 2000 * 1000u);  // ... not the default
}

// A name with two addresses, 127.0.0.2 down and 127.0.0.3 answering. Down at once (a refusal),
// the client gets through at no cost; down without a word (every packet dropped), at the cost of
// the first address's share of the one time-out. The failure is told to the resolver: the next
// client goes to the answering address first and waits for nothing.
TEST(StClient, EveryAddressOfANameIsTriedInTurn) {
  st_env();
  constexpr int kTimeoutMs = 1000;
  struct Case {
    const char* what;
    bool drops;  // else refuses
    st_utime_t least_us, most_us;
    const char* why;  // how the line for the first address goes on
  } cases[] = {
      {"first refuses", false, 0, kTimeoutMs / 2 * 1000u, "Connection refused."},
      // Two addresses: each gets half of what the lookup left of the time-out.
      {"first drops", true, kTimeoutMs / 2 * 900u, kTimeoutMs * 1000u, "no answer within "},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const uint16_t port = free_port();
    const std::string target = "svc.test:" + std::to_string(port);
    EchoServer srv;
    CaptureStderr();
    ASSERT_EQ(srv.start("127.0.0.3", port), "");
    GetCapturedStderr();
    std::unique_ptr<FullQueue> silent;
    if (k.drops) {
      silent = std::make_unique<FullQueue>("127.0.0.2", port);
      ASSERT_TRUE(silent->full());
    }
    Names names;
    names.set("svc.test", {ip4("127.0.0.2"), ip4("127.0.0.3")});
    NameResolver resolver(names.lookup());

    STClient first;
    first.setResolver(&resolver);
    CaptureStderr();
    st_utime_t before = st_utime();
    ASSERT_EQ(first.connect(target, kTimeoutMs), 0) << GetCapturedStderr();
    const st_utime_t took = st_utime() - before;
    std::string lines = GetCapturedStderr();
    EXPECT_GE(took, k.least_us);
    EXPECT_LT(took, k.most_us);
    EXPECT_HAS(lines, client_line(&first, "st-client(%p) connect %s", target) +
                          " at 127.0.0.2:" + std::to_string(port) + " failed: " + k.why);
    EXPECT_EQ(lines.find(" failed.\n"), std::string::npos) << lines;
    ASSERT_EQ(first.send("one", 3), 0);
    EXPECT_EQ(read_n(first, 3), "one");
    first.disconnect();

    STClient next;
    next.setResolver(&resolver);
    CaptureStderr();
    before = st_utime();
    ASSERT_EQ(next.connect(target, kTimeoutMs), 0);
    EXPECT_LT(st_utime() - before, kTimeoutMs / 4 * 1000u) << "waited for the address that failed";
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(names.calls("svc.test"), 1) << "an answer that leads somewhere is kept";
    next.disconnect();
    EXPECT_TRUE(wait_until([&] { return srv.stats.destroyed == 2; }));
    stop_quietly(srv);
  }
}

// The name's service moves (its name now says 127.0.0.3, the old address refuses): the client that
// meets the refusal fails, with a line for the address and one for the connect, and the next one
// looks the name up again and gets through.
TEST(StClient, AServiceThatMovedIsFoundByTheNextClient) {
  st_env();
  const uint16_t port = free_port();
  const std::string target = "moving.test:" + std::to_string(port);
  Names names;
  names.set("moving.test", {ip4("127.0.0.2")});
  NameResolver resolver(names.lookup());
  auto old_home = std::make_unique<EchoServer>();
  CaptureStderr();
  ASSERT_EQ(old_home->start("127.0.0.2", port), "");
  GetCapturedStderr();
  STClient before_move;
  before_move.setResolver(&resolver);
  ASSERT_EQ(before_move.connect(target, 0), 0);
  before_move.disconnect();
  EXPECT_TRUE(wait_until([&] { return old_home->stats.destroyed == 1; }));
  stop_quietly(*old_home);
  old_home.reset();

  EchoServer new_home;
  CaptureStderr();
  ASSERT_EQ(new_home.start("127.0.0.3", port), "");
  GetCapturedStderr();
  names.set("moving.test", {ip4("127.0.0.3")});

  STClient refused;
  refused.setResolver(&resolver);
  int probe = dup(0);
  ::close(probe);
  CaptureStderr();
  EXPECT_EQ(refused.connect(target, 0), 103);
  const std::string lines = GetCapturedStderr();
  EXPECT_HAS(lines, client_line(&refused, "st-client(%p) connect %s", target) +
                        " at 127.0.0.2:" + std::to_string(port) + " failed: Connection refused.");
  EXPECT_HAS(lines, client_line(&refused, "st-client(%p) connect %s failed.", target));
  int after = dup(0);
  ::close(after);
  EXPECT_EQ(after, probe);  // no descriptor left behind
  EXPECT_EQ(names.calls("moving.test"), 1) << "the kept answer served the refused client";

  STClient found;
  found.setResolver(&resolver);
  ASSERT_EQ(found.connect(target, 0), 0);
  ASSERT_EQ(found.send("here", 4), 0);
  EXPECT_EQ(read_n(found, 4), "here");
  EXPECT_EQ(names.calls("moving.test"), 2);
  found.disconnect();
  EXPECT_TRUE(wait_until([&] { return new_home.stats.destroyed == 1; }));
  stop_quietly(new_home);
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
