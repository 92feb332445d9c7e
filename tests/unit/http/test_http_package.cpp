// One HTTP message: the exact heads the response builders write, the request line and header
// reader, query decoding, the outbound request writer, and the refusal of line breaks in heads.
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "http/http_package.h"
#include "runtime/result_code.h"

namespace {

// Splits a head into its CRLF-ended lines, so the blank line that closes a head shows up as a
// final empty string: "A: b\r\n\r\n" gives {"A: b", ""}, and start ends at 8, the head's size.
std::vector<std::string> head_lines(const std::string& head) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    const size_t eol = head.find("\r\n", start);
    if (eol == std::string::npos) break;
    lines.push_back(head.substr(start, eol - start));
    start = eol + 2;
  }
  // Bytes after the last CRLF are never pushed, so they leave start short of the size and fail
  // this check.
  EXPECT_EQ(head.size(), start) << "a head ends with CRLF";
  return lines;
}

// The head of a builder's response with the Date line checked and replaced by "Date: *".
std::vector<std::string> response_lines(const CHttpResponse& r) {
  // The Date line changes with the clock, so it is checked against the fixed weekday, day, month,
  // year, time and GMT shape and then replaced; that lets the rest of the head be compared line
  // for line.
  std::vector<std::string> lines = head_lines(r.get_header());
  // As a function-local static, the pattern is built on the first call only.
  static const std::regex kDate(
      "Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d "
      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
      "\\d{4} \\d\\d:\\d\\d:\\d\\d GMT");
  for (std::string& l : lines)
    if (l.compare(0, 5, "Date:") == 0) {
      EXPECT_TRUE(std::regex_match(l, kDate)) << l;
      l = "Date: *";
    }
  return lines;
}

// The CORS block the builders write when an origin is passed; with an empty origin the cases
// expect only "Access-Control-Allow-Origin: *" in its place.
const std::vector<std::string> kCorsWithOrigin = {
    "Access-Control-Allow-Origin: https://player.example",
    "Access-Control-Allow-Credentials: true",
    "Access-Control-Allow-Methods: GET, POST, HEAD, PUT, DELETE",
    "Access-Control-Allow-Headers: "
    "Cache-Control,X-Proxy-Authorization,X-Requested-With,Content-Type",
};

