// The HTTP stream parser: messages cut out of a byte stream however it is split, pipelines
// answered one message at a time in order, bodies by length, by chunks and (responses) by close,
// the size limits, and malformed input.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "http/http_parse.h"
#include "runtime/result_code.h"

namespace {

// One message as a line: first line, headers and body (a chunked body joined).
std::string describe(const CHttpPackage& p) {
  // Requests show the target through get_url(true), the decoded path with its query, which is why
  // the "get" case expects y=A for y=%41. Headers follow in the order received, each as
  // |name=value.
  std::string s = p.is_request()
                      ? p.get_method() + " " + p.get_url(true) + " " + p.get_version()
                      : p.get_version() + " " + p.get_statusCode() + " " + p.get_statusDes();
  for (const _tagHeadValue& h : p.get_headers()) s += "|" + h.name + "=" + h.value;
  s += "|body=" + p.get_body();
  return s;
}

// rc starts at RC_BUSY, so an input that never yields a message reports the parser as still
// waiting.
struct Result {
  std::vector<std::string> messages;
  int rc = RC_BUSY;
  int status = 0;  // the parser's failure status
};

// Takes every message the parser has ready, asking it to cut the next one after each.
void drain(CHttpParse& parser, int rc, Result& out) {
  // put_data returns 0 while a message is ready; any other value ends the loop and becomes the
  // result.
  while (rc == 0) {
    CHttpPackage* p = parser.get_packet();
    EXPECT_NE(nullptr, p);
    if (p == nullptr) break;
    out.messages.push_back(describe(*p));
    delete p;
    // The parser holds at most one cut message, so taking it must leave none.
    EXPECT_EQ(0u, parser.get_packCount());
    // An empty feed asks the parser to cut the next message from bytes it already stores, which is
    // how a pipeline is worked through without new input.
    rc = parser.put_data(nullptr, 0);
  }
  out.rc = rc;
}

// How run splits the input: all at once, one byte per call, or random pieces.
enum class Split { Whole, Bytes, Random };

// Feeds the input in pieces and stops at the first failure, as a connection would.
Result run(const std::string& input, Split split, unsigned seed = 1) {
  CHttpParse parser;
  Result r;
  std::mt19937 rng(seed);
  size_t at = 0;
  while (at < input.size()) {
    size_t n = input.size() - at;
    if (split == Split::Bytes) n = 1;
    // Random pieces are 1 to 40 bytes long, drawn from a generator seeded per call, so a failing
    // split can be replayed from its seed.
    if (split == Split::Random) n = std::min<size_t>(n, 1 + rng() % 40);
    drain(parser, parser.put_data(input.data() + at, static_cast<int>(n)), r);
    at += n;
    // RC_BUSY only means more bytes are needed; any other nonzero result is a failure, after which
    // a connection would stop feeding.
    if (r.rc != 0 && r.rc != RC_BUSY) break;
  }
  // Read after feeding, so the cases can check which status a failure would send.
  r.status = parser.failure_status();
  return r;
}

// The same result for the whole input, byte by byte, and in random pieces.
void expect_all_splits(const std::string& input, const std::vector<std::string>& messages, int rc,
                       const std::string& name) {
  struct Mode {
    Split split;
    unsigned seed;
  };
  // Five passes: whole, byte by byte, and three random seeds. Each must give the same messages and
  // the same final result, so no message depends on where the stream was cut.
  for (const Mode& m : {Mode{Split::Whole, 0}, Mode{Split::Bytes, 0}, Mode{Split::Random, 1},
                        Mode{Split::Random, 2}, Mode{Split::Random, 3}}) {
    const Result r = run(input, m.split, m.seed);
    EXPECT_EQ(messages, r.messages) << name << " split " << int(m.split) << " seed " << m.seed;
    EXPECT_EQ(rc, r.rc) << name << " split " << int(m.split) << " seed " << m.seed;
  }
}

// Stderr is captured around every test so parser diagnostics stay out of the output; one test
// reads it to check what was logged.
class HttpParse : public testing::Test {
 protected:
  void SetUp() override { testing::internal::CaptureStderr(); }
  void TearDown() override { err = testing::internal::GetCapturedStderr(); }
  std::string err;
};

// Every case ends with RC_BUSY because after its last complete message the parser waits for more
// bytes, even in the case that stops halfway into a third request. Also fixed here: equal repeated
// lengths pass, chunk extensions after ';' and a blank after the size are ignored, "00" ends a
// body, and trailer lines never reach the header list. For a response, Transfer-Encoding wins over
// Content-Length, while a request carrying both is refused in the malformed cases.
TEST_F(HttpParse, WellFormedStreams) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> messages;
    int rc;
  };
  const std::vector<Case> cases = {
      {"get",
       "GET /live/a.flv?x=1&y=%41 HTTP/1.1\r\nHost: h\r\n\r\n",
       {"GET /live/a.flv?x=1&y=A HTTP/1.1|Host=h|body="},
       RC_BUSY},
      {"pipelined with half a third",
       "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\nHost: h\r\n\r\nGET /c HTTP/1.1\r\nHo",
       {"GET /a HTTP/1.1|body=", "GET /b HTTP/1.1|Host=h|body="},
       RC_BUSY},
      {"length body",
       "POST /live/s.wms HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloGET / HTTP/1.0\r\n\r\n",
       {"POST /live/s.wms HTTP/1.1|Content-Length=5|body=hello", "GET / HTTP/1.0|body="},
       RC_BUSY},
      {"zero length",
       "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
       {"POST / HTTP/1.1|Content-Length=0|body="},
       RC_BUSY},
      {"equal lengths",
       "POST / HTTP/1.1\r\nContent-Length: 2\r\ncontent-length: 2\r\n\r\nab",
       {"POST / HTTP/1.1|Content-Length=2|content-length=2|body=ab"},
       RC_BUSY},
      {"chunked",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       {"POST / HTTP/1.1|Transfer-Encoding=chunked|body=abc"},
       RC_BUSY},
      {"chunked extensions, trailer, upper-case hex",
       "PUT /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;name=v\r\nabc\r\n1A \r\n"
       "abcdefghijklmnopqrstuvwxyz\r\n00\r\nX-Trailer: y\r\nZ: 1\r\n\r\nGET /n HTTP/1.1\r\n\r\n",
       {"PUT /x HTTP/1.1|Transfer-Encoding=chunked|body=abcabcdefghijklmnopqrstuvwxyz",
        "GET /n HTTP/1.1|body="},
       RC_BUSY},
      {"a response: chunked wins over length, any case",
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nTransfer-Encoding: "
       "Chunked\r\n\r\n1\r\nz\r\n0\r\n\r\n",
       {"HTTP/1.1 200 OK|Content-Length=100|Transfer-Encoding=Chunked|body=z"},
       RC_BUSY},
      // What a request typed into nc or written by a script with "\n" looks like.
      {"bare LF line ends, mixed with CRLF",
       "GET /a HTTP/1.1\nHost: h\nX: 1\n\nGET /b HTTP/1.1\r\nHost: h\n\r\n"
       "POST /c HTTP/1.0\nContent-Length: 2\n\nok",
       {"GET /a HTTP/1.1|Host=h|X=1|body=", "GET /b HTTP/1.1|Host=h|body=",
        "POST /c HTTP/1.0|Content-Length=2|body=ok"},
       RC_BUSY},
      {"stray bare LFs before a request",
       "\n\r\n\nGET /a HTTP/1.1\n\n",
       {"GET /a HTTP/1.1|body="},
       RC_BUSY},
      {"a response with bare LFs",
       "HTTP/1.1 200 OK\nContent-Length: 3\n\nabc",
       {"HTTP/1.1 200 OK|Content-Length=3|body=abc"},
       RC_BUSY},
      {"stray blank lines before requests",
       "\r\n\r\nGET /a HTTP/1.1\r\n\r\n\r\nGET /b HTTP/1.1\r\n\r\n",
       {"GET /a HTTP/1.1|body=", "GET /b HTTP/1.1|body="},
       RC_BUSY},
      {"response with length",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc",
       {"HTTP/1.1 200 OK|Content-Length=3|body=abc"},
       RC_BUSY},
      {"responses without a body",
       "HTTP/1.1 204 No Content\r\n\r\nHTTP/1.1 304 Not Modified\r\n\r\n",
       {"HTTP/1.1 204 No Content|body=", "HTTP/1.1 304 Not Modified|body="},
       RC_BUSY},
  };
  for (const Case& c : cases) expect_all_splits(c.input, c.messages, c.rc, c.name);
}

