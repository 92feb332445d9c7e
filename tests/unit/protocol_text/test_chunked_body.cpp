// The chunked-body decoder both text protocols share: bodies cut at every byte boundary decode
// alike, each limit holds to the byte, and broken framing is refused with its reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "protocol_text/chunked_body.h"

namespace {

// Small limits, so that each boundary is a short input: a body of 16 bytes, size lines of 32,
// 48 framing bytes, 4 chunks, a trailer of 12 bytes.
constexpr ChunkedLimits kSmall{16, 32, 48, 4, 12};
// The same with no trailer allowed.
constexpr ChunkedLimits kNoTrailer{16, 32, 48, 4, 0};

struct Outcome {
  ChunkedDecoder::Step step = ChunkedDecoder::Step::kMore;
  ChunkedError error = ChunkedError::kNone;
  std::string body;  // the data pieces joined
  std::string rest;  // bytes left unconsumed when the body ended
};

// Feeds `input` as a caller does: pieces appended to a buffer, the decoder run over the unread
// front until it wants more, consumed bytes dropped. `cut` 0 gives the input whole; otherwise the
// pieces are `cut` bytes long, the last one shorter.
Outcome decode(const ChunkedLimits& limits, const std::string& input, size_t cut) {
  ChunkedDecoder dec(limits);
  Outcome out;
  std::string buffer;
  size_t fed = 0;
  while (fed < input.size()) {
    const size_t n = cut == 0 ? input.size() : std::min(cut, input.size() - fed);
    buffer.append(input, fed, n);
    fed += n;
    for (;;) {
      size_t used = 0;
      const char* data = nullptr;
      size_t size = 0;
      out.step = dec.next(buffer.data(), buffer.size(), used, data, size);
      EXPECT_LE(used, buffer.size());
      if (out.step == ChunkedDecoder::Step::kData) {
        EXPECT_GT(size, 0u);
        EXPECT_EQ(data + size, buffer.data() + used);  // a piece ends where consumption does
        out.body.append(data, size);
      }
      buffer.erase(0, used);
      if (out.step != ChunkedDecoder::Step::kData) break;
    }
    if (out.step == ChunkedDecoder::Step::kDone || out.step == ChunkedDecoder::Step::kError) break;
  }
  out.error = dec.error();
  if (out.step == ChunkedDecoder::Step::kDone) out.rest = buffer + input.substr(fed);
  return out;
}

// Every way a body can arrive: whole, in pieces of one, two, three and seven bytes, and cut in two
// at each byte boundary.
void expect_every_split(const ChunkedLimits& limits, const std::string& input, const Outcome& want,
                        const std::string& what) {
  SCOPED_TRACE(what);
  for (size_t cut : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{7}}) {
    const Outcome got = decode(limits, input, cut);
    EXPECT_EQ(int(want.step), int(got.step)) << "cut " << cut;
    EXPECT_EQ(int(want.error), int(got.error)) << "cut " << cut;
    if (want.step != ChunkedDecoder::Step::kError) {
      EXPECT_EQ(want.body, got.body) << "cut " << cut;
    }
    EXPECT_EQ(want.rest, got.rest) << "cut " << cut;
  }
  // Cut once at every byte boundary: the second piece may complete a line end, a size or data.
  for (size_t at = 1; at < input.size(); ++at) {
    ChunkedDecoder dec(limits);
    std::string buffer = input.substr(0, at);
    std::string body;
    ChunkedDecoder::Step step = ChunkedDecoder::Step::kMore;
    for (int piece = 0; piece < 2; ++piece) {
      if (piece == 1) buffer += input.substr(at);
      for (;;) {
        size_t used = 0;
        const char* data = nullptr;
        size_t size = 0;
        step = dec.next(buffer.data(), buffer.size(), used, data, size);
        if (step == ChunkedDecoder::Step::kData) body.append(data, size);
        buffer.erase(0, used);
        if (step != ChunkedDecoder::Step::kData) break;
      }
      if (step == ChunkedDecoder::Step::kDone || step == ChunkedDecoder::Step::kError) {
        if (piece == 0) buffer += input.substr(at);  // what was never given is left too
        break;
      }
    }
    EXPECT_EQ(int(want.step), int(step)) << "cut at " << at;
    EXPECT_EQ(int(want.error), int(dec.error())) << "cut at " << at;
    if (want.step == ChunkedDecoder::Step::kDone) {
      EXPECT_EQ(want.body, body) << "cut at " << at;
      EXPECT_EQ(want.rest, buffer) << "cut at " << at;
    }
  }
}

