// WebSocket framing: the accept value, the server's frames byte for byte, the client-frame decoder
// under any split of its input, the protocol rules and limits it holds clients to, and what the
// handler answers.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "http/websocket_frame.h"
#include "runtime/result_code.h"

// Named so that its helpers keep their names in a unity build of this folder.
namespace websocket_frame_test {

namespace {

// Each int is cut to its low 8 bits by the char cast, so values such as 0xE8 or 0xFF need no
// string escapes.
std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s += static_cast<char>(b);
  return s;
}

// A client frame with a fixed mask key, built by hand as RFC 6455 5.2 draws it.
std::string client_frame(int opcode, bool fin, const std::string& payload, bool mask = true,
                         int rsv = 0) {
  // Every frame is masked with the same four-byte key: payload byte i is XORed with key[i % 4],
  // and the decoder must use the same rotation to read the payload back.
  static const uint8_t key[4] = {0x37, 0xFA, 0x21, 0x3D};
  std::string f;
  // FIN goes in bit 7, rsv in bits 4 to 6 and the opcode in the low four bits. A final text frame
  // gives 0x80 | 1 = 0x81, and rsv 4 sets 0x40.
  f += static_cast<char>((fin ? 0x80 : 0) | (rsv << 4) | opcode);
  const uint8_t m = mask ? 0x80 : 0;
  const size_t n = payload.size();
  // The length takes one of three forms. Up to 125 it fits beside the mask bit, up to 0xFFFF it is
  // marker 126 plus two big-endian bytes, and above that it is marker 127 plus eight. A masked
  // 300-byte payload gives 0xFE 0x01 0x2C.
  if (n <= 125) {
    f += static_cast<char>(m | n);
  } else if (n <= 0xFFFF) {
    f += static_cast<char>(m | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n);
  } else {
    f += static_cast<char>(m | 127);
    // Shifting by 56, 48 and so on down to 0 emits the eight length bytes, most significant first.
    for (int s = 56; s >= 0; s -= 8) f += static_cast<char>(uint64_t(n) >> s);
  }
  // An unmasked frame carries its payload as it is, with no key bytes, as a server's frames do.
  if (!mask) return f + payload;
  f.append(reinterpret_cast<const char*>(key), 4);
  for (size_t i = 0; i < n; ++i) f += static_cast<char>(payload[i] ^ key[i % 4]);
  return f;
}

// A masked frame head announcing len payload bytes in the 64-bit form.
std::string head64(uint64_t len) {
  // 0x82 is a final binary frame, and 0xFF sets the mask bit with marker 127, so eight length
  // bytes follow. The key ends the head and no payload follows, so a test can announce sizes it
  // never sends.
  std::string f = bytes({0x82, 0xFF});
  for (int s = 56; s >= 0; s -= 8) f += static_cast<char>(len >> s);
  return f + bytes({1, 2, 3, 4});
}

// A final text frame renders as "1F:hi": opcode, then "F" when FIN is set, a colon, then the
// payload. The tests compare messages as these strings.
std::string describe(const ws_package& p) {
  return std::to_string(p.header.opcode) + (p.header.fin ? "F:" : ":") + p.payload;
}

// Whole gives the decoder all input in one call, Bytes one byte per call, and Random seeded pieces
// of 1 to 23 bytes.
enum class Split { Whole, Bytes, Random };

// Feeds a decoder and takes every message after each piece.
std::vector<std::string> decode_all(const std::string& in, Split split, unsigned seed, int* rc) {
  // One decoder serves every piece, so a frame cut between putData calls must be carried over.
  WebSocketParse parse;
  std::vector<std::string> out;
  std::mt19937 rng(seed);
  *rc = 0;
  // Feeding stops at the first nonzero putData result, so no bytes are given to a decoder after a
  // refusal.
  for (size_t at = 0; at < in.size() && *rc == 0;) {
    size_t n = in.size() - at;
    if (split == Split::Bytes) n = 1;
    // rng() % 23 yields 0 to 22, so pieces are 1 to 23 bytes, clipped to what remains.
    if (split == Split::Random) n = std::min<size_t>(n, 1 + rng() % 23);
    *rc = parse.putData(in.data() + at, static_cast<int>(n));
    at += n;
    ws_package msg;
    while (parse.getData(msg) == 0) out.push_back(describe(msg));
  }
  // If every putData call returned 0, the decoder's error() becomes the result, so an error state
  // it holds is reported too.
  if (*rc == 0) *rc = parse.error();
  return out;
}

class WebSocket : public testing::Test {
 protected:
  // Stderr is captured for the whole test. A test that reads the log must restart capture, because
  // TearDown reads it once more.
  void SetUp() override { testing::internal::CaptureStderr(); }
  void TearDown() override { err = testing::internal::GetCapturedStderr(); }
  std::string err;
};

TEST_F(WebSocket, AcceptValueOfTheRfcSample) {
  // The NE check shows that a different client key yields a different accept value.
  EXPECT_EQ("s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", WebSocketUtils::accept_key("dGhlIHNhbXBsZSBub25jZQ=="));
  EXPECT_NE(WebSocketUtils::accept_key("dGhlIHNhbXBsZSBub25jZQ=="),
            WebSocketUtils::accept_key("x"));
}

TEST_F(WebSocket, ServerFramesByteForByte) {
  struct Case {
    size_t n;
    std::string head;
  };
  // Sizes straddle each boundary: 125 and 126 switch from the short form to the 16-bit one, and
  // 65535 and 65536 from 16-bit to 64-bit. 0x1000000 checks that the bytes are placed big-endian.
  const std::vector<Case> cases = {
      {0, bytes({0x82, 0x00})},
      {125, bytes({0x82, 0x7D})},
      {126, bytes({0x82, 0x7E, 0x00, 0x7E})},
      {65535, bytes({0x82, 0x7E, 0xFF, 0xFF})},
      {65536, bytes({0x82, 0x7F, 0, 0, 0, 0, 0, 1, 0, 0})},
      {0x1000000, bytes({0x82, 0x7F, 0, 0, 0, 0, 1, 0, 0, 0})},
  };
  for (const Case& c : cases) {
    // The output starts non-empty to show that encode_head appends to it rather than replacing it.
    std::string head = "prefix";
    WebSocketUtils::encode_head(WS_BINARY, true, c.n, head);
    EXPECT_EQ("prefix" + c.head, head) << c.n;
  }
  std::string close;
  WebSocketUtils::encode_close(bytes({0x03, 0xE8}), close);
  EXPECT_EQ(bytes({0x88, 0x02, 0x03, 0xE8}), close);
  std::string longClose;  // a control frame keeps at most 125 bytes
  // A 300-byte payload is cut to the 125 bytes a control frame may carry: two head bytes plus 125.
  WebSocketUtils::encode_close(std::string(300, 'c'), longClose);
  EXPECT_EQ(2u + 125u, longClose.size());
}

TEST_F(WebSocket, MaskedPackageRoundTrip) {
  // After encoder(), header.length holds the seven-bit marker (n itself, 126 or 127), not the
  // payload size.
  for (size_t n : {0, 1, 125, 126, 1000, 65535, 65536}) {
    ws_package p;
    p.header.fin = 1;
    p.header.opcode = WS_BINARY;
    p.header.mask = 1;
    // The bytes i * 7 vary through the payload, so a mask applied at the wrong offset would change
    // what comes back.
    for (size_t i = 0; i < n; ++i) p.payload += static_cast<char>(i * 7);
    const std::string wire = p.encoder();
    EXPECT_EQ(n <= 125 ? n : (n <= 0xFFFF ? 126 : 127), p.header.length);
    int rc = 0;
    const std::vector<std::string> got = decode_all(wire, Split::Random, 5, &rc);
    EXPECT_EQ(0, rc);
    ASSERT_EQ(1u, got.size()) << n;
    EXPECT_EQ(describe(p), got[0]);
  }
}

TEST_F(WebSocket, DecodingDoesNotDependOnHowBytesArrive) {
  // A ping sits between the first binary fragment and its continuations. A control frame may come
  // inside a fragmented message, so the ping is delivered at once. The binary message is delivered
  // whole only when its final continuation arrives.
  const std::string stream =
      client_frame(WS_TEXT, true, "hi") + client_frame(WS_PING, true, "") +
      client_frame(WS_BINARY, false, "frag1-") + client_frame(WS_PING, true, "p") +
      client_frame(WS_CONTINUATION, false, std::string(300, 'x')) +
      client_frame(WS_CONTINUATION, true, "-end") + client_frame(WS_PONG, true, "q") +
      client_frame(WS_BINARY, true, std::string(65536, 'b')) +
      client_frame(WS_CLOSE, true, bytes({0x03, 0xE8}) + "bye");
  // Messages are ordered by when they complete: "9F:p" comes before the joined binary message.
  // Opcode 10 is pong and 8 is close.
  const std::vector<std::string> expected = {"1F:hi",
                                             "9F:",
                                             "9F:p",
                                             "2F:frag1-" + std::string(300, 'x') + "-end",
                                             "10F:q",
                                             "2F:" + std::string(65536, 'b'),
                                             "8F:" + bytes({0x03, 0xE8}) + "bye"};
  for (Split s : {Split::Whole, Split::Bytes, Split::Random}) {
    for (unsigned seed : {1u, 2u, 3u}) {
      int rc = -1;
      EXPECT_EQ(expected, decode_all(stream, s, seed, &rc)) << int(s) << "/" << seed;
      EXPECT_EQ(0, rc);
      // Whole and Bytes ignore the seed, so only Random runs with more than one seed.
      if (s != Split::Random) break;
    }
  }
}

TEST_F(WebSocket, ProtocolViolationsAndOversizedFramesAreRefused) {
  struct Case {
    const char* name;
    std::string input;
  };
  // Each case breaks one rule. The 64 KiB limit holds per frame and across the fragments of one
  // message, as 40000 + 30000 = 70000 bytes shows.
  const std::vector<Case> cases = {
      {"unmasked", client_frame(WS_TEXT, true, "hi", false)},
      {"reserved bits", client_frame(WS_TEXT, true, "hi", true, 4)},
      {"undefined data opcode", client_frame(3, true, "x")},
      {"undefined control opcode", client_frame(11, true, "x")},
      {"fragmented ping", client_frame(WS_PING, false, "x")},
      {"long ping", client_frame(WS_PING, true, std::string(126, 'p'))},
      {"stray continuation", client_frame(WS_CONTINUATION, true, "x")},
      {"new message inside another",
       client_frame(WS_TEXT, false, "a") + client_frame(WS_TEXT, true, "b")},
      {"frame over 64 KiB", client_frame(WS_BINARY, true, std::string(65537, 'x'))},
      {"only the head of a huge frame", head64(uint64_t(1) << 40)},
      {"32-bit wrap", head64((uint64_t(1) << 32) + 1)},
      {"top bit", head64(uint64_t(1) << 63)},
      {"message over 64 KiB", client_frame(WS_BINARY, false, std::string(40000, 'a')) +
                                  client_frame(WS_CONTINUATION, true, std::string(30000, 'b'))},
  };
  for (const Case& c : cases) {
    // Refusal must not depend on where the input is split, so every case runs whole and byte by
    // byte.
    for (Split s : {Split::Whole, Split::Bytes}) {
      int rc = 0;
      decode_all(c.input, s, 1, &rc);
      EXPECT_EQ(RC_DATA_FORMAT, rc) << c.name << " split " << int(s);
    }
  }
  // The size check comes before the payload: the 14 bytes of a head are enough to refuse it.
  WebSocketParse parse;
  const std::string h = head64(uint64_t(1) << 40);
  EXPECT_EQ(RC_DATA_FORMAT, parse.putData(h.data(), static_cast<int>(h.size())));
  // After a refusal, later input is refused as well, and no message is left to take.
  EXPECT_EQ(RC_DATA_FORMAT, parse.putData("x", 1));  // and it stays refused
  ws_package out;
  EXPECT_EQ(-1, parse.getData(out));
  // The refusal is logged under the decoder's putData name. Capture restarts afterwards so that
  // TearDown can still read it.
  EXPECT_NE(std::string::npos,
            testing::internal::GetCapturedStderr().find("WebSocketParse::putData("));
  testing::internal::CaptureStderr();

  // Unmasked frames pass a decoder that does not ask for masks (server frames).
  WebSocketParse lax(false);
  std::string server;
  WebSocketUtils::encode_head(WS_BINARY, true, 3, server);
  server += "tag";
  EXPECT_EQ(0, lax.putData(server.data(), static_cast<int>(server.size())));
  ASSERT_EQ(0, lax.getData(out));
  EXPECT_EQ("2F:tag", describe(out));
}

TEST_F(WebSocket, ManyFramesInOnePieceAreAllKept) {
  std::string in;
  // 200 pings arrive in one buffer. The decoder must queue every complete frame, not just the
  // last, and hand them back in order.
  for (int i = 0; i < 200; ++i) in += client_frame(WS_PING, true, std::to_string(i));
  WebSocketParse parse;
  EXPECT_EQ(0, parse.putData(in.data(), static_cast<int>(in.size())));
  ws_package msg;
  int i = 0;
  while (parse.getData(msg) == 0) EXPECT_EQ(std::to_string(i++), msg.payload);
  EXPECT_EQ(200, i);
}

TEST_F(WebSocket, HandlerAnswers) {
  struct Case {
    const char* name;
    std::string input;
    bool hook;
    int rc;
    std::vector<std::string> sent;
    const char* log;
  };
  // Each case gives whether a send hook is set, the result of process(), the buffers given to the
  // hook and a string the log must contain. A ping is answered with a pong (0x8A) echoing its
  // payload, and a close with a close (0x88) carrying the peer's code but not its reason. With no
  // hook, a ping yields 2023. Once a close is processed, the ping after it in the same piece gets
  // no answer.
  const std::vector<Case> cases = {
      {"text", client_frame(WS_TEXT, true, "hi"), true, 0, {}, "WebSocketHandler::process_text"},
      {"binary",
       client_frame(WS_BINARY, true, "b"),
       true,
       0,
       {},
       "WebSocketHandler::process_binary"},
      {"pong", client_frame(WS_PONG, true, ""), false, 0, {}, "WebSocketHandler::process_pong"},
      {"masked close",
       client_frame(WS_CLOSE, true, ""),
       false,
       RC_DISCONNECT,
       {},
       "WebSocketHandler::process_close"},
      {"close is answered",
       client_frame(WS_CLOSE, true, bytes({0x03, 0xE9}) + "going"),
       true,
       RC_DISCONNECT,
       {bytes({0x88, 0x02, 0x03, 0xE9})},
       "WebSocketHandler::process_close"},
      {"ping without a hook",
       client_frame(WS_PING, true, "x"),
       false,
       2023,
       {},
       "WebSocketHandler::process_ping"},
      {"empty ping",
       client_frame(WS_PING, true, ""),
       true,
       0,
       {bytes({0x8A, 0x00})},
       "WebSocketHandler::process_ping"},
      {"ping payload echoed",
       client_frame(WS_PING, true, "abc"),
       true,
       0,
       {bytes({0x8A, 0x03}) + "abc"},
       "WebSocketHandler::process_ping"},
      {"every message of a piece",
       client_frame(WS_PING, true, "1") + client_frame(WS_PING, true, "2") +
           client_frame(WS_CLOSE, true, "") + client_frame(WS_PING, true, "3"),
       true,
       RC_DISCONNECT,
       {bytes({0x8A, 0x01}) + "1", bytes({0x8A, 0x01}) + "2", bytes({0x88, 0x00})},
       "WebSocketHandler::process_close"},
      {"unmasked", client_frame(WS_TEXT, true, "hi", false), true, RC_DATA_FORMAT, {}, "unmasked"},
  };
  for (const Case& c : cases) {
    // What earlier cases logged is drained and capture restarted, so each case checks only its own
    // output.
    std::string log = testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    WebSocketHandler handler;
    std::vector<std::string> sent;
    if (c.hook) handler.setSendCall([&](const std::string& b) { sent.push_back(b); });
    EXPECT_EQ(c.rc, handler.process(c.input.data(), static_cast<int>(c.input.size()))) << c.name;
    EXPECT_EQ(c.sent, sent) << c.name;
    log = testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    EXPECT_NE(std::string::npos, log.find(c.log)) << c.name << ": " << log;
  }
}

// A peer's close frame is answered with its status code when the frame is well-formed, with no
// code when it sent none, and with 1002 (protocol error) when the code is one no peer may send
// or the reason is not UTF-8.
TEST_F(WebSocket, CloseFramesAreAnsweredWithTheirCodeOrAProtocolError) {
  struct Case {
    std::string payload;
    std::string answer;  // the status code we send back
  };
  // A code becomes two big-endian bytes, so 1000 becomes 0x03 0xE8.
  auto code = [](int c) { return bytes({c >> 8, c & 0xFF}); };
  const std::string kError = code(1002);
  // Cases sit on the edges of the accepted codes: 1004 to 1006 and 1015 are refused while 1007,
  // 1011 and 1014 pass. 3000 and 4999 pass while 2999 and 5000 do not. A reason after a valid code
  // must still be valid UTF-8, or the answer is 1002.
  const std::vector<Case> cases = {
      {"", ""},
      {bytes({0x03}), kError},  // a code cut short
      {code(1000), code(1000)},
      {code(1000) + "bye", code(1000)},
      {code(1001), code(1001)},
      {code(1002), code(1002)},
      {code(1003), code(1003)},
      {code(1004), kError},
      {code(1005), kError},
      {code(1006), kError},
      {code(1007), code(1007)},
      {code(1011), code(1011)},
      {code(1014), code(1014)},
      {code(1015), kError},
      {code(1016), kError},
      {code(2999), kError},
      {code(3000), code(3000)},
      {code(4999), code(4999)},
      {code(5000), kError},
      {code(65535), kError},
      {code(0), kError},
      {code(999), kError},
      {code(1000) + "caf\xc3\xa9 \xe2\x9c\x93", code(1000)},
      {code(1000) + "\xff", kError},
      {code(1000) + "cut\xe2\x82", kError},
      {code(1000) + "\xed\xa0\x80", kError},  // a UTF-16 surrogate
      {code(1000) + "\xc0\xaf", kError},      // an overlong '/'
  };
  for (const Case& c : cases) {
    WebSocketHandler handler;
    std::vector<std::string> sent;
    handler.setSendCall([&](const std::string& b) { sent.push_back(b); });
    const std::string frame = client_frame(WS_CLOSE, true, c.payload);
    EXPECT_EQ(RC_DISCONNECT, handler.process(frame.data(), static_cast<int>(frame.size())));
    std::string want;
    // The expected frame is built with encode_close itself, so an empty answer means a close frame
    // with no payload.
    WebSocketUtils::encode_close(c.answer, want);
    EXPECT_EQ(std::vector<std::string>{want}, sent) << testing::PrintToString(c.payload);
  }
}

TEST_F(WebSocket, HandlerWaitsForTheLastPiece) {
  const std::string frame = client_frame(WS_TEXT, true, "ok");
  // Two head bytes, four key bytes and two payload bytes make 8. After pieces of 1 and 5 the head
  // and key are complete but the payload is not, so no text message may be handled yet.
  ASSERT_EQ(8u, frame.size());
  WebSocketHandler handler;
  EXPECT_EQ(0, handler.process(frame.data(), 1));
  EXPECT_EQ(0, handler.process(frame.data() + 1, 5));
  EXPECT_EQ(std::string::npos, testing::internal::GetCapturedStderr().find("process_text"));
  testing::internal::CaptureStderr();
  EXPECT_EQ(0, handler.process(frame.data() + 6, 2));
  EXPECT_NE(std::string::npos,
            testing::internal::GetCapturedStderr().find("WebSocketHandler::process_text"));
  testing::internal::CaptureStderr();
  ws_package none;
  // Calling send_package with no send hook set returns 2023, the same result a ping gets without a
  // hook.
  EXPECT_EQ(2023, handler.send_package(none));
}

TEST_F(WebSocket, EachKindIsLoggedOncePerClientWhileEveryPingIsAnswered) {
  std::string flood;
  // 1500 frames are fed in 100-byte pieces, so many frames span two pieces. Every ping must be
  // answered, yet each kind is logged once per handler.
  for (int i = 0; i < 500; ++i)
    flood += client_frame(WS_PING, true, "p") + client_frame(WS_PONG, true, "") +
             client_frame(WS_TEXT, true, "t");
  WebSocketHandler handler;
  size_t pongs = 0;
  handler.setSendCall([&](const std::string&) { ++pongs; });
  for (size_t at = 0; at < flood.size(); at += 100) {
    const size_t n = std::min<size_t>(100, flood.size() - at);
    ASSERT_EQ(0, handler.process(flood.data() + at, static_cast<int>(n)));
  }
  EXPECT_EQ(500u, pongs);
  const std::string log = testing::internal::GetCapturedStderr();
  testing::internal::CaptureStderr();
  for (const char* line : {"process_ping", "process_pong", "process_text"}) {
    const size_t first = log.find(line);
    EXPECT_NE(std::string::npos, first) << line;
    EXPECT_EQ(std::string::npos, log.find(line, first + 1)) << line;
  }
}

// Random bytes and bit-flipped real frames through the handler in random pieces: a result from
// the list, never a crash.
TEST_F(WebSocket, RandomInputFailsCleanly) {
  const std::vector<std::string> seeds = {
      client_frame(WS_TEXT, true, "hello") + client_frame(WS_PING, true, "p"),
      client_frame(WS_BINARY, false, "ab") +
          client_frame(WS_CONTINUATION, true, std::string(200, 'c')),
      client_frame(WS_CLOSE, true, bytes({0x03, 0xE8})),
  };
  std::mt19937 rng(99);
  for (int iter = 0; iter < 3000; ++iter) {
    std::string s;
    if (iter % 2) {
      s.resize(rng() % 64);
      for (char& c : s) c = static_cast<char>(rng());
      // Setting the mask bit in the second byte keeps random input from being refused at once as
      // unmasked, so the decoder goes on to its opcode and length checks.
      if (s.size() > 1) s[1] = static_cast<char>(s[1] | 0x80);  // masked, so the decoder reads on
    } else {
      // Two seed streams are joined, given up to three single-bit flips, then cut at a random
      // length, so input may end mid-head or mid-payload.
      s = seeds[rng() % seeds.size()] + seeds[rng() % seeds.size()];
      for (int flips = rng() % 4; flips > 0; --flips)
        s[rng() % s.size()] ^= static_cast<char>(1 << (rng() % 8));
      s.resize(rng() % (s.size() + 1));
    }
    WebSocketHandler handler;
    size_t sent = 0;
    handler.setSendCall([&](const std::string& b) { sent += b.size(); });
    int rc = 0;
    for (size_t at = 0; at < s.size() && rc == 0;) {
      // Pieces are 1 to 9 bytes, and feeding stops at the first nonzero result, as a connection
      // would close then.
      const size_t n = std::min<size_t>(s.size() - at, 1 + rng() % 9);
      rc = handler.process(s.data() + at, static_cast<int>(n));
      at += n;
    }
    // Any input must end in one of three results: waiting for more (0), a close (RC_DISCONNECT) or
    // a format error (RC_DATA_FORMAT).
    ASSERT_TRUE(rc == 0 || rc == RC_DISCONNECT || rc == RC_DATA_FORMAT) << rc;
  }
}

}  // namespace

}  // namespace websocket_frame_test
