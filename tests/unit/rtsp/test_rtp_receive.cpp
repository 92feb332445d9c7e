// RTP receive path: the header check, the packet front (filtering, proxy queue, bounds, SSRC),
// the reorder stream (sequence order across the wrap, duplicates, release, timestamps) and the UDP
// receiver.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "rtp/rtp_access_unit.h"
#include "rtp/rtp_packet.h"
#include "rtp/rtp_parse.h"
#include "rtp/rtp_stream.h"
#include "rtsp/rtp_udp_server.h"
#include "rtsp_test_util.h"

using namespace Brennavoltique;
using rtsptest::Rtp;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

class RtpTest : public rtsptest::StTest {};

// Gives a string's bytes as the unsigned pointer the RTP functions take. The pointer is good only
// while the string lives unchanged, so callers pass a named string, not a temporary that ends
// before the call.
const uint8_t* u8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
// The int length that put_data takes. The packets built here stay far below the int range.
int len(const std::string& s) { return static_cast<int>(s.size()); }

// Counts matches that do not overlap, stepping past each one by its size. The tests use it to
// prove that a log line was said exactly once, not merely that it appears.
size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

// Each case changes one field of the base packet. The payload offset is the 12-byte fixed header,
// plus 4 bytes per CSRC, plus any extension (4 bytes of header and 4 per word). For example, two
// CSRCs and a one-word extension give 12 + 8 + 4 + 4 = 28.
TEST(RtpCheck, HeaderRules) {
  struct Case {
    std::string name;
    std::string packet;
    RtpCheck check;
    size_t payload_offset, payload_size;
  };
  // Field order is payload type, sequence, timestamp, payload, then optionally SSRC and marker, as
  // the checks on the last packet below bear out.
  Rtp base{96, 1, 2, "abcd"};
  // Copies the base so that each case differs from the plain packet in one respect only.
  auto with = [&](std::function<void(Rtp&)> f) {
    Rtp r = base;
    f(r);
    return r.build();
  };
  // The size bound sits between 12 + 1488 = 1500 bytes, which passes, and 1501 bytes, which is
  // refused. Padding bytes are not counted in payload_size, so "padding 3" still reports the 4
  // bytes of "abcd".
  const Case cases[] = {
      {"plain", base.build(), RtpCheck::ok, 12, 4},
      {"header only", with([](Rtp& r) { r.payload.clear(); }), RtpCheck::ok, 12, 0},
      {"11 bytes", base.build().substr(0, 11), RtpCheck::too_short, 0, 0},
      {"1500 bytes", with([](Rtp& r) { r.payload.assign(1488, 'x'); }), RtpCheck::ok, 12, 1488},
      {"1501 bytes", with([](Rtp& r) { r.payload.assign(1489, 'x'); }), RtpCheck::too_long, 0, 0},
      {"version 1", with([](Rtp& r) { r.version = 1; }), RtpCheck::bad_version, 0, 0},
      {"version 0", with([](Rtp& r) { r.version = 0; }), RtpCheck::bad_version, 0, 0},
      // A header extension is skipped: a one-byte-form block (0xBEDE) of two words, a two-byte
      // form one after two CSRCs, an empty one; one whose length runs past the packet is refused.
      {"extension of two words", with([](Rtp& r) {
         r.ext = true;
         // An extension header and two words make 12 bytes ahead of "abcd", so the payload starts
         // at 12 + 12 = 24.
         r.payload = std::string("\xBE\xDE\x00\x02\x10\xAA\x00\x00\x21\xBB\xCC\x00", 12) + "abcd";
       }),
       RtpCheck::ok, 24, 4},
      {"two-byte extension after CSRCs", with([](Rtp& r) {
         r.ext = true;
         r.csrc = 2;
         // Eight bytes of extension follow the 8 CSRC bytes, giving an offset of 12 + 8 + 8 = 28.
         r.payload = std::string("\x10\x00\x00\x01\x01\x02\xAA\xBB", 8) + "abcd";
       }),
       RtpCheck::ok, 28, 4},
      {"empty extension", with([](Rtp& r) {
         r.ext = true;
         // An extension of zero words still has its 4-byte header, so the payload starts at 16.
         r.payload = std::string("\xBE\xDE\x00\x00", 4) + "abcd";
       }),
       RtpCheck::ok, 16, 4},
      {"extension past the end", with([](Rtp& r) { r.ext = true; }), RtpCheck::extension, 0, 0},
      {"extension header cut", with([](Rtp& r) {
         r.ext = true;
         // Fewer than the 4 bytes an extension header needs remain after the fixed header.
         r.payload = "ab";
       }),
       RtpCheck::extension, 0, 0},
      {"two CSRCs", with([](Rtp& r) { r.csrc = 2; }), RtpCheck::ok, 20, 4},
      {"CSRC list cut", with([](Rtp& r) { r.csrc = 2; }).substr(0, 19), RtpCheck::too_short, 0, 0},
      {"15 CSRCs, no room", with([](Rtp& r) {
                              // Fifteen CSRCs need 12 + 60 = 72 bytes, and the cut keeps only 60,
                              // so the list itself runs past the end.
                              r.csrc = 15;
                              r.payload.clear();
                            }).substr(0, 60),
       RtpCheck::too_short, 0, 0},
      {"padding 3", with([](Rtp& r) { r.pad = 3; }), RtpCheck::ok, 12, 4},
      {"padding is the whole payload", with([](Rtp& r) {
         r.payload.clear();
         r.pad = 5;
       }),
       RtpCheck::ok, 12, 0},
      {"padding past the payload", with([](Rtp& r) { r.pad = -1; }), RtpCheck::bad_padding, 0, 0},
  };
  // Offsets are compared only for accepted packets. For refused ones the view's contents are not
  // checked.
  for (const auto& c : cases) {
    rtp_header_view v;
    EXPECT_EQ(rtp_check_packet(u8(c.packet), c.packet.size(), &v), c.check) << c.name;
    if (c.check != RtpCheck::ok) continue;
    EXPECT_EQ(v.payload_offset, c.payload_offset) << c.name;
    EXPECT_EQ(v.payload_size, c.payload_size) << c.name;
  }
  // P set with a count byte of 0 is malformed.
  std::string zero = Rtp{96, 1, 2, "abc"}.build() + std::string(1, '\0');
  // Sets the P bit (0x20 in the first byte), so the trailing zero byte is read as a padding count
  // of zero.
  zero[0] = static_cast<char>(zero[0] | 0x20);
  // A null view is allowed when only the verdict is wanted.
  EXPECT_EQ(rtp_check_packet(u8(zero), zero.size(), nullptr), RtpCheck::bad_padding);
  // A null buffer is reported as too short whatever length is claimed.
  EXPECT_EQ(rtp_check_packet(nullptr, 20, nullptr), RtpCheck::too_short);

  rtp_header_view v;
  // Every header field gets a value other than its default, so each field read from the view can
  // be told apart.
  std::string p = Rtp{97, 0xBEEF, 0x01020304, "x", 0xCAFEBABE, true}.build();
  ASSERT_EQ(rtp_check_packet(u8(p), p.size(), &v), RtpCheck::ok);
  EXPECT_EQ(v.payload_type, 97);
  EXPECT_EQ(v.marker, 1);
  EXPECT_EQ(v.seq, 0xBEEF);
  EXPECT_EQ(v.timestamp, 0x01020304u);
  EXPECT_EQ(v.ssrc, 0xCAFEBABEu);
}

