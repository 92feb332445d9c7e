#include "runtime/ring_buffer.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

RingBuffer::RingBuffer()
    : m_capacity(kInitialCapacity), m_stored(0), m_block(nullptr), m_read(0), m_write(0) {}

RingBuffer::~RingBuffer() { releaseRingbuffer(); }

bool RingBuffer::initRingbuffer() {
  if (!m_block) m_block = static_cast<char*>(malloc(m_capacity));
  m_read = m_write = 0;
  m_stored = 0;
  return m_block != nullptr;
}

void RingBuffer::shrink_when_empty() {
  if (m_stored != 0 || m_capacity <= kInitialCapacity) return;
  free(m_block);
  m_capacity = kInitialCapacity;
  // Without a block a write that fits is refused; one that grows the buffer makes its own.
  m_block = static_cast<char*>(malloc(m_capacity));
  m_read = m_write = 0;
}

void RingBuffer::copy_out(char* dst, size_t len, size_t offset) const {
  size_t start = (m_read + offset) % m_capacity;
  size_t first = m_capacity - start;
  if (first >= len) {
    memcpy(dst, m_block + start, len);
  } else {
    memcpy(dst, m_block + start, first);
    memcpy(dst + first, m_block, len - first);
  }
}

ssize_t RingBuffer::writeRingbuffer(const void* data, size_t len) {
  if (len == 0) return 0;
  if (len > SIZE_MAX / 2 - m_stored) return -1;
  if (m_stored + len > m_capacity) {
    // Grow geometrically: a peer that trickles a large backlog in small reads must cost a
    // number of copies logarithmic in its size, not one copy of the whole backlog per read.
    size_t need = m_stored + len;
    size_t grown = m_capacity > SIZE_MAX / 4 ? need : m_capacity * 2;
    if (grown < need) grown = need;
    char* block = static_cast<char*>(malloc(grown));
    if (!block) return -1;
    if (m_stored) copy_out(block, m_stored, 0);
    memcpy(block + m_stored, data, len);
    free(m_block);
    m_block = block;
    m_capacity = grown;
    m_stored = need;
    m_read = 0;
    m_write = need % grown;
    return static_cast<ssize_t>(m_stored);
  }
  if (!m_block) return -1;
  const char* src = static_cast<const char*>(data);
  size_t first = m_capacity - m_write;
  if (first >= len) {
    memcpy(m_block + m_write, src, len);
  } else {
    memcpy(m_block + m_write, src, first);
    memcpy(m_block, src + first, len - first);
  }
  m_write = (m_write + len) % m_capacity;
  m_stored += len;
  return 0;
}

ssize_t RingBuffer::readRingbuffer(char* dst, size_t len) {
  if (!m_block) return -1;
  if (m_stored == 0) return 0;
  if (len > m_stored) return -1;
  copy_out(dst, len, 0);
  m_read = (m_read + len) % m_capacity;
  m_stored -= len;
  return static_cast<ssize_t>(len);
}

bool RingBuffer::readData(char* dst, size_t len, size_t offset) const {
  if (len > m_stored || offset > m_stored - len) return false;
  if (len) copy_out(dst, len, offset);
  return true;
}

bool RingBuffer::readData(std::string& out, size_t len, size_t offset) const {
  if (len > m_stored || offset > m_stored - len) return false;
  size_t at = out.size();
  out.resize(at + len);
  if (len) copy_out(&out[at], len, offset);
  return true;
}

bool RingBuffer::erase(size_t n) {
  if (n > m_stored) return false;
  if (n) m_read = (m_read + n) % m_capacity;
  m_stored -= n;
  return true;
}

char* RingBuffer::getBuffer() const { return m_block ? m_block + m_read : nullptr; }

size_t RingBuffer::getDataLen() const {
  if (m_stored == 0) return 0;
  size_t to_end = m_capacity - m_read;
  return m_stored < to_end ? m_stored : to_end;
}

void RingBuffer::releaseRingbuffer() {
  free(m_block);
  m_block = nullptr;
  // Without a block nothing is stored; a peek or skip must not reach freed memory.
  m_stored = 0;
  m_read = m_write = 0;
}
