#include "rtmp/shared_chunks.h"

#include <algorithm>
#include <cstring>

#include "media/flv_codec_params.h"
#include "rtmp/chunk_header.h"
#include "rtmp/chunk_stream.h"
#include "rtmp/rtmp_protocol.h"
#include "runtime/auto_lock.h"
#include "runtime/diag.h"
#include "config/rtmp_config.h"

// A receiver's timestamps further apart than this are worth a line: a publisher restarted its
// clock, or a player fell far behind.
static constexpr int64_t kTimestampJumpMs = 6000;

void buildSend1(SharedBuffer& b, uint32_t chunk_size, uint32_t stream_id) {
  if (chunk_size == 0) chunk_size = 128;
  b.buffer_kind = SharedBuffer::kKindMedia;
  // Audio and video share chunk stream 4 and every message carries a full header, so the same
  // bytes are right for any player whatever it was sent before.
  b.basic_hdr = rtmp_csid::kMediaShared;  // format 0
  b.set_message_header(b.get_type_id(), static_cast<uint32_t>(b.used_bytes), stream_id,
                       b.msg_timestamp);
  const bool extended = static_cast<uint32_t>(b.msg_timestamp) >= kRtmpExtendedTs;
  const size_t chunks = static_cast<size_t>(b.seg_count(chunk_size));
  const size_t need = (extended ? 3 : 2) * chunks + 2;
  if (b.chunk_iovs.size() < need) b.chunk_iovs.resize(need);
  if (b.cont.size() < need) b.cont.resize(need);

  size_t n = 0;
  b.chunk_iovs[n++] = {&b.basic_hdr, 1};
  b.chunk_iovs[n++] = {&b.msg_header, extended ? sizeof(rtmp_ext_hdr) : sizeof(rtmp_chunk_hdr)};
  uint64_t pos = 0;
  for (size_t i = 0; i < chunks; ++i) {
    if (i > 0) {
      b.cont[n] = 0xC0 | rtmp_csid::kMediaShared;  // format 3
      b.chunk_iovs[n] = {&b.cont[n], 1};
      ++n;
      if (extended) b.chunk_iovs[n++] = {b.msg_header.ext_timestamp, 4};
    }
    const uint64_t piece = b.used_bytes - pos < chunk_size ? b.used_bytes - pos : chunk_size;
    b.chunk_iovs[n++] = {b.payload_data + pos, static_cast<size_t>(piece)};
    pos += piece;
  }
  b.chunk_count = static_cast<uint32_t>(n);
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

void buildSend2(SharedBuffer& b, uint32_t chunk_size, uint32_t stream_id, RTMPParse* receiver,
                rtmp_iovec& out, uint64_t timestamp, const int32_t* composition) {
  if (chunk_size == 0) chunk_size = 128;
  const uint8_t type = b.get_type_id();
  const int cs = type == rtmp_msg::kAudio ? rtmp_csid::kAudio : rtmp_csid::kVideo;
  rtmp_send_state* st = receiver->send_state(cs);
  const uint32_t ts = static_cast<uint32_t>(timestamp);

  if (b.buffer_kind == SharedBuffer::kKindMedia && st->valid && type == rtmp_msg::kAudio &&
      static_cast<int64_t>(st->timestamp) - static_cast<int64_t>(ts) > kTimestampJumpMs) {
    st->valid = false;
    diag("rtmp buffer(%p) the audio pre timestamp reset... ...", static_cast<void*>(receiver));
  } else if (b.buffer_kind == SharedBuffer::kKindMedia && st->valid && type == rtmp_msg::kVideo &&
             static_cast<int64_t>(st->timestamp) - static_cast<int64_t>(ts) > kTimestampJumpMs) {
    st->valid = false;
    diag("rtmp buffer(%p) the video pre timestamp reset... ...", static_cast<void*>(receiver));
  }

  uint32_t value = 0;
  const uint8_t fmt = rtmp_send_format(*st, type, b.used_bytes, stream_id, timestamp, value);
  if (fmt != 0 && value > kTimestampJumpMs) {
    diag("rtmp buffer(%p) the deltime(%d,%d) too big... ...", static_cast<void*>(receiver),
         static_cast<int>(ts), static_cast<int>(st->timestamp));
  }
  b.buffer_kind = SharedBuffer::kKindMedia;

  const bool extended = value >= kRtmpExtendedTs;
  const size_t chunks = b.used_bytes == 0 ? 0 : static_cast<size_t>(b.seg_count(chunk_size));
  // A picture sent with another composition offset: its tag header is this receiver's own, an
  // entry of its own in front of the rest of the slice (of each slice, were chunks that short).
  const bool recomposed = composition != nullptr && b.carries_composition();
  uint8_t head[kFlvVideoHeaderSize];
  if (recomposed) {
    std::memcpy(head, b.payload_data, kFlvVideoHeaderSize);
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
  size_t used = rtmp_write_chunk_header(hb, fmt, cs, value, static_cast<uint32_t>(b.used_bytes),
                                        type, stream_id);
  size_t n = 0;
  out.iovs[n++] = {hb, used};
  uint64_t pos = 0;
  for (size_t i = 0; i < chunks; ++i) {
    if (i > 0) {
      const size_t h = rtmp_write_continuation(hb + used, cs, extended, value);
      out.iovs[n++] = {hb + used, h};
      used += h;
    }
    uint64_t piece = b.used_bytes - pos < chunk_size ? b.used_bytes - pos : chunk_size;
    if (recomposed && pos < kFlvVideoHeaderSize) {
      const size_t own = static_cast<size_t>(std::min<uint64_t>(piece, kFlvVideoHeaderSize - pos));
      std::memcpy(hb + used, head + pos, own);
      out.iovs[n++] = {hb + used, own};
      used += own;
      pos += own;
      piece -= own;
      if (piece == 0) continue;
    }
    out.iovs[n++] = {b.payload_data + pos, static_cast<size_t>(piece)};
    pos += piece;
  }
  out.count = static_cast<uint32_t>(n);
}

void buildData(const SharedBuffer& b, std::string& out) {
  if (b.buffer_kind == SharedBuffer::kKindPrebuilt) {
    out.append(b.prebuilt_chunks);
  } else if (b.buffer_kind == SharedBuffer::kKindMedia) {
    for (uint32_t i = 0; i < b.chunk_count; ++i) {
      out.append(static_cast<const char*>(b.chunk_iovs[i].iov_base), b.chunk_iovs[i].iov_len);
    }
  }
}

void buildData(SharedBuffer& b, std::string& out, uint32_t stream_id, RTMPParse* receiver,
               uint64_t timestamp, bool restamped, const int32_t* composition) {
  if (b.buffer_kind == SharedBuffer::kKindMedia &&
      (RTMPConfig::mPackMode != 1 || b.chunk_count == 0 || restamped)) {
    // Single thread and no suspension inside: one scratch list serves every call.
    static rtmp_iovec scratch;
    buildSend2(b, RTMPConfig::mOutChunkSize, stream_id, receiver, scratch, timestamp, composition);
    for (uint32_t i = 0; i < scratch.count; ++i) {
      out.append(static_cast<const char*>(scratch.iovs[i].iov_base), scratch.iovs[i].iov_len);
    }
  } else {
    buildData(b, out);
  }
  receiver->update_timestamp(&b, timestamp, restamped);
}

void del_elapse(SharedBuffer& b, RTMPParse* parser) {
  st_mutex_t* lock = parser->get_time_lock();
  if (lock == nullptr || *lock == nullptr) return;
  CAutoLock guard(*lock);
  const int ms = b.watch.duration();
  parser->process_time(static_cast<uint32_t>(ms));
  if (RTMPConfig::mElapse && ms > 0) {
    diag("%s process elaspe time %d ms", parser->get_info(false).c_str(), ms);
  }
}
