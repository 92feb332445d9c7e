#include "stream/shared_buffer.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "rtmp/chunk_header.h"
#include "rtmp/chunk_stream.h"
#include "media/flv_codec_params.h"
#include "rtmp/rtmp_protocol.h"
#include "stream/shared_buffer_pool.h"
#include "runtime/auto_lock.h"
#include "runtime/byte_order.h"
#include "runtime/diag.h"
#include "runtime/rtmp_config.h"

uint64_t PayloadBuffer::bufmax = 0;
uint64_t SharedBuffer::bufcount = 0;

// A receiver's timestamps further apart than this are worth a line: a publisher restarted its
// clock, or a player fell far behind.
static constexpr int64_t kTimestampJumpMs = 6000;

// ---------------------------------------------------------------- PayloadBuffer

PayloadBuffer::PayloadBuffer() = default;

PayloadBuffer::~PayloadBuffer() { free_storage(); }

void PayloadBuffer::reset() { used_bytes = 0; }

void PayloadBuffer::free_storage() {
  free(payload_data);
  payload_data = nullptr;
  used_bytes = 0;
  alloc_bytes = 0;
}

uint8_t* PayloadBuffer::getData(size_t offset) {
  if (payload_data == nullptr || offset >= alloc_bytes) {
    diag("PayloadBuffer::getData --- bad request(%lu:%lu)!!!!", static_cast<unsigned long>(offset),
         static_cast<unsigned long>(alloc_bytes));
    return nullptr;
  }
  return payload_data + offset;
}

bool PayloadBuffer::autoSize(int n) {
  if (n < 0) n = 0;
  const bool first = alloc_bytes == 0;
  if (!first && alloc_bytes >= used_bytes + static_cast<uint64_t>(n)) return true;
  // The first allocation is sized for n alone; a growth keeps what is used.
  const size_t want = (first ? 0 : used_bytes) + static_cast<size_t>(n) + 1;
  if (want > bufmax) bufmax = want;
  uint8_t* p = static_cast<uint8_t*>(first ? malloc(want) : realloc(payload_data, want));
  if (p == nullptr) {
    RTMPConfig::mMaxMemory = true;
    diag("PayloadBuffer::autoSize --- max: %d, %s failed(%d)", static_cast<int>(want),
         first ? "malloc" : "realloc", errno);
    return false;
  }
  payload_data = p;
  alloc_bytes = want;
  RTMPConfig::mMaxMemory = false;
  return true;
}

bool PayloadBuffer::append(const void* bytes, size_t len) {
  if (len == 0) return true;
  if (len > 0x7FFFFFFF || !autoSize(static_cast<int>(len))) return false;
  memcpy(payload_data + used_bytes, bytes, len);
  used_bytes += len;
  return true;
}

// ---------------------------------------------------------------- SharedBuffer

SharedBuffer::SharedBuffer(SharedBufferPool* pool) : owner_pool(pool) { ++bufcount; }

SharedBuffer::~SharedBuffer() { --bufcount; }

void SharedBuffer::reset() {
  PayloadBuffer::reset();
  buffer_kind = kKindNone;
  chunk_count = 0;
  log_after = 0;
  flv_facts = FlvFrame();
  prebuilt_chunks.clear();
}

void SharedBuffer::release() {
  if (ref == 0) return;
  if (--ref == 0 && owner_pool != nullptr) owner_pool->give_back(this);
}

uint32_t SharedBuffer::get_msg_length() const { return read_be24(msg_header.hdr.msg_length); }

uint32_t SharedBuffer::get_stream_id() const { return read_le32(msg_header.hdr.msg_stream_id); }

void SharedBuffer::set_message_header(uint8_t type, uint32_t length, uint32_t stream_id,
                                      uint64_t timestamp) {
  msg_timestamp = timestamp;
  const uint32_t ts = static_cast<uint32_t>(timestamp);
  write_be24(msg_header.hdr.timestamp, ts >= kRtmpExtendedTs ? kRtmpExtendedTs : ts);
  write_be24(msg_header.hdr.msg_length, length);
  msg_header.hdr.msg_type_id = type;
  write_le32(msg_header.hdr.msg_stream_id, stream_id);
  write_be32(msg_header.ext_timestamp, ts);
}

