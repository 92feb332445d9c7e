// RTSP message codec: reassembly from arbitrary read splits, interleaved frames, header parsing,
// URLs, bodies and their limits, and the reply serialiser.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "rtsp/rtsp_message.h"
#include "rtsp/rtsp_parse.h"
#include "rtsp_test_util.h"
#include "runtime/result_code.h"

// Named so that its helpers keep their names in a unity build of this folder.
namespace rtsp_message_test {

using rtsptest::bytes;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

class RtspParseTest : public rtsptest::StTest {};

// Everything a parser put out, in a form that compares across runs: "M:" + method/url/headers/body
// for messages, "F:" + channel and packet for frames, in the order they were taken.
struct Units {
  std::vector<std::string> messages;
  std::vector<std::string> frames;
};

std::string describe(const RTSPPackage& m) {
  std::string d = (m.isRequest() ? "REQ " : "RSP ") + m.getMethod() + "|" + m.getUrl(true) + "|" +
                  m.getVersion() + "|" + m.getStatusCode() + "|" + m.getStatusDes();
  for (const auto& h : m.headers()) d += "|" + h.key + "=" + h.value;
  d += "|body=" + m.getBody();
  return d;
}

void drain(RTSPParse& p, Units& u) {
  while (RTSPPackage* m = p.getPacket()) {
    u.messages.push_back(describe(*m));
    delete m;
  }
  while (RTSPTcpData* f = p.getData()) {
    u.frames.push_back(std::to_string(f->getChannelId()) + ":" + f->getData());
    delete f;
  }
}

// Feeds `input` in pieces of the given sizes (cycled), draining after every call; returns the
// results of the calls. Each piece is handed over in one read buffer that is overwritten once the
// call returns, as the connection's lent buffer is by the next read of any connection: whatever
// the parser did not take in the call it must have copied.
std::vector<int> feed(RTSPParse& p, const std::string& input, const std::vector<size_t>& sizes,
                      Units& u) {
  std::vector<int> rcs;
  std::vector<char> read;
  size_t pos = 0, k = 0;
  while (pos < input.size()) {
    size_t n = std::min(sizes[k++ % sizes.size()], input.size() - pos);
    read.assign(input.data() + pos, input.data() + pos + n);
    rcs.push_back(p.putData(static_cast<int>(n), read.data()));
    std::fill(read.begin(), read.end(), '#');
    pos += n;
    drain(p, u);
  }
  return rcs;
}

std::string frame(int channel, const std::string& packet) {
  std::string f = bytes({'$', channel, int(packet.size() >> 8), int(packet.size() & 255)});
  return f + packet;
}

const char kOptions[] = "OPTIONS rtsp://h/live/s RTSP/1.0\r\nCSeq: 1\r\n\r\n";
const char kAnnounce[] =
    "ANNOUNCE rtsp://h/live/s RTSP/1.0\r\nCSeq: 2\r\nContent-Type: "
    "application/sdp\r\nContent-Length: 10\r\n\r\n"
    "v=0\r\ns=x\r\n";

TEST_F(RtspParseTest, TwoRequestsInOneReadGiveZeroOnce) {
  RTSPParse p;
  std::string in = std::string(kOptions) + kAnnounce;
  EXPECT_EQ(p.putData(static_cast<int>(in.size()), in.data()), RC_SUCCESS);
  EXPECT_EQ(p.getPackCount(), 2u);
  std::unique_ptr<RTSPPackage> a(p.getPacket()), b(p.getPacket());
  EXPECT_TRUE(a->isOptions());
  EXPECT_TRUE(b->isAnnounce());
  EXPECT_EQ(b->getBody(), "v=0\r\ns=x\r\n");
  EXPECT_EQ(p.getPacket(), nullptr);
}

TEST_F(RtspParseTest, PartialNextRequestWaitsAndNothingIsLost) {
  RTSPParse p;
  std::string in = std::string(kOptions) + std::string(kAnnounce).substr(0, 70);
  EXPECT_EQ(p.putData(static_cast<int>(in.size()), in.data()), RC_BUSY);
  EXPECT_EQ(p.getPackCount(), 1u);
  std::string rest = std::string(kAnnounce).substr(70);
  // The header block ends inside the first piece; the body comes byte by byte.
  for (size_t i = 0; i + 1 < rest.size(); ++i)
    EXPECT_EQ(p.putData(1, rest.data() + i), RC_BUSY) << i;
  EXPECT_EQ(p.putData(1, rest.data() + rest.size() - 1), RC_SUCCESS);
  EXPECT_EQ(p.getPackCount(), 2u);
  delete p.getPacket();
  std::unique_ptr<RTSPPackage> b(p.getPacket());
  EXPECT_EQ(b->getBody(), "v=0\r\ns=x\r\n");
}

TEST_F(RtspParseTest, InterleavedFramesAlone) {
  RTSPParse p;
  std::string crlf_packet = "\x80\x60\x00\x01" + std::string("\r\n\r\n") + "12345678";
  std::string in = frame(0, "abc") + frame(2, std::string()) + frame(1, crlf_packet);
  Units u;
  EXPECT_EQ(p.putData(static_cast<int>(in.size()), in.data()), RC_BUSY);
  drain(p, u);
  EXPECT_TRUE(u.messages.empty());
  ASSERT_EQ(u.frames.size(), 3u);
  EXPECT_EQ(u.frames[0], "0:abc");
  EXPECT_EQ(u.frames[1], "2:");
  EXPECT_EQ(u.frames[2], "1:" + crlf_packet);  // CR LF CR LF inside a packet is data
  EXPECT_EQ(p.getBuffer(), "");
}

// The same stream cut every possible way gives the same units in the same order.
TEST_F(RtspParseTest, AnySplitGivesTheSameUnits) {
  std::string packet(1400, '\0');
  for (size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<char>(i * 7);
  packet[0] = '\x80';
  std::string chunked =
      "GET_PARAMETER rtsp://h/live/s RTSP/1.0\r\nCSeq: 9\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n3\r\nabc\r\n0\r\n\r\n";
  std::string in = std::string(kOptions) + frame(0, packet) + frame(1, "xy") + kAnnounce +
                   frame(2, packet) + chunked + kOptions;
  Units whole;
  {
    RTSPParse p;
    feed(p, in, {in.size()}, whole);
  }
  ASSERT_EQ(whole.messages.size(), 4u);
  ASSERT_EQ(whole.frames.size(), 3u);
  EXPECT_NE(whole.messages[2].find("body=helloabc"), std::string::npos) << whole.messages[2];
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    std::vector<size_t> sizes;
    if (round < 4) {
      sizes = {static_cast<size_t>(round + 1)};  // every byte boundary, header bytes included
    } else {
      for (int i = 0; i < 16; ++i) sizes.push_back(1 + rng() % 1600);
    }
    RTSPParse p;
    Units u;
    std::vector<int> rcs = feed(p, in, sizes, u);
    EXPECT_EQ(u.messages, whole.messages) << "round " << round;
    EXPECT_EQ(u.frames, whole.frames) << "round " << round;
    for (int rc : rcs) EXPECT_TRUE(rc == RC_SUCCESS || rc == RC_BUSY);
    EXPECT_EQ(rcs.back(), RC_SUCCESS);  // ends on a message with nothing left over
  }
}

// A push's frames are taken from the read itself: what the connection keeps between reads is only
// what a read left untaken (a header cut short, a request), and no room once that is taken.
TEST_F(RtspParseTest, AReadIsTakenWhereItLiesAndOnlyItsRestIsKept) {
  std::string packet(1400, 'p');
  packet[0] = '\x80';
  std::string frames;
  while (frames.size() < 16 * 1024) frames += frame(0, packet);
  struct Case {
    const char* name;
    std::string first;  // one read
    std::string kept;   // what the parser holds after it
    std::string next;   // the read that completes it
    size_t messages, frames;
  };
  const std::string cut = frames.substr(0, frames.size() - 1400 - 2);  // two header bytes left
  const Case cases[] = {
      {"frames ending inside a header", cut, cut.substr(cut.size() - 2), frames.substr(cut.size()),
       0, frames.size() / (1400 + 4)},
      {"frames ending inside a packet", frames.substr(0, 9000), "", frames.substr(9000), 0,
       frames.size() / (1400 + 4)},
      {"frames then half a request", frames + std::string(kOptions).substr(0, 20),
       std::string(kOptions).substr(0, 20), std::string(kOptions).substr(20), 1,
       frames.size() / (1400 + 4)},
  };
  for (const Case& c : cases) {
    RTSPParse p;
    Units u;
    feed(p, c.first, {c.first.size()}, u);
    EXPECT_EQ(p.getBuffer(), c.kept) << c.name;
    // Room for what it keeps (a string grows by doubling), not for the read.
    EXPECT_LE(p.heldRoom(), 2 * std::max(c.kept.size(), RTSPParse::kIdleRoom)) << c.name;
    feed(p, c.next, {c.next.size()}, u);
    EXPECT_EQ(p.getBuffer(), "") << c.name;
    EXPECT_LE(p.heldRoom(), RTSPParse::kIdleRoom) << c.name;
    EXPECT_EQ(u.messages.size(), c.messages) << c.name;
    ASSERT_EQ(u.frames.size(), c.frames) << c.name;
    for (const std::string& f : u.frames) EXPECT_EQ(f, "0:" + packet) << c.name;
  }
}

TEST_F(RtspParseTest, HeaderBlockParsing) {
  struct Case {
    std::string block;
    bool ok;
    std::string method, url, version, cseq;
  };
  const Case cases[] = {
      {"OPTIONS * RTSP/1.0\r\nCSeq: 3\r\n\r\n", true, "OPTIONS", "*", "RTSP/1.0", "3"},
      {"SETUP rtsp://h/a/b/trackID=1 RTSP/1.0\r\ncseq:   4  \r\n\r\n", true, "SETUP",
       "rtsp://h/a/b/trackID=1", "RTSP/1.0", "4  "},
      // A blank before the colon stays in the name, so "CSeq" is not found.
      {"PLAY rtsp://h/a/b RTSP/1.0\r\nCSeq : 5\r\n\r\n", true, "PLAY", "rtsp://h/a/b", "RTSP/1.0",
       ""},
      {"\r\n\r\n", true, "", "", "", ""},
      {"\r\nOPTIONS * RTSP/1.0\r\n\r\n", false, "", "", "", ""},
      {"OPTIONS * HTTP/1.1\r\n\r\n", false, "", "", "", ""},
      {"OPTIONS\r\nRTSP: x\r\n\r\n", false, "", "", "", ""},
      {"OPTIONS *RTSP/1.0\r\n\r\n", false, "", "", "", ""},
      {"OPTIONS * RTSP/1.0\r\nno colon here\r\n\r\n", false, "", "", "", ""},
  };
  CaptureStderr();
  for (const auto& c : cases) {
    RTSPParse p;
    int rc = p.putData(static_cast<int>(c.block.size()), c.block.data());
    EXPECT_EQ(rc, c.ok ? RC_SUCCESS : RC_DATA_FORMAT) << c.block;
    if (!c.ok) continue;
    std::unique_ptr<RTSPPackage> m(p.getPacket());
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->isRequest());
    EXPECT_EQ(m->getMethod(), c.method);
    EXPECT_EQ(m->getUrl(false), c.url);
    EXPECT_EQ(m->getVersion(), c.version);
    EXPECT_EQ(m->getValue("CSeq"), c.cseq);
  }
  // A refused block carrying a stream key: the line shows the request, never the key.
  RTSPParse keyed;
  const std::string bad = "DESCRIBE rtsp://h/live/a?key=secret RTSP/1.0\r\nno colon\r\n\r\n";
  EXPECT_EQ(keyed.putData(int(bad.size()), bad.data()), RC_DATA_FORMAT);
  const std::string bad_url = "DESCRIBE rtsp://h/live/a?key=secret\r\nCSeq: 1\r\n\r\n";
  RTSPParse unversioned;
  EXPECT_EQ(unversioned.putData(int(bad_url.size()), bad_url.data()), RC_DATA_FORMAT);
  std::string err = GetCapturedStderr();
  EXPECT_EQ(err.find("secret"), std::string::npos) << err;
  EXPECT_NE(err.find("bad rtsp header"), std::string::npos);
  EXPECT_NE(err.find("parse head has failed(no colon here)"), std::string::npos);
}

