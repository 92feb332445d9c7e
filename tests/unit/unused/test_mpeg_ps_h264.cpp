// H.264 out of MPEG program streams over RTP: hand-made packs for each unit kind, a stream that
// ffmpeg muxed as a program stream, and bounded walks over cut and random input.
#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <random>
#include <string>
#include <vector>

#include "unused/mpeg_ps_h264.h"
#include "unit/http/bmff_test_support.h"
#include "unit/media/codec_test_support.h"

using namespace Brennavoltique;
using codec_test::bytes;

namespace {

std::string pack_header(int stuffing = 0) {
  std::string h = bytes({0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 0x01, 0x89, 0xC3, 0xF8});
  h[13] = static_cast<char>(0xF8 | stuffing);
  return h + std::string(static_cast<size_t>(stuffing), '\xFF');
}

// A unit with a 16-bit length after its start code.
std::string sized_unit(uint8_t id, const std::string& body) {
  std::string u = bytes({0, 0, 1, id, int(body.size() >> 8), int(body.size() & 0xFF)});
  return u + body;
}

// A PES packet with a 5-byte PTS in its header data.
std::string pes(uint8_t id, const std::string& payload) {
  const std::string header = bytes({0x80, 0x80, 5, 0x21, 0, 1, 0, 1});
  return sized_unit(id, header + payload);
}

const std::string kSps = bytes({0x67, 0x42, 0xC0, 0x1E, 0xD9});
const std::string kPps = bytes({0x68, 0xCE, 0x3C, 0x80});
const std::string kIdr = bytes({0x65, 0x88, 0x84, 0x21, 0xA0});
const std::string kAnnexB = std::string("\0\0\0\1", 4) + kSps + std::string("\0\0\1", 3) + kPps +
                            std::string("\0\0\0\1", 4) + kIdr;

std::string es_of(const std::string& pack) {
  std::string out;
  get_ps_h264(reinterpret_cast<const uint8_t*>(pack.data()), static_cast<int>(pack.size()), out);
  return out;
}

TEST(MpegPsH264, PackWalkKeepsOnlyTheVideoPayload) {
  const std::string system_header = sized_unit(0xBB, bytes({0x80, 0, 1, 4, 0xE1, 0xFF}));
  const std::string map = sized_unit(0xBC, bytes({0xE0, 0xFF, 0, 0, 0, 4, 0x1B, 0xE0, 0, 0}));
  struct Case {
    const char* name;
    std::string pack;
    std::string es;
    const char* printed;
  } cases[] = {
      {"system header, map, video", pack_header() + system_header + map + pes(0xE0, kAnnexB),
       kAnnexB, ""},
      {"stuffing in the pack header", pack_header(3) + pes(0xE0, kAnnexB), kAnnexB, ""},
      // Audio in front of the video must not cost the video.
      {"audio first", pack_header() + pes(0xC0, "AUDIO") + pes(0xE0, kAnnexB), kAnnexB, ""},
      {"private and padding",
       pack_header() + pes(0xBD, "P") + pes(0xE0, kIdr) + sized_unit(0xBE, std::string(9, '\xFF')) +
           pes(0xE0, kSps),
       kIdr + kSps, ""},
      {"second video stream skipped", pack_header() + pes(0xE1, kSps) + pes(0xE0, kIdr), kIdr, ""},
      {"unknown unit ends the walk",
       pack_header() + pes(0xE0, kIdr) + bytes({0, 0, 1, 0xB9}) + pes(0xE0, kSps), kIdr,
       "no know 0 0 1 b9"},
      {"no start code ends the walk", pack_header() + pes(0xE0, kIdr) + "junk" + pes(0xE0, kSps),
       kIdr, "no know 6a 75 6e 6b"},
      {"a PES longer than the pack",
       pack_header() + pes(0xE0, kIdr) + pes(0xE0, kSps).substr(0, 12), kIdr, ""},
      {"PES length below its header",
       pack_header() + sized_unit(0xE0, bytes({0x80, 0x80, 9})) + pes(0xE0, kSps), "", ""},
      {"not a pack", pes(0xE0, kIdr), "", ""},
      {"pack header only", pack_header(), "", ""},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(codec_test::hex(c.es), codec_test::hex(es_of(c.pack))) << c.name;
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, printed.find(c.printed)) << c.name << ": " << printed;
  }
}

