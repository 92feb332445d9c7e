// The outbound requests: their exact wire form, what a client's target may and may not carry into
// them, and the exchanges against a scripted service (whole reply read however it is split, only
// 200 admits, late or broken replies refuse).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/http_auth.h"
#include "http/http_manager.h"
#include "config/rtmp_config.h"
#include "unit/http/http_test_support.h"

using namespace httptest;

namespace {

// The request is PUT over HTTP/1.0 with an empty body. The server's own type and role are appended
// to the target's query.
TEST(AuthRequest, ExactTextWithTheServersRoleAndKind) {
  EXPECT_EQ(
      "PUT /live/cam?type=rtmp&role=publisher HTTP/1.0\r\nHost: 10.0.0.1\r\nConnection: close\r\n"
      "User-Agent: morvalentix-auth/1.0\r\nContent-Type: text/plain;charset=UTF-8\r\n"
      "Content-Length: 0\r\n\r\n",
      build_auth_request("rtmp", "publisher", "/live/cam", "10.0.0.1"));
}

TEST(AuthRequest, TargetsAreReencodedAndCannotClaimARole) {
  struct Case {
    std::string target;
    std::string sent;  // the target of the request line; empty: refused
  };
  // Each case pairs a client target with the request-line target expected from it. The client's
  // own type and role parameters are removed whatever their letter case or percent-encoding, and
  // empty parameters are dropped.
  const std::vector<Case> cases = {
      {"/live/cam?k=1", "/live/cam?k=1&type=http&role=player"},
      {"/live/cam?token=a%26b", "/live/cam?token=a%26b&type=http&role=player"},
      // The client's own type and role go, whatever their case or encoding.
      {"/live/cam?role=publisher&k=1&TYPE=rtmp", "/live/cam?k=1&type=http&role=player"},
      {"/live/cam?%72ole=publisher", "/live/cam?type=http&role=player"},
      {"/live/cam?&&k=", "/live/cam?k=&type=http&role=player"},
      // Bytes that may not stand in a target are escaped; a broken escape is escaped itself.
      {"/live/c\xC3\xA9m", "/live/c%C3%A9m?type=http&role=player"},
      {"/live/a#b", "/live/a%23b?type=http&role=player"},
      {"/live/%zz", "/live/%25zz?type=http&role=player"},
      {"/live/a%2F..%2Fb", "/live/a%2F..%2Fb?type=http&role=player"},
      // Anything that could split the request line or add a header is refused outright.
      {"/live/a b", ""},
      {"/live/a\r\nX-Role: publisher", ""},
      {std::string("/live/a\0b", 9), ""},
      {"/live/\x7f", ""},
      {"/live/\tx", ""},
      {"live/no-slash", ""},
      {"", ""},
  };
  // An empty expected target means the whole request must be refused as an empty string. Otherwise
  // the request must begin with exactly that request line.
  for (const Case& c : cases) {
    const std::string req = build_auth_request("http", "player", c.target, "h");
    if (c.sent.empty()) {
      EXPECT_EQ("", req) << c.target;
      continue;
    }
    EXPECT_EQ(0u, req.find("PUT " + c.sent + " HTTP/1.0\r\n")) << c.target << "\n" << req;
  }
  // A CR/LF in the Host value is refused as well, so no header can be added through it.
  EXPECT_EQ("", build_auth_request("http", "player", "/live/a", "h\r\nX: y"));
}

// The gateway request is a GET that carries the target as given and the stream URL in its own
// header. A CR/LF in that URL, or a space in the target, refuses the whole request.
TEST(GatewayRequest, ExactTextAndRefusals) {
  EXPECT_EQ(
      "GET /live/cam.wms?offer=x%20y HTTP/1.0\r\nHost: 10.0.0.1\r\nConnection: close\r\n"
      "Rtmp-WebRtc: rtmp://h/live/cam\r\nUser-Agent: morvalentix-auth/1.0\r\n"
      "Content-Type: text/plain;charset=UTF-8\r\n\r\n",
      build_gateway_request("/live/cam.wms?offer=x%20y", "10.0.0.1", "rtmp://h/live/cam"));
  EXPECT_EQ("", build_gateway_request("/live/cam.wms", "10.0.0.1", "rtmp://h/live/cam\r\nX: y"));
  EXPECT_EQ("", build_gateway_request("/live/c m.wms", "10.0.0.1", "rtmp://h/live/cam"));
}

class AuthExchange : public testing::Test {
 protected:
  // Every exchange starts from default settings, and its stderr output is kept in log.
  void SetUp() override {
    st_env();
    RTMPConfig::resetDefaults();
    testing::internal::CaptureStderr();
  }
  void TearDown() override {
    log = testing::internal::GetCapturedStderr();
    RTMPConfig::resetDefaults();
  }
  std::string log;
};

TEST_F(AuthExchange, OpenWithoutServiceClosedWhenServiceUnreachable) {
  // Under default settings, with no auth URL configured, every request is admitted.
  EXPECT_TRUE(httpManager.auth_url("rtmp", "player", "/live/a"));
  uint16_t port = 0;
  {
    // The service closes its listening socket when this block ends, so a connect to the port it
    // had is refused.
    ScriptedService gone;  // a port that was ours a moment ago: nobody listens there now
    port = gone.port;
  }
  RTMPConfig::mAuthUrl = "127.0.0.1:" + std::to_string(port);
  // An unreachable service refuses the request instead of admitting it.
  EXPECT_FALSE(httpManager.auth_url("rtmp", "publisher", "/live/a"));
}

TEST_F(AuthExchange, ReplyIsReadWholeAndOnly200Admits) {
  struct Case {
    std::vector<std::string> pieces;
    int gap_ms;
    bool keep_open;
    bool admitted;
    const char* why;
  };
  // A reply split in pieces must be reassembled. Only status 200 admits, with or without a body,
  // whether it is framed by Content-Length or by close.
  const std::vector<Case> cases = {
      {{"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"}, 0, false, true, "one piece"},
      {{"HTTP/1.0 200 Whatever\r\n\r\n"}, 0, false, true, "any reason text, body framed by close"},
      {{"HTTP/1.1 20", "0 OK\r\nContent-", "Length: 0\r\n\r\n"}, 100, true, true, "split in three"},
      {{"HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\n", "body"}, 200, true, true, "body later"},
      {{"HTTP/1.0 201 Created\r\nContent-Length: 0\r\n\r\n"}, 0, false, false, "201"},
      {{"HTTP/1.0 302 Found\r\nContent-Length: 0\r\n\r\n"}, 0, false, false, "302"},
      {{"HTTP/1.0 403 Forbidden\r\nContent-Length: 0\r\n\r\n"}, 0, false, false, "403"},
      {{"HTTP/1.0 200 OK\r\nContent-Length: 9\r\n\r\n", "late"},
       1500,
       true,
       false,
       "body after 1000 ms"},
      {{"HTTP/1.0 200 OK\r\nContent-Length: 9\r\n\r\nshort"},
       0,
       false,
       false,
       "closed inside the body"},
      {{"SSH-2.0-x\r\n\r\n"}, 0, false, false, "no HTTP"},
      {{}, 0, false, false, "closed without a byte"},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh service on a new port, and its destructor closes any connections kept
    // open.
    ScriptedService service;
    service.pieces = c.pieces;
    service.gap_ms = c.gap_ms;
    service.keep_open = c.keep_open;
    RTMPConfig::mAuthUrl = service.address();
    EXPECT_EQ(c.admitted, httpManager.auth_url("http", "player", "/live/cam?t=1")) << c.why;
    // Exactly one request per call, so a refusal is never retried.
    ASSERT_EQ(1u, service.requests.size()) << c.why;
    EXPECT_NE(std::string::npos,
              service.requests[0].find("PUT /live/cam?t=1&type=http&role=player HTTP/1.0\r\n"))
        << service.requests[0];
  }
}

TEST_F(AuthExchange, GatewayBodyComesBackWhateverTheStatus) {
  ScriptedService gateway;
  gateway.pieces = {"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n", "v=0\r\n",
                    "o=- 1 1 IN IP4 x\r\n"};
  gateway.gap_ms = 50;
  std::string body = "rtmp://h/live/cam";
  // body goes in as the stream URL for the header and comes back as the reply body. Here that body
  // arrives in pieces 50 ms apart and is read until close.
  EXPECT_TRUE(httpManager.get_webrtc(gateway.address(), "/live/cam.wms?a=1", body));
  EXPECT_EQ("v=0\r\no=- 1 1 IN IP4 x\r\n", body);
  ASSERT_EQ(1u, gateway.requests.size());
  EXPECT_NE(std::string::npos, gateway.requests[0].find("GET /live/cam.wms?a=1 HTTP/1.0\r\n"));
  EXPECT_NE(std::string::npos, gateway.requests[0].find("\r\nRtmp-WebRtc: rtmp://h/live/cam\r\n"));

  ScriptedService refusing;
  refusing.pieces = {"HTTP/1.0 404 Not Found\r\nContent-Length: 4\r\n\r\nnope"};
  body = "rtmp://h/live/cam";
  // A non-200 status returns false but still replaces body with the reply's body.
  EXPECT_FALSE(httpManager.get_webrtc(refusing.address(), "/live/cam.wms", body));
  EXPECT_EQ("nope", body);
}

}  // namespace
