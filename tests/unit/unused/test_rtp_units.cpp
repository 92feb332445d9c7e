// The per-subscriber packetiser of one video access unit (unused/rtp_units.h): parameter sets
// before a subscriber's first picture and after every change, one marker per access unit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "unused/rtp_units.h"

using namespace Brennavoltique;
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
  bool marker(size_t i) const { return (static_cast<uint8_t>(packets[i][1]) & 0x80) != 0; }
  uint8_t at(size_t i, size_t off) const { return static_cast<uint8_t>(packets[i][off]); }
};

uint16_t be16(const std::string& b, size_t off) {
  return static_cast<uint16_t>((static_cast<uint8_t>(b[off]) << 8) |
                               static_cast<uint8_t>(b[off + 1]));
}

std::string nal(uint8_t header, size_t size) {
  std::string s(size, static_cast<char>(0xAB));
  if (size) s[0] = static_cast<char>(header);
  return s;
}

// The rule that runs per subscriber: parameter sets before its first picture, not again while
// they stay the same, again once the stream changes them. Two subscribers keep their own counters.
TEST(UnitsToRtp, ParameterSetsOncePerPlayerAndAfterAChange) {
  RTMP2Rtp packer;
  param_sets sets;
  sets.sps = nal(0x67, 10);
  sets.pps = nal(0x68, 4);
  const std::string idr = nal(0x65, 50), p = nal(0x41, 30);
  std::vector<nal_span> frame_i{{reinterpret_cast<const uint8_t*>(idr.data()), 50}};
  std::vector<nal_span> frame_p{{reinterpret_cast<const uint8_t*>(p.data()), 30}};
  send_rtp_data a, b;
  b.video_seq = 1000;
  Capture ca, cb;

  EXPECT_EQ(units_to_rtp(packer, 96, 0, sets, frame_i, a, ca.sender()), 2);  // STAP-A + IDR
  EXPECT_EQ(units_to_rtp(packer, 96, 3600, sets, frame_p, a, ca.sender()), 1);
  EXPECT_EQ(ca.at(0, 12) & 0x1F, 24);
  EXPECT_EQ(units_to_rtp(packer, 96, 3600, sets, frame_p, b, cb.sender()), 2);  // a late joiner
  EXPECT_EQ(cb.at(0, 12) & 0x1F, 24);
  EXPECT_EQ(be16(cb.packets[0], 2), 1000);
  EXPECT_EQ(be16(ca.packets[2], 2), 2);

  sets.sps = nal(0x67, 12);  // new stream parameters
  EXPECT_EQ(units_to_rtp(packer, 96, 7200, sets, frame_i, a, ca.sender()), 2);
  EXPECT_EQ(ca.at(3, 12) & 0x1F, 24);
  EXPECT_EQ(a.sps, sets.sps);

  // Several units: the marker only on the last packet of the access unit.
  ca.packets.clear();
  std::vector<nal_span> two{{reinterpret_cast<const uint8_t*>(p.data()), 30},
                            {reinterpret_cast<const uint8_t*>(p.data()), 30}};
  EXPECT_EQ(units_to_rtp(packer, 96, 9000, sets, two, a, ca.sender()), 2);
  EXPECT_FALSE(ca.marker(0));
  EXPECT_TRUE(ca.marker(1));
}

}  // namespace
