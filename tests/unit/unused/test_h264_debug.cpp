// The H.264 debug helpers: RTP packets as RFC 6184 cuts them, numbering and timing, and a sender
// that goes only where its caller points it.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <st.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "net/st_udp_server.h"
#include "unused/h264_debug.h"

using namespace Brennavoltique;

namespace {

// Builds a test NAL unit of `length` bytes whose first byte is the given header; the other bytes
// follow the pattern i*7, so a byte lost or moved during reassembly shows up. `length` must be at
// least 1, because byte 0 is always written.
std::string unit_bytes(int length, uint8_t header = 0x65) {
  std::string u(static_cast<size_t>(length), '\0');
  u[0] = static_cast<char>(header);
  for (int i = 1; i < length; ++i) u[i] = static_cast<char>(i * 7);
  return u;
}

// Collects each RTP packet that h264_nalu_rtp_packets hands to the callback. The target is passed
// by reference, so its sequence number and timestamp carry over from one call to the next. The
// return code is stored only when `rc` is given.
std::vector<std::string> packets_of(const std::string& annexb, h264_debug_rtp_target& t,
                                    uint32_t fps = 25, int* rc = nullptr) {
  std::vector<std::string> out;
  const int r = h264_nalu_rtp_packets(
      fps, reinterpret_cast<const uint8_t*>(annexb.data()), static_cast<int>(annexb.size()), t,
      [&](const uint8_t* p, int n) { out.emplace_back(reinterpret_cast<const char*>(p), n); });
  if (rc) *rc = r;
  return out;
}

// Reads a big-endian 32-bit field; the caller must make sure four bytes exist at `at`.
uint32_t be32(const std::string& s, size_t at) {
  return (uint32_t(uint8_t(s[at])) << 24) | (uint8_t(s[at + 1]) << 16) | (uint8_t(s[at + 2]) << 8) |
         uint8_t(s[at + 3]);
}

// The header byte of a fragmented unit travels in the two FU bytes, so only length-1 bytes are
// split. For example, 3000 bytes with a limit of 1460 leave 2999 bytes, sent as 1460 + 1460 + 79.
TEST(H264DebugRtp, UnitsAreCutAsSingleOrFuAPackets) {
  struct Case {
    int unit_length;
    uint16_t limit;
    std::vector<int>
        pieces;  // payload bytes per packet after the FU headers; {N} for a single packet
    bool single;
  } cases[] = {
      {1460, 1460, {1460}, true},
      {1461, 1460, {1460}, false},  // one FU-A packet with S and E both set
      {3000, 1460, {1460, 1460, 79}, false},
      {1200, 1000, {1000, 199}, false},
      {1, 1460, {1}, true},
      {5, 1, {1, 1, 1, 1}, false},
  };
  for (const Case& c : cases) {
    h264_debug_rtp_target t;
    t.max_payload = c.limit;
    const std::string unit = unit_bytes(c.unit_length, 0x65);
    const auto packets = packets_of(std::string("\0\0\0\1", 4) + unit, t);
    ASSERT_EQ(c.pieces.size(), packets.size()) << c.unit_length;
    std::string rebuilt;
    for (size_t i = 0; i < packets.size(); ++i) {
      const std::string& p = packets[i];
      const bool last = i + 1 == packets.size();
      EXPECT_EQ(0x80, uint8_t(p[0]));
      EXPECT_EQ((last ? 0x80 : 0) | 96, uint8_t(p[1])) << "marker only on the last packet";
      EXPECT_EQ(i, size_t((uint8_t(p[2]) << 8) | uint8_t(p[3])));
      // 25 fps gives 90000/25 = 3600 ticks, which are added to the target's timestamp before the
      // first packet is stamped.
      EXPECT_EQ(3600u, be32(p, 4));
      EXPECT_EQ(10u, be32(p, 8));
      if (c.single) {
        ASSERT_EQ(size_t(12 + c.unit_length), p.size());
        rebuilt = p.substr(12);
      } else {
        ASSERT_EQ(size_t(14 + c.pieces[i]), p.size());
        // Header 0x65 gives F=0 and NRI=3 (0x60), which are kept in the FU indicator, and type 28.
        EXPECT_EQ(0x60 | 28, uint8_t(p[12]));  // F and NRI of the unit, type FU-A
        // S marks the first fragment and E the last; both carry the unit's type 5.
        EXPECT_EQ((i == 0 ? 0x80 : 0) | (last ? 0x40 : 0) | 5, uint8_t(p[13]));
        // The first fragment does not carry the unit's header byte, so it is restored from the
        // unit itself before the payloads are appended.
        if (i == 0) rebuilt = unit.substr(0, 1);
        rebuilt += p.substr(14);
      }
    }
    EXPECT_EQ(unit, rebuilt) << c.unit_length;
  }
}

// Three packets from seq 65534 use 65534, 65535 and 0; the next unit gets 1, which leaves the
// target at 2. At 30 fps each unit adds 3000 ticks, wrapping modulo 2^32, and every packet of a
// unit shares one timestamp.
TEST(H264DebugRtp, NumberingAndTimingRunOnAcrossUnits) {
  h264_debug_rtp_target t;
  t.seq = 65534;
  t.timestamp = 0xFFFFFFFFu - 1000;
  auto a =
      packets_of(std::string("\0\0\1", 3) + unit_bytes(3000, 0x41), t, 30);  // 3-byte start code
  auto b = packets_of(unit_bytes(10, 0x41), t, 30);                          // no start code
  ASSERT_EQ(3u, a.size());
  ASSERT_EQ(1u, b.size());
  EXPECT_EQ(65534, (uint8_t(a[0][2]) << 8) | uint8_t(a[0][3]));
  EXPECT_EQ(0, (uint8_t(a[2][2]) << 8) | uint8_t(a[2][3]));  // wraps
  EXPECT_EQ(1, (uint8_t(b[0][2]) << 8) | uint8_t(b[0][3]));
  EXPECT_EQ(0xFFFFFFFFu - 1000 + 3000, be32(a[0], 4));
  EXPECT_EQ(be32(a[0], 4), be32(a[2], 4));
  EXPECT_EQ(uint32_t(0xFFFFFFFFu - 1000 + 6000), be32(b[0], 4));
  EXPECT_EQ(2u, t.seq);
}

TEST(H264DebugRtp, RefusesWhatItCannotSend) {
  h264_debug_rtp_target t;
  int rc = 0;
  // Refused input leaves seq and timestamp exactly as they were.
  EXPECT_TRUE(packets_of(std::string("\0\0\0\1", 4), t, 25, &rc).empty());
  EXPECT_EQ(-1, rc);  // nothing after the start code
  EXPECT_TRUE(packets_of(unit_bytes(10), t, 0, &rc).empty());
  EXPECT_EQ(-1, rc);  // no frame rate
  EXPECT_EQ(0u, t.seq);
  EXPECT_EQ(0u, t.timestamp);
  // With the default limit, a 1460-byte unit still fits in a single packet.
  t.max_payload = 0;  // out of range: the default limit applies
  EXPECT_EQ(1u, packets_of(unit_bytes(1460), t).size());
}

// A datagram listener for the sender; receives nothing itself.
class SilentUdp : public StUdpServer {
 public:
  int handleInput(Brennavoltique::_tagIOEvent&) override { return 0; }
};

TEST(H264DebugRtp, SendsOnlyWhereTheCallerSays) {
  // The static lambda runs st_init only once per process, even if this test runs again; the event
  // system has to be chosen before st_init is called.
  static const bool st_ready = [] {
    st_set_eventsys(ST_EVENTSYS_ALT);
    return st_init() == 0;
  }();
  ASSERT_TRUE(st_ready);
  // The receiver: a plain socket on a loopback port.
  const int rx = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(rx, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding to port 0 lets the kernel pick a free port, which getsockname then reads back. The
  // 5-second timeout keeps a lost datagram from blocking recv forever.
  ASSERT_EQ(0, bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a));
  socklen_t len = sizeof a;
  getsockname(rx, reinterpret_cast<sockaddr*>(&a), &len);
  timeval tv{5, 0};
  setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  SilentUdp sender;
  ASSERT_EQ("", sender.start("", 0));
  const std::string unit = std::string("\0\0\0\1", 4) + unit_bytes(2000, 0x65);
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(unit.data());

  // A target with no address sends nothing, fails, and leaves its sequence number unused.
  h264_debug_rtp_target nowhere;  // no address: nothing goes out
  EXPECT_EQ(-1, h264_nalu_to_rtp(25, bytes, static_cast<int>(unit.size()), &sender, nowhere));
  EXPECT_EQ(0u, nowhere.seq);
  h264_debug_rtp_target target;
  target.sRtpServer = "127.0.0.1";
  target.wRtpPort = ntohs(a.sin_port);
  EXPECT_EQ(-1, h264_nalu_to_rtp(25, bytes, static_cast<int>(unit.size()), nullptr, target));
  ASSERT_EQ(0, h264_nalu_to_rtp(25, bytes, static_cast<int>(unit.size()), &sender, target));

  std::vector<std::string> got;
  for (int i = 0; i < 2; ++i) {
    char buf[2048];
    const ssize_t n = recv(rx, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got.emplace_back(buf, static_cast<size_t>(n));
  }
  // The 2000-byte unit leaves 1999 bytes after its header, sent as 1460 + 539, each with 14 header
  // bytes.
  EXPECT_EQ(size_t(14 + 1460), got[0].size());
  EXPECT_EQ(size_t(14 + 539), got[1].size());
  EXPECT_EQ(0x80 | 96, uint8_t(got[1][1]));
  sender.stop();
  close(rx);
}

TEST(H264DebugHelpers, DumpCompareAndUnitRecord) {
  const uint8_t bytes[17] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0xAB};
  testing::internal::CaptureStdout();
  print_hex_memory(bytes, 17);
  // Sixteen bytes are printed per line, and the last line is ended even when it is short.
  EXPECT_EQ(
      "0x00 0x01 0x02 0x03 0x04 0x05 0x06 0x07 0x08 0x09 0x0a 0x0b 0x0c 0x0d 0x0e 0x0f \n0xab \n",
      testing::internal::GetCapturedStdout());
  // The helper returns 1 when the bytes match and 0 when they differ or a pointer is null; only
  // the first `len` bytes are compared.
  EXPECT_EQ(1, compare_byte_array(bytes, bytes, 17));
  const uint8_t other[2] = {0, 2};
  EXPECT_EQ(0, compare_byte_array(bytes, other, 2));
  EXPECT_EQ(1, compare_byte_array(bytes, other, 1));
  EXPECT_EQ(0, compare_byte_array(bytes, nullptr, 1));

  // Freeing resets both data and len, and a null unit is accepted.
  h264_nal_unit_t unit{};
  unit.data = new uint8_t[4];
  unit.len = 4;
  h264_nal_unit_free(&unit);
  EXPECT_EQ(nullptr, unit.data);
  EXPECT_EQ(0u, unit.len);
  h264_nal_unit_free(nullptr);
  // Copies and frees (the sanitizer build checks both); bytes without start code are left alone.
  const uint8_t annexb[6] = {0, 0, 0, 1, 0x67, 0x42};
  // Cases covered: a whole unit, a start code with nothing after it, bytes without a start code,
  // and null input.
  h264_nalu_dump(annexb, 6);
  h264_nalu_dump(annexb, 4);
  h264_nalu_dump(annexb + 4, 2);
  h264_nalu_dump(nullptr, 5);
}

}  // namespace
