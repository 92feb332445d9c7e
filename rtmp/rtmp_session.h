#pragma once
// One RTMP client connection on the server, publisher or player.
//
// rtmp_session.cpp answers the AMF commands and keeps the role and the registrations;
// rtmp_session_control.cpp holds the protocol control messages, the metadata and the statistics
// texts.
//
// Roles never change once taken: a player cannot start publishing, a publisher cannot start
// playing, and a player stays on the stream it first played. Every registration this session made
// in the stream registry is remembered and undone in close(), so the registry and the hubs never
// keep a session that is gone.
#include <st.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "media/flv_codec_params.h"
#include "hub_ports/hub_ports.h"
#include "media/amf0.h"
#include "rtmp/rtmp_handler.h"
#include "stream_model/stream_identity.h"
#include "runtime/stopwatch.h"

class StTcpServer;

// Streams one connection may announce besides its main one ("FCPublish" of other names): an
// encoder announces one, and each is kept for the connection's life, so a peer that announces
// name after name must not make it hold them without end.
constexpr size_t kMaxSubstreams = 8;

// One further stream a publisher announced on the same connection. It gets no hub: its media is
// dropped with a line.
class RTMPStream {
 public:
  RTMPStream() = default;
  RTMPStream(uint32_t id, const std::string& name) : stream_id(id), stream_name(name) {}
  virtual ~RTMPStream() = default;

  uint32_t stream_id = 0;   // number of substreams recorded before it, plus 2
  std::string stream_name;  // lower case, without parameters
};

class RTMPSession : public RTMPHandler, public HubViewer, public HubPublisher, public LogViewer {
 public:
  // Session kinds (the role); the numbers are the statistics kinds of a player and a publisher.
  static constexpr int kRoleNone = 0;
  static constexpr int kRolePlayer = 2;
  static constexpr int kRolePublisher = 3;

  // `sock` and `server` may both be null: a session with no connection (tests drive one so).
  RTMPSession(st_netfd_t sock, StTcpServer* server);
  ~RTMPSession() override;

  // End of the connection: nothing more is queued, every registration is undone, the queue and
  // the pools are freed.
  void close() override;
  // false: the session description ("rtmp-player(obj: 0x.., ip: a.b.c.d:port)"), the front of
  // every error text; true: the statistics text.
  std::string get_info(bool detail) override;
  // One complete message; a fault throws (the connection ends).
  void handle_message(RtmpMessage* msg, unsigned chunk_stream_id, bool& keep) override;
  // Queues as the connection does, and disconnects a peer whose queue no longer drains. A frame
  // offered to a player on the stream's log only starts it there (1).
  int put_data(SharedBuffer* buf, bool force) override;
  // A GOP-cache message for a late joiner: into its own queue, by reference, ahead of the log.
  int put_cached(SharedBuffer* buf, uint64_t timestamp, int32_t composition) override;
  // Its own messages, then the stream's log from where it stands; an own message that must
  // follow log bytes (SharedBuffer::log_after) waits until they are written.
  int send_data(bool force) override;
  bool may_send(const SharedBuffer* buf) const override;

  // ---- HubViewer: the stream's shared log
  const LogFraming* log_framing() override;
  LogViewer* log_viewer() override { return this; }
  void set_log(LogReader* log) override { log_ = log; }
  LogReader* get_log() const { return log_; }
  // ---- LogViewer
  int direct_fd() override;
  void wake() override;
  void wrote(size_t bytes) override;
  void failed(int err) override;
  void dropped() override;

  // Called by the hub when it attaches the session: media released by this connection goes back
  // through the hub, and the hub lends its timing lock. Null when the hub lets it go: the session
  // then keeps no pointer into it.
  void set_application(RTMPHubLink* app) override;
  // The stream's sequence headers (8, 9) as prebuilt messages on message stream 1, and its
  // metadata (18) where a player's own metadata goes.
  using RTMPParse::put_rtmp;
  int put_rtmp(uint8_t type, const std::string& payload, uint64_t timestamp) override;
  // Stream EOF and "NetStream.Play.UnpublishNotify", then what is queued goes out / Stream Begin
  // and "NetStream.Play.PublishNotify", on the player's message stream.
  void stream_ended() override;
  void stream_began() override;
  void send_unpublish_notify();
  void send_publish_notify();

