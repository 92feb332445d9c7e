// The send side of the chunk stream: the per-peer queue of buffers, its shrink and key-frame rules,
// the flush tests, and the draining of the queue into the socket by reference (gather writes) or,
// under TLS, as serialised strings through the send hook. Relay clients send everything through
// it; a player only its own messages and a late joiner's cached media (its live media comes from
// the stream's log, hub/viewer_log.h).
#include <cerrno>

#include <algorithm>
#include <memory>
#include <vector>

#include "rtmp/chunk_stream.h"
#include "hub_ports/hub_ports.h"
#include "rtmp/rtmp_protocol.h"
#include "runtime/auto_lock.h"
#include "pacing/batch_pace.h"
#include "runtime/diag.h"
#include "config/rtmp_config.h"

// Scratch of the send path, kept across sends so steady streaming allocates nothing.
struct RTMPParse::send_batch {
  std::vector<SharedBuffer*> bufs;   // buffers of the gather batch, released after the write
  std::vector<iovec> iovs;           // the batch's gather list
  std::vector<rtmp_iovec> lists;     // pack mode 2: this peer's chunk headers, one per message
  std::vector<SharedBuffer*> taken;  // buffers serialised for the send hook
  std::string text;                  // the serialised batch handed to the send hook
};

namespace {
// Scratch sets the pool keeps for the next sends; more are freed when given back. The pool holds
// as many as there are sends suspended in their write at once, which is far below the number of
// connections.
constexpr size_t kBatchesKept = 64;
// A TLS connection's serialised batch can reach kHookBatchBytes; a kept set gives back text
// storage above this, so idle scratch stays small.
constexpr size_t kKeptTextBytes = 256 * 1024;
}  // namespace

std::vector<std::unique_ptr<RTMPParse::send_batch>>& RTMPParse::batch_pool() {
  // One OS thread: every connection's send coroutine shares it.
  static std::vector<std::unique_ptr<send_batch>> pool;
  return pool;
}

RTMPParse::send_batch* RTMPParse::lend_batch() {
  std::vector<std::unique_ptr<send_batch>>& pool = batch_pool();
  if (pool.empty()) return new send_batch;
  send_batch* b = pool.back().release();
  pool.pop_back();
  return b;
}

void RTMPParse::return_batch(send_batch* b) {
  if (b == nullptr) return;
  b->bufs.clear();
  b->iovs.clear();
  b->taken.clear();
  b->text.clear();
  if (b->text.capacity() > kKeptTextBytes) std::string().swap(b->text);
  std::vector<std::unique_ptr<send_batch>>& pool = batch_pool();
  if (pool.size() < kBatchesKept) {
    pool.emplace_back(b);
  } else {
    delete b;
  }
}

namespace {
template <typename Batch>
using lent_batch = std::unique_ptr<Batch, void (*)(Batch*)>;
}  // namespace

rtmp_send_state* RTMPParse::send_state(int chunk_stream_id) {
  if (chunk_stream_id == rtmp_csid::kAudio) return &audio_state;
  if (chunk_stream_id == rtmp_csid::kVideo) return &video_state;
  return nullptr;
}

bool RTMPParse::put_shared_buffer(SharedBuffer* buf, bool& force) {
  // Runs for every message offered to every player, and takes no lock: it suspends nothing, and
  // no coroutine ever suspends inside the queue mutex (the writes happen after it is released),
  // so no other coroutine can be half-way through the queue now. Taking the mutex would only
  // touch one more object per player per message.
  if (queue_closed) {
    diag("%s no allow put data(closed)", get_info(false).c_str());
    return false;
  }
  if (buf->buffer_kind == SharedBuffer::kKindMedia) {
    if (send_queue.size() >= RTMPConfig::mShrinkSize) {
      // The peer reads slower than the stream arrives. Keep what is queued, drop the new media,
      // and once something was dropped resume only at a key frame so the picture is not broken.
      const bool has_video =
          hub_link != nullptr ? hub_link->has_video() : buf->get_type_id() == rtmp_msg::kVideo;
      if (has_video) wait_keyframe = true;
      if (refused_media == 0) diag("%s shrink buffer(player recv slow)", get_info(false).c_str());
      force = true;
      ++refused_media;
      return false;
    }
    if (wait_keyframe) {
      if (!buf->frame().key) {
        if (refused_media != 0) {
          diag("%s shrink buffer: %d (waitting key frame)", get_info(false).c_str(), refused_media);
        }
        refused_media = 0;
        return false;
      }
      wait_keyframe = false;
      refused_media = 0;
    }
  }
  send_queue.push_back(buf);
  return true;
}

