// The UDP port pair of an RTSP stream: ports that cannot be bound go back to the pool, the search
// is bounded, an exhausted pool is a failure (never port 0), and only the allowed sender's
// datagrams reach the parser.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "rtsp/rtp_port_pair.h"
#include "rtsp_test_util.h"

using rtsptest::Rtp;

namespace {

class PortPair : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(rtsptest::st_ready()); }
};

// An even port P with P and P + 1 free right now (bound and released by the probe).
uint16_t free_even_pair() {
  for (int tries = 0; tries < 50; ++tries) {
    uint16_t p = 0;
    int fd = rtsptest::bound_socket(SOCK_DGRAM, p);
    if (fd < 0) continue;
    close(fd);
    p &= 0xFFFE;
    int a = socket(AF_INET, SOCK_DGRAM, 0), b = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(p);
    bool ok = bind(a, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    sa.sin_port = htons(static_cast<uint16_t>(p + 1));
    ok = ok && bind(b, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    close(a);
    close(b);
    if (ok) return p;
  }
  return 0;
}

TEST_F(PortPair, BusyPortsGoBackAndTheSearchGoesOn) {
  // A port another socket holds (on every address, as our receivers bind).
  int blocker = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  getsockname(blocker, reinterpret_cast<sockaddr*>(&sa), &len);
  const uint16_t busy = ntohs(sa.sin_port);
  const uint16_t good = free_even_pair();
  ASSERT_NE(good, 0);

  std::deque<uint16_t> pool{busy, good};
  std::vector<uint16_t> given;
  RtpPortPair pair;
  std::string why;
  ASSERT_TRUE(pair.open(
      [&] {
        uint16_t p = pool.front();
        pool.pop_front();
        return p;
      },
      [&](uint16_t p) { given.push_back(p); }, why))
      << why;
  EXPECT_EQ(pair.port(), good);
  EXPECT_EQ(given, std::vector<uint16_t>{busy});
  pair.close();
  EXPECT_FALSE(pair.is_open());
  EXPECT_EQ(given, (std::vector<uint16_t>{busy, good}));

  // Only busy ports: the search ends after a bounded number of attempts, all of them returned.
  given.clear();
  testing::internal::CaptureStderr();  // one set-up line per failed bind
  EXPECT_FALSE(pair.open([&] { return busy; }, [&](uint16_t p) { given.push_back(p); }, why));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(given.size(), static_cast<size_t>(RtpPortPair::kMaxAttempts));
  EXPECT_FALSE(pair.is_open());
  EXPECT_EQ(pair.port(), 0);
  close(blocker);

  // An exhausted pool: no pair, and no port 0.
  EXPECT_FALSE(pair.open([] { return uint16_t(0); }, [](uint16_t) {}, why));
  EXPECT_EQ(why, "no port");
  EXPECT_EQ(pair.port(), 0);
}

TEST_F(PortPair, OnlyTheAllowedSenderGetsIn) {
  const uint16_t port = free_even_pair();
  ASSERT_NE(port, 0);
  RtpPortPair pair;
  std::string why;
  ASSERT_TRUE(pair.open([&] { return port; }, [](uint16_t) {}, why)) << why;
  Brennavoltique::RTPParse& parse = pair.rtp().getParse();
  parse.setproxy(true);
  parse.seth264(96);

  uint16_t from = 0;
  int peer = rtsptest::bound_socket(SOCK_DGRAM, from);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string pkt = Rtp{96, 1, 1, "hello"}.build();
  auto send_and_wait = [&](uint64_t dropped_before) {
    sendto(peer, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    for (int i = 0; i < 500 && parse.queued() == 0 && pair.rtp().dropped() == dropped_before; ++i)
      st_usleep(2000);
  };

  send_and_wait(0);  // nobody allowed yet
  EXPECT_EQ(pair.rtp().dropped(), 1u);
  EXPECT_EQ(parse.queued(), 0u);

  pair.allow_only(htonl(0x0A000001));  // 10.0.0.1: not us
  send_and_wait(1);
  EXPECT_EQ(pair.rtp().dropped(), 2u);
  EXPECT_EQ(parse.queued(), 0u);

  pair.allow_only(htonl(INADDR_LOOPBACK));
  send_and_wait(2);
  EXPECT_EQ(parse.queued(), 1u);
  EXPECT_EQ(pair.rtp().dropped(), 2u);
  close(peer);
  pair.close();
}

}  // namespace