// Each case must fail with RC_DATA_FORMAT under every split, after handing out exactly before
// messages. It must also report status, which is 400 unless the case names another: 413 for bodies
// and chunks, 431 for header and trailer blocks, and 414 for targets.
TEST_F(HttpParse, MalformedOrOversizedInputFails) {
  const std::string get = "GET / HTTP/1.1\r\n\r\n";
  const std::string post = "POST / HTTP/1.1\r\n";
  const std::string te = post + "Transfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string input;
    size_t before;     // messages taken before the failure
    int status = 400;  // what the client is told
  };
  // kMaxChunks + 1 one-byte chunks, one over the count limit, with no closing zero chunk.
  std::string one_byte_chunks = te;
  for (size_t i = 0; i <= CHttpParse::kMaxChunks; ++i) one_byte_chunks += "1\r\nx\r\n";
  // Twenty one-byte chunks whose size lines each carry a 1000-byte extension. The case expects 413
  // rather than the 400 of an overlong size line, so what trips is the framing added up over the
  // body.
  std::string fat_framing = te;
  for (int i = 0; i < 20; ++i) fat_framing += "1;" + std::string(1000, 'e') + "\r\nx\r\n";
  // The body limit is 65536 bytes, so "body over the limit" (65537), "chunk over the limit" (hex
  // 10001 = 65537) and "chunks over the limit together" (0x8000 + 0x8001 = 65537) each land one
  // byte over it.
  const std::vector<Case> cases = {
      {"no colon", "GET / HTTP/1.1\r\nNoColon\r\n\r\n", 0},
      {"no version", "GET /\r\n\r\n", 0},
      {"not http", "SSH-2.0-OpenSSH_9.2\r\n\r\n", 0},
      {"tls hello", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15), 0},
      {"after a good one", get + "GET / HTTP/1.1\r\nBad Name: v\r\n\r\n", 1},
      {"bad length", post + "Content-Length: abc\r\n\r\n", 0},
      {"negative length", post + "Content-Length: -1\r\n\r\n", 0},
      {"signed length", post + "Content-Length: +5\r\n\r\nhello", 0},
      {"two lengths", post + "Content-Length: 1 2\r\n\r\n", 0},
      {"lengths disagree", post + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab", 0},
      {"huge length", post + "Content-Length: 99999999999999999999\r\n\r\n", 0},
      {"body over the limit", post + "Content-Length: 65537\r\n\r\n", 0, 413},
      // Two framings of one body: the form requests are smuggled past a proxy in.
      {"length and chunked", get + post + "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n", 1},
      {"chunked and length, bare LFs",
       "GET / HTTP/1.1\nTransfer-Encoding: chunked\nContent-Length: 0\n\n0\r\n\r\n", 0},
      {"chunked and a zero length", te.substr(0, te.size() - 2) + "Content-Length: 0\r\n\r\n", 0},
      {"bare CR inside a line", "GET / HTTP/1.1\r\nX: a\rb\r\n\r\n", 0},
      {"bare CR ends a line", "GET / HTTP/1.1\rHost: h\r\n\r\n", 0},
      {"chunk framing keeps CRLF", te + "3\nabc\r\n0\r\n\r\n", 0},
      // A proxy that ends lines at a bare LF reads another body out of these.
      {"bare LF in a chunk extension", te + "3;a\nb\r\nabc\r\n0\r\n\r\n", 0},
      {"bare CR in a size line", te + "3\rabc\r\n0\r\n\r\n", 0},
      {"trailer line ending in a bare LF", te + "0\r\nT: v\nX: y\r\n\r\n", 0},
      {"hex prefix", te + "0x3\r\nabc\r\n0\r\n\r\n", 0},
      {"blank before the size", te + " 3\r\nabc\r\n0\r\n\r\n", 0},
      {"other coding", post + "Transfer-Encoding: gzip\r\n\r\n", 0},
      {"coding list", post + "Transfer-Encoding: gzip, chunked\r\n\r\n", 0},
      {"empty size line", te + "\r\n", 0},
      {"no hex digit", te + "zz\r\n\r\n", 0},
      {"junk after size", te + "3x\r\nabc\r\n0\r\n\r\n", 0},
      {"chunk over the limit", te + "10001\r\n", 0, 413},
      {"size that would overflow", te + "ffffffffffffffffffffffff\r\n", 0, 413},
      {"chunks over the limit together",
       te + "8000\r\n" + std::string(0x8000, 'a') + "\r\n8001\r\n", 0, 413},
      {"chunk without its CRLF", te + "3\r\nabcX\r\n0\r\n\r\n", 0},
      {"size line too long", te + "1;" + std::string(2000, 'e') + "\r\n", 0},
      {"trailer too long", te + "0\r\n" + std::string(17000, 't'), 0, 431},
      {"header too long", "GET / HTTP/1.1\r\nX: " + std::string(17000, 'h'), 0, 431},
      {"header lines without end", "GET / HTTP/1.1\r\n" + [] {
         // 2000 header lines of 13 bytes each make 26000 bytes with no blank line to end them,
         // well past the 16 KiB header block, so the failure comes from size before any end is
         // seen.
         std::string lines;
         for (int i = 0; i < 2000; ++i) lines += "X-Fill: aaaa\n";
         return lines;
       }(), 0, 431},
      {"target too long", "GET /" + std::string(9000, 't') + " HTTP/1.1\r\n\r\n", 0, 414},
      {"target too long, line unfinished", "GET /" + std::string(9000, 't'), 0, 414},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n", 0},
      {"two equal hosts", get + "GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", 1},
      {"too many chunks", one_byte_chunks, 0, 413},
      {"chunk framing too large", fat_framing, 0, 413},
  };
  for (const Case& c : cases) {
    // Three splits suffice here because a failure stops the feed, so only the first failing piece
    // matters.
    for (Split s : {Split::Whole, Split::Bytes, Split::Random}) {
      const Result r = run(c.input, s);
      EXPECT_EQ(RC_DATA_FORMAT, r.rc) << c.name << " split " << int(s);
      EXPECT_EQ(c.before, r.messages.size()) << c.name << " split " << int(s);
      EXPECT_EQ(c.status, r.status) << c.name << " split " << int(s);
    }
  }
}

