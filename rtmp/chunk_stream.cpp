// The chunk-stream reader, the writer of our own messages, and the buffer pools.
#include "rtmp/chunk_stream.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <stdexcept>

#include "runtime/auto_lock.h"
#include "runtime/byte_order.h"
#include "runtime/diag.h"
#include "runtime/rtmp_config.h"

namespace {

// Incoming audio and video clocks further apart than this are reported.
constexpr int64_t kOutOfSyncMs = 1000;

std::string fmt_text(const char* fmt, long a, long b = 0) {
  char text[160];
  snprintf(text, sizeof(text), fmt, a, b);
  return text;
}

}  // namespace

void RtmpMessage::empty() {
  type_id = 0;
  length = 0;
  stream_id = 0;
  timestamp = 0;
  body = nullptr;
  delta = 0;
  extended = false;
  has_header = false;
}

RTMPParse::RTMPParse() {
  (void)m_recv.initRingbuffer();
  m_queue_mutex = st_mutex_new();
  m_pool_mutex = st_mutex_new();
  m_flush_watch.reset();
}

RTMPParse::~RTMPParse() {
  for (auto& entry : m_messages) {
    delete entry.second.body;
    entry.second.body = nullptr;
  }
  // Own prebuilt messages still queued belong to nobody else; foreign buffers are the owner's to
  // hand back through free_data before the parser goes.
  for (SharedBuffer* buf : m_queue) {
    if (buf->m_owner == this) delete buf;
  }
  m_queue.clear();
  // Nobody else can reach the pools any more: no lock needed (nor wanted, in a destructor).
  for (SharedBuffer* buf : m_large_pool) delete buf;
  for (SharedBuffer* buf : m_small_pool) delete buf;
  m_large_pool.clear();
  m_small_pool.clear();
  delete_batch();
  if (m_queue_mutex != nullptr) st_mutex_destroy(m_queue_mutex);
  if (m_pool_mutex != nullptr) st_mutex_destroy(m_pool_mutex);
  m_recv.releaseRingbuffer();
}

bool RTMPParse::set_in_chunk_size(uint32_t size) {
  if (size == 0 || size > kMaxChunkSize) return false;
  m_in_chunk_size = size;
  return true;
}

bool RTMPParse::set_out_chunk_size(uint32_t size) {
  if (size == 0 || size > kMaxChunkSize) return false;
  m_out_chunk_size = size;
  return true;
}

// ---------------------------------------------------------------- reader

bool RTMPParse::read_base_header(rtmp_base_hdr& hdr) {
  uint8_t head[3];
  const size_t n = std::min<size_t>(m_recv.getValidLen(), sizeof(head));
  if (n == 0 || !m_recv.readData(reinterpret_cast<char*>(head), n, 0)) return false;
  return rtmp_parse_base_header(head, n, hdr) != 0;
}

void RTMPParse::release_partial(RtmpMessage& msg) {
  if (msg.body == nullptr) return;
  if (m_partial_streams > 0) --m_partial_streams;
  m_partial_bytes -= std::min<uint64_t>(m_partial_bytes, msg.body->m_size);
  msg.body->reset();
  put_shared_cache(msg.body);
  msg.body = nullptr;
}

void RTMPParse::check_clock(const RtmpMessage& msg) {
  if (msg.type_id == 8) {
    m_last_audio_ts = msg.timestamp;
    m_has_audio_ts = true;
  } else if (msg.type_id == 9) {
    m_last_video_ts = msg.timestamp;
    const int64_t diff =
        static_cast<int64_t>(m_last_audio_ts) - static_cast<int64_t>(m_last_video_ts);
    if (m_has_audio_ts && (diff > kOutOfSyncMs || diff < -kOutOfSyncMs)) {
      if (m_sync_count % 1000 == 0) {
        diag("%s timestamp maybe out of sync(audio:%d, video:%d, count:%d)",
             get_info(false).c_str(), static_cast<int>(m_last_audio_ts),
             static_cast<int>(m_last_video_ts), static_cast<int>(m_sync_count));
      }
      ++m_sync_count;
    } else {
      m_sync_count = 0;
    }
  }
}

