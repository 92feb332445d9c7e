/*
 * Judges each AAC frame and H.264/H.265 picture against the decoder configurations the hub read,
 * and counts per medium those that cannot be packaged. frame() passes judge()'s verdict to
 * count(), which logs one line when a run of a fault begins and tracks that run in the track's
 * `said` field. end() joins both media's totals through total(), logs them and notes them in the
 * loss ledger, then clears the tracks for the next publisher.
 */
#include "hub/header_losses.h"

#include "runtime/diag.h"
#include "stream_model/loss_ledger.h"

namespace {

const char* why_text(HeaderLosses::Why why) {
  return why == HeaderLosses::Why::kMissing ? "no header" : "a header that cannot be read";
}

}  // namespace

HeaderLosses::Why HeaderLosses::judge(const FlvFrame& frame, const StreamCodecs& codecs) {
  if (frame.aac_frame()) {
    const AudioDecoderConfig* a = codecs.audio().get();
    if (a == nullptr) return Why::kMissing;
    // Rate 0: the AudioSpecificConfig is missing or unreadable; no ADTS header or fMP4 sample
    // entry can be made for the frames.
    return a->sample_rate == 0 ? Why::kUnusable : Why::kNone;
  }
  if (frame.nal_picture()) {
    const VideoDecoderConfig* v = codecs.video().get();
    // A configuration marked neither H.264 nor H.265 counts as missing, not unusable.
    if (v == nullptr || (!v->h264 && !v->h265)) return Why::kMissing;
    // Without its parameter sets no picture can be decoded.
    if (v->read_error != 0 || v->sps.empty() || v->pps.empty()) return Why::kUnusable;
  }
  return Why::kNone;
}

void HeaderLosses::set_stream(const void* self, std::string stream) {
  self_ = self;
  stream_ = std::move(stream);
}

void HeaderLosses::frame(const FlvFrame& frame, const StreamCodecs& codecs) {
  if (!frame.aac_frame() && !frame.nal_picture()) return;
  count(frame.video ? video_ : audio_, frame.video ? "video" : "audio", judge(frame, codecs));
}

void HeaderLosses::count(Track& t, const char* medium, Why why) {
  if (why == Why::kNone) {
    t.said = Why::kNone;  // a later fault begins a new run, said again
    return;
  }
  // Every lost frame is counted, but a line is logged only when the fault differs from the run's.
  // For example, missing then unusable frames give two lines, while ten missing in a row give one.
  ++(why == Why::kMissing ? t.missing : t.unusable);
  if (t.said == why) return;
  t.said = why;
  diag("rtmp-app(%p) %s: %s frames with %s, not packaged (counted until the stream ends)", self_,
       stream_.c_str(), medium, why_text(why));
}

std::string HeaderLosses::total(const Track& t, const char* medium) {
  if (t.missing + t.unusable == 0) return std::string();
  std::string out = std::to_string(t.missing + t.unusable) + " " + medium + " frames ";
  // For example, 3 missing and 0 unusable gives "3 audio frames with no header".
  if (t.unusable == 0) return out + "with " + why_text(Why::kMissing);
  if (t.missing == 0) return out + "with " + why_text(Why::kUnusable);
  return out + "(" + std::to_string(t.missing) + " with " + why_text(Why::kMissing) + ", " +
         std::to_string(t.unusable) + " with " + why_text(Why::kUnusable) + ")";
}

void HeaderLosses::end() {
  std::string lost = total(audio_, "audio");
  const std::string video = total(video_, "video");
  // The separator goes in only when both media lost frames.
  if (!lost.empty() && !video.empty()) lost += ", ";
  lost += video;
  if (!lost.empty()) {
    diag("rtmp-app(%p) %s lost: %s", self_, stream_.c_str(), lost.c_str());
    loss_ledger::note(stream_ + " outputs: " + lost);
  }
  audio_ = Track();
  video_ = Track();
}
