#pragma once
// One RTSP/1.0 connection of the RTSP listener (plain or TLS).
//
// Connection side (rtsp_session.cpp): requests and interleaved frames are cut out of the byte
// stream by RTSPParse; every request queued by a read is answered, in order, before the next read.
// A connection takes one stream URL and one role: it publishes that URL (ANNOUNCE) or plays it
// (DESCRIBE); a request for another URL or the other role is refused (455), so the session leaves
// exactly the hub it joined when it closes. A TCP publisher's frames wait in its parser for the
// hub's coroutine; every other frame (a player's RTCP, a UDP publisher's strays) is dropped after
// the read. What the stream's attachment sees of it (its output, the frames it hands over, its
// clocks) is its member (rtsp/rtsp_session_member.h), which the attachment holds.
//
// A publishing connection is its stream's publisher in the stream registry (HubPublisher), like an
// RTMP encoder: one stream, one publisher, whatever side it pushes over.
#include <st.h>

#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "runtime/diag_gate.h"
#include "net/input_pause.h"
#include "net/st_tcp_server.h"
#include "net/tcp_handler.h"
#include "hub_ports/hub_ports.h"
#include "hub_ports/stream_stats.h"
#include "rtsp/interleave_guard.h"
#include "rtsp/rtsp_parse.h"
#include "rtsp/rtsp_session_member.h"
#include "rtsp/rtsp_transport.h"
#include "pacing/rate_meter.h"
#include "stream_model/stream_identity.h"

class RTSPSessionTable;
class RTSPApplication;

// The RTSP listener's row ("rtsp server"): one RTSPSession per accepted connection, listed in
// `sessions`; none when the peer's address holds its share already or memory is short.
ListenerKind rtsp_listener_kind(RTSPSessionTable& sessions);
// Applies the time-outs to every live session of `sessions` (RTSPSession::check_timeouts); the
// number shut down.
int check_session_timeouts(RTSPSessionTable& sessions, uint64_t now_ms, uint64_t role_ms,
                           uint64_t idle_ms);

class RTSPSession : public CTcpHandler, public HubPublisher {
 public:
  enum Role { kRoleNone, kRolePublisher, kRolePlayer };

  // Output waiting above which no further request is taken: a client that sends requests (or
  // pipelines them) faster than it reads the replies is not read until it has read them down to
  // half of it, and is shut down once its pauses add up to InputPause's allowance.
  static constexpr size_t kMaxReplyBacklog = 64 * 1024;
  // Frames of a TCP publisher waiting for its hub past which its connection is not read until
  // the hub has taken half of them, for at most kHubWaitUs per read (then the parser's own cap,
  // which drops the oldest, is what bounds them).
  static constexpr size_t kMaxReadyBacklog = 1u << 20;
  static constexpr st_utime_t kHubWaitUs = 2000000;
  static constexpr st_utime_t kHubPollUs = 5000;
  // How long a PLAY waits for the stream's next key frame before it is answered with the
  // stream's current position all the same: past the key-frame interval encoders use for live
  // streams (1 to 4 s), short of the time clients wait for a reply.
  static constexpr st_utime_t kKeyWaitUs = 5ull * 1000 * 1000;
  // How long a request refused for its framing waits for its status line to be written and
  // acknowledged before the close; a peer that reads nothing is let go then all the same.
  static constexpr st_utime_t kRefusalLingerUs = 2ull * 1000 * 1000;
  static constexpr st_utime_t kRefusalPollUs = 10 * 1000;

  // A connection of the listener.
  RTSPSession(st_netfd_t sock, RTSPSessionTable* sessions);
  ~RTSPSession() override;

  // ---- connection side
  int send_data(bool force) override;
  int recv_data(const char* bytes, int length) override;
  // Leaves the hub it joined (as what it joined as), then ends the connection. Idempotent.
  void close() override;
  // A publisher feeds a stream: an orderly stop ends it before the players.
  bool is_source() const override { return role_ == kRolePublisher && joined_; }

  // What its stream's attachment holds of it: its output, the frames it hands over, its clocks.
  RTSPSessionMember& member() { return member_; }
  std::string get_info() const { return member_.session_info(); }
  Role role() const { return role_; }
  const std::string& session_id() const { return session_id_; }

  // An orderly stop does not wait for a held-back PLAY's key frame.
  void wake_for_end() override { member_.wake_play(); }
  // Tests shorten the key-frame wait (kKeyWaitUs).
  static void set_key_wait_us(st_utime_t us);
  // For the listener's watchdog: shuts the connection down when it has not taken a role within
  // `role_ms` of connecting, or, publishing, has sent no media for `idle_ms`, or, playing over
  // UDP, has let its session lapse or stopped its receiver reports (UdpPlayerLiveness). True when
  // it did.
  bool check_timeouts(uint64_t now_ms, uint64_t role_ms, uint64_t idle_ms);
  // Shuts the socket down: the receive coroutine then ends and closes the session on its own
  // stack (usable from any coroutine, under any lock).
  void shutdown_connection() { member_.shut_down(); }

  // The authorisation call (kind, role, path) -> admitted, installed by the program entry.
  // Without one a client is admitted only while no authorisation service is configured.
  using auth_fn = bool (*)(const std::string& kind, const std::string& role,
                           const std::string& path);
  static void set_auth_function(auth_fn fn);

