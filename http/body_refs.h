#pragma once
// Frame bodies queued by reference inside an HTTP connection's own output text (see
// net/gather_refs.h): a live FLV viewer's frame heads and tag headers are its own bytes, the
// publisher's frame bodies stay in their SharedBuffers, one reference each, which the owner adds
// as it places a body and release() lets go of.
#include "net/gather_refs.h"

class SharedBuffer;

class BodyRefs : public GatherRefs<SharedBuffer> {
 public:
  // A whole body placed at `at` of the text (at least the position of the one before).
  void add(size_t at, SharedBuffer* buf);
  // Releases the reference of every body (SharedBuffer::release) and empties the container.
  void release();
};
