// Exact transfers, plain over a socket pair and through a TLS channel.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "net/socket_io.h"
#include "unused/socket_read.h"
#include "net/st_client.h"
#include "unit/net/net_test_util.h"

namespace nettest {
namespace {

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 13 + 1);
  return s;
}

TEST(SocketIo, PlainMovesExactlyNOrReportsNothing) {
  st_env();
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  st_netfd_t a = st_netfd_open_socket(fds[0]);
  st_netfd_t b = st_netfd_open_socket(fds[1]);
  const std::string data = pattern(10000);
  EXPECT_EQ(send_all(nullptr, a, data.data(), 10000), 10000);
  std::string got(10000, '\0');
  EXPECT_EQ(recv_all(nullptr, b, &got[0], 10000), 10000);
  EXPECT_TRUE(got == data);

  EXPECT_EQ(send_all(nullptr, a, data.data(), 0), 0);
  EXPECT_EQ(send_all(nullptr, a, data.data(), 5), 5);
  st_netfd_close(a);  // the peer goes away before the rest arrives
  EXPECT_EQ(recv_all(nullptr, b, &got[0], 10), 0);
  st_netfd_close(b);
}

TEST(SocketIo, TlsMovesExactlyNOrReportsNothing) {
  EchoServer srv(true, "tls server");
  uint16_t port = 0;
  ASSERT_NO_FATAL_FAILURE(start_echo(srv, true, port));
  STClient c;
  c.setSSL(true);
  ASSERT_EQ(c.connect("127.0.0.1:" + std::to_string(port), 0), 0);

  const std::string data = pattern(30000);  // many records, echoed in pieces
  EXPECT_EQ(send_all(c.getSSL(), c.getSocket(), data.data(), 30000), 30000);
  std::string got(30000, '\0');
  EXPECT_EQ(recv_all(c.getSSL(), c.getSocket(), &got[0], 30000), 30000);
  EXPECT_TRUE(got == data);

  // The server echoes 3 bytes and then ends the connection: a short read is not a success.
  EXPECT_EQ(send_all(c.getSSL(), c.getSocket(), "abc", 3), 3);
  EXPECT_EQ(recv_all(c.getSSL(), c.getSocket(), &got[0], 3), 3);
  EXPECT_EQ(send_all(c.getSSL(), c.getSocket(), "quit", 4), 4);
  EXPECT_EQ(recv_all(c.getSSL(), c.getSocket(), &got[0], 10), 0);

  c.disconnect();
  EXPECT_TRUE(wait_until([&] { return srv.stats.destroyed == 1; }));
  stop_quietly(srv);
}

}  // namespace
}  // namespace nettest
