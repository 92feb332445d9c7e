#pragma once
// The RTSP attachment of one stream: an output of the stream's entry in the stream registry
// (hub/rtmp_manager.h), made once per stream and kept as long as the stream. It is what the stream
// is on the RTSP side: its description and tracks, and the four parts that each do one job over
// them, which it owns and runs from its one coroutine:
// - the players' sessions (rtsp/rtsp_play_sessions.h): SETUP, PLAY and its RTP-Info, the wait
//   for a key frame, TEARDOWN;
// - the track transport (rtsp/rtsp_track_transport.h): the UDP port pair and the shared logs of
//   the TCP players' interleaved channels;
// - the fan-out (rtsp/rtsp_fan_out.h): the hub's frames, whichever side publishes, packetised
//   once per track into runs every playing subscriber shares, catch-ups, sender reports, the BYE;
// - the push intake (rtsp/rtsp_push_intake.h): an RTSP push's packets, converted into frames that
//   go to the stream through the push's own hub link and come back to the players from the hub
//   like any publisher's.
// The requests and the registry reach it through the methods below, which hand each job to its
// part.
//
// Locks: the registry lock and the stream hub's lock come before the attachment's lock (the hub
// calls the output methods under its own); under the attachment's lock it takes a player's send
// lock, the publisher's frame lock and the receivers' parser locks. It never takes the hub's lock
// under its own: the converted frames wait in the push's queue and go to the hub once it is
// released.
#include <st.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hub/hub_outputs.h"
#include "media/decoder_config.h"
#include "rtsp/rtsp_announce.h"
#include "rtsp/rtsp_fan_out.h"
#include "rtsp/rtsp_play_sessions.h"
#include "rtsp/rtsp_push_intake.h"
#include "rtsp/rtsp_track_transport.h"
#include "rtsp/rtsp_tracks.h"
#include "rtsp/rtsp_transport.h"
#include "rtsp/sdp_parse.h"

class RTSPMember;
class SharedBuffer;

class RTSPApplication : public HubOutput {
 public:
  // Passes that moved something in a row before the coroutine lets the others run.
  static constexpr int kPassesBeforeYield = 64;
  static constexpr int kIdleSleepMs = 20;
  // The idle wait of an attachment with nothing to pass on: no player, no UDP push, nothing
  // batched. What gives it work (a player, a UDP push, the server's stop) wakes it at once; the
  // bound only keeps a wake that was missed from costing more than this.
  static constexpr int kQuietSleepMs = 1000;
  static constexpr uint8_t kWaitingKey = RtspPlaySessions::kWaitingKey;

  RTSPApplication();
  ~RTSPApplication() override;
  // The attachment a stream's hub knows as `out`, for the RTSP side that joins its publishers
  // and players to it; null when `out` is an output of another kind.
  static RTSPApplication* of(const HubOutput& out);
  RTSPApplication(const RTSPApplication&) = delete;
  RTSPApplication& operator=(const RTSPApplication&) = delete;

  // Makes the lock and starts the coroutine: 0, or -1 when the coroutine cannot be made.
  int inital();
  // Stops the coroutine and waits until it has ended (the hub's end calls it through close(),
  // with no lock held).
  void unInital();
  void set_url(const std::string& url) { url_ = url; }
  const std::string& get_url() const { return url_; }

  // ---- publisher (the push intake)
  // The stream has a source the players may be told of: an RTSP push, or a publisher whose
  // frames described a medium.
  bool has_publish();
  void add_publish(RTSPMember* session);
  // Detaches `session` when it is the publisher: what it sent last goes, as frames, to the hub
  // (and from there to the players). Another session only gets the "no match" line. No lock held.
  void del_publish(RTSPMember* session) { intake_.del_publish(session); }
  // A push's description: its tracks and the converter start over, and the players' description
  // is written from its configurations at once (a player may DESCRIBE before the first frame).
  // 1 accepted, 0 refused.
  int set_sdp(announce_info& info, const std::string& why_prefix);
  std::string get_sdp_text();

  // ---- players (the sessions)
  void add_player(RTSPMember* session);
  void del_player(RTSPMember* session);
  void get_player_count(int& count);

  // ---- SETUP / PLAY / TEARDOWN. Results are RTSP status codes: 200, 400 (unusable client
  // ports), 404 (no track of that name), 453 (no port pair), 455 (the session is neither the
  // publisher nor a player here). `reply` gets the Transport value.
  int setup_publisher(RTSPMember* session, const std::string& url, const rtsp_transport& t,
                      const std::string& peer_ip, std::string& reply);
  int setup_player(RTSPMember* session, const std::string& url, const rtsp_transport& t,
                   const std::string& peer_ip, std::string& reply);
  // Adds a subscriber (hub lock held), replacing the same session's earlier SETUP of that track
  // and keeping it playing if it was.
  void add_rtp(size_t track, rtsp_rtp sub) { sessions_.add_rtp(track, std::move(sub)); }
  // A TCP publisher's interleaved frames, taken by its connection's reading coroutine right
  // after each read (no lock held): converted and handed to the stream at once, so that none waits
  // in its connection's queue for a pass of ours, and a push costs no pass of its own. Frames of
  // a session that is not the publisher (or of a UDP push) stay where they are.
  void take_push_frames(RTSPMember* session) { intake_.take_push_frames(session); }
  // Selects the pass the coroutine runs for the publisher: UDP (true) or TCP (hub lock held).
  void set_udp(bool udp);
  // Opens the stream's port pair, charged to `client` (IPv4, network order), unless it is open
  // (hub lock held): 1, or 0 when no pair could be bound.
  int start_udp(uint32_t client) { return transport_.start_udp(client, this); }
  // Closes the pair and gives its port back.
  int stop_udp();
  // PLAY. A player that takes video starts at a key frame: its
  // subscribers wait (state kWaitingKey) and -1 is returned; when the stream's next key frame is
  // packetised the hub marks them playing and answers the PLAY (RTSPMember::answer_play) ahead
  // of that frame's first packet, its RTP-Info naming exactly that packet's sequence number (and
  // each other track's next one) and one instant no later than any of them (play_instant).
  // Otherwise (a stream without video, or none described yet) the subscribers play at once,
  // `rtp_info` gets the RTP-Info value and their number is returned; 0 when the session set
  // nothing up.
  int set_rtp(RTSPMember* session, std::string& rtp_info);
  // The session's wait for a key frame is over: unless the hub answered it meanwhile, its
  // subscribers play from the stream's current position and the PLAY is answered now.
  void end_key_wait(RTSPMember* session);
  void del_rtp(RTSPMember* session);
  // An RTCP datagram from no publisher source on the stream's RTCP port: a receiver report from
  // a UDP player's RTP or RTCP port keeps that player's session alive.
  void player_report(const sockaddr_in& from, const uint8_t* bytes, size_t len);

