/*
 * Four I/O operations over one growable in-memory segment: write grows the allocation and advances
 * the position and length, seek moves the position below the limit, read copies without advancing,
 * tell reports the position.
 */
#include "mpd/dash_buffer.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

int dash_buffer_read(void* param, void* data, uint64_t bytes) {
  dash_buffer_t* b = static_cast<dash_buffer_t*>(param);
  // Refused when any requested byte lies beyond what has been written, also after a seek past the
  // length.
  if (b->position > b->length || bytes > b->length - b->position) return -E2BIG;
  if (bytes) memcpy(data, b->bytes + b->position, bytes);
  return 0;
}

int dash_buffer_write(void* param, const void* data, uint64_t bytes) {
  dash_buffer_t* b = static_cast<dash_buffer_t*>(param);
  if (b->position > b->limit || bytes > b->limit - b->position) return -E2BIG;
  uint64_t end = b->position + bytes;
  if (end > b->capacity) {
    // Growth past the write's end is the current capacity, at least 4096 and at most 1 MiB,
    // clipped at the limit: an empty buffer taking 100 bytes gets 4196.
    uint64_t extra = b->capacity < kDashBufferFirst ? kDashBufferFirst : b->capacity;
    if (extra > kDashBufferStep) extra = kDashBufferStep;
    uint64_t want = end + (b->limit - end < extra ? b->limit - end : extra);
    void* grown = realloc(b->bytes, want);
    if (!grown) return -ENOMEM;
    b->bytes = static_cast<uint8_t*>(grown);
    b->capacity = want;
  }
  if (bytes) memcpy(b->bytes + b->position, data, bytes);
  b->position = end;
  // Length only grows, so rewriting a header after a seek back keeps the segment's size.
  if (end > b->length) b->length = end;
  return 0;
}

int dash_buffer_seek(void* param, int64_t offset) {
  dash_buffer_t* b = static_cast<dash_buffer_t*>(param);
  if (offset < 0 || static_cast<uint64_t>(offset) >= b->limit) return -E2BIG;
  b->position = static_cast<uint64_t>(offset);
  return 0;
}

int64_t dash_buffer_tell(void* param) {
  return static_cast<int64_t>(static_cast<dash_buffer_t*>(param)->position);
}

const fmp4_buffer_t dash_buffer_io = {dash_buffer_read, dash_buffer_write, dash_buffer_seek,
                                      dash_buffer_tell};

void dash_buffer_free(dash_buffer_t* buffer) {
  free(buffer->bytes);
  buffer->bytes = nullptr;
  buffer->capacity = buffer->length = buffer->position = 0;
}
