// The AAC payload format: frames payloaded and depayloaded give back the same frames; the
// depayloader's AAC-hbr AU headers (RFC 3640), with its bad-input cases. H.264 and H.265
// payloads are tested with their assembler in tests/unit/media/test_rtp_access_unit.cpp.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "rtp/aac_payload.h"
#include "unit/rtp/rtp_test_util.h"

using namespace Brennavoltique;
using rtptest::bytes;
using rtptest::hex;
using rtptest::Rtp;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// One frame of packets as the reorder stream would release it.
class Frame {
 public:
  // Deletes records in both lists because get_aac_frame moves each consumed packet from in to
  // spare, as the tests check, so the Frame owns every record it made wherever it ends up.
  ~Frame() {
    for (auto* p : in) delete p;
    for (auto* p : spare) delete p;
  }
  Frame& add(const Rtp& r, uint64_t ms = 0) { return add(r.build(), ms); }
  // Checks the bytes with rtp_check_packet and copies them into a new rtp_package. payload_offset
  // and payload_size come from the parsed header view, while payload_length is only the size minus
  // the fixed 12-byte header. ms is the release time that get_aac_frame stamps on its units.
  Frame& add(const std::string& b, uint64_t ms = 0) {
    rtp_header_view h;
    EXPECT_EQ(rtp_check_packet(reinterpret_cast<const uint8_t*>(b.data()), b.size(), &h),
              RtpCheck::ok);
    auto* p = new rtp_package();
    memcpy(p->packet, b.data(), b.size());
    p->length = static_cast<uint32_t>(b.size());
    p->payload_length = static_cast<int32_t>(b.size()) - 12;
    p->payload_offset = static_cast<uint32_t>(h.payload_offset);
    p->payload_size = static_cast<uint32_t>(h.payload_size);
    p->seq = h.seq;
    p->timestamp = h.timestamp;
    p->ext_timestamp = h.timestamp;
    p->ms = ms;
    in.push_back(p);
    return *this;
  }
  size_t packets() const { return in.size() + spare.size(); }
  std::vector<rtp_package*> in, spare;
};

// Owns the units get_aac_frame appends to out and deletes them when the block ends.
template <typename T>
struct Units {
  ~Units() {
    for (auto* u : out) delete u;
  }
  std::vector<T*> out;
};

// Builds an AAC-hbr payload: a 16-bit count of AU-header bits (16 per AU unless header_bits
// overrides it), one 16-bit header per AU with a 13-bit size above a 3-bit index of 0, then each
// AU's bytes, filled with fill plus its position. For sizes {10}: 0x00 0x10, then 10 << 3 gives
// 0x00 0x50.
std::string aac_payload(std::vector<int> sizes, char fill = 'a', int header_bits = -1) {
  const int h = header_bits >= 0 ? header_bits : static_cast<int>(16 * sizes.size());
  std::string p = bytes({h >> 8, h & 255});
  for (int s : sizes) p += bytes({(s >> 5) & 255, (s & 31) << 3});
  for (size_t i = 0; i < sizes.size(); ++i)
    p += std::string(static_cast<size_t>(sizes[i]), char(fill + i));
  return p;
}

// ---- AAC ----------------------------------------------------------------------------------------

