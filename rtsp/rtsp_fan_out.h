#pragma once
// A stream's frames to its RTSP players. The hub hands every publisher's frames over, whichever
// side publishes, as to any output (rtsp/rtmp_feed.h); the frame packer (rtsp/rtmp_frame_packer.h)
// reads them and each frame of a track is packetised once into a shared run (rtsp/rtp_run.h),
// numbered on the stream's one sequence per medium and placed on the medium's one timeline
// (rtsp/rtp_out_timeline.h), that every playing subscriber of the track gets by reference through
// the track transport (rtsp/rtsp_track_transport.h). A player waiting to start is started at a
// key frame, or from the GOP cache with runs of its own (a catch-up) numbered just ahead of the
// live ones; and every player gets RTCP sender reports, the first ahead of its first packet of a
// track, then one every kReportIntervalUs, and a BYE when the server stops. The attachment's lock
// is held around every call.
#include <st.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "rtp/report_clock.h"
#include "rtsp/rtmp_feed.h"
#include "rtsp/rtmp_frame_packer.h"
#include "rtsp/rtmp_to_rtp.h"
#include "rtsp/rtp_out_timeline.h"
#include "rtsp/rtp_run.h"
#include "rtsp/rtsp_play_sessions.h"
#include "rtsp/rtsp_tracks.h"

class RTSPApplication;
class RtspTrackTransport;
class SharedBuffer;

class RtspFanOut {
 public:
  // A catch-up (a late joiner's own packets of the cached frames) past this many bytes on a track
  // is not made: the joiner waits for the next key frame instead. A TCP player's connection
  // takes its catch-up as text of its own, whose budget counts a peer holding more as stuck.
  static constexpr size_t kMaxCatchUpBytes = 2u << 20;
  // Sender reports to every player this often (RFC 3550's five-second minimum interval).
  static constexpr st_utime_t kReportIntervalUs = 5ull * 1000 * 1000;

  // The fan-out of `owner` (named in its lines) to the players of `tracks`, through `transport`,
  // starting the waiting ones of `sessions`.
  RtspFanOut(RTSPApplication* owner, std::vector<rtsp_track>& tracks, RtspTrackTransport& transport,
             RtspPlaySessions& sessions);
  ~RtspFanOut();
  RtspFanOut(const RtspFanOut&) = delete;
  RtspFanOut& operator=(const RtspFanOut&) = delete;

  // The stream's description as its sequence headers say, and the frames the hub handed over.
  RtmpFramePacker& framer() { return framer_; }
  const RtmpFramePacker& framer() const { return framer_; }
  RtmpFeed& feed() { return feed_; }
  const RtmpFeed& feed() const { return feed_; }
  // A new side feeds the stream: its frames go on from where the players' timelines have got.
  void new_source() {
    audio_line_.new_source();
    video_line_.new_source();
  }

  // ---- the frames
  // Packetises everything the feed holds. 1 when something was taken.
  int rtmp_to_rtp();
  // One message of the feed to every playing subscriber.
  int rtmp_to_rtp_audio(SharedBuffer* msg);
  int rtmp_to_rtp_video(SharedBuffer* msg);
  // A run of one player's own (its catch-up) to it alone, behind its first sender report.
  void send_own_run(const rtsp_track& t, rtsp_rtp& sub, const Brennavoltique::RtpRun& run);

  // ---- where the stream stands, for a PLAY's RTP-Info
  // The next sequence number of the medium: every player shares the stream's numbering.
  uint16_t next_seq(bool video) const {
    return video ? numbering_.video_seq : numbering_.audio_seq;
  }
  // Media time `ms` on track `t`'s RTP clock, on the medium's timeline.
  uint32_t rtp_time(const rtsp_track& t, uint64_t ms) const;

  // ---- RTCP
  bool reports_due() const { return st_utime_last_clock() - reports_sent_ >= kReportIntervalUs; }
  // A sender report to every player that has had its first.
  void send_reports();
  // Tells every playing subscriber that the stream's source leaves (an RTCP BYE).
  void send_bye();

 private:
  // The frame read last, packetised once into a run for each of its medium's tracks and handed
  // to their players. 0 when no memory could be had for a run.
  int send_frame(bool video, const RtmpFramePacker::Frame& frame, uint64_t ms);
  // The GOP cache from the newest key frame up to the feed's next message, for the players that
  // wait to start: they get its packets of their own at once, numbered just ahead of the
  // stream's next ones, and play on live from there. Nothing when nobody waits or the frames
  // hold no key frame (the players then start at the next one).
  void catch_up(const std::vector<SharedBuffer*>& frames);
  // The interleaved channel of a catch-up run: the first waiting TCP player's of the track.
  uint8_t catch_up_channel(size_t track) const;
  // A new run for one frame of `t`, its prefixes for the channel most of the track's TCP players
  // take it on. Null when no memory could be had.
  Brennavoltique::RtpRun* new_run(const rtsp_track& t, bool key, bool starts_frame = true);
  // Hands a finished run to every playing subscriber of the track.
  void fan_out(rtsp_track& t, Brennavoltique::RtpRun* run);
  size_t index_of(const rtsp_track& t) const;
  // A sender report to one subscriber of `t`, on the track's RTCP channel or port.
  void send_report(const rtsp_track& t, rtsp_rtp& sub);
  // A frame of `t` at `ms` went out as `packets` packets of `octets` payload bytes.
  void note_sent(rtsp_track& t, uint64_t ms, size_t packets, size_t octets);
  RtpOutTimeline& line(bool video) { return video ? video_line_ : audio_line_; }
  const RtpOutTimeline& line(bool video) const { return video ? video_line_ : audio_line_; }

  RTSPApplication* owner_;
  std::vector<rtsp_track>& tracks_;
  RtspTrackTransport& transport_;
  RtspPlaySessions& sessions_;
  RtmpFramePacker framer_;
  RtmpFeed feed_;
  std::vector<SharedBuffer*> catch_up_, live_;  // reused by rtmp_to_rtp
  Brennavoltique::RtpRunPool* runs_ = nullptr;  // retired, never deleted, by the destructor
  // The stream's own RTP numbering (audio_seq, video_seq), shared by every player.
  Brennavoltique::send_rtp_data numbering_;
  // One timeline per medium for every player, whichever side feeds the stream.
  RtpOutTimeline audio_line_, video_line_;
  // Sender reports: their wall-clock mapping, and when they last went out.
  ReportClock clock_;
  st_utime_t reports_sent_ = 0;
};
