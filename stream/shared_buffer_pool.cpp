/*
 * Recycles SharedBuffer objects through two spare lists split at kSmallLimit. make picks a list by
 * the requested length, and give_back picks one by the buffer's capacity. lent_ counts the buffers
 * handed out. After retire, the pool deletes itself when the last buffer comes back, so nothing
 * may use it after that point. RTMPConfig::mMaxMemory is set when an allocation fails and cleared
 * whenever a buffer is freed instead of kept.
 */
#include "stream/shared_buffer_pool.h"

#include <algorithm>
#include <new>

#include "stream/shared_buffer.h"
#include "runtime/rtmp_config.h"

SharedBuffer* SharedBufferPool::make(size_t length) {
  std::vector<SharedBuffer*>& list = length < kSmallLimit ? small_ : large_;
  SharedBuffer* buf = nullptr;
  if (!list.empty()) {
    buf = list.back();
    list.pop_back();
    buf->reset();
  } else {
    buf = new (std::nothrow) SharedBuffer(this);
    if (buf == nullptr) {
      RTMPConfig::mMaxMemory = true;
      return nullptr;
    }
  }
  // Every buffer handed out, new or reused, starts with one reference and is counted in lent_
  // before any sizing can fail.
  buf->ref = 1;
  ++lent_;
  buf->watch.reset();
  // The 0x7FFFFFFF bound keeps the cast to int from overflowing. A zero length skips sizing
  // altogether.
  if (length > 0 && (length > 0x7FFFFFFF || !buf->autoSize(static_cast<int>(length)))) {
    // Callers write up to `length` bytes into what they get: a smaller buffer is no buffer.
    buf->release();
    return nullptr;
  }
  return buf;
}

void SharedBufferPool::give_back(SharedBuffer* buf) {
  --lent_;
  const bool small = buf->capacity() < kSmallLimit;
  std::vector<SharedBuffer*>& list = small ? small_ : large_;
  // A buffer is kept only while the pool is not retired, its list is under its keep limit, and its
  // capacity is at most kSpareRoom.
  if (!retired_ && list.size() < (small ? small_keep_ : large_keep_) &&
      buf->capacity() <= kSpareRoom) {
    buf->reset();
    list.push_back(buf);
  } else {
    // Memory came back: whatever was refused for the lack of it may be tried again.
    RTMPConfig::mMaxMemory = false;
    delete buf;
  }
  // This can delete the pool itself, so it must stay the last statement.
  if (retired_ && lent_ == 0) delete this;
}

void SharedBufferPool::limit(size_t small, size_t large) {
  small_keep_ = small;
  large_keep_ = large;
  while (small_.size() > small) {
    delete small_.back();
    small_.pop_back();
  }
  while (large_.size() > large) {
    delete large_.back();
    large_.pop_back();
  }
}

void SharedBufferPool::trim() {
  for (SharedBuffer* buf : small_) delete buf;
  for (SharedBuffer* buf : large_) delete buf;
  small_.clear();
  large_.clear();
}

void SharedBufferPool::retire() {
  retired_ = true;
  trim();
  if (lent_ == 0) delete this;
}

SharedBufferPool::~SharedBufferPool() { trim(); }
