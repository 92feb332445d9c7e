#include "storage/file_jobs.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>

#include "runtime/diag.h"
#include "storage/file_utils.h"
#include "storage/held_dirs.h"

namespace {

// Failures in a row are reported on the first and then on every this many.
constexpr uint64_t kReportEvery = 1000;

const char* op_name(int op) {
  static const char* const kNames[] = {"make directory", "create",   "create",  "append to",
                                       "close",          "seal",     "replace", "remove",
                                       "work on",        "let go of"};
  return op >= 0 && op < int(sizeof kNames / sizeof kNames[0]) ? kNames[op] : "?";
}

int write_all(int fd, const std::string& data) {
  size_t at = 0;
  while (at < data.size()) {
    const ssize_t n = ::write(fd, data.data() + at, data.size() - at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    at += size_t(n);
  }
  return 0;
}

int write_file(const std::string& path, const std::string& data, int flags) {
  int fd = -1;
  if (const int err = open_for_writing(path, flags, fd)) return err;
  int err = write_all(fd, data);
  if (::close(fd) != 0 && err == 0) err = errno;
  return err;
}

}  // namespace

FileJobs& FileJobs::shared() {
  static FileJobs jobs;
  return jobs;
}

FileJobs::~FileJobs() {
  // A process that leaves without stop(): the writer finishes what it holds, nothing more runs.
  if (writer_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    writer_.join();
  }
  for (auto& [path, file] : files_)
    if (file.fd >= 0) ::close(file.fd);
  files_.clear();
  held_ = 0;
  // Nothing waits on it any more: the process (or the test's instance) is ending.
  if (changed_) st_cond_destroy(changed_);
}

bool FileJobs::start() {
  if (started_) return true;
  event_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (event_fd_ < 0) {
    diag("file jobs: no eventfd (%s): file work stays on the event thread", std::strerror(errno));
    return false;
  }
  event_ = st_netfd_open(event_fd_);
  if (!event_) {
    ::close(event_fd_);
    event_fd_ = -1;
    return false;
  }
  if (!changed_) changed_ = st_cond_new();
  stopping_ = false;
  try {
    writer_ = std::thread([this] { writer_loop(); });
  } catch (const std::system_error& e) {
    diag("file jobs: no writer thread (%s): file work stays on the event thread", e.what());
    st_netfd_close(event_);
    event_ = nullptr;
    event_fd_ = -1;
    return false;
  }
  started_ = true;
  reader_ = st_thread_create(completion_proc, this, 1, 0);
  return true;
}

void FileJobs::stop() {
  if (!started_) return;
  drain();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  writer_.join();
  started_ = false;
  if (reader_) {
    st_thread_interrupt(reader_);
    st_thread_join(reader_, nullptr);
    reader_ = nullptr;
  }
  st_netfd_close(event_);  // closes the eventfd as well
  event_ = nullptr;
  event_fd_ = -1;
}

int FileJobs::make_dirs(std::string path, Done done) {
  return submit(Job{Op::MakeDirs, std::move(path), std::string(), nullptr, std::move(done)});
}

int FileJobs::create(std::string path, Done done) {
  return submit(Job{Op::Create, std::move(path), std::string(), nullptr, std::move(done)});
}

int FileJobs::open(std::string path, Done done, size_t room) {
  Job job{Op::Open, std::move(path), std::string(), nullptr, std::move(done)};
  job.room = room;
  return submit(std::move(job));
}

int FileJobs::append(std::string path, std::string data, Done done) {
  return submit(Job{Op::Append, std::move(path), std::move(data), nullptr, std::move(done)});
}

int FileJobs::close(std::string path, Done done) {
  return submit(Job{Op::Close, std::move(path), std::string(), nullptr, std::move(done)});
}

int FileJobs::seal(std::string path, std::function<int(int fd)> work, Done done) {
  Job job{Op::Seal, std::move(path), std::string(), nullptr, std::move(done)};
  job.sealing = std::move(work);
  return submit(std::move(job));
}

int FileJobs::replace(std::string path, std::string data, Done done) {
  return submit(Job{Op::Replace, std::move(path), std::move(data), nullptr, std::move(done)});
}

int FileJobs::replace(std::string path, std::string data, Done done, std::function<bool()> still) {
  Job job{Op::Replace, std::move(path), std::move(data), nullptr, std::move(done)};
  job.still = std::move(still);
  return submit(std::move(job));
}

int FileJobs::remove(std::string path, Done done) {
  return submit(Job{Op::Remove, std::move(path), std::string(), nullptr, std::move(done)});
}

int FileJobs::release_dir(std::string dir, Done done) {
  return submit(Job{Op::ReleaseDir, std::move(dir), std::string(), nullptr, std::move(done)});
}

int FileJobs::run(std::function<int()> work, Done done) {
  return submit(Job{Op::Run, std::string(), std::string(), std::move(work), std::move(done)});
}

int FileJobs::submit(Job&& job) {
  if (!started_) {
    execute(job);
    finish(job);
    return job.err;
  }
  // Past the bound the handing coroutine waits for room; the rest of the server runs on. A
  // completion that hands over a job runs on the coroutine that makes the room: it goes past the
  // bound instead of waiting for itself.
  while (started_ && queued_jobs_ > 0 && st_thread_self() != reader_ &&
         (queued_jobs_ >= kMaxQueuedJobs || queued_bytes_ + job.data.size() > kMaxQueuedBytes)) {
    wake_owed();  // the room comes from the writer: a held-back wake would wait for itself
    st_cond_timedwait(changed_, 100 * 1000);
  }
  if (!started_) {
    execute(job);
    finish(job);
    return job.err;
  }
  queued_bytes_ += job.data.size();
  ++queued_jobs_;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(job));
  }
  if (batching_ != nullptr && batching_ == st_thread_self()) {
    wake_owed_ = true;
    return 0;
  }
  ++writer_wakes_;
  wake_.notify_one();
  return 0;
}

