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
  // What the hub holds after each kind of sequence header.
  auto codecs = [](const std::string& audio, const std::string& video) {
    StreamCodecs c;
    if (!audio.empty()) c.set_audio(audio);
    if (!video.empty()) c.set_video(video, 7, 12);
    return c;
  };
  const amf_object_t both = metadata_from_headers(codecs(aac, avc));
  EXPECT_EQ(number(both, "videocodecid"), 7);
  EXPECT_EQ(number(both, "width"), 1280);
  EXPECT_EQ(number(both, "height"), 720);
  EXPECT_EQ(number(both, "audiocodecid"), 10);
  EXPECT_EQ(number(both, "audiosamplerate"), 48000);
  EXPECT_EQ(number(both, "audiochannels"), 2);

  const amf_object_t video_only = metadata_from_headers(codecs("", avc));
  EXPECT_EQ(number(video_only, "videocodecid"), 7);
  EXPECT_EQ(video_only.count("audiocodecid"), 0u);
  const amf_object_t audio_only = metadata_from_headers(codecs(aac, ""));
  EXPECT_EQ(audio_only.count("videocodecid"), 0u);
  EXPECT_EQ(number(audio_only, "audiocodecid"), 10);
  EXPECT_TRUE(metadata_from_headers(codecs("", "")).empty());
}

// A header is read once: a publisher that repeats it keeps the object every output was handed;
// a changed one (an encoder that reconnects with other settings) gets a new one; a publisher
// that leaves takes its headers with it.
TEST(StreamCodecs, ReadOnceUntilTheHeaderChanges) {
  const std::string aac = bytes({0xAF, 0x00, 0x12, 0x10});
  const std::string aac48 = bytes({0xAF, 0x00, 0x11, 0x90});
  const std::string avc = bytes({0x17, 0, 0, 0, 0, 1, 0x4d, 0x40, 0x1f, 0xff, 0xe1, 0, 1, 0x67});
  StreamCodecs codecs;
  EXPECT_EQ(codecs.audio(), nullptr);
  EXPECT_EQ(codecs.video(), nullptr);
  codecs.set_audio(aac);
  codecs.set_video(avc, 7, 12);
  const AudioConfigRef first_audio = codecs.audio();
  const VideoConfigRef first_video = codecs.video();
  ASSERT_NE(first_audio, nullptr);
  ASSERT_NE(first_video, nullptr);
  EXPECT_EQ(first_audio->sample_rate, 44100);
  EXPECT_EQ(first_video->nal_length_size, 4);

  codecs.set_audio(aac);
  codecs.set_video(avc, 7, 12);
  EXPECT_EQ(codecs.audio(), first_audio);
  EXPECT_EQ(codecs.video(), first_video);

  codecs.set_audio(aac48);
  EXPECT_NE(codecs.audio(), first_audio);
  EXPECT_EQ(codecs.audio()->sample_rate, 48000);
  EXPECT_EQ(first_audio->sample_rate, 44100) << "an output holding the old one keeps it whole";

  codecs.clear();
  EXPECT_EQ(codecs.audio(), nullptr);
  EXPECT_EQ(codecs.video(), nullptr);
}

}  // namespace
