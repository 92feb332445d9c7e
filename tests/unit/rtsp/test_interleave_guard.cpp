// What an RTSP connection may interleave: frames only on the channels its SETUPs opened, media
// only when it can be media, judged at the header so that refused and skipped frames are never
// held; and a frame pipelined behind the SETUP that opens its channel still gets through.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "rtsp/interleave_guard.h"
#include "rtsp/rtsp_parse.h"
#include "rtsp_test_util.h"
#include "runtime/result_code.h"

namespace interleave_guard_test {

using rtsptest::bytes;
using Verdict = InterleaveGuard::Verdict;

namespace {

std::string frame(int channel, const std::string& packet) {
  return bytes({'$', channel, int(packet.size() >> 8), int(packet.size() & 255)}) + packet;
}

std::string rtp(uint16_t seq, const std::string& payload = "\x65vid") {
  rtsptest::Rtp r;
  r.seq = seq;
  r.payload = payload;
  return r.build();
}

// A 65 535-byte FU-A start that never ends: the biggest frame a peer can announce.
std::string fu_a_start_65535() {
  std::string p = rtp(1, "\x7c\x85");
  p.resize(65535, 'x');
  return p;
}

// A publisher: RTP on 0, RTCP on 1.
InterleaveGuard publisher() {
  InterleaveGuard g;
  g.open(0, true);
  g.open(1, false);
  return g;
}

TEST(InterleaveGuard, VerdictsOfOneConnection) {
  const std::string rr = bytes({0x81, 201, 0, 1, 1, 2, 3, 4});
  struct Case {
    const char* name;
    bool player;  // channels 0 and 1 opened as a player's, else as a publisher's
    int channel;
    std::string packet;
    Verdict header, frame;  // frame: at_frame's verdict after kTake
  };
  const std::vector<Case> cases = {
      {"publisher's RTP", false, 0, rtp(1), Verdict::kTake, Verdict::kTake},
      {"publisher's RTCP", false, 1, rr, Verdict::kSkip, Verdict::kSkip},
      {"player's RTCP", true, 1, rr, Verdict::kSkip, Verdict::kSkip},
      {"player on its RTP channel", true, 0, rtp(1), Verdict::kSkip, Verdict::kSkip},
      {"a channel nobody opened", false, 2, rtp(1), Verdict::kUnknownChannel,
       Verdict::kUnknownChannel},
      {"channel 255", true, 255, rr, Verdict::kUnknownChannel, Verdict::kUnknownChannel},
      {"empty", false, 0, "", Verdict::kSkip, Verdict::kSkip},
      {"empty RTCP", true, 1, "", Verdict::kSkip, Verdict::kSkip},
      {"too long", false, 0, fu_a_start_65535(), Verdict::kSkip, Verdict::kSkip},
      {"shorter than a header", false, 0, "\x80\x60\x00", Verdict::kSkip, Verdict::kSkip},
      {"not version 2", false, 0, std::string("\x40") + rtp(1).substr(1), Verdict::kTake,
       Verdict::kSkip},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InterleaveGuard g;
    g.open(0, !c.player);
    g.open(1, false);
    const Verdict h =
        g.at_header(static_cast<uint8_t>(c.channel), static_cast<uint16_t>(c.packet.size()));
    EXPECT_EQ(h, c.header);
    if (h == Verdict::kTake) {
      EXPECT_EQ(g.at_frame(reinterpret_cast<const uint8_t*>(c.packet.data()), c.packet.size()),
                c.frame);
    }
    if (h == Verdict::kUnknownChannel) {
      EXPECT_NE(g.why().find("channel " + std::to_string(c.channel)), std::string::npos) << g.why();
    }
  }
}

TEST(InterleaveGuard, ARunOfJunkEndsTheConnectionAndMediaBreaksTheRun) {
  InterleaveGuard g = publisher();
  for (uint32_t i = 1; i < InterleaveGuard::kMaxJunkFrames; ++i) {
    ASSERT_EQ(g.at_header(0, 0), Verdict::kSkip) << i;
    // Media now and then keeps a publisher that once sent a bad frame.
    if (i == InterleaveGuard::kMaxJunkFrames / 2) {
      const std::string good = rtp(1);
      ASSERT_EQ(g.at_header(0, static_cast<uint16_t>(good.size())), Verdict::kTake);
      ASSERT_EQ(g.at_frame(reinterpret_cast<const uint8_t*>(good.data()), good.size()),
                Verdict::kTake);
    }
  }
  for (uint32_t i = 0; i < InterleaveGuard::kMaxJunkFrames / 2; ++i)
    ASSERT_EQ(g.at_header(0, 0), Verdict::kSkip) << i;
  EXPECT_EQ(g.at_header(0, 0), Verdict::kTooMuchJunk);
  EXPECT_NE(g.why().find("no media"), std::string::npos) << g.why();
}

class GuardedParse : public rtsptest::StTest {};

// Feeds `input` in pieces of `piece` bytes as the session does: requests taken after every read,
// and the parser called again while a frame waits behind them. `on_request` sees each request
// before the frames behind it are read. Returns the last result.
int feed(RTSPParse& p, const std::string& input, size_t piece,
         const std::function<void(RTSPPackage&)>& on_request, std::vector<std::string>& frames) {
  int rc = RC_SUCCESS;
  for (size_t pos = 0; pos < input.size() && (rc == RC_SUCCESS || rc == RC_BUSY); pos += piece) {
    const size_t n = std::min(piece, input.size() - pos);
    rc = p.putData(static_cast<int>(n), input.data() + pos);
    for (;;) {
      while (RTSPPackage* m = p.getPacket()) {
        on_request(*m);
        delete m;
      }
      if ((rc != RC_SUCCESS && rc != RC_BUSY) || !p.waitsForRequests()) break;
      rc = p.putData(0, nullptr);
    }
    while (RTSPTcpData* f = p.getData()) {
      // With the sequence number the parser's one header check read, handed on with the frame.
      const Brennavoltique::rtp_header_view* h = f->rtp_header();
      frames.push_back(std::to_string(f->getChannelId()) + ":" + f->getData() +
                       (h != nullptr ? "#" + std::to_string(h->seq) : std::string()));
      delete f;
    }
  }
  return rc;
}

TEST_F(GuardedParse, AFrameBehindItsSetupIsReadAfterTheSetup) {
  const std::string setup =
      "SETUP rtsp://h/live/s/streamid=0 RTSP/1.0\r\nCSeq: 3\r\n"
      "Transport: RTP/AVP/TCP;unicast;interleaved=0-1;mode=record\r\n\r\n";
  const std::string input = setup + frame(0, rtp(7)) + frame(1, "\x80\xc8\x00\x01rtcp");
  for (size_t piece : {size_t(1), size_t(5), input.size()}) {
    SCOPED_TRACE(piece);
    InterleaveGuard g;
    RTSPParse p;
    p.setGuard(&g);
    std::vector<std::string> frames;
    const int rc = feed(
        p, input, piece,
        [&](RTSPPackage& m) {
          if (m.isSetup()) g.open(0, true), g.open(1, false);
        },
        frames);
    EXPECT_EQ(rc, RC_BUSY);
    EXPECT_FALSE(p.refused());
    // The RTCP is read past; the RTP waits for the hub.
    EXPECT_EQ(frames, std::vector<std::string>{"0:" + rtp(7) + "#7"});
  }
}

TEST_F(GuardedParse, WhatCannotBeMediaIsNeverHeld) {
  struct Case {
    const char* name;
    std::string unit;  // sent over and over
    bool closes_at_header;
  };
  const std::vector<Case> cases = {
      {"65 535-byte FU-A starts", frame(0, fu_a_start_65535()), false},
      {"empty frames", frame(0, ""), false},
      {"frames that are not RTP", frame(0, std::string(20, '\x00')), false},
      {"a channel never set up", frame(9, rtp(1)), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InterleaveGuard g = publisher();
    RTSPParse p;
    p.setGuard(&g);
    std::string input;
    for (uint32_t i = 0; i < InterleaveGuard::kMaxJunkFrames + 4; ++i) input += c.unit;
    std::vector<std::string> frames;
    // Header and the first body bytes only: a refused frame is refused before its body comes.
    const size_t head = c.closes_at_header ? 4 : input.size();
    const int rc = feed(
        p, input.substr(0, head), 4096, [](RTSPPackage&) {}, frames);
    EXPECT_EQ(rc, RC_DATA_FORMAT);
    EXPECT_TRUE(p.refused());
    EXPECT_TRUE(frames.empty());
    EXPECT_EQ(p.readyBytes(), 0u);
    EXPECT_LT(p.getBuffer().size(), 4096u);
    // Nothing more is taken from a refused connection.
    EXPECT_EQ(p.putData(static_cast<int>(c.unit.size()), c.unit.data()), RC_DATA_FORMAT);
  }
}

}  // namespace
}  // namespace interleave_guard_test
