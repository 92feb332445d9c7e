#pragma once
// The line between the RTMP protocol side and the stream hub above it. The hub (hub/) uses the
// protocol's sessions and clients; the protocol side reaches the hub only through the two
// interfaces here, which the hub implements:
// - RTMPHubLink: one stream's hub, as a session or a relay client attached to it sees it;
// - RTMPRegistryLink: the stream registry, as a session that registers a role sees it.
// A stream's publisher, whichever protocol it pushes over, is a HubPublisher: the hub names no side.
// The consumers the hub feeds that join a stream are described here as well, so the hub's fan-out
// and its tests address them (and recording fakes of them) the same way:
// - HubViewer: every viewer, an RTMP player (RTMPSession) or an HTTP-FLV or WebSocket-FLV
//   session (HTTPSession);
// - HubRelay: a relay forward or the gateway link (RTMPForward).
// The outputs every published stream gets (packagers, the RTSP output) are in hub/hub_outputs.h.
#include <st.h>

#include <cstdint>
#include <string>

#include "hub_ports/log_viewer.h"
#include "media/amf0.h"
#include "stream_model/stream_identity.h"

class SharedBuffer;
class RTMPSession;
class HubRelay;
class HubViewer;
class HubPublisher;

class RTMPHubLink {
 public:
  // The publisher's messages (the session of the publisher calls these).
  virtual bool dispatch_meta(SharedBuffer* buffer) = 0;
  virtual bool dispatch_audio(SharedBuffer* buffer) = 0;
  virtual bool dispatch_video(SharedBuffer* buffer) = 0;
  // The timing mutex lent to the parsers while `elapse` is on, else null.
  virtual st_mutex_t* get_time_lock() = 0;
  // Whether the stream has shown an audio / a video sequence header.
  virtual bool has_audio() const = 0;
  virtual bool has_video() const = 0;
  // FLV codec id of the last video sequence header (7 H.264, else the configured H.265 id).
  virtual uint8_t get_video_codec() const = 0;
  // A relay client leaving on its own (its disconnect).
  virtual void delete_forward(HubRelay* client) = 0;
  // A viewer that paused: it leaves the stream's log and is offered frames again, so that it
  // starts anew with both sequence headers at a key frame once it resumes.
  virtual void replay_viewer(HubViewer* /*viewer*/) {}

 protected:
  ~RTMPHubLink() = default;
};

class RTMPRegistryLink {
 public:
  virtual bool has_publisher(const std::string& url) = 0;
  // 1 when attached, 0 when the stream already has another publisher.
  virtual int add_publisher(const std::string& url, HubPublisher* session) = 0;
  virtual bool delete_publisher(const std::string& url, HubPublisher* session) = 0;
  virtual int add_player(const std::string& url, RTMPSession* session) = 0;
  virtual bool delete_player(const std::string& url, RTMPSession* session) = 0;

 protected:
  ~RTMPRegistryLink() = default;
};

// The registry sessions register with; the server control object installs itself when it is
// built. Null until then: a session without a registry refuses to publish or play.
RTMPRegistryLink* rtmp_registry();
void set_rtmp_registry(RTMPRegistryLink* registry);

// What a relay of a stream copies from its publisher before it connects anywhere: the stream
// name it publishes under, the peer address it came from and its "connect" properties (both
// empty for a push that did not come over RTMP), which tell a relay loop.
struct RelaySource {
  std::string stream;
  std::string peer;
  amf_object_t conninfo;
};

// The one publisher of a stream, whatever protocol it pushes over: an RTMP or RTMPS connection
// (RTMPSession) or an RTSP push (RTSPSession). The hub attaches it, reads what the stream's outputs,
// relays and statistics need from it, and lets it go; the media come in through RTMPHubLink's
// dispatch calls, whichever protocol it pushes over (an RTSP push's RTP converted into frames).
class HubPublisher {
 public:
  // The protocols a stream may be pushed over.
  enum class Side : uint8_t { kRtmp, kRtsp };

  // Attached to the hub of its stream, or let go (null).
  virtual void set_hub(RTMPHubLink* hub) = 0;
  virtual Side side() const = 0;
  // Whether the stream is offered to RTMP, FLV and the packagers: an RTSP push with `hasrtmp` off
  // is served over RTSP alone.
  virtual bool rtmp_offered() const { return true; }
  // An output (by its statistics kind) it cannot publish without: made for its stream whatever
  // the output's switch, and fed even when the stream is not offered over RTMP (an RTSP push
  // takes its media in through its stream's RTSP attachment, whose players it is always for).
  virtual bool needs_output(int /*stats_kind*/) const { return false; }
  // Its stream's identity and registry key ("rtmp://<vhost>/<app>/<name>").
  virtual bool stream_identity(StreamIdentity& id) const = 0;
  virtual std::string stream_key() const = 0;
  // It publishes to the VOD application: its stream is the live one of that name, recorded (an
  // RTMP "connect" or an RTSP ANNOUNCE that named "vod", folded by fold_vod_app).
  virtual bool is_vod() const { return false; }
  virtual RelaySource relay_source() const = 0;
  // Its last "onMetaData" properties (empty: none).
  virtual amf_object_t metadata() const = 0;
  // Heartbeat: a publisher silent for too long is asked whether it is there.
  virtual void send_ping() {}
  // Statistics: its line, how long it has published, and its input rate.
  virtual std::string publisher_info() = 0;
  virtual std::string publisher_time() = 0;
  virtual std::string publisher_rate() = 0;