  // ---- the server's stop
  // Asks the hub's coroutine to tell every playing subscriber, at its next pass, that the
  // stream's source leaves (an RTCP BYE on the track's RTCP channel or port), so players stop
  // waiting for media at once. Takes no lock.
  void request_bye() {
    bye_wanted_ = true;
    wake();
  }
  // Asked for and not sent yet.
  bool bye_pending() const { return bye_wanted_ && !bye_sent_; }

  // ---- the coroutine
  static void* rtspWriteThread(void* self);
  void exec_dispatch();
  // Something for the coroutine to pass on: it has players, a UDP push, media batched or a BYE
  // to send. Without, it waits kQuietSleepMs instead of kIdleSleepMs between passes.
  bool has_work();
  // Ends the coroutine's idle wait now (only a sleep is interrupted, never a lock wait).
  void wake();
  // One pass over a UDP push's input: its packet converted and the frames made of it handed to
  // the stream. 1 when one was taken. A TCP push's frames come through take_push_frames.
  int exec_udp_dispatch() { return intake_.exec_udp_dispatch(); }

  // ---- the stream's output (HubOutput; rtsp_application_rtmp.cpp): what the stream's publisher
  // sends, whichever side, described from its sequence headers (rtsp/rtmp_frame_packer.h) and
  // packetised by the coroutine's fan-out.
  bool is_aachdr() const override { return fan_out_.framer().has_audio(); }
  bool is_spspps() const override { return fan_out_.framer().has_video(); }
  int put_aachdr(const AudioDecoderConfig& config) override;
  int put_spspps(const VideoDecoderConfig& config) override;
  int put_data(SharedBuffer* buffer) override;
  bool wants_cached() const override { return fan_out_.feed().wants_cached(); }
  void put_cached(const std::vector<SharedBuffer*>& from_key) override;
  std::string get_info() override;
  // "rtsp:<players>" for the stream's viewer counts.
  std::string viewer_count() override;
  bool in_use() const override { return !sessions_.players().empty(); }
  void close() override { unInital(); }
  void init_common(const std::string& host);
  // Packetises everything the feed holds (attachment's lock held). 1 when something was taken.
  int rtmp_to_rtp() { return fan_out_.rtmp_to_rtp(); }
  size_t feed_size() const { return fan_out_.feed().size(); }
  // One message of the feed to every playing subscriber (attachment's lock held).
  int rtmp_to_rtp_audio(SharedBuffer* msg) { return fan_out_.rtmp_to_rtp_audio(msg); }
  int rtmp_to_rtp_video(SharedBuffer* msg) { return fan_out_.rtmp_to_rtp_video(msg); }
  // Subscribers playing or waiting for a key frame: the output queues nothing while there is
  // none.
  int playing_count() const { return sessions_.playing(); }

  // Test and statistics views (single thread, no lock).
  const std::vector<rtsp_track>& tracks() const { return tracks_; }
  uint16_t rtp_port() const { return transport_.pair().port(); }
  RTSPMember* publisher() const { return intake_.publisher(); }
  // A publisher's frames described a medium: players are told of the stream.
  bool rtmp_fed() const { return rtmp_fed_; }
  // Made for a published stream: its players are told of it at once.
  void feed_from_rtmp() { rtmp_fed_ = true; }

 private:
  // Sends the BYE request_bye asked for (takes the hub lock).
  void send_bye();
  // The players' description from a push's announced configurations, as the hub would hand
  // them over with its first frames (no lock held).
  void describe_announced(const announce_info& info);
  // A header comes (hub lock held): when the stream was not described yet, its frames go on from
  // where the players' timeline has got.
  void feed_begins();
  void set_track(const std::string& control, uint32_t payload, rtsp_track::Codec codec,
                 uint32_t clock);

  bool inited_ = false;
  bool exited_ = true;
  bool stop_ = false;
  bool sleeping_ = false;
  bool bye_wanted_ = false;
  bool bye_sent_ = false;
  bool rtmp_fed_ = false;  // a publisher's frames described a medium
  bool feed_overflow_logged_ = false;
  std::string url_;
  std::string host_;  // the address the description names (init_common)
  CSdpParse sdp_;
  st_mutex_t mutex_ = nullptr;
  // The players' tracks: the hub's description, with each player's subscriptions.
  std::vector<rtsp_track> tracks_;
  // The parts, each one job over the tracks (see the top of this file). The transport comes
  // first: the others send and receive through it.
  RtspTrackTransport transport_;
  RtspPushIntake intake_;
  RtspPlaySessions sessions_;
  RtspFanOut fan_out_;
  st_thread_t thread_ = nullptr;
  st_cond_t wake_ = nullptr;  // signalled by wake()
};
