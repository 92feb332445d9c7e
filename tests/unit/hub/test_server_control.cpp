// Command line, loopback relay filter and the RTP port pool of the server control.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "hub/rtmp_manager.h"
#include "hub/rtp_port_pool.h"
#include "config/rtmp_config.h"

namespace {

struct ArgvCase {
  std::vector<const char*> words;
  uint16_t port;
  uint32_t chunk;
  uint32_t shrink;
};

TEST(CommandLine, OptionsReadTheFollowingWord) {
  const std::vector<ArgvCase> cases = {
      {{}, 1935, 60000, 512},
      {{"-p", "1936"}, 1936, 60000, 512},
      {{"-ps", "4096"}, 4096, 4096, 512},  // letters combine, both from the same word
      {{"-p", "0"}, 1935, 60000, 512},
      {{"-p", "70000"}, 4464, 60000, 512},  // cut to 16 bits
      {{"-x", "-p", "1936"}, 1936, 60000, 512},
      {{"-hp", "1936"}, 1936, 60000, 512},  // h is skipped
      {{"-cp", "1936"}, 1935, 60000, 512},  // c ends the word
      {{"-p"}, 1935, 60000, 512},           // no value word: nothing
      {{"-s", "100"}, 1935, 128, 512},
      {{"-r", "64"}, 1935, 60000, 64},
      {{"1936", "-p"}, 1935, 60000, 512},
  };
  for (const ArgvCase& c : cases) {
    RTMPConfig::resetDefaults();
    std::vector<char*> argv = {const_cast<char*>("morvalentix")};
    for (const char* w : c.words) argv.push_back(const_cast<char*>(w));
    const int argc = static_cast<int>(argv.size());
    for (int i = 1; i < argc; ++i) {
      const int before = i;
      EXPECT_EQ(0, parse_argv(argc, i, argv.data()));
      EXPECT_EQ(before, i) << "the index never moves";
    }
    std::string shown;
    for (const char* w : c.words) shown += std::string(w) + " ";
    EXPECT_EQ(c.port, RTMPConfig::mRtmpPort) << shown;
    EXPECT_EQ(c.chunk, RTMPConfig::mOutChunkSize) << shown;
    EXPECT_EQ(c.shrink, RTMPConfig::mShrinkSize) << shown;
  }
  RTMPConfig::resetDefaults();
}

TEST(LoopbackFilter, TargetsAtOurOwnAddressAndPortAreDropped) {
  std::unordered_map<std::string, RTMP_vhost> vhosts;
  RTMP_vhost v;
  v.name = "vh";
  v.forwards = {"192.0.2.5:1935", "192.0.2.5:1936", "198.51.100.1:1935", "192.0.2.5:1935"};
  vhosts[v.name] = v;
  RTMP_vhost u;
  u.name = "rtmp://h/live/a";
  u.is_url = true;
  u.forwards = {"10.0.0.1:1935"};
  vhosts[u.name] = u;
  filter_loopback_forwards(vhosts, {"192.0.2.5", "10.0.0.1"}, 1935);
  EXPECT_EQ((std::deque<std::string>{"192.0.2.5:1936", "198.51.100.1:1935"}),
            vhosts["vh"].forwards);
  EXPECT_TRUE(vhosts["rtmp://h/live/a"].forwards.empty());
}

TEST(RtpPortPool, RandomEvenPairsInsideTheRangeEachOnce) {
  struct Case {
    uint16_t min, max;
    std::set<uint16_t> ports;  // every port the range holds
  };
  const std::vector<Case> cases = {
      {30000, 30007, {30000, 30002, 30004, 30006}},
      {30000, 30006, {30000, 30002, 30004}},  // 30006 would put RTCP outside
      {30001, 30006, {30002, 30004}},         // RTP on even ports only
      {30000, 30001, {30000}},
      {30000, 30000, {}},
      {65530, 65535, {65530, 65532, 65534}},  // never 0 ("no port") at the top
  };
  for (const Case& c : cases) {
    RtpPortPool pool;
    std::set<uint16_t> got;
    for (size_t i = 0; i < c.ports.size(); ++i) got.insert(pool.get(c.min, c.max));
    EXPECT_EQ(c.ports, got) << c.min << "-" << c.max;
    EXPECT_EQ(0, pool.get(c.min, c.max)) << c.min << "-" << c.max;
    if (c.ports.empty()) continue;
    const uint16_t back = *c.ports.rbegin();
    // Both ports of a pair handed out are the server's own; the port below it is not.
    EXPECT_TRUE(pool.handed_out(back) && pool.handed_out(back + 1));
    EXPECT_EQ(c.ports.count(back - 2) != 0, pool.handed_out(back - 1));
    pool.put(back);
    EXPECT_FALSE(pool.handed_out(back) || pool.handed_out(back + 1));
    pool.put(12345);  // never handed out: ignored
    EXPECT_EQ(back, pool.get(c.min, c.max));
    EXPECT_EQ(0, pool.get(c.min, c.max));
  }
  // Drawn at random: two pools do not hand out the same sequence.
  RtpPortPool a, b;
  std::vector<uint16_t> seq_a, seq_b;
  for (int i = 0; i < 8; ++i) {
    seq_a.push_back(a.get(30000, 60000));
    seq_b.push_back(b.get(30000, 60000));
  }
  EXPECT_NE(seq_a, seq_b);
}

TEST(RtpPortPool, OneClientHoldsAtMostItsShare) {
  RtpPortPool pool;
  const uint32_t greedy = 0x0100007f, other = 0x0200007f;
  for (int i = 0; i < 3; ++i) EXPECT_NE(0, pool.get(30000, 30100, greedy, 3));
  EXPECT_EQ(0, pool.get(30000, 30100, greedy, 3));
  EXPECT_EQ(3u, pool.held_by(greedy));
  const uint16_t theirs = pool.get(30000, 30100, other, 3);
  EXPECT_NE(0, theirs);
  pool.put(theirs);
  EXPECT_EQ(0u, pool.held_by(other));
  EXPECT_NE(0, pool.get(30000, 30100, greedy, 4));  // the cap is read at every call
  EXPECT_NE(0, pool.get(30000, 30100, greedy, 0));  // 0: no cap
}

}  // namespace