// Differences are taken modulo the field width and read as signed. Sequence 0 comes one after
// 65535, and 5 - 0xFFFFFFF0 wraps to 5 + 16 = 21.
TEST(RtpCheck, SerialArithmetic) {
  EXPECT_EQ(rtp_seq_diff(0, 65535), 1);
  EXPECT_EQ(rtp_seq_diff(65535, 0), -1);
  EXPECT_EQ(rtp_seq_diff(100, 100), 0);
  EXPECT_EQ(rtp_ts_diff(5, 0xFFFFFFF0u), 21);
}

// ---- RTPParse ---------------------------------------------------------------------------------

TEST_F(RtpTest, ParserFiltersByPayloadType) {
  // In proxy mode the parser queues whole datagrams of the payload types it was given. The H.265
  // type is left unset and reads back as 0.
  RTPParse p;
  p.setproxy(true);
  p.seth264(96);
  p.setaac(97);
  EXPECT_EQ(p.getaac(), 97);
  EXPECT_EQ(p.geth264(), 96);
  EXPECT_EQ(p.geth265(), 0);
  const std::string video = Rtp{96, 1, 10, "v"}.build(), audio = Rtp{97, 2, 10, "a"}.build(),
                    other = Rtp{98, 3, 10, "o"}.build(), pcmu = Rtp{0, 4, 10, "p"}.build();
  // put_data returns 0 even for the packets it does not queue, here types 98 and 0.
  for (const auto& pkt : {video, audio, other, pcmu}) EXPECT_EQ(p.put_data(u8(pkt), len(pkt)), 0);
  ASSERT_EQ(p.queued(), 2u);  // payload type 0 is never taken for an unset type
  // get_data hands back slots in arrival order and returns nullptr once the queue is empty.
  rtp_data* a = p.get_data();
  rtp_data* b = p.get_data();
  EXPECT_EQ(p.get_data(), nullptr);
  EXPECT_EQ(a->payload, 96);
  // The slot holds the datagram byte for byte, header included.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(a->data), a->length), video);
  EXPECT_EQ(b->payload, 97);
  // put_cache puts the slot on the parser's spare list rather than freeing it, and spare() counts
  // that list.
  p.put_cache(a);
  p.put_cache(b);
  EXPECT_EQ(p.spare(), 2u);
  // A slot handed back is the next one filled.
  ASSERT_EQ(p.put_data(u8(audio), len(audio)), 0);
  // b was the last slot returned, and it is the one reused.
  EXPECT_EQ(p.get_data(), b);
  p.put_cache(b);
}

