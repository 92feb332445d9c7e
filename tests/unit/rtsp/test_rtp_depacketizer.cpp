// Depacketisers: AAC-hbr AU headers (RFC 3640), H.264 single NAL / STAP-A / FU-A (RFC 6184),
// H.265 single NAL / AP / FU (RFC 7798), with their bad-input cases.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "rtsp/rtp_depacketizer.h"
#include "rtsp_test_util.h"

using namespace Brennavoltique;
using rtsptest::bytes;
using rtsptest::hex;
using rtsptest::Rtp;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// One frame of packets as the reorder stream would release it.
class Frame {
 public:
  // The frame owns every packet it made, wherever the depacketiser left it: both the unread `in`
  // queue and the `spare` queue are freed here.
  ~Frame() {
    for (auto* p : in) delete p;
    for (auto* p : spare) delete p;
  }
  // Builds the packet from the test description, checks it with rtp_check_packet, and copies it
  // into a new rtp_package. The payload offset and size come from the checked header view, so
  // CSRCs and padding are already outside them. `ms` is the arrival time that the depacketisers
  // report as each unit's timestamp.
  Frame& add(const Rtp& r, uint64_t ms = 0) {
    const std::string b = r.build();
    rtp_header_view h;
    EXPECT_EQ(rtp_check_packet(reinterpret_cast<const uint8_t*>(b.data()), b.size(), &h),
              RtpCheck::ok);
    auto* p = new rtp_package();
    // There is no length check here: the built packet must fit in p->packet. The largest packet
    // these tests build is a 1400-byte fragment plus its headers.
    memcpy(p->packet, b.data(), b.size());
    p->length = static_cast<uint32_t>(b.size());
    p->payload_length = static_cast<int32_t>(b.size()) - 12;
    p->payload_offset = static_cast<uint32_t>(h.payload_offset);
    p->payload_size = static_cast<uint32_t>(h.payload_size);
    p->seq = h.seq;
    p->timestamp = h.timestamp;
    p->ext_timestamp = h.timestamp;
    p->ms = ms;
    in.push_back(p);
    return *this;
  }
  // Counts both queues, so the total stays the same while the depacketiser moves packets from `in`
  // to `spare`.
  size_t packets() const { return in.size() + spare.size(); }
  std::deque<rtp_package*> in, spare;
};

// Owns the units that a depacketiser appends to `out` and deletes them when the test ends.
template <typename T>
struct Units {
  ~Units() {
    for (auto* u : out) delete u;
  }
  std::deque<T*> out;
};

// Builds an AAC-hbr payload: a 16-bit AU-headers-length in bits, then one 16-bit header per AU,
// then the AU bytes, each AU filled with its own letter. For example, sizes {4} give bytes 00 10,
// 00 20 and then "aaaa": 4 is placed in the top 13 bits as 4<<3 = 0x20, with a 3-bit index of 0.
std::string aac_payload(std::vector<int> sizes, char fill = 'a', int header_bits = -1) {
  // Passing `header_bits` lets a bad case announce a length that does not match the AUs, such as
  // 12 bits for one header.
  const int h = header_bits >= 0 ? header_bits : static_cast<int>(16 * sizes.size());
  std::string p = bytes({h >> 8, h & 255});
  // A size of 3000 becomes 0x5D, 0xC0, since 3000>>5 = 93 and (3000&31)<<3 = 192. Only sizes below
  // 8192 fit in the 13 bits.
  for (int s : sizes) p += bytes({(s >> 5) & 255, (s & 31) << 3});
  for (size_t i = 0; i < sizes.size(); ++i)
    p += std::string(static_cast<size_t>(sizes[i]), char(fill + i));
  return p;
}

// ---- AAC ----------------------------------------------------------------------------------------