TEST_F(RtspParseTest, StatusLine) {
  RTSPPackage m;
  std::string line = "RTSP/1.0 454 Session Not Found";
  ASSERT_TRUE(m.parseFirstLine(line));
  EXPECT_FALSE(m.isRequest());
  EXPECT_EQ(m.getVersion(), "RTSP/1.0");
  EXPECT_EQ(m.getStatusCode(), "454");
  EXPECT_EQ(m.getStatusDes(), "Session Not Found");
  CaptureStderr();
  std::string no_reason = "RTSP/1.0 200";
  EXPECT_FALSE(RTSPPackage().parseFirstLine(no_reason));
  EXPECT_NE(GetCapturedStderr().find("response status failed(200)"), std::string::npos);
}

TEST_F(RtspParseTest, MethodPredicates) {
  const std::pair<const char*, bool (RTSPPackage::*)() const> table[] = {
      {"OPTIONS", &RTSPPackage::isOptions},
      {"ANNOUNCE", &RTSPPackage::isAnnounce},
      {"DESCRIBE", &RTSPPackage::isDescription},
      {"SETUP", &RTSPPackage::isSetup},
      {"RECORD", &RTSPPackage::isRecord},
      {"PLAY", &RTSPPackage::isPlay},
      {"GET_PARAMETER", &RTSPPackage::isGetParaMeter},
      {"PAUSE", &RTSPPackage::isPause},
      {"TEARDOWN", &RTSPPackage::isTeardown},
  };
  for (const auto& row : table) {
    RTSPPackage m;
    m.setMethod(row.first);
    EXPECT_TRUE((m.*row.second)()) << row.first;
    m.setMethod(std::string(row.first) + "x");
    EXPECT_FALSE((m.*row.second)()) << row.first;
    std::string lower = row.first;
    for (auto& ch : lower) ch = static_cast<char>(tolower(ch));
    m.setMethod(lower);
    EXPECT_FALSE((m.*row.second)()) << "methods are case-sensitive";
  }
}

