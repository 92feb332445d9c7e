/*
 * Reports a packager's write failures once per run of failures, and its loss totals once at the
 * end, both to diag and to the loss ledger.
 */
#include "packaging/stream_losses.h"

#include <cstring>
#include <utility>

#include "runtime/diag.h"
#include "stream_model/loss_ledger.h"

StreamLosses::StreamLosses(const char* tag, const void* self, std::string stream, const char* kind)
    : tag_(tag), self_(self), stream_(std::move(stream)), kind_(kind) {}

void StreamLosses::write_failed(const std::string& what, int err) {
  if (failing_) return;
  failing_ = true;
  diag("%s(%p) %s: cannot write %s: %s (not listed until writes succeed again)", tag_, self_,
       stream_.c_str(), what.c_str(), std::strerror(err));
}

void StreamLosses::end() {
  if (ended_) return;
  ended_ = true;
  // When nothing was lost, no line or ledger entry is written. ended_ is already set by then, so
  // losses counted after this first end() are never reported.
  if (segments_ == 0 && backups_ == 0) return;
  std::string lost = std::to_string(segments_) + " segments not written";
  if (backups_ > 0) lost += ", " + std::to_string(backups_) + " backups incomplete";
  diag("%s(%p) %s lost: %s", tag_, self_, stream_.c_str(), lost.c_str());
  loss_ledger::note(stream_ + " " + kind_ + ": " + lost);
}