TEST_F(HttpParse, LimitsAreExact) {
  // A header block of exactly 16 KiB passes; one byte more does not.
  const std::string start = "GET / HTTP/1.1\r\nX: ";
  // The start is 19 bytes and the closing CRLF CRLF is 4, so a filler of kMaxHeaderBlock - 23
  // bytes makes the block exactly the limit; the over block uses one filler byte more.
  const std::string fits =
      start + std::string(CHttpParse::kMaxHeaderBlock - start.size() - 4, 'a') + "\r\n\r\n";
  ASSERT_EQ(CHttpParse::kMaxHeaderBlock, fits.size());
  EXPECT_EQ(1u, run(fits, Split::Whole).messages.size());
  EXPECT_EQ(1u, run(fits, Split::Random).messages.size());
  const std::string over =
      start + std::string(CHttpParse::kMaxHeaderBlock - start.size() - 3, 'a') + "\r\n\r\n";
  EXPECT_EQ(RC_DATA_FORMAT, run(over, Split::Whole).rc);
  EXPECT_EQ(RC_DATA_FORMAT, run(over, Split::Random).rc);

  // A body of exactly kMaxBody under Content-Length: 65536 is handed out, and the parser then
  // waits again.
  const std::string body(CHttpParse::kMaxBody, 'b');
  const Result r = run("PUT / HTTP/1.1\r\nContent-Length: 65536\r\n\r\n" + body, Split::Random);
  ASSERT_EQ(1u, r.messages.size());
  EXPECT_EQ(RC_BUSY, r.rc);

  // All chunks together may fill the body limit exactly.
  std::string chunked = "PUT / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Sixteen chunks of hex 1000 = 4096 bytes make 65536, the body limit exactly; one more one-byte
  // chunk goes over and fails.
  for (int i = 0; i < 16; ++i) chunked += "1000\r\n" + std::string(0x1000, 'c') + "\r\n";
  const Result c = run(chunked + "0\r\n\r\n", Split::Whole);
  EXPECT_EQ(1u, c.messages.size());
  EXPECT_EQ(RC_DATA_FORMAT, run(chunked + "1\r\nx\r\n0\r\n\r\n", Split::Whole).rc);

  // A size line with its extensions of the limit passes; one byte more does not.
  const std::string te = "PUT / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  // "1;" plus kMaxChunkLine - 2 bytes makes the size line exactly kMaxChunkLine long before its
  // CRLF; one byte more fails with 400, not with a size status.
  const std::string ext(CHttpParse::kMaxChunkLine - 2, 'e');
  EXPECT_EQ(1u, run(te + "1;" + ext + "\r\nx\r\n0\r\n\r\n", Split::Random).messages.size());
  EXPECT_EQ(400, run(te + "1;" + ext + "e\r\nx\r\n0\r\n\r\n", Split::Random).status);
  // As many chunks as the limit, the last one counted.
  std::string counted = te;
  // kMaxChunks - 1 data chunks plus the closing zero chunk reach the count limit exactly. One more
  // data chunk gives 413, so the zero chunk is counted too.
  for (size_t i = 1; i < CHttpParse::kMaxChunks; ++i) counted += "1\r\nx\r\n";
  EXPECT_EQ(1u, run(counted + "0\r\n\r\n", Split::Random).messages.size());
  EXPECT_EQ(413, run(counted + "1\r\nx\r\n0\r\n\r\n", Split::Random).status);
}

