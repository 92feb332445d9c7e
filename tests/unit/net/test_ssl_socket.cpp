// TLS channel and process-wide contexts: a TLS echo listener reached by openssl s_client, by
// Python's ssl module over TLS 1.3 and 1.2, and by a plaintext client.
#include <gtest/gtest.h>

#include <filesystem>

#include "net/ssl_socket.h"
#include "net/st_client.h"
#include "config/rtmp_config.h"
#include "unit/net/net_test_util.h"

using namespace nettest;
using Brennavoltique::CSSLSocket;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// A client that finishes its handshake on memory buffers and then sends its last handshake flight
// and its first record in ONE write, so the server reads both at once. It then checks the echo,
// sends close-notify and expects the server to end the connection.
const char* kPythonClient = R"PY(
import socket, ssl, sys
port, ver = int(sys.argv[1]), sys.argv[2]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
v = ssl.TLSVersion.TLSv1_3 if ver == "1.3" else ssl.TLSVersion.TLSv1_2
ctx.minimum_version = ctx.maximum_version = v
inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
obj = ctx.wrap_bio(inc, out)
s = socket.create_connection(("127.0.0.1", port), timeout=60)
def pump():
    data = s.recv(65536)
    if not data:
        sys.exit("eof")
    inc.write(data)
while True:
    try:
        obj.do_handshake()
        break
    except ssl.SSLWantReadError:
        if out.pending:
            s.sendall(out.read())
        pump()
obj.write(b"ping")
s.sendall(out.read())
got = b""
while len(got) < 4:
    try:
        got += obj.read(4 - len(got))
    except ssl.SSLWantReadError:
        pump()
print(obj.version(), got.decode())
try:
    obj.unwrap()
except ssl.SSLWantReadError:
    pass
if out.pending:
    s.sendall(out.read())
while s.recv(65536):
    pass
print("closed")
)PY";

class TlsListener : public testing::Test {
 protected:
  void SetUp() override { start_echo(srv_, true, port_); }
  void TearDown() override { stop_quietly(srv_); }
  EchoServer srv_{true, "tls server"};
  uint16_t port_ = 0;
  TempDir tmp_;
};

TEST_F(TlsListener, OpensslClientNegotiatesTls13And12) {
  struct Case {
    const char* flag;
    const char* version;
  } cases[] = {{"-tls1_3", "TLSv1.3"}, {"-tls1_2", "TLSv1.2"}};
  int done = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag);
    srv_.stats.received.clear();
    tmp_.write("in.txt", "ping\n");
    Child client(
        {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port_), c.flag, "-brief"},
        tmp_.file("out.txt"), tmp_.file("in.txt"));
    EXPECT_EQ(client.wait(), 0);
    EXPECT_HAS(client.output(), std::string("Protocol version: ") + c.version);
    EXPECT_TRUE(wait_until([&] { return srv_.stats.received == "ping\n"; })) << srv_.stats.received;
    ++done;
    EXPECT_TRUE(wait_until([&] { return srv_.stats.destroyed == done; }));
  }
}

TEST_F(TlsListener, PythonClientGetsDataSentWithItsLastHandshakeFlight) {
  tmp_.write("client.py", kPythonClient);
  int done = 0;
  for (const char* version : {"1.3", "1.2"}) {
    SCOPED_TRACE(version);
    Child client({"python3", tmp_.file("client.py"), std::to_string(port_), version},
                 tmp_.file("out.txt"));
    EXPECT_EQ(client.wait(), 0) << client.output();
    // The echo proves the record was decrypted at once; "closed" that close-notify ended it.
    EXPECT_EQ(client.output(), std::string("TLSv") + version + " ping\nclosed\n");
    ++done;
    EXPECT_TRUE(wait_until([&] { return srv_.stats.destroyed == done; }));
  }
  // The data came with the last handshake flight: the connection had left the budget of
  // handshakes in progress before it handled it (a first answer may take a player's life).
  EXPECT_EQ(0u, srv_.stats.handshakes_at_data);
  EXPECT_EQ(0u, CTcpHandler::tls_handshakes().total());
}

