#include "rtsp/rtsp_manager.h"

#include <new>
#include <utility>

#include "net/ssl_socket.h"
#include "net/st_thread.h"

#include "rtsp/rtmp_to_rtp.h"
#include "rtsp/rtsp_session.h"
#include "runtime/auto_lock.h"
#include "runtime/diag.h"
#include "runtime/output_budget.h"
#include "runtime/rtmp_config.h"

RTSPManager rtspManager;

RTSPManager::RTSPManager() : mutex_(st_mutex_new()) {}

RTSPManager::~RTSPManager() {
  // At exit: hubs still registered belong to sessions that were never closed; their coroutines
  // are gone with the process.
  if (mutex_) st_mutex_destroy(mutex_);
}

std::string RTSPManager::start() {
  Brennavoltique::set_rtp_max_size(RTMPConfig::mRtpMaxBuffer);
  if (!RTMPConfig::mRtspEnable) {
    diag("the rtsp server disable");
    return std::string();
  }
  if (RTMPConfig::mRtspIP.empty())
    diag("the rtsp server ip: 0.0.0.0, port is: %d", RTMPConfig::mRtspPort);
  else
    diag("the rtsp server ip: %s, port is: %d", RTMPConfig::mRtspIP.c_str(), RTMPConfig::mRtspPort);
  // Without a key and certificate every connection would fail its handshake: better not at all.
  if (RTMPConfig::mRtspSSL && Brennavoltique::CSSLSocket::hasKeyCert(false) != 0)
    return "the rtsps server must config key & cert.";
  const std::string why = server_.start(RTMPConfig::mRtspIP, RTMPConfig::mRtspPort);
  if (why.empty())
    diag("rtsp listening on %s:%d",
         RTMPConfig::mRtspIP.empty() ? "0.0.0.0" : RTMPConfig::mRtspIP.c_str(),
         RTMPConfig::mRtspPort);
  if (why.empty() && watchdog_ == nullptr) {
    watch_stop_ = false;
    watchdog_ = st_thread_create(watchdog_proc, this, 1, 0);
    if (watchdog_ == nullptr) diag("rtsp-manager watchdog coroutine failed, no time-outs");
  }
  return why;
}

std::string RTSPManager::stop() {
  if (!RTMPConfig::mRtspEnable) {
    diag("the rtsp server disable");
    return std::string();
  }
  diag("the rtsp server stop");
  if (watchdog_ != nullptr) {
    watch_stop_ = true;
    st_thread_t t = watchdog_;
    watchdog_ = nullptr;
    st_thread_interrupt(t);  // it only ever waits in its sleep
    join_coroutine(t);
  }
  return server_.stop();
}

void RTSPManager::stop_accepting() { server_.stop(); }

void RTSPManager::end_publishers() {
  server_.end_connections(true);
  CAutoLock guard(mutex_);
  for (auto& kv : apps_) kv.second->request_bye();
}

size_t RTSPManager::source_count() {
  size_t n = server_.source_count();
  CAutoLock guard(mutex_);
  for (auto& kv : apps_)
    if (kv.second->bye_pending()) ++n;
  return n;
}

void RTSPManager::end_connections() { server_.end_connections(false); }

std::string RTSPManager::busy() {
  std::string out;
  if (server_.live_count() > 0) out = std::to_string(server_.live_count()) + " rtsp connections";
  size_t hubs = 0;
  {
    CAutoLock guard(mutex_);
    hubs = apps_.size();
  }
  if (hubs > 0) out += (out.empty() ? "" : ", ") + std::to_string(hubs) + " rtsp streams";
  return out;
}

void* RTSPManager::watchdog_proc(void* self) {
  static_cast<RTSPManager*>(self)->watchdog();
  return nullptr;
}

