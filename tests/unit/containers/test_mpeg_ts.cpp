// The TS writer byte by byte: tables and their CRC, continuity counters, PCR, PES timestamps,
// adaptation-field stuffing and the borrowing rules of the packet callbacks.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "containers/mpeg_ts.h"
#include "ts_test_util.h"

// Named so that its helpers keep their names in a unity build of this folder.
namespace mpeg_ts_test {

using namespace ts_test;
using ts_test::Sink;

namespace {

struct MuxerDeleter {
  void operator()(mpeg_ts_muxer* m) const { mpeg_ts_destroy(m); }
};
using Muxer = std::unique_ptr<mpeg_ts_muxer, MuxerDeleter>;

Muxer make(Sink& sink) { return Muxer(mpeg_ts_create(Sink::table(), &sink)); }

// A muxer of one stream of `type`, at the first elementary PID (0x101).
Muxer make(Sink& sink, int type) {
  Muxer ts = make(sink);
  mpeg_ts_add_stream(ts.get(), type, nullptr, 0);
  return ts;
}

std::string bytes(size_t n, uint8_t seed = 1) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char(uint8_t(seed + i * 7));
  return s;
}

const uint8_t* u8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

std::string hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Section bytes of a PSI packet (after the pointer field), up to and including the CRC.
std::string section_of(const std::string& packet) {
  Packet p = parse_packet(packet);
  EXPECT_TRUE(p.ok);
  EXPECT_TRUE(p.pusi);
  EXPECT_EQ(p.afc, 1);
  EXPECT_EQ(uint8_t(p.payload[0]), 0);  // pointer_field
  const uint8_t* b = u8(p.payload) + 1;
  const size_t len = 3 + (((b[1] & 0x0F) << 8) | b[2]);
  // Everything after the section is 0xFF filler.
  for (size_t i = 1 + len; i < p.payload.size(); ++i) EXPECT_EQ(uint8_t(p.payload[i]), 0xFF);
  return p.payload.substr(1, len);
}

}  // namespace

TEST(MpegTs, TablesBeforeFirstUnitWithExactBytesAndCrc) {
  Sink sink;
  Muxer ts = make(sink);
  ASSERT_TRUE(ts);
  ASSERT_EQ(mpeg_ts_add_stream(ts.get(), kMpegTsTypeH264, nullptr, 0), 0x101);
  ASSERT_EQ(mpeg_ts_add_stream(ts.get(), kMpegTsTypeAac, nullptr, 0), 0x102);
  const std::string au = bytes(100);
  ASSERT_EQ(mpeg_ts_write(ts.get(), 0x101, kMpegTsFlagKey, 9000, 9000, au.data(), au.size()), 0);
  ASSERT_GE(sink.packets.size(), 3u);

  // PAT: 47 40 00 1c, pointer 0, table 0, length 13, tsid 1, version 0 current, program 1 ->
  // 0x1000.
  EXPECT_EQ(hex(sink.packets[0].substr(0, 5)), "4740001000");
  const std::string pat = section_of(sink.packets[0]);
  EXPECT_EQ(hex(pat.substr(0, pat.size() - 4)), "00b00d0001c100000001f000");
  EXPECT_EQ(crc32_mpeg(u8(pat), pat.size() - 4),
            (uint32_t(u8(pat)[pat.size() - 4]) << 24) | (uint32_t(u8(pat)[pat.size() - 3]) << 16) |
                (uint32_t(u8(pat)[pat.size() - 2]) << 8) | u8(pat)[pat.size() - 1]);
  EXPECT_EQ(crc32_mpeg(u8(pat), pat.size()), 0u);  // a section with its CRC sums to zero

  // PMT on 0x1000: PCR on the video PID, H.264 on 0x101, AAC on 0x102, no descriptors.
  EXPECT_EQ(hex(sink.packets[1].substr(0, 5)), "4750001000");
  const std::string pmt = section_of(sink.packets[1]);
  EXPECT_EQ(hex(pmt.substr(0, pmt.size() - 4)), "02b0170001c10000e101f0001be101f0000fe102f000");
  EXPECT_EQ(crc32_mpeg(u8(pmt), pmt.size()), 0u);

  // The unit follows on its PID.
  Packet v = parse_packet(sink.packets[2]);
  EXPECT_EQ(v.pid, 0x101);
  EXPECT_TRUE(v.pusi);
}

