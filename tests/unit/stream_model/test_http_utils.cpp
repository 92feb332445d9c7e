// URL helpers: percent coding, the stream URL and file key an HTTP request names, and the play URLs
// of the statistics lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stream_model/http_utils.h"
#include "config/rtmp_config.h"

namespace {

class HttpUtils : public testing::Test {
 protected:
  void SetUp() override { RTMPConfig::resetDefaults(); }
  void TearDown() override { RTMPConfig::resetDefaults(); }
};

TEST_F(HttpUtils, HexDigits) {
  for (short v = 0; v < 16; ++v) {
    const char c = HTTPUtils::dec2hexChar(v);
    EXPECT_EQ(v, HTTPUtils::hexChar2dec(c));
    EXPECT_EQ("0123456789ABCDEF"[v], c);
  }
  EXPECT_EQ('\0', HTTPUtils::dec2hexChar(16));
  EXPECT_EQ('\0', HTTPUtils::dec2hexChar(-1));
  EXPECT_EQ(10, HTTPUtils::hexChar2dec('a'));
  EXPECT_EQ(15, HTTPUtils::hexChar2dec('f'));
  for (char c : std::string("gG/:@ %\x7f")) EXPECT_EQ(-1, HTTPUtils::hexChar2dec(c)) << c;
}

TEST_F(HttpUtils, EncodeKeepsOnlyLettersDigitsSlashAndDot) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"/a:b?c", "/a%3Ab%3Fc"},
      {"a b-c", "a%20b%2Dc"},
      {"AZaz09/.", "AZaz09/."},
      {"_~+%", "%5F%7E%2B%25"},
      {std::string("\xFF\x00\x80", 3), "%FF%00%80"},
      {"2024-01-31", "2024%2D01%2D31"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.out, HTTPUtils::encode_url(c.in)) << c.in;
}

TEST_F(HttpUtils, DecodeTurnsOnlyWellFormedEscapesIntoBytes) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"a%2fb", "a/b"},
      {"a%2Fb", "a/b"},
      {"a+b", "a+b"},
      {"%41%42", "AB"},
      {"%FF", "\xFF"},
      {"%00", std::string(1, '\0')},
      // Broken escapes stay as written: nothing read past the end, no invented bytes.
      {"%zz", "%zz"},
      {"%2z", "%2z"},
      {"%3z/x", "%3z/x"},
      {"100%", "100%"},
      {"a%4", "a%4"},
      {"%", "%"},
      {"%%41", "%A"},
      {"%2541", "%41"},  // one pass only
  };
  for (const Case& c : cases) EXPECT_EQ(c.out, HTTPUtils::decode_url(c.in)) << c.in;
  // Every byte survives a round trip.
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  EXPECT_EQ(all, HTTPUtils::decode_url(HTTPUtils::encode_url(all)));
}

TEST_F(HttpUtils, HttpUrlOfAMediaKey) {
  struct Case {
    bool tls;
    std::string key, out;
  };
  const std::vector<Case> cases = {
      {false, "h-1935/cam", "http://h:8080/live/cam"},
      {true, "h-1935/cam", "https://h:8080/live/cam"},  // the HTTP port, also behind https
      {false, "h/cam", "http://h:8080/live/cam"},
      {false, "10.0.0.1-1936/a/b", "http://10.0.0.1:8080/live/a/b"},
      // A hyphen inside a host name is part of the name; only a trailing "-digits" is a port.
      {false, "my-host/s", "http://my-host:8080/live/s"},
      {false, "media-01.example-1935/s", "http://media-01.example:8080/live/s"},
      {false, "h-/s", "http://h-:8080/live/s"},
      {false, "noslash", "http://noslash"},
  };
  for (const Case& c : cases) {
    std::string key = c.key;
    EXPECT_EQ(c.out, HTTPUtils::http_url(c.tls, key)) << c.key;
    EXPECT_EQ(c.out, key) << "the key is rewritten";
    const std::string kept = c.key;
    EXPECT_EQ(c.out, HTTPUtils::http_url(c.tls, kept));
    EXPECT_EQ(c.key, kept);
  }
  RTMPConfig::mHttpPort = 80;
  EXPECT_EQ("http://h:80/live/s", HTTPUtils::http_url(false, std::string("h/s")));
}