TEST(AacDepacketizer, AuHeaders) {
  {
    Frame f;
    // 0x0050 is size 10 (10<<3 = 80), which matches the ten 'x' bytes that follow.
    f.add({97, 1, 0, bytes({0x00, 0x10, 0x00, 0x50}) + std::string(10, 'x')}, 77);
    Units<aac_data> u;
    ASSERT_EQ(get_aac_frame(f.in, f.spare, u.out, 16), 0);
    ASSERT_EQ(u.out.size(), 1u);
    EXPECT_EQ(u.out[0]->data, std::string(10, 'x'));
    EXPECT_EQ(u.out[0]->timestamp, 77u);
    EXPECT_TRUE(f.in.empty());
    // The packet, once consumed, goes from `in` to `spare`.
    EXPECT_EQ(f.spare.size(), 1u);
  }
  {
    Frame f;
    // Twenty 3-byte AUs need a 320-bit (40-byte) header section. Each AU keeps its own fill
    // letter, so the last one is 't'.
    f.add({97, 1, 0, aac_payload(std::vector<int>(20, 3))});
    Units<aac_data> u;
    ASSERT_EQ(get_aac_frame(f.in, f.spare, u.out, 16), 0);
    ASSERT_EQ(u.out.size(), 20u);
    EXPECT_EQ(u.out[19]->data, std::string(3, char('a' + 19)));
  }
  {
    // CSRCs and padding are not part of the payload.
    Rtp r{97, 1, 0, aac_payload({4})};
    r.csrc = 2;
    r.pad = 4;
    Frame f;
    f.add(r);
    Units<aac_data> u;
    ASSERT_EQ(get_aac_frame(f.in, f.spare, u.out, 16), 0);
    ASSERT_EQ(u.out.size(), 1u);
    EXPECT_EQ(u.out[0]->data, "aaaa");
  }
}

// Several AUs in one packet are consecutive frames: each gets its own time.
TEST(AacDepacketizer, EachAccessUnitItsOwnTime) {
  Frame f;
  // The RTP timestamp is irrelevant to the output time. The output times start at the packet's ms
  // value of 10000.
  f.add({97, 1, 441000, aac_payload({5, 6, 7})}, 10000);
  Units<aac_data> u;
  aac_clock clock;
  clock.rate = 44100;
  ASSERT_EQ(get_aac_frame(f.in, f.spare, u.out, 16, clock), 0);
  ASSERT_EQ(u.out.size(), 3u);
  // Each following AU adds samples_per_au / rate seconds. 1024/44100 s is about 23.2 ms, so the
  // times are 10023 and then 10046 (2048 samples is about 46.4 ms). In the second frame, 960/48000
  // s is exactly 20 ms, giving 10020.
  EXPECT_EQ(u.out[0]->timestamp, 10000u);
  EXPECT_EQ(u.out[1]->timestamp, 10023u);  // + 1024 samples
  EXPECT_EQ(u.out[2]->timestamp, 10046u);
  EXPECT_EQ(u.out[2]->data, "ccccccc");

  Frame g;
  g.add({97, 1, 480000, aac_payload({5, 6})}, 10000);
  Units<aac_data> v;
  clock.rate = 48000;
  clock.samples_per_au = 960;
  ASSERT_EQ(get_aac_frame(g.in, g.spare, v.out, 16, clock), 0);
  EXPECT_EQ(v.out[1]->timestamp, 10020u);
}