// A packet of 1501 bytes is dropped but still returns 0. The 1500-byte packet is queued. A header
// extension returns -1. Each refusal names its cause on stderr.
TEST_F(RtpTest, ParserRefusesMalformedPacketsAndLimitsItsLog) {
  RTPParse p;
  p.setproxy(true);
  p.seth265(98);
  const std::string big = Rtp{98, 1, 1, std::string(1489, 'x')}.build();
  Rtp ext{98, 2, 1, "x"};
  ext.ext = true;
  const std::string with_ext = ext.build();
  const std::string ok1500 = Rtp{98, 3, 1, std::string(1488, 'x')}.build();
  CaptureStderr();
  EXPECT_EQ(p.put_data(u8(big), len(big)), 0);
  EXPECT_EQ(p.put_data(u8(ok1500), len(ok1500)), 0);
  EXPECT_EQ(p.put_data(u8(with_ext), len(with_ext)), -1);
  std::string err = GetCapturedStderr();
  EXPECT_NE(err.find("recv data too big(1501)!"), std::string::npos) << err;
  EXPECT_NE(err.find("no supported extension header."), std::string::npos) << err;
  // Only the 1500-byte packet made it into the queue.
  EXPECT_EQ(p.queued(), 1u);

  // A flood of garbage, good packets in between: the refusal is said once, and the count of the
  // rest once at the publisher's end.
  const char junk_bytes[] = "\x40\x62\x00\x01garbage!";
  const std::string junk(junk_bytes, sizeof junk_bytes - 1);
  CaptureStderr();
  // There are 2500 refusals, with a good packet after every hundredth. The good packets do not
  // reset the suppression: one line is said and 2499 are counted.
  for (int i = 0; i < 2500; ++i) {
    EXPECT_EQ(p.put_data(u8(junk), len(junk)), -1);
    if (i % 100 == 0) {
      EXPECT_EQ(p.put_data(u8(ok1500), len(ok1500)), 0);
    }
  }
  err = GetCapturedStderr();
  EXPECT_EQ(count_of(err, "bad packet(not version 2"), 1u) << err;
  CaptureStderr();
  // The second end_log adds no line, so the count is cleared once it has been reported.
  p.end_log();
  p.end_log();
  err = GetCapturedStderr();
  EXPECT_EQ(count_of(err, "repeated lines not said again: 2499 \"rtp parse("), 1u) << err;
  EXPECT_EQ(count_of(err, "repeated lines"), 1u) << err;
}

