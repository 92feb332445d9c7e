// The stream directory made from a publish URL: which hosts and stream names become a path below
// the media root, and that nothing else does.
#include <gtest/gtest.h>

#include <string>

#include "storage/stream_dir.h"
#include "config/rtmp_config.h"
#include "stream_model/stream_identity.h"

namespace {

TEST(StreamDir, AcceptedUrlsMapBelowTheRoot) {
  RTMPConfig::resetDefaults();
  RTMPConfig::mHlsRootPath = "/srv/media/";
  const struct {
    const char* url;
    const char* key;
  } cases[] = {
      {"rtmp://H/live/cam1", "H/cam1"},
      {"rtmp://H:1936/live/cam1", "H-1936/cam1"},  // the port joins the host with '-'
      {"rtmps://cdn-1.example.org/live/x_y.z-1", "cdn-1.example.org/x_y.z-1"},
      {"rtmp://10.0.0.7:19350/vod/a/b/c", "10.0.0.7-19350/a/b/c"},
      {"rtmp://H/live/..x", "H/..x"},  // only the whole component "." or ".." is special
      {"rtmp://H/live/...", "H/..."},
      // The default virtual host has one directory; '_' stands in names it may take.
      {"rtmp://_default_/live/cam", "_default_/cam"},
      {"rtmp://H_1/live/cam", "H_1/cam"},
      // Every name an encoder may publish gets its directory: blanks, '%' as it stands, UTF-8,
      // an element of a file name's whole length.
      {"rtmp://H/live/ca m", "H/ca m"},
      {"rtmp://H/live/cam%2F..", "H/cam%2F.."},
      {"rtmp://H/live/caf\xc3\xa9", "H/caf\xc3\xa9"},
  };
  const std::string longest(kMaxNameElementBytes, 'x');
  EXPECT_EQ(stream_dir_key("rtmp://H/live/" + longest), "H/" + longest);
  for (const auto& c : cases) {
    EXPECT_EQ(stream_dir_key(c.url), c.key) << c.url;
    EXPECT_EQ(safe_stream_dir(c.url), std::string("/srv/media/") + c.key) << c.url;
  }
  RTMPConfig::resetDefaults();
}

TEST(StreamDir, EverythingElseGetsNoDirectory) {
  RTMPConfig::resetDefaults();
  RTMPConfig::mHlsRootPath = "/srv/media/";
  const std::string refused[] = {
      "rtmp://H/live/../../../etc/x",
      "rtmp://H/live/..",
      "rtmp://H/live/.",
      "rtmp://H/live/a/../../b",
      "rtmp://H/live/a/./b",
      "rtmp://H/live/a//b",
      "rtmp://H/live/a/",
      "rtmp://H/live/",
      "rtmp://H/live",
      "rtmp://../live/cam",
      "rtmp://./live/cam",
      "rtmp://..:1935/live/cam",
      "rtmp:///live/cam",
      "rtmp://H:/live/cam",
      "rtmp://H:12a/live/cam",
      "rtmp://H:1:2/live/cam",
      "rtmp://[::1]:1935/live/cam",
      "rtmp://user@H/live/cam",
      "rtmp://H/live/cam?key=1",
      "rtmp://H/live/cam#x",
      "rtmp://H/live/a\\..\\b",
      "rtmp://H/live/" + std::string(kMaxNameElementBytes + 1, 'x'),
      "rtmp://H/live/a/" + std::string(kMaxNameElementBytes + 1, 'x'),
      std::string("rtmp://H/live/ca\0m", 18),
      std::string("rtmp://H\0/live/cam", 18),
      "http://H/live/cam",
      "H/live/cam",
      "",
  };
  for (const std::string& url : refused) {
    EXPECT_EQ(stream_dir_key(url), "") << url;
    EXPECT_EQ(safe_stream_dir(url), "") << url;
  }
  RTMPConfig::resetDefaults();
}

TEST(StreamDir, ADirectoryWhosePathWouldBeTooLongIsRefused) {
  RTMPConfig::resetDefaults();
  // A name within the limits under a root so long that its files could not be named.
  RTMPConfig::mHlsRootPath = "/" + std::string(3500, 'r') + "/";
  const std::string name = std::string(200, 'n') + "/" + std::string(200, 'n') + "/" +
                           std::string(200, 'n');
  EXPECT_EQ(stream_dir_key("rtmp://H/live/" + name), "H/" + name);
  EXPECT_EQ(safe_stream_dir("rtmp://H/live/" + name), "");
  EXPECT_NE(safe_stream_dir("rtmp://H/live/cam"), "");
  RTMPConfig::resetDefaults();
}

}  // namespace
