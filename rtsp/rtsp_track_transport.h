#pragma once
// How a stream's RTP travels between the server and its RTSP peers, over either transport a SETUP
// chooses. UDP: the stream's port pair (rtsp/rtp_port_pair.h), whose receivers take a UDP push's
// packets and the players' RTCP, and whose RTP socket sends every UDP player's datagrams of a batch
// interval in as few sendmmsg calls as the system allows (rtsp/rtp_udp_send.h). TCP: the shared
// logs of the interleaved channels the players chose (rtsp/interleave_log.h: one log for all the
// players of one choice, which is nearly always all of them), flushed on the batch clock of every
// other viewer of the server. It carries what it is handed to the players of a track; which
// packets go, and to whom first, is the fan-out's (rtsp/rtsp_fan_out.h). The attachment's lock is
// held around every call.
#include <netinet/in.h>
#include <st.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "rtsp/interleave_log.h"
#include "rtsp/rtp_port_pair.h"
#include "rtsp/rtp_run.h"
#include "rtsp/rtp_udp_send.h"
#include "rtsp/rtsp_tracks.h"

class RTSPMember;

class RtspTrackTransport {
 public:
  // Bytes of runs waiting for the UDP players, or in a TCP players' log, past which their batch
  // goes out before its interval is up.
  static constexpr size_t kUdpBatchMax = 256 * 1024;
  static constexpr size_t kLogBatchMax = 256 * 1024;

  // The transports of the players of `tracks` (the attachment's, which outlive this).
  explicit RtspTrackTransport(std::vector<rtsp_track>& tracks);
  RtspTrackTransport(const RtspTrackTransport&) = delete;
  RtspTrackTransport& operator=(const RtspTrackTransport&) = delete;

  // ---- the UDP pair
  // The tracks a push announced (the push intake's, which outlive this): what the receivers take.
  void set_push_tracks(const std::vector<rtsp_track>* tracks) { push_tracks_ = tracks; }
  // Opens the pair, charged to `client` (IPv4, network order), unless it is open, its receivers
  // set to the push's payload types: 1, or 0 when no pair could be bound (`owner` names the
  // attachment in the line that says so).
  int start_udp(uint32_t client, const void* owner);
  // Closes the pair and gives its port back.
  void stop_udp() { pair_.close(); }
  RtpPortPair& pair() { return pair_; }
  const RtpPortPair& pair() const { return pair_; }
  // The receivers take the push's payload types (as its tracks now say).
  void configure_parsers();
  // An RTCP datagram from no publisher source on the RTCP port: a receiver report from a UDP
  // player's declared address and RTCP port keeps that player's session alive.
  void player_report(const sockaddr_in& from, const uint8_t* bytes, size_t len);

  // ---- the TCP players' logs
  // Puts a TCP player on the log of the channels it plays on now (from that log's end), or takes
  // it off when it plays nothing over TCP.
  void place_tcp(RTSPMember* session);
  void unplace_tcp(RTSPMember* session);
  bool has_logs() const { return !logs_.empty(); }
  // The interleaved channel the most TCP players take track `track` on (0 when none does): a run
  // whose prefixes carry it is one entry of their log.
  uint8_t run_channel(size_t track) const;
  // Lets go of every log.
  void clear_logs() { logs_.clear(); }

  // ---- carrying
  // A finished run of track `track` to its players: every log with players, and the UDP players'
  // batch when `udp`. The batches that are due go out.
  void carry(size_t track, Brennavoltique::RtpRun* run, bool udp);
  // Flushes each TCP players' log whose batch is due (every one with `force`).
  void flush_logs(bool force);
  // Sends the UDP players' batch when its interval is up or it is large (always with `force`).
  void flush_udp(bool force);
  // Lets go of the runs every track holds for the UDP players.
  void drop_udp_batches();
  // Bytes of every track's UDP batch.
  size_t udp_bytes() const { return udp_bytes_; }
  // A run of one player's own (its catch-up) to it alone: over TCP ahead of what its log sends,
  // over UDP as datagrams now.
  void send_own_run(rtsp_rtp& sub, const Brennavoltique::RtpRun& run);
  // One RTCP packet of `n` bytes at `framed` + kInterleaveHead (the room before it takes the
  // interleaved prefix) to one player, on its track's RTCP channel or port.
  void send_rtcp(const rtsp_rtp& sub, uint8_t* framed, size_t n);
  // An RTCP packet to every playing subscriber: behind everything each TCP log holds, on each
  // track's RTCP channel, and to each UDP player's RTCP port. Returns the subscribers told.
  int send_to_all(const uint8_t* rtcp, size_t n);

 private:
  void drop_udp_batch(rtsp_track& t);

  std::vector<rtsp_track>& tracks_;
  const std::vector<rtsp_track>* push_tracks_ = nullptr;
  RtpPortPair pair_;
  RtpUdpSender udp_sender_;  // the UDP players' datagrams, reused per batch
  // The TCP players' logs, one per choice of channels.
  std::vector<std::unique_ptr<Brennavoltique::InterleaveLog>> logs_;
  st_utime_t udp_flushed_ = 0;
  size_t udp_bytes_ = 0;  // bytes of every track's udp_batch
};