void RTMPParse::restamp(const SharedBuffer* buf, uint64_t timestamp, int32_t composition) {
  const bool recomposed = buf->carries_composition() && buf->composition_time() != composition;
  restamps.push_back(Restamp{buf, timestamp, recomposed, composition});
}

uint64_t RTMPParse::send_time(const SharedBuffer* buf, bool& restamped,
                              const int32_t*& composition) const {
  restamped = !restamps.empty() && restamps.front().buf == buf;
  composition = restamped && restamps.front().recomposed ? &restamps.front().composition : nullptr;
  return restamped ? restamps.front().timestamp : buf->msg_timestamp;
}

void RTMPParse::update_timestamp(SharedBuffer* buf, uint64_t timestamp, bool restamped) {
  int cs;
  uint32_t stream_id;
  uint64_t length;
  if (buf->buffer_kind == SharedBuffer::kKindPrebuilt) {
    cs = buf->basic_hdr & 0x3F;
    stream_id = buf->get_stream_id();
    length = buf->get_msg_length();
  } else if (buf->buffer_kind == SharedBuffer::kKindMedia) {
    // Pack mode 1 media travels on its own chunk stream with full headers every time.
    if (RTMPConfig::mPackMode == 1 && buf->chunk_count > 0 && !restamped) return;
    cs = buf->get_type_id() == rtmp_msg::kAudio ? rtmp_csid::kAudio : rtmp_csid::kVideo;
    stream_id = message_stream_id;
    length = buf->used_bytes;
  } else {
    return;
  }
  rtmp_send_state* st = send_state(cs);
  if (st == nullptr) return;
  const uint32_t ts = static_cast<uint32_t>(timestamp);
  uint32_t value = ts;
  const uint8_t fmt = buf->buffer_kind == SharedBuffer::kKindPrebuilt
                          ? 0
                          : rtmp_send_format(*st, buf->get_type_id(), length, stream_id, ts, value);
  st->delta = fmt == 0 ? ts : value;
  st->valid = true;
  st->timestamp = ts;
  st->length = length;
  st->type_id = buf->get_type_id();
  st->stream_id = stream_id;
}

int RTMPParse::send_data(st_netfd_t fd, const std::function<int()>&) {
  return send_hook ? send_hooked(fd) : send_gather(fd);
}

int RTMPParse::send_gather(st_netfd_t fd) {
  const lent_batch<send_batch> lent(lend_batch(), &return_batch);
  send_batch& b = *lent;
  for (;;) {
    b.bufs.clear();
    b.iovs.clear();
    size_t lists_used = 0;
    {
      CAutoLock lock(queue_mutex);
      while (!send_queue.empty()) {
        SharedBuffer* buf = send_queue.front();
        if (!may_send(buf)) break;
        const iovec* src = nullptr;
        size_t need = 0;
        bool own_list = false;
        bool restamped = false;
        const int32_t* composition = nullptr;
        const uint64_t ts = send_time(buf, restamped, composition);
        iovec one;
        if (buf->buffer_kind == SharedBuffer::kKindPrebuilt) {
          one.iov_base = const_cast<char*>(buf->prebuilt_chunks.data());
          one.iov_len = buf->prebuilt_chunks.size();
          src = &one;
          need = 1;
        } else if (buf->buffer_kind == SharedBuffer::kKindMedia) {
          if (RTMPConfig::mPackMode == 1 && buf->chunk_count > 0 && !restamped) {
            src = buf->chunk_iovs.data();
            need = buf->chunk_count;
          } else {
            if (b.lists.size() <= lists_used) b.lists.emplace_back();
            rtmp_iovec& list = b.lists[lists_used];
            buildSend2(*buf, RTMPConfig::mOutChunkSize, message_stream_id, this, list, ts,
                       composition);
            src = list.iovs.data();
            need = list.count;
            own_list = true;
          }
        } else {
          // Nothing to send for it: release it with the batch, which it ends.
          send_queue.pop_front();
          b.bufs.push_back(buf);
          break;
        }
        // A message that alone needs more entries than one write takes still goes out, alone
        // and in slices, rather than block the queue for ever.
        if (!b.iovs.empty() && b.iovs.size() + need >= kMaxIovecs) break;
        send_queue.pop_front();
        if (restamped) restamps.pop_front();
        if (own_list) ++lists_used;
        b.bufs.push_back(buf);
        b.iovs.insert(b.iovs.end(), src, src + need);
        update_timestamp(buf, ts, restamped);
        if (b.iovs.size() >= kMaxIovecs - 1) break;
      }
    }
    if (b.bufs.empty()) return 0;

    int err = 0;
    if (fd == nullptr) err = 105;
    for (size_t off = 0; err == 0 && off < b.iovs.size();) {
      const size_t n = std::min(kMaxIovecs, b.iovs.size() - off);
      size_t total = 0;
      for (size_t i = off; i < off + n; ++i) total += b.iovs[i].iov_len;
      if (total > 0) {
        const ssize_t r = st_writev(fd, &b.iovs[off], static_cast<int>(n), ST_UTIME_NO_TIMEOUT);
        if (r <= 0) err = (r < 0 && errno == ETIME) ? 112 : 105;
      }
      off += n;
    }
    for (SharedBuffer* buf : b.bufs) put_shared_cache(buf);
    b.bufs.clear();
    if (err != 0) return err;
  }
}