// The call returns 0 in every case. Bad input shows only in the log and in how many units came
// out. The packet still always ends in `spare`.
TEST(AacDepacketizer, BadAuHeaderSections) {
  struct Case {
    std::string name;
    std::string payload;
    int au_bits;
    size_t units;
    std::string log;
  };
  // The first case keeps the length field, both AU headers, the 4-byte first AU and only 5 of the
  // 9 bytes of the second AU. The second case announces 0x1000 = 4096 header bits with only 2
  // bytes behind them.
  const Case cases[] = {
      {"second AU runs past the payload", aac_payload({4, 9}).substr(0, 2 + 4 + 4 + 5), 16, 1,
       "runs past"},
      {"header section past the payload", bytes({0x10, 0x00, 1, 2}), 16, 0,
       "bad au header section"},
      {"header bits not a multiple of 16", aac_payload({4}, 'a', 12), 16, 0,
       "bad au header section"},
      {"no header section", bytes({0x00}), 16, 0, "no au header section"},
      {"zero header bits", bytes({0x00, 0x00, 1}), 16, 0, "bad au header section"},
      {"another AU-header layout", aac_payload({4}), 8, 0, "au header length 8 not supported"},
      {"AU of size 0 skipped", aac_payload({0, 2}), 16, 1, ""},
  };
  for (const auto& c : cases) {
    Frame f;
    f.add({97, 1, 0, c.payload});
    Units<aac_data> u;
    CaptureStderr();
    EXPECT_EQ(get_aac_frame(f.in, f.spare, u.out, c.au_bits), 0) << c.name;
    std::string err = GetCapturedStderr();
    EXPECT_EQ(u.out.size(), c.units) << c.name;
    if (!c.log.empty()) {
      EXPECT_NE(err.find(c.log), std::string::npos) << c.name << ": " << err;
    }
    EXPECT_EQ(f.spare.size(), 1u) << c.name;
  }
}

// Each fragment repeats one AU header that gives the whole size of 3000, followed by its slice of
// the AU. All three packets share RTP timestamp 5, and 1400 + 1400 + 200 = 3000.
TEST(AacDepacketizer, FragmentedAccessUnit) {
  std::string au(3000, 'q');
  // Distinct first and last bytes make a misordered or truncated join compare unequal.
  au[0] = 'A';
  au[2999] = 'Z';
  auto fragment = [&](size_t from, size_t n) {
    return aac_payload({3000}).substr(0, 4) + au.substr(from, n);
  };
  {
    Frame f;
    f.add({97, 10, 5, fragment(0, 1400)})
        .add({97, 11, 5, fragment(1400, 1400)})
        .add({97, 12, 5, fragment(2800, 200)});
    Units<aac_data> u;
    ASSERT_EQ(get_aac_frame(f.in, f.spare, u.out, 16), 0);
    ASSERT_EQ(u.out.size(), 1u);
    EXPECT_EQ(u.out[0]->data, au);
  }
  {
    Frame f;  // the middle fragment is lost
    // The sequence jumps from 10 to 12, so the depacketiser logs the loss and emits no partial AU.
    f.add({97, 10, 5, fragment(0, 1400)}).add({97, 12, 5, fragment(2800, 200)});
    Units<aac_data> u;
    CaptureStderr();
    ASSERT_EQ(get_aac_frame(f.in, f.spare, u.out, 16), 0);
    EXPECT_NE(GetCapturedStderr().find("au fragment lost"), std::string::npos);
    EXPECT_TRUE(u.out.empty());
  }
  {
    Frame f;  // the end never comes
    f.add({97, 10, 5, fragment(0, 1400)});
    Units<aac_data> u;
    ASSERT_EQ(get_aac_frame(f.in, f.spare, u.out, 16), 0);
    EXPECT_TRUE(u.out.empty());
  }
}

// ---- H.264 --------------------------------------------------------------------------------------

std::string stap_a(const std::vector<std::string>& units) {
  // 0x78 is NRI 3 with type 24 (STAP-A). Each unit is preceded by its 16-bit big-endian size.
  std::string p = bytes({0x78});
  for (const auto& u : units) p += bytes({int(u.size() >> 8), int(u.size() & 255)}) + u;
  return p;
}