void FileJobs::wake_owed() {
  if (!wake_owed_) return;
  wake_owed_ = false;
  ++writer_wakes_;
  wake_.notify_one();
}

FileJobs::Batch::Batch(FileJobs& jobs) : jobs_(jobs), owner_(jobs.batching_ == nullptr) {
  if (owner_) jobs_.batching_ = st_thread_self();
}

FileJobs::Batch::~Batch() {
  if (!owner_) return;
  jobs_.batching_ = nullptr;
  jobs_.wake_owed();
}

int FileJobs::let_go(const std::string& path) {
  auto it = files_.find(path);
  if (it == files_.end()) return 0;
  int err = 0;
  if (it->second.fd >= 0) {
    err = ::close(it->second.fd) != 0 ? errno : 0;
    --held_;
  }
  files_.erase(it);
  return err;
}

int FileJobs::whole(const std::string& path) const {
  auto it = files_.find(path);
  if (it == files_.end()) return 0;
  if (it->second.err != 0) return it->second.err;
  // Removed while held (its directory with it, say): the bytes went to no name on disk.
  struct stat st;
  if (it->second.fd >= 0 && ::fstat(it->second.fd, &st) == 0 && st.st_nlink == 0) return ENOENT;
  return 0;
}

void FileJobs::execute(Job& job) {
  const auto t0 = std::chrono::steady_clock::now();
  switch (job.op) {
    case Op::MakeDirs:
      job.err = ::make_dirs(job.path) ? 0 : (errno ? errno : EIO);
      break;
    case Op::Create:
      let_go(job.path);
      job.err = write_file(job.path, std::string(), O_TRUNC);
      job.opens = 1;
      break;
    case Op::Open: {
      // A file opened again starts over, like a create.
      let_go(job.path);
      job.opens = 1;
      OpenFile& file = files_[job.path];
      // Not O_APPEND: the head is written into the room at the start (pwrite on an appending
      // descriptor would append it). The appends follow one another from the room's end.
      int fd = -1;
      job.err = file.err = open_for_writing(job.path, O_TRUNC, fd);
      if (job.err != 0) break;
      // The room is a hole: nothing is written until the head comes.
      if (job.room > 0 &&
          (::ftruncate(fd, off_t(job.room)) != 0 || ::lseek(fd, off_t(job.room), SEEK_SET) < 0))
        job.err = file.err = errno;
      if (job.err == 0 && held_ < kMaxHeldFiles) {
        file.fd = fd;
        ++held_;
      } else if (::close(fd) != 0 && job.err == 0) {
        job.err = file.err = errno;
      }
      break;
    }
    case Op::Seal: {
      // A file with a hole, without its start or with no name left is not put in place.
      job.err = whole(job.path);
      if (job.err == 0 && job.sealing) {
        auto it = files_.find(job.path);
        job.err = job.sealing(it == files_.end() ? -1 : it->second.fd);
      }
      const int closed = let_go(job.path);
      if (job.err == 0) job.err = closed;
      break;
    }
    case Op::Append: {
      auto it = files_.find(job.path);
      if (it == files_.end()) {
        job.err = write_file(job.path, job.data, O_APPEND);
        job.opens = 1;
      } else if (it->second.err != 0) {
        job.err = it->second.err;
      } else if (it->second.fd >= 0) {
        job.err = it->second.err = write_all(it->second.fd, job.data);
      } else {
        job.err = it->second.err = write_file(job.path, job.data, O_APPEND);
        job.opens = 1;
      }
      break;
    }
    case Op::Close: {
      job.err = whole(job.path);
      const int closed = let_go(job.path);
      if (job.err == 0) job.err = closed;
      break;
    }
    case Op::Replace:
      if (job.still && !job.still()) {
        job.err = ECANCELED;
        job.declined = true;
        break;
      }
      // Renamed over: a held descriptor would go on writing to the replaced file.
      let_go(job.path);
      job.err = replace_whole_file(job.path, job.data.data(), job.data.size());
      job.opens = 1;
      break;
    case Op::Remove:
      let_go(job.path);
      job.err = delete_file(job.path) ? 0 : (errno ? errno : EIO);
      break;
    case Op::Run:
      job.err = job.work ? job.work() : 0;
      break;
    case Op::ReleaseDir:
      HeldDirs::shared().release(job.path);
      break;
  }
  job.took_us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0)
          .count();
}

