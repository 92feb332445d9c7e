// The authorisation client: its request and reply formats, and the exchange with no service or an
// unreachable one.
#include <gtest/gtest.h>
#include <st.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "http/http_auth.h"
#include "net/local_address.h"
#include "runtime/rtmp_config.h"

namespace {

TEST(AuthRequest, RoleAndKindAreAppendedAfterTheClientsQuery) {
  EXPECT_EQ(
      "PUT /live/cam?type=rtmp&role=publisher HTTP/1.0\r\nHost: 10.0.0.1\r\nConnection: close\r\n"
      "User-Agent: morvalentix-auth/1.0\r\nContent-Type: text/plain;charset=UTF-8\r\n"
      "Content-Length: 0\r\n\r\n",
      build_auth_request("rtmp", "publisher", "/live/cam", "10.0.0.1"));
  const std::string with_query = build_auth_request("rtmp", "player", "/live/cam?k=1", "h");
  EXPECT_EQ(0u, with_query.find("PUT /live/cam?k=1&type=rtmp&role=player HTTP/1.0\r\n"));
  // Anything that could split the request line or add a header is refused outright.
  for (const std::string& bad : std::vector<std::string>{"/live/a b", "/live/a\r\nX-Role: publisher", std::string("/live/a\0b", 9),
                                 "/live/\x7f", "live/no-slash", ""})
    EXPECT_EQ("", build_auth_request("rtmp", "player", bad, "h")) << bad;
}

TEST(AuthReply, StatusLineIsReadWholeAndStrictly) {
  struct Case {
    std::string reply;
    int result;
    int status;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.0 200 OK\r\n\r\n", 1, 200},
      {"HTTP/1.1 403 Forbidden\r\n", 1, 403},
      {"HTTP/1.1 200\n", 1, 200},
      {"HTTP/1.1 200 O", 0, 0},  // the line is not complete yet
      {"HTT", 0, 0},
      {"", 0, 0},
      {"SSH-2.0-x\r\n", -1, 0},
      {"HTTP/1.1 2x0 OK\r\n", -1, 0},
      {"HTTP/1.1 2000 OK\r\n", -1, 0},
      {"HTTP/1.1\r\n", -1, 0},
  };
  for (const Case& c : cases) {
    int status = 0;
    EXPECT_EQ(c.result, parse_auth_status(c.reply, status)) << c.reply;
    EXPECT_EQ(c.status, status) << c.reply;
  }
}

TEST(AuthUrl, OpenWithoutServiceClosedWhenServiceUnreachable) {
  ASSERT_EQ(0, st_init());
  RTMPConfig::resetDefaults();
  EXPECT_TRUE(ask_auth_service("rtmp", "player", "/live/a"));
  // A port nobody listens on: refused, never admitted by default.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  RTMPConfig::mAuthUrl = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  EXPECT_FALSE(ask_auth_service("rtmp", "publisher", "/live/a"));
  RTMPConfig::resetDefaults();
}

}  // namespace
