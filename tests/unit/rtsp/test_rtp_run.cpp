// Shared RTP runs: built once, handed to every player by reference, each player's own interleaved
// prefix, runs home to their pool when the last holder lets go (also after the pool's owner left),
// the TCP players on the stream's shared logs (their start, the cap and the resume at a key frame),
// the UDP batches for sendmmsg, and which
// payloads start something a decoder can begin at.
#include <netinet/udp.h>

#include <memory>

#include <algorithm>

#include "rtsp/rtp_run.h"
#include "rtsp/rtp_tcp_logs.h"
#include "rtsp/rtsp_session.h"
#include "runtime/rtmp_config.h"
#include "rtsp_test_util.h"
#include "unit/net/net_test_util.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

using namespace Brennavoltique;

namespace {

// An RTP packet of `len` bytes whose payload is filled from `fill`.
std::vector<uint8_t> packet(uint32_t len, uint16_t seq, uint8_t fill) {
  std::vector<uint8_t> p(len, fill);
  p[0] = 0x80;
  p[1] = 96;
  p[2] = static_cast<uint8_t>(seq >> 8);
  p[3] = static_cast<uint8_t>(seq);
  return p;
}

RtpRun* run_of(RtpRunPool* pool, uint8_t channel, bool video, bool key,
               const std::vector<uint32_t>& sizes) {
  RtpRun* run = pool->make(channel, video, key);
  uint16_t seq = 0;
  for (uint32_t n : sizes) {
    const std::vector<uint8_t> p = packet(n, seq, static_cast<uint8_t>(seq + 1));
    run->append(p.data(), n);
    ++seq;
  }
  return run;
}

// Takes everything readable from fd within a short wait (none: what is there now).
std::string drain(int fd, int wait_ms = 100) {
  std::string out;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0) break;
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Splits interleaved output into (channel, packet) pairs.
std::vector<std::pair<int, std::string>> frames(const std::string& s) {
  std::vector<std::pair<int, std::string>> out;
  size_t i = 0;
  while (i + 4 <= s.size() && s[i] == '$') {
    const size_t len = (static_cast<uint8_t>(s[i + 2]) << 8) | static_cast<uint8_t>(s[i + 3]);
    out.emplace_back(static_cast<uint8_t>(s[i + 1]), s.substr(i + 4, len));
    i += 4 + len;
  }
  EXPECT_EQ(i, s.size()) << "output is not whole interleaved frames";
  return out;
}

// A player connection over a socketpair; the test reads the far end.
struct Player {
  int fds[2] = {-1, -1};
  st_netfd_t sock = nullptr;
  std::unique_ptr<RTSPSession> session;
  Player() {
    EXPECT_TRUE(rtsptest::st_ready());
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    sock = st_netfd_open_socket(fds[0]);
    session.reset(new RTSPSession(sock, nullptr));
  }
  ~Player() {
    session.reset();
    st_netfd_close(sock);
    close(fds[1]);
  }
  // The flush's direct write stopped inside an entry of its log.
  bool log_place_inside() const { return session->log_place.on && session->log_place.off != 0; }
  std::string written(int wait_ms = 100) {
    session->send_data(true);
    return drain(fds[1], wait_ms);
  }
};

}  // namespace

TEST(RtpRun, PacketsFollowTheirPrefixAndGoHomeWithTheLastReference) {
  RtpRunPool* pool = new RtpRunPool();
  RtpRun* run = run_of(pool, 2, true, true, {100, 1400, 30});
  ASSERT_EQ(3u, run->packets().size());
  EXPECT_EQ(3u * kInterleaveHead + 1530u, run->size());
  for (const RtpRun::Packet& p : run->packets()) {
    const uint8_t* head = run->bytes() + p.at - kInterleaveHead;
    EXPECT_EQ('$', head[0]);
    EXPECT_EQ(2, head[1]);
    EXPECT_EQ(p.len, (uint32_t(head[2]) << 8 | head[3]));
  }
  run->add_ref(2);
  EXPECT_EQ(1u, pool->lent());
  run->release();
  run->release();
  EXPECT_EQ(1u, pool->lent());
  EXPECT_EQ(0u, pool->spare());
  run->release();  // the last one
  EXPECT_EQ(0u, pool->lent());
  EXPECT_EQ(1u, pool->spare());
  // The spare comes back empty, for its new channel.
  RtpRun* again = pool->make(4, false, false);
  EXPECT_EQ(run, again);
  EXPECT_EQ(0u, again->size());
  EXPECT_EQ(4, again->channel());
  again->release();
  pool->retire();
}

