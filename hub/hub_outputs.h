#pragma once
// The outputs of a stream, as the stream hub sees them (its viewers and relays are in
// hub_ports/hub_ports.h):
// - HubOutput: one output the hub makes for every published stream and owns (a packager, the
//   RTMP-fed RTSP output, ...). Which kinds exist is a registry of rows told to the hub once at
//   start-up (register_output_kind): each row brings the kind's consumer rules, its settings
//   switch, its statistics kind and its factory. The hub names no kind; the program entry
//   installs the real rows (output_kinds/output_kinds.h), tests install recording fakes.
//
// The per-consumer rules of the fan-out (which header first, from which frame on, reference or
// copy) are not here: they are one table in hub/consumer_rules.h.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "media/decoder_config.h"
#include "hub_ports/hub_ports.h"
#include "media/amf0.h"

class SharedBuffer;
class RTMPHubLink;
struct ConsumerRules;
struct RTMP_vhost;

// One output of a published stream. The hub owns it from its factory on, calls close() and then
// deletes it when the hub goes; an output that keeps frames releases each (SharedBuffer::release)
// when done with it, also from its destructor. Every call but the destructor comes under the hub's
// lock and must not wait.
class HubOutput {
 public:
  // The headers it refused (put_aachdr or put_spspps gave -1): the one record of them, which
  // only the hub reads and writes. A refused header is not offered again with every frame (each
  // offer would be refused, and said, once more); a new header from the publisher is.
  //
  // A publisher may send a new header before every picture, each refused: the output says why
  // only for the first refusal of a medium in a publisher's media (says_refusal), the hub counts
  // them all and says the count when the publisher leaves (end_refusals).
  struct HeadersRefused {
    AudioConfigRef audio;
    VideoConfigRef video;
    uint64_t audio_count = 0;
    uint64_t video_count = 0;
  };
  HeadersRefused headers_refused;
  // Whether the refusal of a header of the medium being made now is the publisher's first, which
  // the output says with its reason.
  bool says_refusal(bool video) const {
    return (video ? headers_refused.video_count : headers_refused.audio_count) == 0;
  }
  // The publisher left: the count of its refused headers, when more than the one said, in a line
  // of the output (`kind` and its address) naming the stream; then a new count.
  void end_refusals(const char* kind, const std::string& stream);

  virtual ~HubOutput() = default;
  // Join: the publisher's metadata, whenever the publisher sends some. 0.
  virtual int add_track(const amf_object_t& metadata);
  // Sequence headers, as the decoder configurations the hub read from them once (the FLV body
  // and codec id included): the output takes them itself and tells whether it accepted one.
  virtual bool is_aachdr() const = 0;
  virtual bool is_spspps() const = 0;
  virtual int put_aachdr(const AudioDecoderConfig& config) = 0;
  virtual int put_spspps(const VideoDecoderConfig& config) = 0;
  // Frame: 0 when it took the frame (the hub then adds a reference if the kind keeps them).
  virtual int put_data(SharedBuffer* buffer) = 0;
  // A late joiner of the output waits for its first picture: ahead of the next message the hub
  // hands it the GOP cache from the newest key frame up to that message (the same buffers the
  // live step gave it, in order; empty when there is no such key frame, or the message is one).
  // The output takes a reference on each buffer it keeps.
  virtual bool wants_cached() const;
  virtual void put_cached(const std::vector<SharedBuffer*>& from_key);
  // End of stream: the publisher left; the output stays for the next one.
  virtual void end_of_stream();
  // Statistics: its line, and its viewer count as "<kind>:<n>" (empty: none to show).
  virtual std::string get_info() = 0;
  virtual std::string viewer_count();
  // Viewers of its own are attached (RTSP players): the stream stays while they are.
  virtual bool in_use() const { return false; }
  // Leaves whatever it registered with, before it is deleted.
  virtual void close();
};

// What a factory knows of the stream it makes an output for.
struct OutputJoin {
  std::string url;             // the publisher's stream URL
  bool vod = false;            // the publisher came to the VOD application
  RTMPHubLink* hub = nullptr;  // the stream's hub
};

// One kind of output: a registry row.
struct OutputKind {
  // How the fan-out feeds it; rules->kind names it in the log lines.
  const ConsumerRules* rules = nullptr;
  // The kind of its statistics line (hub_ports/stream_stats.h).
  int stats_kind = 0;
  // Its settings switch: the default, then the override of one settings entry (false when the
  // entry does not set it). An entry of the virtual host applies first, then one of the URL.
  std::function<bool()> default_on;
  std::function<bool(const RTMP_vhost& entry, bool& on)> entry_switch;
  // Makes the output for one stream; null when this stream gets none (its side is off, or
  // refused it).
  std::function<std::unique_ptr<HubOutput>(const OutputJoin& join)> make;
  // The codecs it carries, by the FLV sound format (audio) or codec id (video, `h265` set for the
  // configured H.265 id); null: every codec. A stream with one it cannot carry is told once.
  std::function<bool(bool video, uint8_t codec, bool h265)> carries;
  // The name users know it by in that line.
  const char* label = nullptr;
};

// Adds a kind (start-up, before any stream); kinds are fed in the order they were added.
void register_output_kind(const OutputKind& kind);
// Forgets every kind (tests).
void clear_output_kinds();
const std::vector<OutputKind>& output_kinds();
