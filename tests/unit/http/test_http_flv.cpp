// The FLV writer of live play: exact bytes of the file header and of tags in each framing, and a
// round trip of a real clip's messages through it (what ffmpeg wrote comes back tag for tag); the
// framing of the shared log every live viewer reads gives the same tags.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/http_flv.h"
#include "http/websocket_frame.h"
#include "unit/http/flv_clip.h"
#include "unit/http/http_test_support.h"

namespace {

std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

const std::string kFileHeader = bytes({'F', 'L', 'V', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0});

TEST(HttpFlv, FileHeaderInEachFraming) {
  struct Case {
    FlvFraming framing;
    std::string want;
  } cases[] = {
      {FlvFraming::kChunked, "d\r\n" + kFileHeader + "\r\n"},
      {FlvFraming::kWebSocket, bytes({0x82, 13}) + kFileHeader},
      {FlvFraming::kRaw, kFileHeader},
  };
  for (const Case& c : cases) {
    CHttpFlv flv;
    std::string out = "x";  // appends, never replaces
    EXPECT_EQ(flv.put_hdr(c.framing, out), 0);
    EXPECT_EQ(out, "x" + c.want);
  }
}

TEST(HttpFlv, TagBytesWithTheHighTimestampByteLast) {
  // A 4-byte audio message stamped 0x01020304: the low 24 bits first, then the high byte.
  const std::string body = bytes({0xAF, 0x01, 0x21, 0x00});
  const std::string tag = bytes({8, 0, 0, 4, 2, 3, 4, 1, 0, 0, 0}) + body + bytes({0, 0, 0, 15});
  struct Case {
    FlvFraming framing;
    std::string want;
  } cases[] = {
      {FlvFraming::kChunked, "13\r\n" + tag + "\r\n"},  // 19 bytes: lower-case hex
      {FlvFraming::kWebSocket, bytes({0x82, 19}) + tag},
      {FlvFraming::kRaw, tag},
  };
  for (const Case& c : cases) {
    CHttpFlv flv;
    std::string out;
    EXPECT_EQ(flv.put_rtmp(c.framing, 8, body, 0x01020304, out), 0);
    EXPECT_EQ(out, c.want);
  }
}

TEST(HttpFlv, ScriptDataIsStampedZeroAndOtherMessagesAreRefused) {
  CHttpFlv flv;
  std::string out;
  // Any type that is not audio or video is script data, whatever its timestamp.
  EXPECT_EQ(flv.put_rtmp(FlvFraming::kRaw, 18, "meta", 123456, out), 0);
  EXPECT_EQ(out, bytes({18, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0}) + "meta" + bytes({0, 0, 0, 15}));
  out.clear();
  EXPECT_EQ(flv.put_rtmp(FlvFraming::kRaw, 9, "v", 40, out), 0);
  EXPECT_EQ(out, bytes({9, 0, 0, 1, 0, 0, 40, 0, 0, 0, 0}) + "v" + bytes({0, 0, 0, 12}));
}

TEST(HttpFlv, LargeTagsGetExtendedWebSocketLengths) {
  struct Case {
    size_t body;
    std::string head;
  } cases[] = {
      // 11 + n + 4 bytes in the frame.
      {110, bytes({0x82, 125})},
      {111, bytes({0x82, 126, 0, 126})},
      {65536 - 15, bytes({0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0})},
  };
  for (const Case& c : cases) {
    CHttpFlv flv;
    std::string out;
    ASSERT_EQ(flv.put_rtmp(FlvFraming::kWebSocket, 9, std::string(c.body, 'v'), 0, out), 0);
    EXPECT_EQ(out.size(), c.head.size() + 11 + c.body + 4);
    EXPECT_EQ(out.substr(0, c.head.size()), c.head) << c.body;
  }
}

TEST(HttpFlv, BodyTooLongForATagIsRefused) {
  CHttpFlv flv;
  std::string out;
  EXPECT_EQ(
      flv.put_rtmp(FlvFraming::kChunked, 9, std::string(CHttpFlv::kMaxTagBody + 1, 'x'), 0, out),
      -1);
  EXPECT_TRUE(out.empty());
}

// The messages of a real clip, written unframed, read back as the same tags in the same order.
TEST(HttpFlv, RealClipRoundTrips) {
  httptest::TempDir dir;
  const std::vector<flv_clip::Tag> tags =
      flv_clip::ffmpeg_flv(dir.path(), "av", 2, "-c:v libx264 -bf 2 -g 25", "-c:a aac");
  ASSERT_FALSE(tags.empty());
  CHttpFlv flv;
  std::string file;
  flv.put_hdr(FlvFraming::kRaw, file);
  for (const flv_clip::Tag& t : tags)
    ASSERT_EQ(flv.put_rtmp(FlvFraming::kRaw, t.type, t.body, t.ts, file), 0);
  const std::vector<flv_clip::Tag> back = flv_clip::read_flv(file);
  ASSERT_EQ(back.size(), tags.size());
  for (size_t i = 0; i < tags.size(); ++i) {
    EXPECT_EQ(back[i].type, tags[i].type) << i;
    EXPECT_EQ(back[i].ts, tags[i].type == 18 ? 0u : tags[i].ts) << i;
    EXPECT_EQ(back[i].body, tags[i].body) << i;
  }
}

TEST(HttpFlv, ChunkedTagsAreOneChunkEach) {
  CHttpFlv flv;
  std::string out;
  for (int i = 0; i < 3; ++i) {
    flv.put_rtmp(FlvFraming::kChunked, 9, std::string(300 + i, 'a'), static_cast<uint64_t>(i * 40),
                 out);
  }
  size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    const size_t eol = out.find("\r\n", pos);
    ASSERT_NE(eol, std::string::npos);
    const size_t len = std::stoul(out.substr(pos, eol - pos), nullptr, 16);
    EXPECT_EQ(len, 11u + 300 + i + 4);
    pos = eol + 2 + len;
    ASSERT_EQ(out.compare(pos, 2, "\r\n"), 0);
    pos += 2;
  }
  EXPECT_EQ(pos, out.size());
}

