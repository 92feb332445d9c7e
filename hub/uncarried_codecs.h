#pragma once
// What a stream's outputs cannot carry, said once: a publisher whose audio or video codec some of
// the stream's outputs do not carry (MP3 into HLS, DASH or RTSP; H.265 into DASH) plays there
// without that medium, and the operator is told which stream, which codec and which outputs in
// one line when the codec first shows, not once per frame and not never.
#include <cstdint>
#include <string>
#include <vector>

#include "hub/hub_outputs.h"

class UncarriedCodecs {
 public:
  // A new publisher: its codecs are new too.
  void restart();
  // One frame's medium and codec: true the first time it shows for its medium (per frame: a
  // compare).
  bool first_seen(bool video, uint8_t codec, bool h265);
  // The line for `stream` (its name, never its parameters) when some of the kinds of the outputs
  // the stream has (`made`) cannot carry that codec, else an empty text.
  static std::string line(const std::string& stream, bool video, uint8_t codec, bool h265,
                          const std::vector<const OutputKind*>& made);

 private:
  // The codec each medium was last checked for (kNone before the first frame).
  static constexpr int kNone = -1;
  int audio_codec_ = kNone;
  int video_codec_ = kNone;
};
