/*
 * Reorders the RTP packets of one received stream by sequence number, extends their timestamps
 * past 32 bits, and hands out all packets of the oldest timestamp once enough later timestamps are
 * queued. An AAC, H.264 or H.265 depacketiser then turns them into units. put_data fills m_queue
 * and get_data empties it, both under m_mutex, and get_units joins get_data to a depacketiser and
 * sends packets back to m_spare. Packets are recycled through m_spare. The sequence number of the
 * last packet taken out lets put_data refuse stragglers of a frame already gone, and free_data
 * drops everything when the SSRC changes.
 */
#include "rtsp/rtp_stream.h"

#include <cstring>
#include <new>

#include "runtime/auto_lock.h"
#include "runtime/diag.h"

namespace Brennavoltique {

RTPStream::RTPStream() : m_mutex(st_mutex_new()) {}

RTPStream::~RTPStream() {
  // Clearing to SSRC 0 lets the next packet's SSRC be adopted.
  free_data(0);
  if (m_mutex) st_mutex_destroy(m_mutex);
}

void RTPStream::set_samplerate(int rate) {
  // m_rate is a divisor in get_data, so a zero or negative rate keeps the old one.
  if (rate <= 0) {
    diag("rtp stream(%p) clock rate %d refused", static_cast<void*>(this), rate);
    return;
  }
  m_rate = rate;
}

// Takes no lock; every caller shown holds m_mutex.
rtp_package* RTPStream::get_cache() {
  if (!m_spare.empty()) {
    rtp_package* p = m_spare.back();
    m_spare.pop_back();
    return p;
  }
  return new (std::nothrow) rtp_package();
}

void RTPStream::put_cache(rtp_package* slot) {
  if (!slot) return;
  if (m_spare.size() < kMaxSpare)
    m_spare.push_back(slot);
  else
    delete slot;
}

void RTPStream::free_data(uint32_t ssrc) {
  // Takes m_mutex itself, which is why put_data calls it before taking its own lock.
  CAutoLock lock(m_mutex);
  for (rtp_package* p : m_queue) delete p;
  for (rtp_package* p : m_spare) delete p;
  m_queue.clear();
  m_spare.clear();
  m_ssrc = ssrc;
  m_haveRef = false;
  m_refTs = 0;
  m_haveReleased = false;
  ++m_generation;
}

void RTPStream::release(rtp_package* p) {
  m_haveReleased = true;
  // Set for each packet taken off the queue, whether delivered or dropped.
  m_releasedSeq = p->seq;
}

int RTPStream::put_data(const uint8_t* data, int length, uint32_t queue_limit) {
  rtp_header_view h;
  // A negative length is checked as zero, so it is refused.
  const RtpCheck check = rtp_check_packet(data, length > 0 ? static_cast<size_t>(length) : 0, &h);
  if (check != RtpCheck::ok) {
    diag_gated(&m_log, "rtp stream(%p) packet refused(%s, %d bytes)", static_cast<void*>(this),
               rtp_check_text(check), length);
    return -1;
  }
  // SSRC 0 means none has been adopted yet.
  if (m_ssrc == 0) {
    m_ssrc = h.ssrc;
  } else if (m_ssrc != h.ssrc) {
    free_data(h.ssrc);
    diag_gated(&m_log, "rtp stream(%p) ssrc is changed", static_cast<void*>(this));
  }

  CAutoLock lock(m_mutex);
  if (m_haveReleased) {
    const int d = rtp_seq_diff(h.seq, m_releasedSeq);
    // A packet at, or up to kSeqJump behind, the last one taken out is dropped; one farther behind
    // counts as a new sequence. With 1000 taken out, 998 gives d = -2 and is dropped.
    if (d <= 0 && d >= -kSeqJump) {
      // Its frame has gone out already; placed now it would come out as a frame of its own.
      diag_gated(&m_log, "rtp stream(%p) packet too late(%d)", static_cast<void*>(this), h.seq);
      return 0;
    }
  }
  rtp_package* slot = get_cache();
  if (!slot) {
    diag_gated(&m_log, "rtp stream(%p) no memory for a packet", static_cast<void*>(this));
    return -1;
  }
  memcpy(slot->packet, data, static_cast<size_t>(length));
  slot->length = static_cast<uint32_t>(length);
  // payload_length counts from the fixed header only, while the offset and size come from the
  // parsed header.
  slot->payload_length = length - static_cast<int>(kRtpHeaderSize);
  slot->payload_offset = static_cast<uint32_t>(h.payload_offset);
  slot->payload_size = static_cast<uint32_t>(h.payload_size);
  slot->seq = h.seq;
  slot->timestamp = h.timestamp;
  slot->ssrc = h.ssrc;
  slot->marker = h.marker;
  slot->ms = 0;
  if (!m_haveRef) {
    m_haveRef = true;
    m_refTs = h.timestamp;
    slot->ext_timestamp = m_refTs;
  } else {
    // The nearest value to the highest timestamp so far that has these low 32 bits.
    slot->ext_timestamp = m_refTs + rtp_ts_diff(h.timestamp, static_cast<uint32_t>(m_refTs));
    if (slot->ext_timestamp > m_refTs) m_refTs = slot->ext_timestamp;
  }

  // An empty queue counts as in order.
  const int ahead = m_queue.empty() ? 1 : rtp_seq_diff(h.seq, m_queue.back()->seq);
  if (ahead > 0 || ahead < -kSeqJump) {
    // In order, or so far behind that the sender has started a new sequence: it follows
    // everything queued.
    m_queue.push_back(slot);
  } else if (h.seq == m_queue.back()->seq) {
    diag_gated(&m_log, "rtp stream seq_num no equal(%d)!", h.seq);
    put_cache(slot);
    return 0;
  } else {
    // A late packet: walk back from the newest to the first older one.
    auto it = m_queue.end() - 1;
    // With queue 10, 11, 13 and packet 12, the walk steps from 13 to 11, finds d = 1 and inserts
    // after 11. A packet older than all of them reaches the front.
    for (;;) {
      if (it == m_queue.begin()) {
        m_queue.push_front(slot);
        break;
      }
      --it;
      const int16_t d = rtp_seq_diff(h.seq, (*it)->seq);
      if (d == 0) {
        diag_gated(&m_log, "rtp stream seq_num no equal1(%d)!", h.seq);
        put_cache(slot);
        return 0;
      }
      if (d > 0) {
        m_queue.insert(it + 1, slot);
        break;
      }
    }
  }

  bool dropped = false;
  // Overflow drops the oldest packets, and release marks them so their late copies are refused.
  while (m_queue.size() > queue_limit) {
    rtp_package* old = m_queue.front();
    m_queue.pop_front();
    release(old);
    put_cache(old);
    dropped = true;
  }
  if (dropped)
    diag_gated(&m_log, "rtp stream(%p) data queue too big and recycle buffer!!!!!!!",
               static_cast<void*>(this));
  return 0;
}

int RTPStream::get_data(std::deque<rtp_package*>& out) {
  CAutoLock lock(m_mutex);
  // Returns -1 when the queue is empty, when the first frame is too large (it is dropped), or when
  // not enough later timestamps are queued yet.
  if (m_queue.empty()) return -1;
  const uint32_t first = m_queue.front()->timestamp;
  size_t run = 0;
  while (run < m_queue.size() && m_queue[run]->timestamp == first) ++run;
  if (run > kMaxFramePackets) {
    diag_gated(&m_log, "rtp stream(%p) same timestamp(%u) package count(%zu) too big.",
               static_cast<void*>(this), first, run);
    for (size_t i = 0; i < run; ++i) {
      rtp_package* p = m_queue.front();
      m_queue.pop_front();
      release(p);
      put_cache(p);
    }
    return -1;
  }
  // Ready once more than `wait` distinct timestamps (runs) are queued.
  int runs = 1;
  uint32_t prev = first;
  // With m_wait 1, timestamps A, A, B count two runs, so A goes out; A, A alone waits.
  for (size_t i = run; i < m_queue.size() && runs <= m_wait; ++i) {
    if (m_queue[i]->timestamp != prev) {
      ++runs;
      prev = m_queue[i]->timestamp;
    }
  }
  if (runs <= m_wait) return -1;
  for (size_t i = 0; i < run; ++i) {
    rtp_package* p = m_queue.front();
    m_queue.pop_front();
    // A negative extended timestamp counts as 0, and 180000 at 90000 Hz gives 2000 ms.
    const int64_t ext = p->ext_timestamp > 0 ? p->ext_timestamp : 0;
    p->ms = static_cast<uint64_t>(ext) * 1000 / static_cast<uint64_t>(m_rate);
    release(p);
    out.push_back(p);
  }
  return 0;
}

// The unit deque is not read here; the lambda holds the output. get_data's lock is released before
// this one is taken, and the depacketiser runs under the new lock with m_spare for packets it is
// done with.
template <typename Unit, typename Fn>
int RTPStream::get_units(std::deque<Unit*>&, Fn&& depacketize) {
  std::deque<rtp_package*> frame;
  if (get_data(frame) < 0) return -1;
  CAutoLock lock(m_mutex);
  const int rc = depacketize(frame);
  // Packets left after a failed allocation go back to the spare list.
  for (rtp_package* p : frame) m_spare.push_back(p);
  // Keeps at most kMaxSpareAfterFrame spares, deleting the newest first.
  while (m_spare.size() > kMaxSpareAfterFrame) {
    delete m_spare.back();
    m_spare.pop_back();
  }
  return rc;
}

int RTPStream::get_aac(std::deque<aac_data*>& out, unit_pool<aac_data>* pool) {
  // With no AU length set, nothing is depacketised.
  if (m_aulen == 0) return -1;
  aac_clock clock;
  clock.rate = static_cast<uint32_t>(m_rate);
  clock.samples_per_au = m_auSamples;
  return get_units(out, [&](std::deque<rtp_package*>& frame) {
    return get_aac_frame(frame, m_spare, out, m_aulen, clock, pool, &m_log);
  });
}

int RTPStream::get_h264(std::deque<h264_data*>& out, unit_pool<h264_data>* pool) {
  return get_units(out, [&](std::deque<rtp_package*>& frame) {
    return get_h264_frame(frame, m_spare, out, pool, &m_log);
  });
}

int RTPStream::get_h265(std::deque<h265_data*>& out, unit_pool<h265_data>* pool) {
  return get_units(out, [&](std::deque<rtp_package*>& frame) {
    return get_h265_frame(frame, m_spare, out, pool, &m_log);
  });
}

}  // namespace Brennavoltique