TEST(AacPayload, RoundTripGivesBackTheFrames) {
  struct Case {
    const char* name;
    int limit;                  // payload bytes per packet
    std::vector<size_t> sizes;  // one frame each, 1024 samples apart
    size_t packets;             // what the payloader makes of them
  };
  // Each packet carries 4 bytes of AU-header section. At a limit of 1460, a 1456-byte frame fills
  // one packet and 1457 needs two. At 64, each packet holds 60 bytes, so 500 takes 9, 60 takes 1
  // and 61 takes 2.
  const std::vector<Case> cases = {
      {"several small frames", 1460, {1, 200, 371}, 3},
      {"a frame at the limit and one past it", 1460, {1456, 1457}, 1 + 2},
      {"the largest frame an AU header describes", 1460, {kAacMaxAuSize}, 6},
      {"small packets", 64, {500, 60, 61}, 9 + 1 + 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rtptest::PayloadLimit limit(c.limit);
    // aac_payload advances seq by reference, so later frames number on from 65534 past 65535 to 0.
    uint16_t seq = 65534;  // across the wrap
    size_t packets = 0;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      const std::string frame = rtptest::nal({0x21}, c.sizes[i], static_cast<unsigned>(i));
      rtp_stamp stamp;
      stamp.payload_type = 97;
      stamp.timestamp = static_cast<uint32_t>(1000 + 1024 * i);
      stamp.ssrc = 9;
      rtptest::Sent sent;
      const uint16_t first = seq;
      ASSERT_EQ(aac_payload(reinterpret_cast<const uint8_t*>(frame.data()), frame.size(), stamp,
                            seq, sent.sink()),
                0);
      sent.expect_well_formed(first, true);
      packets += sent.packets.size();
      // Timed as the reorder buffer times a released frame, on the stream's clock.
      const uint64_t ms = stamp.timestamp * uint64_t(1000) / 48000;
      Frame f;
      for (const std::string& p : sent.packets) f.add(p, ms);
      Units<aac_data> u;
      // Every frame must come back as one AU equal to the sent bytes, with all of its packets
      // moved to spare.
      ASSERT_EQ(get_aac_frame(f.in, f.spare, u.out, 16, aac_clock{48000, 1024}), 0);
      ASSERT_EQ(u.out.size(), 1u);
      EXPECT_EQ(u.out[0]->data, frame);
      EXPECT_EQ(u.out[0]->timestamp, ms);
      EXPECT_EQ(f.spare.size(), sent.packets.size());
    }
    EXPECT_EQ(packets, c.packets);
  }
}

// An empty frame and one a byte past kAacMaxAuSize both return -1 before any packet reaches the
// sink. seq stays 3, so a refused frame uses no sequence numbers.
TEST(AacPayload, FramesNoAuHeaderCanDescribeAreRefused) {
  rtptest::Sent sent;
  uint16_t seq = 3;
  const std::string huge(kAacMaxAuSize + 1, 'y');
  EXPECT_EQ(aac_payload(nullptr, 0, rtp_stamp(), seq, sent.sink()), -1);
  EXPECT_EQ(aac_payload(reinterpret_cast<const uint8_t*>(huge.data()), huge.size(), rtp_stamp(),
                        seq, sent.sink()),
            -1);
  EXPECT_TRUE(sent.packets.empty());
  EXPECT_EQ(seq, 3);
}

TEST(AacDepacketizer, AuHeaders) {
  {
    Frame f;
    // This is 16 header bits, one AU header of size 10, then 10 bytes. The unit keeps the packet's
    // ms of 77.
    f.add({97, 1, 0, bytes({0x00, 0x10, 0x00, 0x50}) + std::string(10, 'x')}, 77);
    Units<aac_data> u;
    ASSERT_EQ(get_aac_frame(f.in, f.spare, u.out, 16), 0);
    ASSERT_EQ(u.out.size(), 1u);
    EXPECT_EQ(u.out[0]->data, std::string(10, 'x'));
    EXPECT_EQ(u.out[0]->timestamp, 77u);
    EXPECT_TRUE(f.in.empty());
    EXPECT_EQ(f.spare.size(), 1u);
  }
  {
    Frame f;
    // Twenty 3-byte AUs need a 320-bit header section. The last AU, filled with 'a' + 19, shows
    // that the headers are walked to the end in order.
    f.add({97, 1, 0, aac_payload(std::vector<int>(20, 3))});
    Units<aac_data> u;
    ASSERT_EQ(get_aac_frame(f.in, f.spare, u.out, 16), 0);
    ASSERT_EQ(u.out.size(), 20u);
    EXPECT_EQ(u.out[19]->data, std::string(3, char('a' + 19)));
  }
  {
    // CSRCs and padding are not part of the payload.
    Rtp r{97, 1, 0, aac_payload({4})};
    // Two CSRC words and 4 padding bytes must not be read as AU bytes, so the unit must still be
    // "aaaa".
    r.csrc = 2;
    r.pad = 4;
    Frame f;
    f.add(r);
    Units<aac_data> u;
    ASSERT_EQ(get_aac_frame(f.in, f.spare, u.out, 16), 0);
    ASSERT_EQ(u.out.size(), 1u);
    EXPECT_EQ(u.out[0]->data, "aaaa");
  }
}

