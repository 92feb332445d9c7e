// RTMP-to-RTP packetiser: headers, the fragment splits at the configured size, the AAC AU header
// and its fragments, the parameter-set aggregation, and the per-subscriber rule that sends the
// parameter sets once (again only when they change).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/aac_au_header.h"
#include "rtsp/rtmp_to_rtp.h"
#include "rtsp_test_util.h"

using namespace Brennavoltique;
using rtsptest::be16;
using rtsptest::be32;

namespace {

// What a sender saw: one string per packet.
struct Capture {
  std::vector<std::string> packets;
  rtp_sender sender() {
    return [this](send_rtp_data*, rtp_data* p) {
      packets.emplace_back(reinterpret_cast<const char*>(p->data), p->length);
      return 0;
    };
  }
  size_t payload_size(size_t i) const { return packets[i].size() - kRtpHeaderSize; }
  bool marker(size_t i) const { return (static_cast<uint8_t>(packets[i][1]) & 0x80) != 0; }
  uint8_t at(size_t i, size_t off) const { return static_cast<uint8_t>(packets[i][off]); }
};

// The configured size restored after each test.
class Packetiser : public testing::Test {
 protected:
  void TearDown() override { set_rtp_max_size(kRtpDefaultPayload); }
  RTMP2Rtp packer;
  send_rtp_data sub;
  Capture cap;

  void unit(const std::string& bytes) {
    sub.payload = reinterpret_cast<const uint8_t*>(bytes.data());
    sub.length = static_cast<uint32_t>(bytes.size());
  }

  // Checks the captured packets as one unit cut into fragmentation units (H.264 FU-A, H.265 FU):
  // `pieces[i]` bytes of the unit in packet i after its FU header at `fu_at`; the start bit on the
  // first, the end bit and the marker on the last, the unit's type in every FU header. Returns the
  // pieces joined.
  std::string fragments(const std::vector<size_t>& pieces, size_t fu_at, uint8_t type_mask,
                        int type) const {
    EXPECT_EQ(cap.packets.size(), pieces.size());
    std::string joined;
    for (size_t i = 0; i < pieces.size() && i < cap.packets.size(); ++i) {
      EXPECT_EQ(cap.payload_size(i), pieces[i] + fu_at + 1 - kRtpHeaderSize) << "piece " << i;
      const uint8_t fu = cap.at(i, fu_at);
      EXPECT_EQ((fu & 0x80) != 0, i == 0) << "piece " << i;
      EXPECT_EQ((fu & 0x40) != 0, i + 1 == pieces.size()) << "piece " << i;
      EXPECT_EQ(fu & type_mask, type) << "piece " << i;
      EXPECT_EQ(cap.marker(i), i + 1 == pieces.size()) << "piece " << i;
      joined += cap.packets[i].substr(fu_at + 1);
    }
    return joined;
  }
};

std::string nal(uint8_t header, size_t size, uint8_t fill = 0xAB) {
  std::string s(size, static_cast<char>(fill));
  if (size) s[0] = static_cast<char>(header);
  return s;
}

TEST_F(Packetiser, HeaderFields) {
  packer.set_ssrc(0x11223344);
  sub.video_seq = 0xFFFF;
  const std::string u = nal(0x65, 100);
  unit(u);
  ASSERT_EQ(packer.to_h264(96, 0xCAFEBABE, sub, cap.sender()), 0);
  ASSERT_EQ(packer.to_h264(96, 0xCAFEBABE, sub, cap.sender()), 0);
  ASSERT_EQ(cap.packets.size(), 2u);
  EXPECT_EQ(cap.at(0, 0), 0x80);
  EXPECT_EQ(cap.at(0, 1), 0x80 | 96);
  EXPECT_EQ(be16(cap.packets[0], 2), 0xFFFF);
  EXPECT_EQ(be16(cap.packets[1], 2), 0x0000);  // wraps
  EXPECT_EQ(be32(cap.packets[0], 4), 0xCAFEBABEu);
  EXPECT_EQ(be32(cap.packets[0], 8), 0x11223344u);
  EXPECT_EQ(sub.video_seq, 1);
  EXPECT_EQ(cap.packets[0].substr(kRtpHeaderSize), u);
}

// H.264: a unit within the limit goes whole; a longer one as FU-A pieces that each stay within the
// limit, never a single piece with both S and E, the marker on the last piece only.
TEST_F(Packetiser, H264FragmentsAtTheLimit) {
  struct Case {
    int limit;
    size_t size;
    std::vector<size_t> pieces;  // bytes of the unit (after its header) per FU-A
  };
  const Case cases[] = {
      {1460, 1460, {}},         // fits: one single NAL unit packet
      {1460, 1461, {1458, 2}},  // one byte over: still two pieces
      {1460, 3000, {1458, 1458, 83}},
      {1000, 1200, {998, 201}},
      {64, 200, {62, 62, 62, 13}},
      {10, 100, {62, 37}},      // clamped up to 64
      {5000, 1461, {1458, 2}},  // clamped down to 1460
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("limit " + std::to_string(c.limit) + " size " + std::to_string(c.size));
    set_rtp_max_size(c.limit);
    cap.packets.clear();
    const std::string u = nal(0x65, c.size);
    unit(u);
    ASSERT_EQ(packer.to_h264(96, 0, sub, cap.sender()), 0);
    if (c.pieces.empty()) {
      ASSERT_EQ(cap.packets.size(), 1u);
      EXPECT_EQ(cap.payload_size(0), c.size);
      EXPECT_TRUE(cap.marker(0));
      continue;
    }
    ASSERT_EQ(cap.packets.size(), c.pieces.size());
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      EXPECT_LE(cap.payload_size(i),
                static_cast<size_t>(std::min(std::max(c.limit, kRtpMinPayload), kRtpMaxPayload)));
      EXPECT_EQ(cap.at(i, 12), 0x60 | 28);  // F 0, NRI 3, FU-A
    }
    EXPECT_EQ(u.substr(0, 1) + fragments(c.pieces, 13, 0x1F, 5), u);
  }
}

