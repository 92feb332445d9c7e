/*
 * Defines one rules row for each consumer kind, plus two viewer rows that point at them, and
 * converts a HeaderTime rule into a header's timestamp. The rows are aggregate-initialised in the
 * field order listed above them. The rtmp-player row stamps video headers at the frame's time and
 * relays stamp both headers kLead. http-flv stamps video headers at 0 and flushes audio at once
 * when the stream has no video.
 */
#include "hub/consumer_rules.h"

#include "hub_ports/stream_stats.h"

namespace consumer_rules {

// kind, keeps_reference, video_from_key_frame, audio_after_video, hub_marks_headers,
// audio_header_time, video_header_time, flush_audio_without_video, video_header_line
const ConsumerRules kRtmpPlayer = {
    "rtmp-player",           true, true, true, true, HeaderTime::kLead, HeaderTime::kFrame, false,
    "%s inital h264 sps_pps"};
const ConsumerRules kRelay = {"relay",
                              true,
                              true,
                              true,
                              true,
                              HeaderTime::kLead,
                              HeaderTime::kLead,
                              false,
                              "%s inital video spspps!"};
const ConsumerRules kFlv = {"http-flv",
                            true,
                            true,
                            true,
                            true,
                            HeaderTime::kLead,
                            HeaderTime::kZero,
                            true,
                            "%s inital video spspps!"};

}  // namespace consumer_rules

namespace viewer_kinds {
const ViewerKind kRtmpPlayer = {&consumer_rules::kRtmpPlayer, "player", "rtmp", RTMP_TYPE_PLAYER,
                                false};
// Only this row has flv_switch set, so RTMP players are served regardless of the stream's flv
// setting.
const ViewerKind kFlv = {&consumer_rules::kFlv, "flv", "flv", RTMP_TYPE_FLV, true};
}  // namespace viewer_kinds

uint64_t header_stamp(HeaderTime rule, uint64_t frame_ts) {
  switch (rule) {
    case HeaderTime::kLead:
      // With frame_ts = 1000 the header gets 980. Any frame_ts of 20 or less gives 0, so the
      // subtraction cannot wrap.
      return frame_ts > kHeaderLeadMs ? frame_ts - kHeaderLeadMs : 0;
    case HeaderTime::kZero:
      return 0;
    case HeaderTime::kFrame:
      break;
  }
  return frame_ts;
}
