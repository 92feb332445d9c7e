#include "recordings/live_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "runtime/file_utils.h"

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

bool is_regular(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void remove_one(LiveSweep& sweep, const std::string& path) {
  if (::unlink(path.c_str()) == 0) {
    ++sweep.removed;
  } else if (errno != ENOENT) {
    if (sweep.left++ == 0) sweep.error = errno;
  }
}

}  // namespace

bool is_live_file(const std::string& name) { return rule_of(name) != nullptr; }

bool is_live_list(const std::string& name) {
  const LiveName* rule = rule_of(name);
  return rule != nullptr && rule->list;
}

int sweep_live_files(LiveSweep& sweep) {
  if (sweep.reclaimed.load(std::memory_order_acquire)) return 0;
  std::vector<std::string> lists, others;
  for_each_dir_entry(sweep.dir, [&](const std::string& name) {
    const LiveName* rule = rule_of(name);
    if (rule == nullptr) return;
    // A directory or link of such a name is not a file we wrote.
    const std::string path = sweep.dir + "/" + name;
    if (!is_regular(path)) return;
    (rule->list ? lists : others).push_back(path);
  });
  for (const std::string& path : lists) remove_one(sweep, path);
  for (const std::string& path : others) remove_one(sweep, path);
  // Only an empty directory goes: recordings and other streams' directories keep it. One
  // removed under the server is gone all the same.
  if (::rmdir(sweep.dir.c_str()) != 0 && errno != ENOENT) return 0;
  sweep.dir_removed = true;
  const size_t allowed =
      std::min(sweep.parents.size(), sweep.parents_allowed.load(std::memory_order_acquire));
  for (size_t i = 0; i < allowed; ++i)
    if (::rmdir(sweep.parents[i].c_str()) != 0) break;
  return 0;
}
