#pragma once
// Gives the heap's free pages back to the system now and then. The allocator returns memory only
// from the top of its heap: after a burst (the file writer behind a busy disk or a starved core,
// the packagers' queues during a slow pass, streams that ended) the pages freed in the middle stay
// in the process for its life, so a server packaging hundreds of streams kept the memory of its
// worst moment. malloc_trim hands back every whole free page (the pages stay mapped and come back
// zeroed if used again).
#include <cstdint>

class HeapTrim {
 public:
  // At most once per `period_us` of the clock passed to due().
  explicit HeapTrim(int64_t period_us) : period_us_(period_us) {}
  // Trims when the period has passed since the last trim (the first call only starts the clock),
  // calling `before` first (what frees memory of its own on the same clock, so that it goes back
  // with this trim). True when it trimmed.
  bool due(int64_t now_us, void (*before)() = nullptr);
  // Trims now; true when the allocator gave any memory back.
  static bool now();

 private:
  int64_t period_us_;
  int64_t last_us_ = -1;
};
