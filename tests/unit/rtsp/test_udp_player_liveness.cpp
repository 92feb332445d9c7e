// When a UDP player counts as gone: requests and receiver reports over a fake clock, and which
// datagrams count as a receiver's report.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "rtsp/udp_player_liveness.h"

namespace {

using Verdict = UdpPlayerLiveness::Verdict;

// One recorded call on the tracker; the cases list their events in time order, and they are
// replayed in that order.
struct Event {
  char kind;  // 'q' request, 'r' receiver report
  uint64_t at;
};

// One scenario: the events to replay, the time to check at, and the verdict expected at that time.
struct Case {
  const char* name;
  std::vector<Event> events;
  uint64_t now;
  Verdict want;
};

// The session time-out passed to check(), in the same units as the event times.
constexpr uint64_t kSession = 60000;

TEST(UdpPlayerLiveness, RequestsAndReports) {
  // Worked boundaries: with no events, 60000 since 0 is alive and 60001 lapses, so only more than
  // kSession counts. A request at 50000 checked at 110001 is 60001 old and lapses. A report at
  // 5000 checked at 65001 gives kReportsStopped, not kSessionLapsed, even when later requests keep
  // the session going. In the last case, a report at 100000 keeps the player alive at 120000
  // although the request is 90000 old.
  const Case cases[] = {
      {"fresh player within the time-out", {}, 59000, Verdict::kAlive},
      {"silent player past the time-out", {}, 60001, Verdict::kSessionLapsed},
      {"exactly at the time-out is still alive", {}, 60000, Verdict::kAlive},
      {"keep-alive requests", {{'q', 50000}, {'q', 100000}}, 150000, Verdict::kAlive},
      {"keep-alives that stopped", {{'q', 50000}}, 110001, Verdict::kSessionLapsed},
      {"reports alone refresh the session", {{'r', 55000}, {'r', 110000}}, 160000, Verdict::kAlive},
      {"reports that stopped, no requests", {{'r', 5000}}, 65001, Verdict::kReportsStopped},
      {"reports that stopped while requests go on",
       {{'r', 5000}, {'q', 40000}, {'q', 64000}},
       65001,
       Verdict::kReportsStopped},
      {"reports and requests both recent", {{'r', 100000}, {'q', 30000}}, 120000, Verdict::kAlive},
  };
  for (const Case& c : cases) {
    // A fresh tracker for each case, started at 0, so silent cases are measured from 0.
    UdpPlayerLiveness live(0);
    for (const Event& e : c.events) {
      if (e.kind == 'q')
        live.request(e.at);
      else
        live.report(e.at);
    }
    EXPECT_EQ(c.want, live.check(c.now, kSession)) << c.name;
  }
}

TEST(UdpPlayerLiveness, WhichDatagramsAreReports) {
  // An empty receiver report (RR, no blocks): 8 bytes, length 1 word after the header.
  const uint8_t rr[] = {0x80, 201, 0, 1, 1, 2, 3, 4};
  // A sender report whose length field of 6 words plus the header word gives (6+1)*4 = 28 bytes,
  // the array's exact size.
  const uint8_t sr[] = {0x80, 200, 0, 6, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0,
                        0,    0,   0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const uint8_t bye[] = {0x81, 203, 0, 1, 1, 2, 3, 4};
  // The top two bits of the first byte hold the version: 0x80 is version 2 and 0x40 is version 1.
  const uint8_t v1[] = {0x40, 201, 0, 1, 1, 2, 3, 4};
  const uint8_t longer[] = {0x80, 201, 0, 7, 1, 2, 3, 4};  // says 32 bytes, has 8
  const uint8_t rtp[] = {0x80, 96, 0, 1, 0, 0, 0, 0, 1, 2, 3, 4};
  struct {
    const char* name;
    const uint8_t* p;
    size_t len;
    bool want;
  } cases[] = {
      {"receiver report", rr, sizeof rr, true},
      {"sender report", sr, sizeof sr, true},
      {"goodbye", bye, sizeof bye, false},
      {"version 1", v1, sizeof v1, false},
      {"length past the datagram", longer, sizeof longer, false},
      {"RTP", rtp, sizeof rtp, false},
      {"short", rr, 4, false},
      {"null", nullptr, 0, false},
  };
  // The null and short cases show that a length below 8 bytes is refused before any byte is read.
  for (const auto& c : cases) EXPECT_EQ(c.want, is_rtcp_report(c.p, c.len)) << c.name;
}

}  // namespace
