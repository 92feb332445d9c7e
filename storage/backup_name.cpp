#include "storage/backup_name.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {
// A second with more backups than this has something wrong; the last name is then reused.
constexpr int kMaxSameSecondBackups = 1000;

bool path_taken(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// The day directory, inside a stream directory that is there: never the stream directory
// itself, which its packager makes again when it went (and so learns that its files went too).
bool make_day_dir(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) == 0) return true;
  if (errno != EEXIST) return false;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  errno = ENOTDIR;
  return false;
}
}  // namespace

BackupName first_backup_name(const std::string& dir, time_t now) {
  tm local{};
  localtime_r(&now, &local);
  char day[32];
  char hms[32];
  std::strftime(day, sizeof day, "%Y-%m-%d", &local);
  std::strftime(hms, sizeof hms, "%H-%M-%S", &local);
  BackupName out;
  out.day = day;
  out.day_dir = dir + "/" + day;
  out.time_name = hms;
  out.base = out.day_dir + "/" + out.time_name;
  return out;
}

bool next_backup_name(const std::string& dir, time_t now, const std::vector<std::string>& suffixes,
                      BackupName& out) {
  out = first_backup_name(dir, now);
  if (!make_day_dir(out.day_dir)) return false;
  const std::string hms = out.time_name;
  for (int i = 1; i <= kMaxSameSecondBackups; ++i) {
    bool taken = false;
    for (const std::string& suffix : suffixes)
      taken = taken || path_taken(out.day_dir + "/" + out.time_name + suffix);
    if (!taken) break;
    out.time_name = hms + "_" + std::to_string(i);
  }
  out.base = out.day_dir + "/" + out.time_name;
  return true;
}