int RTMPParse::parse_message() {
  uint8_t head[kRtmpMaxChunkHeader];
  while (m_recv.hasData()) {
    if (m_in_chunk_size == 0 || m_in_chunk_size > kMaxChunkSize) {
      throw std::runtime_error(fmt_text("bad chunk size(%ld)", static_cast<long>(m_in_chunk_size)));
    }
    const size_t avail = m_recv.getValidLen();
    const size_t peek = std::min(avail, sizeof(head));
    m_recv.readData(reinterpret_cast<char*>(head), peek, 0);

    rtmp_base_hdr bh;
    const size_t bl = rtmp_parse_base_header(head, peek, bh);
    if (bl == 0) return 1;
    const size_t mh = kRtmpMsgHeaderLen[bh.fmt];
    if (peek < bl + mh) return 1;

    auto it = m_messages.find(bh.cs_id);
    if (it == m_messages.end()) {
      if (m_messages.size() >= kMaxChunkStreams) {
        throw std::runtime_error(fmt_text("too many chunk streams(%ld)", bh.cs_id));
      }
      it = m_messages.emplace(bh.cs_id, RtmpMessage()).first;
    }
    RtmpMessage& msg = it->second;
    // Formats 1 to 3 inherit fields from the stream's previous header; without one there is
    // nothing to inherit the message stream (and for 2 and 3 the length) from.
    if (!msg.has_header && bh.fmt >= 2) {
      throw std::runtime_error(
          fmt_text("chunk stream %ld: format %ld without a previous header", bh.cs_id, bh.fmt));
    }

    const uint8_t* p = head + bl;
    uint32_t ts_field = 0;
    uint64_t length = msg.length;
    uint8_t type_id = msg.type_id;
    bool extended = msg.extended;
    if (bh.fmt <= 2) {
      ts_field = read_be24(p);
      extended = ts_field == kRtmpExtendedTs;
    }
    if (bh.fmt <= 1) {
      length = read_be24(p + 3);
      type_id = p[6];
    }
    const size_t hdr_len = bl + mh + (extended ? 4 : 0);
    if (peek < hdr_len) return 1;
    const uint32_t ext_value = extended ? read_be32(head + bl + mh) : 0;

    bool starts = msg.body == nullptr;
    if (!starts && length < msg.body->m_size) {
      // The header shrank the message below what already arrived: drop the partial one and let
      // this chunk start afresh rather than let it grow without end.
      diag("%s chunk stream %d: message length %lu below %lu received, partial message dropped",
           get_info(false).c_str(), bh.cs_id, static_cast<unsigned long>(length),
           static_cast<unsigned long>(msg.body->m_size));
      release_partial(msg);
      starts = true;
    }
    const uint64_t assembled = starts ? 0 : msg.body->m_size;
    const uint64_t payload = std::min<uint64_t>(m_in_chunk_size, length - assembled);
    if (avail < hdr_len + payload) return 1;

    const bool stays_partial = assembled + payload < length;
    if (stays_partial) {
      if (starts && m_partial_streams >= kMaxPartialStreams) {
        throw std::runtime_error(
            fmt_text("too many partial messages(%ld chunk streams)", static_cast<long>(m_partial_streams)));
      }
      if (m_partial_bytes + payload > kMaxPartialBytes) {
        throw std::runtime_error(
            fmt_text("too many partial bytes(%ld + %ld)", static_cast<long>(m_partial_bytes),
                     static_cast<long>(payload)));
      }
    }

    if (starts) {
      msg.body = get_shared_cache(static_cast<size_t>(std::min(length, kInitialBodyRoom)));
      if (msg.body == nullptr) return 1;  // no memory now: the chunk waits for the next input
    }
    SharedBuffer* body = msg.body;
    if (payload > 0 && body->m_capacity < body->m_size + payload) {
      // Grow with what arrives (doubling, capped at the declared length), not by the declared
      // length up front.
      const uint64_t missing = length - assembled;
      const uint64_t room = std::min(missing, std::max(payload, assembled));
      if (!body->autoSize(static_cast<int>(room))) {
        if (starts) {
          put_shared_cache(body);
          msg.body = nullptr;
        }
        return 1;
      }
    }

    // Commit the header.
    if (bh.fmt == 0) {
      msg.timestamp = extended ? ext_value : ts_field;
      msg.length = length;
      msg.type_id = type_id;
      msg.stream_id = read_le32(p + 7);
      // A format-3 chunk that starts the next message repeats this as its delta.
      msg.delta = static_cast<uint32_t>(msg.timestamp);
      msg.has_header = true;
    } else if (bh.fmt <= 2) {
      const uint32_t delta = extended ? ext_value : ts_field;
      if (bh.fmt == 1) {
        msg.length = length;
        msg.type_id = type_id;
        msg.has_header = true;
      }
      msg.timestamp = static_cast<uint32_t>(msg.timestamp + delta);
      msg.delta = delta;
    } else if (starts) {
      msg.timestamp = static_cast<uint32_t>(msg.timestamp + msg.delta);
    }
    if (bh.fmt <= 2) msg.extended = extended;

    m_recv.erase(hdr_len);
    if (payload > 0) {
      m_recv.readRingbuffer(reinterpret_cast<char*>(body->m_data + body->m_size),
                            static_cast<size_t>(payload));
      body->m_size += payload;
    }

    if (stays_partial) {
      if (starts) ++m_partial_streams;
      m_partial_bytes += payload;
      continue;
    }
    if (!starts) {
      if (m_partial_streams > 0) --m_partial_streams;
      m_partial_bytes -= std::min(m_partial_bytes, assembled);
    }

    check_clock(msg);
    bool keep = false;
    std::string error;
    bool ok = false;
    try {
      ok = handle_message(&msg, static_cast<unsigned>(bh.cs_id), keep, error);
    } catch (...) {
      msg.body = nullptr;
      if (!keep) {
        body->reset();
        put_shared_cache(body);
      }
      throw;
    }
    msg.body = nullptr;
    if (!keep) {
      body->reset();
      put_shared_cache(body);
    }
    if (!ok) throw std::runtime_error(error);
  }
  return 1;
}

