// The access-unit assembler over H.264 (RFC 6184: single NAL, STAP-A, FU-A) and H.265 (RFC 7798:
// single NAL, AP, FU) RTP payloads, with its one rule for parameter sets, delimiters and SEI, and
// its bad-input cases.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "rtp/rtp_access_unit.h"
#include "unit/media/codec_test_support.h"

using codec_test::bytes;
using codec_test::hex;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// Builds a STAP-A payload: the header byte 0x78 (NRI 3, type 24), then each unit behind its size
// as two big-endian bytes.
std::string stap_a(const std::vector<std::string>& units) {
  std::string p = bytes({0x78});
  for (const auto& u : units) p += bytes({int(u.size() >> 8), int(u.size() & 255)}) + u;
  return p;
}

// Builds an H.265 aggregation packet: the two-byte header 0x60 0x01 (type 48), then each unit
// behind a two-byte big-endian size.
std::string h265_ap(const std::vector<std::string>& units) {
  std::string p = bytes({0x60, 0x01});
  for (const auto& u : units) p += bytes({int(u.size() >> 8), int(u.size() & 255)}) + u;
  return p;
}

// Builds an FU-A payload: the indicator keeps nri's top three bits with type 28, and the FU header
// sets 0x80 on the start fragment, 0x40 on the end one, and carries the unit's own type. For nri
// 0x60 and type 5 the rebuilt header is 0x65.
std::string fu_a(uint8_t nri, uint8_t type, bool s, bool e, const std::string& data) {
  return bytes({(nri & 0xE0) | 28, (s ? 0x80 : 0) | (e ? 0x40 : 0) | type}) + data;
}

// Builds an H.265 FU payload: the first byte keeps b0's bits under mask 0x81 with type 49 in bits
// 1 to 6, b1 is copied, and the FU header carries the start bit, the end bit and the type. For b0
// 0x62, b1 0x01 and type 19 the rebuilt header is 0x26 0x01.
std::string h265_fu(uint8_t b0, uint8_t b1, uint8_t type, bool s, bool e, const std::string& data) {
  return bytes({(b0 & 0x81) | (49 << 1), b1, (s ? 0x80 : 0) | (e ? 0x40 : 0) | type}) + data;
}

// The units of a finished access unit, walked by their 4-byte lengths.
std::vector<std::string> units_of(const VideoAccessUnit& au) {
  std::vector<std::string> out;
  // walk_length_prefixed is false unless the 4-byte lengths end exactly at the frame's end. An
  // empty frame is also accepted, as cases without a picture leave it. The callback returns true
  // to keep walking.
  const bool exact =
      walk_length_prefixed(reinterpret_cast<const uint8_t*>(au.frame.data()), au.frame.size(), 4,
                           [&](const uint8_t* u, size_t n, const uint8_t*) {
                             out.emplace_back(reinterpret_cast<const char*>(u), n);
                             return true;
                           });
  EXPECT_TRUE(exact || au.frame.empty());
  return out;
}

// The H.264 units by first-byte type are SPS 7, PPS 8, slice 1, IDR 5, SEI 6 and AUD 9. kSps2
// differs from kSps, so it counts as a new set.
const std::string kSps = bytes({0x67, 0x42, 0, 0x1E}), kPps = bytes({0x68, 0xCE, 0x38}),
                  kSps2 = bytes({0x67, 0x64, 0, 0x28}), kSlice = bytes({0x41, 0x9A, 1, 2}),
                  kIdr = bytes({0x65, 0x88, 0x84}), kSei = bytes({0x06, 5, 1, 0x80}),
                  kAud = bytes({0x09, 0xF0});
