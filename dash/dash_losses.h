#pragma once
// What a DASH stream could not keep, said as every packager says it (packaging/stream_losses.h); the
// totals come when its packager has ended and every write it asked for is done. Its own is when a
// run of failures is over.
//
// Event thread only (the file writer's completions run there); it outlives its packager, whose
// last writes complete afterwards.
#include <cstdint>
#include <string>
#include <utility>

#include "packaging/stream_losses.h"
#include "mpd/dash_mpd.h"

class DashLosses : public StreamLosses {
 public:
  // Segments of every set written whole, with no failure in between, that end a run of failures:
  // as many as a live manifest lists, so that it names only segments written since. Fewer may be
  // a moment of room on a disk that is still full, or a descriptor another file just gave back.
  static constexpr int kCleanSegments = int(kDashTimelineWindow);

  // tag and self: the packager's tag and address in its lines; stream: "<vhost>/<name>".
  DashLosses(const char* tag, const void* self, std::string stream)
      : StreamLosses(tag, self, std::move(stream), "dash") {}

  // A write failed: `what` names the file (below the stream directory), `err` the reason.
  void write_failed(const std::string& what, int err);
  // A media segment could not be written whole: it is never listed.
  void segment_lost(const std::string& name, int err);
  // A backup of the recordings could not be made (its segments wait for the next one).
  void backup_failed(const std::string& what, int err) {
    backup_failing_ = true;
    write_failed(what, err);
  }
  void backup_written() { backup_failing_ = false; }
  // A segment of the set was written whole.
  void segment_stored(int set) {
    if (set >= 0 && set < kDashMaxSets && stored_since_[set] < kCleanSegments) ++stored_since_[set];
  }
  // A manifest naming the sets `sets` (a bit each) was written: the run of failures is over when
  // no write failed since kCleanSegments segments of each of them were written whole again, and
  // the last backup tried was made. So a manifest that keeps failing, segments that keep failing
  // behind manifests that are written, the small segments of one set that fit where the large
  // ones of another do not (a disk nearly full), descriptors that come and go as other files
  // close, or backups that keep failing between good segments, stay one run.
  void manifest_written(uint32_t sets) {
    for (int set = 0; set < kDashMaxSets; ++set)
      if ((sets >> set & 1u) != 0 && stored_since_[set] < kCleanSegments) return;
    if (!backup_failing_) run_over();
  }

 private:
  // Per set: segments written whole since the last failure (up to kCleanSegments).
  int stored_since_[kDashMaxSets] = {};
  bool backup_failing_ = false;  // the last backup tried could not be made
};