TEST_F(RtspParseTest, UrlDecodingAndQuery) {
  RTSPPackage m;
  m.setUrl("rtsp://h/live/my%20cam?x=1&y=%41");
  EXPECT_EQ(m.getUrl(false), "rtsp://h/live/my cam");
  EXPECT_EQ(m.getUrl(true), "rtsp://h/live/my cam?x=1&y=A");
  ASSERT_EQ(m.params().size(), 2u);
  EXPECT_EQ(m.params()[1].key, "y");
  EXPECT_EQ(m.params()[1].value, "A");
  EXPECT_EQ(m.controlAfterQuery(), "");
  // A track's control joined after the query; a '/' sent encoded is a parameter's.
  m.setUrl("rtsp://h/live/cam?key=v/streamid=1");
  EXPECT_EQ(m.getUrl(false), "rtsp://h/live/cam");
  EXPECT_EQ(m.controlAfterQuery(), "streamid=1");
  m.setUrl("rtsp://h/live/cam/streamid=1?key=a%2Fb");
  EXPECT_EQ(m.controlAfterQuery(), "");
  ASSERT_EQ(m.params().size(), 1u);
  EXPECT_EQ(m.params()[0].value, "a/b");

  struct Case {
    std::string url;
    int rc;
    std::vector<std::pair<std::string, std::string>> params;
  };
  const Case cases[] = {
      {"rtsp://h/a", 0, {}},
      {"rtsp://h/a?", 1, {}},
      {"rtsp://h/a?k=v", 1, {{"k", "v"}}},
      {"rtsp://h/a?k=", 1, {{"k", ""}}},
      // An item without "=" stops the walk; the rest is read as one item.
      {"rtsp://h/a?a&b=1&c=2", 1, {{"b", "1&c=2"}}},
      {"rtsp://h/a?t=%2fx%zz&u=%4", 1, {{"t", "/x%zz"}, {"u", "%4"}}},
  };
  for (const auto& c : cases) {
    std::deque<_tagRtspPair> out;
    EXPECT_EQ(RTSPParse::getUrlParam(c.url, out), c.rc) << c.url;
    ASSERT_EQ(out.size(), c.params.size()) << c.url;
    for (size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].key, c.params[i].first) << c.url;
      EXPECT_EQ(out[i].value, c.params[i].second) << c.url;
    }
  }
}

