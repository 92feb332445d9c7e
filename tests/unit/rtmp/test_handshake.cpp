// The handshake: digests checked with an independent HMAC against the algorithm's definition, the
// simple and digest answers, and the listener against a scripted client and against real
// ffprobe (which verifies our digest) over plain TCP and TLS.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstring>

#include "rtmp/chunk_header.h"
#include "rtmp/rtmp_handler.h"
#include "rtmp/rtmp_handshake.h"
#include "rtmp/rtmp_server.h"
#include "unit/rtmp/engine_test_util.h"

// Named so that its helpers keep their names in a unity build of this folder.
namespace handshake_test {

using namespace enginetest;

namespace {

// HMAC-SHA256 through the EVP_MAC interface, independent of the code under test.
std::string ref_hmac(const uint8_t* key, size_t key_len, const uint8_t* data, size_t len) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  unsigned char out[32];
  size_t out_len = 0;
  EVP_MAC_init(ctx, key, key_len, params);
  EVP_MAC_update(ctx, data, len);
  EVP_MAC_final(ctx, out, &out_len, sizeof(out));
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  return std::string(reinterpret_cast<char*>(out), out_len);
}

std::string hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string h;
  for (unsigned char c : s) {
    h.push_back(d[c >> 4]);
    h.push_back(d[c & 15]);
  }
  return h;
}

// The digest of a block with its 32 digest bytes at `pos` left out, keyed as given.
std::string ref_block_digest(const uint8_t* block, size_t pos, const uint8_t* key, size_t key_len) {
  std::string rest(reinterpret_cast<const char*>(block), pos);
  rest.append(reinterpret_cast<const char*>(block) + pos + 32, 1536 - pos - 32);
  return ref_hmac(key, key_len, reinterpret_cast<const uint8_t*>(rest.data()), rest.size());
}

// A digest C1 as a Flash-era client builds it for `schema`.
void make_client_c1(uint8_t* c1, int schema, unsigned seed) {
  for (int i = 0; i < 1536; ++i) c1[i] = static_cast<uint8_t>(i * 13 + seed);
  memset(c1, 0, 4);
  const uint8_t version[4] = {0x80, 0x00, 0x07, 0x02};
  memcpy(c1 + 4, version, 4);
  const size_t base = schema == 0 ? 772 : 8;
  const size_t pos =
      base + 4 + (size_t(c1[base]) + c1[base + 1] + c1[base + 2] + c1[base + 3]) % 728;
  const std::string d = ref_block_digest(c1, pos, kRtmpClientKey, 30);
  memcpy(c1 + pos, d.data(), 32);
}

// What a client that checks the server verifies in S1 and S2.
void expect_valid_digest_answer(const uint8_t* c1, int schema, const std::string& s1,
                                const std::string& s2) {
  ASSERT_EQ(s1.size(), 1536u);
  ASSERT_EQ(s2.size(), 1536u);
  const auto* b1 = reinterpret_cast<const uint8_t*>(s1.data());
  EXPECT_EQ(s1.substr(4, 4), bytes({0x04, 0x05, 0x00, 0x01}));
  const size_t base = schema == 0 ? 772 : 8;
  const size_t pos =
      base + 4 + (size_t(b1[base]) + b1[base + 1] + b1[base + 2] + b1[base + 3]) % 728;
  EXPECT_EQ(s1.substr(pos, 32), ref_block_digest(b1, pos, kRtmpServerKey, 36)) << "S1 digest";
  const size_t cpos =
      base + 4 + (size_t(c1[base]) + c1[base + 1] + c1[base + 2] + c1[base + 3]) % 728;
  const std::string key = ref_hmac(kRtmpServerKey, 68, c1 + cpos, 32);
  EXPECT_EQ(s2.substr(1504), ref_hmac(reinterpret_cast<const uint8_t*>(key.data()), 32,
                                      reinterpret_cast<const uint8_t*>(s2.data()), 1504))
      << "S2 signature";
}

}  // namespace

