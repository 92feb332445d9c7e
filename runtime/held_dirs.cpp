#include "runtime/held_dirs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include "runtime/root_walk.h"

namespace {

int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

constexpr unsigned kIdentity = STATX_TYPE | STATX_INO | STATX_MNT_ID;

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
  struct statx now;
  // The root is opened as configured, through a link or not; any directory below it must be
  // no link itself.
  const int follow = held.root ? 0 : AT_SYMLINK_NOFOLLOW;
  if (::statx(AT_FDCWD, dir.c_str(), follow, kIdentity, &now) != 0) return false;
  // A kernel that does not tell the mount leaves it out of the mask; the identity is then the
  // inode's alone.
  const bool mount_known = (now.stx_mask & STATX_MNT_ID) != 0 && held.mnt_id != 0;
  return S_ISDIR(now.stx_mode) && now.stx_ino == held.ino && now.stx_dev_major == held.dev_major &&
         now.stx_dev_minor == held.dev_minor && (!mount_known || now.stx_mnt_id == held.mnt_id);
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
  struct statx id;
  if (::statx(held.fd, "", AT_EMPTY_PATH, kIdentity, &id) != 0) {
    // Not known, not held: the next use walks again.
    got.err_ = errno;
    ::close(held.fd);
    return got;
  }
  held.dev_major = id.stx_dev_major;
  held.dev_minor = id.stx_dev_minor;
  held.ino = id.stx_ino;
  held.mnt_id = (id.stx_mask & STATX_MNT_ID) != 0 ? id.stx_mnt_id : 0;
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