// After a failure every later call reports RC_DATA_FORMAT (good input, an empty feed, and finish),
// and no message is handed out. A negative length is refused on a fresh parser.
TEST_F(HttpParse, FailureIsFinal) {
  CHttpParse parser;
  EXPECT_EQ(RC_DATA_FORMAT, parser.put_data("BAD\r\n\r\n", 7));
  EXPECT_EQ(RC_DATA_FORMAT, parser.put_data("GET / HTTP/1.1\r\n\r\n", 18));
  EXPECT_EQ(RC_DATA_FORMAT, parser.put_data(nullptr, 0));
  EXPECT_EQ(nullptr, parser.get_packet());
  EXPECT_EQ(RC_DATA_FORMAT, parser.finish());
  CHttpParse negative;
  EXPECT_EQ(RC_DATA_FORMAT, negative.put_data("x", -1));
}

// With three requests in one feed, only the first is cut; the rest stays as raw bytes in
// get_buffer until an empty feed asks for the next.
TEST_F(HttpParse, OneMessageAtATimeAndTheRestStaysRaw) {
  CHttpParse parser;
  const std::string two = "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\nGET /c";
  ASSERT_EQ(0, parser.put_data(two.data(), static_cast<int>(two.size())));
  EXPECT_EQ(1u, parser.get_packCount());
  EXPECT_EQ("GET /b HTTP/1.1\r\n\r\nGET /c", parser.get_buffer());
  // More bytes while a message waits are only stored.
  EXPECT_EQ(0, parser.put_data(" HTTP/1.1\r\n\r\n", 13));
  EXPECT_EQ(1u, parser.get_packCount());
  std::vector<std::string> paths;
  // The loop ends on the first nonzero result, RC_BUSY once /c has been taken and nothing is left;
  // p is used unchecked because a 0 result means a message is ready.
  for (int rc = 0; rc == 0; rc = parser.put_data(nullptr, 0)) {
    CHttpPackage* p = parser.get_packet();
    paths.push_back(p->get_url(false));
    delete p;
  }
  EXPECT_EQ((std::vector<std::string>{"/a", "/b", "/c"}), paths);
  EXPECT_EQ(nullptr, parser.get_packet());
}