Outcome done(const std::string& body, const std::string& rest = "") {
  return {ChunkedDecoder::Step::kDone, ChunkedError::kNone, body, rest};
}
Outcome refused(ChunkedError e) { return {ChunkedDecoder::Step::kError, e, "", ""}; }
Outcome waits(const std::string& body) {
  return {ChunkedDecoder::Step::kMore, ChunkedError::kNone, body, ""};
}

// A body under its limits and what decoding it at every split gives.
struct SplitCase {
  const char* what;
  ChunkedLimits limits;
  std::string input;
  Outcome want;
};

TEST(ChunkedBody, WellFormedBodiesDecodeAtEverySplit) {
  const SplitCase cases[] = {
      {"one chunk", kSmall, "3\r\nabc\r\n0\r\n\r\n", done("abc")},
      {"lower-case hex", kSmall, "a\r\n0123456789\r\n0\r\n\r\n", done("0123456789")},
      {"upper-case hex, two chunks up to the body limit", kSmall,
       "A\r\n0123456789\r\n6\r\nabcdef\r\n0\r\n\r\n", done("0123456789abcdef")},
      {"line ends inside data are data", kSmall, "4\r\n\r\n\r\n\r\n0\r\n\r\n", done("\r\n\r\n")},
      {"empty body", kSmall, "0\r\n\r\n", done("")},
      {"leading zeros", kSmall, "0000000000000000000003\r\nabc\r\n0\r\n\r\n", done("abc")},
      {"extensions and blanks", kSmall, "3 \t;name=\"v\"\r\nabc\r\n0;last\r\n\r\n", done("abc")},
      {"blanks alone after the size", kSmall, "3 \r\nabc\r\n0\r\n\r\n", done("abc")},
      {"a trailer line of one byte is no blank line", kSmall, "0\r\nX\r\n\r\nN", done("", "N")},
      {"a trailer is read past", kSmall, "1\r\nz\r\n0\r\nT: v\r\nU: w\r\n\r\n", done("z")},
      {"what follows is left alone", kSmall, "1\r\nz\r\n0\r\n\r\nGET / HTTP/1.1\r\n",
       done("z", "GET / HTTP/1.1\r\n")},
      {"a data piece before the rest", kSmall, "5\r\nab", waits("ab")},
      {"a size line waits for its end", kSmall, "5;ext", waits("")},
      {"a CR waits for its LF", kSmall, "5\r", waits("")},
      {"the end waits for its blank line", kSmall, "0\r\nT: v\r\n", waits("")},
  };
  for (const SplitCase& c : cases) expect_every_split(c.limits, c.input, c.want, c.what);
}