TEST(RtpRun, ARetiredPoolLastsUntilItsLastRunIsBack) {
  // Players' connections may still hold runs when the stream's hub goes; under the leak checker
  // this shows that the pool then goes with the last run.
  RtpRunPool* pool = new RtpRunPool();
  RtpRun* a = run_of(pool, 0, false, false, {50});
  RtpRun* b = run_of(pool, 0, false, false, {60});
  b->release();
  pool->retire();
  EXPECT_EQ(1u, pool->lent());
  a->release();  // deletes the pool
}

// A run of one 1500-byte packet whose payload is filled with `id`.
RtpRun* one(RtpRunPool* pool, uint8_t channel, bool video, bool key, uint8_t id) {
  RtpRun* run = pool->make(channel, video, key);
  std::vector<uint8_t> p = packet(1500, id, id);
  run->append(p.data(), 1500);
  return run;
}

// The ids (payload fill) of the RTP packets in interleaved output, with their channel.
std::vector<std::pair<int, int>> ids(const std::string& out) {
  std::vector<std::pair<int, int>> got;
  for (const auto& f : frames(out))
    got.emplace_back(f.first, f.second.size() > 12 ? static_cast<uint8_t>(f.second[12]) : -1);
  return got;
}

TEST(RtpRun, PlayersShareTheRunWithTheirOwnChannel) {
  RtpRunPool* pool = new RtpRunPool();
  {
    RtpTcpLogs logs;
    Player same, other;
    same.session->set_log(logs.join(same.session.get(), {0}, true));
    other.session->set_log(logs.join(other.session.get(), {6}, true));
    EXPECT_EQ(2u, logs.logs()) << "one log per set of channels";
    RtpRun* run = run_of(pool, 0, true, true, {1200, 1200, 300});
    logs.append(0, run, true);
    run->release();  // the builder's
    EXPECT_EQ(1u + 3u, run->refs()) << "one reference for the whole run, one per packet otherwise";
    EXPECT_EQ(1u, pool->lent());
    logs.flush(1, true, false);

    const auto a = frames(same.written());
    const auto b = frames(other.written());
    ASSERT_EQ(3u, a.size());
    ASSERT_EQ(3u, b.size());
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(0, a[i].first);
      EXPECT_EQ(6, b[i].first);
      EXPECT_EQ(a[i].second, b[i].second) << "packet " << i << " differs between the players";
      EXPECT_EQ(i == 2 ? 300u : 1200u, a[i].second.size());
    }
    // Written: the next flush lets the entries go and the run is home, without a lock of its
    // own to give it back.
    logs.flush(2, true, false);
    EXPECT_EQ(0u, pool->lent());
    EXPECT_EQ(1u, pool->spare());
    logs.leave(same.session.get());
    logs.leave(other.session.get());
  }
  pool->retire();
}

