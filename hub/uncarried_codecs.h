#pragma once
// What a stream's outputs cannot carry, said once: a publisher whose audio or video codec some of
// the stream's outputs do not carry (MP3 into HLS, DASH or RTSP; H.265 into DASH) plays there
// without that medium, and the operator is told which stream, which codec and which outputs in
// one line, not once per frame and not never.
//
// Said per output and codec once in a publisher's media, whatever comes first: the codec's first
// frame or the output. The hub asks when a medium's codec changes (a compare per frame) and when
// it has made outputs; each time only the outputs not yet told of the present codec are named,
// so a publisher that switches codecs back and forth is not said again for each switch.
#include <cstdint>
#include <string>
#include <vector>

#include "hub/hub_outputs.h"

class UncarriedCodecs {
 public:
  // A new publisher: its codecs are new too, and no output has been told of them.
  void restart();
  // One frame's medium and codec: true when it is not the one the medium had last (per frame: a
  // compare).
  bool first_seen(bool video, uint8_t codec, bool h265);
  // The line for `stream` naming those of `made` (the kinds of the outputs the stream has now)
  // that cannot carry the medium's present codec and were not told of it yet; they count as told
  // from here on. Empty when there is none, or no frame of the medium came yet.
  std::string tell(const std::string& stream, bool video,
                   const std::vector<const OutputKind*>& made);
  // The line for `stream` when some of `made` cannot carry that codec, else an empty text.
  static std::string line(const std::string& stream, bool video, uint8_t codec, bool h265,
                          const std::vector<const OutputKind*>& made);

 private:
  // The codec each medium was last checked for (kNone before the first frame): the FLV codec id
  // or sound format, H.265 its own value.
  static constexpr int kNone = -1;
  struct Present {
    int key = kNone;
    uint8_t codec = 0;
    bool h265 = false;
  };
  // The outputs told of one codec of one medium.
  struct Told {
    bool video;
    int key;
    const OutputKind* kind;
  };
  Present audio_;
  Present video_;
  std::vector<Told> told_;
};
