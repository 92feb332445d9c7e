#pragma once
// The rules by which the fan-out hands a stream's messages to its consumers, written once for every
// kind of consumer. Where the kinds really differ, the difference is a named property of the kind
// (ConsumerRules, one row per kind); the small consumer_port overloads only translate "send the
// header" or "was the header sent" into the operations of the three interfaces: every viewer
// (HubViewer), a relay (HubRelay) and an output (HubOutput).
//
// The rules, for one consumer and one message:
// - audio: once the stream has video, a consumer that starts at a picture waits for its video
//   header before any audio; the AAC header goes first, again whenever the publisher sends a new
//   one; frames follow once a header is in.
// - video: the video header goes first, at the first key frame for a consumer that decodes from a
//   key frame, else as soon as the stream has one; again whenever the publisher sends a new one;
//   frames follow once a header is in.
// - a sequence header the hub sends as a consumer's header is not handed to it again as a frame.
// - a consumer that stores the buffer takes one reference on every frame it accepted.
#include <cstdint>
#include <string>

#include "hub/hub_outputs.h"
#include "hub/stream_metadata.h"
#include "hub_ports/hub_ports.h"
#include "hub_ports/shared_buffer.h"
#include "runtime/diag.h"

// How a sequence header sent ahead of a frame is stamped.
enum class HeaderTime : uint8_t {
  kFrame,  // the frame's own timestamp
  kLead,   // a little (kHeaderLeadMs) before the frame, never below 0: the receiver sees its
           // timestamps go forward
  kZero,   // 0
};

struct ConsumerRules {
  const char* kind;
  // Stores the buffer (queue, cache): takes one reference per accepted frame and lets go of it
  // with SharedBuffer::release. Otherwise it copies or serialises at once.
  bool keeps_reference;
  // Its first video header waits for a key frame (a player can only start decoding there).
  // Otherwise the header is offered as soon as the stream has one.
  bool video_from_key_frame;
  // Once the stream has video, audio waits until its video header went out.
  bool audio_after_video;
  // The hub records a header as sent when it sends it. Otherwise the consumer takes the header
  // itself and tells (is_aachdr/is_spspps) whether it accepted it; an empty one is not offered.
  bool hub_marks_headers;
  HeaderTime audio_header_time;
  HeaderTime video_header_time;
  // Audio of a stream without video is pushed out at once instead of waiting for a batch.
  bool flush_audio_without_video;
  // Line printed with the consumer's description when its first video header goes out; null:
  // none.
  const char* video_header_line;
};

namespace consumer_rules {
// The viewer kinds (HubViewer).
extern const ConsumerRules kRtmpPlayer;
extern const ConsumerRules kFlv;  // HTTP-FLV and WebSocket-FLV
extern const ConsumerRules kRelay;  // relay forwards and the gateway link
}  // namespace consumer_rules
// What sets the viewer kinds apart beyond how they are fed: one row each, given at the join.
struct ViewerKind {
  const ConsumerRules* rules;
  const char* name;   // in the hub's join and leave lines: "add player(..)", "add flv(..)"
  const char* count;  // its viewer count: "rtmp:3", "flv:2"
  int stats_kind;     // the kind of its statistics lines (hub_ports/stream_stats.h)
  // Served only while the stream's `flv` setting is on (its viewers stay attached meanwhile).
  bool flv_switch;
};

namespace viewer_kinds {
extern const ViewerKind kRtmpPlayer;
extern const ViewerKind kFlv;  // HTTP-FLV and WebSocket-FLV
}  // namespace viewer_kinds

// The rows of the outputs every published stream gets sit with their registry rows
// (OutputKind, hub/hub_outputs.h).

// Milliseconds a header stamped kLead goes ahead of its frame.
constexpr uint64_t kHeaderLeadMs = 20;
uint64_t header_stamp(HeaderTime rule, uint64_t frame_ts);

// One message of the publisher as every consumer step sees it.
struct HubFrame {
  SharedBuffer* buf;
  bool video;
  bool seq;          // a sequence header (AAC or AVC/HEVC configuration)
  bool key;          // a video key frame (a video sequence header is one too)
  bool video_ready;  // the stream has shown a video sequence header
  const std::string& aac_header;
  const std::string& sps_pps;
  uint8_t video_codec;
  const StreamCodecs& codecs;  // what those headers hold, read once for the outputs
};

