#include "storage/whole_backup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <utility>

#include "storage/recording_index.h"
#include "storage/file_utils.h"

namespace {

// Bytes copied into the box at a time, from the heap: the copy may run on a coroutine's stack
// when no writer thread runs.
constexpr size_t kCopyBlock = 64 * 1024;

int write_fully(int fd, const char* data, size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    data += n;
    length -= size_t(n);
  }
  return 0;
}

// A new file with exactly `bytes`: never one that is there already (the name was picked free,
// so one that is there now is another's). 0 or errno.
int write_new_file(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  int err = write_fully(fd, bytes.data(), bytes.size());
  if (::close(fd) != 0 && err == 0) err = errno;
  return err;
}

}  // namespace

WholeBackup::WholeBackup(std::string dir, time_t now, const char* box_suffix,
                         const char* manifest_suffix,
                         std::initializer_list<const char*> piece_suffixes)
    : dir_(std::move(dir)), now_(now), box_suffix_(box_suffix), manifest_suffix_(manifest_suffix) {
  suffixes_ = {box_suffix_, kRecordingIndexSuffix, manifest_suffix_};
  for (const char* suffix : piece_suffixes) suffixes_.push_back(suffix);
}

WholeBackup::~WholeBackup() {
  if (box_ >= 0) ::close(box_);
  if (made_) return;
  for (const std::string& path : written_) delete_file(path);
}

bool WholeBackup::fail(int err, const std::string& path) {
  if (err_ != 0) return false;  // the first failure is the one said
  err_ = err != 0 ? err : EIO;
  what_ = path.compare(0, dir_.size() + 1, dir_ + "/") == 0 ? path.substr(dir_.size() + 1) : path;
  return false;
}

bool WholeBackup::begin() {
  errno = 0;
  if (!next_backup_name(dir_, now_, suffixes_, name_)) return fail(errno, name_.day_dir);
  named_ = true;
  return true;
}

bool WholeBackup::piece(const char* suffix, const std::string& bytes) {
  if (!named_ || failed()) return false;
  const std::string path = name_.base + suffix;
  const int err = write_new_file(path, bytes);
  // Removed when the backup fails, unless another's was there (EEXIST: not written).
  if (err != EEXIST) written_.push_back(path);
  return err == 0 || fail(err, path);
}

bool WholeBackup::open_box() {
  if (box_ >= 0) return true;
  const std::string path = name_.base + box_suffix_;
  box_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (box_ < 0) return fail(errno, path);
  written_.push_back(path);
  block_.reset(new (std::nothrow) char[kCopyBlock]);
  return block_ != nullptr || fail(ENOMEM, path);
}

WholeBackup::Copy WholeBackup::copy(const std::string& src, const std::string& entry,
                                    uint64_t* size) {
  if (size) *size = 0;
  if (!named_ || failed() || !open_box()) return Copy::Failed;
  const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    if (errno != ENOENT) return fail(errno, src), Copy::Failed;
    ++gone_;  // removed under the server since it was stored
    return Copy::Gone;
  }
  int err = 0;
  uint64_t n = 0;
  for (;;) {
    const ssize_t got = ::read(in, block_.get(), kCopyBlock);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) err = errno;
    if (got <= 0) break;
    err = write_fully(box_, block_.get(), size_t(got));
    if (err != 0) break;
    n += uint64_t(got);
  }
  ::close(in);
  if (err != 0) return fail(err, name_.base + box_suffix_), Copy::Failed;
  if (!append_index_entry(index_, entry, n, offset_))
    return fail(EINVAL, name_.base + kRecordingIndexSuffix), Copy::Failed;
  offset_ += n;
  ++copied_;
  if (size) *size = n;
  return Copy::In;
}

bool WholeBackup::put_in_place(const std::string& manifest) {
  if (!named_ || failed() || !open_box()) return false;
  const std::string box_path = name_.base + box_suffix_;
  const int closed = ::close(box_);
  box_ = -1;
  if (closed != 0) return fail(errno, box_path);
  const std::string index_path = name_.base + kRecordingIndexSuffix;
  const int err = write_new_file(index_path, index_);
  if (err != EEXIST) written_.push_back(index_path);
  if (err != 0) return fail(err, index_path);
  // Last, and whole or not at all: a recording that is listed plays.
  const std::string manifest_path = name_.base + manifest_suffix_;
  if (const int e = replace_whole_file(manifest_path, manifest.data(), manifest.size()))
    return fail(e, manifest_path);
  made_ = true;
  return true;
}