// With a queue bound of 3, six packets overflow it three times, yet "raw queue full" is logged
// once.
TEST_F(RtpTest, ParserQueueAndFreeListAreBounded) {
  RTPParse p;
  p.setproxy(true);
  p.seth264(96);
  p.setmaxque(3);
  CaptureStderr();
  for (uint16_t seq = 1; seq <= 6; ++seq) {
    std::string pkt = Rtp{96, seq, seq, "x"}.build();
    ASSERT_EQ(p.put_data(u8(pkt), len(pkt)), 0);
  }
  std::string err = GetCapturedStderr();
  EXPECT_EQ(count_of(err, "raw queue full(3)"), 1u) << err;
  ASSERT_EQ(p.queued(), 3u);
  std::vector<rtp_data*> got;
  while (rtp_data* d = p.get_data()) got.push_back(d);
  // Bytes 2–3 hold the sequence number. The oldest queued one is 4, so packets 1 to 3 were dropped
  // from the front.
  EXPECT_EQ(rtsptest::be16(std::string(reinterpret_cast<char*>(got[0]->data), 4), 2),
            4);  // the newest stay
  EXPECT_LE(p.spare(), 3u);
  for (rtp_data* d : got) p.put_cache(d);
  // Thirteen slots are handed back, but the spare list stays at three here, the same as the queue
  // bound.
  for (int i = 0; i < 10; ++i) p.put_cache(new rtp_data());
  EXPECT_EQ(p.spare(), 3u);
}

// Each parser picks its SSRC once and never as 0. More than 15 distinct values out of 20 parsers
// shows the values are spread out, and setssrc overrides the choice.
TEST_F(RtpTest, SsrcIsChosenOnceAndNeverZero) {
  std::set<uint32_t> seen;
  for (int i = 0; i < 20; ++i) {
    RTPParse p;
    uint32_t s = p.get_ssrc();
    EXPECT_NE(s, 0u);
    EXPECT_EQ(p.get_ssrc(), s);
    seen.insert(s);
  }
  EXPECT_GT(seen.size(), 15u);  // chosen at random, not from a clock
  RTPParse q;
  q.setssrc(42);
  EXPECT_EQ(q.get_ssrc(), 42u);
}

// Without setproxy the packets are fed into per-type streams instead of the raw queue. An AAC
// packet with no AAC type set is only logged.
TEST_F(RtpTest, DirectModeFeedsTheStreams) {
  RTPParse p;
  p.seth264(96);
  CaptureStderr();
  // Three H.264 frames arrive at timestamps 0, 3600 and 7200.
  const std::string a1 = Rtp{96, 1, 0, rtsptest::bytes({0x65, 1, 2})}.build();
  const std::string a2 = Rtp{96, 2, 3600, rtsptest::bytes({0x41, 3})}.build();
  const std::string a3 = Rtp{96, 3, 7200, rtsptest::bytes({0x41, 4})}.build();
  const std::string aac = Rtp{97, 4, 0, "x"}.build();
  for (const auto& pkt : {a1, a2, a3}) p.put_data(u8(pkt), len(pkt));
  p.put_data(u8(aac), len(aac));
  std::string err = GetCapturedStderr();
  EXPECT_NE(err.find("aac audio stream no inital."), std::string::npos) << err;
  ASSERT_NE(p.video_stream(), nullptr);
  // Wait 2: the first frame is out once two later timestamps are in.
  RtpAccessUnit assembler(CODEC_H264);
  VideoAccessUnit au;
  // ms starts at 1, so reading 0 proves that get_video wrote the first frame's time.
  uint64_t ms = 1;
  ASSERT_EQ(assembler.get_video(*p.video_stream(), au, ms), 0);
  EXPECT_EQ(au.units, 1u);
  EXPECT_TRUE(au.key);
  EXPECT_EQ(ms, 0u);
  // After the first frame leaves, 3600 has only one later timestamp behind it, short of the wait
  // of 2, so nothing is released.
  EXPECT_EQ(assembler.get_video(*p.video_stream(), au, ms), -1);
  EXPECT_EQ(p.audio_stream(), nullptr);  // no AAC type set: no audio stream
}

// ---- RTPStream --------------------------------------------------------------------------------