TEST(H264Depacketizer, SingleAndAggregated) {
  const std::string sps = bytes({0x67, 0x42, 0, 0x1E}), pps = bytes({0x68, 0xCE, 0x38}),
                    slice = bytes({0x41, 0x9A, 1, 2}), sei = bytes({0x06, 5, 1, 0x80});
  Frame f;
  // A single NAL unit packet of type 5, followed by a STAP-A holding four units. The five outputs
  // keep the arrival order and all take the ms value of 40.
  f.add({96, 1, 0, bytes({0x65, 0x88, 0x84})}, 40)
      .add({96, 2, 0, stap_a({sps, pps, sei, slice})}, 40);
  Units<h264_data> u;
  CaptureStderr();
  ASSERT_EQ(get_h264_frame(f.in, f.spare, u.out), 0);
  EXPECT_EQ(GetCapturedStderr(), "");  // every unit of an aggregation packet is taken, slices too
  ASSERT_EQ(u.out.size(), 5u);
  const int types[] = {5, 7, 8, 6, 1};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(u.out[i]->type, types[i]);
    EXPECT_EQ(u.out[i]->timestamp, 40u);
  }
  EXPECT_EQ(u.out[4]->data, slice);
  EXPECT_EQ(f.spare.size(), 2u);
}

TEST(H264Depacketizer, BadAggregationPackets) {
  const std::string sps = bytes({0x67, 0x42, 0, 0x1E});
  // Each payload carries a good SPS and then a broken trailer: a size of 0x01F4 = 500 with only
  // 100 bytes behind it, a size of zero, a lone size byte, or a nested unit whose type is 0x7C &
  // 0x1F = 28 (FU-A). The SPS before the trailer must still come out.
  std::string overrun =
      stap_a({sps}) + bytes({0x01, 0xF4}) + std::string(100, 'x');  // 500 announced
  std::string zero = stap_a({sps}) + bytes({0, 0});
  std::string odd = stap_a({sps}) + bytes({0});
  std::string nested = stap_a({sps, bytes({0x7C, 0x85})});
  for (const auto& p : {overrun, zero, odd, nested}) {
    Frame f;
    f.add({96, 9, 0, p});
    Units<h264_data> u;
    CaptureStderr();
    ASSERT_EQ(get_h264_frame(f.in, f.spare, u.out), 0);
    std::string err = GetCapturedStderr();
    ASSERT_GE(u.out.size(), 1u);
    EXPECT_EQ(u.out[0]->data, sps);
    if (p == nested) {
      EXPECT_NE(err.find("skiped rtp fu type(28)"), std::string::npos) << err;
    } else {
      EXPECT_NE(err.find("rtp(h264, seq: 9) bad fu_stap_a (nalu size too big)"), std::string::npos)
          << err;
      EXPECT_NE(err.find("oh !!!!!!!!"), std::string::npos) << err;
    }
  }
}

// The indicator keeps F and NRI from the first argument and sets type 28. The FU header carries S
// (0x80), E (0x40) and the unit's own type. A reassembled unit's header is therefore (indicator &
// 0xE0) | type, for example 0x60|5 = 0x65 and 0x20|1 = 0x21.
std::string fu_a(uint8_t indicator_nri, uint8_t type, bool s, bool e, const std::string& data) {
  return bytes({(indicator_nri & 0xE0) | 28, (s ? 0x80 : 0) | (e ? 0x40 : 0) | type}) + data;
}