void RTSPManager::watchdog() {
  while (!watch_stop_) {
    st_usleep(static_cast<st_utime_t>(kWatchdogMs) * 1000);
    if (watch_stop_) break;
    sessions_.check_timeouts(rtsp_now_ms(),
                             static_cast<uint64_t>(RTMPConfig::mRtspRoleTimeout) * 1000,
                             static_cast<uint64_t>(RTMPConfig::mRtspPublishTimeout) * 1000);
    OutputAccount::sweep();
  }
}

bool RTSPManager::has_pushed(const std::string& url) {
  CAutoLock guard(mutex_);
  auto it = apps_.find(url);
  return it != apps_.end() && it->second->publisher() != nullptr &&
         !it->second->publisher()->is_rtmp();
}

bool RTSPManager::add_publish(const std::string& url, RTSPSession* session) {
  CAutoLock guard(mutex_);
  auto it = apps_.find(url);
  if (it == apps_.end()) {
    std::unique_ptr<RTSPApplication> app(new (std::nothrow) RTSPApplication());
    if (!app || app->inital() != 0) {
      diag("rtsp-manager add publisher(%p, %s) failed(no memory)!", (void*)session, url.c_str());
      return false;
    }
    app->set_url(url);
    it = apps_.emplace(url, std::move(app)).first;
  } else if (it->second->has_publish()) {
    diag("rtsp-manager has exist publisher(%p, %s)!", (void*)session, url.c_str());
    return false;
  }
  it->second->add_publish(session);
  diag("rtsp-manager add publisher(%p, %s)!", (void*)session, url.c_str());
  return true;
}

bool RTSPManager::add_player(const std::string& url, RTSPSession* session) {
  CAutoLock guard(mutex_);
  auto it = apps_.find(url);
  // Checked here, under the same hold of the lock that attaches: a hub is only ever made by its
  // publisher, so a DESCRIBE racing the publisher's departure cannot leave an empty hub behind.
  if (it == apps_.end() || !it->second->has_publish()) return false;
  it->second->add_player(session);
  diag("rtsp-manager add player(%p, %s)!", (void*)session, url.c_str());
  return true;
}

bool RTSPManager::del_publish(const std::string& url, RTSPSession* session) {
  std::unique_ptr<RTSPApplication> dead;
  rtmp_side_exit exit;
  {
    CAutoLock guard(mutex_);
    auto it = apps_.find(url);
    if (it == apps_.end()) {
      diag("rtsp-manager delete publisher(%p, %s) failed!", (void*)session, url.c_str());
      return false;
    }
    it->second->del_publish(session, exit);
    dead = unlink_if_unused(it);
  }
  exit.run();
  end_hub(std::move(dead));
  return true;
}

bool RTSPManager::del_player(const std::string& url, RTSPSession* session) {
  std::unique_ptr<RTSPApplication> dead;
  {
    CAutoLock guard(mutex_);
    auto it = apps_.find(url);
    if (it == apps_.end()) {
      diag("rtsp-manager delete player(%p, %s) failed", (void*)session, url.c_str());
      return false;
    }
    it->second->del_player(session);
    diag("rtsp-manager delete player(%p, %s)!", (void*)session, url.c_str());
    dead = unlink_if_unused(it);
  }
  end_hub(std::move(dead));
  return true;
}

std::unique_ptr<RTSPApplication> RTSPManager::unlink_if_unused(app_map::iterator it) {
  if (!it->second->can_recycle()) return nullptr;
  diag("rtsp-manager delete application(%p, %s)!", (void*)it->second.get(), it->first.c_str());
  std::unique_ptr<RTSPApplication> app = std::move(it->second);
  apps_.erase(it);
  return app;
}

void RTSPManager::end_hub(std::unique_ptr<RTSPApplication> app) {
  if (!app) return;
  app->unInital();
  app.reset();
}

std::string RTSPManager::dump_info() {
  std::string out =
      "------------------------------------ rtsp-manager ------------------------------------\r\n";
  out += "rtsp-server socket count is : " + std::to_string(server_.getSockCount()) + "\r\n";
  return out;
}
