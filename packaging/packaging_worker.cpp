#include "packaging/packaging_worker.h"

#include <algorithm>
#include <cstring>

#include "storage/live_cleanup.h"
#include "runtime/diag.h"
#include "storage/file_jobs.h"
#include "storage/file_utils.h"
#include "storage/gather_spares.h"
#include "packaging/heap_trim.h"
#include "storage/root_walk.h"
#include "config/rtmp_config.h"
#include "runtime/stopwatch.h"

PackagingWorker& PackagingWorker::shared() {
  static PackagingWorker worker;
  return worker;
}

PackagingWorker::PackagingWorker() : packagers_lock_(st_mutex_new()), wake_(st_cond_new()) {}

// The process is ending: no coroutine runs any more, so nothing can be waiting on the lock.
PackagingWorker::~PackagingWorker() {
  st_mutex_destroy(packagers_lock_);
  st_cond_destroy(wake_);
}

std::string PackagingWorker::start() {
  // Every HLS and DASH output writes below this root and the HTTP side serves from it: a root
  // that cannot take files would fail every stream's writes, so it ends the start instead.
  const int err = make_usable_dir(RTMPConfig::mHlsRootPath);
  if (err != 0) {
    std::string root = RTMPConfig::mHlsRootPath;
    if (root.size() > 1 && root.back() == '/') root.pop_back();  // the loader's own "/"
    return "/config/http/hlspath = \"" + root +
           "\" cannot hold the HLS and DASH files: " + std::strerror(err);
  }
  // The packagers' file work goes to the writer thread from here on.
  // Nothing the packagers make, write or remove goes past an operator's link below the root.
  confine_files_to(RTMPConfig::mHlsRootPath);
  FileJobs::shared().start();
  // The segments of an ended stream outlast its lists by about a segment's length, for a player
  // that fetched a list just before it went.
  const int64_t grace_ms = int64_t(std::max<uint32_t>(RTMPConfig::mHlsDuration, 1)) * 1000;
  LiveCleanup::shared().start(int64_t(RTMPConfig::mLiveCleanup) * 1000, RTMPConfig::mHlsRootPath,
                              grace_ms);
  if (!started_) {
    worker_.setSink(Brennavoltique::ITaskSink(this, hlsWriteThread));
    started_ = worker_.start() == 0;
  }
  stop_ = false;
  return std::string();
}

void PackagingWorker::end_cleanup() { LiveCleanup::shared().stop(); }

void PackagingWorker::stop() {
  stop_ = true;
  if (started_) worker_.stop();
  started_ = false;
  // Every segment and playlist handed to the writer reaches the disk before the server exits.
  FileJobs::shared().stop();
}

void PackagingWorker::add_packager(PackagerPass* packager, const char* phase) {
  CAutoLock lock(packagers_lock_);
  // Behind the last packager of its kind, or last when it is the first of its kind.
  auto it = std::find_if(packagers_.rbegin(), packagers_.rend(),
                         [phase](const Registered& r) { return std::strcmp(r.phase, phase) == 0; });
  packagers_.insert(it == packagers_.rend() ? packagers_.end() : it.base(),
                    Registered{packager, phase});
}

void PackagingWorker::del_packager(PackagerPass* packager) {
  CAutoLock lock(packagers_lock_);
  auto it = std::find_if(packagers_.begin(), packagers_.end(),
                         [packager](const Registered& r) { return r.packager == packager; });
  if (it != packagers_.end()) packagers_.erase(it);
}

void PackagingWorker::set_after_phase(const char* name, std::function<bool()> phase) {
  after_name_ = name;
  after_ = std::move(phase);
}

bool PackagingWorker::exec_pass() {
  bool busy = false;
  Brennavoltique::TimeDuration watch;
  // Muxing hundreds of streams in one go would hold every connection up for the whole pass: the
  // worker lets the others run whenever it has worked for kSliceUs.
  st_utime_t slice = st_utime();
  // The pass's file jobs wake the writer once a slice, not once each.
  FileJobs::Batch jobs(FileJobs::shared());
  auto share = [&slice, &jobs] {
    if (st_utime() - slice < kSliceUs) return;
    jobs.flush();
    st_usleep(0);
    slice = st_utime();
  };
  // A kind's packagers that took long are reported by the kind's name, with the time since the
  // last report.
  auto report_slow = [&watch](const char* phase) {
    if (watch.duration() <= kSlowPhaseMs) return;
    diag("http-manager %s io delay time %d ms", phase, watch.duration());
    watch.reset();
  };
  {
    // The registry lock stays held for the whole phase, so no packager comes or goes meanwhile.
    CAutoLock lock(packagers_lock_);
    const char* phase = nullptr;
    for (const Registered& r : packagers_) {
      if (phase != nullptr && std::strcmp(phase, r.phase) != 0) report_slow(phase);
      phase = r.phase;
      if (r.packager->package_pass() > 0) busy = true;
      share();
    }
    if (phase != nullptr) report_slow(phase);
  }
  jobs.flush();
  if (after_ && after_()) busy = true;
  if (after_ && watch.duration() > kSlowPhaseMs)
    diag("http-manager %s delay time %d ms", after_name_, watch.duration());
  return busy;
}

int PackagingWorker::exec_cache(std::function<int()>& running) {
  // The packagers' queues and the file writer's backlog are the heap's bursts: what they freed
  // goes back to the system every 2 s, with the gathering rooms that no pass took meanwhile (the
  // packagers gather on this thread; once the streams end, nothing else would let those go).
  HeapTrim trim(2000 * 1000);
  while (!stop_ && running()) {
    const st_utime_t began = st_utime();
    trim.due(int64_t(began), GatherSpares::review);
    if (!exec_pass()) {
      st_cond_timedwait(wake_, static_cast<st_utime_t>(kIdleSleepMs) * 1000);
      continue;
    }
    const st_utime_t spent = st_utime() - began;
    if (spent < kPassPeriodUs)
      st_cond_timedwait(wake_, kPassPeriodUs - spent);
    else
      st_usleep(0);  // a pass that took the whole period: the others run before the next
  }
  return 0;
}

int hlsWriteThread(long, void* context, std::function<int()>& running) {
  static_cast<PackagingWorker*>(context)->exec_cache(running);
  return 0;
}
