#pragma once
// The RTSP attachment of one stream: an output of the stream's entry in the stream registry
// (hub/rtmp_manager.h), made once per stream and kept as long as the stream. It holds what the
// stream is on the RTSP side: its description, its tracks with the players' subscriptions, the
// players, the UDP port pair, and one coroutine that moves media to every playing subscriber.
// Players are served from the stream's hub alone, whichever side publishes: the hub hands every
// publisher's frames over as to any output (rtsp/rtmp_feed.h), and all of them are packetised here.
// Each frame of a track is packetised once into a shared run (rtsp/rtp_run.h) that every playing
// subscriber of the track gets by reference: TCP players read it from the shared log of the
// interleaved channels their own SETUPs chose (rtsp/interleave_log.h: one log for all the players
// of one choice, which is nearly always all of them), flushed on the batch clock of every other
// viewer of the server; UDP players get it from the hub's RTP port, every
// player's datagrams of a batch interval, to every UDP player together, in as few sendmmsg calls
// as the system allows (rtsp/rtp_udp_send.h), segmented by the kernel where it can.
// An RTSP push comes in here too, as RTP from a UDP publisher (one packet per pass, from the RTP
// receiver's queue) or the interleaved frames of a TCP publisher (one frame per pass, from its
// connection's queue): the RTP-to-RTMP converter rebuilds its frames, and they go to the stream
// through the push's own hub link, as an RTMP connection's do; they come back to the players from
// the hub like any publisher's.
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
#include "rtsp/interleave_log.h"
#include "rtsp/push_to_hub.h"
#include "rtp/report_clock.h"
#include "rtsp/rtmp_feed.h"
#include "rtsp/rtmp_frame_packer.h"
#include "rtsp/rtmp_to_rtp.h"
#include "rtsp/rtp_out_timeline.h"
#include "rtsp/rtp_port_pair.h"
#include "rtsp/rtp_run.h"
#include "rtsp/rtp_udp_send.h"
#include "rtsp/rtsp_announce.h"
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
  // Bytes of runs waiting for the UDP players, or in a TCP players' log, past which their batch
  // goes out before its interval is up.
  static constexpr size_t kUdpBatchMax = 256 * 1024;
  static constexpr size_t kLogBatchMax = 256 * 1024;
  // A catch-up (a late joiner's own packets of the cached frames) past this many bytes on a track
  // is not made: the joiner waits for the next key frame instead. A TCP player's connection
  // takes its catch-up as text of its own, whose budget counts a peer holding more as stuck.
  static constexpr size_t kMaxCatchUpBytes = 2u << 20;
  // Sender reports to every player this often (RFC 3550's five-second minimum interval).
  static constexpr st_utime_t kReportIntervalUs = 5ull * 1000 * 1000;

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

  // ---- publisher
  // The stream has a source the players may be told of: an RTSP push, or a publisher whose
  // frames described a medium.
  bool has_publish();
  void add_publish(RTSPMember* session);
  // Detaches `session` when it is the publisher: what it sent last goes, as frames, to the hub
  // (and from there to the players). Another session only gets the "no match" line. No lock held.
  void del_publish(RTSPMember* session);
  // A push's description: its tracks and the converter start over, and the players' description
  // is written from its configurations at once (a player may DESCRIBE before the first frame).
  // 1 accepted, 0 refused.
  int set_sdp(announce_info& info, const std::string& why_prefix);
  std::string get_sdp_text();

  // ---- players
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
  void add_rtp(size_t track, rtsp_rtp sub);
  // A TCP publisher's interleaved frames, taken by its connection's reading coroutine right
  // after each read (no lock held): converted and handed to the stream at once, so that none waits
  // in its connection's queue for a pass of ours, and a push costs no pass of its own. Frames of
  // a session that is not the publisher (or of a UDP push) stay where they are.
  void take_push_frames(RTSPMember* session);
  // Selects the pass the coroutine runs for the publisher: UDP (true) or TCP (hub lock held).
  void set_udp(bool udp);
  // Opens the UDP pair if needed (hub lock held): 1, or 0 when no pair could be bound.
  // Opens the stream's port pair, charged to `client` (IPv4, network order), unless it is open.
  int start_udp(uint32_t client);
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
  int exec_udp_dispatch();
  // One packet (UDP) or interleaved frame (TCP) the publisher sent, to the converter; with the
  // attachment's lock held and a push attached. 1 when one was taken.
  int dispatch_udp_packet();
  int dispatch_tcp_frame();

  // ---- the stream's output (HubOutput; rtsp_application_rtmp.cpp): what the stream's publisher
  // sends, whichever side, described from its sequence headers (rtsp/rtmp_frame_packer.h) and
  // packetised by the coroutine.
  bool is_aachdr() const override { return framer_.has_audio(); }
  bool is_spspps() const override { return framer_.has_video(); }
  int put_aachdr(const AudioDecoderConfig& config) override;
  int put_spspps(const VideoDecoderConfig& config) override;
  int put_data(SharedBuffer* buffer) override;
  bool wants_cached() const override { return feed_.wants_cached(); }
  void put_cached(const std::vector<SharedBuffer*>& from_key) override;
  std::string get_info() override;
  // "rtsp:<players>" for the stream's viewer counts.
  std::string viewer_count() override;
  bool in_use() const override { return !players_.empty(); }
  void close() override { unInital(); }
  void init_common(const std::string& host);
  // Packetises everything the feed holds (attachment's lock held). 1 when something was taken.
  int rtmp_to_rtp();
  size_t feed_size() const { return feed_.size(); }
  // One message of the feed to every playing subscriber (attachment's lock held).
  int rtmp_to_rtp_audio(SharedBuffer* msg);
  int rtmp_to_rtp_video(SharedBuffer* msg);
  // The frame read last, packetised once into a run for each of its medium's tracks and handed to
  // their players (hub lock held). 0 when no memory could be had for a run.
  int send_frame(bool video, const RtmpFramePacker::Frame& frame, uint64_t ms);
  // The GOP cache from the newest key frame up to the feed's next message, for the players that
  // wait to start (attachment's lock held): they get its packets of their own at once,
  // numbered just ahead of the stream's next ones, and play on live from there. Nothing when
  // nobody waits or the frames hold no key frame (the players then start at the next one).
  void catch_up(const std::vector<SharedBuffer*>& frames);
  // Subscribers playing or waiting for a key frame: the output queues nothing while there is
  // none.
  int playing_count() const { return playing_; }
  static constexpr uint8_t kWaitingKey = 2;

  // Test and statistics views (single thread, no lock).
  const std::vector<rtsp_track>& tracks() const { return tracks_; }
  uint16_t rtp_port() const { return pair_.port(); }
  bool udp_loop() const { return udp_loop_; }
  RTSPMember* publisher() const { return publish_; }
  // A publisher's frames described a medium: players are told of the stream.
  bool rtmp_fed() const { return rtmp_fed_; }
  // Made for a published stream: its players are told of it at once.
  void feed_from_rtmp() { rtmp_fed_ = true; }

 private:
  void configure_parsers();
  // Where a player's first packet of a track is, for its RTP-Info.
  struct TrackStart {
    bool set = false;
    uint16_t seq = 0;
    uint32_t rtptime = 0;
  };
  // The interleaved channel of a catch-up run: the first waiting TCP player's of the track.
  uint8_t catch_up_channel(size_t track) const;
  // A run of the player's own (its catch-up) to it alone: over TCP ahead of what its log sends,
  // over UDP as datagrams now.
  void send_own_run(const rtsp_track& t, rtsp_rtp& sub, const Brennavoltique::RtpRun& run);
  void recount_playing();
  // A new run for one frame of `t`, its prefixes for the channel of the track's first playing
  // TCP player (most players of a track use the same one). Null when no memory could be had.
  Brennavoltique::RtpRun* new_run(const rtsp_track& t, bool key, bool starts_frame = true);
  // Hands a finished run to every playing subscriber of the track.
  void fan_out(rtsp_track& t, Brennavoltique::RtpRun* run);
  // Puts a TCP player on the log of the channels it plays on now (from that log's end), or takes
  // it off when it plays nothing over TCP. Hub lock held.
  void place_tcp(RTSPMember* session);
  void unplace_tcp(RTSPMember* session);
  // Flushes each TCP players' log whose batch is due (every one with `force`).
  void flush_logs(bool force);
  size_t index_of(const rtsp_track& t) const;
  // Sends the UDP players' batch when its interval is up or it is large (always with `force`).
  void flush_udp(bool force);
  void drop_udp_batch(rtsp_track& t);
  // The idle pass: media that waited a batch interval goes out without waiting for a next frame.
  void flush_idle();
  // The players' description from a push's announced configurations, as the hub would hand
  // them over with its first frames (no lock held).
  void describe_announced(const announce_info& info);
  // A header comes (hub lock held): when the stream was not described yet, its frames go on from
  // where the players' timeline has got.
  void feed_begins();
  void set_track(const std::string& control, uint32_t payload, rtsp_track::Codec codec,
                 uint32_t clock);
  int track_by_payload(uint32_t payload) const;
  // Packets of the push whose payload type its description did not name: dropped, said once per
  // publisher and totalled when it leaves.
  void note_unannounced(int payload, uint64_t packets);
  void del_publish_locked(RTSPMember* session);
  void del_rtp_locked(RTSPMember* session);
  // Marks the session's subscribers playing from the next packet of each track and writes their
  // RTP-Info: every track's next sequence number for a described stream, and, with `at_ms`,
  // the RTP time of that one instant on each track's clock (hub lock held). With `starts`, a
  // track whose entry is set names its entry's packet instead (a catch-up's first).
  int start_playing(RTSPMember* session, const uint64_t* at_ms, std::string& rtp_info,
                    const std::vector<TrackStart>* starts = nullptr);
  // start_playing at play_instant.
  int play_now(RTSPMember* session, std::string& rtp_info);
  // The instant an RTP-Info names: the older of the tracks' newest
  // frames (the key frame itself while one is packetised). No frame a player gets from now on,
  // on any track, is presented before it (B-frames included): a client reads a packet stamped
  // before its track's rtptime as one from before the start, or from far ahead when its clock
  // wraps. False before any frame.
  bool play_instant(uint64_t& ms) const;
  // A key frame of the feed is about to be packetised: every waiting player starts with
  // it, its RTP-Info naming the instant `at_ms` (null: none).
  // With `starts` and `own` (one run or null per track), each player instead names its own
  // runs' first packets and gets them ahead of the live ones (a catch-up).
  void start_waiting(const uint64_t* at_ms, const std::vector<TrackStart>* starts = nullptr,
                     const std::vector<Brennavoltique::RtpRun*>* own = nullptr);
  // Sends the BYE request_bye asked for (takes the hub lock).
  void send_bye();
  // A sender report to one subscriber of `t`, on the track's RTCP channel or port
  // (hub lock held). Every subscriber gets one ahead of its first packet of the track and then
  // one every kReportIntervalUs with the others (send_reports).
  void send_report(const rtsp_track& t, rtsp_rtp& sub);
  void send_reports();
  // A frame of `t` at `ms` went out as `packets` packets of `octets` payload bytes.
  void note_sent(rtsp_track& t, uint64_t ms, size_t packets, size_t octets);

  bool inited_ = false;
  bool exited_ = true;
  bool stop_ = false;
  bool sleeping_ = false;
  bool bye_wanted_ = false;
  bool bye_sent_ = false;
  bool udp_loop_ = false;             // the publisher sends RTP over UDP
  bool loop_chosen_ = false;          // the publisher's first SETUP chose the transport
  bool rtmp_fed_ = false;             // a publisher's frames described a medium
  bool feed_overflow_logged_ = false;
  uint64_t unannounced_ = 0;        // the publisher's packets of payload types it did not announce
  uint64_t udp_unlisted_seen_ = 0;  // the RTP receiver's count of those, as far as noted
  int playing_ = 0;
  int waiting_ = 0;  // subscribers in kWaitingKey
  size_t output_since_yield_ = 0;
  std::string url_;
  std::string host_;  // the address the description names (init_common)
  CSdpParse sdp_;
  st_mutex_t mutex_ = nullptr;
  RTSPMember* publish_ = nullptr;
  // An RTSP push's tracks as it announced them: what its SETUPs name, its payload types and
  // interleaved channels. The players' tracks (tracks_) are the hub's description.
  std::vector<rtsp_track> pub_tracks_;
  std::vector<RTSPMember*> players_;
  std::vector<rtsp_track> tracks_;
  RtpPortPair pair_;
  // An RTSP push's converted frames, for the stream through the push's hub link.
  PushToHub push_;
  // The hub's side: its description, its frames read and packetised.
  RtmpFramePacker framer_;
  RtmpFeed feed_;
  std::vector<SharedBuffer*> catch_up_, live_;  // reused by rtmp_to_rtp
  Brennavoltique::RtpRunPool* runs_ = nullptr;  // retired, never deleted, by the destructor
  // The stream's own RTP numbering (audio_seq, video_seq), shared by every player.
  Brennavoltique::send_rtp_data numbering_;
  // One timeline per medium for every player, whichever side feeds the stream.
  RtpOutTimeline audio_line_, video_line_;
  RtpOutTimeline& line(bool video) { return video ? video_line_ : audio_line_; }
  RtpUdpSender udp_sender_;  // the UDP players' datagrams, reused per batch
  // The TCP players' logs, one per choice of channels.
  std::vector<std::unique_ptr<Brennavoltique::InterleaveLog>> logs_;
  st_utime_t udp_flushed_ = 0;
  // Sender reports: their wall-clock mapping, and when they last went out.
  ReportClock clock_;
  st_utime_t reports_sent_ = 0;
  size_t udp_bytes_ = 0;  // bytes of every track's udp_batch
  st_thread_t thread_ = nullptr;
  st_cond_t wake_ = nullptr;  // signalled by wake()
};
