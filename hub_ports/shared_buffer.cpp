/*
 * Implements the growable payload storage and the reference-counted media buffer built on it.
 * PayloadBuffer grows with malloc/realloc and reports a failed allocation through
 * RTMPConfig::mMaxMemory instead of throwing. SharedBuffer adds a wire-order message header and a
 * reference count, and its last release hands the buffer back to the pool that owns it.
 */
#include "hub_ports/shared_buffer.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "runtime/byte_order.h"
#include "runtime/diag.h"
#include "config/rtmp_config.h"
#include "hub_ports/shared_buffer_pool.h"

uint64_t PayloadBuffer::bufmax = 0;
uint64_t SharedBuffer::bufcount = 0;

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
  // The check is against capacity, not used size, so room made by autoSize can be filled before
  // used_bytes moves.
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
  // For example, with 100 bytes used out of 120 allocated, n of 50 fails the check above and this
  // asks for 151 bytes.
  if (want > bufmax) bufmax = want;
  uint8_t* p = static_cast<uint8_t*>(first ? malloc(want) : realloc(payload_data, want));
  // On failure payload_data still points at the old block, because realloc leaves it in place, so
  // the bytes already held survive. The flag stays raised until a later allocation succeeds.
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
  // Lengths above INT_MAX are refused because autoSize takes an int.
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
  // A zero count returns at once, so an extra release can neither wrap ref nor give the buffer
  // back twice.
  if (ref == 0) return;
  if (--ref == 0 && owner_pool != nullptr) owner_pool->give_back(this);
}

uint32_t SharedBuffer::get_msg_length() const { return read_be24(msg_header.hdr.msg_length); }

uint32_t SharedBuffer::get_stream_id() const { return read_le32(msg_header.hdr.msg_stream_id); }

void SharedBuffer::set_message_header(uint8_t type, uint32_t length, uint32_t stream_id,
                                      uint64_t timestamp) {
  msg_timestamp = timestamp;
  // Only the low 32 bits reach the wire. For example, 0x1000000 ms writes 0xFFFFFF in the 3-byte
  // field and the full value in the extended one.
  const uint32_t ts = static_cast<uint32_t>(timestamp);
  write_be24(msg_header.hdr.timestamp, ts >= kRtmpExtendedTs ? kRtmpExtendedTs : ts);
  write_be24(msg_header.hdr.msg_length, length);
  msg_header.hdr.msg_type_id = type;
  write_le32(msg_header.hdr.msg_stream_id, stream_id);
  write_be32(msg_header.ext_timestamp, ts);
}

size_t SharedBuffer::seg_count(uint32_t chunk_size) const {
  if (chunk_size == 0) throw std::runtime_error("chunk size not zero.");
  // This rounds up: 300 bytes at chunk size 128 give 3 chunks, and an empty payload gives 0.
  return static_cast<size_t>((used_bytes + chunk_size - 1) / chunk_size);
}