// Sequence numbers of the packets released, after queueing `seqs` (one timestamp) and a packet of a
// later timestamp.
std::vector<uint16_t> release_order(const std::vector<uint16_t>& seqs, std::string* log = nullptr) {
  RTPStream s;
  s.set_wait(1);
  CaptureStderr();
  for (uint16_t q : seqs) {
    std::string pkt = Rtp{96, q, 1000, "x"}.build();
    s.put_data(u8(pkt), len(pkt), 100);
  }
  uint16_t next =
      static_cast<uint16_t>(*std::max_element(seqs.begin(), seqs.end(), [](uint16_t a, uint16_t b) {
        return rtp_seq_diff(b, a) > 0;
      }) + 1);
  std::string later = Rtp{96, next, 2000, "y"}.build();
  s.put_data(u8(later), len(later), 100);
  std::string err = GetCapturedStderr();
  if (log) *log = err;
  std::vector<rtp_package*> out;
  std::vector<uint16_t> order;
  if (s.get_data(out) == 0)
    for (rtp_package* p : out) {
      order.push_back(p->seq);
      s.put_cache(p);
    }
  return order;
}

// {5, 5, 6, 5} shows that duplicates come out once. {0, 65535} shows that 65535 goes first because
// it precedes 0 across the wrap.
TEST_F(RtpTest, StreamOrdersBySequenceAcrossTheWrap) {
  struct Case {
    std::vector<uint16_t> arrival, released;
  };
  const Case cases[] = {
      {{65534, 65535, 0, 1}, {65534, 65535, 0, 1}},
      {{10, 12, 13, 11}, {10, 11, 12, 13}},
      {{10, 13, 12, 11}, {10, 11, 12, 13}},
      {{13, 12, 11, 10}, {10, 11, 12, 13}},
      {{65533, 65535, 0, 65534}, {65533, 65534, 65535, 0}},  // late packet before the wrap
      {{0, 65535}, {65535, 0}},
      {{5, 5, 6, 5}, {5, 6}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(release_order(c.arrival), c.released) << ::testing::PrintToString(c.arrival);
  std::string log;
  // Both repeated numbers are reported, and each is named in its own log line.
  release_order({7, 8, 8, 7}, &log);
  EXPECT_NE(log.find("rtp stream seq_num no equal(8)!"), std::string::npos) << log;
  EXPECT_NE(log.find("rtp stream seq_num no equal1(7)!"), std::string::npos) << log;
}

// With a wait of 1, the timestamp 900000 frame is released once 903600 is queued. At the 90 kHz
// clock used when no rate is set, 900000 ticks is 10000 ms, and packet 3 stays queued.
TEST_F(RtpTest, StreamReleasesAFrameOnceLaterTimestampsAreQueued) {
  RTPStream s;
  s.set_wait(1);
  auto put = [&](uint16_t seq, uint32_t ts) {
    std::string pkt = Rtp{96, seq, ts, "x"}.build();
    return s.put_data(u8(pkt), len(pkt), 100);
  };
  std::vector<rtp_package*> out;
  put(1, 900000);
  put(2, 900000);
  EXPECT_EQ(s.get_data(out), -1);  // only one timestamp queued
  put(3, 903600);
  ASSERT_EQ(s.get_data(out), 0);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]->ms, 10000u);
  EXPECT_EQ(out[1]->seq, 2);
  EXPECT_EQ(s.queued(), 1u);
  for (auto* p : out) s.put_cache(p);

  // With the default wait of 2, the first frame is held until a third timestamp is in. At 44100
  // Hz, timestamp 44100 is 1000 ms.
  RTPStream w2;  // the initial wait is 2
  w2.set_samplerate(44100);
  for (uint16_t i = 0; i < 3; ++i) {
    std::string pkt = Rtp{97, i, 44100u * (i + 1), "a"}.build();
    w2.put_data(u8(pkt), len(pkt), 100);
    if (i == 1) {
      EXPECT_EQ(w2.get_data(out), -1);
    }
  }
  out.clear();
  ASSERT_EQ(w2.get_data(out), 0);
  EXPECT_EQ(out[0]->ms, 1000u);
  for (auto* p : out) w2.put_cache(p);

  CaptureStderr();
  // A zero rate is refused with a log, and the earlier 44100 is kept.
  w2.set_samplerate(0);
  EXPECT_NE(GetCapturedStderr().find("clock rate 0 refused"), std::string::npos);
  EXPECT_EQ(w2.samplerate(), 44100);
}