TEST(ChunkedBody, BrokenFramingIsRefused) {
  using E = ChunkedError;
  struct Case {
    const char* what;
    ChunkedLimits limits;
    std::string input;
    E error;
  } cases[] = {
      {"empty size line", kSmall, "\r\n", E::kEmptySizeLine},
      {"no hex digit", kSmall, "zz\r\n\r\n", E::kBadSizeLine},
      {"a sign", kSmall, "-5\r\nabc", E::kBadSizeLine},
      {"a hex prefix", kSmall, "0x3\r\nabc\r\n0\r\n\r\n", E::kBadSizeLine},
      {"a blank before the size", kSmall, " 3\r\nabc\r\n0\r\n\r\n", E::kBadSizeLine},
      {"junk after the size", kSmall, "3x\r\nabc\r\n0\r\n\r\n", E::kBadSizeLine},
      {"junk after blanks", kSmall, "3 x\r\nabc\r\n0\r\n\r\n", E::kBadSizeLine},
      {"bare LF ends a size line", kSmall, "3\nabc\r\n0\r\n\r\n", E::kBadLineEnd},
      {"bare CR in a size line", kSmall, "3\rabc\r\n0\r\n\r\n", E::kBadLineEnd},
      // A proxy that takes the LF for a line end reads "b\r\n" as the chunk's first bytes.
      {"bare LF in an extension", kSmall, "3;a\nb\r\nabc\r\n0\r\n\r\n", E::kBadLineEnd},
      {"data longer than its size", kSmall, "3\r\nabcX\r\n0\r\n\r\n", E::kNoDataEnd},
      {"data followed by CR alone", kSmall, "3\r\nabc\rX0\r\n\r\n", E::kNoDataEnd},
      {"data followed by LF alone", kSmall, "3\r\nabc\n0\r\n\r\n", E::kNoDataEnd},
      {"bare LF ends a trailer line", kSmall, "0\r\nT: v\n\r\n", E::kBadTrailer},
      {"a trailer where none is taken", kNoTrailer, "0\r\nT: v\r\n\r\n", E::kTrailerTooLarge},
      {"a chunk past the body limit", kSmall, "11\r\n", E::kBodyTooLarge},
      {"chunks past the body limit together", kSmall, "a\r\n0123456789\r\n7\r\n", E::kBodyTooLarge},
      // Refused at the digit that passes the limit: no size of any length wraps around.
      {"a size that would overflow", kSmall, "ffffffffffffffffffffffff\r\n", E::kBodyTooLarge},
      {"a size line past its limit", kSmall, "1;" + std::string(31, 'e') + "\r\n",
       E::kSizeLineTooLong},
      {"a size line without end", kSmall, std::string(40, '1'), E::kSizeLineTooLong},
      {"one chunk too many", kSmall, "1\r\na\r\n1\r\nb\r\n1\r\nc\r\n1\r\nd\r\n0\r\n\r\n",
       E::kFramingTooLarge},
      {"framing past its limit", kSmall,
       "1;" + std::string(28, 'e') + "\r\na\r\n1;" + std::string(10, 'e') + "\r\nb\r\n0\r\n\r\n",
       E::kFramingTooLarge},
      {"a trailer line past its limit", kSmall, "0\r\nT: 12345678\r\n\r\n", E::kTrailerTooLarge},
      {"a trailer past the framing left", kSmall,
       "1;" + std::string(30, 'e') + "\r\na\r\n0\r\nT: 1234\r\n\r\n", E::kTrailerTooLarge},
  };
  for (const Case& c : cases) expect_every_split(c.limits, c.input, refused(c.error), c.what);
}

TEST(ChunkedBody, LimitsHoldToTheByte) {
  const SplitCase cases[] = {
      {"a body of the limit", kSmall, "10\r\n" + std::string(16, 'b') + "\r\n0\r\n\r\n",
       done(std::string(16, 'b'))},
      {"a size line of the limit", kSmall, "1;" + std::string(30, 'e') + "\r\nx\r\n0\r\n\r\n",
       done("x")},
      {"chunks up to the count, the last one included", kSmall,
       "1\r\na\r\n1\r\nb\r\n1\r\nc\r\n0\r\n\r\n", done("abc")},
      // 32 + 2 for the size line, 2 after the data, 3 for the last chunk, 7 for the trailer line
      // and 2 for the blank line: 48.
      {"framing of the limit", kSmall, "1;" + std::string(30, 'e') + "\r\na\r\n0\r\nT: 12\r\n\r\n",
       done("a")},
      {"a trailer of the limit", kSmall, "0\r\nT: 1234567\r\n\r\n", done("")},
      {"no trailer, the blank line at once", kNoTrailer, "1\r\nz\r\n0\r\n\r\n", done("z")},
  };
  for (const SplitCase& c : cases) expect_every_split(c.limits, c.input, c.want, c.what);
}

TEST(ChunkedBody, ARefusalIsFinalUntilReset) {
  ChunkedDecoder dec(kSmall);
  size_t used = 0;
  const char* data = nullptr;
  size_t size = 0;
  const std::string bad = "zz\r\n";
  EXPECT_EQ(ChunkedDecoder::Step::kError, dec.next(bad.data(), bad.size(), used, data, size));
  const std::string good = "0\r\n\r\n";
  EXPECT_EQ(ChunkedDecoder::Step::kError, dec.next(good.data(), good.size(), used, data, size));
  EXPECT_EQ(0u, used);
  dec.reset();
  EXPECT_EQ(ChunkedDecoder::Step::kDone, dec.next(good.data(), good.size(), used, data, size));
  EXPECT_EQ(good.size(), used);
  EXPECT_EQ(ChunkedError::kNone, dec.error());
}

}  // namespace
