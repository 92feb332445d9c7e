#include "dash/dash_backup.h"

#include <cerrno>
#include <iterator>
#include <memory>
#include <new>

#include "storage/whole_backup.h"
#include "storage/file_utils.h"
#include "config/rtmp_config.h"

namespace {

const char* const kInitSuffix[kDashBackupTracks] = {".m4a", ".m4v"};

// Puts `from` in front of `to`.
template <typename T>
void put_in_front(std::vector<T>& to, std::vector<T>& from) {
  to.insert(to.begin(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
  from.clear();
}

// Deletes the oldest copies beyond the VOD cache (never fewer than a live manifest lists) that no
// manifest on disk names; the final backup deletes every copy no manifest names.
void recycle_copies(DashBackupWork& w, bool all) {
  const uint64_t keep = all ? 0 : dash_files_kept(RTMPConfig::mDashVodCache);
  for (int k = 0; k < kDashBackupTracks; ++k) {
    std::vector<DashFile>& copies = w.recycled[k];
    size_t gone = 0;
    while (copies.size() - gone > keep && !w.disk->named(w.set[k], copies[gone].start)) {
      delete_file(w.dir + copies[gone].name);
      ++gone;
    }
    copies.erase(copies.begin(), copies.begin() + std::ptrdiff_t(gone));
  }
}

}  // namespace

void write_dash_backup(DashBackupWork& w) {
  if (w.before) {
    // What the earlier backup could not take comes first; its copies are this one's too.
    DashBackupWork& b = *w.before;
    for (int k = 0; k < kDashBackupTracks; ++k) {
      put_in_front(w.files[k], b.files[k]);
      put_in_front(w.recycled[k], b.recycled[k]);
    }
    w.missing += b.missing;
    w.before.reset();
  }
  const DashDisk& disk = *w.disk;
  // A segment the writer could not store was counted when it failed; one stored in an earlier
  // life of the directory went with it and is lost to the recordings.
  std::vector<DashFile> take[kDashBackupTracks];
  bool any = false;
  for (int k = 0; k < kDashBackupTracks; ++k) {
    std::vector<DashFile> left;
    for (DashFile& f : w.files[k]) {
      if (!f.fate || f.fate->err == kFatePending)
        left.push_back(std::move(f));
      else if (f.fate->err == 0 && disk.stored(*f.fate))
        take[k].push_back(std::move(f));
      else if (f.fate->err == 0)
        ++w.missing;
    }
    w.files[k].swap(left);
    any = any || !take[k].empty();
  }
  if (!any) return;

  // Every segment it meant to take is given back when it fails.
  const auto give_back = [&](std::vector<DashFile>* boxed) {
    for (int k = 0; k < kDashBackupTracks; ++k) {
      if (boxed) put_in_front(take[k], boxed[k]);
      put_in_front(w.files[k], take[k]);
    }
  };
  WholeBackup backup(w.dir, w.now, ".dash", ".mpd", {kInitSuffix[0], kInitSuffix[1]});
  bool ok = backup.begin();
  for (int k = 0; k < kDashBackupTracks && ok; ++k)
    if (w.set[k] >= 0) ok = backup.piece(kInitSuffix[k], w.init[k]);
  std::vector<DashFile> boxed[kDashBackupTracks];
  for (int k = 0; k < kDashBackupTracks && ok; ++k) {
    size_t done = 0;
    for (; done < take[k].size(); ++done) {
      DashFile& f = take[k][done];
      const WholeBackup::Copy copy = backup.copy(w.dir + f.name, f.name.substr(1));
      if (copy == WholeBackup::Copy::Failed) {
        ok = false;
        break;
      }
      if (copy == WholeBackup::Copy::In) boxed[k].push_back(std::move(f));
    }
    // What failed and what followed it stay, to be given back.
    take[k].erase(take[k].begin(), take[k].begin() + std::ptrdiff_t(done));
  }
  w.missing += backup.gone();
  if (ok && backup.copied() == 0) return;  // every segment was gone: no recording of nothing
  std::string text;
  if (ok) {
    // The manifest names exactly what the box holds, under the backup's own name.
    dash_mpd_t& mpd = w.snapshot;
    mpd.kind = kDashKindStatic;
    for (int i = 0; i < mpd.count; ++i) {
      mpd.sets[i].timeline.clear();
      mpd.sets[i].listed = 0;
    }
    for (int k = 0; k < kDashBackupTracks; ++k)
      if (w.set[k] >= 0 && w.set[k] < mpd.count)
        for (const DashFile& f : boxed[k])
          mpd.sets[w.set[k]].timeline.push_back({f.start, f.duration});
    const std::string name = backup.name().day + "/" + backup.name().time_name;
    try {
      dash_mpd_render(&mpd, name.c_str(), w.now, text);
    } catch (const std::bad_alloc&) {
      w.err = ENOMEM;
      w.what = name + ".mpd";
      give_back(boxed);
      return;
    }
  }
  if (!ok || !backup.put_in_place(text)) {
    w.err = backup.err();
    w.what = backup.what();
    give_back(boxed);
    return;
  }
  for (int k = 0; k < kDashBackupTracks; ++k) {
    w.boxed += boxed[k].size();
    for (DashFile& f : boxed[k]) w.recycled[k].push_back(std::move(f));
  }
  recycle_copies(w, false);
}

void write_final_dash_backup(DashBackupWork& w) {
  write_dash_backup(w);
  // The segments are in the box (or lost) now: a manifest that names them is never left behind.
  for (int which = 0; which < kDashManifestKinds; ++which)
    if (!w.manifests[which].empty())
      remove_dash_manifest(*w.disk, DashManifestKind(which), w.manifests[which]);
  recycle_copies(w, true);
}
