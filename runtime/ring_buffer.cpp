#include "runtime/ring_buffer.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

RingBuffer::RingBuffer()
    : capacity_(kInitialCapacity), stored_(0), block_(nullptr), read_(0), write_(0) {}

RingBuffer::~RingBuffer() { releaseRingbuffer(); }

bool RingBuffer::initRingbuffer() {
  if (!block_) block_ = static_cast<char*>(malloc(capacity_));
  read_ = write_ = 0;
  stored_ = 0;
  return block_ != nullptr;
}

void RingBuffer::shrink_when_empty() {
  if (stored_ != 0 || capacity_ <= kInitialCapacity) return;
  free(block_);
  capacity_ = kInitialCapacity;
  // Without a block a write that fits is refused; one that grows the buffer makes its own.
  block_ = static_cast<char*>(malloc(capacity_));
  read_ = write_ = 0;
}

void RingBuffer::copy_out(char* dst, size_t len, size_t offset) const {
  size_t start = (read_ + offset) % capacity_;
  size_t first = capacity_ - start;
  if (first >= len) {
    memcpy(dst, block_ + start, len);
  } else {
    memcpy(dst, block_ + start, first);
    memcpy(dst + first, block_, len - first);
  }
}

ssize_t RingBuffer::writeRingbuffer(const void* data, size_t len) {
  if (len == 0) return 0;
  if (len > SIZE_MAX / 2 - stored_) return -1;
  if (stored_ + len > capacity_) {
    // Grow geometrically: a peer that trickles a large backlog in small reads must cost a
    // number of copies logarithmic in its size, not one copy of the whole backlog per read.
    size_t need = stored_ + len;
    size_t grown = capacity_ > SIZE_MAX / 4 ? need : capacity_ * 2;
    if (grown < need) grown = need;
    char* block = static_cast<char*>(malloc(grown));
    if (!block) return -1;
    if (stored_) copy_out(block, stored_, 0);
    memcpy(block + stored_, data, len);
    free(block_);
    block_ = block;
    capacity_ = grown;
    stored_ = need;
    read_ = 0;
    write_ = need % grown;
    return static_cast<ssize_t>(stored_);
  }
  if (!block_) return -1;
  const char* src = static_cast<const char*>(data);
  size_t first = capacity_ - write_;
  if (first >= len) {
    memcpy(block_ + write_, src, len);
  } else {
    memcpy(block_ + write_, src, first);
    memcpy(block_, src + first, len - first);
  }
  write_ = (write_ + len) % capacity_;
  stored_ += len;
  return 0;
}

size_t RingBuffer::free_run() const {
  if (stored_ == capacity_) return 0;
  return write_ >= read_ ? capacity_ - write_ : read_ - write_;
}

char* RingBuffer::write_room(size_t min, size_t* room) {
  if (min == 0 || min > SIZE_MAX / 2 - stored_) return nullptr;
  if (stored_ == 0) read_ = write_ = 0;
  if (block_ == nullptr || free_run() < min) {
    if (block_ != nullptr && stored_ + min <= capacity_ && read_ < write_) {
      // What is stored is one piece (most often a chunk's start): moved to the block's start.
      memmove(block_, block_ + read_, stored_);
    } else {
      // Grown as a write would grow it, or only laid out again when it is large enough.
      const size_t need = stored_ + min;
      size_t size = capacity_;
      if (size < need) size = capacity_ > SIZE_MAX / 4 ? need : std::max(capacity_ * 2, need);
      char* block = static_cast<char*>(malloc(size));
      if (block == nullptr) return nullptr;
      if (stored_) copy_out(block, stored_, 0);
      free(block_);
      block_ = block;
      capacity_ = size;
    }
    read_ = 0;
    write_ = stored_ % capacity_;
  }
  *room = free_run();
  return block_ + write_;
}

bool RingBuffer::commit_room(const char* at, size_t n) {
  if (block_ == nullptr || at != block_ + write_) return false;
  if (n > free_run()) return false;
  write_ = (write_ + n) % capacity_;
  stored_ += n;
  return true;
}

ssize_t RingBuffer::readRingbuffer(char* dst, size_t len) {
  if (!block_) return -1;
  if (stored_ == 0) return 0;
  if (len > stored_) return -1;
  copy_out(dst, len, 0);
  read_ = (read_ + len) % capacity_;
  stored_ -= len;
  return static_cast<ssize_t>(len);
}

bool RingBuffer::readData(char* dst, size_t len, size_t offset) const {
  if (len > stored_ || offset > stored_ - len) return false;
  if (len) copy_out(dst, len, offset);
  return true;
}

bool RingBuffer::readData(std::string& out, size_t len, size_t offset) const {
  if (len > stored_ || offset > stored_ - len) return false;
  size_t at = out.size();
  out.resize(at + len);
  if (len) copy_out(&out[at], len, offset);
  return true;
}

bool RingBuffer::erase(size_t n) {
  if (n > stored_) return false;
  if (n) read_ = (read_ + n) % capacity_;
  stored_ -= n;
  return true;
}

void RingBuffer::releaseRingbuffer() {
  free(block_);
  block_ = nullptr;
  // Without a block nothing is stored; a peek or skip must not reach freed memory.
  stored_ = 0;
  read_ = write_ = 0;
}