TEST_F(RtspParseTest, ChunkedBodyKeepsWhatFollows) {
  RTSPParse p;
  std::string in =
      "ANNOUNCE rtsp://h/a/b RTSP/1.0\r\nTransfer-Encoding: "
      "chunked\r\n\r\n5\r\nabcde\r\n0\r\n\r\nOPT";
  EXPECT_EQ(p.putData(static_cast<int>(in.size()), in.data()), RC_BUSY);
  std::unique_ptr<RTSPPackage> m(p.getPacket());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->getBody(), "abcde");
  EXPECT_EQ(p.getBuffer(), "OPT");
}

// Limits: the header block, the body and chunk sizes; a negative length is refused outright.
TEST_F(RtspParseTest, OversizedAndNegativeInputIsRefused) {
  const std::string head = "ANNOUNCE rtsp://h/a/b RTSP/1.0\r\n";
  struct Case {
    std::string name;
    std::string input;
    int rc;
  };
  std::string long_header =
      head + "X: " + std::string(RTSPParse::kMaxHeaderBlock, 'a') + "\r\n\r\n";
  std::string big_chunks = head + "Transfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 6; ++i) big_chunks += "3000\r\n" + std::string(0x3000, 'c') + "\r\n";
  // One-byte chunks: the count is refused first, then framing made long by zeros in front of
  // each size; the last count that passes still waits for the rest.
  const std::string chunked = head + "Transfer-Encoding: chunked\r\n\r\n";
  std::string many_chunks = chunked, padded_chunks = chunked, chunks_at_cap = chunked;
  for (size_t i = 0; i <= RTSPParse::kMaxChunks; ++i) many_chunks += "1\r\nx\r\n";
  for (size_t i = 0; i < RTSPParse::kMaxChunks; ++i) chunks_at_cap += "1\r\nx\r\n";
  for (size_t i = 0; i < 1000; ++i) padded_chunks += "000000000000001\r\nx\r\n";
  const Case cases[] = {
      {"no blank line", head + std::string(RTSPParse::kMaxHeaderBlock, 'a'), RC_DATA_FORMAT},
      {"block over the cap", long_header, RC_DATA_FORMAT},
      {"negative length", head + "Content-Length: -5\r\n\r\nabc", RC_DATA_FORMAT},
      {"length over the cap", head + "Content-Length: 65537\r\n\r\n", RC_DATA_FORMAT},
      {"length overflowing", head + "Content-Length: 99999999999999999999\r\n\r\n", RC_DATA_FORMAT},
      {"length at the cap waits", head + "Content-Length: 65536\r\n\r\n", RC_BUSY},
      {"length not a number", head + "Content-Length: abc\r\n\r\n", RC_DATA_FORMAT},
      {"chunks over the cap", big_chunks, RC_DATA_FORMAT},
      {"one-byte chunks past the count", many_chunks, RC_DATA_FORMAT},
      {"one-byte chunks at the count wait", chunks_at_cap, RC_BUSY},
      {"chunk framing past its cap", padded_chunks, RC_DATA_FORMAT},
      {"chunk data without its line end",
       head + "Transfer-Encoding: chunked\r\n\r\n3\r\nabcXY0\r\n\r\n", RC_DATA_FORMAT},
      {"negative chunk", head + "Transfer-Encoding: chunked\r\n\r\n-5\r\nabc", RC_DATA_FORMAT},
      {"chunk size line too long", head + "Transfer-Encoding: chunked\r\n\r\n00000000000000001\r\n",
       RC_DATA_FORMAT},
      {"endless chunk size line",
       head + "Transfer-Encoding: chunked\r\n\r\n" + std::string(300, '1'), RC_DATA_FORMAT},
      {"empty chunk size line", head + "Transfer-Encoding: chunked\r\n\r\n\r\n", RC_DATA_FORMAT},
      // A size is plain hex: a line read any other way would end the body early or late.
      {"no hex digit", chunked + "zz\r\n\r\n", RC_DATA_FORMAT},
      {"hex prefix", chunked + "0x3\r\nabc\r\n0\r\n\r\n", RC_DATA_FORMAT},
      {"blank before the size", chunked + " 3\r\nabc\r\n0\r\n\r\n", RC_DATA_FORMAT},
      {"bare LF after the size", chunked + "3\nabc\r\n0\r\n\r\n", RC_DATA_FORMAT},
      {"a trailer is read past", chunked + "0\r\nT: v\r\n\r\n", RC_SUCCESS},
      {"chunk size line at its limit",
       chunked + "3;" + std::string(RTSPParse::kMaxChunkLine - 2, 'e') + "\r\nabc\r\n0\r\n\r\n",
       RC_SUCCESS},
      {"chunk size line past its limit",
       chunked + "3;" + std::string(RTSPParse::kMaxChunkLine - 1, 'e'), RC_DATA_FORMAT},
  };
  CaptureStderr();
  for (const auto& c : cases) {
    RTSPParse p;
    EXPECT_EQ(p.putData(static_cast<int>(c.input.size()), c.input.data()), c.rc) << c.name;
  }
  std::string err = GetCapturedStderr();
  EXPECT_NE(err.find("bad content length(-5)"), std::string::npos);
  EXPECT_NE(err.find("rtsp header too big"), std::string::npos);
  EXPECT_NE(err.find("failed2"), std::string::npos);

  // A header block that grows past the cap a little at a time is refused as soon as it does.
  RTSPParse slow;
  std::string piece(1000, 'b');
  int rc = slow.putData(static_cast<int>(head.size()), head.data());
  int calls = 0;
  CaptureStderr();
  while (rc == RC_BUSY && calls < 100) {
    rc = slow.putData(static_cast<int>(piece.size()), piece.data());
    ++calls;
  }
  GetCapturedStderr();
  EXPECT_EQ(rc, RC_DATA_FORMAT);
  EXPECT_LE(calls, 9);
}

