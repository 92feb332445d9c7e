/*
 * Registers each body over its buffer's whole data span; release hands every reference back
 * through SharedBuffer::release.
 */
#include "http/body_refs.h"

#include "rtmp/shared_buffer.h"

void BodyRefs::add(size_t at, SharedBuffer* buf) {
  GatherRefs<SharedBuffer>::add(at, buf, buf->data(), static_cast<size_t>(buf->size()));
}

void BodyRefs::release() {
  release_all([](SharedBuffer* buf) { buf->release(); });
}
