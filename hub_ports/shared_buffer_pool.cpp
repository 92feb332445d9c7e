#include "hub_ports/shared_buffer_pool.h"

#include <algorithm>
#include <new>

#include "hub_ports/shared_buffer.h"
#include "config/rtmp_config.h"

SharedBuffer* SharedBufferPool::take(Spares& spares) {
  if (++spares.makes >= kReviewMakes) {
    // Spares go back on top and come off the top: the `fewest` at the bottom were not taken once
    // in this review.
    const size_t idle = std::min(spares.fewest, spares.list.size());
    for (size_t i = 0; i < idle; ++i) delete spares.list[i];
    spares.list.erase(spares.list.begin(), spares.list.begin() + static_cast<ptrdiff_t>(idle));
    spares.makes = 0;
    spares.fewest = spares.list.size();
  }
  if (spares.list.empty()) {
    spares.fewest = 0;
    return nullptr;
  }
  SharedBuffer* buf = spares.list.back();
  spares.list.pop_back();
  spares.fewest = std::min(spares.fewest, spares.list.size());
  return buf;
}

void SharedBufferPool::free_spares(Spares& spares, size_t keep) {
  while (spares.list.size() > keep) {
    delete spares.list.back();
    spares.list.pop_back();
  }
}

SharedBuffer* SharedBufferPool::make(size_t length) {
  SharedBuffer* buf = take(length < kSmallLimit ? small_ : large_);
  if (buf != nullptr) {
    buf->reset();
  } else {
    buf = new (std::nothrow) SharedBuffer(this);
    if (buf == nullptr) {
      RTMPConfig::mMaxMemory = true;
      return nullptr;
    }
  }
  buf->ref = 1;
  ++lent_;
  buf->watch.reset_coarse();
  if (length > 0 && (length > 0x7FFFFFFF || !buf->autoSize(static_cast<int>(length)))) {
    // Callers write up to `length` bytes into what they get: a smaller buffer is no buffer.
    buf->release();
    return nullptr;
  }
  return buf;
}

void SharedBufferPool::give_back(SharedBuffer* buf) {
  --lent_;
  Spares& spares = buf->capacity() < kSmallLimit ? small_ : large_;
  if (!retired_ && spares.list.size() < spares.keep && buf->capacity() <= kSpareRoom) {
    buf->reset();
    spares.list.push_back(buf);
  } else {
    // Memory came back: whatever was refused for the lack of it may be tried again.
    RTMPConfig::mMaxMemory = false;
    delete buf;
  }
  if (retired_ && lent_ == 0) delete this;
}

void SharedBufferPool::limit(size_t small, size_t large) {
  small_.keep = small;
  large_.keep = large;
  free_spares(small_, small);
  free_spares(large_, large);
}

void SharedBufferPool::trim() {
  free_spares(small_, 0);
  free_spares(large_, 0);
}

void SharedBufferPool::retire() {
  retired_ = true;
  trim();
  if (lent_ == 0) delete this;
}

SharedBufferPool::~SharedBufferPool() { trim(); }