TEST(MpegPsH264, UnitStepsReportWhatFollows) {
  const std::string pack = pack_header(2) + pes(0xE0, kIdr);
  const uint8_t* p = reinterpret_cast<const uint8_t*>(pack.data());
  const uint8_t* next = nullptr;
  int left = 0;
  EXPECT_EQ(int(pack.size()) - 16,
            ProgramStreamPackHeader(p, static_cast<int>(pack.size()), &next, &left));
  EXPECT_EQ(p + 16, next);
  const uint8_t* payload = nullptr;
  int payload_length = 0;
  EXPECT_EQ(0, Pes(next, left, &next, &left, &payload, &payload_length));
  EXPECT_EQ(kIdr, std::string(reinterpret_cast<const char*>(payload), payload_length));
  EXPECT_EQ(-1, ProgramStreamPackHeader(p, 15, &next, &left));  // stuffing cut off
  EXPECT_EQ(-1,
            ProgramShHead(p, static_cast<int>(pack.size()), &next, &left));  // not a system header
  const std::string map = sized_unit(0xBC, "abcd") + "rest";
  EXPECT_EQ(4, ProgramStreamMap(reinterpret_cast<const uint8_t*>(map.data()),
                                static_cast<int>(map.size()), &next, &left));
  EXPECT_EQ(-1, ProgramStreamMap(reinterpret_cast<const uint8_t*>(map.data()), 9, &next, &left));
}

