#pragma once
// Spare gathering buffers of the calling thread, by room. A packager gathers a file's bytes in a
// string that grows through a few fixed rooms (4, 8, then 16 KiB) and is then handed over whole
// to the file writer; every stream does so several times a second per file it fills. Made anew
// each time, the rooms of that size are where the allocator spends most: a few thousand of them a
// second at 100 publishers, each one past its small-size caches and freed after a trip to the
// writer thread. Here a room let go of (the smaller one a buffer grew out of, a hand-over's once
// its write is done) waits for the next buffer that grows to that size, so a steady stream of
// hand-overs allocates nothing. Only the rooms of the steps are kept, up to kKeep of each; a
// stream still holds the room its bytes grew to, no more.
#include <cstddef>
#include <string>

class GatherSpares {
 public:
  // The rooms kept: kFirst, twice that, and so on up to kLast (both powers of two).
  static constexpr size_t kFirst = 4 * 1024;
  static constexpr size_t kLast = 16 * 1024;
  // Spares kept of each room, at most: the hand-overs a busy server has on its way to the writer
  // come back in batches of about that many.
  static constexpr size_t kKeep = 128;
  // Every kReviewTakes regrows, the spares of a room that were not needed in all of them (the
  // fewest that waited meanwhile) are freed: after a burst, or once streams ended, the rooms
  // they needed do not stay for the process's life.
  static constexpr size_t kReviewTakes = 4096;

  // Gives `s` a room of exactly `room` bytes (at least its size), keeping its bytes; the room it
  // had goes to the spares. Throws std::bad_alloc when no spare fits and memory is short.
  static void regrow(std::string& s, size_t room);
  // Keeps the room of `s` for a later regrow (when it is one of the steps' and fewer than kKeep
  // of its size wait); `s` is left empty either way.
  static void give(std::string&& s);
  // Reviews the calling thread's spares now, as kReviewTakes regrows do: those no regrow took
  // since the last review go. Once its streams have ended no regrow comes to review them, so the
  // thread calls this now and then; twice in a row without a regrow frees every spare.
  static void review();
  // Spares of `room` bytes the calling thread keeps (tests).
  static size_t count(size_t room);
};
