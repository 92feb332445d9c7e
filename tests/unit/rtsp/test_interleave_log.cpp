// RTSP players over TCP read the stream's RTP runs from a shared log: each player's own channel
// prefix without a copy of the packets, its own text never inside a packet, the cap and the
// key-frame rule of every viewer (a whole frame, from its first packet), and the runs home once
// no player needs them.
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <thread>

#include "hub/viewer_log.h"
#include "rtsp/interleave_log.h"
#include "rtsp/rtp_run.h"
#include "rtsp/rtsp_session.h"
#include "rtsp_test_util.h"

using namespace Brennavoltique;

// Named: the folder's tests build as one unit.
namespace interleave_test {

// A run of one frame: `count` packets of `len` bytes numbered from `seq`.
RtpRun* frame(RtpRunPool* pool, uint8_t channel, bool video, bool key, uint16_t seq, int count,
              uint32_t len = 1400) {
  RtpRun* run = pool->make(channel, video, key);
  for (int i = 0; i < count; ++i) {
    const uint16_t n = static_cast<uint16_t>(seq + i);
    const std::vector<uint8_t> p = rtsptest::filled_rtp(len, n, static_cast<uint8_t>(n));
    run->append(p.data(), len);
  }
  return run;
}

struct Frame {
  int channel;
  uint16_t seq;
  size_t len;
};

// Splits interleaved output into its packets; `rest` gets what follows the last whole one.
std::vector<Frame> frames(const std::string& s, std::string* rest = nullptr) {
  std::vector<Frame> out;
  size_t i = 0;
  while (i + 4 <= s.size() && s[i] == '$') {
    const size_t len = (static_cast<uint8_t>(s[i + 2]) << 8) | static_cast<uint8_t>(s[i + 3]);
    if (i + 4 + len > s.size()) break;
    out.push_back(Frame{static_cast<uint8_t>(s[i + 1]), rtsptest::be16(s, i + 4 + 2), len});
    i += 4 + len;
  }
  if (rest != nullptr) {
    *rest = s.substr(i);
  } else {
    EXPECT_EQ(i, s.size()) << "output is not whole interleaved frames";
  }
  return out;
}

// A player connection over a socketpair, on a log; the test reads the far end.
struct Player {
  int fds[2] = {-1, -1};
  st_netfd_t sock = nullptr;
  std::unique_ptr<RTSPSession> session;
  InterleaveLog* on = nullptr;
  explicit Player(InterleaveLog& log, int sndbuf = 0) : on(&log) {
    EXPECT_TRUE(rtsptest::st_ready());
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    if (sndbuf > 0) setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    sock = st_netfd_open_socket(fds[0]);
    session.reset(new RTSPSession(sock, nullptr));
    log.log().add(&session->member());
    log.log().start_at_end(&session->member());
    session->member().set_log(&log.log());
  }
  ~Player() {
    on->log().remove(&session->member());
    session->member().set_log(nullptr);
    session.reset();
    st_netfd_close(sock);
    close(fds[1]);
  }
};

// A viewer that never takes anything by itself: what it would be sent is read with gather.
struct Stalled : LogViewer {
  int drops = 0;
  int direct_fd() override { return -1; }
  void wake() override {}
  void wrote(size_t) override {}
  void failed(int) override {}
  void dropped() override { ++drops; }
  // Everything it is behind on, as bytes (moves it to the log's last flush).
  std::string take(ViewerLog& log) {
    std::vector<iovec> iov;
    const size_t n = log.gather(this, iov, SIZE_MAX);
    std::string out;
    for (const iovec& io : iov) out.append(static_cast<const char*>(io.iov_base), io.iov_len);
    log.advance(this, n);
    return out;
  }
};

constexpr size_t kNoCap = SIZE_MAX;

}  // namespace interleave_test

using namespace interleave_test;

TEST(InterleaveLog, PlayersOfEachChannelGetTheSamePacketsBehindTheirOwnPrefix) {
  RtpRunPool* pool = new RtpRunPool();
  {
    InterleaveLog same({{0, true}});
    InterleaveLog other({{6, true}});
    Player a(same), b(other);
    RtpRun* run = frame(pool, 0, true, true, 10, 3);
    same.append(0, run);
    other.append(0, run);
    run->release();  // the builder's
    EXPECT_EQ(1u + 3u, run->refs()) << "one entry for the run on its own channel, one per packet";
    same.log().flush(kNoCap);
    other.log().flush(kNoCap);
    const std::vector<Frame> ga = frames(rtsptest::drain(a.fds[1]));
    const std::vector<Frame> gb = frames(rtsptest::drain(b.fds[1]));
    ASSERT_EQ(3u, ga.size());
    ASSERT_EQ(3u, gb.size());
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(0, ga[i].channel);
      EXPECT_EQ(6, gb[i].channel);
      EXPECT_EQ(10 + i, ga[i].seq);
      EXPECT_EQ(ga[i].seq, gb[i].seq);
      EXPECT_EQ(1400u, gb[i].len);
    }
    // Written to every player: the run is home without anyone taking a hub lock.
    EXPECT_EQ(0u, pool->lent());
  }
  pool->retire();
}