TEST(Handshake, HmacAndDigestPositionVectors) {
  // RFC 4231, test case 2.
  const std::string key = "Jefe", data = "what do ya want for nothing?";
  EXPECT_EQ(hex(hmac_sha256(reinterpret_cast<const uint8_t*>(key.data()), key.size(),
                            reinterpret_cast<const uint8_t*>(data.data()), data.size())),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // The keys start with the texts every client keys its checks with.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(kRtmpServerKey), 36),
            "Genuine Adobe Flash Media Server 001");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(kRtmpClientKey), 30),
            "Genuine Adobe Flash Player 001");
  EXPECT_EQ(memcmp(kRtmpServerKey + 36, kRtmpClientKey + 30, 32), 0);
  // Offsets: sum of the 4 bytes at the block start, mod 728, + 4, from the block start.
  uint8_t block[1536] = {};
  memset(block + 772, 0xFF, 4);
  block[8] = 1, block[9] = 2, block[10] = 3, block[11] = 4;
  EXPECT_EQ(handshake_digest_offset(block, 0), 772u + 4 + 1020 % 728);
  EXPECT_EQ(handshake_digest_offset(block, 1), 8u + 4 + 10);
}

TEST(Handshake, AnswersByClientKind) {
  uint8_t c1[1536];
  std::string s1, s2, why;
  // Version 0: the simple answer, S2 echoing C1.
  for (int i = 0; i < 1536; ++i) c1[i] = static_cast<uint8_t>(i);
  memset(c1 + 4, 0, 4);
  EXPECT_EQ(handshake_answer(c1, s1, s2, &why), HandshakeForm::kSimple);
  EXPECT_EQ(s1.substr(0, 8), bytes({3, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(s2, std::string(reinterpret_cast<char*>(c1), 1536));
  EXPECT_TRUE(why.empty());
  // Digest clients of both schemas get an answer they can verify.
  for (int schema : {0, 1}) {
    SCOPED_TRACE(schema);
    make_client_c1(c1, schema, 5 + schema);
    EXPECT_EQ(handshake_answer(c1, s1, s2, &why),
              schema == 0 ? HandshakeForm::kDigest0 : HandshakeForm::kDigest1);
    expect_valid_digest_answer(c1, schema, s1, s2);
  }
  // A damaged digest falls back to the simple answer.
  make_client_c1(c1, 1, 9);
  c1[100] ^= 1;
  EXPECT_EQ(handshake_answer(c1, s1, s2, &why), HandshakeForm::kSimple);
  EXPECT_EQ(why, "digest mismatched");
  EXPECT_EQ(s2, std::string(reinterpret_cast<char*>(c1), 1536));
}

namespace {

struct HandlerLog {
  int created = 0;
  int destroyed = 0;
  std::vector<std::string> commands;
  std::vector<HandshakeForm> forms;  // answer given to each connection that got past C1
};

// Just enough above the chunk engine to see what a client sends after the handshake.
class TestRtmpHandler : public RTMPHandler {
 public:
  TestRtmpHandler(st_netfd_t sock, StTcpServer* server, HandlerLog* log)
      : RTMPHandler(sock, server), log_(log) {
    ++log_->created;
  }
  ~TestRtmpHandler() override { ++log_->destroyed; }
  std::string get_info(bool) override { return "test-rtmp"; }
  void handle_message(RtmpMessage* msg, unsigned, bool&) override {
    const uint8_t* b = msg->body->payload_data;
    if (msg->type_id == 1 && msg->body->used_bytes >= 4) set_in_chunk_size(read_be32(b));
    if (msg->type_id == 20 && msg->body->used_bytes >= 3 && b[0] == 0x02) {
      const size_t len = read_be16(b + 1);
      if (3 + len <= msg->body->used_bytes) {
        log_->commands.emplace_back(reinterpret_cast<const char*>(b + 3), len);
      }
    }
  }
  void close() override {
    if (get_state() >= kHandleC2) log_->forms.push_back(get_handshake_form());
    free_data();
    free_shared_cache();
    RTMPHandler::close();
  }

 private:
  HandlerLog* log_;
};

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override { nettest::st_env(); }
  void start() {
    port_ = nettest::free_port();
    ASSERT_EQ(server_.start("127.0.0.1", port_), "");
  }
  void TearDown() override {
    EXPECT_TRUE(nettest::wait_until([this] { return log_.destroyed == log_.created; }))
        << "every connection ended and was deleted";
    server_.stop();
  }
  st_netfd_t dial() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    st_netfd_t s = st_netfd_open_socket(fd);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(st_connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a), 2000000), 0);
    return s;
  }
  bool send(st_netfd_t s, const std::string& b) {
    return st_write(s, b.data(), b.size(), 2000000) == static_cast<ssize_t>(b.size());
  }
  std::string recv_exact(st_netfd_t s, size_t n) {
    std::string b(n, '\0');
    const ssize_t r = st_read_fully(s, &b[0], n, 3000000);
    b.resize(r > 0 ? static_cast<size_t>(r) : 0);
    return b;
  }
  bool closed_by_peer(st_netfd_t s) {
    char c;
    return st_read(s, &c, 1, 3000000) == 0;
  }
  bool saw_connect() {
    for (const std::string& c : log_.commands) {
      if (c == "connect") return true;
    }
    return false;
  }

  HandlerLog log_;
  // The RTMP listener's row with the test's connection class in place of the session.
  StTcpServer server_{[this] {
    ListenerKind kind = rtmp_listener_kind();
    kind.make = [this](st_netfd_t sock, const sockaddr_in&, StTcpServer& l) -> StHandler* {
      return new TestRtmpHandler(sock, &l, &log_);
    };
    return kind;
  }()};
  uint16_t port_ = 0;
};

