#include "http/http_manager.h"

#include <algorithm>
#include <cstring>

#include "http/http_session.h"
#include "net/ssl_socket.h"
#include "packaging/packager_queue.h"
#include "packaging/packaging_worker.h"
#include "runtime/auto_lock.h"
#include "runtime/diag.h"
#include "storage/file_jobs.h"
#include "storage/file_utils.h"
#include "config/rtmp_config.h"
#include "runtime/str_utils.h"

HTTPManager httpManager;

namespace {

const char kDisabled[] = "the http server disable\r\n";

}  // namespace

HTTPManager::HTTPManager() : m3u8_lock_(st_mutex_new()) {
  // The replies read the lists the pass has just made.
  PackagingWorker::shared().set_after_phase("m3u8", [this] { return answer_queued(); });
}

// The process is ending: no coroutine runs any more, so nothing can be waiting on the lock.
HTTPManager::~HTTPManager() { st_mutex_destroy(m3u8_lock_); }

std::string HTTPManager::start() {
  if (!RTMPConfig::mHttpEnable) {
    diag("the http server disable");
    return std::string();  // not started at all, which is no failure
  }
  const std::string packaging = PackagingWorker::shared().start();
  if (!packaging.empty()) return packaging;
  if (RTMPConfig::mHttpHome.empty()) RTMPConfig::mHttpHome = get_current_dir();
  if (!dir_exists(RTMPConfig::mHttpHome)) {
    diag("the http server home path invalid(%s).", RTMPConfig::mHttpHome.c_str());
    RTMPConfig::mHttpHome = get_current_dir();
  }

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
  if (!RTMPConfig::mHttpEnable) {
    diag("the http server disable");
    return kDisabled;
  }
  PackagingWorker::shared().end_cleanup();
  http_.stop();
  https_.stop();
  PackagingWorker::shared().stop();
  // The locks stay: a packager or session that is still being torn down may take them.
  diag("the http server stop");
  return std::string();
}

void HTTPManager::stop_accepting() {
  // The streams that end from here on keep their files: players may still read the ended lists.
  PackagingWorker::shared().end_cleanup();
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

void HTTPManager::add_m3u8(HTTPSession* session) {
  CAutoLock lock(m3u8_lock_);
  // Queued twice, a session would get its reply twice: the second copy would land in the middle of
  // whatever the connection sends next.
  if (std::find(m3u8_.begin(), m3u8_.end(), session) == m3u8_.end()) m3u8_.push_back(session);
  // A client waits for no more than the worker's pass.
  PackagingWorker::shared().wake();
}

void HTTPManager::del_m3u8(HTTPSession* session) {
  CAutoLock lock(m3u8_lock_);
  m3u8_.erase(std::remove(m3u8_.begin(), m3u8_.end(), session), m3u8_.end());
}

bool HTTPManager::answer_queued() {
  bool any = false;
  CAutoLock lock(m3u8_lock_);
  for (size_t n = 0; n < kAnswersPerPass && !m3u8_.empty(); ++n) {
    HTTPSession* session = m3u8_.front();
    session->send_m3u8();
    m3u8_.pop_front();
    any = true;
  }
  return any;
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
