// The chunk-stream reader, the writer of our own messages, and the buffer pools.
#include "rtmp/chunk_stream.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <stdexcept>

#include "rtmp/rtmp_protocol.h"
#include "runtime/auto_lock.h"
#include "runtime/byte_order.h"
#include "runtime/diag.h"
#include "runtime/diag_gate.h"
#include "config/rtmp_config.h"

namespace {

// Incoming audio and video clocks further apart than this are reported.
constexpr int64_t kOutOfSyncMs = 1000;

std::string fmt_text(const char* fmt, long a, long b = 0) {
  char text[160];
  snprintf(text, sizeof(text), fmt, a, b);
  return text;
}

}  // namespace

rtmp_chunk_prev RtmpMessage::prev() const {
  rtmp_chunk_prev p;
  p.has_header = has_header;
  p.length = length;
  p.type_id = type_id;
  p.extended = extended;
  return p;
}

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
  (void)recv_ring.initRingbuffer();
  queue_mutex = st_mutex_new();
  pool_ = new SharedBufferPool();
  flush_watch.reset();
}

RTMPParse::~RTMPParse() {
  // What this connection held in partial messages no longer counts against the server's total.
  drop_partial(partial_bytes_);
  for (auto& entry : chunk_messages) {
    if (entry.second.body != nullptr) entry.second.body->release();
    entry.second.body = nullptr;
  }
  // Whatever is still queued is let go of like a sent message.
  for (SharedBuffer* buf : send_queue) buf->release();
  send_queue.clear();
  // Buffers this connection made that others still hold come home to the retired pool, which
  // frees them and then itself.
  pool_->retire();
  pool_ = nullptr;
  if (queue_mutex != nullptr) st_mutex_destroy(queue_mutex);
  recv_ring.releaseRingbuffer();
}

bool RTMPParse::set_in_chunk_size(uint32_t size) {
  if (size == 0 || size > kMaxChunkSize) return false;
  in_chunk_size = size;
  return true;
}

bool RTMPParse::set_out_chunk_size(uint32_t size) {
  if (size == 0 || size > kMaxChunkSize) return false;
  out_chunk_size = size;
  return true;
}

// ---------------------------------------------------------------- reader

uint64_t RTMPParse::s_partial_total = 0;

void RTMPParse::add_partial(uint64_t n) {
  partial_bytes_ += n;
  s_partial_total += n;
}

void RTMPParse::drop_partial(uint64_t n) {
  n = std::min(n, partial_bytes_);
  partial_bytes_ -= n;
  s_partial_total -= std::min(n, s_partial_total);
}

void RTMPParse::release_partial(RtmpMessage& msg) {
  if (msg.body == nullptr) return;
  if (partial_streams_ > 0) --partial_streams_;
  drop_partial(msg.body->used_bytes);
  put_shared_cache(msg.body);
  msg.body = nullptr;
}

void RTMPParse::check_clock(const RtmpMessage& msg) {
  if (msg.type_id == rtmp_msg::kAudio) {
    last_audio_ts = msg.timestamp;
    has_audio_ts = true;
  } else if (msg.type_id == rtmp_msg::kVideo) {
    last_video_ts = msg.timestamp;
    const int64_t diff = static_cast<int64_t>(last_audio_ts) - static_cast<int64_t>(last_video_ts);
    if (has_audio_ts && (diff > kOutOfSyncMs || diff < -kOutOfSyncMs)) {
      diag_gated(&peer_lines, "%s timestamp maybe out of sync(audio:%d, video:%d, count:%d)",
                 get_info(false).c_str(), static_cast<int>(last_audio_ts),
                 static_cast<int>(last_video_ts), static_cast<int>(sync_count));
      ++sync_count;
    } else {
      sync_count = 0;
    }
  }
}

RtmpMessage& RTMPParse::chunk_stream(int cs_id) {
  if (recent_cs_[0].cs_id == cs_id) return *recent_cs_[0].msg;
  RtmpMessage* msg = nullptr;
  size_t at = kRecentChunkStreams - 1;  // the slot that goes: the oldest, unless cs_id is there
  for (size_t i = 1; i < kRecentChunkStreams; ++i) {
    if (recent_cs_[i].cs_id == cs_id) {
      msg = recent_cs_[i].msg;
      at = i;
      break;
    }
  }
  if (msg == nullptr) {
    auto it = chunk_messages.find(cs_id);
    if (it != chunk_messages.end()) {
      msg = &it->second;
    } else {
      if (chunk_messages.size() >= kMaxChunkStreams) {
        throw std::runtime_error(fmt_text("too many chunk streams(%ld)", cs_id));
      }
      msg = &chunk_messages.emplace(cs_id, RtmpMessage()).first->second;
    }
  }
  for (size_t i = at; i > 0; --i) recent_cs_[i] = recent_cs_[i - 1];
  recent_cs_[0] = RecentChunkStream{cs_id, msg};
  return *msg;
}

