// The body-framing rule both text protocols share: which header frames the body, what is refused
// and the status each refusal tells the client.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "protocol_text/body_framing.h"

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The body cap handed to every BodyFraming below: a Content-Length of 100 is taken, 101 is refused
// with kTooLarge and status 413.
constexpr size_t kMaxBody = 100;

// Each case feeds its headers in order to a fresh BodyFraming, then asks finish whether the set
// frames a body, and checks the fault, the status and, when accepted, the kind and length.
TEST(BodyFraming, HeadersGiveKindLengthOrStatus) {
  using Kind = BodyFraming::Kind;
  // One header set and what it must give; status is 0 when nothing is refused, 400 for malformed
  // framing and 413 for a length over the cap.
  struct Case {
    const char* name;
    Headers headers;
    bool request;
    Kind kind;
    size_t length;
    FramingFault fault;
    int status;
  };
  // The request flag matters only where both headers appear: a response with Content-Length and
  // chunked is taken as chunked, while a request with both is refused with kBoth.
  const Case cases[] = {
      {"none", {{"CSeq", "1"}}, true, Kind::kNone, 0, FramingFault::kNone, 0},
      {"length", {{"Content-Length", "12"}}, true, Kind::kLength, 12, FramingFault::kNone, 0},
      {"blanks around the value", {{"Content-Length", " 7\t "}}, true, Kind::kLength, 7,
       FramingFault::kNone, 0},
      {"blanks around chunked", {{"Transfer-Encoding", "chunked  "}}, true, Kind::kChunked, 0,
       FramingFault::kNone, 0},
      {"names in any case", {{"cONTENT-lENGTH", "5"}}, true, Kind::kLength, 5, FramingFault::kNone,
       0},
      {"length at the cap", {{"Content-Length", "100"}}, true, Kind::kLength, 100,
       FramingFault::kNone, 0},
      {"two equal lengths", {{"Content-Length", "3"}, {"content-length", "3"}}, true, Kind::kLength,
       3, FramingFault::kNone, 0},
      {"chunked", {{"Transfer-Encoding", "chunked"}}, true, Kind::kChunked, 0, FramingFault::kNone,
       0},
      {"chunked in another case", {{"transfer-encoding", "Chunked"}}, true, Kind::kChunked, 0,
       FramingFault::kNone, 0},
      {"a response's chunked wins",
       {{"Content-Length", "3"}, {"Transfer-Encoding", "chunked"}},
       false, Kind::kChunked, 0, FramingFault::kNone, 0},
      {"a request with both",
       {{"Transfer-Encoding", "chunked"}, {"Content-Length", "3"}},
       true, Kind::kNone, 0, FramingFault::kBoth, 400},
      {"another coding", {{"Transfer-Encoding", "gzip"}}, true, Kind::kNone, 0,
       FramingFault::kTransferEncoding, 400},
      {"a coding list", {{"Transfer-Encoding", "gzip, chunked"}}, true, Kind::kNone, 0,
       FramingFault::kTransferEncoding, 400},
      {"chunked twice", {{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}}, true,
       Kind::kNone, 0, FramingFault::kTransferEncoding, 400},
      {"letters after digits", {{"Content-Length", "10abc"}}, true, Kind::kNone, 0,
       FramingFault::kContentLength, 400},
      {"negative", {{"Content-Length", "-5"}}, true, Kind::kNone, 0, FramingFault::kContentLength,
       400},
      {"signed", {{"Content-Length", "+5"}}, true, Kind::kNone, 0, FramingFault::kContentLength,
       400},
      {"empty", {{"Content-Length", ""}}, true, Kind::kNone, 0, FramingFault::kContentLength, 400},
      {"blank inside", {{"Content-Length", "1 2"}}, true, Kind::kNone, 0,
       FramingFault::kContentLength, 400},
      {"digits past any limit", {{"Content-Length", "99999999999999999999"}}, true, Kind::kNone, 0,
       FramingFault::kContentLength, 400},
      {"two lengths that disagree", {{"Content-Length", "3"}, {"Content-Length", "4"}}, true,
       Kind::kNone, 0, FramingFault::kContentLength, 400},
      {"over the cap", {{"Content-Length", "101"}}, true, Kind::kNone, 0, FramingFault::kTooLarge,
       413},
  };
  for (const auto& c : cases) {
    // A new object per case, because take keeps state across headers, which lets two equal lengths
    // pass and two different ones be refused.
    BodyFraming f(kMaxBody);
    for (const auto& h : c.headers)
      if (!f.take(h.first, h.second)) break;
    const bool ok = f.finish(c.request);
    EXPECT_EQ(ok, c.fault == FramingFault::kNone) << c.name;
    EXPECT_EQ(f.fault(), c.fault) << c.name;
    EXPECT_EQ(f.status(), c.status) << c.name;
    // The table's kind and length are compared only for accepted sets; refused rows list kNone and
    // 0 without those being checked.
    if (!ok) continue;
    EXPECT_EQ(f.kind(), c.kind) << c.name;
    EXPECT_EQ(f.length(), c.length) << c.name;
  }
}

// Each chunked-decoder error has its own status: 413 when the body or framing passes its limit,
// 431 when the trailer does, 400 for every other broken framing.
TEST(BodyFraming, ChunkedFailuresGiveTheirStatus) {
  const std::pair<ChunkedError, int> cases[] = {
      {ChunkedError::kEmptySizeLine, 400},   {ChunkedError::kBadSizeLine, 400},
      {ChunkedError::kSizeLineTooLong, 400}, {ChunkedError::kBadLineEnd, 400},
      {ChunkedError::kBodyTooLarge, 413},    {ChunkedError::kFramingTooLarge, 413},
      {ChunkedError::kNoDataEnd, 400},       {ChunkedError::kBadTrailer, 400},
      {ChunkedError::kTrailerTooLarge, 431},
  };
  // The scoped enum is streamed as an int so that a failure names the error that gave the wrong
  // status.
  for (const auto& c : cases)
    EXPECT_EQ(chunked_failure_status(c.first), c.second) << static_cast<int>(c.first);
}

}  // namespace
