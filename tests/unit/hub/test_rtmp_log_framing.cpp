// The chunk header every RTMP player of a stream shares for one message of the stream's log, and
// how a player's own messages fit between the log's.
#include <gtest/gtest.h>
#include <st.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "rtmp/rtmp_log_framing.h"
#include "hub/viewer_log.h"
#include "hub_ports/hub_ports.h"
#include "rtmp/rtmp_session.h"
#include "unit/net/net_test_util.h"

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

// ---- an RTMP player on the log, over a real socket pair

// A player's own message queued while the flush's direct write left the player inside a message
// of the log goes out after the rest of that message: inside it, the player would read it as
// media and lose the stream. A sequence header offered with the newest frame is to go ahead of
// that frame, which here has begun already: it follows it.
TEST(RtmpPlayerOnLog, OwnMessageQueuedInsideALogMessageFollowsThatMessage) {
  static const bool st = st_init() == 0;
  ASSERT_TRUE(st);
  int fds[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
  int small = 4096;
  setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  st_netfd_t sock = st_netfd_open_socket(fds[0]);
  ASSERT_NE(nullptr, sock);
  auto* s = new RTMPSession(sock, nullptr);
  {
    ViewerLog log(rtmp_log_framing());
    s->set_log(&log);
    log.add(s);
    std::string body(200000, '\0');
    body[0] = 0x17;  // an AVC key frame
    for (size_t i = 1; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
    ASSERT_TRUE(log.append_copy(9, body, 40, true));
    ASSERT_TRUE(log.start(s));
    log.flush(SIZE_MAX);
    ASSERT_TRUE(s->inside_entry()) << "the socket took the whole message: no partial write";
    const std::string header("\x17\x00\x00\x00\x00\x01\x64\x00\x1f\xff", 10);
    s->put_rtmp(9, header, 40);
    nettest::PeerReader reader(fds[1]);
    EXPECT_EQ(0, s->send_data(true));
    st_usleep(100000);
    const std::string got = reader.finish();
    uint8_t head[LogFraming::kMaxHead];
    uint8_t tail[LogFraming::kMaxTail];
    size_t head_len = 0, tail_len = 0;
    ASSERT_TRUE(rtmp_log_framing().frame(9, 40, body.size(), head, head_len, tail, tail_len));
    const std::string whole = std::string(reinterpret_cast<const char*>(head), head_len) + body;
    ASSERT_GT(got.size(), whole.size()) << "the own message did not follow";
    EXPECT_TRUE(got.compare(0, whole.size(), whole) == 0) << "the log's message was cut by another";
    // The header right behind it: a type-0 chunk header of a video message, then its body.
    const std::string after = got.substr(whole.size());
    ASSERT_GE(after.size(), 12u + header.size());
    EXPECT_EQ(0x00, static_cast<uint8_t>(after[0]) & 0xC0);
    EXPECT_EQ(0x09, static_cast<uint8_t>(after[7]));
    EXPECT_EQ(header, after.substr(12, header.size()));
    log.remove(s);
    s->set_log(nullptr);
  }
  delete s;
  // The session leaves its socket to whoever opened it.
  st_netfd_close(sock);
  close(fds[1]);
}
