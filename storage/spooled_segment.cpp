/*
 * Finishes a segment whose samples were spooled to a file before its head was known.
 * seal_spooled_segment first checks the spool's size against the bytes handed to it. When a
 * descriptor is open and the spool holds exactly head plus payload, it writes the head into the
 * room at offset 0 and renames the spool into place. Otherwise join_spooled_segment copies the
 * head and the spool's last payload bytes into path + ".tmp" and renames that. A spool that made
 * no segment is unlinked.
 */
#include "storage/spooled_segment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

// Writes all of [data, data + length) to fd; 0 or errno.
int write_all(int fd, const char* data, size_t length) {
  // A short write advances the pointer and tries again, and EINTR retries; only a real error ends
  // the loop early.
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

int copy_spool(const std::string& head, int64_t payload, int in, const std::string& temp) {
  struct stat st;
  if (payload < 0 || ::fstat(in, &st) != 0) return payload < 0 ? EINVAL : errno;
  if (st.st_size < payload) return EIO;
  int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return errno;
  int err = write_all(out, head.data(), head.size());
  // Only the spool's tail is taken: a 1000-byte spool with payload 900 is read from offset 100 on.
  off_t at = st.st_size - payload;
  int64_t left = payload;
  char block[65536];
  while (err == 0 && left > 0) {
    ssize_t n = ::pread(in, block, left < int64_t(sizeof block) ? size_t(left) : sizeof block, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A read of zero bytes before payload is done means the spool shrank meanwhile, reported as
      // EIO.
      err = n < 0 ? errno : EIO;
      break;
    }
    err = write_all(out, block, size_t(n));
    at += n;
    left -= n;
  }
  // A close error is reported only when nothing failed before it.
  if (::close(out) != 0 && err == 0) err = errno;
  return err;
}

}  // namespace

int seal_spooled_segment(int fd, const std::string& head, int64_t payload, const std::string& spool,
                         const std::string& path, int64_t spooled) {
  struct stat st;
  int err = 0;
  if ((fd >= 0 ? ::fstat(fd, &st) : ::stat(spool.c_str(), &st)) != 0)
    err = errno;
  else if (st.st_size != off_t(spooled))
    err = EIO;  // an open or append that failed left the samples short or misplaced
  // The room must match the head exactly: with a head of 800 and a payload of 5000, spooled must
  // be 5800.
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
    err = join_spooled_segment(head, payload, spool, path);
  }
  if (err != 0) ::unlink(spool.c_str());
  return err;
}

int join_spooled_segment(const std::string& head, int64_t payload, const std::string& spool,
                         const std::string& path) {
  int in = ::open(spool.c_str(), O_RDWR | O_CLOEXEC);
  if (in < 0) return errno;
  // The temporary name sits beside path, so the rename stays within one directory.
  const std::string temp = path + ".tmp";
  int err = copy_spool(head, payload, in, temp);
  if (err == 0 && std::rename(temp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) ::unlink(temp.c_str());
  // The next segment's bytes start a fresh spool.
  if (::ftruncate(in, 0) != 0 && err == 0) err = errno;
  ::close(in);
  return err;
}