TEST(H264Depacketizer, FragmentationUnits) {
  {
    Frame f;
    f.add({96, 100, 0, fu_a(0x60, 5, true, false, "AAA")}, 80)
        .add({96, 101, 0, fu_a(0x60, 5, false, false, "BBB")})
        .add({96, 102, 0, fu_a(0x60, 5, false, true, "CC")});
    Units<h264_data> u;
    ASSERT_EQ(get_h264_frame(f.in, f.spare, u.out), 0);
    ASSERT_EQ(u.out.size(), 1u);
    EXPECT_EQ(u.out[0]->type, 5);
    EXPECT_EQ(u.out[0]->timestamp, 80u);
    EXPECT_EQ(u.out[0]->data, bytes({0x65}) + "AAABBBCC");
  }
  struct Case {
    std::string name;
    std::vector<std::pair<uint16_t, std::string>> packets;
    std::vector<std::string> units;
    std::vector<std::string> log;
  };
  // In "start after a lost end", the unfinished "old" unit is dropped without a log once a new
  // start fragment arrives, and only the new unit comes out.
  const Case cases[] = {
      {"no start fragment",
       {{1, fu_a(0x60, 1, false, false, "m")}, {2, fu_a(0x60, 1, false, true, "e")}},
       {},
       {"rtp(h264, seq: 1) fu_type_a the start fragment must is 1", "seq: 2) fu_type_a the start"}},
      {"no end fragment",
       {{1, fu_a(0x40, 1, true, false, "s")}, {2, fu_a(0x40, 1, false, false, "m")}},
       {},
       {}},
      {"lost middle fragment",
       {{1, fu_a(0x40, 1, true, false, "s")}, {3, fu_a(0x40, 1, false, true, "e")}},
       {},
       {"rtp(h264, seq: 3) fragment lost, unit dropped"}},
      {"start after a lost end replaces the unit",
       {{1, fu_a(0x40, 1, true, false, "old")},
        {2, fu_a(0x40, 5, true, false, "n")},
        {3, fu_a(0x40, 5, false, true, "w")}},
       {bytes({0x45}) + "nw"},
       {}},
      {"start and end in one", {{1, fu_a(0x20, 1, true, true, "x")}}, {bytes({0x21}) + "x"}, {}},
      {"too short", {{1, bytes({0x7C, 0x85})}}, {}, {"fu_type_a too short(2)"}},
      {"unsupported types",
       {{1, bytes({0x19, 1, 2})},
        {2, bytes({0x1A, 1})},
        {3, bytes({0x1B, 1})},
        {4, bytes({0x1D, 1})}},
       {},
       {"rtp(h264) no supported fu type(25).", "(26).", "(27).", "(29)."}},
  };
  for (const auto& c : cases) {
    Frame f;
    for (const auto& p : c.packets) f.add({96, p.first, 0, p.second});
    Units<h264_data> u;
    CaptureStderr();
    ASSERT_EQ(get_h264_frame(f.in, f.spare, u.out), 0) << c.name;
    std::string err = GetCapturedStderr();
    ASSERT_EQ(u.out.size(), c.units.size()) << c.name;
    for (size_t i = 0; i < u.out.size(); ++i) EXPECT_EQ(u.out[i]->data, c.units[i]) << c.name;
    for (const auto& l : c.log) EXPECT_NE(err.find(l), std::string::npos) << c.name << ": " << err;
    // Every packet reaches `spare`, even when its unit was dropped.
    EXPECT_EQ(f.spare.size(), c.packets.size()) << c.name;
    EXPECT_TRUE(f.in.empty());
  }
}

TEST(H264Depacketizer, ReassembledUnitsAreCapped) {
  Frame f;
  const std::string piece(1400, 'z');
  // kMaxNalUnitBytes / 1400 + 2 pieces push the joined size past the cap by more than one piece.
  // The unit is dropped, and the remaining pieces then arrive without a start, which produces the
  // second log line.
  const size_t n = kMaxNalUnitBytes / piece.size() + 2;
  for (size_t i = 0; i < n; ++i)
    f.add({96, static_cast<uint16_t>(i), 0, fu_a(0x60, 5, i == 0, i + 1 == n, piece)});
  Units<h264_data> u;
  CaptureStderr();
  ASSERT_EQ(get_h264_frame(f.in, f.spare, u.out), 0);
  std::string err = GetCapturedStderr();
  EXPECT_TRUE(u.out.empty());
  EXPECT_NE(err.find("fragmented unit too big"), std::string::npos);
  EXPECT_NE(err.find("the start fragment must is 1"), std::string::npos);  // the rest has no start
}

// ---- H.265 --------------------------------------------------------------------------------------

