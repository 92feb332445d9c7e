#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/rtmp_config.h"
#include "stream_model/stream_identity.h"
#include "stream_model/vhost_settings.h"

namespace {

const std::vector<std::string> kVhosts = {"Cams.Example.", "[::1]", "other-host:1936"};
const std::string D = kDefaultVhost;

// A name of `bytes` bytes made of 100-byte elements joined by "/".
std::string long_name(size_t bytes) {
  std::string name;
  while (name.size() < bytes) name += name.size() % 101 == 100 ? '/' : 'n';
  if (name.back() == '/') name.back() = 'n';
  return name;
}

}  // namespace

TEST(StreamIdentity, HostsNormalise) {
  struct Case {
    std::string authority;
    bool ok;
    std::string host;
  };
  const Case cases[] = {
      {"127.0.0.1", true, "127.0.0.1"},
      {"127.0.0.1:1935", true, "127.0.0.1"},
      {"127.0.0.1:554", true, "127.0.0.1"},
      {"LocalHost:8080", true, "localhost"},
      {"localhost.", true, "localhost"},
      {"localhost..:1", true, "localhost"},
      {"host:", true, "host"},
      {"user:secret@Host:554", true, "host"},
      {"[::1]:554", true, "[::1]"},
      {"[::1]", true, "[::1]"},
      {"[FE80::1]:8080", true, "[fe80::1]"},
      {"under_score.example", true, "under_score.example"},
      {"", false, ""},
      {".", false, ""},
      {":1935", false, ""},
      {"host:65536", false, ""},
      {"host:123456", false, ""},
      {"host:12a", false, ""},
      {"host:1:2", false, ""},
      {"[::1", false, ""},
      {"[]:1", false, ""},
      {"[::1]x", false, ""},
      {"ho st", false, ""},
      {"host/x", false, ""},
      {"ho%2Est", false, ""},
      {"host\r\nX: y", false, ""},
  };
  for (const Case& c : cases) {
    std::string host = "stale";
    EXPECT_EQ(c.ok, normalise_host(c.authority, host)) << c.authority;
    EXPECT_EQ(c.host, host) << c.authority;
  }
}

