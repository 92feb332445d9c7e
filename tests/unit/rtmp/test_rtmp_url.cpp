/*
 * Checks the RTMP URL helpers against tables of inputs. The tables cover which strings pass as a
 * full URL or only as a tcUrl, and how a URL splits into tcUrl and stream or into host, app and
 * rest. They also cover how a stream name gives up its query and how an audio tag's first byte
 * maps to rate, size and type. A seeded random run then cuts and corrupts one URL thousands of
 * times and checks that the split agrees with the validator.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "rtmp/rtmp_url.h"

namespace {

TEST(RtmpUrl, Validity) {
  struct Case {
    const char* url;
    bool url_ok;
    bool tcurl_ok;
  };
  const Case cases[] = {
      {"rtmp://h/a/s", true, true},
      {"rtmps://h:443/a/s", true, true},
      {"rtmp://h/a/", true, true},  // empty stream still has both "/"
      {"rtmp://h/a", false, true},
      {"rtmp://host", false, false},
      {"http://h/a/s", false, false},
      {"rtmp:/h/a/s", false, false},
      {"", false, false},
      {"rtmp://", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(valid_rtmp_url(c.url), c.url_ok) << c.url;
    EXPECT_EQ(valid_rtmp_tcurl(c.url), c.tcurl_ok) << c.url;
  }
}

// The split happens at the first slash after the app, so the stream keeps any further slashes and
// the query, as in "a/b" and "cam?k=1".
TEST(RtmpUrl, SplitIntoTcUrlAndStream) {
  struct Case {
    const char* url;
    const char* tcurl;
    const char* stream;
  };
  const Case cases[] = {
      {"rtmp://h:1935/live/cam?k=1", "rtmp://h:1935/live", "cam?k=1"},
      {"rtmp://h/live/a/b", "rtmp://h/live", "a/b"},
      {"rtmps://h/live/", "rtmps://h/live", ""},
  };
  for (const Case& c : cases) {
    std::string tcurl = "old", stream = "old";
    ASSERT_TRUE(parse_rtmp_url(c.url, tcurl, stream)) << c.url;
    EXPECT_EQ(tcurl, c.tcurl);
    EXPECT_EQ(stream, c.stream);
  }
  // A failed split must leave both outputs as they were, which the "old" values detect.
  for (const char* bad : {"rtmp://h/live", "http://h/a/s", "rtmp://h"}) {
    std::string tcurl = "old", stream = "old";
    EXPECT_FALSE(parse_rtmp_url(bad, tcurl, stream)) << bad;
    EXPECT_EQ(tcurl, "old");
    EXPECT_EQ(stream, "old");
  }
}

TEST(RtmpUrl, SplitIntoHostAppRest) {
  std::string host, app, rest;
  // The host keeps its port and the rest keeps its query.
  ASSERT_TRUE(parse_rtmp_url("rtmps://h:8443/live/cam?x=1", host, app, rest));
  EXPECT_EQ(host, "h:8443");
  EXPECT_EQ(app, "live");
  EXPECT_EQ(rest, "cam?x=1");

  // A partial split leaves what it found: the host, and the rest after it.
  host = "old";
  app = "old";
  // Here the split fails for lack of a stream part, yet host and rest were already written; app
  // keeps "old".
  EXPECT_FALSE(parse_rtmp_url("rtmp://h/live", host, app, rest));
  EXPECT_EQ(host, "h");
  EXPECT_EQ(app, "old");
  EXPECT_EQ(rest, "live");

  host = "old";
  // With an unknown scheme nothing is split: host stays "old" and rest holds the whole input.
  EXPECT_FALSE(parse_rtmp_url("udp://h/live/cam", host, app, rest));
  EXPECT_EQ(host, "old");
  EXPECT_EQ(rest, "udp://h/live/cam");
}

// Only the first '?' splits, so "cam?a?b" gives params "a?b". Without a '?', params keeps its
// earlier value "keep".
TEST(RtmpUrl, StreamParameters) {
  struct Case {
    const char* in;
    const char* name;
    const char* params;
  };
  const Case cases[] = {
      {"cam?k=1&t=2", "cam", "k=1&t=2"},
      {"cam", "cam", "keep"},
      {"cam?", "cam", ""},
      {"?k", "", "k"},
      {"cam?a?b", "cam", "a?b"},
  };
  for (const Case& c : cases) {
    std::string name = c.in, params = "keep";
    parse_rtmp_param(name, params);
    EXPECT_EQ(name, c.name) << c.in;
    EXPECT_EQ(params, c.params) << c.in;
  }
}

// Only the low nibble counts: bits 2-3 give the rate (0xAF has 3, giving 44100), bit 1 gives 8 or
// 16, and bit 0 gives 1 or 2. The high nibble of 0xF0 changes nothing.
TEST(RtmpUrl, SoundFields) {
  struct Case {
    unsigned char byte;
    int rate, size, type;
  };
  const Case cases[] = {
      {0xAF, 44100, 16, 2}, {0xA2, 5512, 16, 1}, {0x26, 11025, 16, 1},
      {0x09, 22050, 8, 2},  {0xF0, 5512, 8, 1},
  };
  for (const Case& c : cases) {
    // The getters take a char, so 0xAF and 0xF0 arrive negative where char is signed.
    const char b = static_cast<char>(c.byte);
    EXPECT_EQ(get_sound_rate(b), c.rate) << int(c.byte);
    EXPECT_EQ(get_sound_size(b), c.size) << int(c.byte);
    EXPECT_EQ(get_sound_type(b), c.type) << int(c.byte);
  }
}

TEST(RtmpUrl, RandomAndTruncatedInputFailsCleanly) {
  const std::string seed = "rtmps://host:1935/live/cam?key=1/x";
  // A fixed seed makes every run use the same inputs.
  std::srand(11);
  for (int round = 0; round < 2000; ++round) {
    // The prefix length runs from 0 to the full size inclusive, so both the empty and the whole
    // URL occur.
    std::string url = seed.substr(0, static_cast<size_t>(std::rand()) % (seed.size() + 1));
    // Odd rounds overwrite one byte with any value, NUL included.
    if (round % 2 && !url.empty())
      url[static_cast<size_t>(std::rand()) % url.size()] = static_cast<char>(std::rand() % 256);
    std::string tcurl, stream, host, app, rest, name = url, params;
    const bool ok = parse_rtmp_url(url, tcurl, stream);
    EXPECT_EQ(ok, valid_rtmp_url(url)) << url;
    if (ok) {
      // On success the two parts plus one slash rebuild the input exactly.
      EXPECT_EQ(tcurl + "/" + stream, url);
    }
    // These results are not checked; the calls only run on the same broken inputs.
    parse_rtmp_url(url, host, app, rest);
    valid_rtmp_tcurl(url);
    parse_rtmp_param(name, params);
  }
}

}  // namespace