void FileJobs::finish(Job& job) {
  ++done_jobs_;
  opened_files_ += uint64_t(job.opens);
  if (job.took_us > longest_us_) longest_us_ = job.took_us;
  if (job.err != 0 && !job.declined) {
    // A failure a completion hears is its owner's to say: a packager says its stream's losses in
    // its own line, once for a run of them, and a second line here for the same loss would only
    // repeat it (every segment of a minute on a full disk). An open's or an append's failure is
    // heard by its file's close. Only a failure nobody hears is said here.
    const bool heard = job.done || job.op == Op::Open || job.op == Op::Append;
    if (!heard) {
      if (unheard_failures_ % kReportEvery == 0)
        diag("file jobs: cannot %s %s: %s (%llu failed so far)", op_name(int(job.op)),
             job.path.empty() ? "a file" : job.path.c_str(), std::strerror(job.err),
             (unsigned long long)failed_jobs_ + 1);
      ++unheard_failures_;
    }
    ++failed_jobs_;
  }
  if (job.done) job.done(job.err);
  // A hand-over's room serves the next gathering that grows to its size.
  GatherSpares::give(std::move(job.data));
}

void FileJobs::writer_loop() {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and nothing left
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    execute(job);
    bool first;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      first = finished_.empty();
      finished_.push_back(std::move(job));
    }
    // Only the first completion since the reader last took the list is signalled: the reader
    // takes the list after reading the signal, so whatever joins it meanwhile goes along, and a
    // busy writer costs one signal per round of the reader, not one per job.
    if (!first) continue;
    const uint64_t one = 1;
    // A full counter cannot happen (the reader takes it down to 0 each time); EAGAIN is harmless.
    ssize_t w = ::write(event_fd_, &one, sizeof one);
    (void)w;
  }
}

void* FileJobs::completion_proc(void* self) {
  static_cast<FileJobs*>(self)->completions();
  return nullptr;
}

void FileJobs::completions() {
  std::deque<Job> batch;
  while (started_) {
    uint64_t count = 0;
    // Interrupted by stop(); otherwise wakes when the writer has finished something.
    if (st_read(event_, &count, sizeof count, ST_UTIME_NO_TIMEOUT) < 0 && errno == EINTR &&
        !started_)
      break;
    finish_batch(batch);
  }
  // Whatever finished last is completed here, so no completion is lost.
  finish_batch(batch);
}

void FileJobs::finish_batch(std::deque<Job>& batch) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    batch.swap(finished_);
  }
  for (Job& job : batch) {
    queued_bytes_ -= job.data.size();
    --queued_jobs_;
    finish(job);
  }
  batch.clear();
  st_cond_broadcast(changed_);
}
