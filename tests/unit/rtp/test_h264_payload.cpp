// The H.264 payload format both ways: what the payloader makes of a picture's units (single NAL
// unit packets, FU-A fragments, the parameter sets in one STAP-A or on their own) comes back unit
// for unit through the access-unit assembler, at every payload limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtp/h264_payload.h"
#include "rtp/rtp_access_unit.h"
#include "unit/rtp/rtp_test_util.h"

using namespace Brennavoltique;
using rtptest::nal;

namespace {

struct H264Trip {
  const char* name;
  int limit;                         // payload bytes per packet
  std::string sps, pps;              // sent ahead of the picture when set
  std::vector<std::string> picture;  // the picture's units, in order
  size_t packets;                    // what the payloader makes of them
};

TEST(H264Payload, RoundTripGivesBackTheUnits) {
  const std::string sps = nal({0x67, 0x42, 0, 0x1E}, 20), pps = nal({0x68, 0xCE}, 4);
  const std::vector<H264Trip> cases = {
      {"one small slice", 1460, "", "", {nal({0x41}, 100)}, 1},
      {"a key picture behind its sets", 1460, sps, pps, {nal({0x65}, 5000)}, 1 + 4},
      {"units at the limit and one past it",
       1460,
       "",
       "",
       {nal({0x41}, 1460, 2), nal({0x41}, 1461, 3), nal({0x01}, 10, 4)},
       1 + 2 + 1},
      {"sets too big for one packet together", 64, sps, nal({0x68}, 60), {nal({0x65}, 300)}, 2 + 5},
      {"a set larger than a packet", 64, nal({0x67, 0x64}, 150), pps, {nal({0x65}, 62)}, 3 + 1 + 1},
      {"a slice in many fragments", 64, "", "", {nal({0x41}, 1000)}, 17},
  };
  for (const H264Trip& c : cases) {
    SCOPED_TRACE(c.name);
    rtptest::PayloadLimit limit(c.limit);
    rtp_stamp stamp;
    stamp.payload_type = 96;
    stamp.timestamp = 3600;
    stamp.ssrc = 0x0A0B0C0D;
    const bool key = !c.sps.empty();
    std::vector<std::string> sets;
    if (key) sets = {c.sps, c.pps};
    RtpAccessUnit assembler(CODEC_H264);
    VideoAccessUnit au;
    rtptest::expect_video_round_trip(
        assembler, sets,
        [&](const rtp_stamp& st, uint16_t& seq, const rtp_packet_sink& sink) {
          return h264_payload_sets(c.sps, c.pps, st, seq, sink);
        },
        h264_payload, c.picture, stamp, 65530 /* across the wrap */, c.packets, au);
    EXPECT_EQ(au.changed, key);
    if (key) {
      EXPECT_EQ(assembler.sps(), c.sps);
      EXPECT_EQ(assembler.pps(), c.pps);
    }
  }
}

TEST(H264Payload, NothingToSendIsRefused) {
  rtptest::Sent sent;
  uint16_t seq = 7;
  EXPECT_EQ(h264_payload(nullptr, 0, rtp_stamp(), seq, true, sent.sink()), -1);
  EXPECT_EQ(h264_payload_sets("", "", rtp_stamp(), seq, sent.sink()), -1);
  EXPECT_TRUE(sent.packets.empty());
  EXPECT_EQ(seq, 7);
}

}  // namespace
