// The statistics URL helper the hub uses (stand-in until the HTTP side's URL helpers land).
#include <gtest/gtest.h>

#include "http/standin_http_utils.h"
#include "runtime/rtmp_config.h"

namespace {

TEST(FlvUrl, RtmpUrlsBecomeHttpAndWebSocketUrls) {
  RTMPConfig::resetDefaults();
  EXPECT_EQ("http://h:8080/live/cam", HTTPUtils::flv_url(false, "rtmp://h/live/cam", false));
  EXPECT_EQ("ws://h:8080/live/cam", HTTPUtils::flv_url(false, "rtmp://h/live/cam", true));
  EXPECT_EQ("https://h:8181/live/cam", HTTPUtils::flv_url(true, "rtmps://h/live/cam", false));
  EXPECT_EQ("wss://h:8181/live/cam", HTTPUtils::flv_url(true, "rtmp://h/live/cam", true));
  EXPECT_EQ("", HTTPUtils::flv_url(false, "http://h/live/cam", false));
}

}  // namespace
