#include "dash/dash_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "mpd/dash_mpd.h"
#include "storage/file_jobs.h"
#include "storage/file_utils.h"
#include "runtime/rtmp_config.h"

uint64_t dash_files_kept(uint64_t configured) {
  return std::max<uint64_t>(configured, kDashTimelineWindow);
}

void mark_dash_listed(std::vector<DashFile>& files, int64_t now, int64_t target_ms,
                      const std::vector<int64_t>& named) {
  if (named.empty()) return;
  // From the first listed start to the end of the newest segment (at most one target long), then
  // one target more.
  const int64_t span = named.back() - named.front() + 2 * std::max<int64_t>(target_ms, 0);
  for (DashFile& f : files) {
    if (std::binary_search(named.begin(), named.end(), f.start)) {
      f.listed_at = now;
      f.keep_until = now + span;
      f.named = true;
    } else if (f.named) {
      // The replaced manifest named it and this one does not: a player that fetched it just now
      // may still play all of it.
      f.keep_until = now + (f.keep_until - f.listed_at);
      f.listed_at = now;
      f.named = false;
    }
  }
}

void recycle_dash_file(int64_t start, std::vector<DashFile>& files, const std::string& directory,
                       int64_t now) {
  const uint64_t keep = dash_files_kept(RTMPConfig::mDashLiveCache);
  const int64_t age = int64_t(RTMPConfig::mDashDuration) * 1000;
  size_t gone = 0;
  while (files.size() - gone > keep) {
    const DashFile& oldest = files[gone];
    if (start - oldest.start < age) break;
    // The manifest on disk still names it: the newer ones could not be written (a full disk), and
    // a player reading that manifest must find what it lists.
    if (oldest.named) break;
    // A wall clock set back by more than the wait would keep the file for ever.
    if (now < oldest.keep_until && now >= oldest.listed_at) break;
    FileJobs::shared().remove(directory + oldest.name);
    ++gone;
  }
  files.erase(files.begin(), files.begin() + std::ptrdiff_t(gone));
}

namespace {

// Writes all of [data, data + length) to fd; 0 or errno.
int write_all(int fd, const char* data, size_t length) {
  while (length > 0) {
    ssize_t n = ::write(fd, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    length -= static_cast<size_t>(n);
  }
  return 0;
}

// The payload size the mdat header at the end of `head` states, or -1 when there is none.
int64_t spooled_payload(const std::string& head) {
  if (head.size() < 8 || head.compare(head.size() - 4, 4, "mdat") != 0) return -1;
  const auto* p = reinterpret_cast<const uint8_t*>(head.data() + head.size() - 8);
  const uint32_t box =
      (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
  return box < 8 ? -1 : int64_t(box) - 8;
}

int copy_spool(const std::string& head, int in, const std::string& temp) {
  const int64_t payload = spooled_payload(head);
  struct stat st;
  if (payload < 0 || ::fstat(in, &st) != 0) return payload < 0 ? EINVAL : errno;
  if (st.st_size < payload) return EIO;
  int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return errno;
  int err = write_all(out, head.data(), head.size());
  off_t at = st.st_size - payload;
  int64_t left = payload;
  char block[65536];
  while (err == 0 && left > 0) {
    ssize_t n = ::pread(in, block, left < int64_t(sizeof block) ? size_t(left) : sizeof block, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    err = write_all(out, block, size_t(n));
    at += n;
    left -= n;
  }
  if (::close(out) != 0 && err == 0) err = errno;
  return err;
}

}  // namespace

std::string fit_head_in_room(const std::string& head, size_t room) {
  if (room == head.size()) return head;
  if (room < head.size() + 8 || room - head.size() > UINT32_MAX) return std::string();
  const uint32_t pad = uint32_t(room - head.size());
  size_t at = 0;
  if (head.size() >= 8 && head.compare(4, 4, "styp") == 0) {
    const auto* p = reinterpret_cast<const uint8_t*>(head.data());
    const size_t styp =
        (size_t(p[0]) << 24) | (size_t(p[1]) << 16) | (size_t(p[2]) << 8) | size_t(p[3]);
    if (styp >= 8 && styp <= head.size()) at = styp;
  }
  std::string out;
  out.reserve(room);
  out.append(head, 0, at);
  out.push_back(char(pad >> 24));
  out.push_back(char(pad >> 16));
  out.push_back(char(pad >> 8));
  out.push_back(char(pad));
  out.append("free");
  out.append(pad - 8, '\0');
  out.append(head, at, std::string::npos);
  return out;
}

int seal_spooled_segment(int fd, const std::string& head, const std::string& spool,
                         const std::string& path, int64_t spooled) {
  const int64_t payload = spooled_payload(head);
  struct stat st;
  int err = 0;
  if ((fd >= 0 ? ::fstat(fd, &st) : ::stat(spool.c_str(), &st)) != 0)
    err = errno;
  else if (st.st_size != off_t(spooled))
    err = EIO;  // an open or append that failed left the samples short or misplaced
  if (err == 0 && fd >= 0 && payload >= 0 && spooled == int64_t(head.size()) + payload) {
    const char* at = head.data();
    size_t left = head.size();
    off_t offset = 0;
    while (left > 0) {
      const ssize_t n = ::pwrite(fd, at, left, offset);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        err = n < 0 ? errno : EIO;
        break;
      }
      at += n;
      left -= size_t(n);
      offset += n;
    }
    if (err == 0 && std::rename(spool.c_str(), path.c_str()) != 0) err = errno;
  } else if (err == 0) {
    err = join_spooled_segment(head, spool, path);
  }
  if (err != 0) ::unlink(spool.c_str());
  return err;
}

int join_spooled_segment(const std::string& head, const std::string& spool,
                         const std::string& path) {
  int in = ::open(spool.c_str(), O_RDWR | O_CLOEXEC);
  if (in < 0) return errno;
  const std::string temp = path + ".tmp";
  int err = copy_spool(head, in, temp);
  if (err == 0 && std::rename(temp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) ::unlink(temp.c_str());
  // The next segment's bytes start a fresh spool.
  if (::ftruncate(in, 0) != 0 && err == 0) err = errno;
  ::close(in);
  return err;
}
