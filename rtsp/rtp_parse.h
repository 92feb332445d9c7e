#pragma once
// The packet front of one RTP (or RTCP) receiver: it refuses malformed packets, keeps only the
// payload types of the stream, and either queues a raw copy of each accepted packet for the hub
// (proxy mode) or hands it to the medium's reorder stream (direct mode). Slots are reused through a
// free list; the raw queue and the free list are both bounded by the queue limit. It is also where
// the SSRC the hub writes into forwarded packets comes from.
#include <st.h>

#include <cstddef>
#include <cstdint>
#include <deque>

#include "rtsp/rtp_depacketizer.h"
#include "rtsp/rtp_packet.h"
#include "rtsp/rtp_stream.h"

namespace Brennavoltique {

class RTPParse {
 public:
  // Queue limit until setmaxque.
  static constexpr int kDefaultMaxQueue = 100000;
  static constexpr int kDefaultAacPayload = 97;

  RTPParse();
  virtual ~RTPParse();
  RTPParse(const RTPParse&) = delete;
  RTPParse& operator=(const RTPParse&) = delete;

  // Filters and stores one packet: 0 when stored, not ours, or too long; -1 when malformed (bad
  // version, short, bad padding, header extension) or no slot could be had.
  int put_data(const uint8_t* data, int length);

  void setproxy(bool proxy);
  // Payload types of the stream. 0 is never a dynamic type of these codecs and never matches.
  void setaac(int payload);
  void seth264(int payload);
  void seth265(int payload);
  void setmaxque(int count) { m_maxQueue = count > 0 ? count : 1; }
  void setjitter(int count);
  void setssrc(uint32_t ssrc) { m_ssrc = ssrc; }
  // The stream's SSRC, chosen at random (never 0) on first use and the same on every later call.
  uint32_t get_ssrc();
  int getaac() const { return m_aac; }
  int geth264() const { return m_h264; }
  int geth265() const { return m_h265; }
  int getmaxque() const { return m_maxQueue; }

  // Proxy mode: the oldest raw slot, or null; the caller hands it back with put_cache.
  rtp_data* get_data();
  void put_cache(rtp_data* slot);
  // A slot from the free list, or a new one (null without memory).
  rtp_data* get_cache();
  size_t queued() const { return m_raw.size(); }
  size_t spare() const { return m_free.size(); }

  // Direct mode: frames and units out of the reorder streams.
  int get_audio(std::deque<rtp_package*>& out);
  int get_video(std::deque<rtp_package*>& out);
  int get_aac(std::deque<aac_data*>& out);
  int get_h264(std::deque<h264_data*>& out);
  int get_h265(std::deque<h265_data*>& out);
  RTPStream* audio_stream() { return m_audio; }
  RTPStream* video_stream() { return m_video; }

 private:
  RTPStream* make_stream(RTPStream*& stream);

  bool m_proxy = false;
  st_mutex_t m_mutex;  // guards the raw queue and the free list
  RTPStream* m_audio = nullptr;
  RTPStream* m_video = nullptr;
  std::deque<rtp_data*> m_raw;
  std::deque<rtp_data*> m_free;
  int m_maxQueue = kDefaultMaxQueue;
  uint32_t m_ssrc = 0;
  int m_aac = kDefaultAacPayload;
  int m_h264 = 0;
  int m_h265 = 0;
  // Lines a sender could repeat with every packet (anyone can send datagrams to an RTP port):
  // good packets in between do not make every refusal print again.
  DiagGate m_log;
  bool m_overflowLogged = false;
};

}  // namespace Brennavoltique
