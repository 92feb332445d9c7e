// The metadata a stream without a publisher's onMetaData gets from its sequence headers.
#include <gtest/gtest.h>

#include <string>

#include "hub/stream_metadata.h"

namespace {

std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

double number(const amf_object_t& md, const char* key) {
  return rtmp_get(md, key, AMFValue(-1.0)).as_number();
}

TEST(StreamMetadata, WhatTheHeadersTell) {
  // AAC-LC 48 kHz stereo; an AVC header whose SPS says 1280x720 (Main, level 3.1).
  const std::string aac = bytes({0xAF, 0x00, 0x11, 0x90});
  const std::string avc = bytes({0x17, 0x00, 0,    0,    0,    0x01, 0x4d, 0x40, 0x1f, 0xff, 0xe1,
                                 0x00, 0x0c, 0x67, 0x4d, 0x40, 0x1f, 0xe8, 0x80, 0x28, 0x02, 0xdd,
                                 0x80, 0xb5, 0x01, 0x01, 0x00, 0x04, 0x68, 0xee, 0x3c, 0x80});
  const amf_object_t both = metadata_from_headers(aac, avc, 7);
  EXPECT_EQ(number(both, "videocodecid"), 7);
  EXPECT_EQ(number(both, "width"), 1280);
  EXPECT_EQ(number(both, "height"), 720);
  EXPECT_EQ(number(both, "audiocodecid"), 10);
  EXPECT_EQ(number(both, "audiosamplerate"), 48000);
  EXPECT_EQ(number(both, "audiochannels"), 2);

  const amf_object_t video_only = metadata_from_headers("", avc, 7);
  EXPECT_EQ(number(video_only, "videocodecid"), 7);
  EXPECT_EQ(video_only.count("audiocodecid"), 0u);
  const amf_object_t audio_only = metadata_from_headers(aac, "", 0);
  EXPECT_EQ(audio_only.count("videocodecid"), 0u);
  EXPECT_EQ(number(audio_only, "audiocodecid"), 10);
  EXPECT_TRUE(metadata_from_headers("", "", 0).empty());
}

}  // namespace
