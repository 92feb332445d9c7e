#pragma once
// The bytes a connection has received and not yet parsed: a circular buffer over one heap block
// that grows, when a write does not fit, to twice its size (or the size needed, when more), and
// never shrinks. Parsers test with hasData, peek a header with readData at an offset, and consume
// with erase once the unit is whole.
//
// A write that cannot store its bytes returns -1 and changes nothing; the caller must close the
// connection then, since the stream has a hole (hence [[nodiscard]]).
#include <sys/types.h>

#include <cstddef>
#include <string>

class RingBuffer {
 public:
  static constexpr size_t kInitialCapacity = 32;

  RingBuffer();
  virtual ~RingBuffer();
  RingBuffer(const RingBuffer&) = delete;
  RingBuffer& operator=(const RingBuffer&) = delete;

  // Allocates a block of the current capacity if there is none, and empties the buffer (a grown
  // block is kept). False when the allocation failed.
  bool initRingbuffer();
  // 0 when the bytes fitted, the new stored count when the block grew, -1 when nothing was stored
  // (no block and no growth needed, or the allocation for the growth failed).
  [[nodiscard]] ssize_t writeRingbuffer(const void* data, size_t len);
  // Room for the next bytes in place, so that a read from a socket puts them straight into the
  // buffer instead of a copy through one of its own: a run of at least `min` free bytes in one
  // piece behind what is stored, its length in *room. The stored bytes move to the block's start
  // (or into a larger block) when no such run is free. nullptr when no block could be had.
  char* write_room(size_t min, size_t* room);
  // The n bytes a read put at `at`, the room write_room gave last, are stored. False (nothing
  // changed) when `at` is not that room or n exceeds it: the caller writes them instead.
  bool commit_room(const char* at, size_t n);
  // Consumes exactly len bytes into dst: -1 without a block, 0 when empty, -1 when len > stored
  // (nothing consumed), else len.
  ssize_t readRingbuffer(char* dst, size_t len);

  size_t getValidLen() const { return stored_; }
  bool hasData() const { return stored_ != 0; }
  bool hasData(size_t n) const { return n <= stored_; }

  // Peek: copies the len bytes starting offset bytes after the first unread byte, across the wrap
  // point, consuming nothing. False (nothing copied) when offset + len > stored.
  bool readData(char* dst, size_t len, size_t offset) const;
  // The same, appending to out.
  bool readData(std::string& out, size_t len, size_t offset) const;
  // Skip: consumes n bytes without copying. False (nothing changed) when n > stored.
  bool erase(size_t n);

  // While nothing is stored, gives a grown block back and starts again from the initial capacity,
  // so a connection that receives little between long waits does not hold what one burst of
  // input made it grow to. Does nothing while bytes are stored or the block has not grown.
  void shrink_when_empty();

  // Frees the block and empties the buffer; the capacity stays for the next initRingbuffer.
  void releaseRingbuffer();

  size_t capacity() const { return capacity_; }

 private:
  // The free bytes in one piece from the write index on.
  size_t free_run() const;
  // Copies len bytes starting offset after the read index; the caller has checked the range.
  void copy_out(char* dst, size_t len, size_t offset) const;

  size_t capacity_;
  size_t stored_;
  char* block_;
  size_t read_;   // index of the first unread byte, always below capacity_
  size_t write_;  // index where the next byte goes, always below capacity_
};