// Bodies are framed as HTTP frames them: each refusal names the status the client is told and
// the CSeq it gave, and nothing of a refused message is ever taken, its body least of all.
TEST_F(RtspParseTest, FramingRefusalsGiveStatusAndCSeq) {
  const std::string next = "OPTIONS rtsp://h/a/b RTSP/1.0\r\nCSeq: 99\r\n\r\n";
  const std::string head = "ANNOUNCE rtsp://h/a/b RTSP/1.0\r\nCSeq: 7\r\n";
  struct Case {
    const char* name;
    std::string input;  // `next` follows it
    int status;         // 0: taken, then `next`
    const char* cseq;
  };
  const Case cases[] = {
      {"chunked in another case", head + "Transfer-Encoding: Chunked\r\n\r\n" + "3\r\nabc\r\n0\r\n\r\n",
       0, ""},
      {"header names in any case", head + "content-LENGTH: 3\r\n\r\nabc", 0, ""},
      {"a length with blanks after it", head + "Content-Length: 3 \t\r\n\r\nabc", 0, ""},
      {"a trailer", head + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX: y\r\n\r\n", 0,
       ""},
      {"both framings", head + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n" +
                            "3\r\nabc\r\n0\r\n\r\n",
       400, "7"},
      {"another coding", head + "Transfer-Encoding: gzip\r\n\r\nabc", 400, "7"},
      {"chunked twice", head + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       400, "7"},
      {"length with letters", head + "Content-Length: 10abc\r\n\r\n0123456789", 400, "7"},
      {"negative length", head + "Content-Length: -5\r\n\r\nabcde", 400, "7"},
      {"blank length", head + "Content-Length: \r\n\r\n", 400, "7"},
      {"two lengths that disagree", head + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
       400, "7"},
      {"length over the cap", head + "Content-Length: 65537\r\n\r\n", 413, "7"},
      {"chunk size overflowing", head + "Transfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFFFFF\r\n",
       400, "7"},
      {"chunk size over the cap", head + "Transfer-Encoding: chunked\r\n\r\n10001\r\n", 413, "7"},
      {"trailer over the cap",
       head + "Transfer-Encoding: chunked\r\n\r\n0\r\nX: " +
           std::string(RTSPParse::kMaxHeaderBlock, 't') + "\r\n\r\n",
       431, "7"},
      {"head over the cap", head + "X: " + std::string(RTSPParse::kMaxHeaderBlock, 'h') + "\r\n\r\n",
       431, "7"},
      {"CSeq after the overlong line",
       "ANNOUNCE rtsp://h/a/b RTSP/1.0\r\nX: " + std::string(RTSPParse::kMaxHeaderBlock, 'h') +
           "\r\nCSeq: 8\r\n\r\n",
       431, ""},
      {"a head line without a colon", head + "nonsense\r\n\r\n", 400, "7"},
      {"CSeq named in lower case", "ANNOUNCE rtsp://h/a/b RTSP/1.0\r\ncseq: 12\r\n" +
                                       std::string("Content-Length: x\r\n\r\n"),
       400, "12"},
  };
  for (const auto& c : cases) {
    // Whole, and a byte at a time: the answer is the same however the bytes arrive.
    for (const bool bytewise : {false, true}) {
      RTSPParse p;
      const std::string in = c.input + next;
      CaptureStderr();
      int rc = RC_BUSY;
      if (bytewise) {
        for (size_t i = 0; i < in.size() && (rc == RC_BUSY || rc == RC_SUCCESS); ++i)
          rc = p.putData(1, in.data() + i);
      } else {
        rc = p.putData(static_cast<int>(in.size()), in.data());
      }
      GetCapturedStderr();
      std::vector<std::string> methods;
      while (RTSPPackage* m = p.getPacket()) {
        methods.push_back(m->getMethod());
        delete m;
      }
      if (c.status == 0) {
        EXPECT_EQ(rc, RC_SUCCESS) << c.name;
        EXPECT_EQ(methods, (std::vector<std::string>{"ANNOUNCE", "OPTIONS"})) << c.name;
        EXPECT_EQ(p.failureStatus(), 0) << c.name;
        continue;
      }
      EXPECT_EQ(rc, RC_DATA_FORMAT) << c.name << (bytewise ? " bytewise" : "");
      EXPECT_TRUE(methods.empty()) << c.name;
      EXPECT_EQ(p.failureStatus(), c.status) << c.name << (bytewise ? " bytewise" : "");
      EXPECT_EQ(p.failureCSeq(), c.cseq) << c.name;
      // Failed for good: the bytes behind are never cut into a request.
      EXPECT_EQ(p.putData(static_cast<int>(next.size()), next.data()), RC_DATA_FORMAT) << c.name;
      EXPECT_EQ(p.getPacket(), nullptr) << c.name;
    }
  }
}

