// The sender reports RTSP players get: the NTP time of a Unix time, and the compound's bytes (a
// sender report and the CNAME), which a receiver must be able to walk packet by packet.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "rtp/rtcp_sender_report.h"
#include "rtsp/udp_player_liveness.h"

using namespace Brennavoltique;

namespace {

uint32_t sr_word(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

TEST(RtcpSenderReport, NtpOfUnixTime) {
  struct Case {
    uint64_t unix_us;
    uint32_t seconds;
    uint32_t fraction;
  };
  const Case cases[] = {
      {0, 2208988800u, 0},                    // the Unix epoch
      {500000, 2208988800u, 0x80000000u},     // half a second
      {1000000, 2208988801u, 0},              // carries into the seconds
      {1797000000000000ull, 4005988800u, 0},  // a date in 2026
      {1797000000250000ull, 4005988800u, 0x40000000u},
      {999999, 2208988800u, 0xFFFFEF39u},  // the fraction never reaches a whole second
  };
  for (const Case& c : cases) {
    const uint64_t ntp = ntp_of_unix_us(c.unix_us);
    EXPECT_EQ(c.seconds, static_cast<uint32_t>(ntp >> 32)) << c.unix_us;
    EXPECT_EQ(c.fraction, static_cast<uint32_t>(ntp)) << c.unix_us;
  }
}

TEST(RtcpSenderReport, CompoundBytes) {
  sender_report sr;
  sr.ssrc = 0x11223344;
  sr.ntp = 0xE1A2B3C4D5E6F708ull;
  sr.rtp_time = 0x90000001;
  sr.packets = 1234;
  sr.octets = 567890;
  std::vector<uint8_t> out(kSenderReportSize + 8, 0xEE);
  const size_t n = build_sender_report(sr, out.data());
  ASSERT_EQ(kSenderReportSize, n);
  EXPECT_EQ(0xEE, out[n]) << "wrote past the compound";
  const std::vector<uint8_t> want = {
      // sender report: V=2, RC=0, PT=200, 6 words after the first
      0x80, 200, 0, 6, 0x11, 0x22, 0x33, 0x44, 0xE1, 0xA2, 0xB3, 0xC4, 0xD5, 0xE6, 0xF7,
      0x08,                                            // NTP time
      0x90, 0x00, 0x00, 0x01,                          // RTP time
      0x00, 0x00, 0x04, 0xD2, 0x00, 0x08, 0xAA, 0x52,  // packets, octets
      // source description: one chunk, PT=202, 5 words after the first
      0x81, 202, 0, 5, 0x11, 0x22, 0x33, 0x44, 1, 11, 'm', 'o', 'r', 'v', 'a', 'l', 'e', 'n', 't',
      'i', 'x',  // CNAME
      0, 0, 0};  // the end of the item list, then padding to 32 bits
  EXPECT_EQ(want, std::vector<uint8_t>(out.begin(), out.begin() + static_cast<long>(n)));
}

TEST(RtcpSenderReport, ReceiversCanWalkTheCompound) {
  sender_report sr;
  sr.ssrc = 7;
  uint8_t out[kSenderReportSize];
  const size_t n = build_sender_report(sr, out);
  // Each packet's length field leads exactly to the next, and the last ends the compound.
  size_t at = 0;
  int packets = 0;
  while (at + 4 <= n) {
    EXPECT_EQ(2, out[at] >> 6) << "version at " << at;
    EXPECT_EQ(7u, sr_word(out + at + 4)) << "SSRC at " << at;
    at += (static_cast<size_t>(out[at + 2]) << 8 | out[at + 3]) * 4 + 4;
    ++packets;
  }
  EXPECT_EQ(n, at);
  EXPECT_EQ(2, packets);
  EXPECT_EQ(0u, n % 4);
  // Our own receiver-side check takes it for a report, as a player's stack would.
  EXPECT_TRUE(is_rtcp_report(out, n));
}

}  // namespace
