#pragma once
// The statistics lines of a stream, as the stream hub lists them and the HTTP API prints them.
#include <string>

// Kinds of the statistics lines of a stream.
enum rtmp_type {
  RTMP_TYPE_APP = 1,
  RTMP_TYPE_PLAYER = 2,
  RTMP_TYPE_PUBLISHER = 3,
  RTMP_TYPE_WEBRTC = 4,
  RTMP_TYPE_FORWARD = 5,
  RTMP_TYPE_FLV = 6,
  RTMP_TYPE_HLS = 7,
  RTMP_TYPE_DASH = 8,
  RTMP_TYPE_RTSP = 9,
};

// One statistics line of a stream.
struct rtmp_node {
  rtmp_type type;
  std::string info;
  rtmp_node(rtmp_type t, const std::string& text) : type(t), info(text) {}
};
