/*
 * Tracks each medium's present codec for one publisher and builds a one-line notice naming the
 * outputs that cannot carry it. first_seen records a codec change under a key where H.265 takes
 * 0x100, which lies outside the 8-bit FLV ids. tell skips outputs already noted in told_ for that
 * medium and key, then hands the rest to line, which keeps only the kinds whose carries test
 * fails. restart clears both codecs and told_.
 */
#include "hub/uncarried_codecs.h"

#include <algorithm>

#include "hub/consumer_rules.h"
#include "media/flv_codec_params.h"

void UncarriedCodecs::restart() {
  audio_ = Present();
  video_ = Present();
  told_.clear();
}

bool UncarriedCodecs::first_seen(bool video, uint8_t codec, bool h265) {
  // H.265 shares nothing with the FLV codec ids: it is its own value here.
  const int key = h265 ? 0x100 : codec;
  Present& present = video ? video_ : audio_;
  if (present.key == key) return false;
  present.key = key;
  present.codec = codec;
  present.h265 = h265;
  return true;
}

std::string UncarriedCodecs::tell(const std::string& stream, bool video,
                                  const std::vector<const OutputKind*>& made) {
  const Present& present = video ? video_ : audio_;
  // No frame of this medium has come yet, so there is no codec to report.
  if (present.key == kNone) return std::string();
  std::vector<const OutputKind*> untold;
  for (const OutputKind* kind : made) {
    const bool told = std::any_of(told_.begin(), told_.end(), [&](const Told& t) {
      return t.video == video && t.key == present.key && t.kind == kind;
    });
    if (told) continue;
    untold.push_back(kind);
    // Recorded even when line later finds the kind carries the codec, so later calls skip it too.
    told_.push_back(Told{video, present.key, kind});
  }
  return line(stream, video, present.codec, present.h265, untold);
}

std::string UncarriedCodecs::line(const std::string& stream, bool video, uint8_t codec, bool h265,
                                  const std::vector<const OutputKind*>& made) {
  std::string outputs;
  for (const OutputKind* kind : made) {
    // A kind with no carries test counts as carrying every codec.
    if (!kind->carries || kind->carries(video, codec, h265)) continue;
    if (!outputs.empty()) outputs += ", ";
    // The label wins when set; otherwise the rules' kind names the output.
    outputs += kind->label ? kind->label : kind->rules->kind;
  }
  if (outputs.empty()) return std::string();
  const char* name = video ? flv_video_codec_name(codec, h265) : flv_audio_codec_name(codec);
  return "stream " + stream + ": " + (video ? "video " : "audio ") + name + " is not carried by " +
         outputs + "; they go on without it";
}