  // ---- the stream's publisher (HubPublisher), once its ANNOUNCE was accepted
  // Its frames go to the stream through this link, as an RTMP connection's do.
  void set_hub(RTMPHubLink* hub) override { member_.set_hub_link(hub); }
  Side side() const override { return Side::kRtsp; }
  bool rtmp_offered() const override { return rtmp_offered_; }
  // Its media come in through the stream's RTSP attachment, which serves its RTSP players.
  bool needs_output(int stats_kind) const override { return stats_kind == RTMP_TYPE_RTSP; }
  bool stream_identity(StreamIdentity& id) const override {
    id = identity_;
    return !identity_.name.empty();
  }
  std::string stream_key() const override { return key_; }
  // Its ANNOUNCE named "vod": the live application's stream, recorded.
  bool is_vod() const override { return vod_; }
  RelaySource relay_source() const override { return RelaySource{identity_.name, "", {}}; }
  amf_object_t metadata() const override { return amf_object_t(); }
  std::string publisher_info() override { return get_info(); }
  std::string publisher_time() override;
  std::string publisher_rate() override { return in_rate_.display(); }

 private:

  // ---- requests (rtsp_session.cpp)
  void handle_message(RTSPPackage* request);
  // Holds the receive side while too much output waits (kMaxReplyBacklog); 0, or -1 when the
  // connection is shut down or did not drain in time.
  int hold_input();
  // Holds the receive side of a TCP publisher while its hub is behind (kMaxReadyBacklog).
  void wait_for_hub();
  // Tells the client why the parser refused its request (status and CSeq) before the close.
  int refuse_input();
  void handle_options(RTSPPackage* request);
  void handle_announce(RTSPPackage* request);
  // The ANNOUNCE itself: true when it was accepted (and answered 200).
  bool announce(RTSPPackage* request);
  // A SETUP or RECORD after a refused ANNOUNCE: refused (455, and a line the first time). True
  // when it was.
  bool refused_after_announce(RTSPPackage* request);
  void handle_description(RTSPPackage* request);
  void handle_setup(RTSPPackage* request);
  void handle_play(RTSPPackage* request);
  // Opens the interleaved channels of an accepted TCP SETUP (asked and answered Transport).
  void open_channels(const rtsp_transport& asked, const std::string& answered);
  void handle_pause(RTSPPackage* request);
  void handle_getparameter(RTSPPackage* request);
  void handle_record(RTSPPackage* request);
  void handle_teardown(RTSPPackage* request);
  // Whether the request names another client address's session (then answered 454).
  bool names_foreign_session(RTSPPackage* request);
  // Queues one reply to `request` (RTSPSessionMember::reply).
  void reply(RTSPPackage* request, const char* code, const char* reason, const char* server,
             const std::deque<std::pair<std::string, std::string>>& headers = {},
             const std::string& body = std::string());
  // Holds the receive side until the hub answered the PLAY or the wait is over (then answers
  // it now).
  void wait_play_answer();
  // The request's URL for a stream: false (and the reply sent) when it is unusable.
  bool stream_url(RTSPPackage* request, std::string& url);
  // The registry key of the stream the request names ("rtsp://<vhost>/<app>/<name>") and its
  // identity, "vod" folded into the live application (`vod` tells whether it was named): false
  // (and 400 sent) when the URL names no stream.
  bool stream_key(RTSPPackage* request, std::string& key, StreamIdentity& id, bool& vod);
  bool authorise(RTSPPackage* request, const StreamIdentity& id, const char* role);
  void leave();
  void drop_frames();
  // Replies or media still waiting for the send coroutine.
  bool queued_output() const override { return member_.has_output(); }
  // The attachment it joined (null once it left).
  RTSPApplication* app() const { return member_.joined_app(); }
  bool shut_down() const { return member_.is_shut_down(); }

  RTSPSessionTable* session_table_ = nullptr;
  RTSPParse parse_;
  InterleaveGuard guard_;  // the channels its SETUPs opened, judging every interleaved frame
  RTSPSessionMember member_{*this, parse_};
  std::string url_;  // the stream's RTSP URL ("rtsp://<vhost>/<app>/<name>")
  std::string key_;  // its registry key
  StreamIdentity identity_;
  bool rtmp_offered_ = true;  // `hasrtmp` as it was at the ANNOUNCE
  bool vod_ = false;          // its accepted ANNOUNCE named "vod"
  bool announce_refused_ = false;          // its last ANNOUNCE was refused
  bool refusal_said_ = false;              // a SETUP or RECORD after it was refused with a line
  Brennavoltique::_tagRateLimit in_rate_;  // what a publisher sends
  std::string session_id_;  // made from the system's random source by the first SETUP
  Role role_ = kRoleNone;
  bool joined_ = false;         // registered in the registry under url_ as role_
  bool active_ = false;         // publishing (ANNOUNCE accepted) or playing (PLAY accepted)
  bool tcp_media_ = false;      // a publisher whose media comes interleaved
  bool udp_play_ = false;       // a player with a track over UDP
  bool closing_ = false;        // close() ran
  // Lines the client's requests make (a method it keeps asking for): once each, then counted.
  DiagGate peer_lines_;
  uint64_t connected_ms_ = 0;
  uint64_t published_ms_ = 0;  // its ANNOUNCE was accepted
  InputPause input_pause_;  // time the receive side was held, over pauses close together
};
