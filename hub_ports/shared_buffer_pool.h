#pragma once
// Where SharedBuffers come from and go back to. Each holder of a buffer (the connection reading
// the message into it, a player's send queue, a viewers' log entry, the GOP cache, a packager's
// queue) holds one reference; whoever lets go calls SharedBuffer::release(), and the last one
// sends the buffer home to the pool that made it. Nobody else is asked: not the stream's hub,
// not its lock, not the connection that made it.
//
// A pool belongs to one owner (a connection's chunk stream, the RTSP output) but outlives it
// while any buffer it lent is still out: the owner ends it with retire(), never delete, and the
// pool deletes itself once the last of them has come back. A publisher that leaves while its
// viewers still hold its frames thus leaves a retired pool behind, and each frame it made is
// freed when the last of its holders lets go.
//
// One thread: the counts are plain integers. Every make and release happens on the server's
// event thread (coroutines switch only where they wait, and nothing here waits); the file writer
// thread is only ever handed copies of bytes, never a SharedBuffer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

class SharedBuffer;

class SharedBufferPool {
 public:
  // Buffers below kSmallLimit bytes of capacity go to the small spares. At most kSmallKeep small
  // and kLargeKeep large spares are kept unless the owner says otherwise (limit). A large spare
  // keeps the room of the largest frame it has held, so each one kept costs a publisher about a
  // frame for its life; a few cover the frames a publisher has out at once between the worker's
  // passes, and a frame beyond them is a malloc. A buffer with more room than kSpareRoom is not
  // kept: the key pictures pass through every spare in turn, so each would keep a key picture's
  // room (tens of KiB at 1 Mbit/s) for the publisher's life, while the pictures between them are
  // a few KiB; a picture past it costs one malloc of its own size.
  static constexpr size_t kSmallLimit = 641;
  static constexpr size_t kSmallKeep = 24;
  static constexpr size_t kLargeKeep = 4;
  static constexpr size_t kSpareRoom = 16 * 1024;
  // Spares that no make took during a whole review, kReviewMakes makes of their list, are freed
  // at its end. What a publisher has out at once depends on how often the packaging worker passes
  // and on its viewers: with the worker keeping up it is a frame or two, and the rest of the
  // limit's spares would hold their room (up to kSpareRoom each) idle for the publisher's life. A
  // review spans seconds of frames, so the bursts within it (a segment's cut, a slow pass, a
  // viewer behind) keep the spares they take; a list short of one makes it again, once.
  static constexpr uint32_t kReviewMakes = 128;

  SharedBufferPool() = default;
  SharedBufferPool(const SharedBufferPool&) = delete;
  SharedBufferPool& operator=(const SharedBufferPool&) = delete;

  // An empty buffer with room for `length` bytes holding one reference (the caller's). Null when
  // none could be made or its storage could not be grown to `length` (RTMPConfig::mMaxMemory is
  // then raised).
  SharedBuffer* make(size_t length);
  // From now on at most `small` and `large` spares are kept; those beyond are freed at once.
  void limit(size_t small, size_t large);
  // Frees every spare; the limits stay.
  void trim();
  // The owner is done with the pool: the spares go at once, the pool itself once every buffer it
  // lent has come back (at once when none is out). The pool must not be used after this.
  void retire();

  size_t lent() const { return lent_; }
  size_t small_spares() const { return small_.list.size(); }
  size_t large_spares() const { return large_.list.size(); }
  // Whether `buf` waits among the spares (tests).
  bool holds_spare(const SharedBuffer* buf) const {
    return std::find(small_.list.begin(), small_.list.end(), buf) != small_.list.end() ||
           std::find(large_.list.begin(), large_.list.end(), buf) != large_.list.end();
  }

 private:
  friend class SharedBuffer;
  ~SharedBufferPool();
  // The last reference on a buffer of this pool went.
  void give_back(SharedBuffer* buf);

  // One list of spares and its review: the fewest spares it held since the review began.
  struct Spares {
    std::vector<SharedBuffer*> list;
    size_t keep = 0;
    size_t fewest = 0;
    uint32_t makes = 0;
  };
  // Takes a spare of `spares`, or null; frees those idle through a whole review.
  static SharedBuffer* take(Spares& spares);
  static void free_spares(Spares& spares, size_t keep);

  Spares small_{{}, kSmallKeep, 0, 0};
  Spares large_{{}, kLargeKeep, 0, 0};
  size_t lent_ = 0;
  bool retired_ = false;
};