std::string h265_fu(uint8_t b0, uint8_t b1, uint8_t type, bool s, bool e, const std::string& data) {
  // The first payload-header byte keeps only F and the high LayerId bit (b0 & 0x81) and puts type
  // 49 in bits 1 to 6. `b1` is the second header byte, copied as is. The third byte is the FU
  // header.
  return bytes({(b0 & 0x81) | (49 << 1), b1, (s ? 0x80 : 0) | (e ? 0x40 : 0) | type}) + data;
}

TEST(H265Depacketizer, FragmentationUnitsRebuildTheHeader) {
  Frame f;
  f.add({98, 1, 0, h265_fu(0x62, 0x01, 19, true, false, "ab")}, 33)
      .add({98, 2, 0, h265_fu(0x62, 0x01, 19, false, true, "cd")});
  Units<h265_data> u;
  ASSERT_EQ(get_h265_frame(f.in, f.spare, u.out), 0);
  ASSERT_EQ(u.out.size(), 1u);
  EXPECT_EQ(u.out[0]->type, 19);
  EXPECT_EQ(u.out[0]->timestamp, 33u);
  // The rebuilt header is (0x62 & 0x81) | 19<<1 = 0x26, followed by the copied 0x01.
  EXPECT_EQ(hex(u.out[0]->data.substr(0, 2)), "26 01");
  EXPECT_EQ(u.out[0]->data.substr(2), "abcd");

  Frame g;
  g.add({98, 5, 0, h265_fu(0x62, 0x01, 1, false, true, "x")})
      .add({98, 6, 0, bytes({0x62, 1, 0x81})});
  Units<h265_data> v;
  CaptureStderr();
  get_h265_frame(g.in, g.spare, v.out);
  std::string err = GetCapturedStderr();
  EXPECT_NE(err.find("rtp(h265, seq: 5) nal type(49) the start fragment must is 1."),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("fu too short(3)"), std::string::npos) << err;
  EXPECT_TRUE(v.out.empty());
}

TEST(H265Depacketizer, AggregationSingleAndPaci) {
  const std::string vps = bytes({0x40, 0x01, 0x0C}), sps = bytes({0x42, 0x01, 0x01, 0x01}),
                    pps = bytes({0x44, 0x01, 0xC1});
  // 0x60 is type 48 (AP). Each unit is preceded by a 16-bit size, and the header bytes 0x40, 0x42
  // and 0x44 give types 32, 33 and 34.
  std::string ap = bytes({0x60, 0x01});
  for (const auto& s : {vps, sps, pps}) ap += bytes({0, int(s.size())}) + s;
  Frame f;
  f.add({98, 1, 0, ap})
      .add({98, 2, 0, bytes({0x02, 0x01, 0xAA})})
      .add({98, 3, 0, bytes({0x64, 0x01, 1, 2, 3})});
  Units<h265_data> u;
  CaptureStderr();
  ASSERT_EQ(get_h265_frame(f.in, f.spare, u.out), 0);
  EXPECT_EQ(GetCapturedStderr(), "");
  ASSERT_EQ(u.out.size(), 4u);  // the PACI packet (type 50) gives nothing
  EXPECT_EQ(u.out[0]->type, 32);
  EXPECT_EQ(u.out[1]->data, sps);
  EXPECT_EQ(u.out[2]->type, 34);
  EXPECT_EQ(u.out[3]->type, 1);
  EXPECT_EQ(u.out[3]->data, bytes({0x02, 0x01, 0xAA}));

  // The second unit in the AP announces a size of 1, which is shorter than a two-byte H.265 NAL
  // header. The VPS before it is still delivered. The next packet is a single byte, also too
  // short.
  std::string bad_ap = bytes({0x60, 0x01, 0, 3}) + vps + bytes({0, 1, 0x42});  // a unit of one byte
  Frame g;
  g.add({98, 7, 0, bad_ap}).add({98, 8, 0, bytes({0x02})});
  Units<h265_data> v;
  CaptureStderr();
  get_h265_frame(g.in, g.spare, v.out);
  std::string err = GetCapturedStderr();
  ASSERT_EQ(v.out.size(), 1u);
  EXPECT_EQ(v.out[0]->data, vps);
  EXPECT_NE(err.find("rtp(h265, seq: 7) bad aggregation packet"), std::string::npos) << err;
  EXPECT_NE(err.find("rtp(h265, seq: 8) payload too short(1)"), std::string::npos) << err;
}