// RTP packets of a payload, `size` bytes of payload each, with the given first byte (CSRC count,
// extension and padding bits are filled in to match).
std::deque<ps_rtp_packet> rtp_packets(const std::string& payload, size_t size, uint32_t ts,
                                      int variant = 0) {
  std::deque<ps_rtp_packet> out;
  for (size_t at = 0; at < payload.size(); at += size) {
    std::string p = bytes({0x80, 96, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
    const int kind = (variant + int(out.size())) % 4;
    if (kind == 1) {  // two CSRCs
      p[0] = static_cast<char>(0x82);
      p += std::string(8, '\x11');
    } else if (kind == 2) {  // a header extension of one word
      p[0] = static_cast<char>(0x90);
      p += bytes({0xBE, 0xDE, 0, 1, 1, 2, 3, 4});
    }
    p += payload.substr(at, size);
    if (kind == 3) {  // three bytes of padding
      p[0] = static_cast<char>(0xA0);
      p += bytes({0, 0, 3});
    }
    out.push_back({p, ts});
  }
  return out;
}

TEST(MpegPsH264, RtpPayloadsBecomeNalUnits) {
  const std::string pack1 = pack_header() + pes(0xE0, kAnnexB);
  const std::string pack2 = pack_header() + pes(0xE0, std::string("\0\0\0\1", 4) + kIdr);
  std::deque<ps_rtp_packet> in = rtp_packets(pack1, 7, 1000);
  for (auto& p : rtp_packets(pack2, 9, 1040, 1)) in.push_back(p);
  in.push_back({"short", 1040});  // no full RTP header: skipped
  std::deque<ps_h264_unit> out;
  ASSERT_EQ(0, get_h264_ps(in, out));
  ASSERT_EQ(4u, out.size());
  const std::vector<std::pair<int, std::string>> want = {
      {7, kSps}, {8, kPps}, {5, kIdr}, {5, kIdr}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(want[i].first, out[i].type) << i;
    EXPECT_EQ(want[i].second, out[i].bytes) << i;
    EXPECT_EQ(i < 3 ? 1000u : 1040u, out[i].timestamp) << i;
  }

  // A unit cut by a pack boundary stays whole and takes the time of the pack it begins in.
  const std::string big = std::string("\0\0\0\1", 4) + kIdr + std::string(300, 'x');
  const std::string split1 = pack_header() + pes(0xE0, big.substr(0, 100));
  const std::string split2 =
      pack_header() + pes(0xE0, big.substr(100) + std::string("\0\0\1", 3) + kSps);
  in = rtp_packets(split1, 50, 2000);
  for (auto& p : rtp_packets(split2, 50, 2040)) in.push_back(p);
  out.clear();
  get_h264_ps(in, out);
  ASSERT_EQ(2u, out.size());
  EXPECT_EQ(big.substr(4), out[0].bytes);
  EXPECT_EQ(2000u, out[0].timestamp);
  EXPECT_EQ(kSps, out[1].bytes);
  EXPECT_EQ(2040u, out[1].timestamp);

  // Collected data that is no pack is dropped at the end.
  out.clear();
  get_h264_ps(rtp_packets(pes(0xE0, kAnnexB), 10, 0), out);
  EXPECT_TRUE(out.empty());

  // Padding longer than the payload, an extension past the end: those packets are skipped.
  std::string bad_pad = bytes({0xA0, 96, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 9});
  std::string bad_ext = bytes({0x90, 96, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xBE, 0xDE, 0, 9});
  const uint8_t* payload = nullptr;
  int length = 0;
  EXPECT_FALSE(ps_rtp_payload(bad_pad, &payload, &length));
  EXPECT_FALSE(ps_rtp_payload(bad_ext, &payload, &length));
  EXPECT_FALSE(ps_rtp_payload(std::string(12, '\x8F'), &payload, &length));  // 15 CSRCs announced
}

TEST(MpegPsH264, StreamMuxedByFfmpegComesBackUnitForUnit) {
  if (!codec_test::ffmpeg_has_encoder("libx264")) GTEST_SKIP() << "ffmpeg with libx264 is needed";
  char dir[] = "/tmp/mv_ps_test_XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  const std::string es_path = std::string(dir) + "/a.h264", ps_path = std::string(dir) + "/b.ps";
  const std::string cmd =
      "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=160x120:rate=25:duration=2 "
      "-c:v libx264 -preset ultrafast -x264-params keyint=10 -f h264 " +
      es_path + " && ffmpeg -nostdin -v error -y -f h264 -framerate 25 -i " + es_path +
      " -c copy -f vob " + ps_path;
  const int rc = system(cmd.c_str());
  const std::string es = bmff_test::read_file(es_path);
  std::string ps = bmff_test::read_file(ps_path);
  unlink(es_path.c_str());
  unlink(ps_path.c_str());
  rmdir(dir);
  ASSERT_EQ(0, rc);
  ASSERT_FALSE(ps.empty());
  // ffmpeg files H.264 under stream id 0xE2; senders of PS over RTP use 0xE0. No NAL header can be
  // 0xE2 (forbidden bit), so the rewrite touches only PES start codes.
  for (size_t i = 0; i + 3 < ps.size(); ++i)
    if (ps[i] == 0 && ps[i + 1] == 0 && ps[i + 2] == 1 && uint8_t(ps[i + 3]) == 0xE2)
      ps[i + 3] = '\xE0';

  // One pack per RTP frame run, as a PS-over-RTP sender cuts them.
  std::deque<ps_rtp_packet> in;
  size_t start = 0;
  uint32_t ts = 0;
  for (size_t i = 4; i <= ps.size(); ++i) {
    const bool boundary = i == ps.size() || (i + 3 < ps.size() && ps[i] == 0 && ps[i + 1] == 0 &&
                                             ps[i + 2] == 1 && uint8_t(ps[i + 3]) == 0xBA);
    if (!boundary) continue;
    for (auto& p : rtp_packets(ps.substr(start, i - start), 1400, ts, int(ts))) in.push_back(p);
    start = i;
    ts += 40;
  }
  std::deque<ps_h264_unit> out;
  ASSERT_EQ(0, get_h264_ps(in, out));
  const std::vector<std::string> want = codec_test::split_nals(es);
  ASSERT_EQ(want.size(), out.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(want[i], out[i].bytes) << i;
    EXPECT_EQ(codec_test::h264_type(want[i]), out[i].type) << i;
  }
}

TEST(MpegPsH264, CutAndRandomInputStaysInBounds) {
  const std::string pack = pack_header(1) + sized_unit(0xBB, "abcdef") + pes(0xC0, "aa") +
                           pes(0xE0, kAnnexB) + sized_unit(0xBC, "0123456789") + pes(0xE0, kIdr);
  testing::internal::CaptureStderr();
  for (size_t n = 0; n <= pack.size(); ++n) {
    // Each cut goes through a buffer of exactly its length, so a read past it is caught by ASan.
    std::vector<uint8_t> exact(pack.begin(), pack.begin() + n);
    std::string out;
    get_ps_h264(exact.data(), static_cast<int>(n), out);
    EXPECT_LE(out.size(), kAnnexB.size() + kIdr.size());
  }
  std::mt19937 rng(21);
  for (int i = 0; i < 3000; ++i) {
    const std::string s = codec_test::fuzz_input(rng, i, {pack}, 300);
    std::vector<uint8_t> exact(s.begin(), s.end());
    std::string out;
    get_ps_h264(exact.data(), static_cast<int>(exact.size()), out);
    std::deque<ps_h264_unit> units;
    get_h264_ps({{std::string(12, '\x80') + s, 0}, {s, 1}}, units);
  }
  testing::internal::GetCapturedStderr();
}

}  // namespace