TEST_F(RtspParseTest, ReplySerialisation) {
  RTSPResponse r(nullptr);
  EXPECT_FALSE(r.isRequest());
  r.setVersion("RTSP/1.0");
  r.setStatusCode("200");
  r.setStatusDes("OK");
  r.setUnknown("CSeq", "7");
  r.setUnknown("Server", "morvalentix");
  r.setUnknown("Server", "again");
  EXPECT_EQ(r.toString(true), "RTSP/1.0 200 OK\r\n");
  EXPECT_EQ(r.toString(false),
            "RTSP/1.0 200 OK\r\nCSeq: 7\r\nServer: morvalentix\r\nServer: again\r\n\r\n");
  EXPECT_EQ(r.getValue("server"), "morvalentix");

  // A CSeq echoed from a request cannot add lines to the reply.
  RTSPParse p;
  std::string in = "OPTIONS * RTSP/1.0\r\nCSeq: 1\rInjected: yes\nX: y\r\n\r\n";
  ASSERT_EQ(p.putData(static_cast<int>(in.size()), in.data()), RC_SUCCESS);
  std::unique_ptr<RTSPPackage> req(p.getPacket());
  RTSPResponse echo(nullptr);
  echo.setVersion("RTSP/1.0");
  echo.setStatusCode("200");
  echo.setStatusDes("OK");
  echo.setUnknown("CSeq", req->getValue("CSeq"));
  std::string out = echo.toString(false);
  EXPECT_EQ(out, "RTSP/1.0 200 OK\r\nCSeq: 1Injected: yesX: y\r\n\r\n");

  RTSPPackage request;
  request.setMethod("DESCRIBE");
  request.setUrl("rtsp://h/a/b?k=v");
  request.setVersion("RTSP/1.0");
  EXPECT_EQ(request.toString(true), "DESCRIBE rtsp://h/a/b RTSP/1.0\r\n");
}

