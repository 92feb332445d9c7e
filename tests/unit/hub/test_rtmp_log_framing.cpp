// The chunk header every RTMP player of a stream shares for one message of the stream's log.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hub/rtmp_log_framing.h"
#include "rtmp/hub_ports.h"

namespace {

std::string hex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

TEST(RtmpLogFraming, OneFullHeaderOnMessageStreamOneAndNothingAfter) {
  struct Case {
    const char* what;
    uint8_t type;
    uint64_t ts;
    size_t len;
    bool ok;
    const char* head;  // hex
  };
  const std::vector<Case> cases = {
      {"audio at 0", 8, 0, 4, true,
       "04"
       "000000"
       "000004"
       "08"
       "01000000"},
      {"video: 24-bit time", 9, 0x123456, 0x10203, true,
       "04"
       "123456"
       "010203"
       "09"
       "01000000"},
      {"video at the 24-bit limit: extended time behind", 9, 0xFFFFFF, 7, true,
       "04"
       "ffffff"
       "000007"
       "09"
       "01000000"
       "00ffffff"},
      {"video past 32 bits: time wraps as the protocol counts it", 9, 0x100000005ULL, 7, true,
       "04"
       "000005"
       "000007"
       "09"
       "01000000"},
      {"metadata: on the status chunk stream, stamped 0 as a player's own", 18, 5000, 30, true,
       "05"
       "000000"
       "00001e"
       "12"
       "01000000"},
      {"the largest message goes whole", 9, 40, kPlayerChunkSize, true,
       "04"
       "000028"
       "ffffff"
       "09"
       "01000000"},
      {"nothing longer can be carried whole", 9, 40, size_t(kPlayerChunkSize) + 1, false, ""},
  };
  const LogFraming& framing = rtmp_log_framing();
  for (const Case& c : cases) {
    uint8_t head[LogFraming::kMaxHead];
    uint8_t tail[LogFraming::kMaxTail];
    size_t head_len = 99, tail_len = 99;
    const bool ok = framing.frame(c.type, c.ts, c.len, head, head_len, tail, tail_len);
    EXPECT_EQ(c.ok, ok) << c.what;
    if (!ok || !c.ok) continue;
    EXPECT_EQ(c.head, hex(head, head_len)) << c.what;
    EXPECT_EQ(0u, tail_len) << c.what;
  }
}

}  // namespace