// Takes its first vector by value and appends to that copy, so the constant block above is never
// changed; the cases use it to add the CORS lines and the "" that stands for the closing blank
// line.
std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Each case builds on a fresh response carrying the case's version and compares the whole head in
// order. The cases show that "chunked" as the type gives a Transfer-Encoding line, an octet-stream
// type and no length; that the failure builder adds Connection: close and a zero length; that the
// protocol line appears only when one is given; and that an unrecognised version such as "garbage
// version" is written as HTTP/1.1.
TEST(HttpResponse, BuildersWriteExactHeadsInOrder) {
  struct Case {
    const char* name;
    std::string version;
    std::function<int(CHttpResponse&)> build;
    std::vector<std::string> lines;
  };
  const std::string origin = "https://player.example";
  const std::vector<Case> cases = {
      {"chunked",
       "HTTP/1.1",
       [](CHttpResponse& r) { return r.init_ok("chunked", "", ""); },
       {"HTTP/1.1 200 OK", "Date: *", "Server: morvalentix", "Transfer-Encoding: chunked",
        "Content-Type: application/octet-stream", "Access-Control-Allow-Origin: *", ""}},
      {"ok with origin", "HTTP/1.0",
       [&](CHttpResponse& r) { return r.init_ok("video/mp2t", "1234", origin); },
       join({"HTTP/1.0 200 OK", "Date: *", "Server: morvalentix", "Content-Type: video/mp2t",
             "Content-Length: 1234"},
            join(kCorsWithOrigin, {""}))},
      {"failed", "HTTP/1.1",
       [&](CHttpResponse& r) { return r.init_failed("404", "Not Found", origin); },
       join({"HTTP/1.1 404 Not Found", "Date: *", "Server: morvalentix", "Connection: close",
             "Content-Length: 0"},
            join(kCorsWithOrigin, {""}))},
      {"forbidden",
       "HTTP/1.1",
       [](CHttpResponse& r) { return r.init_failed("401", "Access Forbidden", ""); },
       {"HTTP/1.1 401 Access Forbidden", "Date: *", "Server: morvalentix", "Connection: close",
        "Content-Length: 0", "Access-Control-Allow-Origin: *", ""}},
      {"websocket",
       "HTTP/1.1",
       [](CHttpResponse& r) { return r.init_websocket("s3pPLMBiTxaQ9kK0+xOo=", "", ""); },
       {"HTTP/1.1 101 Switching Protocols", "Date: *", "Server: morvalentix", "Connection: Upgrade",
        "Upgrade: websocket",
        "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kK0+xOo=", "Access-Control-Allow-Origin: *", ""}},
      {"websocket protocol", "HTTP/1.1",
       [&](CHttpResponse& r) { return r.init_websocket("k=", "flv", origin); },
       join({"HTTP/1.1 101 Switching Protocols", "Date: *", "Server: morvalentix",
             "Connection: Upgrade", "Upgrade: websocket",
             "Sec-WebSocket-Accept: k=", "Sec-WebSocket-Protocol: flv"},
            join(kCorsWithOrigin, {""}))},
      {"odd version",
       "garbage version",
       [](CHttpResponse& r) { return r.init_ok("t", "0", ""); },
       {"HTTP/1.1 200 OK", "Date: *", "Server: morvalentix", "Content-Type: t", "Content-Length: 0",
        "Access-Control-Allow-Origin: *", ""}},
  };
  for (const Case& c : cases) {
    CHttpResponse r(c.version);
    // A builder returns 0 on success; every case here must build, so a nonzero result stops the
    // test at that case.
    ASSERT_EQ(0, c.build(r)) << c.name;
    EXPECT_EQ(c.lines, response_lines(r)) << c.name;
    // Builders produce responses, so the package never reports itself as a request.
    EXPECT_FALSE(r.is_request());
  }
}

// Every string argument of every builder is tried with each bad value. Each refusal must return
// RC_DATA_FORMAT and leave the header list empty, so a refused call writes no partial head.
TEST(HttpResponse, LineBreaksInAnyBuilderArgumentAreRefused) {
  // The NUL case is built with an explicit length of 3, since the literal alone would end the
  // string at the NUL and leave just "a".
  const std::vector<std::string> bad = {"a\r\nSet-Cookie: x=1", "a\nX: y", "a\rb",
                                        std::string("a\0b", 3)};
  for (const std::string& b : bad) {
    std::vector<std::function<int(CHttpResponse&)>> builders = {
        [&](CHttpResponse& r) { return r.init_ok("text/plain", "0", b); },
        [&](CHttpResponse& r) { return r.init_ok(b, "0", ""); },
        [&](CHttpResponse& r) { return r.init_ok("text/plain", b, ""); },
        [&](CHttpResponse& r) { return r.init_failed("404", b, ""); },
        [&](CHttpResponse& r) { return r.init_failed("404", "Not Found", b); },
        [&](CHttpResponse& r) { return r.init_websocket(b, "", ""); },
        [&](CHttpResponse& r) { return r.init_websocket("k", b, ""); },
        [&](CHttpResponse& r) { return r.init_websocket("k", "", b); },
    };
    for (size_t i = 0; i < builders.size(); ++i) {
      CHttpResponse r("HTTP/1.1");
      EXPECT_EQ(RC_DATA_FORMAT, builders[i](r)) << i;
      EXPECT_TRUE(r.get_headers().empty()) << i;
    }
  }
  // The plain setters follow the same rule and add token checks: a header name with a blank or of
  // zero length, a method holding a blank and a status code holding text are refused, while an
  // empty value and a reason phrase with blanks are accepted.
  CHttpPackage p;
  EXPECT_EQ(RC_DATA_FORMAT, p.set_unknown("X", "a\r\nb"));
  EXPECT_EQ(RC_DATA_FORMAT, p.set_unknown("X\r\nY", "a"));
  EXPECT_EQ(RC_DATA_FORMAT, p.set_unknown("X Y", "a"));
  EXPECT_EQ(RC_DATA_FORMAT, p.set_unknown("", "a"));
  EXPECT_EQ(RC_DATA_FORMAT, p.set_method("GET /x"));
  EXPECT_EQ(RC_DATA_FORMAT, p.set_version("HTTP/1.1\r\n"));
  EXPECT_EQ(RC_DATA_FORMAT, p.set_statusCode("200 OK"));
  EXPECT_EQ(RC_DATA_FORMAT, p.set_statusDes("OK\nX: y"));
  // None of the refused calls above may have stored a header.
  EXPECT_TRUE(p.get_headers().empty());
  EXPECT_EQ(0, p.set_unknown("X-Ok", ""));
  EXPECT_EQ(0, p.set_statusDes("Not Found"));
}