// Peers that connect and never finish a handshake: past the budget the oldest is let go, the
// newest stays.
TEST_F(TlsListener, UnfinishedHandshakesGoOldestFirst) {
  struct Limit {
    uint32_t saved = RTMPConfig::mMaxHandshakes;
    Limit() { RTMPConfig::mMaxHandshakes = 2; }
    ~Limit() { RTMPConfig::mMaxHandshakes = saved; }
  } limit;
  const uint64_t drops = CTcpHandler::tls_handshakes().drops();
  STClient peers[3];
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(peers[i].connect("127.0.0.1:" + std::to_string(port_), 0), 0);
    ASSERT_TRUE(wait_until([&] { return srv_.stats.created == i + 1; }));
  }
  EXPECT_TRUE(wait_until([&] { return srv_.stats.destroyed == 1; }));
  char buf[64];
  int len = sizeof(buf);
  EXPECT_EQ(106, peers[0].recv(buf, len, 3000)) << "the oldest is let go";
  for (STClient* p : {&peers[1], &peers[2]}) {
    len = sizeof(buf);
    EXPECT_EQ(112, p->recv(buf, len, 200)) << "the newer ones stay";
  }
  EXPECT_EQ(2u, CTcpHandler::tls_handshakes().live_total());
  EXPECT_EQ(drops + 1, CTcpHandler::tls_handshakes().drops());
  for (STClient& p : peers) p.disconnect();
  EXPECT_TRUE(wait_until([&] { return srv_.stats.destroyed == 3; }));
  EXPECT_EQ(0u, CTcpHandler::tls_handshakes().total());
}

TEST_F(TlsListener, PlaintextOnTheTlsPortIsClosed) {
  STClient plain;
  ASSERT_EQ(plain.connect("127.0.0.1:" + std::to_string(port_), 0), 0);
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(plain.send(request.data(), static_cast<int>(request.size())), 0);
  int rc = 0;
  for (int i = 0; i < 10 && rc == 0; ++i) {  // an alert may come first, then the end
    char buf[512];
    int len = sizeof(buf);
    rc = plain.recv(buf, len, 3000);
  }
  EXPECT_EQ(rc, 106);
  EXPECT_TRUE(wait_until([&] { return srv_.stats.destroyed == 1; }));
  EXPECT_EQ(srv_.stats.received, "");
  plain.disconnect();
}

TEST_F(TlsListener, ListenerWithoutUsableContextEndsEachConnection) {
  const TlsFiles& f = TlsFiles::get();
  CaptureStderr();
  use_tls(tmp_.file("missing.crt"), f.key("good"), f.cert("good"));
  GetCapturedStderr();
  EXPECT_EQ(CSSLSocket::s_ctxServer, nullptr);
  EXPECT_EQ(CSSLSocket::hasKeyCert(false), 0);  // only the paths count

  STClient client;
  client.setSSL(true);
  CaptureStderr();
  EXPECT_EQ(client.connect("127.0.0.1:" + std::to_string(port_), 0), 103);
  std::string lines = GetCapturedStderr();
  EXPECT_HAS(lines, "server ssl_new error.\n");
  EXPECT_HAS(lines, ") open ssl failed.");
  EXPECT_TRUE(wait_until([&] { return srv_.stats.destroyed == 1; }));
  client.disconnect();
}

