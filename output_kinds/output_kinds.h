#pragma once
// The registry rows of the outputs every published stream gets: for each kind the rules the
// fan-out feeds it by, its settings switch, its statistics kind and its factory. A new output is
// a folder of its own, one row here and one row in the consumer-rule test.
#include "hub/consumer_rules.h"

namespace output_rules {
// kind, keeps_reference, video_from_key_frame, audio_after_video, hub_marks_headers,
// audio_header_time, video_header_time, flush_audio_without_video, video_header_line
inline constexpr ConsumerRules kHls = {
    "http-hls", true, false, false, false, HeaderTime::kFrame, HeaderTime::kFrame, false, nullptr};
inline constexpr ConsumerRules kDash = {
    "http-dash", true, false, false, false, HeaderTime::kFrame, HeaderTime::kFrame, false, nullptr};
// The RTSP output queues each frame by reference for its hub's coroutine to packetise.
inline constexpr ConsumerRules kRtsp = {
    "rtsp", true, false, false, false, HeaderTime::kFrame, HeaderTime::kFrame, false, nullptr};
}  // namespace output_rules

// Registers every kind above with the hub, in the order the fan-out feeds them (start-up).
void register_output_kinds();