TEST(RtpRun, RepliesGoBetweenPacketsNeverInsideThem) {
  RtpRunPool* pool = new RtpRunPool();
  {
    RtpTcpLogs logs;
    Player p;
    p.session->set_log(logs.join(p.session.get(), {-1, 2}, false));
    p.session->push_data("RTSP/1.0 200 OK\r\n\r\n");
    RtpRun* run = run_of(pool, 0, false, false, {40});
    logs.append(1, run, false);
    run->release();
    logs.flush(1, true, false);
    p.session->push_data("tail");
    const std::string out = p.written();
    // Its own text is written ahead of the log bytes it has not written yet (a sender report
    // pushed before a track's first packet is read before it), never inside a packet.
    ASSERT_EQ(19u + 4u + 44u, out.size());
    EXPECT_EQ("RTSP/1.0 200 OK\r\n\r\ntail", out.substr(0, 23));
    const auto f = frames(out.substr(23));
    ASSERT_EQ(1u, f.size());
    EXPECT_EQ(2, f[0].first);
    // Caught up, it is written by the flush directly; text pushed later follows.
    RtpRun* next = run_of(pool, 0, false, false, {40});
    logs.append(1, next, false);
    next->release();
    logs.flush(2, true, false);
    p.session->push_data("later");
    const std::string out2 = p.written();
    ASSERT_EQ(44u + 5u, out2.size());
    EXPECT_EQ('$', out2[0]);
    EXPECT_EQ("later", out2.substr(44));
    logs.leave(p.session.get());
  }
  pool->retire();
}