// Several AUs in one packet are consecutive frames: each gets its own time.
TEST(AacDepacketizer, EachAccessUnitItsOwnTime) {
  Frame f;
  // 1024 samples at 44100 Hz is 23.2 ms, so the three AUs land at 10000, 10023 and 10046 (2048
  // samples is 46.4 ms), in whole milliseconds.
  f.add({97, 1, 441000, aac_payload({5, 6, 7})}, 10000);
  Units<aac_data> u;
  aac_clock clock;
  clock.rate = 44100;
  ASSERT_EQ(get_aac_frame(f.in, f.spare, u.out, 16, clock), 0);
  ASSERT_EQ(u.out.size(), 3u);
  EXPECT_EQ(u.out[0]->timestamp, 10000u);
  EXPECT_EQ(u.out[1]->timestamp, 10023u);  // + 1024 samples
  EXPECT_EQ(u.out[2]->timestamp, 10046u);
  EXPECT_EQ(u.out[2]->data, "ccccccc");

  Frame g;
  g.add({97, 1, 480000, aac_payload({5, 6})}, 10000);
  Units<aac_data> v;
  // 960 samples at 48000 Hz is exactly 20 ms, so the second AU sits at 10020.
  clock.rate = 48000;
  clock.samples_per_au = 960;
  ASSERT_EQ(get_aac_frame(g.in, g.spare, v.out, 16, clock), 0);
  EXPECT_EQ(v.out[1]->timestamp, 10020u);
}

TEST(AacDepacketizer, BadAuHeaderSections) {
  struct Case {
    std::string name;
    std::string payload;
    int au_bits;
    size_t units;
    std::string log;
  };
  // In the first case, 2 + 4 + 4 + 5 bytes keeps both AU headers and the first 4-byte AU but only
  // 5 of the second AU's 9 bytes. 0x1000 bits announce a 512-byte header section with 2 bytes
  // left. One byte cannot hold the 16-bit length. A size-0 AU is dropped while the 2-byte AU still
  // comes out.
  const Case cases[] = {
      {"second AU runs past the payload", aac_payload({4, 9}).substr(0, 2 + 4 + 4 + 5), 16, 1,
       "runs past"},
      {"header section past the payload", bytes({0x10, 0x00, 1, 2}), 16, 0,
       "bad au header section"},
      {"header bits not a multiple of 16", aac_payload({4}, 'a', 12), 16, 0,
       "bad au header section"},
      {"no header section", bytes({0x00}), 16, 0, "no au header section"},
      {"zero header bits", bytes({0x00, 0x00, 1}), 16, 0, "bad au header section"},
      {"another AU-header layout", aac_payload({4}), 8, 0, "au header length 8 not supported"},
      {"AU of size 0 skipped", aac_payload({0, 2}), 16, 1, ""},
  };
  // Every case must return 0 and still move its packet to spare. An empty log skips the stderr
  // check.
  for (const auto& c : cases) {
    Frame f;
    f.add({97, 1, 0, c.payload});
    Units<aac_data> u;
    CaptureStderr();
    EXPECT_EQ(get_aac_frame(f.in, f.spare, u.out, c.au_bits), 0) << c.name;
    std::string err = GetCapturedStderr();
    EXPECT_EQ(u.out.size(), c.units) << c.name;
    if (!c.log.empty()) {
      EXPECT_NE(err.find(c.log), std::string::npos) << c.name << ": " << err;
    }
    EXPECT_EQ(f.spare.size(), 1u) << c.name;
  }
}