  // The stream's identity (stream_model/stream_identity.h) from the tcUrl's host, the application and
  // the stream name (or the given name); false when the name makes no identity.
  bool identity_of(const std::string& name, StreamIdentity& id) const;
  // Its key in the registry, "rtmp://<vhost>/<app>/<name>"; empty when there is no identity.
  std::string get_url() const;
  std::string get_url(const std::string& name) const;
  // "rtmp-player", "rtmp-publisher" or "rtmp-none".
  std::string get_type() const;
  int get_role() const { return kind_; }
  std::string get_stream() const { return stream_; }
  std::string get_tcurl() const { return tcurl_; }
  // The "connect" named the VOD application (its tcUrl was rewritten to the live one).
  bool is_vod() const override { return vod_; }
  // Every property of the last "connect" object (the relay client copies it).
  const amf_object_t& get_conninfo() const { return conninfo_; }
  // The publisher's last "onMetaData" properties.
  const amf_object_t& get_metadata_object() const { return metadata_; }

  bool is_paused() const override { return queue_paused; }

  // ---- control messages (all on message stream 0, chunk stream 2, timestamp 0)
  void send_winacksize();
  void send_bandwidth();
  // Announces RTMPConfig::mOutChunkSize, then cuts every later message with it.
  void send_chunksize();
  // Announces kPlayerChunkSize once, as the player starts in the stream's log (every message
  // from there on goes whole).
  void send_player_chunksize();
  void send_onbwdone();
  // Stream Begin (true) or Stream EOF (false) for message stream 1.
  void send_streambegin(bool begin);
  // Heartbeat: pings a publisher that has been silent for RTMPConfig::mHeartbeat minutes.
  void send_ping() override;

  // ---- statistics texts
  std::string get_duration();
  std::string get_rate();

  // ---- HubPublisher
  void set_hub(RTMPHubLink* hub) override { set_application(hub); }
  Side side() const override { return Side::kRtmp; }
  bool stream_identity(StreamIdentity& id) const override { return identity_of(stream_, id); }
  std::string stream_key() const override { return get_url(); }
  RelaySource relay_source() const override { return RelaySource{stream_, get_host(), conninfo_}; }
  amf_object_t metadata() const override { return metadata_; }
  std::string publisher_info() override { return get_info(true); }
  std::string publisher_time() override { return get_duration(); }
  std::string publisher_rate() override { return get_rate(); }
  // Or after a tcUrl ("rtmp://host/app") and a stream name, as "connect" and "publish" would.
  void set_tcurl(const std::string& tcurl);
  void set_stream(const std::string& stream) { stream_ = stream; }

  // The authorisation call (kind, role, path) -> admitted: the program entry installs the HTTP
  // side's client, tests their own. Without one every client is admitted while no service is
  // configured, and refused once one is (never admitted by default).
  using auth_fn = bool (*)(const std::string& kind, const std::string& role,
                           const std::string& path);
  static void set_auth_function(auth_fn fn);

 private:
  // ---- commands (rtmp_session.cpp)
  void handle_amfcmd(RtmpMessage* msg, RtmpDecoder& dec);
  void handle_connect(RtmpMessage* msg, double tid, RtmpDecoder& dec);
  void handle_createstream(RtmpMessage* msg, double tid, RtmpDecoder& dec);
  void handle_releasestream(RtmpMessage* msg, double tid, RtmpDecoder& dec);
  void handle_fcpublish(RtmpMessage* msg, double tid, RtmpDecoder& dec);
  void handle_publish(RtmpMessage* msg, double tid, RtmpDecoder& dec);
  void handle_fcunpublish(RtmpMessage* msg, double tid, RtmpDecoder& dec);
  void handle_deletestream(RtmpMessage* msg, double tid, RtmpDecoder& dec);
  void handle_play(RtmpMessage* msg, double tid, RtmpDecoder& dec);
  void handle_play2(RtmpMessage* msg, double tid, RtmpDecoder& dec);
  void handle_pause(RtmpMessage* msg, double tid, RtmpDecoder& dec);