TEST(MpegTs, TablesRepeatBeforeEveryKeyUnitOnly) {
  Sink sink;
  Muxer ts = make(sink, kMpegTsTypeH264);
  mpeg_ts_add_stream(ts.get(), kMpegTsTypeAac, nullptr, 0);
  const std::string au = bytes(50);
  struct Step {
    int pid;
    int flags;
    bool tables;
  };
  const Step steps[] = {{0x101, 1, true},  {0x102, 0, false}, {0x101, 0, false},
                        {0x102, 0, false}, {0x101, 1, true},  {0x101, 0, false}};
  for (const Step& s : steps) {
    const size_t before = sink.packets.size();
    ASSERT_EQ(mpeg_ts_write(ts.get(), s.pid, s.flags, 100, 100, au.data(), au.size()), 0);
    const bool tables = parse_packet(sink.packets[before]).pid == 0;
    EXPECT_EQ(tables, s.tables);
    if (tables) {
      EXPECT_EQ(parse_packet(sink.packets[before + 1]).pid, 0x1000);
    }
  }
}

TEST(MpegTs, StreamAddedLaterStepsPmtVersionAndMovesPcrToVideo) {
  Sink sink;
  Muxer ts = make(sink);
  ASSERT_EQ(mpeg_ts_add_stream(ts.get(), kMpegTsTypeAac, nullptr, 0), 0x101);
  const std::string au = bytes(30);
  ASSERT_EQ(mpeg_ts_write(ts.get(), 0x101, 0, 900, 900, au.data(), au.size()), 0);
  std::string pmt = section_of(sink.packets[1]);
  EXPECT_EQ(uint8_t(pmt[5]), 0xC1);                    // version 0
  EXPECT_EQ(hex(pmt.substr(8, 2)), "e101");            // PCR on the audio stream
  EXPECT_TRUE(parse_packet(sink.packets[2]).has_pcr);  // audio carries it

  ASSERT_EQ(mpeg_ts_add_stream(ts.get(), kMpegTsTypeH265, nullptr, 0), 0x102);
  const size_t before = sink.packets.size();
  ASSERT_EQ(mpeg_ts_write(ts.get(), 0x101, 0, 1800, 1800, au.data(), au.size()), 0);
  ASSERT_EQ(parse_packet(sink.packets[before]).pid, 0);  // new tables before the next unit
  pmt = section_of(sink.packets[before + 1]);
  EXPECT_EQ(uint8_t(pmt[5]), 0xC3);  // version 1
  EXPECT_EQ(hex(pmt.substr(8, 2)), "e102");
  EXPECT_EQ(hex(pmt.substr(12, 10)), "0fe101f00024e102f000");
  EXPECT_FALSE(parse_packet(sink.packets[before + 2]).has_pcr);  // audio no longer
}

TEST(MpegTs, ContinuityCountersRunPerPidAndWrap) {
  Sink sink;
  Muxer ts = make(sink, kMpegTsTypeH264);
  mpeg_ts_add_stream(ts.get(), kMpegTsTypeAac, nullptr, 0);
  for (int i = 0; i < 40; ++i) {
    const std::string v = bytes(size_t(200 + i * 97));
    const std::string a = bytes(size_t(20 + i * 13));
    ASSERT_EQ(mpeg_ts_write(ts.get(), 0x101, i % 10 == 0, i * 3600, i * 3600, v.data(), v.size()),
              0);
    ASSERT_EQ(mpeg_ts_write(ts.get(), 0x102, 0, i * 3600, i * 3600, a.data(), a.size()), 0);
  }
  std::map<int, int> next;
  std::map<int, int> seen;
  for (const auto& s : sink.packets) {
    Packet p = parse_packet(s);
    ASSERT_TRUE(p.ok);
    ASSERT_TRUE(p.afc & 1);  // every packet carries payload
    const int want = next.count(p.pid) ? next[p.pid] : 0;
    EXPECT_EQ(p.cc, want) << "pid " << p.pid;
    next[p.pid] = (p.cc + 1) & 15;
    ++seen[p.pid];
  }
  EXPECT_EQ(seen[0], 4);  // four key units, four PATs
  EXPECT_EQ(seen[0x1000], 4);
  EXPECT_GT(seen[0x101], 16);  // the video counter wrapped
}

