#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "runtime/diag.h"

TEST(Diag, LoggableStreamDropsQuery) {
  EXPECT_EQ(loggable_stream("cam1?key=secret&x=1"), "cam1");
  EXPECT_EQ(loggable_stream("cam1"), "cam1");
  EXPECT_EQ(loggable_stream("?only"), "");
}

TEST(Diag, PathComponentsFromTheNetwork) {
  struct Case {
    std::string in;
    bool ok;
  };
  const Case cases[] = {
      {"cam1", true},
      {"127.0.0.1-1935", true},
      {"2026-12-12", true},
      {"a.b_c-d", true},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {std::string("a\0b", 3), false},
      {"a b", false},
      {"a\\b", false},
      {"%2e%2e", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_safe_path_component(c.in), c.ok) << c.in;
}

TEST(Diag, RelativePaths) {
  EXPECT_TRUE(is_safe_relative_path("/live/cam1/live.m3u8"));
  EXPECT_TRUE(is_safe_relative_path("a//b"));
  EXPECT_FALSE(is_safe_relative_path("/live/../etc/passwd"));
  EXPECT_FALSE(is_safe_relative_path("/"));
  EXPECT_FALSE(is_safe_relative_path(""));
}

// Whatever a peer sent stands in the log on one line: control characters, DEL, C1 controls, the
// line separators and bytes that are not well-formed UTF-8 are shown as \xHH, and so is the
// backslash, so that an escape in the log always means the byte. Printable ASCII and well-formed
// UTF-8 stand as themselves.
TEST(Diag, LinesShowWhatPeersSentWithoutBreakingThem) {
  struct Case {
    std::string in;
    std::string shown;
  };
  const Case cases[] = {
      {"rtmp-publisher publish cam1", "rtmp-publisher publish cam1"},
      {"x\r\nrtmp-publisher(obj: 0x1, ip: 6.6.6.6:1) publish forged",
       "x\\x0D\\x0Artmp-publisher(obj: 0x1, ip: 6.6.6.6:1) publish forged"},
      {"a\nb", "a\\x0Ab"},
      {"tab\there", "tab\\x09here"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1B[2J\\x1B]0;title\\x07"},
      {"del\x7f", "del\\x7F"},
      {"\x01\x0b\x0c\x1f", "\\x01\\x0B\\x0C\\x1F"},
      {"C:\\x0A", "C:\\x5Cx0A"},
      {"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80"},
      {"nbsp\xc2\xa0", "nbsp\xc2\xa0"},
      {"c1\xc2\x85\xc2\x9b", "c1\\xC2\\x85\\xC2\\x9B"},
      {"ls\xe2\x80\xa8ps\xe2\x80\xa9", "ls\\xE2\\x80\\xA8ps\\xE2\\x80\\xA9"},
      {"lone\x80", "lone\\x80"},
      {"cut\xc3", "cut\\xC3"},
      {"cut\xe2\x9c", "cut\\xE2\\x9C"},
      {"\xc3(", "\\xC3("},
      {"overlong\xc0\xaf\xe0\x80\xaf", "overlong\\xC0\\xAF\\xE0\\x80\\xAF"},
      {"surrogate\xed\xa0\x80", "surrogate\\xED\\xA0\\x80"},
      {"beyond\xf4\x90\x80\x80\xf5", "beyond\\xF4\\x90\\x80\\x80\\xF5"},
      {"latin1 \xe9t\xe9", "latin1 \\xE9t\\xE9"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    diag("[%s]", c.in.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[" + c.shown + "]\n") << c.shown;
  }
  // A byte no %s can carry, written by %c.
  testing::internal::CaptureStderr();
  diag("nul%cbyte", 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string("nul\\x00byte\n"));
}

// A line longer than the helper keeps is cut, and still ends in its one newline, however many of
// its bytes are escaped.
TEST(Diag, LongLinesAreCutAndStayOneLine) {
  const std::string raw(10000, '\n');
  testing::internal::CaptureStderr();
  diag("%s", raw.c_str());
  const std::string out = testing::internal::GetCapturedStderr();
  ASSERT_GT(out.size(), 4000u * 4);
  EXPECT_EQ(out.find('\n'), out.size() - 1);
  EXPECT_EQ(out.compare(0, 8, "\\x0A\\x0A"), 0);
  EXPECT_EQ(out.size() % 4, 1u);  // whole escapes only, then the newline
}

// Each line reaches standard error in one write: a reader that gets whole writes (a datagram
// socket in place of the log) sees every line whole, escapes and newline included, and nothing
// else.
TEST(Diag, EachLineIsOneWrite) {
  int pair[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair));
  const int saved = dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(dup2(pair[0], STDERR_FILENO), 0);
  const std::string name = "cam\r\n" + std::string(3000, 'x') + "\x1b";
  diag("publish %s", name.c_str());
  diag("short");
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::vector<std::string> writes;
  char buf[65536];
  for (;;) {
    const ssize_t n = recv(pair[1], buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    writes.emplace_back(buf, static_cast<size_t>(n));
  }
  close(pair[0]);
  close(pair[1]);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0], "publish cam\\x0D\\x0A" + std::string(3000, 'x') + "\\x1B\n");
  EXPECT_EQ(writes[1], "short\n");
}

TEST(Diag, ExcerptsOfPeerTextLeaveOutEveryQueryAndStayShort) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"GET /live/a.flv?key=secret HTTP/1.1", "GET /live/a.flv?... HTTP/1.1"},
      {"DESCRIBE rtsp://h/live/a?k=1&t=2 RTSP/1.0\r\nX: /b?c=d\r\n",
       "DESCRIBE rtsp://h/live/a?... RTSP/1.0\r\nX: /b?...\r\n"},
      {"no query", "no query"},
      {std::string(200, 'a'), std::string(128, 'a') + "..."},
  };
  for (const Case& c : cases) EXPECT_EQ(loggable_excerpt(c.in), c.out) << c.in;
}
