#include "dash/dash_backup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iterator>
#include <memory>
#include <new>
#include <vector>

#include "recordings/backup_name.h"
#include "recordings/recording_index.h"
#include "runtime/file_utils.h"
#include "runtime/rtmp_config.h"

namespace {

// Bytes copied into the box at a time (from the heap: the copy may run on a coroutine's stack
// when no writer thread runs).
constexpr size_t kCopyBlock = 64 * 1024;

const char* const kInitSuffix[kDashBackupTracks] = {".m4a", ".m4v"};

// Puts `from` in front of `to`.
template <typename T>
void put_in_front(std::deque<T>& to, std::deque<T>& from) {
  to.insert(to.begin(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
  from.clear();
}

int write_fully(int fd, const char* data, size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    data += n;
    length -= size_t(n);
  }
  return 0;
}

// Creates (or truncates) `path` with exactly `bytes`: 0 or errno.
int write_new_file(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  int err = write_fully(fd, bytes.data(), bytes.size());
  if (::close(fd) != 0 && err == 0) err = errno;
  return err;
}

// Appends the whole file `src` to `box`, its size to `size`: 0, or the errno of the open of
// `src` (ENOENT: it is gone) or of a failed read or write.
int append_file(int box, const std::string& src, char* block, uint64_t& size) {
  const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  int err = 0;
  size = 0;
  for (;;) {
    const ssize_t n = ::read(in, block, kCopyBlock);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    err = write_fully(box, block, size_t(n));
    if (err != 0) break;
    size += uint64_t(n);
  }
  ::close(in);
  return err;
}

// Deletes the oldest copies beyond the VOD cache (never fewer than a live manifest lists) that no
// manifest on disk names; the final backup deletes every copy no manifest names.
void recycle_copies(DashBackupWork& w, bool all) {
  const uint64_t keep = all ? 0 : dash_files_kept(RTMPConfig::mDashVodCache);
  for (int k = 0; k < kDashBackupTracks; ++k) {
    std::deque<DashFile>& copies = w.recycled[k];
    while (copies.size() > keep && !w.disk->named(w.set[k], copies.front().start)) {
      delete_file(w.dir + copies.front().name);
      copies.pop_front();
    }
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
  std::deque<DashFile> take[kDashBackupTracks];
  bool any = false;
  for (int k = 0; k < kDashBackupTracks; ++k) {
    std::deque<DashFile> left;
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

  std::vector<std::string> made;  // the backup's files so far: none stays when it fails
  const auto fail = [&](int err, const std::string& path) {
    w.err = err ? err : EIO;
    w.what =
        path.compare(0, w.dir.size() + 1, w.dir + "/") == 0 ? path.substr(w.dir.size() + 1) : path;
    for (const std::string& p : made) delete_file(p);
    for (int k = 0; k < kDashBackupTracks; ++k) put_in_front(w.files[k], take[k]);
  };
  BackupName backup;
  errno = 0;
  if (!next_backup_name(w.dir, w.now, {".dash", kRecordingIndexSuffix, ".mpd", ".m4a", ".m4v"},
                        backup)) {
    fail(errno, backup.day_dir);
    return;
  }
  const std::string& base = backup.base;
  for (int k = 0; k < kDashBackupTracks; ++k) {
    if (w.set[k] < 0) continue;
    const std::string path = base + kInitSuffix[k];
    made.push_back(path);
    if (const int err = write_new_file(path, w.init[k])) return fail(err, path);
  }
  const std::string box_path = base + ".dash";
  made.push_back(box_path);
  const int box = ::open(box_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (box < 0) return fail(errno, box_path);
  std::unique_ptr<char[]> block(new (std::nothrow) char[kCopyBlock]);
  if (!block) {
    ::close(box);
    return fail(ENOMEM, box_path);
  }
  std::string lines;
  uint64_t offset = 0;
  std::deque<DashFile> boxed[kDashBackupTracks];
  for (int k = 0; k < kDashBackupTracks; ++k) {
    std::deque<DashFile> rest;
    rest.swap(take[k]);
    while (!rest.empty()) {
      DashFile f = std::move(rest.front());
      rest.pop_front();
      uint64_t size = 0;
      const int err = append_file(box, w.dir + f.name, block.get(), size);
      if (err == ENOENT && size == 0) {
        ++w.missing;  // removed under the server since it was stored
        continue;
      }
      if (err != 0) {
        ::close(box);
        rest.push_front(std::move(f));
        take[k].swap(rest);
        for (int j = 0; j < kDashBackupTracks; ++j) put_in_front(take[j], boxed[j]);
        return fail(err, box_path);
      }
      append_index_entry(lines, f.name.substr(1), size, offset);
      offset += size;
      boxed[k].push_back(std::move(f));
    }
  }
  if (::close(box) != 0) {
    const int err = errno;
    for (int k = 0; k < kDashBackupTracks; ++k) put_in_front(take[k], boxed[k]);
    return fail(err, box_path);
  }
  if (boxed[kDashBackupAudio].empty() && boxed[kDashBackupVideo].empty()) {
    for (const std::string& p : made) delete_file(p);  // every segment was gone
    return;
  }
  const auto give_back = [&] {
    for (int k = 0; k < kDashBackupTracks; ++k) put_in_front(take[k], boxed[k]);
  };
  const std::string index_path = base + kRecordingIndexSuffix;
  made.push_back(index_path);
  if (const int err = write_new_file(index_path, lines)) {
    give_back();
    return fail(err, index_path);
  }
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
  std::string text;
  const std::string name = backup.day + "/" + backup.time_name;
  try {
    dash_mpd_render(&mpd, name.c_str(), w.now, text);
  } catch (const std::bad_alloc&) {
    give_back();
    return fail(ENOMEM, base + ".mpd");
  }
  const std::string aside = base + ".mpd.tmp";
  made.push_back(aside);
  int err = write_new_file(aside, text);
  if (err == 0 && std::rename(aside.c_str(), (base + ".mpd").c_str()) != 0) err = errno;
  if (err != 0) {
    give_back();
    return fail(err, base + ".mpd");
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