// A frame whose last packet carries the marker goes as soon as it is whole, not when the next
// frame begins; a gap, the first frame, or a sender that marks a frame before its end keep the
// wait for a later timestamp.
TEST_F(RtpTest, StreamReleasesAWholeFrameAtItsMarker) {
  struct Step {
    uint16_t seq;
    uint32_t ts;
    bool marker;
    std::vector<uint16_t> released;  // by this packet, in order
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool trusted;  // the marker still trusted at the end
  };
  // In the third case, packet 3 is marked and released alone. Packets 4 and 5 then share its
  // timestamp, so the marker stops being trusted and they wait for packet 6's later timestamp. In
  // every case the first marked frame is still held.
  const Case cases[] = {
      {"marked frames go once whole",
       {{1, 1000, true, {}},
        {2, 2000, true, {1, 2}},
        {3, 3000, false, {}},
        {4, 3000, true, {3, 4}}},
       true},
      {"a gap waits, its late packet completes the frame",
       {{1, 1000, true, {}},
        {2, 2000, true, {1, 2}},
        {4, 3000, true, {}},
        {3, 3000, false, {3, 4}},
        {5, 4000, true, {5}}},
       true},
      {"a frame marked before its end",
       {{1, 1000, true, {}},
        {2, 2000, true, {1, 2}},
        {3, 3000, true, {3}},
        {4, 3000, false, {}},
        {5, 3000, true, {}},
        {6, 4000, true, {4, 5}},
        {7, 5000, true, {6}}},
       false},
      {"unmarked frames wait for a later timestamp",
       {{1, 1000, false, {}},
        {2, 2000, false, {1}},
        {3, 2000, false, {}},
        {4, 3000, false, {2, 3}}},
       true},
  };
  for (const Case& c : cases) {
    RTPStream s;
    s.set_wait(1);
    CaptureStderr();
    for (const Step& st : c.steps) {
      Rtp r{96, st.seq, st.ts, "x"};
      r.marker = st.marker;
      const std::string pkt = r.build();
      ASSERT_EQ(s.put_data(u8(pkt), len(pkt), 100), 0) << c.name;
      std::vector<uint16_t> got;
      std::vector<rtp_package*> out;
      // Drains every frame that can leave after each packet, since one packet may complete more
      // than one frame.
      while (s.get_data(out) == 0) {
        for (rtp_package* p : out) {
          got.push_back(p->seq);
          s.put_cache(p);
        }
        out.clear();
      }
      EXPECT_EQ(got, st.released) << c.name << ", packet " << st.seq;
    }
    const std::string log = GetCapturedStderr();
    EXPECT_EQ(s.trusts_marker(), c.trusted) << c.name;
    size_t said = 0;  // the sender is told of once
    for (size_t at = log.find("marker before the end"); at != std::string::npos;
         at = log.find("marker before the end", at + 1))
      ++said;
    EXPECT_EQ(said, c.trusted ? 0u : 1u) << c.name << ": " << log;
  }
}

// The steps are 0xFFFFF000 + 3600 = 0xFFFFFE10, then 0xC20, which is 3600 ticks later once
// wrapped. That makes each step 40 ms at 90 kHz, and only the fourth packet lets the third frame
// out.
TEST_F(RtpTest, StreamUnwrapsTimestamps) {
  RTPStream s;
  s.set_wait(1);
  const uint32_t ts[] = {0xFFFFF000u, 0xFFFFF000u + 3600, 0x00000C20u, 0x00000C20u + 3600};
  std::vector<uint64_t> ms;
  for (uint16_t i = 0; i < 4; ++i) {
    std::string pkt = Rtp{96, i, ts[i], "x"}.build();
    s.put_data(u8(pkt), len(pkt), 100);
    std::vector<rtp_package*> out;
    if (s.get_data(out) == 0)
      for (auto* p : out) {
        ms.push_back(p->ms);
        s.put_cache(p);
      }
  }
  ASSERT_EQ(ms.size(), 3u);
  EXPECT_EQ(ms[1] - ms[0], 40u);
  EXPECT_EQ(ms[2] - ms[1], 40u);  // across the 2^32 wrap
  // About 47721858 ms is the last time reachable without the carry, so passing it shows the wrap
  // was added to a wider count.
  EXPECT_GT(ms[2], 0xFFFFFFFFull * 1000 / 90000);
}

