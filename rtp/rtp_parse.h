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

#include "rtp/rtp_packet.h"
#include "rtp/rtp_stream.h"
#include "runtime/diag_gate.h"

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
  void setmaxque(int count) { max_queue_ = count > 0 ? count : 1; }
  void setssrc(uint32_t ssrc) { ssrc_ = ssrc; }
  // The stream's SSRC, chosen at random (never 0) on first use and the same on every later call.
  uint32_t get_ssrc();
  int getaac() const { return aac_; }
  int geth264() const { return h264_; }
  int geth265() const { return h265_; }
  int getmaxque() const { return max_queue_; }

  // Proxy mode: the oldest raw slot, or null; the caller hands it back with put_cache.
  rtp_data* get_data();
  void put_cache(rtp_data* slot);
  // A slot from the free list, or a new one (null without memory).
  rtp_data* get_cache();
  size_t queued() const { return raw_.size(); }
  size_t spare() const { return free_.size(); }

  // The publisher left: how often each line it made was repeated, once; then said anew.
  void end_log() { log_.end("rtp parse", this); }

  // Direct mode: the reorder streams the packets go to (null until their payload type is set).
  RTPStream* audio_stream() { return audio_; }
  RTPStream* video_stream() { return video_; }

 private:
  RTPStream* make_stream(RTPStream*& stream);

  bool proxy_ = false;
  st_mutex_t mutex_;  // guards the raw queue and the free list
  RTPStream* audio_ = nullptr;
  RTPStream* video_ = nullptr;
  std::deque<rtp_data*> raw_;
  std::deque<rtp_data*> free_;
  int max_queue_ = kDefaultMaxQueue;
  uint32_t ssrc_ = 0;
  int aac_ = kDefaultAacPayload;
  int h264_ = 0;
  int h265_ = 0;
  // Lines a sender could repeat with every packet (anyone can send datagrams to an RTP port):
  // each refusal is said once, then counted.
  DiagGate log_;
  bool overflow_logged_ = false;
};

}  // namespace Brennavoltique