 protected:
  ~HubPublisher() = default;
};

// The outgoing chunk size a player is told before it reads the stream's shared log: larger than any
// message (lengths have 24 bits), so no message is ever cut and every player shares the same bytes.
constexpr uint32_t kPlayerChunkSize = 0xFFFFFF;

// A viewer of a stream, whatever it plays over: an RTMP player (RTMPSession), an HTTP-FLV or a
// WebSocket-FLV session (HTTPSession). The hub joins, feeds, pauses and lets go of every kind the
// same way; what the kinds get differently (header times, flushes) is their row of the consumer
// rules (hub/consumer_rules.h), given at the join.
class HubViewer {
 public:
  // The sequence headers the hub has sent it since it joined or the stream began again: the one
  // record of them, which only the hub reads and writes (a player that starts playing again
  // clears it, so it is sent both anew).
  struct HeadersSent {
    bool audio = false;
    bool video = false;
  };
  HeadersSent headers_sent;

  virtual ~HubViewer() = default;
  // Attached to a hub, or detached (null) when it leaves. The buffers still queued for it go
  // home by themselves when released (SharedBuffer::release), attached or not.
  virtual void set_application(RTMPHubLink* app) = 0;
  // A paused viewer takes nothing live; it is offered frames again once it resumes.
  virtual bool is_paused() const { return false; }
  // One whole message of its own: 8 the AAC header, 9 the video header, 18 the metadata (which
  // every kind carries stamped 0).
  virtual int put_rtmp(uint8_t type, const std::string& payload, uint64_t timestamp) = 0;
  // A frame by reference (0: queued; 1: it reads the frame from the stream's log, where this
  // offer starts it; -1: not taken). `flush` asks for it to go out at once.
  virtual int put_data(SharedBuffer* buf, bool flush) = 0;
  // A message of the GOP cache for a late joiner, ahead of the live messages (0: queued by
  // reference; 1: written as a copy), to go out with `timestamp` instead of its own, and a
  // picture that carries a composition offset with `composition` instead of its own.
  virtual int put_cached(SharedBuffer* buf, uint64_t timestamp, int32_t composition) = 0;
  // false: its description (the front of its log lines); true: its statistics text.
  virtual std::string get_info(bool detail) = 0;
  // How the stream's messages are framed on its connection, which picks the shared log it reads
  // (hub_ports/log_viewer.h), and its place there. Null: it is fed through put_data alone. Once it
  // reads a log, put_data only starts it there at the frame offered, and once its headers are
  // out the hub offers it nothing more: it reads every message from the log.
  virtual const LogFraming* log_framing() { return nullptr; }
  virtual LogViewer* log_viewer() { return nullptr; }
  // The log it reads (null: it left the hub); its own coroutine writes what the flush could not.
  virtual void set_log(LogReader* /*log*/) {}
  // The stream's publisher left: whatever is queued for it goes out (no later frame will wake
  // its sender), and an RTMP player is told its stream ended (a recorder then finishes its
  // file). It stays attached, waiting for the next publisher.
  virtual void stream_ended() = 0;
  // A publisher arrived while it waited: an RTMP player is told the stream begins again, ahead
  // of the new stream's headers and frames.
  virtual void stream_began() {}
};

// A relay forward or the gateway link, as the fan-out feeds it and the hub retires it.
class HubRelay {
 public:
  virtual ~HubRelay() = default;
  virtual bool is_close() = 0;
  virtual bool is_ready() const = 0;
  // On a client that is not ready: ends it once the target has kept it waiting too long.
  virtual void expire_unready() = 0;
  virtual bool is_aachdr() const = 0;
  virtual void has_aachdr() = 0;
  virtual bool is_spspps() const = 0;
  virtual void has_spspps() = 0;
  // The message stream its media (and so its headers and metadata) go on.
  virtual uint32_t media_stream_id() const = 0;
  virtual void put_rtmp(uint8_t type_id, uint32_t stream_id, const std::string& payload,
                        uint64_t timestamp, int chunk_stream_id) = 0;
  virtual int put_data(SharedBuffer* buf, bool force) = 0;
  virtual std::string get_info(bool detail) = 0;
  // The target "host:port" and the rewrite rule it was made with (for the retry list).
  virtual std::string get_url() const = 0;
  virtual std::string get_rewrite() const = 0;
  // Ends the connection: both coroutines stopped, the socket closed.
  virtual int disconnect() = 0;
};
