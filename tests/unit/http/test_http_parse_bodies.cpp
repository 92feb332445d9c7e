// A server parser that drops request bodies: the request still comes out whole and in order, with
// its limits and framing checked, but no byte of a body is held while it arrives, so a client
// that declares a body and holds its last byte costs nothing. Responses keep their bodies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/http_parse.h"
#include "runtime/result_code.h"

// A named namespace: the test files of a folder are compiled together.
namespace parse_bodies_test {

struct BodyCase {
  const char* what;
  std::string input;
  std::vector<std::string> targets;  // the requests that come out, in order
  std::string held_body;             // what the last message's body holds
  int rc;                            // after the last byte
  int status;
};

const std::string kPost = "POST /live/x.wms HTTP/1.1\r\nHost: h\r\n";

TEST(HttpParseBodies, RequestBodiesAreCountedOffNotHeld) {
  const std::vector<BodyCase> cases = {
      {"a length body, then a pipelined request",
       kPost + "Content-Length: 5\r\n\r\nhelloGET /b HTTP/1.1\r\n\r\n",
       {"/live/x.wms", "/b"},
       "",
       RC_BUSY,
       0},
      {"a chunked body, then a pipelined request",
       kPost + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;x=1\r\nde\r\n0\r\nT: v\r\n\r\n"
               "GET /c HTTP/1.1\r\n\r\n",
       {"/live/x.wms", "/c"},
       "",
       RC_BUSY,
       0},
      {"a body at the limit",
       kPost + "Content-Length: 65536\r\n\r\n" + std::string(65536, 'b'),
       {"/live/x.wms"},
       "",
       RC_BUSY,
       0},
      {"over the limit is still refused",
       kPost + "Content-Length: 65537\r\n\r\n",
       {},
       "",
       RC_DATA_FORMAT,
       413},
      {"a chunk without its CRLF is still refused",
       kPost + "Transfer-Encoding: chunked\r\n\r\n3\r\nabcXY",
       {},
       "",
       RC_DATA_FORMAT,
       400},
      {"a response keeps its body",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc",
       {"200"},
       "abc",
       RC_BUSY,
       0},
  };
  for (const BodyCase& c : cases) {
    for (size_t piece : {c.input.size(), size_t(1), size_t(7), size_t(4096)}) {
      SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(piece));
      CHttpParse parser;
      parser.drop_request_bodies();
      std::vector<std::string> targets;
      std::string body;
      int rc = RC_BUSY;
      for (size_t at = 0; at < c.input.size() && (rc == RC_BUSY || rc == 0); at += piece) {
        const size_t n = std::min(piece, c.input.size() - at);
        rc = parser.put_data(c.input.data() + at, static_cast<int>(n));
        while (rc == 0) {
          CHttpPackage* p = parser.get_packet();
          targets.push_back(p->is_request() ? p->get_url(true) : p->get_statusCode());
          body = p->get_body();
          delete p;
          rc = parser.put_data(nullptr, 0);
        }
        // Inside a body nothing of it is kept.
        EXPECT_LE(parser.get_buffer().size(), 64u + piece);
      }
      EXPECT_EQ(c.targets, targets);
      EXPECT_EQ(c.held_body, body);
      EXPECT_EQ(c.rc, rc);
      EXPECT_EQ(c.status, parser.failure_status());
    }
  }
}

// The flood this guards against: a 64 KiB body sent whole but for its last byte. The parser then
// holds nothing of it; the byte completes the request.
TEST(HttpParseBodies, AHeldLastByteHoldsNothing) {
  CHttpParse parser;
  parser.drop_request_bodies();
  const std::string head = kPost + "Content-Length: 65536\r\n\r\n";
  const std::string body(65535, 'b');
  EXPECT_EQ(RC_BUSY, parser.put_data(head.data(), static_cast<int>(head.size())));
  for (size_t at = 0; at < body.size(); at += 4096)
    EXPECT_EQ(RC_BUSY, parser.put_data(body.data() + at,
                                       static_cast<int>(std::min<size_t>(4096, body.size() - at))));
  EXPECT_TRUE(parser.has_partial());
  EXPECT_EQ(0u, parser.get_buffer().size());
  EXPECT_EQ(0, parser.put_data("b", 1));
  CHttpPackage* p = parser.get_packet();
  ASSERT_NE(nullptr, p);
  EXPECT_EQ("/live/x.wms", p->get_url(true));
  delete p;
  EXPECT_FALSE(parser.has_partial());
}

}  // namespace parse_bodies_test