void RTMPParse::get_shared_buffer(std::string& out) {
  const lent_batch<send_batch> lent(lend_batch(), &return_batch);
  std::vector<SharedBuffer*>& taken = lent->taken;
  taken.clear();
  {
    CAutoLock lock(queue_mutex);
    while (out.size() <= kHookBatchBytes && !send_queue.empty()) {
      SharedBuffer* buf = send_queue.front();
      if (!may_send(buf)) break;
      send_queue.pop_front();
      bool restamped = false;
      const int32_t* composition = nullptr;
      const uint64_t ts = send_time(buf, restamped, composition);
      buildData(*buf, out, message_stream_id, this, ts, restamped, composition);
      if (restamped) restamps.pop_front();
      taken.push_back(buf);
    }
  }
  for (SharedBuffer* buf : taken) put_shared_cache(buf);
  taken.clear();
}

int RTMPParse::send_hooked(st_netfd_t fd) {
  const lent_batch<send_batch> lent(lend_batch(), &return_batch);
  for (;;) {
    std::string& text = lent->text;
    text.clear();
    get_shared_buffer(text);
    // Nothing more, or a front that must wait (nothing is queued while nobody else runs).
    if (text.empty()) return 0;
    const int r = send_hook(fd, text);
    if (r != 0) return r;
  }
}

void RTMPParse::free_data() {
  FifoQueue<SharedBuffer*> doomed;
  {
    CAutoLock lock(queue_mutex);
    doomed.swap(send_queue);
    restamps.clear();
  }
  for (SharedBuffer* buf : doomed) buf->release();
}

void RTMPParse::del_shared_buffer() {
  std::vector<SharedBuffer*> media;
  {
    CAutoLock lock(queue_mutex);
    FifoQueue<SharedBuffer*> rest;
    for (SharedBuffer* buf : send_queue) {
      if (buf->buffer_kind == SharedBuffer::kKindMedia) {
        media.push_back(buf);
      } else {
        rest.push_back(buf);
      }
    }
    send_queue.swap(rest);
    restamps.clear();  // only media is restamped
  }
  for (SharedBuffer* buf : media) put_shared_cache(buf);
}

const Brennavoltique::TimeDuration* RTMPParse::s_flush_now = nullptr;

bool RTMPParse::is_timeout() {
  const int wait = static_cast<int>(BatchPace::interval_ms());
  if (s_flush_now != nullptr) {
    if (!flush_watch.isTimeOut(*s_flush_now, wait)) return false;
    flush_watch = *s_flush_now;
    return true;
  }
  if (!flush_watch.isTimeOut(wait)) return false;
  flush_watch.reset();
  return true;
}

// The two tests below run for every message offered to every player. They only read the queue
// and suspend nothing, and no coroutine suspends in the middle of changing it, so they need not
// take the queue mutex (each lock touches one more object per player per message).
bool RTMPParse::is_minmsg() { return send_queue.size() > BatchPace::min_messages(); }

bool RTMPParse::queue_overflowed(const SharedBuffer* offered) {
  if (send_queue.size() > static_cast<size_t>(RTMPConfig::mShrinkSize) + kQueueSlack) return true;
  if (offered == nullptr || offered->buffer_kind != SharedBuffer::kKindPrebuilt) return false;
  uint64_t own = 0;
  for (const SharedBuffer* buf : send_queue)
    if (buf->buffer_kind == SharedBuffer::kKindPrebuilt) own += buf->prebuilt_chunks.size();
  return own > kQueueOwnBytes;
}

st_mutex_t* RTMPParse::get_time_lock() { return time_lock_hook ? time_lock_hook() : nullptr; }

void RTMPParse::queue_stats(size_t& queued, size_t& large, size_t& small) {
  CAutoLock lock(queue_mutex);
  queued = send_queue.size();
  large = pool_->large_spares();
  small = pool_->small_spares();
}