TEST_F(Packetiser, H265FragmentsKeepLayerAndTid) {
  struct Case {
    int limit;
    size_t size;
    std::vector<size_t> pieces;
  };
  const Case cases[] = {
      {1460, 1460, {}},
      {1460, 1461, {1457, 2}},
      {1460, 3000, {1457, 1457, 84}},
      {64, 130, {61, 61, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("limit " + std::to_string(c.limit) + " size " + std::to_string(c.size));
    set_rtp_max_size(c.limit);
    cap.packets.clear();
    std::string u = nal(19 << 1, c.size);  // IDR_W_RADL
    u[1] = 0x0A;                           // LayerId 1, TID 2
    unit(u);
    ASSERT_EQ(packer.to_h265(98, 0, sub, cap.sender()), 0);
    if (c.pieces.empty()) {
      ASSERT_EQ(cap.packets.size(), 1u);
      EXPECT_EQ(cap.packets[0].substr(12), u);
      continue;
    }
    ASSERT_EQ(cap.packets.size(), c.pieces.size());
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      EXPECT_EQ(cap.at(i, 12), 49 << 1);  // FU, the unit's layer and TID kept
      EXPECT_EQ(cap.at(i, 13), 0x0A);
    }
    EXPECT_EQ(u.substr(0, 2) + fragments(c.pieces, 14, 0x3F, 19), u);
  }
}

TEST_F(Packetiser, EmptyUnitsAreRefused) {
  unit("");
  EXPECT_EQ(packer.to_h264(96, 0, sub, cap.sender()), -1);
  EXPECT_EQ(packer.to_h265(98, 0, sub, cap.sender()), -1);
  EXPECT_EQ(packer.to_aac(97, 0, sub, cap.sender()), -1);
  EXPECT_TRUE(cap.packets.empty());
  EXPECT_EQ(sub.video_seq, 0);
}

TEST_F(Packetiser, AacAuHeaderAndFragments) {
  const std::string frame(300, 'x');
  unit(frame);
  sub.audio_seq = 7;
  ASSERT_EQ(packer.to_aac(97, 44100, sub, cap.sender()), 0);
  ASSERT_EQ(cap.packets.size(), 1u);
  EXPECT_EQ(cap.packets[0].size(), 316u);
  EXPECT_EQ(rtsptest::hex(cap.packets[0].substr(12, 4)), "00 10 09 60");
  EXPECT_TRUE(cap.marker(0));
  EXPECT_EQ(sub.audio_seq, 8);
  EXPECT_EQ(sub.video_seq, 0);  // the counters are independent

  // A frame that does not fit one packet: fragments of the same AU, each with the size of the
  // whole unit, the marker on the last.
  set_rtp_max_size(200);
  cap.packets.clear();
  ASSERT_EQ(packer.to_aac(97, 0, sub, cap.sender()), 0);
  ASSERT_EQ(cap.packets.size(), 2u);
  std::string rebuilt;
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_LE(cap.payload_size(i), 200u);
    EXPECT_EQ(rtsptest::hex(cap.packets[i].substr(12, 4)), "00 10 09 60");
    EXPECT_EQ(cap.marker(i), i == 1);
    rebuilt += cap.packets[i].substr(16);
  }
  EXPECT_EQ(rebuilt, frame);

  // Beyond the 13-bit AU size: nothing.
  const std::string huge(kAacMaxAuSize + 1, 'y');
  unit(huge);
  cap.packets.clear();
  EXPECT_EQ(packer.to_aac(97, 0, sub, cap.sender()), -1);
  EXPECT_TRUE(cap.packets.empty());
}