TEST(AacDepacketizer, FragmentedAccessUnit) {
  // The marked first and last bytes expose fragments joined out of order or cut short.
  std::string au(3000, 'q');
  au[0] = 'A';
  au[2999] = 'Z';
  // Each fragment repeats the 4-byte header section that describes the whole 3000-byte AU, then
  // carries n bytes of it starting at from.
  auto fragment = [&](size_t from, size_t n) {
    return aac_payload({3000}).substr(0, 4) + au.substr(from, n);
  };
  {
    Frame f;
    // Seq 10 to 12 with one timestamp carry 1400 + 1400 + 200 bytes, the whole AU.
    f.add({97, 10, 5, fragment(0, 1400)})
        .add({97, 11, 5, fragment(1400, 1400)})
        .add({97, 12, 5, fragment(2800, 200)});
    Units<aac_data> u;
    ASSERT_EQ(get_aac_frame(f.in, f.spare, u.out, 16), 0);
    ASSERT_EQ(u.out.size(), 1u);
    EXPECT_EQ(u.out[0]->data, au);
  }
  {
    Frame f;  // the middle fragment is lost
    // Without seq 11 only 1600 of the 3000 bytes arrive, and the AU is dropped rather than emitted
    // short.
    f.add({97, 10, 5, fragment(0, 1400)}).add({97, 12, 5, fragment(2800, 200)});
    Units<aac_data> u;
    CaptureStderr();
    ASSERT_EQ(get_aac_frame(f.in, f.spare, u.out, 16), 0);
    EXPECT_NE(GetCapturedStderr().find("au fragment lost"), std::string::npos);
    EXPECT_TRUE(u.out.empty());
  }
  {
    Frame f;  // the end never comes
    f.add({97, 10, 5, fragment(0, 1400)});
    Units<aac_data> u;
    ASSERT_EQ(get_aac_frame(f.in, f.spare, u.out, 16), 0);
    EXPECT_TRUE(u.out.empty());
  }
}

TEST(Depacketizer, UnitPoolReusesRecords) {
  // Two packets with one 2-byte AU each give two records, and both go back to the pool. The next
  // call takes one, so it is either the first record or one stays spare.
  unit_pool<aac_data> pool;
  Frame f;
  f.add({97, 1, 0, aac_payload({2})}).add({97, 2, 0, aac_payload({2})});
  std::vector<aac_data*> out;
  ASSERT_EQ(get_aac_frame(f.in, f.spare, out, 16, aac_clock(), &pool), 0);
  ASSERT_EQ(out.size(), 2u);
  aac_data* first = out[0];
  for (auto* u : out) pool.give(u);
  EXPECT_EQ(pool.spare(), 2u);
  out.clear();
  f.add({97, 3, 0, aac_payload({3}, 'c')});
  ASSERT_EQ(get_aac_frame(f.in, f.spare, out, 16, aac_clock(), &pool), 0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0] == first || pool.spare() == 1u);
  EXPECT_EQ(out[0]->data, "ccc");
  // A record that grew large is freed rather than kept.
  out[0]->data.assign(unit_pool<aac_data>::kKeepCapacity + 1, 'x');
  pool.give(out[0]);
  EXPECT_EQ(pool.spare(), 1u);
}

// Random payloads of every form must never read outside the packet (checked under ASan).
TEST(Depacketizer, FuzzStyleInputFailsCleanly) {
  // A fixed seed replays the same 3000 rounds of 1 to 6 packets on every run.
  std::mt19937 rng(11);
  CaptureStderr();
  for (int round = 0; round < 3000; ++round) {
    Frame f;
    const int packets = 1 + rng() % 6;
    for (int i = 0; i < packets; ++i) {
      std::string payload(rng() % 40, '\0');
      // Two bytes in three are 0 to 7, which keeps lengths and header fields small enough to land
      // inside short payloads.
      for (auto& c : payload) c = static_cast<char>(rng() % 3 ? rng() % 8 : rng());
      if (!payload.empty() && rng() % 2)
        payload[0] = static_cast<char>(rng() % 2 ? 0x78 + (rng() % 8) : 0x60 + 2 * (rng() % 4));
      f.add({96, static_cast<uint16_t>(round + i), 0, payload});
    }
    const size_t all = f.in.size();
    Units<aac_data> a;
    // The result is ignored. What must hold is that every packet ends in spare.
    get_aac_frame(f.in, f.spare, a.out, 16, aac_clock{44100, 1024});
    EXPECT_EQ(f.spare.size(), all);
  }
  GetCapturedStderr();
}

}  // namespace
