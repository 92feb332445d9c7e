// The H.265 payload format both ways: what the payloader makes of a picture's units (single NAL
// unit packets, FU fragments that keep LayerId and TID, the parameter sets in one AP or on their
// own) comes back unit for unit through the access-unit assembler, at every payload limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtp/h265_payload.h"
#include "rtp/rtp_access_unit.h"
#include "unit/rtp/rtp_test_util.h"

using namespace Brennavoltique;
using rtptest::nal;

namespace {

struct H265Trip {
  const char* name;
  int limit;                         // payload bytes per packet
  std::string vps, sps, pps;         // sent ahead of the picture when set
  std::vector<std::string> picture;  // the picture's units, in order
  size_t packets;                    // what the payloader makes of them
};

TEST(H265Payload, RoundTripGivesBackTheUnits) {
  const std::string vps = nal({0x40, 0x01}, 24), sps = nal({0x42, 0x01}, 40),
                    pps = nal({0x44, 0x01}, 8);
  const std::vector<H265Trip> cases = {
      {"one small trailing picture", 1460, "", "", "", {nal({0x02, 0x01}, 100)}, 1},
      {"a key picture behind its sets", 1460, vps, sps, pps, {nal({0x26, 0x01}, 5000)}, 1 + 4},
      {"units at the limit and one past it",
       1460,
       "",
       "",
       "",
       {nal({0x02, 0x01}, 1460, 2), nal({0x02, 0x01}, 1461, 3), nal({0x02, 0x01}, 10, 4)},
       1 + 2 + 1},
      {"fragments keep the layer and temporal id", 200, "", "", "", {nal({0x02, 0x03}, 900)}, 5},
      {"sets too big for one packet together", 64, vps, sps, pps, {nal({0x26, 0x01}, 300)}, 3 + 5},
      {"a set larger than a packet",
       64,
       vps,
       nal({0x42, 0x01}, 150),
       pps,
       {nal({0x26, 0x01}, 62)},
       1 + 3 + 1 + 1},
  };
  for (const H265Trip& c : cases) {
    SCOPED_TRACE(c.name);
    rtptest::PayloadLimit limit(c.limit);
    rtp_stamp stamp;
    stamp.payload_type = 98;
    stamp.timestamp = 0xFFFFFF00u;
    stamp.ssrc = 42;
    std::vector<std::string> sets;
    if (!c.vps.empty()) sets = {c.vps, c.sps, c.pps};
    RtpAccessUnit assembler(CODEC_H265);
    VideoAccessUnit au;
    rtptest::expect_video_round_trip(
        assembler, sets,
        [&](const rtp_stamp& st, uint16_t& seq, const rtp_packet_sink& sink) {
          return h265_payload_sets(c.vps, c.sps, c.pps, st, seq, sink);
        },
        h265_payload, c.picture, stamp, 100, c.packets, au);
  }
}

TEST(H265Payload, NothingToSendIsRefused) {
  rtptest::Sent sent;
  uint16_t seq = 7;
  EXPECT_EQ(h265_payload(nullptr, 0, rtp_stamp(), seq, true, sent.sink()), -1);
  EXPECT_EQ(h265_payload_sets("", "", "", rtp_stamp(), seq, sent.sink()), -1);
  EXPECT_TRUE(sent.packets.empty());
  EXPECT_EQ(seq, 7);
}

}  // namespace
