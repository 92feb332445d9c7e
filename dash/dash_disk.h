#pragma once
// What the file writer knows of one DASH stream directory, and the jobs that rely on it.
//
// The packager hands its file work to the writer thread (storage/file_jobs.h) and goes on; a
// manifest must still only name files that are on disk whole. The writer does the jobs in the
// order they were given, so a manifest written by the writer after the segments it names knows
// what became of each of them: it is rendered there, from a snapshot of the timelines, with every
// segment the writer could not store taken out, and every segment stored in an earlier life of
// the directory (one that was removed under the server and made again). It is not written at all
// while an initialisation segment it would name is not on disk.
//
// DashDisk and the SegmentFates are touched only by jobs on the writer thread (or at once on the
// caller's thread when no writer thread runs); the packager reads a fate only once the job that
// set it has completed.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "mpd/dash_mpd.h"
#include "storage/dir_identity.h"

// A segment's fate before its seal has run.
constexpr int kFatePending = -1;

// What became of one media segment handed to the writer: set by its seal.
struct SegmentFate {
  int err = kFatePending;   // 0: stored whole, else the errno of the failed step
  uint64_t generation = 0;  // the life of the directory it was stored in
  std::string path;         // its file (set before the seal is handed over, then read only)
};

// The manifests of a stream directory.
enum DashManifestKind { kDashLiveManifest = 0, kDashVodManifest = 1, kDashManifestKinds = 2 };

// The writer's knowledge of one stream directory.
struct DashDisk {
  DashDisk();
  // The directory's lives: it grows each time the directory was found gone and made again;
  // whatever was stored in an earlier life went with it.
  uint64_t generation = 1;
  // Per set: the life whose directory holds the set's initialisation segment (0: none).
  uint64_t init_generation[kDashMaxSets] = {};
  std::string init_path[kDashMaxSets];  // where each set's initialisation segment was written
  // Per manifest and set: the oldest start the manifest on disk names (INT64_MAX when it names
  // none, or there is none): no recorded copy it names is deleted.
  int64_t named_from[kDashManifestKinds][kDashMaxSets];

  // The directory as last seen by the writer: one made again under the same name (by the other
  // packager of the stream, a clean-up, an operator) is another directory, whose files are not
  // the ones stored before.
  DirIdentity dir;
  // The directory was found made again since the last repair said so.
  bool dir_renewed = false;

  bool stored(const SegmentFate& fate) const {
    return fate.err == 0 && fate.generation == generation;
  }
  // Whether a manifest on disk names the set's segment that starts at `start`.
  bool named(int set, int64_t start) const;
};

// The initialisation segment of a set (written aside and renamed). 0 or errno.
int write_dash_init(DashDisk& disk, int set, const std::string& path, const std::string& bytes);

// Brings the stream directory back when it is gone, and the initialisation segments that are not
// on disk in its present life.
struct DashRepair {
  struct Init {
    int set;
    std::string path;
    std::string bytes;
  };
  std::string dir;
  std::vector<Init> inits;
  // Filled by the writer.
  bool gone = false;  // the directory was gone and has been made again
  std::string what;   // the file that could not be made, when it failed
};
int repair_dash_dir(DashDisk& disk, DashRepair& repair);
// Whether the stream directory is there and the same one the writer knew (it is then noted as
// known); when it was made again, a new life begins. False when it is not there at all.
bool same_dash_dir(DashDisk& disk, const std::string& dir);

// One manifest to write: the snapshot it is rendered from and the fate of each entry of its
// timelines.
struct DashManifestWork {
  std::string path;
  DashManifestKind which = kDashLiveManifest;
  dash_mpd_t snapshot;  // its kind says dynamic or static
  time_t now = 0;
  // Per set, by start (rising): the fates of the timeline's entries.
  std::vector<std::pair<int64_t, std::shared_ptr<const SegmentFate>>> fates[kDashMaxSets];
  // Filled by the writer.
  bool written = false;  // false with 0: nothing to list yet, or an initialisation segment missing
  bool init_missing = false;
  std::vector<int64_t> named[kDashMaxSets];  // the starts the written manifest names, per set
};
// Renders and writes the manifest (aside and renamed). 0 or errno.
int write_dash_manifest(DashDisk& disk, DashManifestWork& work);

// Removes a manifest of the stream: 0 or errno.
int remove_dash_manifest(DashDisk& disk, DashManifestKind which, const std::string& path);