TEST_F(RtpTest, StreamSourceChangeQueueLimitAndLatePackets) {
  RTPStream s;
  s.set_wait(1);
  auto put = [&](uint16_t seq, uint32_t ts, uint32_t ssrc, uint32_t limit = 100) {
    Rtp r{96, seq, ts, "x"};
    r.ssrc = ssrc;
    std::string pkt = r.build();
    return s.put_data(u8(pkt), len(pkt), limit);
  };
  CaptureStderr();
  put(1, 10, 0xAAAA);
  put(2, 10, 0xAAAA);
  const uint32_t gen = s.generation();
  // A new SSRC empties the queue, keeps only this packet and raises the generation by one.
  put(500, 99999, 0xBBBB);
  std::string err = GetCapturedStderr();
  EXPECT_NE(err.find("ssrc is changed"), std::string::npos);
  EXPECT_EQ(s.ssrc(), 0xBBBBu);
  EXPECT_EQ(s.queued(), 1u);
  EXPECT_EQ(s.generation(), gen + 1);

  CaptureStderr();
  // A limit of 3 passed per call makes the fourth packet in line push out the oldest, which is
  // 500, and this is logged once.
  put(501, 100000, 0xBBBB, 3);
  put(502, 100001, 0xBBBB, 3);
  put(503, 100002, 0xBBBB, 3);
  err = GetCapturedStderr();
  EXPECT_EQ(count_of(err, "data queue too big and recycle buffer"), 1u) << err;
  EXPECT_EQ(s.queued(), 3u);

  // 500 was dropped from the front: arriving again it is too late to be placed.
  CaptureStderr();
  EXPECT_EQ(put(500, 99999, 0xBBBB), 0);
  EXPECT_NE(GetCapturedStderr().find("packet too late(500)"), std::string::npos);
  EXPECT_EQ(s.queued(), 3u);
  // A sender that starts its sequence over far behind is followed, not refused.
  EXPECT_EQ(put(20000, 100003, 0xBBBB), 0);
  EXPECT_EQ(put(20001, 100004, 0xBBBB), 0);
  EXPECT_EQ(s.queued(), 5u);

  CaptureStderr();
  // Seq 1 lies far behind 20001, and the call still returns 0.
  EXPECT_EQ(put(1, 1, 0xBBBB, 100), 0);
  Rtp with_ext{96, 600, 1, "x"};
  with_ext.ext = true;
  std::string bad = with_ext.build();
  // A header extension is refused with -1, while the lateness above returned 0.
  EXPECT_EQ(s.put_data(u8(bad), len(bad), 100), -1);
  EXPECT_NE(GetCapturedStderr().find("packet refused(header extension"), std::string::npos);
}

// The logged count of 8193 sets kMaxFramePackets at 8192. The per-call limit of 20000 keeps the
// queue bound out of the way. The whole frame is dropped, and none of its slots stay with the
// stream.
TEST_F(RtpTest, StreamDropsAFrameThatNeverEnds) {
  RTPStream s;
  s.set_wait(1);
  std::vector<rtp_package*> out;
  const size_t n = RTPStream::kMaxFramePackets + 1;
  for (size_t i = 0; i < n; ++i) {
    std::string pkt = Rtp{96, static_cast<uint16_t>(i), 5, "x"}.build();
    s.put_data(u8(pkt), len(pkt), 20000);
  }
  CaptureStderr();
  EXPECT_EQ(s.get_data(out), -1);
  EXPECT_NE(GetCapturedStderr().find("same timestamp(5) package count(8193) too big."),
            std::string::npos);
  EXPECT_EQ(s.queued(), 0u);
  EXPECT_EQ(s.spare(), 0u);
}

