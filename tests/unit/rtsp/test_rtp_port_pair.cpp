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

class PortPair : public rtsptest::StTest {};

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
  sockaddr_in to = rtsptest::ipv4(port);
  const std::string pkt = Rtp{96, 1, 1, "hello"}.build();
  auto send_and_wait = [&](uint64_t dropped_before) {
    sendto(peer, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    for (int i = 0; i < 500 && parse.queued() == 0 && pair.rtp().dropped() == dropped_before; ++i)
      st_usleep(2000);
  };

  send_and_wait(0);  // nobody allowed yet
  EXPECT_EQ(pair.rtp().dropped(), 1u);
  EXPECT_EQ(parse.queued(), 0u);

  pair.allow(htonl(0x0A000001), htons(from), htons(static_cast<uint16_t>(from + 1)));  // not us
  send_and_wait(1);
  EXPECT_EQ(pair.rtp().dropped(), 2u);
  EXPECT_EQ(parse.queued(), 0u);

  pair.allow_none();
  pair.allow(htonl(INADDR_LOOPBACK), htons(static_cast<uint16_t>(from + 2)), htons(from));
  send_and_wait(2);  // our address, but not the port declared for RTP
  EXPECT_EQ(pair.rtp().dropped(), 3u);
  EXPECT_EQ(parse.queued(), 0u);

  pair.allow_none();
  pair.allow(htonl(INADDR_LOOPBACK), htons(from), htons(static_cast<uint16_t>(from + 1)));
  send_and_wait(3);
  EXPECT_EQ(parse.queued(), 1u);
  EXPECT_EQ(pair.rtp().dropped(), 3u);
  close(peer);
  pair.close();
}

TEST_F(PortPair, SourcesAreAddressPortAndTheFirstSsrcOfEachPort) {
  auto from = [](uint32_t addr, uint16_t port) { return rtsptest::ipv4(port, addr); };
  auto rtp = [](uint32_t ssrc) {
    std::string p = Rtp{96, 1, 1, "x"}.build();
    for (int i = 0; i < 4; ++i) p[8 + i] = static_cast<char>(ssrc >> (24 - 8 * i));
    return p;
  };
  const uint32_t pub = 0x7F000001, other = 0x7F000002;
  RtpSourceFilter f(true);
  ASSERT_TRUE(f.allow(htonl(pub), htons(5000)));
  ASSERT_TRUE(f.allow(htonl(pub), htons(5002)));
  EXPECT_FALSE(f.allow(htonl(other), htons(5004))) << "one publisher, one address";
  struct Case {
    const char* name;
    uint32_t addr;
    uint16_t port;
    uint32_t ssrc;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"first packet of a track locks its ssrc", pub, 5000, 0xAAAA, true},
      {"same track, same ssrc", pub, 5000, 0xAAAA, true},
      {"same port, another ssrc", pub, 5000, 0xBBBB, false},
      {"the other track locks its own", pub, 5002, 0xBBBB, true},
      {"the other track keeps it", pub, 5002, 0xAAAA, false},
      {"a port not declared", pub, 5004, 0xAAAA, false},
      {"another address, declared port", other, 5000, 0xAAAA, false},
  };
  for (const Case& c : cases) {
    const std::string p = rtp(c.ssrc);
    EXPECT_EQ(c.taken, f.allows(from(c.addr, c.port), p.data(), static_cast<int>(p.size())))
        << c.name;
  }
  // A port carries the payload types of the tracks it was declared for, nothing else: a forger
  // on the port of a track the publisher declared and leaves idle cannot feed the other track.
  RtpSourceFilter typed(true);
  ASSERT_TRUE(typed.allow(htonl(pub), htons(6000), 96));  // video
  ASSERT_TRUE(typed.allow(htonl(pub), htons(6002), 97));  // audio, declared and idle
  ASSERT_TRUE(typed.allow(htonl(pub), htons(6004), 96));  // both tracks from one port
  ASSERT_TRUE(typed.allow(htonl(pub), htons(6004), 97));
  auto typed_rtp = [&](uint8_t pt, uint32_t ssrc) {
    std::string p = rtp(ssrc);
    p[1] = static_cast<char>((p[1] & 0x80) | pt);
    return p;
  };
  struct Typed {
    const char* name;
    uint16_t port;
    uint8_t payload;
    uint32_t ssrc;
    bool taken;
    uint64_t unlisted;  // the filter's count of other payload types so far
  };
  const std::vector<Typed> typed_cases = {
      {"video on its port", 6000, 96, 0xAAAA, true, 0},
      {"audio's type on the video port", 6000, 97, 0xAAAA, false, 1},
      {"video's type on the idle audio port", 6002, 96, 0xCCCC, false, 2},
      {"and it locked nothing there", 6002, 97, 0xDDDD, true, 2},
      {"an unannounced type", 6000, 98, 0xAAAA, false, 3},
      {"a port of both tracks takes both", 6004, 96, 0xEEEE, true, 3},
      {"the same source's other type", 6004, 97, 0xEEEE, true, 3},
      {"another port: not counted as the publisher's", 6006, 98, 0xAAAA, false, 3},
  };
  for (const Typed& c : typed_cases) {
    const std::string p = typed_rtp(c.payload, c.ssrc);
    EXPECT_EQ(c.taken, typed.allows(from(pub, c.port), p.data(), static_cast<int>(p.size())))
        << c.name;
    EXPECT_EQ(c.unlisted, typed.unlisted()) << c.name;
  }
  EXPECT_EQ(98, typed.last_unlisted());

  // RTCP carries no lock: address and port decide.
  RtpSourceFilter rtcp(false);
  ASSERT_TRUE(rtcp.allow(htonl(pub), htons(5001)));
  const std::string p = rtp(1), q = rtp(2);
  EXPECT_TRUE(rtcp.allows(from(pub, 5001), p.data(), static_cast<int>(p.size())));
  EXPECT_TRUE(rtcp.allows(from(pub, 5001), q.data(), static_cast<int>(q.size())));
  EXPECT_FALSE(rtcp.allows(from(pub, 5003), p.data(), static_cast<int>(p.size())));
  rtcp.allow_none();
  EXPECT_FALSE(rtcp.allows(from(pub, 5001), p.data(), static_cast<int>(p.size())));
}

}  // namespace
