#pragma once
// When a packager (HLS, DASH) makes the dated backups of its recordings, and how many it has out.
// A periodic backup is due once the period has passed on the wall clock since the last one (a
// clock set back makes it due at once rather than holding the recording for as long as the clock
// went back). The file writer makes it while the packager goes on; one backup is out at a time: one
// that comes due meanwhile follows when the first is taken in, so two never copy the same
// segments. The final backup, at the stream's end, carries whatever one is still out.
#include <cstdint>
#include <memory>
#include <utility>

#include "runtime/diag.h"
#include "storage/file_jobs.h"

// Whether the backup period that began at `mark` (wall clock, ms) is over at `now`; when it is,
// the next one begins at `now`.
inline bool backup_period_over(int64_t& mark, int64_t now, int64_t period_ms) {
  const int64_t waited = now - mark;
  if (waited >= 0 && waited <= period_ms) return false;
  mark = now;
  return true;
}

// The backups of one packager. Work: what one backup hands to the file writer, with the fields
// the writer fills (`failure`) and `finished`, which the writer's completion sets.
template <class Work>
class PackagerBackups {
 public:
  // kind, self: the packager's name and address in the lines that report a failed backup.
  PackagerBackups(const char* kind, const void* self) : kind_(kind), self_(self) {}

  // A periodic backup came due: true when it may go now; otherwise it is noted, and it follows
  // when the one out is taken in (again()).
  bool may_start() {
    if (!out_) return true;
    again_ = true;
    return false;
  }
  // The periodic backup `work`, written by `write` on the file writer; out until taken in.
  void start(std::shared_ptr<Work> work, void (*write)(Work&)) {
    out_ = std::move(work);
    FileJobs::shared().backup(out_, write, false, kind_, self_);
  }
  // The backup out, done or not (null when none).
  const Work* out() const { return out_.get(); }
  // The backup out once the writer has done it, its failure reported; null while there is none.
  std::shared_ptr<Work> take_done() {
    if (!out_ || !out_->finished) return nullptr;
    std::shared_ptr<Work> done = std::move(out_);
    out_.reset();
    if (!done->failure.empty()) diag("%s(%p) %s", kind_, self_, done->failure.c_str());
    return done;
  }
  // Whether a backup came due while the one taken in was out (told once).
  bool again() { return std::exchange(again_, false); }

  // ---- the final backup, at the stream's end
  // A backup that came due is not made: the final one takes what it would.
  void forget_due() { again_ = false; }
  // What is still out, for the final backup to carry.
  std::shared_ptr<Work> take_out() {
    again_ = false;
    std::shared_ptr<Work> out = std::move(out_);
    out_.reset();
    return out;
  }
  // The final backup, which outlives the packager: the writer reports its failure itself.
  void start_final(const std::shared_ptr<Work>& work, void (*write)(Work&)) {
    FileJobs::shared().backup(work, write, true, kind_, self_);
  }

 private:
  const char* kind_;
  const void* self_;
  std::shared_ptr<Work> out_;  // with the writer, or done and not taken in yet
  bool again_ = false;         // another backup came due while out_ was out
};
