#include "storage/live_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "storage/root_walk.h"

namespace {

// The names of a live window: a fixed stem, a number when `number` is set (signed when `sign`),
// and a suffix. A DASH segment is named by its start time, which may lie before 0.
struct LiveName {
  const char* stem;
  bool number;
  bool sign;
  const char* suffix;
  bool list;  // a playlist or manifest: it names the others
};

constexpr LiveName kLiveNames[] = {
    {"live.m3u8", false, false, "", true},  // HLS live playlist
    {"vod.m3u8", false, false, "", true},   // HLS running VOD list
    {"live.mpd", false, false, "", true},   // DASH live manifest
    {"vod.mpd", false, false, "", true},    // DASH running VOD manifest
    {"", true, false, ".ts", false},        // HLS MPEG-TS segment
    {"", true, false, ".m4s", false},       // HLS fMP4 segment
    {"init.mp4", false, false, "", false},  // HLS fMP4 initialisation segment
    {"", true, true, ".m4v", false},        // DASH video segment
    {"", true, true, ".m4a", false},        // DASH audio segment
    {"init.m4v", false, false, "", false},  // DASH initialisation segments
    {"init.m4a", false, false, "", false},
    {"set", true, false, ".spool", false},  // DASH samples of a segment being built
};

// What a replace in progress writes beside the file it replaces.
constexpr char kAside[] = ".tmp";

bool ends_with(const std::string& s, size_t end, const char* tail) {
  const size_t n = std::strlen(tail);
  return end >= n && s.compare(end - n, n, tail) == 0;
}

bool matches(const LiveName& rule, const std::string& name, size_t end) {
  const size_t stem = std::strlen(rule.stem);
  const size_t suffix = std::strlen(rule.suffix);
  if (end < stem + suffix || name.compare(0, stem, rule.stem) != 0 ||
      !ends_with(name, end, rule.suffix))
    return false;
  size_t at = stem;
  const size_t stop = end - suffix;
  if (!rule.number) return at == stop;
  if (rule.sign && at < stop && name[at] == '-') ++at;
  if (at == stop) return false;
  for (; at < stop; ++at)
    if (name[at] < '0' || name[at] > '9') return false;
  return true;
}

// The rule `name` follows, or null.
const LiveName* rule_of(const std::string& name) {
  const size_t end =
      ends_with(name, name.size(), kAside) ? name.size() - std::strlen(kAside) : name.size();
  for (const LiveName& rule : kLiveNames)
    if (matches(rule, name, end)) return &rule;
  return nullptr;
}

// The entries of the directory open at `fd`, without "." and "..". The descriptor stays open.
std::vector<std::string> entries_of(int fd) {
  std::vector<std::string> out;
  const int own = ::dup(fd);
  if (own < 0) return out;
  DIR* d = ::fdopendir(own);
  if (d == nullptr) {
    ::close(own);
    return out;
  }
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    out.emplace_back(e->d_name);
  }
  ::closedir(d);
  return out;
}