TEST(StreamIdentity, OneIdentityForEverySpelling) {
  struct Case {
    std::string authority, path;
    IdentityError err;
    std::string vhost, app, name;
  };
  const Case cases[] = {
      // Every name or address not configured is the one default virtual host.
      {"127.0.0.1", "/live/cam", IdentityError::None, D, "live", "cam"},
      {"127.0.0.1:1935", "live/cam", IdentityError::None, D, "live", "cam"},
      {"localhost:554", "/live/cam", IdentityError::None, D, "live", "cam"},
      {"LOCALHOST", "/live/cam/", IdentityError::None, D, "live", "cam"},
      {"192.0.2.7:8080", "//live//cam//", IdentityError::None, D, "live", "cam"},
      {"[::2]:554", "/live/cam?token=1", IdentityError::None, D, "live", "cam"},
      {"cams.example.net", "/live/cam#x", IdentityError::None, D, "live", "cam"},
      // Configured names are their own virtual hosts, in any spelling, on any port.
      {"cams.example", "/live/cam", IdentityError::None, "cams.example", "live", "cam"},
      {"CAMS.EXAMPLE.:1936", "/live/cam", IdentityError::None, "cams.example", "live", "cam"},
      {"[::1]:554", "/live/cam", IdentityError::None, "[::1]", "live", "cam"},
      {"other-host", "/live/cam", IdentityError::None, "other-host", "live", "cam"},
      // The name keeps its case and its inner "/".
      {"h", "/live/Cam", IdentityError::None, D, "live", "Cam"},
      {"h", "/live/a//b/", IdentityError::None, D, "live", "a/b"},
      {"h", "/app2/x?y=/../", IdentityError::None, D, "app2", "x"},
      // Refused: empty parts, path steps, bytes that must not reach a key.
      {"", "/live/cam", IdentityError::BadHost, "", "", ""},
      {"h:99999", "/live/cam", IdentityError::BadHost, "", "", ""},
      {"h", "", IdentityError::NoApp, "", "", ""},
      {"h", "///", IdentityError::NoApp, "", "", ""},
      {"h", "/live", IdentityError::NoName, "", "", ""},
      {"h", "/live/?cam", IdentityError::NoName, "", "", ""},
      {"h", "/live/../cam", IdentityError::BadPath, "", "", ""},
      {"h", "/live/./cam", IdentityError::BadPath, "", "", ""},
      {"h", "/../live/cam", IdentityError::BadPath, "", "", ""},
      {"h", "/live/a\\b", IdentityError::BadPath, "", "", ""},
      {"h", "/live/a\nb", IdentityError::BadPath, "", "", ""},
      // Bytes a name may hold as they stand: UTF-8, '%' (escapes are the HTTP side's to undo),
      // blanks.
      {"h", "/live/caf\xc3\xa9", IdentityError::None, D, "live", "caf\xc3\xa9"},
      {"h", "/live/a%2Fb c", IdentityError::None, D, "live", "a%2Fb c"},
      // A name the file system could not hold as a directory is no name: an element longer than a
      // file name, a whole name longer than the limit (with short elements), and the longest that
      // still are names.
      {"h", "/live/" + std::string(kMaxNameElementBytes, 'x'), IdentityError::None, D, "live",
       std::string(kMaxNameElementBytes, 'x')},
      {"h", "/live/" + std::string(kMaxNameElementBytes + 1, 'x'), IdentityError::NameTooLong, "",
       "", ""},
      {"h", "/live/" + std::string(5000, 'x'), IdentityError::NameTooLong, "", "", ""},
      {"h", "/" + std::string(kMaxNameElementBytes + 1, 'a') + "/cam", IdentityError::NameTooLong,
       "", "", ""},
      {"h", "/live/" + long_name(kMaxNameBytes), IdentityError::None, D, "live",
       long_name(kMaxNameBytes)},
      {"h", "/live/" + long_name(kMaxNameBytes + 1), IdentityError::NameTooLong, "", "", ""},
  };
  for (const Case& c : cases) {
    StreamIdentity id;
    const std::string what = c.authority + " " + c.path;
    ASSERT_EQ(c.err, make_stream_identity(c.authority, c.path, kVhosts, id)) << what;
    if (c.err != IdentityError::None) continue;
    EXPECT_EQ(c.vhost, id.vhost) << what;
    EXPECT_EQ(c.app, id.app) << what;
    EXPECT_EQ(c.name, id.name) << what;
  }
}

TEST(StreamIdentity, UrlsOfEveryScheme) {
  struct Case {
    std::string url;
    IdentityError err;
    std::string key;  // url("rtmp")
  };
  const Case cases[] = {
      {"rtmp://127.0.0.1/live/cam", IdentityError::None, "rtmp://" + D + "/live/cam"},
      {"rtmps://127.0.0.1:443/live/cam?key=s3cret", IdentityError::None,
       "rtmp://" + D + "/live/cam"},
      {"rtsp://127.0.0.1:554/live/cam", IdentityError::None, "rtmp://" + D + "/live/cam"},
      {"RTSP://LOCALHOST/live/cam/", IdentityError::None, "rtmp://" + D + "/live/cam"},
      {"rtsps://[::1]:322//live/cam", IdentityError::None, "rtmp://[::1]/live/cam"},
      {"http://cams.example:8080/live/cam", IdentityError::None, "rtmp://cams.example/live/cam"},
      {"ws://h/live/cam", IdentityError::None, "rtmp://" + D + "/live/cam"},
      {"wss://h/live/cam", IdentityError::None, "rtmp://" + D + "/live/cam"},
      {"https://h/live/cam", IdentityError::None, "rtmp://" + D + "/live/cam"},
      {"ftp://h/live/cam", IdentityError::BadHost, ""},
      {"/live/cam", IdentityError::BadHost, ""},
      {"rtsp:///live/cam", IdentityError::BadHost, ""},
      {"rtsp://h", IdentityError::NoApp, ""},
      {"rtsp://h?live/cam", IdentityError::NoApp, ""},
      {"rtsp://h/live", IdentityError::NoName, ""},
  };
  for (const Case& c : cases) {
    StreamIdentity id;
    ASSERT_EQ(c.err, stream_identity_from_url(c.url, kVhosts, id)) << c.url;
    if (c.err != IdentityError::None) continue;
    EXPECT_EQ(c.key, id.url("rtmp")) << c.url;
  }
}