TEST(MpegTs, PcrOnFirstPacketOfEveryVideoUnitOnly) {
  Sink sink;
  Muxer ts = make(sink, kMpegTsTypeAac);
  mpeg_ts_add_stream(ts.get(), kMpegTsTypeH264, nullptr, 0);  // PCR follows video, added second
  const int64_t dts[] = {90000, 93600, 97200, 7200 /* clock restarted */, 10800};
  for (int64_t d : dts) {
    const std::string v = bytes(500);
    const std::string a = bytes(40);
    ASSERT_EQ(mpeg_ts_write(ts.get(), 0x102, d == 90000, d + 3600, d, v.data(), v.size()), 0);
    ASSERT_EQ(mpeg_ts_write(ts.get(), 0x101, 0, d, d, a.data(), a.size()), 0);
  }
  std::vector<uint64_t> pcrs;
  std::vector<bool> disc;
  for (const auto& s : sink.packets) {
    Packet p = parse_packet(s);
    if (p.has_pcr) {
      EXPECT_EQ(p.pid, 0x102);
      EXPECT_TRUE(p.pusi);
      EXPECT_EQ(p.pcr_ext, 0);
      pcrs.push_back(p.pcr_base);
      disc.push_back((p.af_flags & 0x80) != 0);
    }
  }
  ASSERT_EQ(pcrs.size(), 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(pcrs[i], uint64_t(dts[i]));  // PCR = dts
  EXPECT_EQ(disc, (std::vector<bool>{false, false, false, true, false}));
}

TEST(MpegTs, PesTimestampsAndHeader) {
  struct Case {
    int64_t pts, dts;
    int flags;
    uint8_t pts_prefix, dts_prefix;
    uint64_t want_pts, want_dts;
  };
  const uint64_t wrap = uint64_t(1) << 33;
  const Case cases[] = {
      {900, 900, 2, 2, 0, 900, 900},      // pts only
      {7200, 3600, 3, 3, 1, 7200, 3600},  // B-frame: both
      {int64_t(0x123456789), int64_t(0x123456789), 2, 2, 0, 0x123456789, 0x123456789},
      {int64_t(wrap + 5), int64_t(wrap + 5), 2, 2, 0, 5, 5},  // 33-bit wrap
      {90000 - 3600, 90000, 3, 3, 1, 90000 - 3600, 90000},    // pts below dts
  };
  for (const Case& c : cases) {
    Sink sink;
    Muxer ts = make(sink, kMpegTsTypeH264);
    const std::string au = bytes(300);
    ASSERT_EQ(mpeg_ts_write(ts.get(), 0x101, 1, c.pts, c.dts, au.data(), au.size()), 0);
    std::vector<Pes> pes = collect_pes(sink.packets);
    ASSERT_EQ(pes.size(), 1u);
    EXPECT_EQ(pes[0].stream_id, 0xE0);
    EXPECT_EQ(pes[0].pts_dts_flags, c.flags);
    EXPECT_EQ(pes[0].pts_prefix, c.pts_prefix);
    EXPECT_EQ(pes[0].pts, c.want_pts);
    if (c.flags == 3) {
      EXPECT_EQ(pes[0].dts_prefix, c.dts_prefix);
      EXPECT_EQ(pes[0].dts, c.want_dts);
    }
    EXPECT_EQ(pes[0].payload, au);
    EXPECT_TRUE(pes[0].random_access);
    // Bounded length: 3 flag/length bytes + timestamps + payload.
    EXPECT_EQ(pes[0].length_field, int(3 + (c.flags == 3 ? 10 : 5) + au.size()));
  }
  // Exact bytes of a PTS-only header for pts 0x123456789.
  Sink sink;
  Muxer ts = make(sink, kMpegTsTypeAac);
  const std::string au = bytes(10);
  ASSERT_EQ(mpeg_ts_write(ts.get(), 0x101, 0, 0x123456789, 0x123456789, au.data(), au.size()), 0);
  Packet p = parse_packet(sink.packets[2]);
  const size_t at = p.payload.size() - au.size() - 14;
  EXPECT_EQ(hex(p.payload.substr(at, 14)), "000001c00012848005298d15cf13");
}

TEST(MpegTs, StuffingFillsTheLastPacketOfEverySize) {
  // Payload sizes around the packet boundaries: the PES header of a video unit with pts only is
  // 14 bytes; the first packet also holds an 8-byte PCR adaptation field.
  for (size_t n = 1; n <= 600; ++n) {
    Sink sink;
    Muxer ts = make(sink, kMpegTsTypeH264);
    const std::string au = bytes(n, uint8_t(n));
    ASSERT_EQ(mpeg_ts_write(ts.get(), 0x101, 0, 1000, 1000, au.data(), au.size()), 0);
    size_t pes_bytes = 0;
    for (size_t i = 2; i < sink.packets.size(); ++i) {
      Packet p = parse_packet(sink.packets[i]);
      ASSERT_TRUE(p.ok);
      ASSERT_EQ(p.pid, 0x101);
      const size_t af_total = p.af_length < 0 ? 0 : 1 + size_t(p.af_length);
      ASSERT_EQ(4 + af_total + p.payload.size(), 188u);
      for (char c : p.stuffing) ASSERT_EQ(uint8_t(c), 0xFF) << "size " << n;
      if (i > 2 && i + 1 < sink.packets.size()) {
        ASSERT_EQ(p.afc, 1) << "middle packet stuffed";
      }
      if (p.af_length == 0) {
        EXPECT_EQ(p.af_flags, 0);
      }
      pes_bytes += p.payload.size();
    }
    ASSERT_EQ(pes_bytes, 14 + n) << "size " << n;
    std::vector<Pes> pes = collect_pes(sink.packets);
    ASSERT_EQ(pes.size(), 1u);
    ASSERT_EQ(pes[0].payload, au) << "size " << n;
  }
  // One spare byte is an adaptation field of length 0: first packet holds 184-8-14 = 162 bytes,
  // so 162 + 183 bytes leave exactly one byte free in the second packet.
  Sink sink;
  Muxer ts = make(sink, kMpegTsTypeH264);
  const std::string au = bytes(162 + 183);
  ASSERT_EQ(mpeg_ts_write(ts.get(), 0x101, 0, 1000, 1000, au.data(), au.size()), 0);
  ASSERT_EQ(sink.packets.size(), 4u);
  Packet last = parse_packet(sink.packets[3]);
  EXPECT_EQ(last.afc, 3);
  EXPECT_EQ(last.af_length, 0);
  EXPECT_EQ(last.payload.size(), 183u);
  // Two spare bytes: length 1 and a zero flag byte.
  Sink sink2;
  Muxer ts2 = make(sink2, kMpegTsTypeH264);
  const std::string au2 = bytes(162 + 182);
  ASSERT_EQ(mpeg_ts_write(ts2.get(), 0x101, 0, 1000, 1000, au2.data(), au2.size()), 0);
  EXPECT_EQ(hex(sink2.packets[3].substr(3, 3)), "310100");
}

TEST(MpegTs, LargeAudioUnitSplitsIntoBoundedPes) {
  Sink sink;
  Muxer ts = make(sink, kMpegTsTypeAac);
  const std::string au = bytes(70000);
  ASSERT_EQ(mpeg_ts_write(ts.get(), 0x101, 0, 4500, 4500, au.data(), au.size()), 0);
  std::vector<Pes> pes = collect_pes(sink.packets);
  ASSERT_EQ(pes.size(), 2u);
  EXPECT_EQ(pes[0].pts_dts_flags, 2);
  EXPECT_EQ(pes[0].pts, 4500u);
  EXPECT_EQ(pes[1].pts_dts_flags, 0);
  for (const Pes& p : pes) {
    EXPECT_EQ(p.stream_id, 0xC0);
    EXPECT_NE(p.length_field, 0);
    EXPECT_LE(p.length_field, 0xFFFF);
  }
  EXPECT_EQ(pes[0].payload + pes[1].payload, au);
  // A large video unit has the unbounded length 0.
  Sink vs;
  Muxer v = make(vs, kMpegTsTypeH264);
  ASSERT_EQ(mpeg_ts_write(v.get(), 0x101, 1, 4500, 4500, au.data(), au.size()), 0);
  pes = collect_pes(vs.packets);
  ASSERT_EQ(pes.size(), 1u);
  EXPECT_EQ(pes[0].length_field, 0);
  EXPECT_EQ(pes[0].payload, au);
}

TEST(MpegTs, PacketsAreLentOneAtATimeAndAllWrittenBeforeReturn) {
  Sink sink;
  Muxer ts = make(sink, kMpegTsTypeH264);
  const std::string au = bytes(5000);
  ASSERT_EQ(mpeg_ts_write(ts.get(), 0x101, 1, 0, 0, au.data(), au.size()), 0);
  EXPECT_EQ(sink.bad_sizes, 0);
  EXPECT_EQ(sink.max_outstanding, 1);
  EXPECT_EQ(sink.outstanding, 0);
  EXPECT_EQ(sink.allocs, int(sink.packets.size()));
  EXPECT_EQ(collect_pes(sink.packets).at(0).payload, au);  // the whole unit is there already
}

TEST(MpegTs, BadCallsAndCallbackFailures) {
  EXPECT_EQ(mpeg_ts_create(nullptr, nullptr), nullptr);
  mpeg_ts_callbacks partial = {&Sink::alloc, nullptr, &Sink::write};
  EXPECT_EQ(mpeg_ts_create(&partial, nullptr), nullptr);
  EXPECT_EQ(mpeg_ts_destroy(nullptr), -1);
  EXPECT_EQ(mpeg_ts_add_stream(nullptr, kMpegTsTypeAac, nullptr, 0), -1);

  Sink sink;
  Muxer ts = make(sink);
  EXPECT_EQ(mpeg_ts_add_stream(ts.get(), 0x06, nullptr, 0), -1);  // unknown type
  for (int i = 0; i < kMpegTsMaxStreams; ++i)
    EXPECT_EQ(mpeg_ts_add_stream(ts.get(), kMpegTsTypeAac, nullptr, 0), 0x101 + i);
  EXPECT_EQ(mpeg_ts_add_stream(ts.get(), kMpegTsTypeAac, nullptr, 0), -1);  // program full

  const std::string au = bytes(400);
  EXPECT_EQ(mpeg_ts_write(nullptr, 0x101, 0, 0, 0, au.data(), au.size()), kMpegTsBadArgument);
  EXPECT_EQ(mpeg_ts_write(ts.get(), 0x101, 0, 0, 0, nullptr, 10), kMpegTsBadArgument);
  EXPECT_EQ(mpeg_ts_write(ts.get(), 0x101, 0, 0, 0, au.data(), 0), kMpegTsBadArgument);
  EXPECT_EQ(mpeg_ts_write(ts.get(), 0x200, 0, 0, 0, au.data(), au.size()), kMpegTsUnknownPid);
  EXPECT_TRUE(sink.packets.empty());

  sink.fail_alloc_at = 3;  // PAT, PMT, first PES packet, then no memory
  EXPECT_EQ(mpeg_ts_write(ts.get(), 0x101, 0, 0, 0, au.data(), au.size()), kMpegTsNoPacket);
  EXPECT_EQ(sink.outstanding, 0);
  sink.fail_alloc_at = -1;
  sink.fail_write_at = int(sink.packets.size());
  EXPECT_EQ(mpeg_ts_write(ts.get(), 0x102, 0, 0, 0, au.data(), au.size()), 77);
  EXPECT_EQ(sink.outstanding, 0);
  // Counters stay continuous over the packets that did go out.
  sink.fail_write_at = -1;
  const size_t before = sink.packets.size();
  ASSERT_EQ(mpeg_ts_write(ts.get(), 0x101, 0, 0, 0, au.data(), au.size()), 0);
  EXPECT_EQ(parse_packet(sink.packets[before]).cc, 1);
}

}  // namespace mpeg_ts_test