TEST_F(RtspParseTest, TcpDataFields) {
  // Takes its frame from the front of what it is given, cut anywhere, and nothing behind it.
  const std::string packet = rtsptest::Rtp{97, 1, 2, "xyz"}.build();
  const std::string all = frame(3, packet) + "tail";
  struct Case {
    const char* what;
    std::vector<size_t> cuts;  // pieces before the last, which holds the rest
  } cases[] = {
      {"one piece", {}},
      {"header short: nothing taken", {3}},
      {"header alone", {4}},
      {"split inside the packet", {4, 5}},
      {"packet byte by byte", {4, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RTSPTcpData f;
    size_t at = 0;
    for (size_t n : c.cuts) {
      size_t used = 0;
      EXPECT_EQ(f.putData(all.data() + at, n, used), RC_BUSY);
      at += used;
    }
    size_t used = 0;
    EXPECT_EQ(f.putData(all.data() + at, all.size() - at, used), RC_SUCCESS);
    at += used;
    EXPECT_EQ(all.substr(at), "tail");
    EXPECT_EQ(f.getChannelId(), 3);
    EXPECT_EQ(f.getLength(), packet.size());
    EXPECT_EQ(f.getData(), packet);
    f.clear();
    EXPECT_EQ(f.getData(), "");
  }
}

// A publisher whose frames are not taken loses the oldest ones; memory stays bounded, and frames
// handed back are reused by every connection of the thread, within the spares' bounds.
TEST_F(RtspParseTest, ReadyFramesAreBoundedAndReused) {
  RTSPParse p;
  const std::string packet(60000, 'x');
  const std::string one = frame(0, packet);
  const size_t total = 2 * RTSPParse::kMaxReadyBytes / packet.size();
  CaptureStderr();
  for (size_t i = 0; i < total; ++i)
    ASSERT_EQ(p.putData(static_cast<int>(one.size()), one.data()), RC_BUSY);
  std::string err = GetCapturedStderr();
  size_t lines = 0;
  for (size_t at = 0; (at = err.find("oldest dropped", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 1u);
  size_t kept = 0;
  RTSPTcpData* last = nullptr;
  while (RTSPTcpData* f = p.getData()) {
    ++kept;
    delete last;
    last = f;
  }
  EXPECT_LE(kept * (packet.size() + 4), RTSPParse::kMaxReadyBytes);
  EXPECT_GT(kept, total / 4);
  // The dropped frames and the last one handed back had more room than a spare keeps: none of
  // them stays.
  const size_t spares = RTSPParse::spareFrames();
  p.putCache(last);
  EXPECT_EQ(RTSPParse::spareFrames(), spares);
  EXPECT_LE(spares, RTSPParse::kMaxSpareFrames);
  // A frame of a full RTP packet handed back is the one the next frame is read into, on this
  // connection or another of the thread. (The thread's spares are emptied first, so that there
  // is room for it.)
  const std::string rtp_packet(1400, 'y');
  const std::string small = frame(0, rtp_packet);
  RTSPParse scratch;
  std::vector<RTSPTcpData*> taken;
  while (RTSPParse::spareFrames() > 0) {
    ASSERT_EQ(scratch.putData(static_cast<int>(small.size()), small.data()), RC_BUSY);
    taken.push_back(scratch.getData());
  }
  for (RTSPTcpData* f : taken) delete f;
  ASSERT_EQ(p.putData(static_cast<int>(small.size()), small.data()), RC_BUSY);
  RTSPTcpData* back = p.getData();
  p.putCache(back);
  EXPECT_EQ(RTSPParse::spareFrames(), 1u);
  RTSPParse other;
  ASSERT_EQ(other.putData(static_cast<int>(small.size()), small.data()), RC_BUSY);
  RTSPTcpData* again = other.getData();
  EXPECT_EQ(again, back);
  EXPECT_EQ(again->getData(), rtp_packet);
  delete again;
}

// Random bytes and damaged real requests, cut at random, end in a clean result and nothing else.
TEST_F(RtspParseTest, FuzzStyleInputFailsCleanly) {
  std::mt19937 rng(99);
  const std::string seeds[] = {
      std::string(kOptions) + frame(0, "abcd") + kAnnounce,
      "SETUP rtsp://h/a/b/streamid=0 RTSP/1.0\r\nTransport: RTP/AVP/TCP;interleaved=0-1\r\n"
      "Transfer-Encoding: chunked\r\n\r\n4\r\nwxyz\r\n0\r\n\r\n"};
  const std::string alphabet = "$\r\n :0123456789abcdefRTSP/=?&%-";
  CaptureStderr();
  for (int round = 0; round < 3000; ++round) {
    std::string in;
    if (round % 2) {
      in.resize(rng() % 200);
      for (auto& c : in)
        c = rng() % 4 ? alphabet[rng() % alphabet.size()] : static_cast<char>(rng());
    } else {
      in = seeds[rng() % 2];
      for (int f = 1 + rng() % 4; f > 0; --f)
        in[rng() % in.size()] ^= static_cast<char>(1 << (rng() % 8));
      in.resize(rng() % (in.size() + 1));
    }
    RTSPParse p;
    size_t pos = 0;
    while (pos < in.size()) {
      size_t n = std::min<size_t>(1 + rng() % 40, in.size() - pos);
      int rc = p.putData(static_cast<int>(n), in.data() + pos);
      ASSERT_TRUE(rc == RC_SUCCESS || rc == RC_BUSY || rc == RC_DATA_FORMAT) << rc;
      pos += n;
      Units u;
      drain(p, u);
      if (rc == RC_DATA_FORMAT) break;
    }
  }
  GetCapturedStderr();
}

}  // namespace

}  // namespace rtsp_message_test
