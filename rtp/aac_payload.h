#pragma once
// The AAC RTP payload format, mpeg4-generic AAC-hbr (RFC 3640), both ways. Out: one raw AAC frame
// behind one AU header, in fragments of the same AU when it does not fit a packet. In: the packets
// of one released frame (all of one timestamp, in sequence order) turned into AAC access units;
// every packet slot is appended to the spare list once read, and units go to the output list in
// the order they complete. Plain functions over bytes, and the one reader of a stream's reorder
// buffer that knows AAC. The video formats are rtp/h264_payload.h and rtp/h265_payload.h.
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "media/aac_au_header.h"
#include "rtp/rtp_packet.h"
#include "rtp/rtp_payloader.h"
#include "runtime/diag_gate.h"

namespace Brennavoltique {

class RTPStream;

// One raw AAC frame (no ADTS header): one packet when it fits the limit, else fragments of the
// same AU, each with the AU header of the whole unit, the marker on the last. -1 for an empty
// frame or one beyond what an AU header can describe.
int aac_payload(const uint8_t* frame, size_t size, const rtp_stamp& stamp, uint16_t& seq,
                const rtp_packet_sink& send);

// One raw AAC access unit (no ADTS header).
struct aac_data {
  uint64_t timestamp = 0;  // milliseconds
  std::string data;
};

// How the access units of one AAC packet are timed: AU i of a packet sampled at RTP time T is at
// T + i * samples_per_au (RFC 3640 with AU-Index-delta 0).
struct aac_clock {
  uint32_t rate = 0;  // RTP clock rate in Hz; 0 gives every AU the packet's time
  uint32_t samples_per_au = 1024;
};

// Spare unit records, so steady streaming does not allocate one record per unit. Records that
// grew past kKeepCapacity are freed instead of kept.
template <typename T>
class unit_pool {
 public:
  static constexpr size_t kKeep = 64;
  static constexpr size_t kKeepCapacity = 64 * 1024;

  unit_pool() = default;
  unit_pool(const unit_pool&) = delete;
  unit_pool& operator=(const unit_pool&) = delete;
  ~unit_pool() {
    for (T* u : free_) delete u;
  }
  T* take() {
    if (free_.empty()) return new (std::nothrow) T();
    T* u = free_.back();
    free_.pop_back();
    u->data.clear();
    return u;
  }
  void give(T* u) {
    if (!u) return;
    if (free_.size() < kKeep && u->data.capacity() <= kKeepCapacity)
      free_.push_back(u);
    else
      delete u;
  }
  size_t spare() const { return free_.size(); }

 private:
  std::vector<T*> free_;
};

// Each returns 0, or -1 when a unit record cannot be allocated; the packet being read and the rest
// stay in `in` then (units already put out stay in `out`). Without a pool, units come from new and
// the receiver deletes them; with one, the receiver hands them back to it.
//
// AAC: only the AAC-hbr layout (au_header_bits 16) is read; AU headers are checked against the
// payload, an AU that does not fit ends the packet, and an AU split over several packets of one
// timestamp is put back together.
int get_aac_frame(std::vector<rtp_package*>& in, std::vector<rtp_package*>& spare,
                  std::vector<aac_data*>& out, int au_header_bits,
                  const aac_clock& clock = aac_clock(), unit_pool<aac_data>* pool = nullptr,
                  DiagGate* log = nullptr);

// The AAC depayloader of one stream: each frame the stream's reorder buffer releases, read by
// get_aac_frame and timed on the stream's RTP clock.
class AacDepayloader {
 public:
  // AU-header bits per unit: 16 (AAC-hbr) is the layout read, 0 reads nothing.
  void set_aulen(int bits) { aulen_ = bits; }
  // Samples per AAC access unit on the RTP clock (1024, or 960 with the frameLengthFlag).
  void set_au_samples(uint32_t samples) { au_samples_ = samples ? samples : 1024; }
  // The next frame `stream` releases as units: -1 without an AU-header length or when no frame is
  // ready or a unit cannot be allocated, else 0.
  int get_aac(RTPStream& stream, std::vector<aac_data*>& out, unit_pool<aac_data>* pool = nullptr);

 private:
  int aulen_ = 0;
  uint32_t au_samples_ = 1024;
};

}  // namespace Brennavoltique
