#include "storage/name_series.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "storage/root_walk.h"

namespace {

// Digits this long at most make a number here: more would not fit, and no name of ours has them.
constexpr size_t kMaxDigits = 18;

// The number `text` holds from `at` up to `end` (an optional '-' when `sign`); false when it is
// no number.
bool number_in(const std::string& text, size_t at, size_t end, bool sign, int64_t& out) {
  bool negative = false;
  if (sign && at < end && text[at] == '-') {
    negative = true;
    ++at;
  }
  if (at >= end || end - at > kMaxDigits) return false;
  int64_t n = 0;
  for (; at < end; ++at) {
    if (text[at] < '0' || text[at] > '9') return false;
    n = n * 10 + (text[at] - '0');
  }
  out = negative ? -n : n;
  return true;
}

bool ends_with(const std::string& s, const char* tail) {
  const size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// A segment file name "<number><suffix>" of one of the kinds: its number.
bool segment_number(const std::string& name, const char* suffix, bool sign, int64_t& n) {
  return ends_with(name, suffix) && number_in(name, 0, name.size() - std::strlen(suffix), sign, n);
}

// The value of `attr="..."` at `at` in `text` as a number; `at` moves past it.
bool attribute_number(const std::string& text, const char* attr, size_t from, int64_t& n) {
  const std::string key = std::string(attr) + "=\"";
  const size_t at = text.find(key, from);
  if (at == std::string::npos) return false;
  const size_t begin = at + key.size();
  const size_t end = text.find('"', begin);
  return end != std::string::npos && number_in(text, begin, end, true, n);
}

void note_playlist(NameSeries& s, const std::string& text) {
  int64_t sequence = -1;
  int64_t entries = 0;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    static const char kSequence[] = "#EXT-X-MEDIA-SEQUENCE:";
    if (line.compare(0, sizeof kSequence - 1, kSequence) == 0) {
      number_in(line, sizeof kSequence - 1, line.size(), false, sequence);
    } else if (line.compare(0, 8, "#EXTINF:") == 0) {
      ++entries;
    } else if (!line.empty() && line[0] != '#') {
      // A segment's URI: its file name is the number it was opened with.
      const size_t slash = line.rfind('/');
      s.note_file(line.substr(slash == std::string::npos ? 0 : slash + 1));
    }
  }
  if (sequence >= 0) s.hls_next = std::max(s.hls_next, sequence + entries);
}

void note_manifest(NameSeries& s, const std::string& text) {
  for (size_t at = text.find("<S "); at != std::string::npos; at = text.find("<S ", at + 3)) {
    const size_t close = text.find('>', at);
    if (close == std::string::npos) break;
    const std::string entry = text.substr(at, close - at);
    int64_t t = 0, d = 0;
    if (!attribute_number(entry, "t", 0, t)) continue;
    if (!attribute_number(entry, "d", 0, d) || d < 0) d = 0;
    int64_t r = 0;
    if (!attribute_number(entry, "r", 0, r) || r < 0) r = 0;
    s.dash_end = std::max(s.dash_end, t + d * (r + 1));
  }
}

// The last kMaxSeriesListBytes of the regular file `name` in the directory open at `dir`; empty
// when it is not there, not a regular file, or a link.
std::string read_list(int dir, const std::string& name) {
  std::string out;
  const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return out;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const off_t size = st.st_size;
    const off_t from = size > off_t(kMaxSeriesListBytes) ? size - off_t(kMaxSeriesListBytes) : 0;
    out.resize(size_t(size - from));
    size_t got = 0;
    while (got < out.size()) {
      const ssize_t n = ::pread(fd, &out[got], out.size() - got, from + off_t(got));
      if (n <= 0) break;
      got += size_t(n);
    }
    out.resize(got);
  }
  ::close(fd);
  return out;
}

}  // namespace

void NameSeries::merge_bounds(const NameSeries& other) {
  hls_next = std::max(hls_next, other.hls_next);
  dash_end = std::max(dash_end, other.dash_end);
}

void NameSeries::note_file(const std::string& name) {
  int64_t n = 0;
  if (segment_number(name, ".ts", false, n) || segment_number(name, ".m4s", false, n)) {
    hls_next = std::max(hls_next, n + 1);
  } else if (segment_number(name, ".m4v", true, n) || segment_number(name, ".m4a", true, n)) {
    // Its end is past its start; the manifests that listed it tell how far.
    dash_end = std::max(dash_end, n + 1);
  }
}

void NameSeries::note_list(const std::string& name, const std::string& text) {
  if (name == "live.m3u8" || name == "vod.m3u8")
    note_playlist(*this, text);
  else if (name == "live.mpd" || name == "vod.mpd")
    note_manifest(*this, text);
}

NameSeries read_name_series(const std::string& dir) {
  NameSeries s;
  RootWalk walk;
  int fd = -1;
  std::string top, rel;
  if (split_below_root(confined_root(), dir, top, rel)) {
    if (walk.open(top, rel) != 0) return s;
    fd = ::dup(walk.fd());
  } else {
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) return s;
  const int listing = ::dup(fd);
  DIR* d = listing < 0 ? nullptr : ::fdopendir(listing);
  if (d == nullptr) {
    if (listing >= 0) ::close(listing);
    ::close(fd);
    return s;
  }
  std::vector<std::string> lists;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    struct stat st;
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      continue;
    s.note_file(name);
    if (name == "live.m3u8" || name == "vod.m3u8" || name == "live.mpd" || name == "vod.mpd")
      lists.push_back(name);
  }
  ::closedir(d);
  for (const std::string& name : lists) s.note_list(name, read_list(fd, name));
  ::close(fd);
  return s;
}

NameSeriesMemory& NameSeriesMemory::shared() {
  static NameSeriesMemory memory;
  return memory;
}

void NameSeriesMemory::note(const std::string& dir, const NameSeries& bounds) {
  if (dir.empty()) return;
  auto it = known_.find(dir);
  if (it == known_.end()) {
    if (known_.size() >= kMaxDirs && !order_.empty()) {
      known_.erase(order_.front());
      order_.pop_front();
    }
    order_.push_back(dir);
    it = known_.emplace(dir, NameSeries()).first;
  }
  it->second.merge_bounds(bounds);
}

NameSeries NameSeriesMemory::recall(const std::string& dir) const {
  auto it = known_.find(dir);
  return it == known_.end() ? NameSeries() : it->second;
}