int RTMPParse::parse_message(size_t max_messages, size_t* handled) {
  uint8_t head[kRtmpMaxChunkHeader];
  size_t unused = 0;
  size_t& messages = handled != nullptr ? *handled : unused;
  messages = 0;
  while (recv_ring.hasData()) {
    if (messages == max_messages) return kMoreMessages;
    if (in_chunk_size == 0 || in_chunk_size > kMaxChunkSize) {
      throw std::runtime_error(fmt_text("bad chunk size(%ld)", static_cast<long>(in_chunk_size)));
    }
    if (chunk_left_ > 0) {
      // The body of a chunk whose header was read earlier: what has arrived goes into the message
      // now, so a huge chunk never waits whole in the receive buffer.
      RtmpMessage& msg = chunk_stream(chunk_cs_);
      const ChunkStep step = take_body(msg);
      if (step == ChunkStep::kNeedMore) return 1;
      if (step == ChunkStep::kComplete) {
        if (dispatch_message(msg, static_cast<unsigned>(chunk_cs_))) ++messages;
      }
      continue;
    }
    const size_t avail = recv_ring.getValidLen();
    const size_t peek = std::min(avail, sizeof(head));
    recv_ring.readData(reinterpret_cast<char*>(head), peek, 0);

    rtmp_base_hdr bh;
    const size_t bl = rtmp_parse_base_header(head, peek, bh);
    if (bl == 0) return 1;
    RtmpMessage& msg = chunk_stream(bh.cs_id);
    rtmp_chunk_head h;
    const int ml = rtmp_decode_message_header(head + bl, peek - bl, bh.fmt, msg.prev(), h);
    if (ml < 0) {
      // Nothing to inherit the message stream (and for format 3 the length) from.
      throw std::runtime_error(
          fmt_text("chunk stream %ld: format %ld without a previous header", bh.cs_id, bh.fmt));
    }
    if (ml == 0) return 1;
    const ChunkStep step = assemble_chunk(msg, bh.cs_id, h, bl + h.size, avail);
    if (step == ChunkStep::kNeedMore) return 1;
    if (step == ChunkStep::kComplete) {
      if (dispatch_message(msg, static_cast<unsigned>(bh.cs_id))) ++messages;
    }
  }
  return 1;
}

RTMPParse::ChunkStep RTMPParse::assemble_chunk(RtmpMessage& msg, int cs_id,
                                               const rtmp_chunk_head& h, size_t hdr_len,
                                               size_t avail) {
  if (avail < hdr_len) return ChunkStep::kNeedMore;
  bool starts = msg.body == nullptr;
  if (!starts && h.length < msg.body->used_bytes) {
    // The header shrank the message below what already arrived: drop the partial one and let
    // this chunk start afresh rather than let it grow without end.
    diag_gated(&peer_lines,
               "%s chunk stream %d: message length %lu below %lu received, partial message dropped",
               get_info(false).c_str(), cs_id, static_cast<unsigned long>(h.length),
               static_cast<unsigned long>(msg.body->used_bytes));
    release_partial(msg);
    starts = true;
  }
  const uint64_t assembled = starts ? 0 : msg.body->used_bytes;
  const uint64_t payload = std::min<uint64_t>(in_chunk_size, h.length - assembled);

  if (starts) {
    if (partial_streams_ >= kMaxPartialStreams) {
      throw std::runtime_error(fmt_text("too many partial messages(%ld chunk streams)",
                                        static_cast<long>(partial_streams_)));
    }
    // Refused before anything is allocated for it: a message that cannot fit the limits is never
    // started.
    check_partial_room(h.length);
    msg.body = get_shared_cache(static_cast<size_t>(std::min(h.length, kInitialBodyRoom)));
    if (msg.body == nullptr) return ChunkStep::kNeedMore;  // no memory now: wait for more input
    ++partial_streams_;
  }

  // Commit the header.
  if (h.fmt == 0) {
    msg.timestamp = h.time_value();
    msg.length = h.length;
    msg.type_id = h.type_id;
    msg.stream_id = h.stream_id;
    // A format-3 chunk that starts the next message repeats this as its delta.
    msg.delta = static_cast<uint32_t>(msg.timestamp);
    msg.has_header = true;
  } else if (h.fmt <= 2) {
    const uint32_t delta = h.time_value();
    if (h.fmt == 1) {
      msg.length = h.length;
      msg.type_id = h.type_id;
      msg.has_header = true;
    }
    msg.timestamp = static_cast<uint32_t>(msg.timestamp + delta);
    msg.delta = delta;
  } else if (starts) {
    msg.timestamp = static_cast<uint32_t>(msg.timestamp + msg.delta);
  }
  if (h.fmt <= 2) msg.extended = h.extended;
  // A format-3 header inherits the length; whatever the header said, the message is as long as
  // the chunk that started it declared.
  msg.length = h.length;

  recv_ring.erase(hdr_len);
  chunk_cs_ = cs_id;
  chunk_left_ = payload;
  return take_body(msg);
}

