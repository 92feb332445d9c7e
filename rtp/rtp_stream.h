#pragma once
// The reorder buffer of one medium of an RTP publisher: packets are kept in sequence-number order
// (across the 16-bit wrap), their timestamps unwrapped past 2^32, and one frame (every packet of
// the oldest timestamp) is released once enough later timestamps are queued behind it, with its
// time in milliseconds. It knows no codec: a depayloader (the AAC one of rtp/aac_payload.h,
// the H.264/H.265 assembler of rtp/rtp_access_unit.h) reads each released frame through
// read_frame and turns it into units.
#include <st.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "rtp/rtp_packet.h"
#include "runtime/auto_lock.h"
#include "runtime/diag_gate.h"

namespace Brennavoltique {

class RTPStream {
 public:
  // A stream keeps no spare slots of its own: a slot it lets go (through put_cache, or once its
  // frame went through a depacketiser) goes to the slots all streams of the thread share, up to
  // this many, so that a push does not keep its largest picture's slots (about 1.5 KiB each) for
  // its life, and a key picture of one push reuses those another let go. The streams of a thread
  // run one at a time: the shared slots need no lock.
  static constexpr size_t kMaxSharedSpare = 64;
  // Packets one timestamp may span. A frame this large is broken or hostile; it is dropped so
  // that the release walk stays short and nothing waits for it forever.
  static constexpr size_t kMaxFramePackets = 8192;
  // A sequence number this far behind the newest one is a sender that started over, not a late
  // packet (the dropout bound of RFC 3550's receiver example).
  static constexpr int kSeqJump = 3000;

  RTPStream();
  virtual ~RTPStream();
  RTPStream(const RTPStream&) = delete;
  RTPStream& operator=(const RTPStream&) = delete;

  // Checks, copies and inserts one packet; the oldest packets go once more than `queue_limit`
  // are queued. 0 when stored or dropped as a duplicate or too late, -1 when refused (bad header,
  // no memory).
  int put_data(const uint8_t* data, int length, uint32_t queue_limit);
  // The same for a packet checked already (its header is not read again).
  int put_data(const rtp_checked_packet& packet, uint32_t queue_limit);
  // Moves the packets of the oldest timestamp to `out` once more than `wait` distinct timestamps
  // are queued, or once they are whole: the sender marked the last of them (the marker bit ends an
  // H.264/H.265 access unit and an AAC packet) and none is missing since the frame released
  // before. 0, or -1 when no frame is ready (nothing is allocated to find that out).
  int get_data(std::vector<rtp_package*>& out);
  // Releases the next frame (see get_data) to a depayloader: `read(frame, spare)` gets its packets
  // in sequence order and moves each one it has read from `frame` to `spare`; what it leaves in
  // `frame` goes there after it. Every slot then goes to the thread's shared spares. The result of
  // `read`, or -1 when no frame is ready (nothing is allocated to find that out).
  template <typename Read>
  int read_frame(Read&& read);
  // Where a depayloader says what the sender repeats with every packet (once, then counted).
  DiagGate* log() { return &log_; }

  void set_wait(int count) { wait_ = count > 0 ? count : 1; }
  // The sender has stopped: no later timestamp will come to release the frames still queued, so
  // from now on each is released as it stands (set_wait holds them back again).
  void drain() { wait_ = 0; }
  // The RTP clock rate in Hz; 0 cannot time anything and is refused (the rate stays).
  void set_samplerate(int rate);

  // Empties the stream and starts over with a new source.
  void free_data(uint32_t ssrc);
  rtp_package* get_cache();
  void put_cache(rtp_package* slot);
  // Spare slots the calling thread's streams share (tests).
  static size_t shared_spares();

  // Whether a frame is released at its marker (see get_data): a sender found marking a packet
  // that is not its frame's last is not trusted again.
  bool trusts_marker() const { return trust_marker_; }
  // Counts source changes (SSRC changes), so an owner can tell that timestamps start anew.
  uint32_t generation() const { return generation_; }
  size_t queued() const { return queue_.size(); }
  size_t spare() const { return spare_.size(); }
  uint32_t ssrc() const { return ssrc_; }
  int samplerate() const { return rate_; }

 private:
  void release(rtp_package* p);
  // The first `run` queued packets (one timestamp) are a whole frame: see get_data.
  bool whole_at_marker(size_t run) const;
  // The slots a depayloader gave back go to the thread's shared spares.
  void share_spares();

  // What the sender repeats with every packet is said once, then counted.
  DiagGate log_;
  int wait_ = 2;
  uint32_t ssrc_ = 0;
  int rate_ = 90000;
  st_mutex_t mutex_;
  // The released frame being read, and the slots read from it: both are emptied at every frame and
  // keep their few pointers' room, so a frame allocates nothing (every packet of a push asks
  // whether a frame is ready).
  std::vector<rtp_package*> frame_;
  std::vector<rtp_package*> spare_;
  std::deque<rtp_package*> queue_;
  // Timestamp unwrapping: the highest unwrapped timestamp so far.
  bool have_ref_ = false;
  int64_t ref_ts_ = 0;
  // The last packet released or dropped from the front: a packet older than it comes too late.
  bool have_released_ = false;
  uint16_t released_seq_ = 0;
  // The last frame went at its marker, with this timestamp: a packet of it coming after says the
  // sender's marker is not where its frames end, and only later timestamps release them again.
  bool released_at_marker_ = false;
  uint32_t released_ts_ = 0;
  bool trust_marker_ = true;
  uint32_t generation_ = 0;
};

template <typename Read>
int RTPStream::read_frame(Read&& read) {
  frame_.clear();
  if (get_data(frame_) < 0) return -1;
  CAutoLock lock(mutex_);
  const int rc = read(frame_, spare_);
  // Packets left after a failed allocation go back to the spare list.
  spare_.insert(spare_.end(), frame_.begin(), frame_.end());
  frame_.clear();
  share_spares();
  return rc;
}

}  // namespace Brennavoltique
