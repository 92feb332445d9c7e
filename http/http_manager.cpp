#include "http/http_manager.h"

#include <algorithm>
#include <cstring>

#include "http/http_session.h"
#include "http/packager_queue.h"
#include "net/ssl_socket.h"
#include "recordings/live_cleanup.h"
#include "runtime/auto_lock.h"
#include "runtime/diag.h"
#include "runtime/file_jobs.h"
#include "runtime/heap_trim.h"
#include "runtime/file_utils.h"
#include "runtime/gather_spares.h"
#include "runtime/root_walk.h"
#include "runtime/rtmp_config.h"
#include "runtime/stopwatch.h"
#include "runtime/str_utils.h"

HTTPManager httpManager;

namespace {

const char kDisabled[] = "the http server disable\r\n";

}  // namespace

HTTPManager::HTTPManager()
    : packagers_lock_(st_mutex_new()), m3u8_lock_(st_mutex_new()), wake_(st_cond_new()) {}

// The process is ending: no coroutine runs any more, so nothing can be waiting on the locks.
HTTPManager::~HTTPManager() {
  st_mutex_destroy(packagers_lock_);
  st_mutex_destroy(m3u8_lock_);
  st_cond_destroy(wake_);
}

std::string HTTPManager::start() {
  if (!RTMPConfig::mHttpEnable) {
    diag("the http server disable");
    return std::string();  // not started at all, which is no failure
  }
  // Every HLS and DASH output writes below this root and the side serves from it: a root that
  // cannot take files would fail every stream's writes, so it ends the start instead.
  const int err = make_usable_dir(RTMPConfig::mHlsRootPath);
  if (err != 0) {
    std::string root = RTMPConfig::mHlsRootPath;
    if (root.size() > 1 && root.back() == '/') root.pop_back();  // the loader's own "/"
    return "/config/http/hlspath = \"" + root +
           "\" cannot hold the HLS and DASH files: " + std::strerror(err);
  }
  if (RTMPConfig::mHttpHome.empty()) RTMPConfig::mHttpHome = get_current_dir();
  if (!dir_exists(RTMPConfig::mHttpHome)) {
    diag("the http server home path invalid(%s).", RTMPConfig::mHttpHome.c_str());
    RTMPConfig::mHttpHome = get_current_dir();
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
  if (!worker_started_) {
    worker_.setSink(Brennavoltique::ITaskSink(this, hlsWriteThread));
    worker_started_ = worker_.start() == 0;
  }
  stop_ = false;

  const char* ip = RTMPConfig::mHttpIP.empty() ? "0.0.0.0" : RTMPConfig::mHttpIP.c_str();
  if (RTMPConfig::mHttpSSL) {
    // Said once, by the start that ends on it.
    const std::string refusal = Brennavoltique::CSSLSocket::server_refusal("https");
    if (!refusal.empty()) return refusal;
    const std::string why = https_.start(RTMPConfig::mHttpIP, RTMPConfig::mHttpsPort);
    if (!why.empty()) {
      diag("the https server start failed.");
      return why;
    }
    diag("the https server ip: %s, port is: %d", ip, RTMPConfig::mHttpsPort);
    diag("https listening on %s:%d", ip, RTMPConfig::mHttpsPort);
  }
  const std::string why = http_.start(RTMPConfig::mHttpIP, RTMPConfig::mHttpPort);
  if (!why.empty()) {
    if (RTMPConfig::mHttpSSL) https_.stop();
    diag("the http server start failed.");
    return why;
  }
  diag("the http server ip: %s, port is: %d", ip, RTMPConfig::mHttpPort);
  diag("http listening on %s:%d", ip, RTMPConfig::mHttpPort);
  return std::string();
}

std::string HTTPManager::stop() {
  stop_ = true;
  if (!RTMPConfig::mHttpEnable) {
    diag("the http server disable");
    return kDisabled;
  }
  LiveCleanup::shared().stop();
  http_.stop();
  https_.stop();
  if (worker_started_) worker_.stop();
  worker_started_ = false;
  // Every segment and playlist handed to the writer reaches the disk before the server exits.
  FileJobs::shared().stop();
  // The locks stay: a packager or session that is still being torn down may take them.
  diag("the http server stop");
  return std::string();
}

void HTTPManager::stop_accepting() {
  // The streams that end from here on keep their files: players may still read the ended lists.
  LiveCleanup::shared().stop();
  http_.stop();
  https_.stop();
}

void HTTPManager::end_answers() {
  http_.end_answers();
  https_.end_answers();
}

void HTTPManager::end_connections() {
  http_.end_connections(false);
  https_.end_connections(false);
}

size_t HTTPManager::unsent_count() const { return http_.unsent_count() + https_.unsent_count(); }

size_t HTTPManager::open_count() const { return http_.live_count() + https_.live_count(); }

std::string HTTPManager::busy() {
  const size_t open = http_.live_count() + https_.live_count();
  return open == 0 ? std::string() : std::to_string(open) + " http connections";
}

// ---- registries ---------------------------------------------------------------------------------

void HTTPManager::add_packager(PackagerPass* packager, const char* phase) {
  CAutoLock lock(packagers_lock_);
  // Behind the last packager of its kind, or last when it is the first of its kind.
  auto it = std::find_if(packagers_.rbegin(), packagers_.rend(),
                         [phase](const Registered& r) { return std::strcmp(r.phase, phase) == 0; });
  packagers_.insert(it == packagers_.rend() ? packagers_.end() : it.base(),
                    Registered{packager, phase});
}

void HTTPManager::del_packager(PackagerPass* packager) {
  CAutoLock lock(packagers_lock_);
  auto it = std::find_if(packagers_.begin(), packagers_.end(),
                         [packager](const Registered& r) { return r.packager == packager; });
  if (it != packagers_.end()) packagers_.erase(it);
}

void HTTPManager::add_m3u8(HTTPSession* session) {
  CAutoLock lock(m3u8_lock_);
  // Queued twice, a session would get its reply twice: the second copy would land in the middle of
  // whatever the connection sends next.
  if (std::find(m3u8_.begin(), m3u8_.end(), session) == m3u8_.end()) m3u8_.push_back(session);
  st_cond_signal(wake_);
}

void HTTPManager::del_m3u8(HTTPSession* session) {
  CAutoLock lock(m3u8_lock_);
  m3u8_.erase(std::remove(m3u8_.begin(), m3u8_.end(), session), m3u8_.end());
}

// ---- the packaging worker -----------------------------------------------------------------------

bool HTTPManager::exec_pass() {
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
  {
    CAutoLock lock(m3u8_lock_);
    for (size_t n = 0; n < kAnswersPerPass && !m3u8_.empty(); ++n) {
      HTTPSession* session = m3u8_.front();
      session->send_m3u8();
      m3u8_.pop_front();
      busy = true;
    }
  }
  if (watch.duration() > kSlowPhaseMs) diag("http-manager m3u8 delay time %d ms", watch.duration());
  return busy;
}

int HTTPManager::exec_cache(std::function<int()>& running) {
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

int hlsWriteThread(long, void*, std::function<int()>& running) {
  httpManager.exec_cache(running);
  return 0;
}

std::string HTTPManager::dump_info() {
  std::string out =
      "------------------------------------ http-manager ------------------------------------\r\n";
  out += "http server socket count is : " + std::to_string(http_.getSockCount());
  out += "\r\n";
  // Frames the HLS and DASH packagers refused because their worker fell behind, and the file
  // writer's backlog: both stay 0 and small while the disk keeps up.
  out += "packager frames dropped : " + std::to_string(PackagerDrops::total()) + "\r\n";
  const FileJobs& files = FileJobs::shared();
  out += "file writer : " + std::to_string(files.queued_jobs()) + " jobs queued (" +
         std::to_string(files.queued_bytes()) + " bytes), " + std::to_string(files.done_jobs()) +
         " done, " + std::to_string(files.failed_jobs()) + " failed, longest " +
         std::to_string(files.longest_job_us() / 1000) + " ms\r\n";
  return out;
}
