// Command line, loopback relay filter and the RTP port pool of the server control.
#include <gtest/gtest.h>

#include <vector>

#include "hub/rtmp_manager.h"
#include "hub/rtp_port_pool.h"
#include "runtime/rtmp_config.h"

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

TEST(RtpPortPool, EvenCycleThroughTheRange) {
  RtpPortPool pool;
  // The first request alone gets min; then min+2 ... up to max, then it wraps to min+2.
  EXPECT_EQ(30000, pool.get(30000, 30006));
  EXPECT_EQ(30002, pool.get(30000, 30006));
  EXPECT_EQ(30004, pool.get(30000, 30006));
  EXPECT_EQ(30006, pool.get(30000, 30006));
  pool.put(30000);
  EXPECT_EQ(0, pool.get(30000, 30006)) << "min comes back only on the very first request";
  pool.put(30002);
  pool.put(12345);  // never handed out: ignored
  EXPECT_EQ(30002, pool.get(30000, 30006));
  EXPECT_EQ(0, pool.get(30000, 30006));

  RtpPortPool tiny;
  EXPECT_EQ(30000, tiny.get(30000, 30001));
  EXPECT_EQ(0, tiny.get(30000, 30001));

  RtpPortPool top;  // at the top of the port space the cycle must not hand out 0 ("no port")
  EXPECT_EQ(65530, top.get(65530, 65535));
  EXPECT_EQ(65532, top.get(65530, 65535));
  EXPECT_EQ(65534, top.get(65530, 65535));
  EXPECT_EQ(0, top.get(65530, 65535));
}

}  // namespace
