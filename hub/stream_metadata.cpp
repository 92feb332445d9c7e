/*
 * Keeps a stream's latest audio and video decoder configurations, rebuilding one only when its
 * sequence header changes. Turns them into an onMetaData AMF object in which a field appears only
 * for a value the configurations know.
 */
#include "hub/stream_metadata.h"

#include "media/flv_codec_params.h"

void StreamCodecs::set_audio(const std::string& body) {
  if (audio_ && audio_->body == body) return;
  // The object is const and shared, so configurations already handed out stay as they were when a
  // new header replaces this one.
  audio_ = std::make_shared<const AudioDecoderConfig>(read_audio_config(body));
}

void StreamCodecs::set_video(const std::string& body, uint8_t flv_codec, uint32_t h265_codec_id) {
  // Only the body and the FLV codec are compared; the H.265 codec id is not.
  if (video_ && video_->body == body && video_->flv_codec == flv_codec) return;
  video_ =
      std::make_shared<const VideoDecoderConfig>(read_video_config(body, flv_codec, h265_codec_id));
}

void StreamCodecs::clear() {
  audio_.reset();
  video_.reset();
}

amf_object_t metadata_from_headers(const StreamCodecs& codecs) {
  amf_object_t md;
  const VideoDecoderConfig* video = codecs.video().get();
  // A configuration with an empty body counts as no header, and nothing is written for it.
  if (video != nullptr && !video->body.empty()) {
    md["videocodecid"] = AMFValue(static_cast<double>(video->flv_codec));
    // Width, height and frame rate are written only for H.264, and each only when positive.
    if (video->h264) {
      if (video->width > 0 && video->height > 0) {
        md["width"] = AMFValue(static_cast<double>(video->width));
        md["height"] = AMFValue(static_cast<double>(video->height));
      }
      if (video->fps > 0) md["framerate"] = AMFValue(static_cast<double>(video->fps));
    }
  }
  const AudioDecoderConfig* audio = codecs.audio().get();
  if (audio != nullptr && !audio->body.empty()) {
    // Audio is always announced with the AAC codec id, and the sample size below is fixed at 16
    // bits.
    md["audiocodecid"] = AMFValue(static_cast<double>(kFlvSoundAac));
    if (audio->sample_rate > 0)
      md["audiosamplerate"] = AMFValue(static_cast<double>(audio->sample_rate));
    if (audio->channels > 0) {
      md["audiochannels"] = AMFValue(static_cast<double>(audio->channels));
      md["stereo"] = AMFValue(audio->channels >= 2);
    }
    md["audiosamplesize"] = AMFValue(16.0);
  }
  return md;
}
