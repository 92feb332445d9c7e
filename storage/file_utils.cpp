#include "storage/file_utils.h"

#include <algorithm>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "runtime/diag.h"
#include "storage/held_dirs.h"
#include "storage/root_walk.h"

namespace Brennavoltique {

_tagFileInfo::_tagFileInfo() : time(0.0), size(0) {}
_tagFileInfo::~_tagFileInfo() {}
_tagFileInfo::_tagFileInfo(const _tagFileInfo& other)
    : name(other.name), time(other.time), size(other.size) {}

}  // namespace Brennavoltique

namespace {

// 1970-01-01 as a calendar day number (days since 1899-12-30 00:00).
constexpr double kUnixEpochDayNumber = 25569.0;
constexpr double kSecondsPerDay = 86400.0;

// The local time of `t` as a calendar day number, the time of day as the fraction; 0 when the
// local time cannot be had.
double local_day_number(time_t t) {
  struct tm tmv;
  if (!localtime_r(&t, &tmv)) return 0.0;
  return kUnixEpochDayNumber + (static_cast<double>(t) + tmv.tm_gmtoff) / kSecondsPerDay;
}

// Copy chunk of copy_file.
constexpr size_t kCopyChunk = 4196;

bool is_dir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The walk of both listings: hands fn each entry of path that stats as the file type `type`
// (an S_IF* value; links are followed). 0, or -1 for a null path, -2 when path cannot be
// lstat'ed, -3 when it cannot be opened.
template <typename Fn>
int list_entries(const char* path, mode_t type, Fn fn) {
  if (!path) return -1;
  struct stat st;
  if (lstat(path, &st) != 0) return -2;
  const std::string dir(path);
  bool opened = for_each_dir_entry(dir, [&](const std::string& name) {
    struct stat es;
    if (stat((dir + "/" + name).c_str(), &es) != 0 || (es.st_mode & S_IFMT) != type) return;
    fn(name, es);
  });
  return opened ? 0 : -3;
}

}  // namespace

bool for_each_dir_entry(const std::string& dir, const std::function<void(const std::string&)>& fn) {
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  while (dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    fn(std::string(e->d_name));
  }
  closedir(d);
  return true;
}

std::string get_current_dir() {
  // No fixed buffer: a long working directory must not turn into a different, shorter one.
  char* cwd = getcwd(nullptr, 0);
  if (!cwd) return "./";
  std::string dir(cwd);
  free(cwd);
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir;
}

bool dir_exists(const std::string& path) {
  std::string p = path;
  if (!p.empty() && p.back() == '/') p.pop_back();
  if (p.empty()) return false;
  DIR* d = opendir(p.c_str());
  if (!d) return false;
  closedir(d);
  return true;
}

bool is_regular_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool delete_file(const std::string& path) {
  int err = 0;
  {
    // A link of the name goes itself (unlinkat never follows the last name).
    const HeldDirs::Use dir = HeldDirs::shared().use(confined_root(), path);
    if (dir.err() != 0)
      err = dir.err() == ENOENT ? 0 : dir.err();  // no directory, no file
    else if (::unlinkat(dir.dir(), dir.name(), 0) != 0 && errno != ENOENT)
      err = errno;
  }
  errno = err;
  return err == 0;
}

int open_for_writing(const std::string& path, int flags, int& fd) {
  const HeldDirs::Use dir = HeldDirs::shared().use(confined_root(), path);
  if (dir.err() != 0) return dir.err();
  fd = ::openat(dir.dir(), dir.name(), O_WRONLY | O_CREAT | O_CLOEXEC | flags | dir.nofollow(),
                0644);
  return fd < 0 ? errno : 0;
}

bool make_dirs(const std::string& path) {
  if (path.empty()) return false;
  if (const int err = past_confined_link(path, true)) {
    errno = err;
    return false;
  }
  std::string p = path;
  if (p.back() != '/') p += '/';
  // From index 1: a leading "/" is the root, never created.
  for (size_t i = 1; i < p.size(); ++i) {
    if (p[i] != '/' || p[i - 1] == '/') continue;
    std::string prefix = p.substr(0, i);
    if (is_dir(prefix)) continue;
    if (mkdir(prefix.c_str(), 0755) != 0) {
      // Another process may have made it meanwhile; a file of that name is a failure.
      if (errno != EEXIST || !is_dir(prefix)) return false;
    }
  }
  return true;
}

int make_usable_dir(const std::string& dir) {
  if (dir.empty()) return ENOENT;
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return errno;
    errno = 0;
    if (!make_dirs(dir)) return errno != 0 ? errno : EIO;
    if (stat(dir.c_str(), &st) != 0) return errno;
  }
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  // The effective ids are the ones the writes use; a read-only mount fails here as EROFS, also
  // for root, whom the permission bits do not stop.
  if (faccessat(AT_FDCWD, dir.c_str(), R_OK | W_OK | X_OK, AT_EACCESS) != 0) return errno;
  return 0;
}