// Bytes that follow an upgrade request's head are not parsed as HTTP; take_buffer hands them back
// and leaves the buffer empty.
TEST_F(HttpParse, BytesAfterAnUpgradeAreHandedBackUnparsed) {
  CHttpParse parser;
  const std::string frame = "\x81\x82\x01\x02\x03\x04\x69\x6b";
  const std::string in =
      "GET /live/s HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n" +
      frame;
  ASSERT_EQ(0, parser.put_data(in.data(), static_cast<int>(in.size())));
  CHttpPackage* p = parser.get_packet();
  ASSERT_NE(nullptr, p);
  EXPECT_TRUE(p->is_websocket());
  delete p;
  EXPECT_EQ(frame, parser.take_buffer());
  EXPECT_EQ("", parser.get_buffer());
}

// While one message waits untaken, further bytes are stored, and that store is limited by
// kMaxPending. Feeding 4096-byte pieces must fail, and only after more than kMaxPending bytes; the
// bound on fed stops the loop even if no failure comes.
TEST_F(HttpParse, TooMuchBehindAWaitingMessage) {
  CHttpParse parser;
  ASSERT_EQ(0, parser.put_data("GET / HTTP/1.1\r\n\r\n", 18));
  const std::string more(4096, 'x');
  int rc = 0;
  size_t fed = 0;
  while (rc == 0 && fed <= CHttpParse::kMaxPending + more.size()) {
    rc = parser.put_data(more.data(), static_cast<int>(more.size()));
    fed += more.size();
  }
  EXPECT_EQ(RC_DATA_FORMAT, rc);
  EXPECT_GT(fed, CHttpParse::kMaxPending);
}