TEST(TlsContext, MissingFilesPrintTheirLineAndLeaveNoContext) {
  st_env();
  ASSERT_TRUE(TlsFiles::get().ok());
  const TlsFiles& f = TlsFiles::get();
  const std::string none = "/nonexistent/file.pem";
  // Each failure names the element, its path and OpenSSL's reason: a server file's as the reason
  // a TLS listener refuses to start (server_refusal, said once by the start that ends), a client
  // file's in a line of its own.
  struct Case {
    const char* what;
    std::string server_cert, server_key, client_ca, server_ca;
    bool server_fails;
    std::string line;
  } cases[] = {
      {"server certificate", none, f.key("good"), "", "", true,
       "<ssl><servercert> " + none + " cannot be used: No such file or directory\n"},
      {"server key", f.cert("good"), none, "", "", true,
       "<ssl><serverkey> " + none + " cannot be used: No such file or directory\n"},
      {"key and certificate swapped", f.key("good"), f.cert("good"), "", "", true,
       "<ssl><servercert> " + f.key("good") + " cannot be used: no start line\n"},
      {"key of another certificate", f.cert("good"), f.key("other"), "", "", true,
       "<ssl><serverkey> " + f.key("other") + " cannot be used: key values mismatch\n"},
      {"server CA", f.cert("good"), f.key("good"), "", none, true,
       "<ssl><serverca> " + none + " cannot be used: No such file or directory\n"},
      {"client CA", f.cert("good"), f.key("good"), none, "", false,
       "<ssl><clientca> " + none + " cannot be used: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CaptureStderr();
    use_tls(c.server_cert, c.server_key, c.client_ca, c.server_ca);
    std::string lines = GetCapturedStderr();
    if (c.server_fails)
      EXPECT_EQ(lines, "");
    else
      EXPECT_HAS(lines, c.line);
    if (c.server_fails) {
      EXPECT_EQ(CSSLSocket::s_ctxServer, nullptr);
      EXPECT_NE(CSSLSocket::s_ctxClient, nullptr);
      EXPECT_EQ(CSSLSocket::server_refusal("rtmps") + "\n", c.line);
    } else {
      EXPECT_NE(CSSLSocket::s_ctxServer, nullptr);
      EXPECT_EQ(CSSLSocket::s_ctxClient, nullptr);
      EXPECT_EQ(CSSLSocket::server_refusal("rtmps"), "");
    }
  }
  // Without certificate paths the server context exists but no TLS listener starts, and the
  // refusal names what is missing.
  struct Missing {
    std::string cert, key, refusal;
  } missing[] = {
      {"", "",
       "the https server must config key & cert. (<ssl><serverkey> and <ssl><servercert> "
       "are not set)"},
      {f.cert("good"), "",
       "the https server must config key & cert. (<ssl><serverkey> is not set)"},
      {"", f.key("good"),
       "the https server must config key & cert. (<ssl><servercert> is not set)"},
  };
  for (const Missing& m : missing) {
    use_tls(m.cert, m.key, "");
    EXPECT_NE(CSSLSocket::s_ctxServer, nullptr);
    EXPECT_EQ(CSSLSocket::hasKeyCert(false), -1);
    EXPECT_EQ(CSSLSocket::server_refusal("https"), m.refusal);
  }
  use_good_tls();
  EXPECT_EQ(CSSLSocket::server_refusal("rtsps"), "");
}

// The paths as the server loads them: from "config.xml" in the working directory.
int load_ssl_paths_in(const TempDir& dir) {
  const std::string back = std::filesystem::current_path().string();
  std::filesystem::current_path(dir.path());
  const int got = CSSLSocket::loadConfig();
  std::filesystem::current_path(back);
  return got;
}

TEST(TlsContext, PathsComeFromTheSslSection) {
  TempDir dir;
  dir.write("config.xml",
            "<config><ssl><clientca>/c/ca.pem</clientca><servercert>/s/cert.pem</servercert>"
            "<serverkey>/s/key.pem</serverkey></ssl></config>");
  ASSERT_EQ(load_ssl_paths_in(dir), 0);
  EXPECT_EQ(CSSLSocket::s_sServerCert, "/s/cert.pem");
  EXPECT_EQ(CSSLSocket::s_sServerKey, "/s/key.pem");
  EXPECT_EQ(CSSLSocket::s_sClientCa, "/c/ca.pem");
  EXPECT_EQ(CSSLSocket::s_sServerCa, "");
  EXPECT_EQ(CSSLSocket::hasKeyCert(false), 0);
  EXPECT_EQ(CSSLSocket::hasKeyCert(true), -1);
  // No file is no TLS to set up: quiet, the paths as they were. A file that cannot be read as
  // settings is said.
  TempDir empty;
  testing::internal::CaptureStderr();
  EXPECT_EQ(load_ssl_paths_in(empty), 0);
  EXPECT_EQ(CSSLSocket::s_sServerCert, "/s/cert.pem");
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
  TempDir other;
  other.write("config.xml", "<settings/>");
  testing::internal::CaptureStderr();
  EXPECT_EQ(load_ssl_paths_in(other), -1);
  EXPECT_EQ("Load config has been failed!\n", testing::internal::GetCapturedStderr());
  RTMPConfig::resetDefaults();
  use_good_tls();
}

}  // namespace