TEST(RtpRun, AReplyThatComesWhileAPacketIsHalfWrittenFollowsThatPacket) {
  RtpRunPool* pool = new RtpRunPool();
  {
    RtpTcpLogs logs;
    Player p;
    int small = 4096;
    setsockopt(p.fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    p.session->set_log(logs.join(p.session.get(), {0, 2}, true));
    RtpRun* run = run_of(pool, 0, true, true, std::vector<uint32_t>(40, 997));
    logs.append(0, run, true);
    run->release();
    // The flush writes what the socket takes and leaves the player inside a packet.
    logs.flush(1, true, false);
    ASSERT_TRUE(p.log_place_inside());
    p.session->push_data("RTSP/1.0 200 OK\r\nCSeq: 5\r\n\r\n");
    nettest::PeerReader reader(p.fds[1]);
    EXPECT_EQ(0, p.session->send_data(true));
    st_usleep(100000);
    // Whole packets and the whole reply, in some order.
    const std::string out = reader.finish();
    size_t at = 0, packets = 0, replies = 0;
    while (at < out.size()) {
      if (out[at] == '$') {
        ASSERT_LE(at + 4, out.size());
        const size_t len =
            (static_cast<uint8_t>(out[at + 2]) << 8) | static_cast<uint8_t>(out[at + 3]);
        ASSERT_EQ(997u, len) << "a packet cut at " << at;
        at += 4 + len;
        ++packets;
        continue;
      }
      const size_t end = out.find("\r\n\r\n", at);
      ASSERT_EQ(0u, out.compare(at, 9, "RTSP/1.0 ")) << "text inside a packet at " << at;
      ASSERT_NE(std::string::npos, end);
      at = end + 4;
      ++replies;
    }
    EXPECT_EQ(40u, packets);
    EXPECT_EQ(1u, replies);
    logs.leave(p.session.get());
  }
  pool->retire();
}

TEST(RtpRun, PlayersThatFallBehindResumeAtAKeyFrameAndHoldNoMoreThanTheCap) {
  const uint32_t saved = RTMPConfig::mFlvBlock;
  RTMPConfig::mFlvBlock = 4;  // KiB: under three 1.5 KiB packets
  RtpRunPool* pool = new RtpRunPool();
  {
    struct Row {
      const char* name;
      std::vector<int> channels;
      bool video_player;
      // The runs: 'K' video key frame, 'v' video, 'a' audio; ids count from 1.
      const char* runs;
      // The ids the player reads once it reads again: nothing broken, from a start point on.
      std::vector<int> want;
    };
    const Row rows[] = {
        {"video and audio: past the cap it waits for the next key frame, audio too",
         {0, 2},
         true,
         "Kvavav"
         "a"
         "Kv",
         {8, 9}},
        {"a key frame within the cap: it moves there", {0, 2}, true, "vvKv", {3, 4}},
        {"audio only: it resumes at the newest audio it can hold",
         {-1, 2},
         false,
         "aaaaaa",
         {5, 6}},
        {"video only: audio is not its track", {0, -1}, true, "KaaKva", {4, 5}},
        {"another channel than the runs': the same rule per packet",
         {4, 6},
         true,
         "KvvvKv",
         {5, 6}},
    };
    for (const Row& row : rows) {
      RtpTcpLogs logs;
      Player p;
      p.session->set_log(logs.join(p.session.get(), row.channels, row.video_player));
      // Text of its own waiting keeps the flush from writing it directly: it reads nothing until
      // written() below, like a peer that stopped reading.
      p.session->push_data("x");
      size_t most_lent = 0;
      for (size_t i = 0; row.runs[i] != 0; ++i) {
        const char c = row.runs[i];
        RtpRun* run = one(pool, 0, c != 'a', c == 'K', static_cast<uint8_t>(i + 1));
        logs.append(c == 'a' ? 1 : 0, run, c != 'a');
        run->release();
        logs.flush(i + 1, true, false);
        most_lent = std::max(most_lent, pool->lent());
      }
      EXPECT_LE(most_lent, 3u) << row.name << ": it held more than the cap of runs";
      // What it is behind on is the stream's, held once: the output budget counts only its text.
      EXPECT_EQ(1u, p.session->held_bytes()) << row.name;
      std::vector<int> got;
      const std::string out = p.written();
      ASSERT_EQ('x', out[0]) << row.name;
      for (const auto& f : ids(out.substr(1))) got.push_back(f.second);
      EXPECT_EQ(row.want, got) << row.name;
      logs.leave(p.session.get());
      logs.flush(100, true, false);
      EXPECT_EQ(0u, pool->lent()) << row.name;
    }
  }
  pool->retire();
  RTMPConfig::mFlvBlock = saved;
}

TEST(RtpRun, APlayerThatNeverReadsHoldsABoundedShareOfTheStream) {
  // Hundreds of frames, a key frame every 25: the log never keeps more than the cap for it.
  const uint32_t saved = RTMPConfig::mFlvBlock;
  RTMPConfig::mFlvBlock = 16;
  RtpRunPool* pool = new RtpRunPool();
  {
    RtpTcpLogs logs;
    Player stuck, reading;
    stuck.session->set_log(logs.join(stuck.session.get(), {0, 2}, true));
    reading.session->set_log(logs.join(reading.session.get(), {0, 2}, true));
    stuck.session->push_data("x");
    size_t most_lent = 0;
    std::vector<int> got;
    for (int i = 0; i < 400; ++i) {
      const bool video = i % 3 != 2;
      RtpRun* run =
          one(pool, video ? 0 : 2, video, video && i % 25 == 0, static_cast<uint8_t>(i % 250 + 1));
      logs.append(video ? 0 : 1, run, video);
      run->release();
      logs.flush(static_cast<uint64_t>(i + 1), true, false);
      most_lent = std::max(most_lent, pool->lent());
      for (const auto& f : ids(reading.written(0))) got.push_back(f.second);
    }
    EXPECT_LE(most_lent, 16u * 1024 / 1504 + 2);
    EXPECT_EQ(400u, got.size()) << "the reading player got every packet";
    logs.leave(stuck.session.get());
    logs.leave(reading.session.get());
  }
  EXPECT_EQ(0u, pool->lent());
  pool->retire();
  RTMPConfig::mFlvBlock = saved;
}

TEST(RtpRun, APlayerStartsAtTheNextRunOfItsTracks) {
  RtpRunPool* pool = new RtpRunPool();
  {
    RtpTcpLogs logs;
    Player early, late;
    early.session->set_log(logs.join(early.session.get(), {0, 2}, true));
    for (int i = 1; i <= 2; ++i) {
      RtpRun* run = one(pool, 0, true, i == 1, static_cast<uint8_t>(i));
      logs.append(0, run, true);
      run->release();
    }
    // It joins between frames: its first packet is the next frame's, key frame or not.
    late.session->set_log(logs.join(late.session.get(), {0, 2}, true));
    RtpRun* audio = one(pool, 2, false, false, 3);
    logs.append(1, audio, false);
    audio->release();
    logs.flush(1, true, false);
    const auto e = ids(early.written());
    const auto l = ids(late.written());
    EXPECT_EQ((std::vector<std::pair<int, int>>{{0, 1}, {0, 2}, {2, 3}}), e);
    EXPECT_EQ((std::vector<std::pair<int, int>>{{2, 3}}), l);
    logs.leave(early.session.get());
    logs.leave(late.session.get());
  }
  pool->retire();
}

TEST(RtpRun, APlayerWhosePeerIsGoneEndsItsWrite) {
  // Its write fails once and its send coroutine returns: it must not go round again and again.
  RtpRunPool* pool = new RtpRunPool();
  {
    RtpTcpLogs logs;
    Player p;
    p.session->set_log(logs.join(p.session.get(), {0, 2}, true));
    RtpRun* run = run_of(pool, 0, true, true, {1200, 1200});
    logs.append(0, run, true);
    run->release();
    close(p.fds[1]);
    p.fds[1] = -1;
    logs.flush(1, true, false);
    EXPECT_NE(0, p.session->send_data(true));
    logs.leave(p.session.get());
  }
  pool->retire();
}

TEST(RtpRun, AClosedPlayerGivesItsQueuedRunsBack) {
  RtpRunPool* pool = new RtpRunPool();
  {
    RtpTcpLogs logs;
    {
      Player p;
      p.session->set_log(logs.join(p.session.get(), {0, 2}, true));
      p.session->push_data("x");  // it reads nothing
      for (int i = 0; i < 3; ++i) {
        RtpRun* run = run_of(pool, 0, false, false, {200, 200});
        logs.append(1, run, false);
        run->release();
      }
      logs.flush(1, true, false);
      EXPECT_EQ(3u, pool->lent());
      logs.leave(p.session.get());
    }
    logs.flush(2, true, false);
    EXPECT_EQ(0u, pool->lent()) << "its runs went home once it left";
    // And what a stream's log still holds goes home with the stream.
    Player q;
    q.session->set_log(logs.join(q.session.get(), {0, 2}, true));
    RtpRun* run = run_of(pool, 0, true, true, {200});
    logs.append(0, run, true);
    run->release();
    EXPECT_EQ(1u, pool->lent());
    logs.leave(q.session.get());
    q.session->set_log(nullptr);
  }
  EXPECT_EQ(0u, pool->lent());
  pool->retire();
}

TEST(UdpBatch, GroupsEqualSizedPacketsForSegmentation) {
  RtpRunPool* pool = new RtpRunPool();
  struct Case {
    std::vector<std::vector<uint32_t>> runs;
    bool segment;
    std::vector<std::pair<size_t, uint16_t>> want;  // (packets, segment size or 0) per message
  };
  const Case cases[] = {
      {{{1472, 1472, 1472, 800}}, true, {{4, 1472}}},
      {{{1472, 1472}, {1472, 900}, {300}}, true, {{4, 1472}, {1, 0}}},  // runs joined
      {{{300}, {1472, 1472}}, true, {{1, 0}, {2, 1472}}},  // a larger packet starts anew
      {{{1472, 800, 1472}}, true, {{2, 1472}, {1, 0}}},    // a shorter one ends a group
      {{{1472, 1472, 800}}, false, {{1, 0}, {1, 0}, {1, 0}}},
  };
  sockaddr_in addr{};
  for (const Case& c : cases) {
    std::vector<RtpRun*> runs;
    for (const auto& sizes : c.runs) runs.push_back(run_of(pool, 0, true, false, sizes));
    UdpBatch batch;
    batch.add(runs, 0, &addr, c.segment);
    ASSERT_EQ(c.want.size(), batch.count()) << "case " << (&c - cases);
    mmsghdr* m = batch.msgs();
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(c.want[i].first, m[i].msg_hdr.msg_iovlen) << "message " << i;
      EXPECT_EQ(&addr, m[i].msg_hdr.msg_name);
      cmsghdr* cm = CMSG_FIRSTHDR(&m[i].msg_hdr);
      if (c.want[i].second == 0) {
        EXPECT_EQ(nullptr, cm);
        continue;
      }
      ASSERT_NE(nullptr, cm);
      EXPECT_EQ(SOL_UDP, cm->cmsg_level);
      EXPECT_EQ(UDP_SEGMENT, cm->cmsg_type);
      uint16_t size = 0;
      memcpy(&size, CMSG_DATA(cm), sizeof size);
      EXPECT_EQ(c.want[i].second, size);
    }
    // The datagrams carry the packets themselves, without the interleaved prefixes.
    EXPECT_EQ(0x80, static_cast<const uint8_t*>(m[0].msg_hdr.msg_iov[0].iov_base)[0]);
    for (RtpRun* r : runs) r->release();
  }
  // A player that began during the batch gets only the runs from its first on, and a group
  // never grows past what one segmented send may carry.
  std::vector<RtpRun*> runs;
  runs.push_back(run_of(pool, 0, true, false, {500}));
  RtpRun* big = pool->make(0, true, true);
  const std::vector<uint8_t> p = packet(1000, 1, 1);
  for (int i = 0; i < 100; ++i) big->append(p.data(), 1000);
  runs.push_back(big);
  UdpBatch batch;
  batch.add(runs, 1, &addr, true);
  EXPECT_EQ(100u, batch.packets());
  ASSERT_EQ(2u, batch.count());
  EXPECT_EQ(UdpBatch::kMaxSegments, batch.msgs()[0].msg_hdr.msg_iovlen);
  for (RtpRun* r : runs) r->release();
  EXPECT_EQ(0u, pool->lent());
  pool->retire();
}

