// The head reader both text protocols share: where a head ends as its bytes arrive, how it is cut
// into lines under each protocol's line ends, and how a first line and a header line split.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol_text/head_lines.h"

namespace {

const size_t npos = std::string::npos;

TEST(HeadLines, HeadEndsAtTheFirstBlankLine) {
  struct Case {
    const char* what;
    std::string bytes;
    LineEnds ends;
    size_t end;
  } cases[] = {
      {"CR LF head", "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\nnext", LineEnds::kCrLf, 31},
      {"bare LFs do not end an RTSP head", "OPTIONS * RTSP/1.0\nCSeq: 1\n\n", LineEnds::kCrLf,
       npos},
      {"a head of nothing but the blank line", "\r\n\r\n", LineEnds::kCrLf, 4},
      {"not yet complete", "OPTIONS * RTSP/1.0\r\n\r", LineEnds::kCrLf, npos},
      {"CR LF head, HTTP", "GET / HTTP/1.1\r\nHost: a\r\n\r\nbody", LineEnds::kLfOrCrLf, 27},
      {"bare LFs, HTTP", "GET / HTTP/1.1\nHost: a\n\nbody", LineEnds::kLfOrCrLf, 24},
      {"bare LF then CR LF", "GET / HTTP/1.1\nHost: a\n\r\n", LineEnds::kLfOrCrLf, 25},
      {"CR LF then bare LF", "GET / HTTP/1.1\r\n\n", LineEnds::kLfOrCrLf, 17},
      {"a CR alone ends nothing", "GET / HTTP/1.1\r\r\r\r", LineEnds::kLfOrCrLf, npos},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(find_head_end(c.bytes, 0, c.ends), c.end);
    // Arriving a byte at a time, searched from where the last search gave up, it ends at the same
    // place and at the byte that completes it.
    std::string got;
    size_t from = 0;
    size_t end = npos;
    for (char ch : c.bytes) {
      got.push_back(ch);
      end = find_head_end(got, from, c.ends);
      if (end != npos) break;
      from = head_search_resume(got, 0, c.ends);
    }
    EXPECT_EQ(end, c.end);
    if (end != npos) {
      EXPECT_EQ(got.size(), end);
    }
  }
}

TEST(HeadLines, LinesAreCutAtEachProtocolsLineEnds) {
  struct Case {
    const char* what;
    std::string block;
    LineEnds ends;
    std::vector<std::string> lines;
    std::string rest;
  } cases[] = {
      {"RTSP", "A RTSP/1.0\r\nB: c\r\n\r\n", LineEnds::kCrLf, {"A RTSP/1.0", "B: c", ""}, ""},
      // A bare LF is part of an RTSP line; a CR not before an LF is part of an HTTP one.
      {"RTSP bare LF", "A\nB\r\n", LineEnds::kCrLf, {"A\nB"}, ""},
      {"HTTP mixed", "A\r\nB\nC\r\rD\n\n", LineEnds::kLfOrCrLf, {"A", "B", "C\r\rD", ""}, ""},
      {"unfinished last line", "A\r\nB", LineEnds::kCrLf, {"A"}, "B"},
      {"unfinished last line, HTTP", "A\nB\r", LineEnds::kLfOrCrLf, {"A"}, "B\r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HeadLines lines(c.block, c.ends);
    std::vector<std::string> got;
    std::string line;
    while (lines.next(line)) got.push_back(line);
    EXPECT_EQ(got, c.lines);
    EXPECT_EQ(lines.rest(), c.rest);
    EXPECT_EQ(lines.left(), c.rest.size());
  }
}

TEST(HeadLines, FirstLineIsCutAtItsFirstTwoSpaces) {
  struct Case {
    std::string line;
    int fields;
    std::string first, second, third;
  } cases[] = {
      {"GET /a HTTP/1.1", 3, "GET", "/a", "HTTP/1.1"},
      {"RTSP/1.0 404 Stream Not Found", 3, "RTSP/1.0", "404", "Stream Not Found"},
      {"RTSP/1.0 200 ", 3, "RTSP/1.0", "200", ""},
      {"GET  HTTP/1.1", 3, "GET", "", "HTTP/1.1"},
      {"HTTP/1.1 200", 2, "HTTP/1.1", "200", "-"},
      {"OPTIONS", 1, "OPTIONS", "-", "-"},
      {"", 1, "", "-", "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string first = "-", second = "-", third = "-";
    EXPECT_EQ(cut_first_line(c.line, first, second, third), c.fields);
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(second, c.second);
    EXPECT_EQ(third, c.third);
  }
}

TEST(HeadLines, PairSplitsAtTheFirstSeparator) {
  struct Case {
    std::string text, sep;
    bool ok;
    std::string key, value;
  } cases[] = {
      {"CSeq: 1", ":", true, "CSeq", " 1"},
      {"a=b=c", "=", true, "a", "b=c"},
      {"=v", "=", true, "", "v"},
      {"k=", "=", true, "k", ""},
      {"", "=", false, "", ""},
      {"a", "", false, "", ""},
      {"a", "=", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " at " + c.sep);
    std::string key, value;
    EXPECT_EQ(split_pair(c.text, c.sep, key, value), c.ok);
    EXPECT_EQ(key, c.key);
    EXPECT_EQ(value, c.value);
  }
}

}  // namespace
