// Shared RTP runs: built once with their interleaved prefixes, home to their pool when the last
// holder lets go (also after the pool's owner left), the UDP batches for sendmmsg, and which
// payloads start something a decoder can begin at. (How TCP players read them: the interleaved
// logs' tests.)
#include <netinet/udp.h>

#include <memory>

#include "rtsp/rtp_run.h"
#include "rtsp_test_util.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

using namespace Brennavoltique;

namespace {

RtpRun* run_of(RtpRunPool* pool, uint8_t channel, bool video, bool key,
               const std::vector<uint32_t>& sizes) {
  RtpRun* run = pool->make(channel, video, key);
  uint16_t seq = 0;
  for (uint32_t n : sizes) {
    const std::vector<uint8_t> p = rtsptest::filled_rtp(n, seq, static_cast<uint8_t>(seq + 1));
    run->append(p.data(), n);
    ++seq;
  }
  return run;
}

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

TEST(RtpRun, SparesKeepOnlyOrdinaryPicturesRoomAndAreFew) {
  // A stream's runs pass through every spare in turn: a spare that kept a key picture's room, or
  // too many spares, would hold that memory for the stream's whole life.
  struct Case {
    const char* what;
    size_t runs;       // runs out at once, then all given back
    uint32_t packet;   // bytes of each of a run's packets
    uint32_t packets;  // packets of each run
    size_t spares;     // spares the pool keeps afterwards
  };
  const Case cases[] = {
      {"one small frame", 1, 1000, 2, 1},
      {"more frames out than spares", RtpRunPool::kSpareRuns + 5, 1000, 2, RtpRunPool::kSpareRuns},
      {"a frame at the room a spare keeps", 1, 1020, 16, 1},
      {"a key picture past it", 1, 1400, 40, 0},
      {"key pictures out at once", 3, 1400, 40, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RtpRunPool* pool = new RtpRunPool();
    std::vector<RtpRun*> out;
    for (size_t i = 0; i < c.runs; ++i)
      out.push_back(run_of(pool, 0, true, false, std::vector<uint32_t>(c.packets, c.packet)));
    for (RtpRun* r : out) r->release();
    EXPECT_EQ(c.spares, pool->spare());
    EXPECT_EQ(0u, pool->lent());
    pool->retire();
  }
}

TEST(RtpRun, AReservedRunTakesItsPacketsWithoutMovingThem) {
  // The packer reserves a frame's room at once: the packets appended after it stay where the
  // first ones were put (no regrowth while the frame is built).
  RtpRunPool* pool = new RtpRunPool();
  RtpRun* run = pool->make(0, true, true);
  run->reserve(10 * (kInterleaveHead + 1400));
  const std::vector<uint8_t> p = rtsptest::filled_rtp(1400, 1, 2);
  run->append(p.data(), 1400);
  const uint8_t* first = run->bytes();
  for (int i = 0; i < 9; ++i) run->append(p.data(), 1400);
  EXPECT_EQ(first, run->bytes());
  EXPECT_EQ(10u, run->packets().size());
  run->release();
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
  const std::vector<uint8_t> p = rtsptest::filled_rtp(1000, 1, 1);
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
      {bytes({0x65, 0x08}), false, false},                  // IDR, a later slice of the picture
      {bytes({0x67, 0x42}), false, true},                   // SPS
      {bytes({0x41, 0x9a}), false, false},                  // non-IDR slice
      {bytes({0x78, 0x00, 0x05, 0x67}), false, true},       // STAP-A starting with an SPS
      {bytes({0x78, 0x00, 0x05, 0x68}), false, false},      // STAP-A of a PPS only
      {bytes({0x7c, 0x85}), false, true},                   // FU-A, start of an IDR
      {bytes({0x7c, 0x85, 0x88}), false, true},             // ... its first slice
      {bytes({0x7c, 0x85, 0x08}), false, false},            // ... a later slice
      {bytes({0x7c, 0x05}), false, false},                  // FU-A, middle of an IDR
      {bytes({0x7c, 0x81}), false, false},                  // FU-A, start of a non-IDR
      {bytes({0x7c}), false, false},                        // cut short
      {bytes({0x26, 0x01}), true, true},                    // IDR_W_RADL (19)
      {bytes({0x40, 0x01}), true, true},                    // VPS
      {bytes({0x02, 0x01}), true, false},                   // TRAIL_R
      {bytes({0x60, 0x01, 0x00, 0x10, 0x40}), true, true},  // AP starting with a VPS
      {bytes({0x26, 0x01, 0x80}), true, true},              // IDR_W_RADL, first segment
      {bytes({0x26, 0x01, 0x00}), true, false},             // IDR_W_RADL, a later segment
      {bytes({0x62, 0x01, 0x93}), true, true},              // FU start of IDR_W_RADL
      {bytes({0x62, 0x01, 0x93, 0x00}), true, false},       // ... of a later segment
      {bytes({0x62, 0x01, 0x13}), true, false},             // FU middle
      {std::string(), false, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.key, rtp_payload_starts_key(reinterpret_cast<const uint8_t*>(c.payload.data()),
                                            c.payload.size(), c.h265))
        << rtsptest::hex(c.payload) << (c.h265 ? " (H.265)" : " (H.264)");
}