// get_url(true) gives the decoded path and query for display, while get_target keeps the bytes as
// they were set; the written head uses the encoded form and keeps headers in the order they were
// set.
TEST(HttpRequest, WriterEncodesTheTargetItWasGiven) {
  CHttpRequest req;
  req.set_packType(true);
  ASSERT_EQ(0, req.set_method("PUT"));
  req.set_url("/a?b=c%20d");
  ASSERT_EQ(0, req.set_version("HTTP/1.0"));
  ASSERT_EQ(0, req.set_unknown("Host", "10.0.0.1"));
  ASSERT_EQ(0, req.set_unknown("Connection", "close"));
  EXPECT_EQ("/a?b=c d", req.get_url(true));  // decoded form for display
  EXPECT_EQ("/a?b=c%20d", req.get_target());
  // A decoded blank would split the request line: it goes out encoded again.
  EXPECT_EQ("PUT /a?b=c%20d HTTP/1.0\r\nHost: 10.0.0.1\r\nConnection: close\r\n\r\n",
            req.get_header());

  // Decoded line ends, '&' and '=' cannot end the line, add a header or a parameter.
  CHttpRequest inj;
  // The expected line shows the path's ':' re-encoded as %3A as well, while the '?' and '&' that
  // separate the parts are written unencoded.
  inj.set_method("GET");
  inj.set_version("HTTP/1.1");
  inj.set_url("/live/a%20b%0D%0AX:%20y?k%26%3D=v%0D%0A&type=rtmp");
  EXPECT_EQ("GET /live/a%20b%0D%0AX%3A%20y?k%26%3D=v%0D%0A&type=rtmp HTTP/1.1\r\n\r\n",
            inj.get_header());
}