// A response with neither a length nor chunked coding runs until the stream ends. Each byte
// returns RC_BUSY, and finish() hands out the message with everything received as its body.
TEST_F(HttpParse, ResponseBodyUntilClose) {
  CHttpParse parser;
  const std::string reply =
      "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nv=0\r\no=- 1 1 IN IP4 x\r\n";
  for (char c : reply) ASSERT_EQ(RC_BUSY, parser.put_data(&c, 1));
  EXPECT_EQ(0, parser.finish());
  CHttpPackage* p = parser.get_packet();
  ASSERT_NE(nullptr, p);
  EXPECT_EQ("200", p->get_statusCode());
  EXPECT_EQ("v=0\r\no=- 1 1 IN IP4 x\r\n", p->get_body());
  delete p;
  EXPECT_EQ(RC_BUSY, parser.finish());  // nothing pending

  // A head with no body bytes before the close still gives a message, with an empty body.
  CHttpParse empty;
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  EXPECT_EQ(RC_BUSY, empty.put_data(head.data(), static_cast<int>(head.size())));
  EXPECT_EQ(0, empty.finish());
  delete empty.get_packet();

  // A body read until close is still held to kMaxBody: one byte over fails at once.
  CHttpParse big;
  EXPECT_EQ(RC_BUSY, big.put_data(head.data(), static_cast<int>(head.size())));
  const std::string body(CHttpParse::kMaxBody + 1, 'b');
  EXPECT_EQ(RC_DATA_FORMAT, big.put_data(body.data(), static_cast<int>(body.size())));

  // A request never runs until close, and a stream that ends inside a message is an error.
  CHttpParse cut;
  const std::string partial = "POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\nabc";
  EXPECT_EQ(RC_BUSY, cut.put_data(partial.data(), static_cast<int>(partial.size())));
  EXPECT_EQ(RC_DATA_FORMAT, cut.finish());
  CHttpParse half;
  EXPECT_EQ(RC_BUSY, half.put_data("GET / HT", 8));
  EXPECT_EQ(RC_DATA_FORMAT, half.finish());
}

