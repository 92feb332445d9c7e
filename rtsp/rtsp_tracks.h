#pragma once
// A stream's RTSP tracks as the attachment (rtsp/rtsp_application.h) keeps them: each medium with
// the players' SETUPs of it, and the lookups a SETUP makes among them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "rtsp/rtmp_to_rtp.h"
#include "rtsp/rtp_run.h"
#include "rtsp/rtsp_transport.h"

class RTSPMember;

// One player's SETUP of one track.
struct rtsp_rtp {
  // 0 set up, 1 playing, 2 its PLAY waits for the stream's next key frame (kWaitingKey)
  uint8_t state = 0;
  Brennavoltique::send_rtp_data data;
  std::string url;  // the SETUP URL without query
  RTSPMember* session = nullptr;
  // UDP player: its first run in the track's waiting batch (it began playing during the batch).
  size_t udp_from = 0;
  // It has had a sender report of the track since it began playing.
  bool reported = false;
  bool tcp() const { return data.ip.empty(); }
};

// One medium of the stream.
struct rtsp_track {
  enum Codec : uint8_t { kAac, kH264, kH265 };
  std::string control;   // what a SETUP URL names it by
  uint32_t payload = 0;  // 0 while a returning publisher has not described it again
  bool video = false;
  Codec codec = kAac;
  uint32_t clock = 0;    // RTP clock rate
  int pub_channel = -1;  // a TCP publisher's interleaved RTP channel for it, -1 unknown
  std::vector<rtsp_rtp> subs;
  // Runs waiting for the UDP players' next batch (one reference each) and their bytes.
  std::vector<Brennavoltique::RtpRun*> udp_batch;
  size_t udp_bytes = 0;
  // What the stream's sender reports tell of the track. `timed` once a frame of it was
  // packetised.
  bool timed = false;
  uint32_t sent_packets = 0;
  uint32_t sent_octets = 0;
};

// The first track named by a SETUP URL: one whose control is the URL's last path segment (or the
// whole URL, for an absolute control), else the one with the longest control text inside the URL.
// -1 when none is named.
int match_track(const std::vector<rtsp_track>& tracks, const std::string& url);
// The interleaved channel for a TCP subscriber of `session`: the one it asked for when that pair
// is free among its other tracks, else the lowest free even channel. -1 when none is left.
int pick_channel(const std::vector<rtsp_track>& tracks, const RTSPMember* session, size_t track,
                 const rtsp_transport& t);
