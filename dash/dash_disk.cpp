#include "dash/dash_disk.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <new>

#include "storage/file_utils.h"

DashDisk::DashDisk() {
  for (auto& manifest : named_from)
    for (int64_t& from : manifest) from = INT64_MAX;
}

bool DashDisk::named(int set, int64_t start) const {
  if (set < 0 || set >= kDashMaxSets) return false;
  for (const auto& manifest : named_from)
    if (start >= manifest[set]) return true;
  return false;
}

int write_dash_init(DashDisk& disk, int set, const std::string& path, const std::string& bytes) {
  if (set < 0 || set >= kDashMaxSets) return EINVAL;
  disk.init_path[set] = path;
  const int err = replace_whole_file(path, bytes.data(), bytes.size());
  // A failed rewrite may have been one of a file that is no longer there (or never was).
  disk.init_generation[set] = err == 0 ? disk.generation : 0;
  return err;
}

bool same_dash_dir(DashDisk& disk, const std::string& dir) {
  struct stat st;
  const DirIdentity::Seen seen = disk.dir.look(dir, st);
  if (seen == DirIdentity::Seen::Missing) return false;
  if (seen == DirIdentity::Seen::Other) {
    ++disk.generation;
    disk.dir_renewed = true;
  }
  disk.dir.know(st);
  return true;
}

int repair_dash_dir(DashDisk& disk, DashRepair& repair) {
  bool gone = !same_dash_dir(disk, repair.dir);
  if (gone) {
    errno = 0;
    if (!make_dirs(repair.dir)) {
      repair.what = "the stream directory";
      return errno ? errno : EIO;
    }
  } else {
    // An initialisation segment that was stored and is not there any more: the directory was
    // removed and made again by someone else, and what it held went with it.
    for (const DashRepair::Init& init : repair.inits)
      if (init.set >= 0 && init.set < kDashMaxSets &&
          disk.init_generation[init.set] == disk.generation && !is_regular_file(init.path))
        gone = true;
  }
  if (gone) {
    ++disk.generation;
    disk.dir.forget();  // the directory just made is the one known from now on
    same_dash_dir(disk, repair.dir);
  }
  if (gone || disk.dir_renewed) {
    disk.dir_renewed = false;
    repair.gone = true;
  }
  int first = 0;
  for (const DashRepair::Init& init : repair.inits) {
    if (init.set >= 0 && init.set < kDashMaxSets &&
        disk.init_generation[init.set] == disk.generation && is_regular_file(init.path))
      continue;
    const int err = write_dash_init(disk, init.set, init.path, init.bytes);
    if (err != 0 && first == 0) {
      first = err;
      repair.what = init.path.substr(repair.dir.size() + 1);
    }
  }
  return first;
}

int write_dash_manifest(DashDisk& disk, DashManifestWork& w) {
  // A directory made again since the segments were stored holds none of them: nothing of an
  // earlier life is named, and the initialisation segments wait for the repair.
  same_dash_dir(disk, w.path.substr(0, w.path.rfind('/')));
  dash_mpd_t& mpd = w.snapshot;
  bool any = false;
  for (int i = 0; i < mpd.count; ++i) {
    std::vector<dash_timeline_entry_t>& timeline = mpd.sets[i].timeline;
    const auto& fates = w.fates[i];
    // Both rise by start: one walk keeps what the writer stored in the directory's present life.
    std::vector<dash_timeline_entry_t> kept;
    size_t f = 0;
    for (const dash_timeline_entry_t& e : timeline) {
      while (f < fates.size() && fates[f].first < e.start) ++f;
      // A file taken away under the server (a removal that left the directory standing, say)
      // is not named either.
      if (f < fates.size() && fates[f].first == e.start && fates[f].second &&
          disk.stored(*fates[f].second) && is_regular_file(fates[f].second->path))
        kept.push_back(e);
    }
    // A live manifest lists the newest entries only; what it names is exactly what it lists.
    if (mpd.kind == kDashKindDynamic && kept.size() > kDashTimelineWindow)
      kept.erase(kept.begin(), kept.end() - std::ptrdiff_t(kDashTimelineWindow));
    timeline.swap(kept);
    mpd.sets[i].listed = 0;
    any = any || !timeline.empty();
    if (disk.init_generation[i] == disk.generation && !is_regular_file(disk.init_path[i]))
      disk.init_generation[i] = 0;  // taken away: the repair writes it again
    if (disk.init_generation[i] != disk.generation) w.init_missing = true;
  }
  // Before the first segment there is nothing to play (a timeline holds at least one entry), and
  // a manifest naming an initialisation segment that is not there cannot be played at all: the
  // one on disk stays until this one can be written whole.
  if (!any || w.init_missing) return 0;
  std::string text;
  try {
    dash_mpd_render(&mpd, nullptr, w.now, text);
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
  const int err = replace_whole_file(w.path, text.data(), text.size());
  if (err != 0) return err;
  w.written = true;
  for (int i = 0; i < kDashMaxSets; ++i) {
    w.named[i].clear();
    if (i < mpd.count)
      for (const dash_timeline_entry_t& e : mpd.sets[i].timeline) w.named[i].push_back(e.start);
    disk.named_from[w.which][i] = w.named[i].empty() ? INT64_MAX : w.named[i].front();
  }
  return 0;
}

int remove_dash_manifest(DashDisk& disk, DashManifestKind which, const std::string& path) {
  errno = 0;
  if (!delete_file(path)) return errno ? errno : EIO;
  for (int64_t& from : disk.named_from[which]) from = INT64_MAX;
  return 0;
}
