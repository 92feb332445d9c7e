/*
 * Runs the RTSP side's lifecycle and membership through the global `rtspManager`. start() opens
 * the listener and a watchdog coroutine that wakes every kWatchdogMs to time out idle sessions and
 * sweep output accounts; stop() ends the watchdog and then the listener. Publishers and players
 * are joined to a stream's RTSP attachment inside the registry's with_output, so the attachment
 * they find cannot be removed while they join. make_rtsp_attachment builds that attachment when
 * the registry creates the stream's RTSP output.
 */
#include "rtsp/rtsp_manager.h"

#include <new>
#include <utility>

#include "net/ssl_socket.h"
#include "net/st_thread.h"

#include "hub/rtmp_manager.h"
#include "hub_ports/stream_stats.h"
#include "rtsp/rtmp_to_rtp.h"
#include "rtsp/rtsp_urls.h"
#include "rtsp/rtsp_session.h"
#include "runtime/auto_lock.h"
#include "runtime/diag.h"
#include "pacing/output_budget.h"
#include "config/rtmp_config.h"
#include "stream_model/stream_identity.h"
#include "stream_model/vhost_settings.h"

RTSPManager rtspManager;

RTSPManager::RTSPManager() = default;

RTSPManager::~RTSPManager() = default;

std::string RTSPManager::start() {
  // Applied before the enable check, so the RTP size limit is set even when RTSP is disabled.
  Brennavoltique::set_rtp_max_size(RTMPConfig::mRtpMaxBuffer);
  if (!RTMPConfig::mRtspEnable) {
    diag("the rtsp server disable");
    return std::string();
  }
  if (RTMPConfig::mRtspIP.empty())
    diag("the rtsp server ip: 0.0.0.0, port is: %d", RTMPConfig::mRtspPort);
  else
    diag("the rtsp server ip: %s, port is: %d", RTMPConfig::mRtspIP.c_str(), RTMPConfig::mRtspPort);
  // Without a usable key and certificate every connection would fail its handshake: better not
  // at all.
  if (RTMPConfig::mRtspSSL) {
    const std::string refusal = Brennavoltique::CSSLSocket::server_refusal("rtsps");
    if (!refusal.empty()) return refusal;
  }
  const std::string why = server_.start(RTMPConfig::mRtspIP, RTMPConfig::mRtspPort);
  if (why.empty())
    diag("%s listening on %s:%d", RTMPConfig::mRtspSSL ? "rtsps" : "rtsp",
         RTMPConfig::mRtspIP.empty() ? "0.0.0.0" : RTMPConfig::mRtspIP.c_str(),
         RTMPConfig::mRtspPort);
  // Only after the listener started and only one watchdog at a time; a failed coroutine still
  // leaves start() reporting success, just without time-outs.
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
    // The flag is set before the interrupt so the watchdog's check after its cut-short sleep sees
    // it and leaves; watchdog_ is cleared first so a later start() can make a new one.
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
  // Publishing connections go first; then every attachment is asked for its BYE, which
  // source_count() keeps counting while it is pending.
  server_.end_connections(true);
  each_attachment([](RTSPApplication& app) { app.request_bye(); });
}

size_t RTSPManager::source_count() {
  size_t n = server_.source_count();
  each_attachment([&n](RTSPApplication& app) {
    // An attachment still owing its players a BYE counts as a source, so the shutdown waits for
    // it.
    if (app.bye_pending()) ++n;
  });
  return n;
}

void RTSPManager::end_connections() { server_.end_connections(false); }

std::string RTSPManager::busy() {
  std::string out;
  if (server_.live_count() > 0) out = std::to_string(server_.live_count()) + " rtsp connections";
  size_t streams = 0;
  each_attachment([&streams](RTSPApplication&) { ++streams; });
  if (streams > 0) out += (out.empty() ? "" : ", ") + std::to_string(streams) + " rtsp streams";
  return out;
}

void* RTSPManager::watchdog_proc(void* self) {
  static_cast<RTSPManager*>(self)->watchdog();
  return nullptr;
}

void RTSPManager::watchdog() {
  while (!watch_stop_) {
    // kWatchdogMs is converted to microseconds for st_usleep: 1000 ms sleeps 1,000,000 µs.
    st_usleep(static_cast<st_utime_t>(kWatchdogMs) * 1000);
    // stop() interrupts the sleep, so the flag is checked again before any work.
    if (watch_stop_) break;
    // The configured time-outs are in seconds and are compared in milliseconds: a role time-out of
    // 30 becomes 30000.
    check_session_timeouts(sessions_, rtsp_now_ms(),
                           static_cast<uint64_t>(RTMPConfig::mRtspRoleTimeout) * 1000,
                           static_cast<uint64_t>(RTMPConfig::mRtspPublishTimeout) * 1000);
    OutputAccount::sweep();
  }
}