TEST(HttpRequest, TargetIsSplitBeforeDecodingAndDecodedOnce) {
  struct Case {
    std::string target, path;
    std::vector<std::pair<std::string, std::string>> params;
  };
  // Beyond the commented cases: a parameter without '=' gets an empty value, an empty name is kept
  // while the empty piece between "&&" is dropped, a value is cut at its first '=' only ("a=b=c"
  // gives a and "b=c"), a lone '?' gives no parameters, and percent-encoded UTF-8 bytes are
  // decoded in both path and value.
  const std::vector<Case> cases = {
      {"/live/a.flv?x=1&y=%41", "/live/a.flv", {{"x", "1"}, {"y", "A"}}},
      {"/live/a.flv", "/live/a.flv", {}},
      {"/a%3Fb?c=d", "/a?b", {{"c", "d"}}},                    // an encoded '?' stays in the path
      {"/p?a=1%262&b=%3D", "/p", {{"a", "1&2"}, {"b", "="}}},  // encoded '&' and '=' stay in values
      {"/p?a=%2541", "/p", {{"a", "%41"}}},                    // decoded once, not twice
      {"/p?a=1&b&c=3&d=4", "/p", {{"a", "1"}, {"b", ""}, {"c", "3"}, {"d", "4"}}},
      {"/p?=x&&a=", "/p", {{"", "x"}, {"a", ""}}},
      {"/p?a=b=c", "/p", {{"a", "b=c"}}},
      {"/p?", "/p", {}},
      {"/%E4%B8%AD?n=%E4%B8%AD", "/\xE4\xB8\xAD", {{"n", "\xE4\xB8\xAD"}}},
  };
  for (const Case& c : cases) {
    CHttpPackage p;
    p.set_url(c.target);
    EXPECT_EQ(c.path, p.get_url(false)) << c.target;
    std::vector<std::pair<std::string, std::string>> got;
    // get_params is read in order, so the expected lists also fix the order in which parameters
    // were found.
    for (const _tagHeadValue& v : p.get_params()) got.emplace_back(v.name, v.value);
    EXPECT_EQ(c.params, got) << c.target;
  }
  // With a repeated name, get_param returns the first value, and the name must match case exactly.
  // has_param takes a "name=value" pair, matches both halves without regard to case, and does not
  // match a bare name. get_url(true) still shows the full query, repeats included.
  CHttpPackage p;
  p.set_url("/api/x?cmd=Query&token=AbC&cmd=second");
  EXPECT_EQ("Query", p.get_param("cmd"));
  EXPECT_EQ("", p.get_param("CMD"));
  EXPECT_EQ("", p.get_param("missing"));
  EXPECT_TRUE(p.has_param("cmd=query"));
  EXPECT_TRUE(p.has_param("TOKEN=abc"));
  EXPECT_FALSE(p.has_param("token"));
  EXPECT_EQ("/api/x?cmd=Query&token=AbC&cmd=second", p.get_url(true));
}

