#pragma once
// The directories below the media root that the file writer works in, each opened once by the
// walk from the root that never follows a symbolic link and then held: a stream's segments,
// playlists and manifests are opened, renamed and removed relative to its directory's descriptor
// (the name itself never followed either), not walked to from the root before every file, which
// opened and closed every directory on the way each time.
//
// A held descriptor stays on the directory it was opened on, whatever happens to the names above
// it, and is never resolved through those names again, so a link put on the way later is never
// followed through it. Before each use the directory's path is looked at once (one statx) and must
// still lead to that very directory, on the same mount: a directory removed under the server (and
// made again, by the server or an operator), renamed, replaced by a link, or covered by another
// mount (a read-only bind over the root) is let go and walked to afresh, which then says ELOOP for
// a link on the way, or finds the new directory. A path that leads to the held directory through
// a link can only do so after the directory itself was moved out of the root by whoever owns the
// tree: the names the writer then touches are still its own files, in its own directory.
//
// Bounded: at most kMaxHeld at once (the longest unused is let go for a new one), one let go
// when its stream ends (release), and any left unused for kIdleMs let go at the next use (a
// removed stream directory, the directories of backups).
//
// Not confined (no media root set), or for a path outside the root: the path is used as it
// stands, as before.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

class HeldDirs {
 public:
  // Like the files the writer holds open: well below the descriptors the server may use.
  static constexpr size_t kMaxHeld = 1024;
  static constexpr int64_t kIdleMs = 60 * 1000;

  // At most `most` held; `now_ms`: a monotonic clock in milliseconds (a test's own to move).
  explicit HeldDirs(size_t most = kMaxHeld, std::function<int64_t()> now_ms = nullptr);
  ~HeldDirs();
  HeldDirs(const HeldDirs&) = delete;
  HeldDirs& operator=(const HeldDirs&) = delete;

  // The one the file writer and file_utils use.
  static HeldDirs& shared();

  // The directory of one file for one step, held (the lock with it) until the Use ends: no other
  // thread lets the descriptor go meanwhile.
  class Use {
   public:
    // 0, or why the directory cannot be had (ELOOP: a directory on the way is a link; ENOENT: it
    // is not there; EINVAL: the name is empty, "." or "..").
    int err() const { return err_; }
    // The directory's descriptor (AT_FDCWD when the path is used as it stands) and the name of
    // the file relative to it.
    int dir() const { return dir_; }
    const char* name() const { return name_; }
    // O_NOFOLLOW below the root, 0 for a path used as it stands.
    int nofollow() const { return nofollow_; }

   private:
    friend class HeldDirs;
    std::unique_lock<std::mutex> lock_;
    int err_ = 0;
    int dir_ = -100;  // AT_FDCWD
    const char* name_ = "";
    int nofollow_ = 0;
  };

  // The directory of the file `path` below `root` (the confined root, "" for none).
  Use use(const std::string& root, const std::string& path);
  // Lets go of the directory `dir` and every one held below it.
  void release(const std::string& dir);
  // Lets go of all.
  void clear();

  size_t held() const;
  // Walks from the root so far (a held directory let go and walked to again counts).
  uint64_t walks() const { return walks_; }

 private:
  struct Held {
    int fd = -1;
    uint64_t dev_major = 0, dev_minor = 0, ino = 0, mnt_id = 0;
    int64_t used_ms = 0;
    bool root = false;  // the root itself, which may be a link
  };

  void drop(std::unordered_map<std::string, Held>::iterator it);
  void let_go_idle(int64_t now);
  // Whether `dir`'s path still leads to the held directory, on its mount.
  static bool still_there(const std::string& dir, const Held& held);

  size_t most_;
  std::function<int64_t()> now_ms_;
  mutable std::mutex mutex_;
  std::string root_;                            // the root the held directories were walked from
  std::unordered_map<std::string, Held> held_;  // by the directory's path, no trailing '/'
  int64_t swept_ms_ = 0;
  uint64_t walks_ = 0;
};
