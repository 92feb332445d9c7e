#pragma once
// The in-memory file an adaptation set's fMP4 writer writes into: one segment at a time, grown by
// what it holds (4 KiB at first, at most 1 MiB a step) up to a hard limit: with the samples spooled
// to disk it holds only a segment's head, a few KiB, and a 1 MiB block for it at every cut of every
// stream was heap the allocator could not give back. The manifest writer frees it once a segment has been handed on,
// so an idle set holds nothing. Its four operations form the I/O table handed to the fMP4 writer.
#include <cstdint>

#include "containers/fmp4_writer.h"

// No write may reach past this many bytes: a segment that large is refused rather than let grow.
constexpr uint64_t kDashBufferLimit = 104857600;  // 100 MiB
constexpr uint64_t kDashBufferFirst = 4096;       // growth beyond what a first write needs
constexpr uint64_t kDashBufferStep = 1048576;     // most growth beyond what a write needs

struct dash_buffer_t {
  uint8_t* bytes = nullptr;
  uint64_t length = 0;    // high-water mark of bytes written
  uint64_t capacity = 0;  // bytes allocated
  uint64_t position = 0;  // where the next write goes
  uint64_t limit = kDashBufferLimit;
};

// Each takes the dash_buffer_t as `param`. Errors are -E2BIG (past the limit or the written
// length) and -ENOMEM (the allocation could not grow).
int dash_buffer_read(void* param, void* data, uint64_t bytes);  // copies without moving
int dash_buffer_write(void* param, const void* data, uint64_t bytes);
int dash_buffer_seek(void* param, int64_t offset);
int64_t dash_buffer_tell(void* param);

// The table of the four operations, in the order the fMP4 writer expects.
extern const fmp4_buffer_t dash_buffer_io;

// Releases the allocation.
void dash_buffer_free(dash_buffer_t* buffer);