// What a live viewer gets is the stream's log framed for its connection: head, the publisher's
// body, tail. For every framing that is exactly the tag the copying writer makes (a WebSocket frame
// past 64 KiB with its 64-bit length, script data stamped 0), and a message the framing cannot
// carry is left out of the log.
TEST(HttpFlv, LogFramingGivesTheWritersBytes) {
  struct Case {
    uint8_t type;
    uint32_t ts;
    size_t len;
  };
  const Case cases[] = {
      {8, 0, 7},             // audio
      {9, 40, 300},          // video
      {9, 0x01020304, 125},  // a timestamp past 24 bits (its high byte last)
      {9, 80, 70000},        // a WebSocket frame with the 64-bit length
      {18, 500, 60},         // script data: stamped 0
  };
  for (FlvFraming framing : {FlvFraming::kChunked, FlvFraming::kWebSocket, FlvFraming::kRaw}) {
    const LogFraming& log = flv_log_framing(framing);
    for (const Case& c : cases) {
      const std::string body(c.len, static_cast<char>('a' + c.len % 26));
      CHttpFlv flv;
      std::string want;
      ASSERT_EQ(0, flv.put_rtmp(framing, c.type, body, c.ts, want));
      uint8_t head[LogFraming::kMaxHead], tail[LogFraming::kMaxTail];
      size_t head_len = 0, tail_len = 0;
      ASSERT_TRUE(log.frame(c.type, c.ts, body.size(), head, head_len, tail, tail_len)) << c.len;
      const std::string got = std::string(reinterpret_cast<const char*>(head), head_len) + body +
                              std::string(reinterpret_cast<const char*>(tail), tail_len);
      EXPECT_EQ(want, got) << "type " << int(c.type) << " len " << c.len;
    }
    uint8_t head[LogFraming::kMaxHead], tail[LogFraming::kMaxTail];
    size_t head_len = 0, tail_len = 0;
    EXPECT_FALSE(log.frame(9, 0, CHttpFlv::kMaxTagBody + 1, head, head_len, tail, tail_len));
  }
}

}  // namespace
