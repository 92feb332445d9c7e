/*
 * Turns one unit at a time, pointed at by the subscriber's send state, into RTP packets by calling
 * its codec's payloader with a stamp of payload type, timestamp and this object's SSRC. Each
 * packet the payloader builds goes to the caller's sender along with the subscriber, and the
 * subscriber's audio or video sequence counter carries on across calls.
 */
#include "rtsp/rtmp_to_rtp.h"

#include "rtp/aac_payload.h"
#include "rtp/h264_payload.h"
#include "rtp/h265_payload.h"

namespace Brennavoltique {

// ssrc_ is read on every call, so a set_ssrc between calls changes the SSRC of all later packets.
rtp_stamp RTMP2Rtp::stamp(uint16_t payload_type, uint32_t ts) const {
  rtp_stamp s;
  s.payload_type = payload_type;
  s.timestamp = ts;
  s.ssrc = ssrc_;
  return s;
}

int RTMP2Rtp::to_aac(uint16_t payload_type, uint32_t ts, send_rtp_data& sub,
                     const rtp_sender& send) {
  return aac_payload(sub.payload, sub.length, stamp(payload_type, ts), sub.audio_seq,
                     [&](rtp_data& pkt) { send(&sub, &pkt); });
}

int RTMP2Rtp::to_sps(uint16_t payload_type, uint32_t ts, send_rtp_data& sub,
                     const rtp_sender& send) {
  const rtp_packet_sink out = [&](rtp_data& pkt) { send(&sub, &pkt); };
  // A non-empty VPS is what selects H.265 here; an H.264 subscriber leaves it empty and gets the
  // STAP-A path.
  if (!sub.vps.empty())
    return h265_payload_sets(sub.vps, sub.sps, sub.pps, stamp(payload_type, ts), sub.video_seq,
                             out);
  return h264_payload_sets(sub.sps, sub.pps, stamp(payload_type, ts), sub.video_seq, out);
}

int RTMP2Rtp::to_h264(uint16_t payload_type, uint32_t ts, send_rtp_data& sub,
                      const rtp_sender& send, bool last) {
  return h264_payload(sub.payload, sub.length, stamp(payload_type, ts), sub.video_seq, last,
                      [&](rtp_data& pkt) { send(&sub, &pkt); });
}

int RTMP2Rtp::to_h265(uint16_t payload_type, uint32_t ts, send_rtp_data& sub,
                      const rtp_sender& send, bool last) {
  return h265_payload(sub.payload, sub.length, stamp(payload_type, ts), sub.video_seq, last,
                      [&](rtp_data& pkt) { send(&sub, &pkt); });
}

}  // namespace Brennavoltique
