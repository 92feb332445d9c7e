#include "rtp/rtp_stream.h"

#include <cstring>
#include <new>

#include "runtime/auto_lock.h"
#include "runtime/diag.h"
#include "runtime/diag_gate.h"
#include "runtime/thread_spares.h"

namespace Brennavoltique {

namespace {

// The slots every stream of the thread shares (see kMaxSharedSpare).
using SharedSlots = ThreadSpares<rtp_package, RTPStream::kMaxSharedSpare>;

}  // namespace

RTPStream::RTPStream() : mutex_(st_mutex_new()) {}

size_t RTPStream::shared_spares() { return SharedSlots::count(); }

RTPStream::~RTPStream() {
  // The stream goes with its publisher's converter (or its receiver): what the sender repeated.
  log_.end("rtp stream", this);
  free_data(0);
  if (mutex_) st_mutex_destroy(mutex_);
}

void RTPStream::set_samplerate(int rate) {
  if (rate <= 0) {
    diag("rtp stream(%p) clock rate %d refused", static_cast<void*>(this), rate);
    return;
  }
  rate_ = rate;
}

rtp_package* RTPStream::get_cache() { return SharedSlots::take(); }

void RTPStream::put_cache(rtp_package* slot) { SharedSlots::give(slot); }

void RTPStream::share_spares() {
  for (rtp_package* p : spare_) SharedSlots::give(p);
  spare_.clear();
}

void RTPStream::free_data(uint32_t ssrc) {
  CAutoLock lock(mutex_);
  for (rtp_package* p : queue_) delete p;
  for (rtp_package* p : spare_) delete p;
  queue_.clear();
  spare_.clear();
  ssrc_ = ssrc;
  have_ref_ = false;
  ref_ts_ = 0;
  have_released_ = false;
  released_at_marker_ = false;
  ++generation_;
}

void RTPStream::release(rtp_package* p) {
  have_released_ = true;
  released_seq_ = p->seq;
  released_ts_ = p->timestamp;
  released_at_marker_ = false;
}

bool RTPStream::whole_at_marker(size_t run) const {
  if (!trust_marker_ || !have_released_ || run == 0 || !queue_[run - 1]->marker) return false;
  // Every packet since the last one released is here: nothing of this frame can still come.
  uint16_t expect = static_cast<uint16_t>(released_seq_ + 1);
  for (size_t i = 0; i < run; ++i, ++expect)
    if (queue_[i]->seq != expect) return false;
  return true;
}

int RTPStream::put_data(const uint8_t* data, int length, uint32_t queue_limit) {
  rtp_header_view h;
  const RtpCheck check = rtp_check_packet(data, length > 0 ? static_cast<size_t>(length) : 0, &h);
  if (check != RtpCheck::ok) {
    diag_gated(&log_, "rtp stream(%p) packet refused(%s, %d bytes)", static_cast<void*>(this),
               rtp_check_text(check), length);
    return -1;
  }
  return put_data(rtp_checked_packet{data, static_cast<size_t>(length), h}, queue_limit);
}

int RTPStream::put_data(const rtp_checked_packet& packet, uint32_t queue_limit) {
  const rtp_header_view& h = packet.header;
  const uint8_t* data = packet.data;
  const size_t length = packet.length;
  if (ssrc_ == 0) {
    ssrc_ = h.ssrc;
  } else if (ssrc_ != h.ssrc) {
    free_data(h.ssrc);
    diag_gated(&log_, "rtp stream(%p) ssrc is changed", static_cast<void*>(this));
  }

  CAutoLock lock(mutex_);
  if (have_released_) {
    const int d = rtp_seq_diff(h.seq, released_seq_);
    if (d <= 0 && d >= -kSeqJump) {
      // Its frame has gone out already; placed now it would come out as a frame of its own.
      diag_gated(&log_, "rtp stream(%p) packet too late(%d)", static_cast<void*>(this), h.seq);
      return 0;
    }
  }
  if (released_at_marker_ && h.timestamp == released_ts_) {
    // More of a frame that went out at its marker: this sender marks packets before its frames'
    // end, and its frames wait for a later timestamp from now on.
    trust_marker_ = false;
    released_at_marker_ = false;
    diag("rtp stream(%p) marker before the end of a frame, frames now wait for the next one",
         static_cast<void*>(this));
  }
  rtp_package* slot = get_cache();
  if (!slot) {
    diag_gated(&log_, "rtp stream(%p) no memory for a packet", static_cast<void*>(this));
    return -1;
  }
  memcpy(slot->packet, data, length);
  slot->length = static_cast<uint32_t>(length);
  slot->payload_length = static_cast<int32_t>(length - kRtpHeaderSize);
  slot->payload_offset = static_cast<uint32_t>(h.payload_offset);
  slot->payload_size = static_cast<uint32_t>(h.payload_size);
  slot->seq = h.seq;
  slot->timestamp = h.timestamp;
  slot->ssrc = h.ssrc;
  slot->marker = h.marker;
  slot->ms = 0;
  if (!have_ref_) {
    have_ref_ = true;
    ref_ts_ = h.timestamp;
    slot->ext_timestamp = ref_ts_;
  } else {
    // The nearest value to the highest timestamp so far that has these low 32 bits.
    slot->ext_timestamp = ref_ts_ + rtp_ts_diff(h.timestamp, static_cast<uint32_t>(ref_ts_));
    if (slot->ext_timestamp > ref_ts_) ref_ts_ = slot->ext_timestamp;
  }

  const int ahead = queue_.empty() ? 1 : rtp_seq_diff(h.seq, queue_.back()->seq);
  if (ahead > 0 || ahead < -kSeqJump) {
    // In order, or so far behind that the sender has started a new sequence: it follows
    // everything queued.
    queue_.push_back(slot);
  } else if (h.seq == queue_.back()->seq) {
    diag_gated(&log_, "rtp stream seq_num no equal(%d)!", h.seq);
    put_cache(slot);
    return 0;
  } else {
    // A late packet: walk back from the newest to the first older one.
    auto it = queue_.end() - 1;
    for (;;) {
      if (it == queue_.begin()) {
        queue_.push_front(slot);
        break;
      }
      --it;
      const int16_t d = rtp_seq_diff(h.seq, (*it)->seq);
      if (d == 0) {
        diag_gated(&log_, "rtp stream seq_num no equal1(%d)!", h.seq);
        put_cache(slot);
        return 0;
      }
      if (d > 0) {
        queue_.insert(it + 1, slot);
        break;
      }
    }
  }

  bool dropped = false;
  while (queue_.size() > queue_limit) {
    rtp_package* old = queue_.front();
    queue_.pop_front();
    release(old);
    put_cache(old);
    dropped = true;
  }
  if (dropped)
    diag_gated(&log_, "rtp stream(%p) data queue too big and recycle buffer!!!!!!!",
               static_cast<void*>(this));
  return 0;
}

int RTPStream::get_data(std::vector<rtp_package*>& out) {
  CAutoLock lock(mutex_);
  if (queue_.empty()) return -1;
  const uint32_t first = queue_.front()->timestamp;
  size_t run = 0;
  while (run < queue_.size() && queue_[run]->timestamp == first) ++run;
  if (run > kMaxFramePackets) {
    diag_gated(&log_, "rtp stream(%p) same timestamp(%u) package count(%zu) too big.",
               static_cast<void*>(this), first, run);
    for (size_t i = 0; i < run; ++i) {
      rtp_package* p = queue_.front();
      queue_.pop_front();
      release(p);
      put_cache(p);
    }
    return -1;
  }
  // Ready once whole, or once more than `wait` distinct timestamps (runs) are queued. A whole
  // frame goes at once: its packets' slots are not held until the next frame begins (a key
  // picture's tens of them per push), and it reaches the hub a frame's time sooner.
  const bool whole = whole_at_marker(run);
  int runs = 1;
  uint32_t prev = first;
  for (size_t i = run; !whole && i < queue_.size() && runs <= wait_; ++i) {
    if (queue_[i]->timestamp != prev) {
      ++runs;
      prev = queue_[i]->timestamp;
    }
  }
  if (!whole && runs <= wait_) return -1;
  for (size_t i = 0; i < run; ++i) {
    rtp_package* p = queue_.front();
    queue_.pop_front();
    const int64_t ext = p->ext_timestamp > 0 ? p->ext_timestamp : 0;
    p->ms = static_cast<uint64_t>(ext) * 1000 / static_cast<uint64_t>(rate_);
    release(p);
    out.push_back(p);
  }
  released_at_marker_ = whole;
  return 0;
}

}  // namespace Brennavoltique