TEST(RtpKey, PayloadsADecoderCanStartAt) {
  struct Case {
    std::string payload;
    bool h265;
    bool key;
  };
  using rtsptest::bytes;
  const Case cases[] = {
      {bytes({0x65, 0x88}), false, true},                   // IDR slice
      {bytes({0x67, 0x42}), false, true},                   // SPS
      {bytes({0x41, 0x9a}), false, false},                  // non-IDR slice
      {bytes({0x78, 0x00, 0x05, 0x67}), false, true},       // STAP-A starting with an SPS
      {bytes({0x78, 0x00, 0x05, 0x68}), false, false},      // STAP-A of a PPS only
      {bytes({0x7c, 0x85}), false, true},                   // FU-A, start of an IDR
      {bytes({0x7c, 0x05}), false, false},                  // FU-A, middle of an IDR
      {bytes({0x7c, 0x81}), false, false},                  // FU-A, start of a non-IDR
      {bytes({0x7c}), false, false},                        // cut short
      {bytes({0x26, 0x01}), true, true},                    // IDR_W_RADL (19)
      {bytes({0x40, 0x01}), true, true},                    // VPS
      {bytes({0x02, 0x01}), true, false},                   // TRAIL_R
      {bytes({0x60, 0x01, 0x00, 0x10, 0x40}), true, true},  // AP starting with a VPS
      {bytes({0x62, 0x01, 0x93}), true, true},              // FU start of IDR_W_RADL
      {bytes({0x62, 0x01, 0x13}), true, false},             // FU middle
      {std::string(), false, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.key, rtp_payload_starts_key(reinterpret_cast<const uint8_t*>(c.payload.data()),
                                            c.payload.size(), c.h265))
        << rtsptest::hex(c.payload) << (c.h265 ? " (H.265)" : " (H.264)");
}