size_t SharedBuffer::seg_count(uint32_t chunk_size) const {
  if (chunk_size == 0) throw std::runtime_error("chunk size not zero.");
  return static_cast<size_t>((used_bytes + chunk_size - 1) / chunk_size);
}

void SharedBuffer::buildSend1(uint32_t chunk_size, uint32_t stream_id) {
  if (chunk_size == 0) chunk_size = 128;
  buffer_kind = kKindMedia;
  // Audio and video share chunk stream 4 and every message carries a full header, so the same
  // bytes are right for any player whatever it was sent before.
  basic_hdr = rtmp_csid::kMediaShared;  // format 0
  set_message_header(get_type_id(), static_cast<uint32_t>(used_bytes), stream_id, msg_timestamp);
  const bool extended = static_cast<uint32_t>(msg_timestamp) >= kRtmpExtendedTs;
  const size_t chunks = static_cast<size_t>(seg_count(chunk_size));
  const size_t need = (extended ? 3 : 2) * chunks + 2;
  if (chunk_iovs.size() < need) chunk_iovs.resize(need);
  if (cont.size() < need) cont.resize(need);

  size_t n = 0;
  chunk_iovs[n++] = {&basic_hdr, 1};
  chunk_iovs[n++] = {&msg_header, extended ? sizeof(rtmp_ext_hdr) : sizeof(rtmp_chunk_hdr)};
  uint64_t pos = 0;
  for (size_t i = 0; i < chunks; ++i) {
    if (i > 0) {
      cont[n] = 0xC0 | rtmp_csid::kMediaShared;  // format 3
      chunk_iovs[n] = {&cont[n], 1};
      ++n;
      if (extended) chunk_iovs[n++] = {msg_header.ext_timestamp, 4};
    }
    const uint64_t piece = used_bytes - pos < chunk_size ? used_bytes - pos : chunk_size;
    chunk_iovs[n++] = {payload_data + pos, static_cast<size_t>(piece)};
    pos += piece;
  }
  chunk_count = static_cast<uint32_t>(n);
}

uint8_t rtmp_send_format(const rtmp_send_state& st, uint8_t type_id, uint64_t length,
                         uint32_t stream_id, uint64_t timestamp, uint32_t& ts_value) {
  const uint32_t ts = static_cast<uint32_t>(timestamp);
  // Without a previous message, on another message stream, or when the clock went backwards (a
  // delta is unsigned on the wire), only a full header says the right thing.
  if (!st.valid || st.stream_id != stream_id || ts < static_cast<uint32_t>(st.timestamp)) {
    ts_value = ts;
    return 0;
  }
  const uint32_t delta = ts - static_cast<uint32_t>(st.timestamp);
  ts_value = delta;
  if (st.length != length || st.type_id != type_id) return 1;
  // A format-3 header that starts a message repeats the last delta, so it is only right when the
  // delta really repeats (and is short enough to go without an extended field).
  if (delta == st.delta && delta < kRtmpExtendedTs) return 3;
  return 2;
}