void RTMPParse::check_partial_room(uint64_t n) const {
  const uint64_t own = partial_limit();
  if (partial_bytes_ + n > own) {
    throw std::runtime_error(fmt_text("too many partial bytes(%ld + %ld)",
                                      static_cast<long>(partial_bytes_), static_cast<long>(n)));
  }
  const uint64_t total = RTMPConfig::mMaxPartialBytes;
  if (s_partial_total + n > total) {
    throw std::runtime_error(
        fmt_text("partial bytes of all connections past their limit(%ld + %ld)",
                 static_cast<long>(s_partial_total), static_cast<long>(n)));
  }
}

RTMPParse::ChunkStep RTMPParse::take_body(RtmpMessage& msg) {
  SharedBuffer* body = msg.body;
  const uint64_t n = std::min<uint64_t>(chunk_left_, recv_ring.getValidLen());
  if (n > 0) {
    check_partial_room(n);
    if (body->alloc_bytes < body->used_bytes + n) {
      // Grow with what arrives (doubling, capped at the declared length), not by the declared
      // length up front.
      const uint64_t missing = msg.length - body->used_bytes;
      const uint64_t room = std::min(missing, std::max(n, body->used_bytes));
      if (!body->autoSize(static_cast<int>(room))) return ChunkStep::kNeedMore;
    }
    recv_ring.readRingbuffer(reinterpret_cast<char*>(body->payload_data + body->used_bytes),
                             static_cast<size_t>(n));
    body->used_bytes += n;
    chunk_left_ -= n;
    add_partial(n);
  }
  if (chunk_left_ > 0 || body->used_bytes < msg.length) return ChunkStep::kPartial;
  // Whole: it is no longer partial; dispatch_message hands it over.
  if (partial_streams_ > 0) --partial_streams_;
  drop_partial(body->used_bytes);
  return ChunkStep::kComplete;
}

bool RTMPParse::counts_whole(uint8_t type) {
  if (type != rtmp_msg::kAudio && type != rtmp_msg::kVideo) return true;
  if (++media_run_ < kMediaPerMessage) return false;
  media_run_ = 0;
  return true;
}

bool RTMPParse::dispatch_message(RtmpMessage& msg, unsigned cs_id) {
  const uint8_t type = msg.type_id;
  SharedBuffer* body = msg.body;
  check_clock(msg);
  bool keep = false;
  try {
    handle_message(&msg, cs_id, keep);
  } catch (...) {
    release_handled(msg, body, keep);
    throw;
  }
  release_handled(msg, body, keep);
  return counts_whole(type);
}

void RTMPParse::release_handled(RtmpMessage& msg, SharedBuffer* body, bool kept) {
  // The chunk stream starts its next message afresh; the reader lets go of the body (it goes home
  // unless a consumer took a reference of its own), unless its reference was taken over.
  msg.body = nullptr;
  if (kept) return;
  put_shared_cache(body);
}

// ---------------------------------------------------------------- writer

void RTMPParse::put_rtmp(uint8_t type_id, uint32_t stream_id, const std::string& payload,
                         uint64_t timestamp, int chunk_stream_id) {
  SharedBuffer* buf = get_shared_cache(0);
  if (buf == nullptr) {
    diag("%s put_rtmp drop message(type: %d, no memory)", get_info(false).c_str(), type_id);
    return;
  }
  if (chunk_stream_id < 2 || chunk_stream_id > kRtmpMaxCsId) chunk_stream_id = rtmp_csid::kCommand;
  buf->buffer_kind = SharedBuffer::kKindPrebuilt;
  buf->set_message_header(type_id, static_cast<uint32_t>(payload.size()), stream_id, timestamp);
  buf->basic_hdr = chunk_stream_id <= kRtmpMaxCsId1 ? static_cast<uint8_t>(chunk_stream_id) : 0;
  buf->prebuilt_chunks.clear();
  rtmp_write_message(buf->prebuilt_chunks, static_cast<uint32_t>(chunk_stream_id), type_id,
                     stream_id, static_cast<uint32_t>(timestamp),
                     reinterpret_cast<const uint8_t*>(payload.data()), payload.size(),
                     out_chunk_size);
  sent_bytes += static_cast<uint32_t>(buf->prebuilt_chunks.size());
  if (put_data(buf, true) != 0) put_shared_cache(buf);
}

void RTMPParse::put_metadata(const std::string& amf) {
  put_rtmp(rtmp_msg::kData, kRtmpMediaStream, amf, 0, rtmp_csid::kStatus);
}

// ---------------------------------------------------------------- pools

SharedBuffer* RTMPParse::get_shared_cache(size_t length) { return pool_->make(length); }

void RTMPParse::put_shared_cache(SharedBuffer* buf) {
  if (buf == nullptr) return;
  if (buf->owner_pool != pool_) del_elapse(*buf, this);
  buf->release();
}

void RTMPParse::limit_pools(size_t small, size_t large) { pool_->limit(small, large); }

void RTMPParse::free_shared_cache() { pool_->trim(); }