// The first block feeds a five-byte body one byte at a time, and the log must say "not full
// package" only once over those waits, not on every feed. The second logs a bad header, which must
// show its query only as "?..." with CR and LF escaped, and never the query's value.
TEST_F(HttpParse, DiagnosticsAreShortAndKeepQueriesOut) {
  {
    CHttpParse parser;
    const std::string in = "PUT / HTTP/1.1\r\nContent-Length: 5\r\n\r\n";
    EXPECT_EQ(RC_BUSY, parser.put_data(in.data(), static_cast<int>(in.size())));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(RC_BUSY, parser.put_data("x", 1));
    EXPECT_EQ(0, parser.put_data("y", 1));
    delete parser.get_packet();
  }
  {
    CHttpParse parser;
    const std::string in = "GET /live/a.flv?token=s3cr3t HTTP/1.1\r\nBad\r\n\r\n";
    EXPECT_EQ(RC_DATA_FORMAT, parser.put_data(in.data(), static_cast<int>(in.size())));
  }
  // Reading ends the fixture's capture, so a new one is started for TearDown to end.
  const std::string log = testing::internal::GetCapturedStderr();
  testing::internal::CaptureStderr();
  size_t count = 0;
  for (size_t at = log.find("not full package"); at != std::string::npos;
       at = log.find("not full package", at + 1))
    ++count;
  EXPECT_EQ(1u, count) << log;
  EXPECT_NE(std::string::npos, log.find("CHttpParse::put_data(")) << log;
  EXPECT_NE(std::string::npos,
            log.find("--- bad http header(GET /live/a.flv?... HTTP/1.1\\x0D\\x0A"))
      << log;
  EXPECT_EQ(std::string::npos, log.find("s3cr3t")) << log;
  // Every logged line, counted from one newline to the next, must stay under 300 characters.
  for (size_t at = 0; (at = log.find('\n', at)) != std::string::npos; ++at) {
    const size_t next = log.find('\n', at + 1);
    if (next != std::string::npos) {
      EXPECT_LT(next - at, 300u);
    }
  }
}

// Random bytes and cut or bit-flipped real requests, fed in random pieces: the parser must end in
// one of its results, never crash, and never hand out a message after failing.
TEST_F(HttpParse, RandomInputFailsCleanly) {
  // Real messages of each kind: a plain request, a length body, a chunked body with an extension
  // and a trailer, and a response with a body.
  const std::vector<std::string> seeds = {
      "GET /live/a.flv HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUser-Agent: curl/7.88.1\r\nAccept: "
      "*/*\r\n\r\n",
      "POST /live/s.wms HTTP/1.1\r\nContent-Length: 4\r\n\r\nabcd",
      "PUT /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;e\r\nabc\r\n0\r\nT: 1\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
  };
  // A fixed seed makes each run draw the same 3000 inputs.
  std::mt19937 rng(77);
  for (int iter = 0; iter < 3000; ++iter) {
    std::string s;
    // Every third input is up to 199 random bytes, three in four taken from an alphabet of HTTP
    // pieces and the rest any byte.
    if (iter % 3 == 0) {
      s.resize(rng() % 200);
      // The draw below uses sizeof minus one so the terminating NUL is never picked from the
      // alphabet.
      const char alphabet[] =
          "GET /HTP1.\r\n:0123456789abcdef;Content-Length Transfer-Encoding chunked";
      for (char& c : s)
        c = rng() % 4 ? alphabet[rng() % (sizeof(alphabet) - 1)] : static_cast<char>(rng());
    } else {
      // The others join two seeds, flip up to three single bits, and cut the result to a random
      // length, which may be zero.
      s = seeds[rng() % seeds.size()] + seeds[rng() % seeds.size()];
      for (int flips = rng() % 4; flips > 0; --flips)
        s[rng() % s.size()] ^= static_cast<char>(1 << (rng() % 8));
      s.resize(rng() % (s.size() + 1));
    }
    CHttpParse parser;
    size_t at = 0;
    int rc = RC_BUSY;
    while (at < s.size()) {
      // Pieces of 1 to 16 bytes, so heads and chunk lines are often cut mid-token.
      const size_t n = std::min<size_t>(s.size() - at, 1 + rng() % 16);
      rc = parser.put_data(s.data() + at, static_cast<int>(n));
      at += n;
      while (rc == 0) {
        CHttpPackage* p = parser.get_packet();
        ASSERT_NE(nullptr, p);
        delete p;
        rc = parser.put_data(nullptr, 0);
      }
      // Between feeds the parser may only be waiting or failed.
      ASSERT_TRUE(rc == RC_BUSY || rc == RC_DATA_FORMAT) << rc;
      if (rc == RC_DATA_FORMAT) {
        // A failed parser must not hand out a message it had half built.
        EXPECT_EQ(nullptr, parser.get_packet());
        break;
      }
    }
    // finish is called whatever happened. It may give 0 with a last message (a response read until
    // close), RC_BUSY when nothing is pending, or RC_DATA_FORMAT.
    const int end = parser.finish();
    ASSERT_TRUE(end == 0 || end == RC_BUSY || end == RC_DATA_FORMAT);
    if (end == 0) delete parser.get_packet();
  }
}

}  // namespace