bool copy_file(const std::string& src, const std::string& dst) {
  FILE* in = fopen(src.c_str(), "rb");
  if (!in) return false;
  if (fseeko(in, 0, SEEK_END) != 0) {
    fclose(in);
    return false;
  }
  off_t size = ftello(in);
  if (size < 0 || fseeko(in, 0, SEEK_SET) != 0) {
    fclose(in);
    return false;
  }
  FILE* out = fopen(dst.c_str(), "wb");
  if (!out) {
    fclose(in);
    return false;
  }
  char buf[kCopyChunk];
  uint64_t left = static_cast<uint64_t>(size);
  while (left > 0) {
    size_t want = left < kCopyChunk ? static_cast<size_t>(left) : kCopyChunk;
    size_t got = fread(buf, 1, want, in);
    if (got == 0) {
      if (ferror(in)) {
        diag("copy file(%s) failed1(%d)", src.c_str(), errno);
        fclose(in);
        fclose(out);
        return false;
      }
      break;  // the source shrank meanwhile: copy what there was
    }
    if (fwrite(buf, 1, got, out) != got) {
      diag("copy file(%s) failed(%d)", src.c_str(), errno);
      fclose(in);
      fclose(out);
      return false;
    }
    left -= got;
  }
  fclose(in);
  // Buffered bytes are written at close; a full disk shows up only here.
  if (fclose(out) != 0) {
    diag("copy file(%s) failed(%d)", src.c_str(), errno);
    return false;
  }
  return true;
}

int list_subdirs(const char* path, const char* filter, std::deque<std::string>& out) {
  return list_entries(path, S_IFDIR, [&](const std::string& name, const struct stat&) {
    if (!filter || name.find(filter) != std::string::npos) out.push_back(name);
  });
}

int list_files(const char* path, int exclude, const char* filter,
               std::deque<Brennavoltique::_tagFileInfo>& out) {
  return list_entries(path, S_IFREG, [&](const std::string& name, const struct stat& es) {
    if (filter) {
      bool has = name.find(filter) != std::string::npos;
      if (exclude == 0 ? !has : has) return;
    }
    Brennavoltique::_tagFileInfo info;
    info.name = name;
    info.time = local_day_number(es.st_ctime);
    info.size = static_cast<uint32_t>(es.st_size);
    out.push_back(info);
  });
}

uint64_t copy_bytes(FILE* in, FILE* out, uint64_t size, size_t block, bool& write_failed) {
  char buf[8192];
  block = std::min(block, sizeof buf);
  uint64_t copied = 0;
  while (copied < size) {
    const size_t want = size - copied < block ? size_t(size - copied) : block;
    const size_t got = std::fread(buf, 1, want, in);
    if (got == 0) break;
    const size_t put = std::fwrite(buf, 1, got, out);
    copied += put;
    if (put != got) {
      write_failed = true;
      break;
    }
    if (got < want) break;
  }
  return copied;
}

bool open_measured(const std::string& path, FILE*& in, uint64_t& size) {
  in = std::fopen(path.c_str(), "rb");
  if (!in) return false;
  off_t end = -1;
  if (fseeko(in, 0, SEEK_END) == 0) end = ftello(in);
  if (end < 0 || fseeko(in, 0, SEEK_SET) != 0) {
    std::fclose(in);
    in = nullptr;
    return false;
  }
  size = uint64_t(end);
  return true;
}

bool write_whole_file(const std::string& path, const void* data, size_t length) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(data, 1, length, f) == length;
  ok = std::fclose(f) == 0 && ok;
  return ok;
}

int replace_whole_file(const std::string& path, const void* data, size_t length) {
  // The temporary beside the file, in the same held directory: the rename stays in it.
  const HeldDirs::Use dir = HeldDirs::shared().use(confined_root(), path);
  if (dir.err() != 0) return dir.err();
  const std::string temp = std::string(dir.name()) + ".tmp";
  const int fd = ::openat(dir.dir(), temp.c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | dir.nofollow(), 0644);
  if (fd < 0) return errno;
  int err = 0;
  const char* at = static_cast<const char*>(data);
  while (length > 0) {
    const ssize_t n = ::write(fd, at, length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    at += n;
    length -= size_t(n);
  }
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::renameat(dir.dir(), temp.c_str(), dir.dir(), dir.name()) != 0) err = errno;
  if (err != 0) ::unlinkat(dir.dir(), temp.c_str(), 0);
  return err;
}
