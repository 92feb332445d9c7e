#include "hub/uncarried_codecs.h"

#include "hub/consumer_rules.h"
#include "media/flv_codec_params.h"

void UncarriedCodecs::restart() {
  audio_codec_ = kNone;
  video_codec_ = kNone;
}

bool UncarriedCodecs::first_seen(bool video, uint8_t codec, bool h265) {
  // H.265 shares nothing with the FLV codec ids: it is its own value here.
  const int key = h265 ? 0x100 : codec;
  int& last = video ? video_codec_ : audio_codec_;
  if (last == key) return false;
  last = key;
  return true;
}

std::string UncarriedCodecs::line(const std::string& stream, bool video, uint8_t codec, bool h265,
                                  const std::vector<const OutputKind*>& made) {
  std::string outputs;
  for (const OutputKind* kind : made) {
    if (!kind->carries || kind->carries(video, codec, h265)) continue;
    if (!outputs.empty()) outputs += ", ";
    outputs += kind->label ? kind->label : kind->rules->kind;
  }
  if (outputs.empty()) return std::string();
  const char* name = video ? flv_video_codec_name(codec, h265) : flv_audio_codec_name(codec);
  return "stream " + stream + ": " + (video ? "video " : "audio ") + name + " is not carried by " +
         outputs + "; they go on without it";
}
