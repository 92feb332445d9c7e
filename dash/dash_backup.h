#pragma once
// The dated recordings of a DASH stream that keeps them (the VOD application):
//   <dir>/<%Y-%m-%d>/<%H-%M-%S>.dash  the media segments of one period, audio first (the box)
//   <dir>/<%Y-%m-%d>/<%H-%M-%S>.info  "name|size|offset\r\n" per segment in the box
//   <dir>/<%Y-%m-%d>/<%H-%M-%S>.m4a/.m4v  the initialisation segments
//   <dir>/<%Y-%m-%d>/<%H-%M-%S>.mpd   the static manifest of exactly the segments in the box
// A second backup within the same second gets "_1", "_2", ... after the time.
//
// One backup is one job of the file writer, queued behind the segments it takes, so it knows
// what became of each. It is whole or is not made, as every recording (storage/whole_backup.h):
// its manifest is put in place last, once the box, the index and the initialisation segments are
// whole; one that fails leaves none of its files behind and gives back every segment it meant to
// take, for the next one; a segment whose file is gone (its directory was removed) is lost to the
// recordings and counted. A backup of segments that are all gone is not made.
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "dash/dash_disk.h"
#include "dash/dash_files.h"
#include "mpd/dash_mpd.h"

// The two tracks of a backup, in the box's order.
enum DashBackupTrack { kDashBackupAudio = 0, kDashBackupVideo = 1, kDashBackupTracks = 2 };

// What one backup hands to the file writer, all owned: built on the event thread, written by
// write_dash_backup on whichever thread does the file work.
struct DashBackupWork {
  std::string dir;  // the stream directory
  time_t now = 0;   // names the backup
  // The sets' descriptions the manifest is rendered from; its timelines are replaced by what the
  // box holds.
  dash_mpd_t snapshot;
  std::shared_ptr<DashDisk> disk;
  int set[kDashBackupTracks] = {-1, -1};  // the writer's set of each track, -1: none
  std::string init[kDashBackupTracks];    // each track's initialisation segment
  // Per track, oldest first: what it takes; afterwards what it could not take (given back).
  std::vector<DashFile> files[kDashBackupTracks];
  // Per track: the copies of backed-up segments still in the stream directory (the VOD cache);
  // the oldest beyond the cache go, unless a manifest on disk still names them.
  std::vector<DashFile> recycled[kDashBackupTracks];
  bool final = false;  // the stream's end: the manifests go, then every recycled copy
  std::string manifests[kDashManifestKinds];  // final: the stream's manifests
  std::shared_ptr<DashBackupWork> before;     // final: an earlier backup not taken in
  // Filled by the writer.
  std::string failure;    // stays empty: the packager says what failed, once per run of failures
  int err = 0;            // the errno of the step that failed the backup
  std::string what;       // the file of that step, below the stream directory
  uint64_t missing = 0;   // segments lost to the recordings: their files were gone
  uint64_t boxed = 0;     // segments the backup holds
  bool finished = false;  // event thread: the writer's completion has run
};

// One backup of every segment in `w.files` (and in `w.before`) stored whole in the directory's
// present life.
void write_dash_backup(DashBackupWork& w);
// The stream's end: the backup, then the stream's manifests are removed (they name segments that
// are moved into the box now), then every recycled copy no manifest on disk names is deleted.
void write_final_dash_backup(DashBackupWork& w);