std::string connect_command() {
  // "connect", 1, {} as AMF0.
  const std::string body = bytes({0x02, 0x00, 0x07}) + "connect" +
                           bytes({0x00, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0, 0x03, 0x00, 0x00, 0x09});
  std::string wire;
  rtmp_write_message(wire, 3, 20, 0, 0, reinterpret_cast<const uint8_t*>(body.data()), body.size(),
                     128);
  return wire;
}

}  // namespace

TEST_F(ListenerTest, ScriptedClientSimpleHandshake) {
  start();
  st_netfd_t s = dial();
  std::string c1(1536, '\0');
  for (size_t i = 8; i < c1.size(); ++i) c1[i] = static_cast<char>(i * 7);
  // C0 and C1 in one write are answered with S0, S1 and S2 together.
  ASSERT_TRUE(send(s, bytes({3}) + c1));
  const std::string answer = recv_exact(s, 1 + 1536 + 1536);
  ASSERT_EQ(answer.size(), 3073u);
  EXPECT_EQ(answer[0], 3);
  EXPECT_EQ(answer.substr(1, 8), bytes({3, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(answer.substr(1537), c1);
  // C2 and the first chunk in one write are both processed.
  ASSERT_TRUE(send(s, answer.substr(1, 1536) + connect_command()));
  EXPECT_TRUE(nettest::wait_until([this] { return saw_connect(); }));
  st_netfd_close(s);
  EXPECT_TRUE(nettest::wait_until([this] { return log_.destroyed == 1; }));
  EXPECT_EQ(log_.forms, std::vector<HandshakeForm>{HandshakeForm::kSimple});
}

TEST_F(ListenerTest, RefusedVersionAndLowMemory) {
  ConfigGuard guard;
  start();
  // An encrypted-handshake request (version 6) ends the connection.
  st_netfd_t s = dial();
  ASSERT_TRUE(send(s, bytes({6})));
  EXPECT_TRUE(closed_by_peer(s));
  st_netfd_close(s);
  EXPECT_TRUE(nettest::wait_until([this] { return log_.destroyed == 1; }));
  // While memory is short no connection is taken on.
  RTMPConfig::mMaxMemory = true;
  s = dial();
  EXPECT_TRUE(closed_by_peer(s));
  st_netfd_close(s);
  EXPECT_EQ(log_.created, 1);
}

// ffprobe sends a digest C1 and checks S1's digest and S2's signature before it goes on; seeing
// its "connect" proves the handshake it accepted.
TEST_F(ListenerTest, FfprobeCompletesTheDigestHandshake) {
  ConfigGuard guard;
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "rtmps" : "rtmp");
    if (tls) {
      nettest::TlsFiles& files = nettest::TlsFiles::get();
      ASSERT_TRUE(files.ok());
      nettest::use_tls(files.cert("good"), files.key("good"), "");
    }
    RTMPConfig::mRtmpSSL = tls;
    log_.commands.clear();
    log_.forms.clear();
    start();
    nettest::TempDir dir;
    {
      nettest::Child probe({"ffprobe", "-v", "error", "-rw_timeout", "5000000",
                            std::string(tls ? "rtmps" : "rtmp") +
                                "://127.0.0.1:" + std::to_string(port_) + "/live/x"},
                           dir.file("ffprobe.log"));
      EXPECT_TRUE(nettest::wait_until([this] { return saw_connect(); })) << probe.output();
    }  // killed here; its connection then ends
    EXPECT_TRUE(nettest::wait_until([this] { return log_.destroyed == log_.created; }));
    ASSERT_EQ(log_.forms.size(), 1u);
    EXPECT_NE(log_.forms[0], HandshakeForm::kSimple) << "ffprobe got the digest answer";
    server_.stop();
  }
}

}  // namespace handshake_test
