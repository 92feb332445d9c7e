// A connection end to end over a socket pair: exact answers for files, HEAD, refusals and the
// connection's fate after them; requests answered in order however they arrive; recorded segments
// out of a backup box; a file that cannot be read to its end; the watch's verdicts.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>

#include <string>
#include <vector>

#include "http/http_session.h"
#include "config/rtmp_config.h"
#include "unit/http/http_test_support.h"

using namespace httptest;

namespace {

// "Sun, 06 Nov 1994 08:49:37 GMT": letters, digits and separators where the HTTP date has them.
bool is_http_date(const std::string& v) {
  const std::string shape = "Aaa, 00 Aaa 0000 00:00:00 GMT";
  if (v.size() != shape.size()) return false;
  for (size_t i = 0; i < v.size(); ++i) {
    const char s = shape[i], c = v[i];
    if (s == '0'   ? !isdigit(static_cast<unsigned char>(c))
        : s == 'A' ? !isupper(static_cast<unsigned char>(c))
        : s == 'a' ? !islower(static_cast<unsigned char>(c))
                   : c != s)
      return false;
  }
  return true;
}

// The head with its Date value blanked (after checking its form), so it can be compared whole.
std::string head_of(const std::string& response) {
  const size_t end = response.find("\r\n\r\n");
  std::string head = response.substr(0, end == std::string::npos ? response.size() : end + 4);
  const size_t d = head.find("\r\nDate: ");
  if (d == std::string::npos) return head;
  const size_t from = d + 8, to = head.find("\r\n", from);
  EXPECT_TRUE(is_http_date(head.substr(from, to - from))) << head;
  return head.replace(from, to - from, "*");
}

// Run with files handed to the kernel (sendfile) and read through the session (as under TLS).
class Session : public MediaRootTest<testing::TestWithParam<bool>> {
 protected:
  void SetUp() override {
    HTTPHandler::s_sendfile = GetParam();
    MediaRootTest::SetUp();
  }
  void TearDown() override {
    MediaRootTest::TearDown();
    HTTPHandler::s_sendfile = true;
  }
  static StHandler* make(st_netfd_t fd) { return new HTTPSession(fd, nullptr, false); }
};

TEST_P(Session, FileAnswerHasTheExactHeadAndBody) {
  media.write("_default_/cam/12.ts", std::string(1000, 'x'));
  Wire wire(make);
  wire.send("GET /live/cam/12.ts HTTP/1.1\r\nHost: example.com:8080\r\n\r\n");
  const std::string got = wire.read_answers(1);
  EXPECT_EQ(
      "HTTP/1.1 200 OK\r\nDate: *\r\nServer: morvalentix\r\nContent-Type: video/MP2T\r\n"
      "Content-Length: 1000\r\nAccess-Control-Allow-Origin: *\r\n\r\n",
      head_of(got));
  EXPECT_EQ(std::string(1000, 'x'), got.substr(got.find("\r\n\r\n") + 4));

  wire.clear();
  wire.send(
      "HEAD /live/cam/12.ts HTTP/1.0\r\nHost: example.com\r\nOrigin: https://a.example\r\n\r\n");
  EXPECT_TRUE(wire.read_to_close());  // HTTP/1.0 without keep-alive: closed after the answer
  EXPECT_EQ(
      "HTTP/1.0 200 OK\r\nDate: *\r\nServer: morvalentix\r\nContent-Type: video/MP2T\r\n"
      "Content-Length: 1000\r\nAccess-Control-Allow-Origin: https://a.example\r\n"
      "Access-Control-Allow-Credentials: true\r\n"
      "Access-Control-Allow-Methods: GET, POST, HEAD, PUT, DELETE\r\n"
      "Access-Control-Allow-Headers: "
      "Cache-Control,X-Proxy-Authorization,X-Requested-With,Content-Type\r\n\r\n",
      wire.received() == "" ? "" : head_of(wire.received()));
  EXPECT_EQ(wire.received().size(), wire.received().find("\r\n\r\n") + 4);  // no body for HEAD
}

TEST_P(Session, PipelinedAndSplitRequestsAreAnsweredInOrder) {
  const std::string big(1 << 20, 'b');
  media.write("_default_/cam/1.ts", big);
  media.write("_default_/cam/2.ts", "small");
  const std::string both =
      "GET /live/cam/1.ts HTTP/1.1\r\nHost: h\r\n\r\n"
      "GET /live/cam/2.ts HTTP/1.1\r\nHost: h\r\n\r\n"
      "GET /live/cam/missing.ts HTTP/1.1\r\nHost: h\r\n\r\n";
  for (bool bytewise : {false, true}) {
    Wire wire(make);
    if (bytewise) {
      for (char c : both) wire.send(std::string(1, c));
    } else {
      wire.send(both);
    }
    EXPECT_TRUE(wire.read_to_close(10000));  // the refusal at the end closes
    const std::string got = wire.received();
    const size_t first = got.find("\r\n\r\n") + 4;
    EXPECT_EQ(big, got.substr(first, big.size()));
    const std::string rest = got.substr(first + big.size());
    EXPECT_EQ(0u, rest.find("HTTP/1.1 200 OK\r\n")) << rest.substr(0, 200);
    const size_t third = rest.find("HTTP/1.1 404 Not Found\r\n");
    ASSERT_NE(std::string::npos, third);
    EXPECT_EQ("small", rest.substr(third - 5, 5));
    EXPECT_NE(std::string::npos, rest.find("Connection: close\r\nContent-Length: 0\r\n", third));
  }
}

TEST_P(Session, RequestTextsThatCouldLeaveTheRootAreRefused) {
  media.write("_default_/cam/1.ts", "x");
  const std::vector<std::string> requests = {
      "GET /live/../../etc/passwd.ts HTTP/1.1\r\nHost: h\r\n\r\n",
      "GET /live/cam/%2e%2e/%2e%2e/x.ts HTTP/1.1\r\nHost: h\r\n\r\n",
      "GET /live/cam/1.ts HTTP/1.1\r\nHost: ..\r\n\r\n",
      "GET /live/cam/1.ts HTTP/1.1\r\nHost: h/../h\r\n\r\n",
      "GET /live/cam/1.ts HTTP/1.1\r\n\r\n",
      "GET /live/cam/%00.ts HTTP/1.1\r\nHost: h\r\n\r\n",
      "GET /live/cam/a%5c..%5c1.ts HTTP/1.1\r\nHost: h\r\n\r\n",
      "GET /live/cam.m3u8?day=../..&time=13-20-05 HTTP/1.1\r\nHost: h\r\n\r\n",
      "GET /live/cam.m3u8?day=2024-05-01 HTTP/1.1\r\nHost: h\r\n\r\n",
  };
  for (const std::string& r : requests) {
    Wire wire(make);
    wire.send(r);
    EXPECT_TRUE(wire.read_to_close()) << r;
    EXPECT_EQ(0u, wire.received().find("HTTP/1.1 404 Not Found\r\n")) << r << wire.received();
  }
}

TEST_P(Session, RecordedSegmentsComeOutOfTheBackupBoxByGetAndHead) {
  // The box holds 11.ts (5 bytes) then 1.ts (7 bytes); the index names 11.ts first. It lies where
  // recordings were stored before virtual hosts, in the directory named after the Host header:
  // found there when the virtual host's directory lacks it.
  media.write("h/cam/2024-05-01/13-20-05.ts", "AAAAABBBBBBBtail");
  media.write("h/cam/2024-05-01/13-20-05.info", "11.ts|5|0\r\n1.ts|7|5\r\n2.ts|99|5\r\n");
  // One of the default virtual host's own recordings is found under any host name.
  media.write("_default_/cam/2024-05-02/10-00-00.ts", "CCCC");
  media.write("_default_/cam/2024-05-02/10-00-00.info", "1.ts|4|0\r\n");
  for (const char* host : {"h", "127.0.0.1:8080", "LOCALHOST"}) {
    Wire wire(make);
    wire.send(std::string("GET /live/cam/2024-05-02/10-00-00/1.ts HTTP/1.1\r\nHost: ") + host +
              "\r\n\r\n");
    const std::string got = wire.read_answers(1);
    EXPECT_EQ("CCCC", got.substr(got.find("\r\n\r\n") + 4)) << host;
  }
  // The old directory of one host name is that name's only.
  {
    Wire wire(make);
    wire.send("GET /live/cam/2024-05-01/13-20-05/1.ts HTTP/1.1\r\nHost: other\r\n\r\n");
    EXPECT_TRUE(wire.read_to_close());
    EXPECT_EQ(0u, wire.received().find("HTTP/1.1 404 Not Found\r\n"));
  }
  for (const char* app : {"live", "vod"}) {
    Wire wire(make);
    wire.send(std::string("GET /") + app +
              "/cam/2024-05-01/13-20-05/1.ts HTTP/1.1\r\nHost: h\r\n\r\n");
    const std::string got = wire.read_answers(1);
    EXPECT_NE(std::string::npos, got.find("Content-Length: 7\r\n")) << got;
    EXPECT_EQ("BBBBBBB", got.substr(got.find("\r\n\r\n") + 4)) << app;
    wire.clear();
    wire.send(std::string("HEAD /") + app +
              "/cam/2024-05-01/13-20-05/11.ts HTTP/1.1\r\nHost: h\r\n\r\n");
    const std::string head = wire.read_answers(1, true);
    EXPECT_NE(std::string::npos, head.find("Content-Length: 5\r\n")) << head;
    EXPECT_EQ(head.size(), head.find("\r\n\r\n") + 4);
  }
  // An index line that promises more than the box holds, and a name not listed.
  for (const char* name : {"2.ts", "3.ts"}) {
    Wire wire(make);
    wire.send(std::string("GET /live/cam/2024-05-01/13-20-05/") + name +
              " HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_TRUE(wire.read_to_close()) << name;
    EXPECT_EQ(0u, wire.received().find("HTTP/1.1 404 Not Found\r\n")) << name;
  }
}

TEST_P(Session, AFileThatCannotBeReadToItsEndClosesTheConnection) {
  const std::string path = media.path() + "_default_/cam/9.ts";
  media.write("_default_/cam/9.ts", std::string(8 << 20, 'z'));
  Wire wire(make);
  wire.send("GET /live/cam/9.ts HTTP/1.1\r\nHost: h\r\n\r\n");
  // Let the sender fill the socket, then take the file's tail away.
  wire.read(1000, 200);
  ASSERT_EQ(0, truncate(path.c_str(), 1 << 20));
  EXPECT_TRUE(wire.read_to_close(10000));
  EXPECT_LT(wire.received().size(), size_t(8 << 20));
}

// A connection that keeps the cause it closed for where the test can read it once it is gone.
class CauseKept : public HTTPSession {
 public:
  using HTTPSession::HTTPSession;
  ~CauseKept() override { last_cause = close_cause(); }
  static std::string last_cause;
};
std::string CauseKept::last_cause;

TEST_P(Session, APeerThatLeavesWhileItsAnswerIsWrittenIsNamed) {
  // Read through the session, the file's pieces are its own writes; the kernel's are another
  // path, which ends the answer as a file gone short.
  if (GetParam()) GTEST_SKIP() << "the kernel moves the bytes";
  media.write("_default_/cam/7.ts", std::string(8 << 20, 'z'));
  CauseKept::last_cause.clear();
  {
    Wire wire([](st_netfd_t fd) -> StHandler* { return new CauseKept(fd, nullptr, false); });
    wire.send("GET /live/cam/7.ts HTTP/1.1\r\nHost: h\r\n\r\n");
    wire.read(1000, 200);
  }
  EXPECT_TRUE(wait_until([] { return !CauseKept::last_cause.empty(); }));
  EXPECT_EQ("peer left", CauseKept::last_cause);
}

TEST_P(Session, TheWatchEndsIdleAndSlowConnections) {
  Wire idle(make);
  HTTPHandler* h = static_cast<HTTPHandler*>(idle.handler);
  const st_utime_t now = st_utime();
  EXPECT_EQ(int(HTTPHandler::Verdict::Keep), int(h->watch(now)));
  EXPECT_EQ(int(HTTPHandler::Verdict::Keep), int(h->watch(now + 29 * 1000000LL)));
  EXPECT_EQ(int(HTTPHandler::Verdict::Idle), int(h->watch(now + 31 * 1000000LL)));
  h->end_by_watch(h->watch(now + 31 * 1000000LL));
  EXPECT_TRUE(idle.read_to_close());
  EXPECT_EQ("", idle.received());

  Wire slow(make);
  h = static_cast<HTTPHandler*>(slow.handler);
  slow.send("GET /live/cam/1.ts HTTP/1.1\r\nHo");
  slow.read(1, 50);
  // Bytes keep trickling in, yet the request as a whole takes too long.
  slow.send("s");
  slow.read(1, 50);
  EXPECT_EQ(int(HTTPHandler::Verdict::SlowRequest), int(h->watch(st_utime() + 31 * 1000000LL)));
  h->end_by_watch(HTTPHandler::Verdict::SlowRequest);
  EXPECT_TRUE(slow.read_to_close());
}

TEST_P(Session, AConnectionEndedAtAnyPointOfItsTurnCloses) {
  // A request still arriving that fills exactly one turn of the receive side: it yields at the
  // turn's end and finds nothing more to read after it. The watch, or a budget, may end the
  // connection at any point of that; the peer sends nothing more, so nothing but the end itself
  // may close it.
  const std::string head = "POST /live/x.wms HTTP/1.1\r\nHost: h\r\nContent-Length: 65536\r\n\r\n";
  const std::string turn = head + std::string(StHandler::kTurnBytes - head.size(), 'b');
  for (int yields = 0; yields < 24; ++yields) {
    Wire wire(make);
    HTTPHandler* h = static_cast<HTTPHandler*>(wire.handler);
    wire.send(turn);
    for (int i = 0; i < yields; ++i) st_usleep(0);
    h->end_by_watch(HTTPHandler::Verdict::SlowRequest);
    EXPECT_TRUE(wire.read_to_close(1000)) << "ended after " << yields << " yields";
  }
}

TEST_P(Session, AnAnswerThatClosesEndsTheConnectionOnceThePeerHasIt) {
  // Whatever the peer sends behind a request whose answer closes is not read: the connection is
  // gone once the answer is out, not kept to read and drop what keeps coming.
  struct Case {
    const char* name;
    std::string request;
    const char* status;
  };
  const std::vector<Case> cases = {
      {"not found", "GET /nothing HTTP/1.1\r\nHost: h\r\n\r\n", "404"},
      {"http/1.0", "GET /nothing HTTP/1.0\r\n\r\n", "404"},
      {"two framings",
       "POST /x.wms HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n", "400"},
      {"header lines without end", "GET / HTTP/1.1\r\n" + std::string(20000, 'x'), "431"},
  };
  for (const Case& c : cases) {
    Wire wire(make);
    wire.send(c.request);
    wire.send("more bytes the server must not read\r\n");
    EXPECT_TRUE(wire.read_to_close()) << c.name;
    EXPECT_EQ(c.status, wire.received().substr(9, 3)) << c.name;
    st_usleep(20 * 1000);
    EXPECT_TRUE(wire.server_closed()) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(FileBytes, Session, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& i) {
                           return i.param ? "Sendfile" : "ReadPieces";
                         });

}  // namespace