// Failing parses log to stderr; the capture started here is read back at the end to check that
// each failing step left its line.
TEST(HttpHeader, FirstLineAndHeaders) {
  testing::internal::CaptureStderr();
  struct Case {
    std::string block;
    bool request;
    std::string method, path, version, code, reason;
  };
  // A reason phrase may hold blanks and may be empty after the code's blank, as in "204 "; the bad
  // list below refuses a code with no blank after it.
  const std::vector<Case> good = {
      {"GET /live/a.flv?x=1 HTTP/1.1\r\nHost: h\r\n\r\n", true, "GET", "/live/a.flv", "HTTP/1.1",
       "", ""},
      {"HEAD / HTTP/1.0\r\n\r\n", true, "HEAD", "/", "HTTP/1.0", "", ""},
      {"HTTP/1.1 200 OK\r\n\r\n", false, "", "", "HTTP/1.1", "200", "OK"},
      {"HTTP/1.0 404 Not Found Here\r\nA: b\r\n\r\n", false, "", "", "HTTP/1.0", "404",
       "Not Found Here"},
      {"HTTP/1.1 204 \r\n\r\n", false, "", "", "HTTP/1.1", "204", ""},
      // A bare LF ends a line wherever it stands, as CRLF does.
      {"GET /x HTTP/1.1\nA: b\r\nB: c\n\n", true, "GET", "/x", "HTTP/1.1", "", ""},
  };
  for (const Case& c : good) {
    CHttpPackage p;
    ASSERT_TRUE(p.parse_hdr(c.block)) << c.block;
    EXPECT_EQ(c.request, p.is_request()) << c.block;
    EXPECT_EQ(c.method, p.get_method()) << c.block;
    EXPECT_EQ(c.path, p.get_url(false)) << c.block;
    EXPECT_EQ(c.version, p.get_version()) << c.block;
    EXPECT_EQ(c.code, p.get_statusCode()) << c.block;
    EXPECT_EQ(c.reason, p.get_statusDes()) << c.block;
  }
  // Besides the commented cases, all of these are refused: a version other than HTTP/1.0 and
  // HTTP/1.1, a fourth token, a non-token character in the method, a control byte in the target, a
  // blank before a header's colon, a continuation line starting with a blank, a bare CR or a NUL
  // inside a value, and a block with no closing blank line.
  const std::vector<std::string> bad = {
      "HTTP/1.1 200\r\n\r\n",  // no blank after the code
      "HTTP/1.1\r\n\r\n",
      "GET /\r\n\r\n",  // no version: no "HTTP" at all
      "GET / HTTP/2.0\r\n\r\n",
      "GET / HTTP/1.1 x\r\n\r\n",
      "GET  / HTTP/1.1\r\n\r\n",  // empty target
      "G(T / HTTP/1.1\r\n\r\n",
      "GET /a\x01 HTTP/1.1\r\n\r\n",
      "GET /HTTP\r\n\r\n",
      "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
      "\r\nGET / HTTP/1.1\r\n\r\n",  // the stream parser skips such lines, not this reader
      "GET / HTTP/1.1\r\nNoColon\r\n\r\n",
      "GET / HTTP/1.1\r\nHost : h\r\n\r\n",
      "GET / HTTP/1.1\r\nA: b\r\n folded\r\n\r\n",
      "GET / HTTP/1.1\r\nA: b\rc\r\n\r\n",
      std::string("GET / HTTP/1.1\r\nA: b") + '\0' + "c\r\n\r\n",
      "GET / HTTP/1.1",
  };
  for (const std::string& b : bad) {
    CHttpPackage p;
    EXPECT_FALSE(p.parse_hdr(b)) << b;
  }
  // A bare LF inside what looks like a value is a line end: the header after it is a header of
  // its own, never a part of the value (so no value ever holds a line break).
  CHttpPackage lf;
  ASSERT_TRUE(lf.parse_hdr("GET / HTTP/1.1\r\nA: b\nInjected: x\r\n\r\n"));
  EXPECT_EQ("b", lf.get_value("A"));
  EXPECT_EQ("x", lf.get_value("Injected"));
  // Each line checked here is the prefix that one failing stage writes, so the bad list must keep
  // at least one input that fails at each stage.
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, err.find("CHttpPackage::parse_hdr("));
  EXPECT_NE(std::string::npos, err.find("--- parse first line has failed("));
  EXPECT_NE(std::string::npos, err.find("--- parse head has failed("));
  EXPECT_NE(std::string::npos, err.find("--- parse line has failed("));
  EXPECT_NE(std::string::npos, err.find("CHttpPackage::parse_firstLine response status failed("));
  EXPECT_NE(std::string::npos, err.find("CHttpPackage::parse_firstLine request url failed("));
  EXPECT_NE(std::string::npos, err.find("CHttpPackage::parse_firstLine request version failed("));
}

// The block gives a Host with no blank after its colon, two headers whose names differ only in
// case, a value padded with tabs and blanks, and an empty value.
TEST(HttpHeader, ValuesAndLookups) {
  CHttpPackage p;
  ASSERT_TRUE(p.parse_hdr(
      "GET /x HTTP/1.1\r\nHost:h:8080\r\nX-Dup: one\r\nx-dup: two\r\nX-Pad: \t v w \t\r\n"
      "Empty:\r\nOrigin: https://o.example\r\n\r\n"));
  // Lookup ignores the case of the name.
  EXPECT_EQ("h:8080", p.get_value("host"));
  EXPECT_EQ("h:8080", p.get_value("HOST"));
  // Of two headers that differ only in case, the first one received is returned.
  EXPECT_EQ("one", p.get_value("X-Dup"));
  EXPECT_EQ("v w", p.get_value("x-pad"));  // surrounding blanks are not part of a value
  // An empty value and a missing header both read as "", so get_value alone cannot tell them
  // apart.
  EXPECT_EQ("", p.get_value("Empty"));
  EXPECT_EQ("", p.get_value("Missing"));
  // Duplicates are all kept: six lines in, six entries out.
  ASSERT_EQ(6u, p.get_headers().size());
  EXPECT_EQ("x-dup", std::next(p.get_headers().begin(), 2)->name);  // names kept as received
  EXPECT_TRUE(p.is_get());
  EXPECT_FALSE(p.is_head());
  EXPECT_TRUE(p.is_method("GET"));
  // Methods, unlike header names, are compared with case.
  EXPECT_FALSE(p.is_method("get"));
}

