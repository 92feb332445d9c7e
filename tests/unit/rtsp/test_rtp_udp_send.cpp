// The UDP players' sender: many players' datagrams of several tracks sent together from one port,
// each player getting exactly its own packets of every track, in order, from its first run on,
// whether a call holds every player or the queue is sent in several calls.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "net/st_udp_server.h"
#include "rtsp/rtp_run.h"
#include "rtsp/rtp_udp_send.h"
#include "unit/rtsp/rtsp_test_util.h"

using Brennavoltique::RtpRun;
using Brennavoltique::RtpRunPool;

namespace {

class Sink : public StUdpServer {
 public:
  int handleInput(Brennavoltique::_tagIOEvent&) override { return 0; }
};

struct Receiver {
  Receiver() {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    int big = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  }
  ~Receiver() { close(fd); }
  std::vector<std::string> drain() const {
    std::vector<std::string> got;
    char buf[2048];
    for (;;) {
      const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) break;
      got.emplace_back(buf, static_cast<size_t>(n));
    }
    return got;
  }
  int fd;
  sockaddr_in addr{};
};

// A run of `count` packets of `size` bytes (the last one shorter), each tagged with its name.
RtpRun* tagged_run(RtpRunPool* pool, bool video, const std::string& tag, int count, size_t size) {
  RtpRun* run = pool->make(0, video, false);
  for (int i = 0; i < count; ++i) {
    std::string p = tag + "#" + std::to_string(i);
    p.resize(i + 1 == count ? size / 2 : size, '.');
    run->append(reinterpret_cast<const uint8_t*>(p.data()), static_cast<uint32_t>(p.size()));
  }
  return run;
}

TEST(RtpUdpSender, EveryPlayerGetsItsOwnPacketsOfEveryTrack) {
  ASSERT_TRUE(rtsptest::st_ready());
  Sink port;
  ASSERT_EQ("", port.start("", 0));
  RtpRunPool* pool = new RtpRunPool();
  // Video: frames of fragments of one size (segmented when the system can); audio: single
  // packets of their own sizes.
  std::vector<RtpRun*> video = {tagged_run(pool, true, "v0", 5, 1200),
                                tagged_run(pool, true, "v1", 3, 1200)};
  std::vector<RtpRun*> audio = {tagged_run(pool, false, "a0", 1, 300),
                                tagged_run(pool, false, "a1", 1, 280),
                                tagged_run(pool, false, "a2", 1, 310)};
  struct Case {
    const char* name;
    size_t players;
    size_t video_from;  // a player that began during the batch
  };
  const Case cases[] = {
      {"a few players in one call", 3, 0},
      {"more players than one call may carry", 250, 0},
      {"players that joined at the second frame", 4, 1},
  };
  for (const Case& c : cases) {
    std::vector<Receiver> v(c.players), a(c.players);
    RtpUdpSender sender;
    for (size_t i = 0; i < c.players; ++i) {
      sender.add(port, video, c.video_from, &v[i].addr);
      sender.add(port, audio, 0, &a[i].addr);
    }
    sender.flush(port);
    std::vector<std::string> want_v, want_a;
    for (size_t r = c.video_from; r < video.size(); ++r)
      for (int i = 0; i < (r == 0 ? 5 : 3); ++i)
        want_v.push_back("v" + std::to_string(r) + "#" + std::to_string(i));
    for (int r = 0; r < 3; ++r) want_a.push_back("a" + std::to_string(r) + "#0");
    for (size_t i = 0; i < c.players; ++i) {
      auto tags = [](const std::vector<std::string>& got) {
        std::vector<std::string> t;
        for (const std::string& g : got) t.push_back(g.substr(0, g.find('.')));
        return t;
      };
      EXPECT_EQ(want_v, tags(v[i].drain())) << c.name << " player " << i;
      EXPECT_EQ(want_a, tags(a[i].drain())) << c.name << " player " << i;
    }
  }
  for (RtpRun* r : video) r->release();
  for (RtpRun* r : audio) r->release();
  pool->retire();
  port.stop();
}

}  // namespace
