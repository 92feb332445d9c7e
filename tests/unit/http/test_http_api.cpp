// The statistics API's access rules and answer texts, and the recordings listing and web files
// that sit next to it.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "http/http_api.h"
#include "storage/recordings_listing.h"
#include "http/web_files.h"
#include "hub/rtmp_application.h"
#include "config/rtmp_config.h"
#include "stream_model/stream_identity.h"
#include "unit/http/http_test_support.h"

namespace {

// Takes a copy of five configuration statics when a test creates it, through these member
// initializers, and writes them back in its destructor. A test that changes them therefore leaves
// later tests the old values, even when an ASSERT returns from it early. mForwardUrl and
// mHlsRootPath are not covered, so a test that changes those must undo the change itself.
struct ConfigGuard {
  std::string user = RTMPConfig::mHttpUser, pwd = RTMPConfig::mHttpPwd,
              home = RTMPConfig::mHttpHome;
  uint16_t port = RTMPConfig::mRtmpPort;
  bool ssl = RTMPConfig::mRtmpSSL;
  // Restores the statics in the order they were saved; none of them depends on another.
  ~ConfigGuard() {
    RTMPConfig::mHttpUser = user;
    RTMPConfig::mHttpPwd = pwd;
    RTMPConfig::mHttpHome = home;
    RTMPConfig::mRtmpPort = port;
    RTMPConfig::mRtmpSSL = ssl;
  }
};

}  // namespace

TEST(ApiToken, DigestOfUserAndPasswordOnlyWhenConfigured) {
  // With neither user nor password configured, the digest is empty. The access tests below treat
  // that as token access being off.
  EXPECT_EQ(api_token_digest("", ""), "");
  // The digest of the user name followed by the password.
  EXPECT_EQ(api_token_digest("admin", "secret"), api_token_digest("adminsec", "ret"));
  // md5sum of "adminsecret", worked out outside the code under test.
  EXPECT_EQ(api_token_digest("admin", "secret"), "714ea770696ce2a6a99cd31000a92544");
  // A password with an empty user still gives a digest, so it takes both parts empty to turn token
  // access off.
  EXPECT_EQ(api_token_digest("", "x"), "9dd4e461268c8034f5c8564e155c67a6");  // md5("x")
}

TEST(ApiToken, OnlyTheWholeDigestMatches) {
  const std::string digest = api_token_digest("admin", "secret");
  std::string upper = digest;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  std::string last_wrong = digest;
  // Changes only the last hex digit. It writes '1' when that digit was '0', so the result always
  // differs from the digest.
  last_wrong.back() = last_wrong.back() == '0' ? '1' : '0';
  const struct {
    std::string token;
    bool ok;
  } cases[] = {
      {digest, true},
      {digest.substr(0, 31), false},  // a part of the digest is no token
      {digest.substr(5, 1), false},   // nor one digit of it
      {digest.substr(1), false},
      {digest + "0", false},
      {last_wrong, false},
      {upper == digest ? "x" : upper, false},  // another letter case
      {"", false},
      {std::string(32, '\0'), false},
  };
  // Each case compares its token with the whole digest. Prefixes, single digits, one-off strings,
  // extra characters, another letter case and embedded NULs must all fail, and the failing token
  // is printed.
  for (const auto& c : cases) EXPECT_EQ(api_token_matches(c.token, digest), c.ok) << c.token;
  // Token access off: the digest of nothing matches nothing, not even itself.
  EXPECT_FALSE(api_token_matches("d41d8cd98f00b204e9800998ecf8427e", ""));
  // With an empty digest nothing is accepted. Even an empty token does not match an empty digest.
  EXPECT_FALSE(api_token_matches("", ""));
}

