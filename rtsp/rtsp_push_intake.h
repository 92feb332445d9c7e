#pragma once
// An RTSP push's way into its stream: the publisher of the attachment, the tracks it announced
// (their payload types, and the interleaved channels or UDP ports its SETUPs named), and its
// packets, taken from the stream's RTP receiver (UDP, one packet per pass of the attachment's
// coroutine) or from its connection's queue right after each read (TCP), each checked once on its
// way in, and converted into frames that go to the stream through the push's own hub link
// (rtsp/push_to_hub.h), as an RTMP connection's do. The frames come back to the players from the
// hub like any publisher's: nothing here sends to a player.
//
// The attachment's lock guards it: the methods that say so take it themselves (they hand the
// converted frames to the hub once it is released: the hub's lock comes before the attachment's);
// the others expect it held.
#include <netinet/in.h>
#include <st.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rtsp/push_to_hub.h"
#include "rtsp/rtsp_announce.h"
#include "rtsp/rtsp_tracks.h"
#include "rtsp/rtsp_transport.h"

class RTSPApplication;
class RTSPMember;
class RtspTrackTransport;

class RtspPushIntake {
 public:
  // The intake of `owner` (the attachment, named in its lines and told to each publisher), under
  // `lock`, taking UDP packets from `transport`'s pair.
  RtspPushIntake(RTSPApplication* owner, st_mutex_t& lock, RtspTrackTransport& transport);
  RtspPushIntake(const RtspPushIntake&) = delete;
  RtspPushIntake& operator=(const RtspPushIntake&) = delete;

  RTSPMember* publisher() const { return publish_; }
  // The tracks the push announced.
  const std::vector<rtsp_track>& tracks() const { return pub_tracks_; }
  // The publisher sends RTP over UDP: the coroutine passes over its receiver.
  bool udp_push() const { return publish_ != nullptr && udp_loop_; }

  // ---- the publisher (lock held)
  // `session` is the publisher now; whatever the last push described is gone.
  void attach(RTSPMember* session);
  // The converter of a push's description, or null when it cannot take its audio (the line says
  // why, `why_prefix` first). No lock needed.
  std::unique_ptr<Brennavoltique::RTP2Rtmp> converter_for(const announce_info& info,
                                                          const std::string& why_prefix) const;
  // A push's description: its converter (made from it) and its tracks anew.
  void announce(std::unique_ptr<Brennavoltique::RTP2Rtmp> converter, const announce_info& info);
  // A publisher's SETUP of one track: where its packets come from. A status code; `reply` gets
  // the Transport value.
  int setup(RTSPMember* session, const std::string& url, const rtsp_transport& t,
            const std::string& peer_ip, std::string& reply);
  // The transport the publisher's first SETUP chose for all its media.
  void set_udp(bool udp) {
    udp_loop_ = udp;
    loop_chosen_ = true;
  }

  // ---- its packets (these take the lock)
  // One pass over a UDP push's receiver: 1 when a packet was taken.
  int exec_udp_dispatch();
  // A TCP publisher's frames, right after its connection read them.
  void take_push_frames(RTSPMember* session);
  // Detaches `session` when it is the publisher: what it sent last goes, as frames, to the hub.
  // Another session only gets the "no match" line.
  void del_publish(RTSPMember* session);

 private:
  // One packet (UDP) or interleaved frame (TCP) to the converter; lock held, a push attached.
  // 1 when one was taken.
  int dispatch_udp_packet();
  int dispatch_tcp_frame();
  int track_by_payload(uint32_t payload) const;
  // Packets of the push whose payload type its description did not name: dropped, said once per
  // publisher and totalled when it leaves.
  void note_unannounced(int payload, uint64_t packets);
  void detach(RTSPMember* session);

  RTSPApplication* owner_;
  st_mutex_t& lock_;
  RtspTrackTransport& transport_;
  RTSPMember* publish_ = nullptr;
  // The push's tracks as it announced them: what its SETUPs name, its payload types and
  // interleaved channels. The players' tracks are the hub's description.
  std::vector<rtsp_track> pub_tracks_;
  // Its converted frames, for the stream through the push's hub link.
  PushToHub push_;
  bool udp_loop_ = false;           // the publisher sends RTP over UDP
  bool loop_chosen_ = false;        // the publisher's first SETUP chose the transport
  uint64_t unannounced_ = 0;        // the publisher's packets of payload types it did not announce
  uint64_t udp_unlisted_seen_ = 0;  // the RTP receiver's count of those, as far as noted
};