TEST_F(HttpUtils, FlvUrlOfAStreamUrl) {
  struct Case {
    bool tls;
    std::string url;
    bool ws;
    std::string out;
  };
  const std::vector<Case> cases = {
      {false, "rtmp://h/live/cam", false, "http://h:8080/live/cam"},
      {false, "rtmp://h/live/cam", true, "ws://h:8080/live/cam"},
      {true, "rtmps://h/live/cam", false, "https://h:8181/live/cam"},
      {true, "rtmp://h/live/cam", true, "wss://h:8181/live/cam"},
      // An RTMP port in the stream URL gives way to the HTTP port: one port per URL.
      {false, "rtmp://h:1936/live/s", false, "http://h:8080/live/s"},
      {true, "rtmps://10.1.2.3:443/live/s", true, "wss://10.1.2.3:8181/live/s"},
      {false, "rtmp://[::1]:1936/live/s", false, "http://[::1]:8080/live/s"},
      {false, "rtmp://h", false, "http://h"},  // no path: no port either
      {false, "http://h/live/cam", false, ""},
      {false, "rtmpx://h/live/cam", false, ""},
      {false, "", true, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.out, HTTPUtils::flv_url(c.tls, c.url, c.ws)) << c.url;
}

TEST_F(HttpUtils, FileKeyAndStreamUrlOfARequest) {
  const std::string D = kDefaultVhost;
  RTMP_vhost named;
  named.name = "Cams.Example";
  RTMPConfig::mForwardUrl[named.name] = named;
  // Every host but a configured one is the default virtual host; no port takes part.
  EXPECT_EQ(D + "/live/s/a.ts", HTTPUtils::file_url("h:8080", "/live/s/a.ts"));
  EXPECT_EQ(D + "/live/s/a.ts", HTTPUtils::file_url("127.0.0.1", "/live/s/a.ts"));
  EXPECT_EQ("cams.example/live/s.m3u8", HTTPUtils::file_url("CAMS.example.:80", "/live/s.m3u8"));
  EXPECT_EQ("", HTTPUtils::file_url("", "/live/s.m3u8"));
  EXPECT_EQ("", HTTPUtils::file_url("a b", "/live/s.m3u8"));
  // Recordings of older releases: the Host header's name and the RTMP port unless 1935.
  EXPECT_EQ("h/live/s/a.ts", HTTPUtils::legacy_file_url("h:8080", "/live/s/a.ts"));

  struct Case {
    std::string host, path, suffix, out;
  };
  const std::vector<Case> cases = {
      {"h:8080", "/live/s.flv", ".flv", "rtmp://" + D + "/live/s"},
      {"LOCALHOST", "/live/s", ".flv", "rtmp://" + D + "/live/s"},  // suffix absent: whole path
      {"h", "//live//s.flv", ".flv", "rtmp://" + D + "/live/s"},
      {"h", "/vod/s.m3u8", ".m3u8", "rtmp://" + D + "/live/s"},  // VOD names the live streams
      {"cams.example:8080", "/live/s.flv", ".flv", "rtmp://cams.example/live/s"},
      {"h", "/live/s.flv", "", "rtmp://" + D + "/live/s.flv"},
      // Only a trailing suffix is cut; one inside the path is part of the name.
      {"h", "/live/a.flv/b", ".flv", "rtmp://" + D + "/live/a.flv/b"},
      {"h", "/live/x.flvabc", ".flv", "rtmp://" + D + "/live/x.flvabc"},
      // Nothing that names no stream gets a key.
      {"h", ".flv", ".flv", ""},
      {"h", "/live/.flv", ".flv", ""},
      {"h", "/live/../x.flv", ".flv", ""},
      {"", "/live/s.flv", ".flv", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.out, HTTPUtils::rtmp_url(c.host, c.path, c.suffix)) << c.host << c.path;

  RTMPConfig::mRtmpPort = 1936;
  RTMPConfig::mRtmpSSL = true;
  EXPECT_EQ("h:1936/live/s/a.ts", HTTPUtils::legacy_file_url("h", "/live/s/a.ts"));
  // The registry key is the same whatever the RTMP side speaks or listens on.
  EXPECT_EQ("rtmp://" + D + "/live/s", HTTPUtils::rtmp_url("h", "/live/s.wms", ".wms"));
  RTMPConfig::resetDefaults();
}

TEST_F(HttpUtils, HandleUrlDropsTheApplicationElement) {
  struct Case {
    std::string path;
    int result;
    std::string outPath, app;
    bool vod;
  };
  const std::vector<Case> cases = {
      {"/live/h/s/a.ts", 1, "/h/s/a.ts", "/live", false},
      {"/vod/x/", 1, "/x", "/vod", true},
      {"/live//s", 1, "//s", "/live", false},
      {"/other/x", 0, "/other/x", "/", false},
      {"/live", 0, "/live", "/", false},
      {"/live/", 0, "/live/", "/", false},
      {"", 0, "", "/", false},
      {"live/h/s", 0, "live/h/s", "/", false},
  };
  for (const Case& c : cases) {
    std::string path = c.path, app = "/";
    bool vod = !c.vod;
    const bool before = vod;
    EXPECT_EQ(c.result, HTTPUtils::handle_url(path, vod, app)) << c.path;
    EXPECT_EQ(c.outPath, path) << c.path;
    EXPECT_EQ(c.app, app) << c.path;
    EXPECT_EQ(c.result ? c.vod : before, vod) << c.path;
  }
  RTMPConfig::mAppLive = "cams";
  std::string path = "/cams/h/s.m3u8", app = "/";
  bool vod = true;
  EXPECT_EQ(1, HTTPUtils::handle_url(path, vod, app));
  EXPECT_EQ("/h/s.m3u8", path);
  EXPECT_EQ("/cams", app);
  EXPECT_FALSE(vod);
}

}  // namespace