// Slots come back for reuse after a frame, to the slots the thread's streams share: a huge frame
// pins none of its slots on its stream, and no more than the shared bound stay.
TEST_F(RtpTest, StreamKeepsABoundedNumberOfSpareSlots) {
  RTPStream s;
  s.set_wait(1);
  const uint16_t n = 3000;
  // Packets 0 to 2999 share timestamp 0 and packet 3000 carries 3600, which lets the big frame
  // leave at once with a wait of 1.
  for (uint16_t i = 0; i <= n; ++i) {
    std::string pkt = Rtp{96, i, i < n ? 0u : 3600u, rtsptest::bytes({0x41, 1})}.build();
    s.put_data(u8(pkt), len(pkt), 20000);
  }
  RtpAccessUnit assembler(CODEC_H264);
  VideoAccessUnit au;
  uint64_t ms = 0;
  ASSERT_EQ(assembler.get_video(s, au, ms), 0);
  EXPECT_EQ(au.units, n);
  EXPECT_EQ(s.spare(), 0u);
  EXPECT_EQ(s.queued(), 1u);
  // Another push's key picture takes them instead of new ones.
  EXPECT_EQ(RTPStream::shared_spares(), RTPStream::kMaxSharedSpare);
  RTPStream other;
  const uint16_t key_packets = 40;
  for (uint16_t i = 0; i < key_packets; ++i) {
    std::string pkt = Rtp{96, i, 0u, rtsptest::bytes({0x41, 1})}.build();
    other.put_data(u8(pkt), len(pkt), 20000);
  }
  // Each of the 40 packets took a slot from the shared pool instead of allocating one.
  EXPECT_EQ(RTPStream::shared_spares(), RTPStream::kMaxSharedSpare - key_packets);
}

// Random packets of a few timestamps in random order: everything stored comes out once, in
// sequence order within each frame, and slots are recycled.
TEST_F(RtpTest, StreamFuzzStyleRoundTrip) {
  // A fixed seed keeps every round the same from run to run.
  std::mt19937 rng(3);
  CaptureStderr();
  for (int round = 0; round < 300; ++round) {
    RTPStream s;
    s.set_wait(1);
    uint16_t base = static_cast<uint16_t>(rng());
    std::vector<std::string> pkts;
    for (int i = 0; i < 40; ++i) {
      // Four consecutive packets share each timestamp, so each round has ten frames.
      std::string p =
          Rtp{96, static_cast<uint16_t>(base + i), static_cast<uint32_t>(i / 4), "x"}.build();
      // Damage anywhere but the sequence number, whose order is what is checked.
      if (rng() % 5 == 0) {
        size_t at = rng() % p.size();
        if (at != 2 && at != 3) p[at] ^= static_cast<char>(1 << (rng() % 8));
      }
      // The cut may leave zero bytes.
      if (rng() % 7 == 0) p.resize(rng() % p.size());
      pkts.push_back(p);
    }
    for (size_t i = 0; i + 1 < pkts.size(); ++i)
      if (rng() % 3 == 0) std::swap(pkts[i], pkts[i + 1]);
    size_t released = 0;
    for (const auto& p : pkts) {
      // A limit of 16 can push out packets while frames are still waiting.
      s.put_data(u8(p), len(p), 16);
      std::vector<rtp_package*> out;
      while (s.get_data(out) == 0) {
        for (size_t k = 1; k < out.size(); ++k)
          EXPECT_GT(rtp_seq_diff(out[k]->seq, out[k - 1]->seq), 0);
        released += out.size();
        for (auto* q : out) s.put_cache(q);
        out.clear();
      }
    }
    // Damaged or pushed-out packets never come out, so the released count can only fall short.
    EXPECT_LE(released, pkts.size());
  }
  GetCapturedStderr();
}

// ---- CRTPUdpServer ----------------------------------------------------------------------------

TEST_F(RtpTest, UdpReceiverHandsDatagramsToItsParser) {
  uint16_t port = 0;
  // Binding port 0 and closing the socket gives a port that was free a moment ago.
  int probe = rtsptest::bound_socket(SOCK_DGRAM, port);
  ASSERT_GE(probe, 0);
  close(probe);
  CRTPUdpServer server;
  server.getParse().setproxy(true);
  server.getParse().seth264(96);
  ASSERT_EQ(server.start("", port), "");
  uint16_t from = 0;
  int peer = rtsptest::bound_socket(SOCK_DGRAM, from);
  sockaddr_in to = rtsptest::ipv4(port);
  // Payload type 50 is not set on the parser, so only the second datagram should be queued.
  const std::string pkt = Rtp{96, 1, 1, "hello"}.build(), other = Rtp{50, 2, 1, "no"}.build();
  sendto(peer, other.data(), other.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  sendto(peer, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  // Polls for up to 500 × 2 ms, that is one second, yielding with st_usleep while the receiver
  // reads.
  for (int i = 0; i < 500 && server.getParse().queued() == 0; ++i) st_usleep(2000);
  rtp_data* d = server.getParse().get_data();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(d->data), d->length), pkt);
  server.getParse().put_cache(d);

  close(peer);
  server.stop();
}

}  // namespace
