#pragma once
// The consumers of a stream that belong to the other sides, as the stream hub sees them:
// - HubFlvSession: one HTTP-FLV or WebSocket-FLV viewer, which joins and leaves through the
//   registry (RTMPManager::add_flv, delete_flv) like an RTMP player;
// - HubOutput: one output the hub makes for every published stream and owns (a packager, the
//   RTMP-fed RTSP output, ...). Which kinds exist is a registry of rows told to the hub once at
//   start-up (register_output_kind): each row brings the kind's consumer rules, its settings
//   switch, its statistics kind and its factory. The hub names no kind; the program entry
//   installs the real rows (outputs/output_kinds.h), tests install recording fakes.
//
// The per-consumer rules of the fan-out (which header first, from which frame on, reference or
// copy) are not here: they are one table in hub/consumer_rules.h.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "media/decoder_config.h"
#include "rtmp/rtmp_amf.h"

class SharedBuffer;
class RTMPHubLink;
class LogFraming;
class LogViewer;
class ViewerLog;
struct ConsumerRules;
struct RTMP_vhost;

// One HTTP-FLV or WebSocket-FLV session (HTTPSession). The hub borrows it.
class HubFlvSession {
 public:
  virtual ~HubFlvSession() = default;
  // Records the hub that feeds it (null when it is detached).
  virtual void set_application(RTMPHubLink* app) = 0;
  // One whole message (18 metadata, 8 AAC header, 9 video header) as an FLV tag. 0.
  virtual int put_rtmp(uint8_t type, const std::string& payload, uint64_t timestamp) = 0;
  // One frame. 0: queued by reference (the hub adds one reference, which the session releases
  // once the frame is written or dropped); 1: written as a copy; -1: not taken (dropped). `flush`
  // asks for the frame to go out at once rather than with the next batch.
  virtual int put_data(SharedBuffer* buffer, bool flush) = 0;
  // Wakes the sender for whatever is queued (the stream ended: no later frame will).
  virtual void flush_queued() = 0;
  virtual std::string get_info() = 0;
  // A viewer of the stream's shared log (hub/viewer_log.h): the framing of its connection, which
  // picks the log it reads, and its place in that log. Null: it is fed through put_data alone.
  // Once it reads a log, put_data only starts it there at the frame offered (1), and once its
  // headers are out the hub stops offering it frames: it reads every message from the log.
  virtual const LogFraming* log_framing() { return nullptr; }
  virtual LogViewer* log_viewer() { return nullptr; }
  // The log it reads (null: it left the hub). Its own coroutine writes what the log's flush
  // could not.
  virtual void set_log(ViewerLog* /*log*/) {}
  // Its FLV writer's sequence-header-sent flags, which the hub reads and sets.
  virtual bool is_aachdr() const = 0;
  virtual void has_aachdr(bool on) = 0;
  virtual bool is_spspps() const = 0;
  virtual void has_spspps(bool on) = 0;
};

// One output of a published stream. The hub owns it from its factory on, calls close() and then
// deletes it when the hub goes; an output that keeps frames releases each (SharedBuffer::release)
// when done with it, also from its destructor. Every call but the destructor comes under the hub's
// lock and must not wait.
class HubOutput {
 public:
  virtual ~HubOutput() = default;
  // Join: the publisher's metadata, whenever the publisher sends some. 0.
  virtual int add_track(const amf_object_t& /*metadata*/) { return 0; }
  // Sequence headers, as the decoder configurations the hub read from them once (the FLV body
  // and codec id included): the output takes them itself and tells whether it accepted one.
  virtual bool is_aachdr() const = 0;
  virtual bool is_spspps() const = 0;
  virtual int put_aachdr(const AudioDecoderConfig& config) = 0;
  virtual int put_spspps(const VideoDecoderConfig& config) = 0;
  // Frame: 0 when it took the frame (the hub then adds a reference if the kind keeps them).
  virtual int put_data(SharedBuffer* buffer) = 0;
  // End of stream: the publisher left; the output stays for the next one.
  virtual void end_of_stream() {}
  // Statistics: its line, and its viewer count as "<kind>:<n>" (empty: none to show).
  virtual std::string get_info() = 0;
  virtual std::string viewer_count() { return std::string(); }
  // Leaves whatever it registered with, before it is deleted.
  virtual void close() {}
};

// What a factory knows of the stream it makes an output for.
struct OutputJoin {
  std::string url;                    // the publisher's stream URL
  bool vod = false;                   // the publisher came to the VOD application
  bool socketless_publisher = false;  // a push another side feeds in: never served back to it
  RTMPHubLink* hub = nullptr;         // the stream's hub
};

// One kind of output: a registry row.
struct OutputKind {
  // How the fan-out feeds it; rules->kind names it in the log lines.
  const ConsumerRules* rules = nullptr;
  // The kind of its statistics line (rtmp/stream_stats.h).
  int stats_kind = 0;
  // Its settings switch: the default, then the override of one settings entry (false when the
  // entry does not set it). An entry of the virtual host applies first, then one of the URL.
  std::function<bool()> default_on;
  std::function<bool(const RTMP_vhost& entry, bool& on)> entry_switch;
  // Makes the output for one stream; null when this stream gets none (its side is off, or
  // refused it).
  std::function<std::unique_ptr<HubOutput>(const OutputJoin& join)> make;
};

// Adds a kind (start-up, before any stream); kinds are fed in the order they were added.
void register_output_kind(const OutputKind& kind);
// Forgets every kind (tests).
void clear_output_kinds();
const std::vector<OutputKind>& output_kinds();