TEST(InterleaveLog, TextOfItsOwnNeverLandsInsideAPacket) {
  // A flush that the socket took only part of leaves the player inside a run; a reply queued
  // then must wait for the rest of it, or the player loses its framing.
  RtpRunPool* pool = new RtpRunPool();
  {
    InterleaveLog log({{0, true}});
    Player p(log, 4096);
    RtpRun* run = frame(pool, 0, true, true, 1, 40);  // 56 KiB, far more than the socket takes
    log.append(0, run);
    run->release();
    log.log().flush(kNoCap);
    ASSERT_TRUE(p.session->member().inside_entry())
        << "the socket took the whole run; the test shows nothing";
    const std::string reply = "RTSP/1.0 200 OK\r\nCSeq: 3\r\n\r\n";
    p.session->member().push_data(reply.data(), reply.size());
    std::atomic<bool> done{false};
    std::string got;
    std::thread reader([&] {
      while (!done) got += rtsptest::drain(p.fds[1]);
      got += rtsptest::drain(p.fds[1]);
    });
    p.session->send_data(true);
    done = true;
    reader.join();
    std::string rest;
    const std::vector<Frame> f = frames(got, &rest);
    ASSERT_EQ(40u, f.size());
    for (size_t i = 0; i < f.size(); ++i) EXPECT_EQ(1 + i, f[i].seq);
    EXPECT_EQ(reply, rest);
  }
  EXPECT_EQ(0u, pool->lent());
  pool->retire();
}

TEST(InterleaveLog, ASlowPlayerResumesAtTheFirstPacketOfAKeyFrame) {
  struct Case {
    const char* what;
    std::vector<InterleaveLog::Track> tracks;  // track 0 video (unless audio-only), 1 audio
    std::string feed;  // per run: K key frame, P inter frame, A audio frame (on track 1 or 0)
    size_t dropped_after;  // runs fed when the flush finds it over the cap
    uint16_t resume_seq;   // the first packet it then gets
  };
  // Each video run is three 1400-byte packets, each audio run one 300-byte packet; the cap is
  // 10 KiB, so a player that took nothing is over it after three video frames.
  const Case cases[] = {
      {"on the runs' own channel", {{0, true}, {2, false}}, "KPPAPKPA", 5, 500},
      {"on another channel, packet by packet", {{4, true}, {6, false}}, "KPPAPKPA", 5, 500},
      {"audio waits for the key frame too", {{0, true}, {2, false}}, "KPPAAAKA", 5, 600},
      {"audio-only: any frame", {{-1, true}, {0, false}}, std::string(40, 'A'), 40, 3900},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RtpRunPool* pool = new RtpRunPool();
    {
      InterleaveLog log(c.tracks);
      Stalled v;
      log.log().add(&v);
      log.log().start_at_end(&v);
      for (size_t i = 0; i < c.feed.size(); ++i) {
        const char k = c.feed[i];
        const uint16_t seq = static_cast<uint16_t>(100 * i);
        RtpRun* run = k == 'A' ? frame(pool, 0, false, false, seq, 1, 300)
                               : frame(pool, 0, true, k == 'K', seq, 3);
        log.append(k == 'A' ? 1 : 0, run);
        run->release();
        if (i + 1 == c.dropped_after) {
          log.log().flush(10 * 1024);
          EXPECT_EQ(1, v.drops);
        }
      }
      log.log().flush(10 * 1024);
      const std::vector<Frame> got = frames(v.take(log.log()));
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(c.resume_seq, got.front().seq);
      if (c.resume_seq % 100 == 0 && c.tracks[0].channel >= 0 && got.size() >= 3) {
        EXPECT_EQ(c.resume_seq + 1, got[1].seq) << "the key frame whole";
        EXPECT_EQ(c.resume_seq + 2, got[2].seq);
      }
      log.log().remove(&v);
    }
    EXPECT_EQ(0u, pool->lent()) << "the log let go of every run when it went";
    pool->retire();
  }
}