void SharedBuffer::buildSend2(uint32_t chunk_size, uint32_t stream_id, RTMPParse* receiver,
                              rtmp_iovec& out, uint64_t timestamp, const int32_t* composition) {
  if (chunk_size == 0) chunk_size = 128;
  const uint8_t type = get_type_id();
  const int cs = type == rtmp_msg::kAudio ? rtmp_csid::kAudio : rtmp_csid::kVideo;
  rtmp_send_state* st = receiver->send_state(cs);
  const uint32_t ts = static_cast<uint32_t>(timestamp);

  if (buffer_kind == kKindMedia && st->valid && type == rtmp_msg::kAudio &&
      static_cast<int64_t>(st->timestamp) - static_cast<int64_t>(ts) > kTimestampJumpMs) {
    st->valid = false;
    diag("rtmp buffer(%p) the audio pre timestamp reset... ...", static_cast<void*>(receiver));
  } else if (buffer_kind == kKindMedia && st->valid && type == rtmp_msg::kVideo &&
             static_cast<int64_t>(st->timestamp) - static_cast<int64_t>(ts) > kTimestampJumpMs) {
    st->valid = false;
    diag("rtmp buffer(%p) the video pre timestamp reset... ...", static_cast<void*>(receiver));
  }

  uint32_t value = 0;
  const uint8_t fmt = rtmp_send_format(*st, type, used_bytes, stream_id, timestamp, value);
  if (fmt != 0 && value > kTimestampJumpMs) {
    diag("rtmp buffer(%p) the deltime(%d,%d) too big... ...", static_cast<void*>(receiver),
         static_cast<int>(ts), static_cast<int>(st->timestamp));
  }
  buffer_kind = kKindMedia;

  const bool extended = value >= kRtmpExtendedTs;
  const size_t chunks = used_bytes == 0 ? 0 : static_cast<size_t>(seg_count(chunk_size));
  // A picture sent with another composition offset: its tag header is this receiver's own, an
  // entry of its own in front of the rest of the slice (of each slice, were chunks that short).
  const bool recomposed = composition != nullptr && carries_composition();
  uint8_t head[kFlvVideoHeaderSize];
  if (recomposed) {
    std::memcpy(head, payload_data, kFlvVideoHeaderSize);
    flv_set_composition_time(head, *composition);
  }
  // One entry per header piece and one per payload slice; the header bytes live in out.bytes,
  // which is sized before any pointer into it is taken.
  const size_t entries = 2 * chunks + 1 + (recomposed ? kFlvVideoHeaderSize : 0);
  const size_t bytes = kRtmpMaxChunkHeader + (chunks > 0 ? chunks - 1 : 0) * 7 +
                       (recomposed ? kFlvVideoHeaderSize : 0);
  if (out.iovs.size() < entries) out.iovs.resize(entries);
  if (out.bytes.size() < bytes) out.bytes.resize(bytes);

  uint8_t* hb = out.bytes.data();
  size_t used = rtmp_write_chunk_header(hb, fmt, cs, value, static_cast<uint32_t>(used_bytes), type,
                                        stream_id);
  size_t n = 0;
  out.iovs[n++] = {hb, used};
  uint64_t pos = 0;
  for (size_t i = 0; i < chunks; ++i) {
    if (i > 0) {
      const size_t h = rtmp_write_continuation(hb + used, cs, extended, value);
      out.iovs[n++] = {hb + used, h};
      used += h;
    }
    uint64_t piece = used_bytes - pos < chunk_size ? used_bytes - pos : chunk_size;
    if (recomposed && pos < kFlvVideoHeaderSize) {
      const size_t own = static_cast<size_t>(std::min<uint64_t>(piece, kFlvVideoHeaderSize - pos));
      std::memcpy(hb + used, head + pos, own);
      out.iovs[n++] = {hb + used, own};
      used += own;
      pos += own;
      piece -= own;
      if (piece == 0) continue;
    }
    out.iovs[n++] = {payload_data + pos, static_cast<size_t>(piece)};
    pos += piece;
  }
  out.count = static_cast<uint32_t>(n);
}

void SharedBuffer::buildData(std::string& out) {
  if (buffer_kind == kKindPrebuilt) {
    out.append(prebuilt_chunks);
  } else if (buffer_kind == kKindMedia) {
    for (uint32_t i = 0; i < chunk_count; ++i) {
      out.append(static_cast<const char*>(chunk_iovs[i].iov_base), chunk_iovs[i].iov_len);
    }
  }
}

void SharedBuffer::buildData(std::string& out, uint32_t stream_id, RTMPParse* receiver,
                             uint64_t timestamp, bool restamped, const int32_t* composition) {
  if (buffer_kind == kKindMedia && (RTMPConfig::mPackMode != 1 || chunk_count == 0 || restamped)) {
    // Single thread and no suspension inside: one scratch list serves every call.
    static rtmp_iovec scratch;
    buildSend2(RTMPConfig::mOutChunkSize, stream_id, receiver, scratch, timestamp, composition);
    for (uint32_t i = 0; i < scratch.count; ++i) {
      out.append(static_cast<const char*>(scratch.iovs[i].iov_base), scratch.iovs[i].iov_len);
    }
  } else {
    buildData(out);
  }
  receiver->update_timestamp(this, timestamp, restamped);
}

void SharedBuffer::del_elapse(RTMPParse* parser) {
  st_mutex_t* lock = parser->get_time_lock();
  if (lock == nullptr || *lock == nullptr) return;
  CAutoLock guard(*lock);
  const int ms = watch.duration();
  parser->process_time(static_cast<uint32_t>(ms));
  if (RTMPConfig::mElapse && ms > 0) {
    diag("%s process elaspe time %d ms", parser->get_info(false).c_str(), ms);
  }
}