// The peer text counts only as a dotted quad whose first part is 127, followed by nothing or a
// colon and a non-empty decimal port. Each part must be plain decimal with no leading zero. Names,
// short forms, IPv6, extra fields and stray characters are all rejected.
TEST(ApiPeer, NumericLoopbackOnly) {
  const struct {
    const char* peer;
    bool loopback;
  } cases[] = {
      {"127.0.0.1:5000", true},
      {"127.0.0.2:1", true},
      {"127.255.255.254:65535", true},
      {"127.0.0.1", true},
      {"128.0.0.1:5000", false},
      {"10.127.0.0.1:5000", false},  // contains the text, is no address
      {"192.168.127.0:127", false},
      {"1127.0.0.1:80", false},
      {"127.0.0.10:80", true},
      {"0127.0.0.1:80", false},  // no octal or padded parts
      {"127.1:80", false},       // no short forms
      {"127.0.0.1.evil:80", false},
      {"127.0.0.1:", false},
      {"127.0.0.1:80:90", false},
      {"127.0.0.1:8x", false},
      {"localhost:80", false},
      {"", false},
      {":80", false},
      {"::1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_loopback_peer(c.peer), c.loopback) << c.peer;
}

// api_access_allowed(token, peer, user, pwd): when credentials are configured, a non-empty token
// decides alone, and a wrong one is refused even from loopback. An empty token falls back to the
// loopback test.
TEST(ApiAccess, TokenOrLoopbackPeer) {
  const std::string digest = api_token_digest("admin", "secret");
  const struct {
    const char* user;
    const char* pwd;
    std::string token;
    const char* peer;
    bool allowed;
  } cases[] = {
      // Credentials configured: a token decides wherever the peer is.
      {"admin", "secret", digest, "203.0.113.9:4000", true},
      {"admin", "secret", digest, "127.0.0.1:4000", true},
      {"admin", "secret", digest.substr(0, 8), "203.0.113.9:4000", false},
      {"admin", "secret", "wrong", "127.0.0.1:4000", false},
      // ... and without one, only a loopback peer passes.
      {"admin", "secret", "", "127.0.0.1:4000", true},
      {"admin", "secret", "", "203.0.113.9:4000", false},
      {"admin", "secret", "", "10.127.0.0.1:4000", false},
      // Nothing configured: token access is off.
      {"", "", "d41d8cd98f00b204e9800998ecf8427e", "203.0.113.9:4000", false},
      {"", "", "d41d8cd98f00b204e9800998ecf8427e", "127.0.0.1:4000", true},
      {"", "", "", "127.0.0.5:4000", true},
      {"", "", "", "203.0.113.9:4000", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(api_access_allowed(c.token, c.peer, c.user, c.pwd), c.allowed)
        << c.user << "/" << c.pwd << " token " << c.token << " from " << c.peer;
}

TEST(ApiTexts, StreamUrlAndLines) {
  // The guard puts the port, SSL flag and the other saved statics back when the test ends.
  ConfigGuard guard;
  RTMPConfig::mRtmpSSL = false;
  RTMPConfig::mRtmpPort = 1935;
  const std::string D = kDefaultVhost;
  // No configured virtual host matches the asked host, so the URL names kDefaultVhost and drops
  // the asked host and its port.
  EXPECT_EQ(api_stream_url("media.example:8080", "abc"), "rtmp://" + D + "/live/abc");
  // A trailing slash on the stream name is dropped.
  EXPECT_EQ(api_stream_url("127.0.0.1", "abc/"), "rtmp://" + D + "/live/abc");
  // A stream name of ".." gives no URL at all.
  EXPECT_EQ(api_stream_url("h", ".."), "");
  RTMP_vhost named;
  named.name = "media.example";
  // Registers a named virtual host, so that a Host naming it maps to it and not to the default.
  RTMPConfig::mForwardUrl[named.name] = named;
  RTMPConfig::mRtmpPort = 1936;
  RTMPConfig::mRtmpSSL = true;
  EXPECT_EQ(api_stream_url("MEDIA.example:1", "s"), "rtmp://media.example/live/s");
  // Removed by hand, because ConfigGuard does not restore mForwardUrl.
  RTMPConfig::mForwardUrl.erase(named.name);

  EXPECT_EQ(api_lines({}), "");
  // Every line gets its own CRLF, the last one included, so an empty list gives an empty text.
  EXPECT_EQ(api_lines({"rtmp:2", "flv:0"}), "rtmp:2\r\nflv:0\r\n");
  EXPECT_EQ(api_session_text("rtmp://h/live/s", {}), "rtmp://h/live/s\r\n");
  std::deque<rtmp_node> nodes;
  nodes.emplace_back(RTMP_TYPE_APP, "app line");
  nodes.emplace_back(RTMP_TYPE_HLS, "hls line");
  // The URL line comes first, then each node's text indented by four spaces and ended with CRLF,
  // in deque order.
  EXPECT_EQ(api_session_text("u", nodes), "u\r\n    app line\r\n    hls line\r\n");
}

TEST(ApiTexts, PlayUrlsNameTheHostTheClientAskedBy) {
  // Lines as the hub and the packagers write them: registry key, HTTP-FLV, WebSocket-FLV,
  // signalling over TLS, HLS, DASH labelled for HTTPS, RTSP by the virtual host's name, and a
  // configured virtual host's, which the Host that asked maps to as well.
  const std::string D = kDefaultVhost;
  // The input as the server writes it, always with the default virtual host's name. api_name_host
  // must replace that name with whatever authority the asker has.
  const std::string text =
      "rtmp://" + D + "/live/cam\r\n    http-flv(obj: all, url: http://" + D +
      ":8080/live/cam.flv)\r\n    websock-flv(obj: all, url: ws://" + D +
      ":8080/live/cam)\r\n    rtmp-webrtc(obj: all, url: https://" + D +
      ":8443/live/cam.wms)\r\n    http-hls(obj: 0x1, vod: no, url: http://" + D +
      ":8080/live/cam.m3u8)\r\n    https-dash(obj: 0x2, vod: no, url: http://" + D +
      ":8080/live/cam.mpd)\r\n    rtsp-rtmp(obj: 0x3, url: rtsp://" + D +
      "/live/cam)\r\n    other(url: http://media.example:8080/live/x.flv)\r\n";
  // In urls, the first seven entries are the rewritten URLs in the order the lines appear, and the
  // last two are the labels expected for the hls and dash lines.
  struct Case {
    const char* name;
    std::string host_header;
    std::string local;
    bool tls;
    bool rtsp_tls;
    // http-flv, websock-flv, webrtc, hls, dash, rtsp, other; then the labels of hls and dash
    std::vector<std::string> urls;
  };
  const std::vector<Case> cases = {
      {"host with its port", "127.0.0.1:8080", "127.0.0.1:8080", false, false,
       {"http://127.0.0.1:8080/live/cam.flv", "ws://127.0.0.1:8080/live/cam",
        "http://127.0.0.1:8080/live/cam.wms", "http://127.0.0.1:8080/live/cam.m3u8",
        "http://127.0.0.1:8080/live/cam.mpd", "rtsp://127.0.0.1:8554/live/cam",
        "http://127.0.0.1:8080/live/x.flv", "http-hls", "http-dash"}},
      // A player behind a proxy on the default port names no port: its URLs name none either.
      {"a name on the default port", "Media.Example", "10.0.0.5:8080", false, false,
       {"http://Media.Example/live/cam.flv", "ws://Media.Example/live/cam",
        "http://Media.Example/live/cam.wms", "http://Media.Example/live/cam.m3u8",
        "http://Media.Example/live/cam.mpd", "rtsp://Media.Example:8554/live/cam",
        "http://Media.Example/live/x.flv", "http-hls", "http-dash"}},
      {"asked over TLS, RTSPS on", "cdn.example:9443", "10.0.0.5:9443", true, true,
       {"https://cdn.example:9443/live/cam.flv", "wss://cdn.example:9443/live/cam",
        "https://cdn.example:9443/live/cam.wms", "https://cdn.example:9443/live/cam.m3u8",
        "https://cdn.example:9443/live/cam.mpd", "rtsps://cdn.example:8554/live/cam",
        "https://cdn.example:9443/live/x.flv", "https-hls", "https-dash"}},
      {"no host header: our own address", "", "192.0.2.7:8080", false, false,
       {"http://192.0.2.7:8080/live/cam.flv", "ws://192.0.2.7:8080/live/cam",
        "http://192.0.2.7:8080/live/cam.wms", "http://192.0.2.7:8080/live/cam.m3u8",
        "http://192.0.2.7:8080/live/cam.mpd", "rtsp://192.0.2.7:8554/live/cam",
        "http://192.0.2.7:8080/live/x.flv", "http-hls", "http-dash"}},
  };
  // Hosts that are no host fall back to our own address, as the case above.
  const std::vector<std::string> unusable = {"evil.example/x?", "a b", "a b:8080", ":8080",
                                             "x:y:z", "host:123456", "h\tx", D};
  // Every unusable Host is tried as a copy of the no-header case, so each one must fall back to
  // the local address.
  std::vector<Case> all = cases;
  for (const std::string& h : unusable) {
    Case c = cases[3];
    c.host_header = h;
    // A Host that equals the default virtual host's own key is also unusable. It is paired with an
    // IPv6 local address, so the fallback must keep the brackets.
    if (h == D) {  // the key itself, over IPv6
      c.local = "[::1]:8080";
      c.urls = {"http://[::1]:8080/live/cam.flv", "ws://[::1]:8080/live/cam",
                "http://[::1]:8080/live/cam.wms", "http://[::1]:8080/live/cam.m3u8",
                "http://[::1]:8080/live/cam.mpd", "rtsp://[::1]:8554/live/cam",
                "http://[::1]:8080/live/x.flv", "http-hls", "http-dash"};
    }
    all.push_back(c);
  }
  for (const Case& c : all) {
    ApiAsker asker;
    // api_asker_authority keeps a usable Host header as given, with its letter case and without
    // adding a port. Otherwise it uses the local address.
    asker.authority = api_asker_authority(c.host_header, c.local);
    asker.tls = c.tls;
    asker.rtsp_port = 8554;
    asker.rtsp_tls = c.rtsp_tls;
    const std::string out = api_name_host(text, asker);
    // The flv label follows the asker's TLS flag: "http-flv" becomes "https-flv" over TLS. The
    // websocket and webrtc labels stay as they are, and the hls and dash labels are replaced
    // whatever the input said. For example, the "https-dash" input becomes "http-dash" without
    // TLS.
    const std::string expected =
        "rtmp://" + D + "/live/cam\r\n    " + (c.tls ? "https" : "http") +
        "-flv(obj: all, url: " + c.urls[0] + ")\r\n    websock-flv(obj: all, url: " + c.urls[1] +
        ")\r\n    rtmp-webrtc(obj: all, url: " + c.urls[2] + ")\r\n    " + c.urls[7] +
        "(obj: 0x1, vod: no, url: " + c.urls[3] + ")\r\n    " + c.urls[8] +
        "(obj: 0x2, vod: no, url: " + c.urls[4] + ")\r\n    rtsp-rtmp(obj: 0x3, url: " + c.urls[5] +
        ")\r\n    other(url: " + c.urls[6] + ")\r\n";
    EXPECT_EQ(expected, out) << c.name << " / " << c.host_header;
  }
  // Lines without a play URL, and URLs of other schemes, stay as they are.
  ApiAsker asker;
  asker.authority = "h:1";
  // Nothing here has an http, ws or rtsp URL: one line has no url field, one has an rtmp URL, and
  // the text ends in "url: " with nothing after it.
  const std::string plain = "rtmp-app(obj: 0x1)\r\n    x(url: rtmp://_default_/live/c)\r\nurl: ";
  EXPECT_EQ(api_name_host(plain, asker), plain);
}

TEST(ApiTexts, RtspBlockFromTheInstalledCall) {
  // With no call installed, the RTSP block is empty.
  set_rtsp_statistics(nullptr);
  EXPECT_EQ(rtsp_statistics(), "");
  set_rtsp_statistics([] { return std::string("rtsp block\r\n"); });
  EXPECT_EQ(rtsp_statistics(), "rtsp block\r\n");
  // The call is cleared again so later tests see none installed.
  set_rtsp_statistics(nullptr);
}

TEST(RecordingsListing, NamesPercentEncodedOneALine) {
  EXPECT_EQ(listing_text({}), "");
  // '-', ' ' and '_' become upper-case %XX escapes, while letters, digits, '.' and '/' stay. Each
  // name is followed by CRLF, in the order given.
  EXPECT_EQ(listing_text({"2020-01-01", "10-00-00", "a b", "x.y/z_"}),
            "2020%2D01%2D01\r\n10%2D00%2D00\r\na%20b\r\nx.y/z%5F\r\n");
  // Only .m3u8 names yield a time, with the extension cut. The .ts and .info files of the same
  // time add no duplicates.
  EXPECT_EQ(recording_times({"10-00-00.m3u8", "10-00-00.ts", "10-00-00.info", "11-30-00.m3u8"}),
            (std::deque<std::string>{"10-00-00", "11-30-00"}));
}

TEST(RecordingsListing, DaysAndTimesOfAStreamDirectory) {
  httptest::TempDir root;
  // The stream directory holds day directories, each holding one playlist per recording.
  const std::string stream = root.path() + "h-1936/cam";
  root.write("h-1936/cam/2020-01-01/10-00-00.m3u8", "#EXTM3U\n");
  root.write("h-1936/cam/2020-01-01/10-00-00.ts", "x");
  root.write("h-1936/cam/2020-01-01/10-00-00.info", "x");
  root.write("h-1936/cam/2020-01-01/12-30-15.m3u8", "#EXTM3U\n");
  root.write("h-1936/cam/2020-01-02/13-00-00.m3u8", "#EXTM3U\n");
  // A file beside the day directories must not be listed as a day.
  root.write("h-1936/cam/live.m3u8", "#EXTM3U\n");  // a file, not a day

  std::string days = recordings_listing(stream, "");
  EXPECT_NE(days.find("2020%2D01%2D01\r\n"), std::string::npos) << days;
  EXPECT_NE(days.find("2020%2D01%2D02\r\n"), std::string::npos) << days;
  // The size check proves exactly two entries, so live.m3u8 was left out.
  EXPECT_EQ(days.size(), 2 * std::string("2020%2D01%2D01\r\n").size()) << days;

  std::string times = recordings_listing(stream, "2020-01-01");
  EXPECT_NE(times.find("10%2D00%2D00\r\n"), std::string::npos) << times;
  EXPECT_NE(times.find("12%2D30%2D15\r\n"), std::string::npos) << times;
  EXPECT_EQ(times.size(), 2 * std::string("10%2D00%2D00\r\n").size()) << times;

  // An unknown day gives an empty listing, and so does a directory that does not exist.
  EXPECT_EQ(recordings_listing(stream, "2021-01-01"), "");
  EXPECT_EQ(recordings_listing(root.path() + "nothing/here", ""), "");
}

// http_file_path joins the home and the request path, adding a '/' when the home lacks one, and
// maps "/" to index.html. Any ".." step, including one written with backslashes, gives an empty
// path instead of a file outside the home.
TEST(WebFiles, PathsStayUnderTheHome) {
  ConfigGuard guard;
  const struct {
    const char* home;
    const char* path;
    const char* file;
  } cases[] = {
      {"/srv/www/", "/", "/srv/www/index.html"},
      {"/srv/www", "/", "/srv/www/index.html"},
      {"/srv/www/", "/app/main.js", "/srv/www/app/main.js"},
      {"/srv/www", "/style.css", "/srv/www/style.css"},
      {"/srv/www/", "/../etc/passwd.html", ""},
      {"/srv/www/", "/a/../../x.html", ""},
      {"/srv/www/", "/..", ""},
      {"/srv/www/", "/a\\..\\x.css", ""},
  };
  for (const auto& c : cases) {
    RTMPConfig::mHttpHome = c.home;
    EXPECT_EQ(http_file_path(c.path), c.file) << c.home << " " << c.path;
  }
  RTMPConfig::mHttpHome = "/srv/www/";
  // The explicit length keeps the NUL byte. A NUL inside the path is refused even before a ".."
  // that would also be refused.
  EXPECT_EQ(http_file_path(std::string("/a\0/../../x.html", 16)), "");
  // A trailing NUL is refused too, although the path before it would be valid.
  EXPECT_EQ(http_file_path(std::string("/x.html\0", 8)), "");
}

TEST(WebFiles, ContentTypeByWhatThePathContains) {
  const struct {
    const char* path;
    const char* type;
  } cases[] = {
      {"/", "text/html"},           {"/index.html", "text/html"},
      {"/a.js", "text/javascript"}, {"/a.json.css", "text/javascript"},
      {"/a.css", "text/css"},       {"/favicon.ico", "application/octet-stream"},
      {"/x.html.js", "text/html"},
  };
  // The type is chosen by what the path contains, not by how it ends. HTML wins over script and
  // script over CSS: "/x.html.js" is HTML, and ".json" contains ".js". Anything unmatched is
  // octet-stream.
  for (const auto& c : cases) EXPECT_STREQ(web_content_type(c.path), c.type) << c.path;
}

TEST(ApiText, AddressesAreHiddenButStayDistinct) {
  const std::string text =
      "rtmp-app(obj: 0x55d0c0ffee10, gop size: 0x)\r\n"
      "    http-flv(obj: 0x55d0c0ffee10, ip: 1.2.3.4:5)\r\n"
      "    rtsp(obj: 0x7f00deadbeef) url: rtmp://h/live/cam0x12";
  // Every "0x" followed by hex digits, at the start of a word, is replaced by a tag derived from
  // the value and the key.
  const std::string out = api_hide_addresses(text, 0x1234);
  EXPECT_EQ(std::string::npos, out.find("55d0c0ffee10"));
  EXPECT_EQ(std::string::npos, out.find("deadbeef"));
  // "0x" with no digit, and hex inside a word, are not addresses.
  EXPECT_NE(std::string::npos, out.find("gop size: 0x)"));
  EXPECT_NE(std::string::npos, out.find("cam0x12"));
  // One object, one tag; two objects, two tags; another key, other tags.
  const size_t a = out.find("obj: #"), b = out.find("obj: #", a + 1), c = out.find("obj: #", b + 1);
  ASSERT_NE(std::string::npos, c);
  // Compares a fixed-length slice from each "obj: #". Equal slices for the same address show the
  // tag depends only on the address and the key.
  EXPECT_EQ(out.substr(a, 22), out.substr(b, 22));
  EXPECT_NE(out.substr(a, 22), out.substr(c, 22));
  // Another key gives other tags, while the same key reproduces the output exactly.
  EXPECT_NE(out, api_hide_addresses(text, 0x4321));
  EXPECT_EQ(out, api_hide_addresses(text, 0x1234));
}