  // Why a publish or a play is refused: the status the client is told and the reason that ends
  // the connection (and goes to the log).
  struct Refusal {
    int chunk_stream_id = 0;
    const char* code = nullptr;  // null: no refusal
    std::string description;
    std::string reason;
  };
  static Refusal bad_name(bool publish);
  static Refusal taken(const std::string& url);

  // The publisher steps shared by "FCPublish" and "publish" for the name as sent: name check,
  // admission, substream or registration. False with `why` when refused; throws the other
  // connection-ending errors.
  bool announce_publisher(const std::string& full, Refusal& why);
  // Whether a play of `name` may go on; answers a refusal itself.
  bool may_play(const std::string& name);
  // The player steps shared by "play" and "play2": name check, refusal, main stream and
  // admission. False when refused (answered already); throws the connection-ending errors.
  bool enter_play(const std::string& full);
  void start_playback();
  // Asks the authorisation service once per (role, stream URL); false with `why` when refused.
  bool authorise(const char* role, const StreamIdentity& id, const std::string& full, Refusal& why);

  void send_reply(double tid, const AMFValue& a, const AMFValue& b);
  void send_status(uint32_t stream_id, int chunk_stream_id, const char* level, const char* code,
                   const std::string& description, const std::string* details = nullptr);
  // Throws the connection-ending error: description + reason.
  [[noreturn]] void fail(const std::string& reason);
  // Writes an error onStatus with `code` and `description` to the peer at once, then fails
  // with `reason`.
  [[noreturn]] void refuse_and_close(const char* code, const std::string& description,
                                     const std::string& reason);
  // Refusals: the client is told why in a form it can show (the "_error" answer of "connect",
  // or an error onStatus on the media stream), the message is given a moment to leave, and the
  // connection ends through fail() with the same reason in the log.
  [[noreturn]] void refuse_connect(double tid, const std::string& reason);
  [[noreturn]] void refuse(const Refusal& why);
  // The error onStatus of a refusal, on the media stream.
  void tell(const Refusal& why);
  // Lets the send coroutine write what is queued, for a bounded time.
  void drain_before_close();

  // ---- control messages and metadata (rtmp_session_control.cpp)
  void handle_amfmeta(RtmpMessage* msg);
  void handle_setdataframe(RtmpMessage* msg, RtmpDecoder& dec);
  void handle_onmetadata(RtmpMessage* msg, RtmpDecoder& dec);
  void read_metadata(RtmpDecoder& dec);
  void handle_media(RtmpMessage* msg);
  void undo_registrations();

  bool connected_ = false;          // a "connect" succeeded
  bool player_registered_ = false;  // registered once as a player, under player_url_
  // (role, stream URL) pairs the authorisation service admitted; each is asked at most once.
  std::set<std::string> admitted_;
  bool vod_ = false;
  uint32_t next_stream_id_ = 1;
  std::string tcurl_;
  std::string authority_;     // the tcUrl's host[:port], as the client wrote it
  std::string identity_app_;  // the application streams are named under (VOD names live ones)
  std::string stream_;
  amf_object_t metadata_;
  amf_object_t conninfo_;
  // Streams announced besides the main one: most connections announce none, and an empty
  // std::deque would hold half a KiB for the connection's life.
  std::vector<RTMPStream> substreams_;
  Brennavoltique::TimeDuration watch_;

  // What close() must undo.
  bool publisher_registered_ = false;
  std::string publisher_url_;
  std::string player_url_;
  bool closed_session_ = false;
  bool overflowed_ = false;  // the queue overflowed and the socket was shut down
  // ---- the stream's log (null until a hub attaches it as a player)
  // Writes up to about max_bytes of the log: 1 written, 0 not behind, negative: the code.
  int write_log(size_t max_bytes);
  LogReader* log_ = nullptr;
  bool header_offer_ = false;  // queuing a sequence header for the frame being offered
  bool drop_logged_ = false;   // the current drop episode has been printed
  bool player_chunk_ = false;  // kPlayerChunkSize announced
  // A refusal told at "FCPublish" and given again at the client's next step (see there).
  Refusal pending_refusal_;
};
