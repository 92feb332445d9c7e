// Datagram listener: receive, send_to, port conflicts and restart.
#include <gtest/gtest.h>

#include <vector>

#include "net/st_udp_server.h"
#include "unit/net/net_test_util.h"

using namespace nettest;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

class Collector : public StUdpServer {
 public:
  int handleInput(Brennavoltique::_tagIOEvent& ev) override {
    kinds.push_back(ev.kind);
    data.emplace_back(ev.bytes, static_cast<size_t>(ev.length));
    peers.push_back(ev.peer);
    return 0;
  }
  std::vector<int64_t> kinds;
  std::vector<std::string> data;
  std::vector<sockaddr_in> peers;
};

// A plain datagram socket on loopback, for the other side.
struct Peer {
  Peer() {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = loopback(0);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Peer() { ::close(fd); }
  static sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  void send(uint16_t to, const std::string& bytes) const {
    sockaddr_in a = loopback(to);
    sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  }
  std::string receive() const {  // waits with the coroutines running
    std::string got;
    wait_until([&] {
      char buf[4096];
      ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
      if (n >= 0) got.assign(buf, static_cast<size_t>(n));
      return n >= 0;
    });
    return got;
  }
  int fd;
  uint16_t port;
};

// A listener started on a free port, and a peer on loopback to talk to it.
class StUdpServerListening : public testing::Test {
 protected:
  void SetUp() override {
    st_env();
    port = free_port(SOCK_DGRAM);
    ASSERT_EQ(srv.start("", port), "");
  }
  Collector srv;
  uint16_t port = 0;
  Peer peer;
};

TEST_F(StUdpServerListening, HandsOnDatagramsWithTheirSender) {
  peer.send(port, "abc");
  peer.send(port, std::string(3000, 'L'));
  peer.send(port, "");  // skipped, and the loop goes on
  peer.send(port, "x");
  ASSERT_TRUE(wait_until([&] { return srv.data.size() >= 3; }));
  st_usleep(10 * 1000);
  ASSERT_EQ(srv.data.size(), 3u);
  EXPECT_EQ(srv.data[0], "abc");
  EXPECT_EQ(srv.data[1], std::string(2048, 'L'));  // cut to the receive limit
  EXPECT_EQ(srv.data[2], "x");
  EXPECT_EQ(srv.kinds[0], 0);
  EXPECT_EQ(ntohs(srv.peers[0].sin_port), peer.port);
  EXPECT_EQ(srv.peers[0].sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(srv.stop(), "");
}

TEST_F(StUdpServerListening, SendsToAnAddressOrThisHost) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(peer.port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(srv.send_to("hello", 5, to), 0);
  EXPECT_EQ(peer.receive(), "hello");
  to.sin_addr.s_addr = 0;  // address 0: this host
  EXPECT_EQ(srv.send_to("again", 5, to), 0);
  EXPECT_EQ(peer.receive(), "again");
  EXPECT_EQ(srv.stop(), "");
}

TEST(StUdpServer, TakenPortFailsAndStopStartWorks) {
  st_env();
  Collector never;
  EXPECT_EQ(never.stop(), "");  // never started: nothing to wait for

  Collector first;
  const uint16_t port = free_port(SOCK_DGRAM);
  ASSERT_EQ(first.start("", port), "");
  Collector second;
  CaptureStderr();
  EXPECT_NE(second.start("", port), "");  // a second receiver must not share (and steal) the port
  EXPECT_HAS(GetCapturedStderr(), "3. st udp server bind socket error.");
  EXPECT_FALSE(second.is_started());
  EXPECT_EQ(second.stop(), "");

  EXPECT_EQ(first.stop(), "");
  EXPECT_EQ(first.stop(), "");
  ASSERT_EQ(first.start("", port), "");
  Peer peer;
  peer.send(port, "back");
  EXPECT_TRUE(wait_until([&] { return first.data.size() == 1; }));
  EXPECT_EQ(first.stop(), "");
}

}  // namespace