// Upgrade must hold websocket in any case, and Connection must hold the upgrade token as a whole
// item of a comma list. That list may be split across several Connection headers. Either header
// alone, another protocol, or a longer word such as Upgraded does not count.
TEST(HttpHeader, UpgradeAndConnectionTokens) {
  struct Case {
    std::string headers;
    bool websocket;
  };
  const std::vector<Case> cases = {
      {"Upgrade: websocket\r\nConnection: Upgrade\r\n", true},
      {"Upgrade: WebSocket\r\nConnection: upgrade\r\n", true},
      {"Upgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n", true},  // Firefox
      {"Connection: keep-alive\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n", true},
      {"Upgrade: websocket\r\n", false},
      {"Connection: Upgrade\r\n", false},
      {"Upgrade: h2c\r\nConnection: Upgrade\r\n", false},
      {"Upgrade: websocket\r\nConnection: Upgraded\r\n", false},
  };
  for (const Case& c : cases) {
    CHttpPackage p;
    ASSERT_TRUE(p.parse_hdr("GET /live/s HTTP/1.1\r\n" + c.headers + "\r\n"));
    EXPECT_EQ(c.websocket, p.is_websocket()) << c.headers;
  }
}

// HTTP/1.1 keeps the connection unless a close token is listed, and HTTP/1.0 closes it unless
// keep-alive is listed. A close token wins when both are listed, as in "Keep-Alive, Close".
TEST(HttpHeader, KeepAliveFollowsVersionAndConnection) {
  struct Case {
    std::string version, connection;
    bool keep;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1", "", true},
      {"HTTP/1.1", "close", false},
      {"HTTP/1.1", "Keep-Alive, Close", false},
      {"HTTP/1.1", "keep-alive", true},
      {"HTTP/1.0", "", false},
      {"HTTP/1.0", "keep-alive", true},
      {"HTTP/1.0", "Keep-Alive", true},
      {"HTTP/1.0", "close", false},
  };
  for (const Case& c : cases) {
    CHttpPackage p;
    std::string block = "GET / " + c.version + "\r\n";
    // A case with no Connection value sends no Connection header at all, rather than an empty one.
    if (!c.connection.empty()) block += "Connection: " + c.connection + "\r\n";
    ASSERT_TRUE(p.parse_hdr(block + "\r\n"));
    EXPECT_EQ(c.keep, p.keep_alive()) << c.version << " " << c.connection;
    EXPECT_EQ(c.version == "HTTP/1.0", p.is_http10());
  }
}

// Parsing and then writing gives back the same bytes, query and header order included; set_chunk
// appends, so "ab" then "c" gives "abc".
TEST(HttpHeader, RoundTripThroughTheWriter) {
  CHttpPackage p;
  const std::string block = "POST /live/s.wms?a=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\n";
  ASSERT_TRUE(p.parse_hdr(block));
  EXPECT_EQ(block, p.get_header());
  EXPECT_TRUE(p.is_post());
  p.set_chunk("ab");
  p.set_chunk("c");
  EXPECT_EQ("abc", p.get_content());
}

}  // namespace