TEST(StreamIdentity, KeysAndPaths) {
  StreamIdentity id{"cams.example", "live", "a/b"};
  EXPECT_EQ("rtsp://cams.example/live/a/b", id.url("rtsp"));
  EXPECT_EQ("/live/a/b", id.path());
  EXPECT_STREQ("bad path", identity_error_text(IdentityError::BadPath));
}

TEST(StreamIdentity, SettingsEntriesMatchInAnySpelling) {
  auto saved = RTMPConfig::mForwardUrl;
  RTMPConfig::mForwardUrl.clear();
  RTMP_vhost v;
  v.name = "Cams.Example";
  RTMPConfig::mForwardUrl[v.name] = v;
  RTMP_vhost u;
  u.name = "rtmp://CAMS.example:1936/live//door";
  u.is_url = true;
  RTMPConfig::mForwardUrl[u.name] = u;
  RTMP_vhost w;
  w.name = "rtmp://127.0.0.1/live/yard";
  w.is_url = true;
  RTMPConfig::mForwardUrl[w.name] = w;

  StreamIdentity door, yard, other;
  ASSERT_EQ(IdentityError::None, stream_identity("cams.example.", "/live/door/", door));
  ASSERT_EQ(IdentityError::None, stream_identity("LOCALHOST:1935", "live/yard", yard));
  ASSERT_EQ(IdentityError::None, stream_identity("cams.example", "live/yard", other));
  EXPECT_EQ("cams.example", door.vhost);
  EXPECT_EQ(D, yard.vhost);
  ASSERT_NE(nullptr, vhost_entry_of(door));
  EXPECT_EQ("Cams.Example", vhost_entry_of(door)->name);
  EXPECT_EQ(nullptr, vhost_entry_of(yard));
  ASSERT_NE(nullptr, url_entry_of(door));
  EXPECT_EQ(u.name, url_entry_of(door)->name);
  // A URL entry written with one address of the default host names the stream under every other.
  ASSERT_NE(nullptr, url_entry_of(yard));
  EXPECT_EQ(w.name, url_entry_of(yard)->name);
  EXPECT_EQ(nullptr, url_entry_of(other));
  RTMPConfig::mForwardUrl = saved;
}

TEST(StreamIdentity, VodNamesTheLiveApplicationsStreams) {
  // Every side folds "vod" the same way: RTMP's connect, RTSP's ANNOUNCE and DESCRIBE, HTTP paths.
  struct Case {
    std::string app, folded;
    bool vod;
  };
  const std::vector<Case> cases = {
      {"vod", "live", true},    // the live application's stream, recorded
      {"live", "live", false},  // itself
      {"VOD", "VOD", false},    // application names are taken as written
      {"vodx", "vodx", false},  // only the whole name
      {"", "", false},          // no application
  };
  for (const Case& c : cases) {
    std::string app = c.app;
    EXPECT_EQ(c.vod, fold_vod_app(app)) << c.app;
    EXPECT_EQ(c.folded, app) << c.app;
  }
  // With another live application name, "vod" names its streams.
  RTMPConfig::mAppLive = "cams";
  std::string app = "vod";
  EXPECT_TRUE(fold_vod_app(app));
  EXPECT_EQ("cams", app);
  RTMPConfig::resetDefaults();
}