// ---- ports: each consumer kind's own operations behind the rules' vocabulary
namespace consumer_port {

// Every viewer kind: a paused one takes nothing live; the hub keeps its header record.
inline bool skip(HubViewer& c) { return c.is_paused(); }
inline bool audio_sent(const HubViewer& c) { return c.headers_sent.audio; }
inline bool video_sent(const HubViewer& c) { return c.headers_sent.video; }
inline void mark_audio(HubViewer& c) { c.headers_sent.audio = true; }
inline void mark_video(HubViewer& c) { c.headers_sent.video = true; }
inline void audio_header(HubViewer& c, const std::string& h, uint64_t ts, const HubFrame&) {
  c.put_rtmp(8, h, ts);
}
inline void video_header(HubViewer& c, const std::string& h, uint64_t ts, const HubFrame&) {
  c.put_rtmp(9, h, ts);
}
inline int put(HubViewer& c, SharedBuffer* b, bool flush) { return c.put_data(b, flush); }
inline std::string info(HubViewer& c) { return c.get_info(false); }

// Sequence headers go to a relay target on the chunk streams the protocol reserves for them.
constexpr int kRelayAudioHeaderChunkStream = 6;
constexpr int kRelayVideoHeaderChunkStream = 7;
// Before the target accepted the publish nothing is sent (and a target that never does is ended).
inline bool skip(HubRelay& c) {
  if (c.is_ready()) return false;
  c.expire_unready();
  return true;
}
inline bool audio_sent(const HubRelay& c) { return c.is_aachdr(); }
inline bool video_sent(const HubRelay& c) { return c.is_spspps(); }
inline void mark_audio(HubRelay& c) { c.has_aachdr(); }
inline void mark_video(HubRelay& c) { c.has_spspps(); }
inline void audio_header(HubRelay& c, const std::string& h, uint64_t ts, const HubFrame&) {
  c.put_rtmp(8, c.media_stream_id(), h, ts, kRelayAudioHeaderChunkStream);
}
inline void video_header(HubRelay& c, const std::string& h, uint64_t ts, const HubFrame&) {
  c.put_rtmp(9, c.media_stream_id(), h, ts, kRelayVideoHeaderChunkStream);
}
inline int put(HubRelay& c, SharedBuffer* b, bool) { return c.put_data(b, false); }
inline std::string info(HubRelay& c) { return c.get_info(false); }

inline bool skip(HubOutput&) { return false; }
inline bool audio_sent(const HubOutput& c) { return c.is_aachdr(); }
inline bool video_sent(const HubOutput& c) { return c.is_spspps(); }
inline void mark_audio(HubOutput&) {}
inline void mark_video(HubOutput&) {}
// Outputs take the headers' decoder configurations, which the hub read once for all of them; one
// an output refused is offered again only once the publisher sent another.
inline void audio_header(HubOutput& c, const std::string&, uint64_t, const HubFrame& f) {
  const AudioConfigRef& config = f.codecs.audio();
  if (!config || config == c.headers_refused.audio) return;
  if (c.put_aachdr(*config) != 0) {
    c.headers_refused.audio = config;
    ++c.headers_refused.audio_count;
  } else {
    c.headers_refused.audio.reset();
  }
}
inline void video_header(HubOutput& c, const std::string&, uint64_t, const HubFrame& f) {
  const VideoConfigRef& config = f.codecs.video();
  if (!config || config == c.headers_refused.video) return;
  if (c.put_spspps(*config) != 0) {
    c.headers_refused.video = config;
    ++c.headers_refused.video_count;
  } else {
    c.headers_refused.video.reset();
  }
}
inline int put(HubOutput& c, SharedBuffer* b, bool) { return c.put_data(b); }
inline std::string info(HubOutput& c) { return c.get_info(); }

}  // namespace consumer_port

// Offers one message to one consumer under the rules of its kind; sets `kept` when it took a
// reference. Runs under the hub's lock and never waits.
template <class Consumer>
void offer_frame(Consumer& c, const ConsumerRules& rules, const HubFrame& f, bool& kept) {
  using namespace consumer_port;
  if (skip(c)) return;
  const uint64_t ts = f.buf->msg_timestamp;
  int taken = -1;
  if (!f.video) {
    if (rules.audio_after_video && f.video_ready && !video_sent(c)) return;
    const bool sent = audio_sent(c);
    if ((f.seq && sent) || (!sent && !f.aac_header.empty())) {
      if (rules.hub_marks_headers) mark_audio(c);
      audio_header(c, f.aac_header, header_stamp(rules.audio_header_time, ts), f);
      // The header just sent is this very message: it must not reach the consumer twice.
      if (f.seq && rules.hub_marks_headers) return;
    }
    if (!audio_sent(c)) return;
    taken = put(c, f.buf, rules.flush_audio_without_video && !f.video_ready);
  } else {
    const bool sent = video_sent(c);
    if ((f.seq && sent) || (!sent && (f.key || !rules.video_from_key_frame))) {
      if (rules.hub_marks_headers) {
        if (f.key) mark_video(c);
        video_header(c, f.sps_pps, header_stamp(rules.video_header_time, ts), f);
        // Said when the consumer starts; the new headers a publisher sends later (some send one
        // before every picture) are the stream's to count (hub/header_changes.h).
        if (rules.video_header_line != nullptr && !sent)
          diag(rules.video_header_line, info(c).c_str());
        if (f.seq) return;  // the header just sent is this very message
      } else if (!f.sps_pps.empty()) {
        video_header(c, f.sps_pps, header_stamp(rules.video_header_time, ts), f);
      }
    }
    if (!video_sent(c)) return;
    taken = put(c, f.buf, false);
  }
  if (taken == 0 && rules.keeps_reference) {
    f.buf->add_ref();
    kept = true;
  }
}