// Records given back to the pool are counted by spare(). A later depacketise call may take one of
// them instead of allocating a new record.
TEST(Depacketizer, UnitPoolReusesRecords) {
  unit_pool<h264_data> pool;
  Frame f;
  f.add({96, 1, 0, bytes({0x41, 1})}).add({96, 2, 0, bytes({0x41, 2})});
  std::deque<h264_data*> out;
  ASSERT_EQ(get_h264_frame(f.in, f.spare, out, &pool), 0);
  ASSERT_EQ(out.size(), 2u);
  h264_data* first = out[0];
  for (auto* u : out) pool.give(u);
  EXPECT_EQ(pool.spare(), 2u);
  out.clear();
  f.add({96, 3, 0, bytes({0x41, 3})});
  ASSERT_EQ(get_h264_frame(f.in, f.spare, out, &pool), 0);
  ASSERT_EQ(out.size(), 1u);
  // Either the first record came back, or some pooled record was used. In both cases one of the
  // two spare records was consumed.
  EXPECT_TRUE(out[0] == first || pool.spare() == 1u);
  EXPECT_EQ(out[0]->data, bytes({0x41, 3}));
  // A record that grew large is freed rather than kept.
  out[0]->data.assign(unit_pool<h264_data>::kKeepCapacity + 1, 'x');
  // The record's size passes kKeepCapacity, so give() frees it instead of keeping it, and spare()
  // stays at the 1 left over from before.
  pool.give(out[0]);
  EXPECT_EQ(pool.spare(), 1u);
}

// Random payloads of every form must never read outside the packet (checked under ASan).
TEST(Depacketizer, FuzzStyleInputFailsCleanly) {
  // A fixed seed makes every run feed the same inputs.
  std::mt19937 rng(11);
  CaptureStderr();
  for (int round = 0; round < 3000; ++round) {
    Frame f;
    const int packets = 1 + rng() % 6;
    for (int i = 0; i < packets; ++i) {
      std::string payload(rng() % 40, '\0');
      // Two thirds of the bytes are 0 to 7, so the size fields are small and often land inside the
      // payload, reaching deeper code paths than uniform noise would.
      for (auto& c : payload) c = static_cast<char>(rng() % 3 ? rng() % 8 : rng());
      if (!payload.empty() && rng() % 2)
        payload[0] = static_cast<char>(rng() % 2 ? 0x78 + (rng() % 8) : 0x60 + 2 * (rng() % 4));
      f.add({96, static_cast<uint16_t>(round + i), 0, payload});
    }
    // The same packets are fed to all three depacketisers. After each call they are put back into
    // `in` and `spare` is cleared, so they end in `spare` once and the Frame destructor frees each
    // one once.
    std::vector<rtp_package*> all(f.in.begin(), f.in.end());
    Units<aac_data> a;
    Units<h264_data> b;
    Units<h265_data> c;
    get_aac_frame(f.in, f.spare, a.out, 16, aac_clock{44100, 1024});
    for (auto* p : all) f.in.push_back(p);
    f.spare.clear();
    get_h264_frame(f.in, f.spare, b.out);
    for (auto* p : all) f.in.push_back(p);
    f.spare.clear();
    get_h265_frame(f.in, f.spare, c.out);
    EXPECT_EQ(f.spare.size(), all.size());
  }
  GetCapturedStderr();
}

}  // namespace
