#pragma once
// The players of a stream's RTSP attachment and the state of their sessions: who joined, each
// SETUP of a track (its subscription, with the transport it chose), PLAY with the RTP-Info that
// names each player's first packet, the wait for a key frame a video player starts at, and
// TEARDOWN. What each player is sent is the fan-out's (rtsp/rtsp_fan_out.h), how it travels the
// track transport's (rtsp/rtsp_track_transport.h). The attachment's lock is held around every
// call.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "rtsp/rtp_run.h"
#include "rtsp/rtsp_tracks.h"
#include "rtsp/rtsp_transport.h"

class RTSPApplication;
class RTSPMember;
class RtspFanOut;
class RtspTrackTransport;

class RtspPlaySessions {
 public:
  // A subscription's state while its PLAY waits for the stream's next key frame.
  static constexpr uint8_t kWaitingKey = 2;

  // Where a player's first packet of a track is, for its RTP-Info.
  struct TrackStart {
    bool set = false;
    uint16_t seq = 0;
    uint32_t rtptime = 0;
  };

  // The players of `owner` (named in their lines and told to each player) on `tracks`; `rtmp_fed`
  // is the attachment's word that a publisher's frames described the stream.
  RtspPlaySessions(RTSPApplication* owner, std::vector<rtsp_track>& tracks,
                   RtspTrackTransport& transport, RtspFanOut& fan_out, const bool& rtmp_fed);
  RtspPlaySessions(const RtspPlaySessions&) = delete;
  RtspPlaySessions& operator=(const RtspPlaySessions&) = delete;

  // ---- joining and leaving
  void add_player(RTSPMember* session);
  void del_player(RTSPMember* session);
  const std::vector<RTSPMember*>& players() const { return players_; }

  // ---- SETUP / PLAY / TEARDOWN (see RTSPApplication)
  int setup_player(RTSPMember* session, const std::string& url, const rtsp_transport& t,
                   const std::string& peer_ip, std::string& reply);
  void add_rtp(size_t track, rtsp_rtp sub);
  // PLAY; `before_pictures`: a push whose first picture has not come yet (nothing to wait for).
  int set_rtp(RTSPMember* session, std::string& rtp_info, bool before_pictures);
  void end_key_wait(RTSPMember* session);
  void del_rtp(RTSPMember* session);
  // A key frame of the feed is about to be packetised: every waiting player starts with it, its
  // RTP-Info naming the instant `at_ms` (null: none). With `starts` and `own` (one run or null
  // per track), each player instead names its own runs' first packets and gets them ahead of the
  // live ones (a catch-up).
  void start_waiting(const uint64_t* at_ms, const std::vector<TrackStart>* starts = nullptr,
                     const std::vector<Brennavoltique::RtpRun*>* own = nullptr);
  // The instant an RTP-Info names: the older of the tracks' newest frames (the key frame itself
  // while one is packetised). No frame a player gets from now on, on any track, is presented
  // before it (B-frames included): a client reads a packet stamped before its track's rtptime
  // as one from before the start, or from far ahead when its clock wraps. False before any
  // frame.
  bool play_instant(uint64_t& ms) const;

  // Subscribers playing or waiting for a key frame (the output queues nothing while there is
  // none), and of those the ones waiting.
  int playing() const { return playing_; }
  int waiting() const { return waiting_; }

 private:
  void recount_playing();
  // Marks the session's subscribers playing from the next packet of each track and writes their
  // RTP-Info: every track's next sequence number for a described stream, and, with `at_ms`,
  // the RTP time of that one instant on each track's clock. With `starts`, a track whose entry
  // is set names its entry's packet instead (a catch-up's first).
  int start_playing(RTSPMember* session, const uint64_t* at_ms, std::string& rtp_info,
                    const std::vector<TrackStart>* starts = nullptr);
  // start_playing at play_instant.
  int play_now(RTSPMember* session, std::string& rtp_info);

  RTSPApplication* owner_;
  std::vector<rtsp_track>& tracks_;
  RtspTrackTransport& transport_;
  RtspFanOut& fan_out_;
  const bool& rtmp_fed_;
  std::vector<RTSPMember*> players_;
  int playing_ = 0;
  int waiting_ = 0;  // subscribers in kWaitingKey
};