// H.265 types sit in bits 1 to 6 of the first byte: VPS 32, SPS 33, PPS 34, CRA 21, trailing
// picture 1, SEI 39 and AUD 35.
const std::string kVps5 = bytes({0x40, 0x01, 0x0C}), kSps5 = bytes({0x42, 0x01, 0x01, 0x01}),
                  kPps5 = bytes({0x44, 0x01, 0xC1}), kCra5 = bytes({0x2A, 0x01, 0xAF}),
                  kTrail5 = bytes({0x02, 0x01, 0xAA}), kSei5 = bytes({0x4E, 0x01, 0x05}),
                  kAud5 = bytes({0x46, 0x01, 0x50});

// Payloads go in with their sequence numbers. The case lists the units the frame must hold in
// order, the key and changed flags, the sets kept afterwards (an empty list skips that check), and
// stderr substrings. An empty log means stderr must stay empty.
struct AssemblyCase {
  const char* name;
  codecId codec;
  std::vector<std::pair<uint16_t, std::string>> payloads;  // sequence number, payload
  std::vector<std::string> units;                          // what the frame holds
  bool key;
  bool changed;
  std::vector<std::string> sets;  // vps (H.265), sps, pps after it
  std::vector<const char*> log;
};

TEST(RtpAccessUnit, OneRuleForEveryPacketForm) {
  // In the bad STAP-A case, 0x01F4 claims 500 bytes with 100 left, so only the SEI before it is
  // kept. A nested unit of type 28 is skipped. FU-A pieces with nri 0x60 and type 5 rebuild 0x65
  // followed by "AAABBBCC". A new start after a lost end replaces the old unit, giving 0x45 "nw".
  // The H.265 FU of 0x62 0x01 with type 19 rebuilds 0x26 0x01, which makes the picture key.
  const AssemblyCase cases[] = {
      {"single units", CODEC_H264, {{1, kIdr}, {2, kSlice}}, {kIdr, kSlice}, true, false, {}, {}},
      {"parameter sets to the front of the key picture, SEI kept, AUD dropped, in a STAP-A",
       CODEC_H264,
       {{1, stap_a({kAud, kSei, kSps, kPps, kIdr})}},
       {kSps, kPps, kSei, kIdr},
       true,
       true,
       {kSps, kPps},
       {"other nalu type - 9"}},
      {"parameter sets alone make no key frame",
       CODEC_H264,
       {{1, kSps}, {2, kPps}, {3, kSlice}},
       {kSlice},
       false,
       true,
       {kSps, kPps},
       {}},
      {"only parameter sets: no picture",
       CODEC_H264,
       {{1, stap_a({kSps, kPps})}},
       {},
       false,
       true,
       {kSps, kPps},
       {}},
      {"bad STAP-A lengths keep the units before them",
       CODEC_H264,
       {{9, stap_a({kSei}) + bytes({0x01, 0xF4}) + std::string(100, 'x')}},
       {kSei},
       false,
       false,
       {},
       {"rtp(h264, seq: 9) bad fu_stap_a (nalu size too big)\noh !!!!!!!!"}},
      {"STAP-A inside a STAP-A is skipped",
       CODEC_H264,
       {{9, stap_a({kSei, bytes({0x7C, 0x85})})}},
       {kSei},
       false,
       false,
       {},
       {"skiped rtp fu type(28)"}},
      {"FU-A put back together with its header",
       CODEC_H264,
       {{100, fu_a(0x60, 5, true, false, "AAA")},
        {101, fu_a(0x60, 5, false, false, "BBB")},
        {102, fu_a(0x60, 5, false, true, "CC")}},
       {bytes({0x65}) + "AAABBBCC"},
       true,
       false,
       {},
       {}},
      {"FU-A carrying an SPS is taken out",
       CODEC_H264,
       {{1, fu_a(0x60, 7, true, false, bytes({0x42}))},
        {2, fu_a(0x60, 7, false, true, bytes({0, 0x1E}))},
        {3, kSlice}},
       {kSlice},
       false,
       true,
       {kSps},
       {}},
      {"FU-A without its start",
       CODEC_H264,
       {{1, fu_a(0x60, 1, false, false, "m")}, {2, fu_a(0x60, 1, false, true, "e")}},
       {},
       false,
       false,
       {},
       {"rtp(h264, seq: 1) fu_type_a the start fragment must is 1"}},
      {"FU-A without its end",
       CODEC_H264,
       {{1, fu_a(0x40, 1, true, false, "s")}, {2, fu_a(0x40, 1, false, false, "m")}},
       {},
       false,
       false,
       {},
       {}},
      {"FU-A with a lost middle",
       CODEC_H264,
       {{1, fu_a(0x40, 1, true, false, "s")}, {3, fu_a(0x40, 1, false, true, "e")}},
       {},
       false,
       false,
       {},
       {"rtp(h264, seq: 3) fragment lost, unit dropped"}},
      {"a start after a lost end replaces the unit",
       CODEC_H264,
       {{1, fu_a(0x40, 1, true, false, "old")},
        {2, fu_a(0x40, 5, true, false, "n")},
        {3, fu_a(0x40, 5, false, true, "w")}},
       {bytes({0x45}) + "nw"},
       true,
       false,
       {},
       {}},
      {"FU-A too short, unsupported types",
       CODEC_H264,
       {{1, bytes({0x7C, 0x85})}, {2, bytes({0x19, 1, 2})}, {3, bytes({0x1D, 1})}, {4, ""}},
       {},
       false,
       false,
       {},
       {"rtp(h264, seq: 1) fu too short(2)", "no supported fu type(25).", "(29).",
        "rtp(h264, seq: 4) empty payload"}},
      {"H.265 AP: parameter sets to the front, SEI kept, AUD dropped, CRA is key",
       CODEC_H265,
       {{1, h265_ap({kAud5, kSps5, kPps5, kVps5, kSei5})}, {2, kCra5}, {3, bytes({0x64, 1, 2})}},
       {kVps5, kSps5, kPps5, kSei5, kCra5},
       true,
       true,
       {kVps5, kSps5, kPps5},
       {}},
      {"H.265 FU rebuilds the header",
       CODEC_H265,
       {{1, h265_fu(0x62, 0x01, 19, true, false, "ab")},
        {2, h265_fu(0x62, 0x01, 19, false, true, "cd")}},
       {bytes({0x26, 0x01}) + "abcd"},
       true,
       false,
       {},
       {}},
      {"H.265 bad input",
       CODEC_H265,
       {{5, h265_fu(0x62, 0x01, 1, false, true, "x")},
        {6, bytes({0x62, 1, 0x81})},
        {7, bytes({0x60, 0x01, 0, 3}) + kTrail5 + bytes({0, 1, 0x42})},
        {8, bytes({0x02})}},
       {kTrail5},
       false,
       false,
       {},
       {"rtp(h265, seq: 5) nal type(49) the start fragment must is 1.", "rtp(h265, seq: 6) fu too short(3)",
        "rtp(h265, seq: 7) bad aggregation packet", "rtp(h265, seq: 8) payload too short(1)"}},
  };
  // Each case gets a fresh assembler, with begin before any add. finish must return true exactly
  // when the case expects units in the frame.
  for (const AssemblyCase& c : cases) {
    RtpAccessUnit a(c.codec);
    a.begin();
    CaptureStderr();
    for (const auto& p : c.payloads)
      a.add(reinterpret_cast<const uint8_t*>(p.second.data()), p.second.size(), p.first);
    VideoAccessUnit au;
    EXPECT_EQ(a.finish(au), !c.units.empty()) << c.name;
    const std::string err = GetCapturedStderr();
    const std::vector<std::string> got = units_of(au);
    ASSERT_EQ(got.size(), c.units.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(hex(got[i]), hex(c.units[i])) << c.name;
    // au.units counts only the picture's units, leaving out parameter sets. The STAP-A case's four
    // units therefore count 2, SEI and IDR.
    size_t picture = 0;
    for (const std::string& u : c.units)
      picture += nal_parameter_set(c.codec, nal_type(c.codec, uint8_t(u[0]))) ? 0 : 1;
    EXPECT_EQ(au.units, picture) << c.name;
    EXPECT_EQ(au.key, c.key) << c.name;
    EXPECT_EQ(au.changed, c.changed) << c.name;
    if (!c.sets.empty()) {
      // The H.265 sets begin with the VPS, so its SPS and PPS sit one place later. The PPS is
      // checked only when listed, as in the FU-A SPS case.
      const size_t v = c.codec == CODEC_H265 ? 1 : 0;
      if (v) {
        EXPECT_EQ(hex(a.vps()), hex(c.sets[0])) << c.name;
      }
      EXPECT_EQ(hex(a.sps()), hex(c.sets[v])) << c.name;
      if (c.sets.size() > v + 1) {
        EXPECT_EQ(hex(a.pps()), hex(c.sets[v + 1])) << c.name;
      }
    }
    for (const char* l : c.log) EXPECT_NE(err.find(l), std::string::npos) << c.name << ": " << err;
    if (c.log.empty()) {
      EXPECT_EQ(err, "") << c.name;
    }
  }
}

// The encoder's parameter sets are followed: repeating them changes nothing, new ones replace
// the old ones (not only the first seen) and say so once, and every key picture carries the
// current ones in front (those of the description until the encoder sends its own).
TEST(RtpAccessUnit, NewParameterSetsAreFollowed) {
  RtpAccessUnit a;
  // These are the sets from the stream description. An SPS and PPS make an H.264 assembler
  // complete, while H.265 also needs its VPS.
  a.configure(CODEC_H264, "", kSps, kPps);
  EXPECT_TRUE(a.complete());
  struct Step {
    std::string payload;
    bool changed;
    std::string sps;
    std::vector<std::string> frame;
  };
  // The key picture always carries the current sets. kSps2 raises changed once and then leads each
  // later IDR, and going back to kSps raises it again. The PPS never changes, so every step
  // expects kPps.
  const Step steps[] = {
      {kIdr, false, kSps, {kSps, kPps, kIdr}},  // sets of the description only
      {stap_a({kSps, kPps, kIdr}), false, kSps, {kSps, kPps, kIdr}},  // repeated in band
      {kSlice, false, kSps, {kSlice}},
      // the encoder changed its picture size
      {stap_a({kSps2, kPps, kIdr}), true, kSps2, {kSps2, kPps, kIdr}},
      {kSlice, false, kSps2, {kSlice}},
      {kIdr, false, kSps2, {kSps2, kPps, kIdr}},
      {stap_a({kSps, kPps, kIdr}), true, kSps, {kSps, kPps, kIdr}},  // and back
  };
  // seq rises by one per step, so no step looks like a lost packet.
  uint16_t seq = 0;
  // The unit handed back and the room lent to the assembler between units are reused buffers
  // whose old bytes must not show through (a caller lends shared ones).
  VideoAccessUnit au;
  std::string room;
  for (const Step& s : steps) {
    // The buffer is refilled before each step, so stale bytes would show in any frame, not just
    // the first.
    room = "bytes of another stream's picture";
    a.swap_room(room);
    a.begin();
    a.add(reinterpret_cast<const uint8_t*>(s.payload.data()), s.payload.size(), seq++);
    ASSERT_TRUE(a.finish(au));
    EXPECT_EQ(au.changed, s.changed) << hex(s.payload);
    const std::vector<std::string> got = units_of(au);
    ASSERT_EQ(got.size(), s.frame.size()) << hex(s.payload);
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(hex(got[i]), hex(s.frame[i])) << hex(s.payload);
    EXPECT_EQ(a.sps(), s.sps);
    EXPECT_EQ(a.pps(), kPps);
  }
  // An H.265 stream is complete only with its VPS.
  RtpAccessUnit h(CODEC_H265);
  h.configure(CODEC_H265, "", kSps5, kPps5);
  EXPECT_FALSE(h.complete());
}

TEST(RtpAccessUnit, FragmentedUnitsAreCapped) {
  RtpAccessUnit a(CODEC_H264);
  a.begin();
  const std::string piece(1400, 'z');
  // With two pieces more than fit under kMaxNalUnitBytes, the unit passes the cap before its end
  // fragment arrives.
  const size_t n = kMaxNalUnitBytes / piece.size() + 2;
  CaptureStderr();
  for (size_t i = 0; i < n; ++i) {
    // Only the first piece sets S and only the last sets E, all of type 5 with nri 0x60.
    const std::string p = fu_a(0x60, 5, i == 0, i + 1 == n, piece);
    a.add(reinterpret_cast<const uint8_t*>(p.data()), p.size(), static_cast<uint16_t>(i));
  }
  const std::string err = GetCapturedStderr();
  VideoAccessUnit au;
  // Past the cap the unit is dropped, so finish finds nothing and the frame stays empty. The later
  // pieces lack a start and log that error.
  EXPECT_FALSE(a.finish(au));
  EXPECT_TRUE(au.frame.empty());
  EXPECT_NE(err.find("fragmented unit too big"), std::string::npos);
  EXPECT_NE(err.find("the start fragment must is 1"), std::string::npos);  // the rest
}

// Random payloads of every form never read outside their bytes (checked under ASan) and always
// give a frame whose lengths walk it exactly, with parameter sets only in front of a key
// picture and only the current ones.
TEST(RtpAccessUnit, FuzzStyleInputFailsCleanly) {
  // This uses the same seed and payload generator as the AAC fuzz test, and rounds alternate
  // between H.264 and H.265.
  std::mt19937 rng(11);
  CaptureStderr();
  for (int round = 0; round < 3000; ++round) {
    const codecId codec = round % 2 ? CODEC_H265 : CODEC_H264;
    RtpAccessUnit a(codec);
    a.begin();
    const int packets = 1 + rng() % 6;
    for (int i = 0; i < packets; ++i) {
      std::string payload(rng() % 40, '\0');
      for (auto& c : payload) c = static_cast<char>(rng() % 3 ? rng() % 8 : rng());
      // A first byte of 0x78 to 0x7F gives H.264 types 24 to 31, and 0x60 + 2k gives H.265 types
      // 48 to 51, so many payloads reach the aggregation and fragmentation parsers.
      if (!payload.empty() && rng() % 2)
        payload[0] = static_cast<char>(rng() % 2 ? 0x78 + (rng() % 8) : 0x60 + 2 * (rng() % 4));
      a.add(reinterpret_cast<const uint8_t*>(payload.data()), payload.size(),
            static_cast<uint16_t>(round + i));
    }
    VideoAccessUnit au;
    const bool picture = a.finish(au);
    std::vector<std::string> units = units_of(au);
    // Only for a key picture from a complete assembler must each non-empty set, in the order VPS,
    // SPS, PPS, lead the frame. Those sets are then removed before the checks below.
    if (au.key && a.complete()) {
      std::vector<std::string> sets;
      for (const std::string* set : {&a.vps(), &a.sps(), &a.pps()})
        if (!set->empty()) sets.push_back(*set);
      ASSERT_GE(units.size(), sets.size());
      for (size_t i = 0; i < sets.size(); ++i) EXPECT_EQ(hex(units[i]), hex(sets[i]));
      units.erase(units.begin(), units.begin() + std::ptrdiff_t(sets.size()));
    }
    // What remains must number exactly au.units, finish must have returned true only when some
    // remain, and none may be a parameter set.
    EXPECT_EQ(units.size(), au.units);
    EXPECT_EQ(picture, !units.empty());
    for (const std::string& u : units)
      EXPECT_FALSE(nal_parameter_set(codec, nal_type(codec, uint8_t(u[0]))));
  }
  // Drains the captured stderr, which is not checked.
  GetCapturedStderr();
}

}  // namespace