// ---------------------------------------------------------------- writer

void RTMPParse::put_rtmp(uint8_t type_id, uint32_t stream_id, const std::string& payload,
                         uint64_t timestamp, int chunk_stream_id) {
  SharedBuffer* buf = get_shared_cache(0);
  if (buf == nullptr) {
    diag("%s put_rtmp drop message(type: %d, no memory)", get_info(false).c_str(), type_id);
    return;
  }
  if (chunk_stream_id < 2 || chunk_stream_id > kRtmpMaxCsId) chunk_stream_id = 3;
  buf->m_kind = SharedBuffer::kKindPrebuilt;
  buf->set_message_header(type_id, static_cast<uint32_t>(payload.size()), stream_id, timestamp);
  buf->m_basic_hdr = chunk_stream_id <= kRtmpMaxCsId1 ? static_cast<uint8_t>(chunk_stream_id) : 0;
  buf->m_prebuilt.clear();
  rtmp_write_message(buf->m_prebuilt, static_cast<uint32_t>(chunk_stream_id), type_id, stream_id,
                     static_cast<uint32_t>(timestamp),
                     reinterpret_cast<const uint8_t*>(payload.data()), payload.size(),
                     m_out_chunk_size);
  m_sent_bytes += static_cast<uint32_t>(buf->m_prebuilt.size());
  if (put_data(buf, true) != 0) put_shared_cache(buf);
}

void RTMPParse::put_metadata(const std::string& amf) { put_rtmp(18, 1, amf, 0, 5); }

// ---------------------------------------------------------------- pools

SharedBuffer* RTMPParse::get_shared_cache(size_t length) {
  SharedBuffer* buf = nullptr;
  {
    CAutoLock lock(m_pool_mutex);
    std::vector<SharedBuffer*>& list = length < kSmallLimit ? m_small_pool : m_large_pool;
    if (!list.empty()) {
      buf = list.back();
      list.pop_back();
      buf->reset();
    }
  }
  if (buf == nullptr) {
    buf = new (std::nothrow) SharedBuffer(this);
    if (buf == nullptr) {
      RTMPConfig::mMaxMemory = true;
      return nullptr;
    }
  }
  buf->m_watch.reset();
  if (length > 0 && (length > 0x7FFFFFFF || !buf->autoSize(static_cast<int>(length)))) {
    // Callers write up to `length` bytes into what they get: a smaller buffer is no buffer.
    put_shared_cache(buf);
    return nullptr;
  }
  return buf;
}

void RTMPParse::put_shared_cache(SharedBuffer* buf) {
  if (buf == nullptr) return;
  if (buf->m_owner != this) {
    buf->del_elapse(this);
    if (m_recycle_hook) m_recycle_hook(buf);
    return;
  }
  bool drop = false;
  {
    CAutoLock lock(m_pool_mutex);
    const bool small = buf->m_capacity < kSmallLimit;
    std::vector<SharedBuffer*>& list = small ? m_small_pool : m_large_pool;
    if (list.size() < (small ? kSmallKeep : kLargeKeep)) {
      list.push_back(buf);
    } else {
      drop = true;
    }
  }
  if (drop) {
    RTMPConfig::mMaxMemory = false;
    delete buf;
  }
}

void RTMPParse::free_shared_cache() {
  std::vector<SharedBuffer*> doomed;
  {
    CAutoLock lock(m_pool_mutex);
    doomed.swap(m_large_pool);
    doomed.insert(doomed.end(), m_small_pool.begin(), m_small_pool.end());
    m_small_pool.clear();
  }
  for (SharedBuffer* buf : doomed) delete buf;
}
