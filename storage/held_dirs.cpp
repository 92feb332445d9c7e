#include "storage/held_dirs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <utility>

#include "storage/root_walk.h"

namespace {

int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

constexpr unsigned kIdentity = STATX_TYPE | STATX_INO | STATX_MNT_ID;

// What `path` (relative to `dirfd`; "" with AT_EMPTY_PATH: `dirfd` itself) is: a directory, its
// device and inode, and its mount (0 when not known). statx where the kernel lets us call it; a
// sandbox that refuses it (ENOSYS) gets fstatat, without the mount.
bool identify(int dirfd, const char* path, int flags, uint64_t& dev_major, uint64_t& dev_minor,
              uint64_t& ino, uint64_t& mnt_id) {
  static std::atomic<bool> no_statx{false};
  if (!no_statx.load(std::memory_order_relaxed)) {
    struct statx x;
    if (::statx(dirfd, path, flags, kIdentity, &x) == 0) {
      dev_major = x.stx_dev_major;
      dev_minor = x.stx_dev_minor;
      ino = x.stx_ino;
      mnt_id = (x.stx_mask & STATX_MNT_ID) != 0 ? x.stx_mnt_id : 0;
      return S_ISDIR(x.stx_mode);
    }
    if (errno != ENOSYS) return false;
    no_statx.store(true, std::memory_order_relaxed);
  }
  struct stat st;
  if (::fstatat(dirfd, path, &st, flags) != 0) return false;
  dev_major = major(st.st_dev);
  dev_minor = minor(st.st_dev);
  ino = st.st_ino;
  mnt_id = 0;
  return S_ISDIR(st.st_mode);
}

}  // namespace

HeldDirs::HeldDirs(size_t most, std::function<int64_t()> now_ms)
    : most_(most > 0 ? most : 1),
      now_ms_(now_ms ? std::move(now_ms) : std::function<int64_t()>(steady_ms)) {}

HeldDirs::~HeldDirs() { clear(); }

HeldDirs& HeldDirs::shared() {
  static HeldDirs dirs;
  return dirs;
}

size_t HeldDirs::held() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_.size();
}

void HeldDirs::drop(std::unordered_map<std::string, Held>::iterator it) {
  ::close(it->second.fd);
  held_.erase(it);
}

void HeldDirs::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [dir, held] : held_) ::close(held.fd);
  held_.clear();
}

void HeldDirs::release(const std::string& dir) {
  std::string key = dir;
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = held_.begin(); it != held_.end();) {
    const std::string& d = it->first;
    const bool below =
        d.size() > key.size() && d.compare(0, key.size(), key) == 0 && d[key.size()] == '/';
    if (d == key || below)
      drop(it++);
    else
      ++it;
  }
}

void HeldDirs::let_go_idle(int64_t now) {
  // A look over all of them at most a few times per idle span: the uses in between cost nothing.
  if (now - swept_ms_ < kIdleMs / 4) return;
  swept_ms_ = now;
  for (auto it = held_.begin(); it != held_.end();) {
    if (now - it->second.used_ms >= kIdleMs)
      drop(it++);
    else
      ++it;
  }
}

bool HeldDirs::still_there(const std::string& dir, const Held& held) {
  // The root is opened as configured, through a link or not; any directory below it must be
  // no link itself.
  uint64_t dev_major, dev_minor, ino, mnt_id;
  if (!identify(AT_FDCWD, dir.c_str(), held.root ? 0 : AT_SYMLINK_NOFOLLOW, dev_major, dev_minor,
                ino, mnt_id))
    return false;
  // Where the mount is not told, the identity is the inode's alone.
  return ino == held.ino && dev_major == held.dev_major && dev_minor == held.dev_minor &&
         (mnt_id == 0 || held.mnt_id == 0 || mnt_id == held.mnt_id);
}

HeldDirs::Use HeldDirs::use(const std::string& root, const std::string& path) {
  Use got;
  got.name_ = path.c_str();
  std::string top, rel;
  if (root.empty() || !split_below_root(root, path, top, rel)) return got;
  const size_t slash = path.rfind('/');
  got.name_ = path.c_str() + slash + 1;
  const std::string name(got.name_);
  if (name.empty() || name == "." || name == "..") {
    got.err_ = EINVAL;
    return got;
  }
  got.nofollow_ = O_NOFOLLOW;
  // The directory's key: its path as given, without the trailing '/' (one spelling per packager).
  size_t end = slash;
  while (end > 1 && path[end - 1] == '/') --end;
  std::string key = path.substr(0, end == 0 ? 1 : end);
  const size_t rel_slash = rel.rfind('/');
  const std::string dir_rel =
      rel_slash == std::string::npos ? std::string() : rel.substr(0, rel_slash);

  got.lock_ = std::unique_lock<std::mutex>(mutex_);
  if (root != root_) {
    // Walked from another root: none of them is known to lie below this one.
    for (auto& [dir, held] : held_) ::close(held.fd);
    held_.clear();
    root_ = root;
  }
  const int64_t now = now_ms_();
  let_go_idle(now);
  auto it = held_.find(key);
  if (it != held_.end()) {
    if (still_there(key, it->second)) {
      it->second.used_ms = now;
      got.dir_ = it->second.fd;
      return got;
    }
    drop(it);
  }
  ++walks_;
  RootWalk walk;
  if ((got.err_ = walk.open(top, dir_rel)) != 0) return got;
  Held held;
  held.fd = walk.take();
  held.used_ms = now;
  held.root = dir_rel.empty();
  errno = 0;
  if (!identify(held.fd, "", AT_EMPTY_PATH, held.dev_major, held.dev_minor, held.ino,
                held.mnt_id)) {
    // Not known, not held: the next use walks again.
    got.err_ = errno != 0 ? errno : ENOTDIR;
    ::close(held.fd);
    return got;
  }
  if (held_.size() >= most_) {
    auto oldest = held_.begin();
    for (auto i = held_.begin(); i != held_.end(); ++i)
      if (i->second.used_ms < oldest->second.used_ms) oldest = i;
    drop(oldest);
  }
  got.dir_ = held.fd;
  held_.emplace(std::move(key), held);
  return got;
}
