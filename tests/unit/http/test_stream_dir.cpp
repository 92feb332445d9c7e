// The stream directory is built from names the publisher chose: only the safe forms may reach the
// file system.
#include <gtest/gtest.h>

#include <string>

#include "http/stream_dir.h"
#include "runtime/rtmp_config.h"

namespace {

TEST(StreamDir, OnlySafeHostsAndStreamNamesMakeADirectory) {
  RTMPConfig::resetDefaults();
  RTMPConfig::mHlsRootPath = "/srv/media/";
  struct Case {
    const char* url;
    const char* dir;  // "" = refused
  } cases[] = {
      {"rtmp://example.com/live/cam", "/srv/media/example.com/cam"},
      {"rtmps://10.0.0.1:1936/live/cam_1.hd-2", "/srv/media/10.0.0.1-1936/cam_1.hd-2"},
      {"rtmp://h/live/a/b/c", "/srv/media/h/a/b/c"},
      {"rtmp://h/vod/..x", "/srv/media/h/..x"},
      // refused: traversal, empty or odd components, characters outside the sets
      {"rtmp://h/live/..", ""},
      {"rtmp://h/live/.", ""},
      {"rtmp://h/live/a/../../etc", ""},
      {"rtmp://h/live/a//b", ""},
      {"rtmp://h/live/a/", ""},
      {"rtmp://h/live/", ""},
      {"rtmp://h/live//abs", ""},
      {"rtmp://h/live/cam?key=1", ""},
      {"rtmp://h/live/c am", ""},
      {"rtmp://h/live/c%2e", ""},
      {"rtmp://h/live/c\\d", ""},
      {"rtmp://h/live/caf\xc3\xa9", ""},
      {"rtmp://../live/cam", ""},
      {"rtmp://./live/cam", ""},
      {"rtmp://h_x/live/cam", ""},
      {"rtmp://user@h/live/cam", ""},
      {"rtmp:///live/cam", ""},
      // not an RTMP stream URL at all
      {"http://h/live/cam", ""},
      {"rtmp://h/live", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.dir, safe_stream_dir(c.url)) << c.url;
  const std::string nul("rtmp://h/live/a\0b", 17);
  EXPECT_EQ("", safe_stream_dir(nul));
  RTMPConfig::resetDefaults();
}

}  // namespace