TEST_F(Packetiser, ParameterSetsInOneAggregate) {
  sub.sps = nal(0x67, 25);
  sub.pps = nal(0x68, 4);
  ASSERT_EQ(packer.to_sps(96, 0, sub, cap.sender()), 0);
  ASSERT_EQ(cap.packets.size(), 1u);
  EXPECT_EQ(cap.packets[0].size(), 46u);
  EXPECT_EQ(cap.at(0, 12), 0x60 | 24);  // STAP-A with the sets' NRI
  EXPECT_EQ(be16(cap.packets[0], 13), 25);
  EXPECT_EQ(cap.packets[0].substr(15, 25), sub.sps);
  EXPECT_EQ(be16(cap.packets[0], 40), 4);
  EXPECT_FALSE(cap.marker(0));  // the picture follows at the same time

  // H.265: VPS first (a decoder rejects an SPS whose VPS it has not seen).
  cap.packets.clear();
  sub.vps = nal(32 << 1, 20);
  sub.sps = nal(33 << 1, 30);
  sub.pps = nal(34 << 1, 6);
  ASSERT_EQ(packer.to_sps(98, 0, sub, cap.sender()), 0);
  ASSERT_EQ(cap.packets.size(), 1u);
  EXPECT_EQ(cap.packets[0].size(), 14u + 22 + 32 + 8);
  EXPECT_EQ(cap.at(0, 12), 48 << 1);
  EXPECT_EQ(cap.at(0, 13), 0x01);
  EXPECT_EQ(be16(cap.packets[0], 14), 20);
  EXPECT_EQ(cap.packets[0].substr(16, 20), sub.vps);

  // Sets too large for one packet go one by one, fragmented as needed.
  cap.packets.clear();
  sub.vps.clear();
  sub.sps = nal(0x67, 1000);
  sub.pps = nal(0x68, 1000);
  ASSERT_EQ(packer.to_sps(96, 0, sub, cap.sender()), 0);
  ASSERT_EQ(cap.packets.size(), 2u);
  EXPECT_EQ(cap.packets[0].substr(12), sub.sps);
  EXPECT_EQ(cap.packets[1].substr(12), sub.pps);

  send_rtp_data empty;
  EXPECT_EQ(packer.to_sps(96, 0, empty, cap.sender()), -1);
}

}  // namespace