namespace {

// The lines name the stream by its RTSP URL, as its clients do.
std::string shown(const std::string& key) { return loggable_stream(rtsp_key_of(key)); }

}  // namespace

bool RTSPManager::add_publish(const std::string& key, RTSPSession* session) {
  // The one rule of the stream: a second publisher is refused whatever side it pushes over.
  if (rtmpManager.add_publisher(key, session) == 0) return false;
  const bool attached = rtmpManager.with_output(key, RTMP_TYPE_RTSP, [session](HubOutput& out) {
    RTSPApplication* app = RTSPApplication::of(out);
    if (app == nullptr) return false;
    app->add_publish(&session->member());
    return true;
  });
  // The publisher is taken back out of the registry so the key is not held by a session that never
  // reached an attachment.
  if (!attached) {
    diag("rtsp-manager add publisher(%p, %s) failed(no rtsp attachment)!", (void*)session,
         shown(key).c_str());
    rtmpManager.delete_publisher(key, session);
    return false;
  }
  diag("rtsp-manager add publisher(%p, %s)!", (void*)session, shown(key).c_str());
  return true;
}

bool RTSPManager::add_player(const std::string& key, RTSPSession* session) {
  // Checked under the same hold of the registry lock that attaches: a DESCRIBE racing the
  // publisher's departure cannot keep a stream nobody publishes.
  const bool added = rtmpManager.with_output(key, RTMP_TYPE_RTSP, [session](HubOutput& out) {
    RTSPApplication* app = RTSPApplication::of(out);
    // A stream with no publisher refuses the player, and it is not attached at all.
    if (app == nullptr || !app->has_publish()) return false;
    app->add_player(&session->member());
    return true;
  });
  if (added) diag("rtsp-manager add player(%p, %s)!", (void*)session, shown(key).c_str());
  return added;
}

bool RTSPManager::del_publish(const std::string& key, RTSPSession* session, RTSPApplication* app) {
  // `app` may be null; the attachment is left before the registry entry, so the attachment still
  // exists while the publisher leaves it.
  if (app != nullptr) app->del_publish(&session->member());
  return rtmpManager.delete_publisher(key, session);
}

bool RTSPManager::del_player(const std::string& key, RTSPSession* session) {
  const bool left = rtmpManager.with_output(key, RTMP_TYPE_RTSP, [session](HubOutput& out) {
    RTSPApplication* app = RTSPApplication::of(out);
    if (app == nullptr) return false;
    app->del_player(&session->member());
    return true;
  });
  if (left)
    diag("rtsp-manager delete player(%p, %s)!", (void*)session, shown(key).c_str());
  else
    diag("rtsp-manager delete player(%p, %s) failed", (void*)session, shown(key).c_str());
  return left;
}

void RTSPManager::each_attachment(const std::function<void(RTSPApplication&)>& use) {
  rtmpManager.each_output(RTMP_TYPE_RTSP, [&use](HubOutput& out) {
    if (RTSPApplication* app = RTSPApplication::of(out)) use(*app);
  });
}

std::unique_ptr<HubOutput> make_rtsp_attachment(const OutputJoin& join) {
  // Named by the stream's identity, the key RTSP players find it by whatever host they name. The
  // description names no host: each player reaches us at its own address.
  StreamIdentity id;
  // A URL that yields no identity, or whose RTSP form is not printable, gets no RTSP output.
  if (stream_identity_of_url(join.url, id) != IdentityError::None ||
      !printable_url(id.url("rtsp"))) {
    diag("rtsp-rtmp bad rtmp url, no rtsp output");
    return nullptr;
  }
  std::unique_ptr<RTSPApplication> app(new (std::nothrow) RTSPApplication());
  // Both an allocation failure and a nonzero inital() are reported as no memory, and the
  // half-built attachment is freed by the unique_ptr.
  if (!app || app->inital() != 0) {
    diag("rtsp-manager no rtsp attachment for %s (no memory)", loggable_stream(join.url).c_str());
    return nullptr;
  }
  app->set_url(id.url("rtsp"));
  app->init_common("0.0.0.0");
  app->feed_from_rtmp();
  // Ownership passes to the registry as a plain HubOutput.
  return std::unique_ptr<HubOutput>(app.release());
}

std::string RTSPManager::dump_info() {
  std::string out =
      "------------------------------------ rtsp-manager ------------------------------------\r\n";
  out += "rtsp-server socket count is : " + std::to_string(server_.getSockCount()) + "\r\n";
  return out;
}