// A regular file there, not a link or a directory of such a name: only those are files we wrote.
bool is_regular_at(int dir, const std::string& name) {
  struct stat st;
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

void remove_one(LiveSweep& sweep, int dir, const std::string& name) {
  if (::unlinkat(dir, name.c_str(), 0) == 0) {
    ++sweep.removed;
  } else if (errno != ENOENT) {
    if (sweep.left++ == 0) sweep.error = errno;
  }
}

// Opens the stream directory of the sweep; false when there is nothing to do there (a link, which
// the sweep then names, or a directory that is gone: `gone` then).
bool open_stream(LiveSweep& sweep, RootWalk& walk, bool& gone) {
  gone = false;
  const int err = walk.open(sweep.root, sweep.key);
  if (err == 0) return true;
  if (err == ELOOP) {
    sweep.link = walk.link();
  } else if (err == ENOENT) {
    gone = true;
  } else if (sweep.left++ == 0) {
    sweep.error = err;
  }
  return false;
}

// Removes the live files of the open stream directory: the lists alone, or every one with the
// lists first.
void remove_window(LiveSweep& sweep, int dir, bool lists_only) {
  std::vector<std::string> lists, others;
  for (std::string& name : entries_of(dir)) {
    const LiveName* rule = rule_of(name);
    if (rule == nullptr || !is_regular_at(dir, name)) continue;
    if (rule->list) {
      lists.push_back(std::move(name));
    } else if (!lists_only) {
      others.push_back(std::move(name));
    }
  }
  for (const std::string& name : lists) remove_one(sweep, dir, name);
  for (const std::string& name : others) remove_one(sweep, dir, name);
}

// The empty parents the sweep may take, innermost first; `up` is the level of the innermost
// parent in the walk (1 when the walk reaches the stream's directory, 0 when it ends at its
// parent). The virtual host's directory and the root never go.
void remove_parents(LiveSweep& sweep, const RootWalk& walk, size_t up) {
  const size_t allowed =
      std::min(sweep.parents.size(), sweep.parents_allowed.load(std::memory_order_acquire));
  for (size_t i = 0; i < allowed; ++i, ++up) {
    if (up + 2 > walk.elements()) break;
    if (::unlinkat(walk.fd(up + 1), walk.name(up).c_str(), AT_REMOVEDIR) != 0) break;
  }
}

void find_windows(int dir, const std::string& key, size_t depth, std::vector<std::string>& out,
                  std::vector<std::string>* links) {
  bool window = false;
  for (const std::string& name : entries_of(dir)) {
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::string below = key.empty() ? name : key + "/" + name;
    if (S_ISREG(st.st_mode)) {
      // Files at the root are no stream's: the stream directories are "<vhost>/<stream>".
      window = window || (depth >= 2 && rule_of(name) != nullptr);
    } else if (S_ISLNK(st.st_mode)) {
      struct stat target;
      if (links && depth >= 1 && ::fstatat(dir, name.c_str(), &target, 0) == 0 &&
          S_ISDIR(target.st_mode))
        links->push_back(below);
    } else if (S_ISDIR(st.st_mode) && depth < kMaxLeftOverDepth) {
      const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) continue;
      find_windows(fd, below, depth + 1, out, links);
      ::close(fd);
    }
  }
  if (window) out.push_back(key);
}

}  // namespace

bool is_live_file(const std::string& name) { return rule_of(name) != nullptr; }

bool is_live_list(const std::string& name) {
  const LiveName* rule = rule_of(name);
  return rule != nullptr && rule->list;
}

int sweep_live_lists(LiveSweep& sweep) {
  if (sweep.reclaimed.load(std::memory_order_acquire)) return 0;
  RootWalk walk;
  bool gone = false;
  if (open_stream(sweep, walk, gone)) {
    sweep.series.merge_bounds(read_name_series(sweep.root + sweep.key));
    remove_window(sweep, walk.fd(), true);
  }
  return 0;
}

int sweep_live_files(LiveSweep& sweep) {
  if (sweep.reclaimed.load(std::memory_order_acquire)) return 0;
  RootWalk walk;
  bool gone = false;
  if (!open_stream(sweep, walk, gone)) {
    // One removed under the server is gone all the same, and its empty parents may go.
    if (!gone || !sweep.link.empty()) return 0;
    sweep.dir_removed = true;
    // The walk stopped where the directory was missing: its parents are opened again below.
    const size_t slash = sweep.key.rfind('/');
    if (slash == std::string::npos || walk.open(sweep.root, sweep.key.substr(0, slash)) != 0)
      return 0;
    remove_parents(sweep, walk, 0);
    return 0;
  }
  sweep.series.merge_bounds(read_name_series(sweep.root + sweep.key));
  remove_window(sweep, walk.fd(), false);
  // Only an empty directory goes: recordings and other streams' directories keep it.
  if (walk.elements() < 2 || ::unlinkat(walk.fd(1), walk.name(0).c_str(), AT_REMOVEDIR) != 0)
    return 0;
  sweep.dir_removed = true;
  remove_parents(sweep, walk, 1);
  return 0;
}

std::vector<std::string> find_left_over_windows(const std::string& root,
                                                std::vector<std::string>* links) {
  std::vector<std::string> out;
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return out;
  find_windows(fd, std::string(), 0, out, links);
  ::close(fd);
  return out;
}
