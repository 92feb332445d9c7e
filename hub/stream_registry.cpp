// The registry of live streams (stream URL -> hub), the RTP port pool and the gateway-link table of
// RTMPManager. Registry operations hold the registry lock while they look up, attach, detach and
// unlink; ending a leaving publisher's relays and destroying an unlinked hub (both join
// coroutines) happen after it is released.
#include <string>
#include <vector>

#include "hub/rtmp_manager.h"
#include "hub/consumer_rules.h"
#include "rtmp/rtmp_server.h"
#include "rtmp/rtmp_session.h"
#include "hub_ports/shared_buffer.h"
#include "runtime/auto_lock.h"
#include "runtime/diag.h"
#include "runtime/stopwatch.h"

namespace {

// Stream URLs are built without the client's "?" parameters, but a key may still carry one from
// another side: never print it.
std::string shown(const std::string& url) { return loggable_stream(url); }

}  // namespace

// True only when a hub exists for the URL and reports a publisher. No hub is created here, unlike
// in add_publisher and add_player.
bool RTMPManager::has_publisher(const std::string& url) {
  CAutoLock guard(registry_lock_);
  auto it = registry_.find(url);
  return it != registry_.end() && it->second->has_publiser();
}

// Attaches under one hold of the registry lock, creating the hub when none exists. Returns 1, or 0
// when another session already publishes; the same session attaching again passes the check.
int RTMPManager::add_publisher(const std::string& url, HubPublisher* session) {
  CAutoLock guard(registry_lock_);
  RTMPApplication* app = hub_for(url);
  // The caller tested has_publisher before its authorisation wait; another connection may have
  // taken the stream meanwhile. Checked again here, under the same hold of the lock that
  // attaches, so a stream never gets two publishers.
  HubPublisher* current = app->get_publisher();
  if (current != nullptr && current != session) {
    diag("rtmp-manager add publisher(%p, %s) failed(exist)!", (void*)session, shown(url).c_str());
    return 0;
  }
  app->set_url(url);
  app->add_publisher(session);
  diag("rtmp-manager add publisher(%p, %s)!", (void*)session, shown(url).c_str());
  return 1;
}

int RTMPManager::add_player(const std::string& url, RTMPSession* session) {
  CAutoLock guard(registry_lock_);
  // The hub is created when missing, so a player can attach before any publisher; add_flv fails
  // instead.
  RTMPApplication* app = hub_for(url);
  app->add_viewer(session, viewer_kinds::kRtmpPlayer);
  diag("rtmp-manager add player(%p, %s)!", (void*)session, shown(url).c_str());
  return 1;
}

int RTMPManager::add_flv(const std::string& url, HubViewer* session) {
  CAutoLock guard(registry_lock_);
  auto it = find_hub(url, "rtmp-manager add flv(%p, %s) failed!", session);
  if (it == registry_.end()) return 0;
  // An existing hub is not enough: it must also report offers_rtmp, otherwise the FLV viewer is
  // refused with 0.
  if (!it->second->offers_rtmp()) {
    diag("rtmp-manager add flv(%p, %s) failed(not offered)!", (void*)session, shown(url).c_str());
    return 0;
  }
  it->second->add_viewer(session, viewer_kinds::kFlv);
  diag("rtmp-manager add flv(%p, %s)!", (void*)session, shown(url).c_str());
  return 1;
}

// Works in two holds of the lock. The first detaches the publisher and, when a teardown is due and
// the hub has a hold deadline, queues (deadline, url) for end_due_holds. The teardown then runs
// between the two holds, unlocked.
bool RTMPManager::delete_publisher(const std::string& url, HubPublisher* session) {
  RTMPApplication* app = nullptr;
  RTMPApplication::Teardown teardown;
  {
    CAutoLock guard(registry_lock_);
    auto it = find_hub(url, "rtmp-manager delete publisher(%p, %s) failed!", session);
    if (it == registry_.end()) return false;
    app = it->second.get();
    teardown = app->detach_publisher(session);
    if (teardown.active && app->held_until() != 0) holds_.emplace_back(app->held_until(), url);
    // A hub with a pending teardown is never unused: it stays linked (and alive) until the
    // teardown below has finished.
  }
  // Without an active teardown there is nothing to finish, and the hub is not checked for removal
  // here.
  if (!teardown.active) return true;
  app->finish_teardown(teardown);
  // Declared outside the second locked block, so an unlinked hub is destroyed after the guard has
  // released the lock.
  std::unique_ptr<RTMPApplication> doomed;
  {
    CAutoLock guard(registry_lock_);
    // The hub is looked up again by URL and matched by pointer, so the entry is dropped only if it
    // still holds the same hub.
    doomed = drop_if_unused(url, app);
  }
  return true;
}

bool RTMPManager::delete_player(const std::string& url, RTMPSession* session) {
  return delete_viewer(url, session, session, "rtmp-manager delete player(%p, %s) failed",
                       "rtmp-manager delete player(%p, %s)!");
}

bool RTMPManager::delete_flv(const std::string& url, HubViewer* session) {
  return delete_viewer(url, session, session, "rtmp-manager delete flv(%p, %s) failed!",
                       "rtmp-manager delete flv(%p, %s)!");
}

// Shared body of delete_player and delete_flv. `shown_as` is the pointer printed by the `missing`
// and `done` formats, and the hub is unlinked when the viewer was its last use.
bool RTMPManager::delete_viewer(const std::string& url, HubViewer* viewer, const void* shown_as,
                                const char* missing, const char* done) {
  // Outlives the guard below, so an unlinked hub is destroyed with the lock released.
  std::unique_ptr<RTMPApplication> doomed;
  {
    CAutoLock guard(registry_lock_);
    auto it = find_hub(url, missing, shown_as);
    if (it == registry_.end()) return false;
    it->second->delete_viewer(viewer);
    diag(done, shown_as, shown(url).c_str());
    doomed = drop_if_unused(it);
  }
  return true;
}

bool RTMPManager::with_output(const std::string& url, int stats_kind,
                              const std::function<bool(HubOutput&)>& use) {
  // Declared before the guard: locals are destroyed in reverse order, so the lock is released
  // before an unlinked hub is destroyed.
  std::unique_ptr<RTMPApplication> doomed;
  CAutoLock guard(registry_lock_);
  auto it = registry_.find(url);
  if (it == registry_.end()) return false;
  HubOutput* out = it->second->output_of(stats_kind);
  if (out == nullptr) return false;
  // The callback runs with the registry lock held, and the hub may be unlinked right after it, as
  // can_recycle decides.
  const bool done = use(*out);
  doomed = drop_if_unused(it);
  return done;
}

void RTMPManager::each_output(int stats_kind, const std::function<void(HubOutput&)>& use) {
  CAutoLock guard(registry_lock_);
  // Hubs without an output of that kind are skipped, and each callback runs under the registry
  // lock.
  for (auto& kv : registry_)
    if (HubOutput* out = kv.second->output_of(stats_kind)) use(*out);
}

// The caller holds the registry lock. Finds the URL's hub or creates one, calls inital on it and
// links it; the returned pointer stays owned by the registry.
RTMPApplication* RTMPManager::hub_for(const std::string& url) {
  auto it = registry_.find(url);
  if (it != registry_.end()) return it->second.get();
  std::unique_ptr<RTMPApplication> app(new RTMPApplication());
  app->inital();
  return registry_.emplace(url, std::move(app)).first->second.get();
}

RTMPManager::hub_map::iterator RTMPManager::find_hub(const std::string& url, const char* missing,
                                                     const void* who) {
  auto it = registry_.find(url);
  // `missing` is a format that takes the pointer and the loggable URL. The end iterator is
  // returned for the caller to test.
  if (it == registry_.end()) diag(missing, who, shown(url).c_str());
  return it;
}

// The caller holds the registry lock. When the hub can be recycled, its ownership is moved out and
// the entry erased, so the caller decides when it is destroyed. Otherwise it returns null and
// leaves the entry in place.
std::unique_ptr<RTMPApplication> RTMPManager::drop_if_unused(hub_map::iterator it) {
  if (!it->second->can_recycle()) return nullptr;
  diag("rtmp-manager delete application(%p, %s)!", (void*)it->second.get(),
       shown(it->first).c_str());
  std::unique_ptr<RTMPApplication> out = std::move(it->second);
  registry_.erase(it);
  return out;
}

std::unique_ptr<RTMPApplication> RTMPManager::drop_if_unused(const std::string& url,
                                                             RTMPApplication* app) {
  auto it = registry_.find(url);
  // A missing URL, or a different hub under it, yields null.
  if (it == registry_.end() || it->second.get() != app) return nullptr;
  return drop_if_unused(it);
}

bool RTMPManager::has_application(const std::string& url) {
  CAutoLock guard(registry_lock_);
  return registry_.find(url) != registry_.end();
}

// Returns copies of the stream URLs, so the caller can use them after the lock is released.
std::deque<std::string> RTMPManager::get_all_application() {
  std::deque<std::string> out;
  CAutoLock guard(registry_lock_);
  for (const auto& kv : registry_) out.push_back(kv.first);
  return out;
}

std::deque<rtmp_node> RTMPManager::get_all_session(const std::string& url) {
  CAutoLock guard(registry_lock_);
  auto it = registry_.find(url);
  if (it == registry_.end()) return {};
  return it->second->get_all_session();
}

std::deque<std::string> RTMPManager::get_player_count(const std::string& url) {
  CAutoLock guard(registry_lock_);
  auto it = registry_.find(url);
  if (it == registry_.end()) return {};
  return it->second->get_player_count();
}

void RTMPManager::heartbeat() {
  CAutoLock guard(registry_lock_);
  for (auto& kv : registry_) kv.second->heartbeat();
}

void RTMPManager::end_due_holds() {
  std::vector<std::unique_ptr<RTMPApplication>> doomed;
  {
    CAutoLock guard(registry_lock_);
    // holds_ is read from the front, and the loop stops at the first entry whose deadline has not
    // passed yet.
    const int64_t now = Brennavoltique::monotonic_ms();
    while (!holds_.empty() && holds_.front().first <= now) {
      auto it = registry_.find(holds_.front().second);
      holds_.pop_front();
      // A stream removed since its hold was queued is skipped. A hub still in use is kept, and its
      // entry is popped either way.
      if (it == registry_.end()) continue;
      std::unique_ptr<RTMPApplication> hub = drop_if_unused(it);
      if (hub) doomed.push_back(std::move(hub));
    }
  }
  // Destroyed without the registry lock, as every unlinked hub: its packagers end their lists.
  doomed.clear();
}

void RTMPManager::flush_quiet_logs() {
  CAutoLock guard(registry_lock_);
  for (auto& kv : registry_) kv.second->flush_quiet_logs();
}

std::string RTMPManager::dump_info() {
  std::string out =
      "------------------------------------ rtmp-manager ------------------------------------\r\n";
  // Reports 0 sockets when there is no server.
  out += "rtmp server socket count is : " + std::to_string(server_ ? server_->getSockCount() : 0) +
         "\r\n";
  out += "the share buffer count: " + std::to_string(SharedBuffer::bufcount) +
         ", max buffer len: " + std::to_string(PayloadBuffer::bufmax) + "\r\n";
  return out;
}

// ---- RTP port pool

uint16_t RTMPManager::get_port(uint32_t client) {
  // The pool has no lock of its own, so port_lock_ serialises every call. The range and the
  // per-client cap are read from the settings at each call.
  CAutoLock guard(port_lock_);
  return ports_.get(RTMPConfig::mRtpMinPort, RTMPConfig::mRtpMaxPort, client,
                    RTMPConfig::mRtspClientPorts);
}

void RTMPManager::put_port(uint16_t port) {
  CAutoLock guard(port_lock_);
  ports_.put(port);
}

bool RTMPManager::port_handed_out(uint16_t port) {
  CAutoLock guard(port_lock_);
  return ports_.handed_out(port);
}

// ---- gateway-link table

int RTMPManager::add_webrtc(const std::string& url, const RTMP_webrtc& host) {
  CAutoLock guard(webrtc_lock_);
  // A URL already in the table gets its entry replaced.
  webrtc_[url] = host;
  diag("rtmp-manager add webrtc(%s).", shown(url).c_str());
  return 1;
}

bool RTMPManager::get_webrtc(const std::string& url, RTMP_webrtc& host) {
  CAutoLock guard(webrtc_lock_);
  auto it = webrtc_.find(url);
  if (it == webrtc_.end()) return false;
  // `host` is written only on a hit; on a miss it keeps what the caller passed.
  host = it->second;
  return true;
}

int RTMPManager::del_webrtc(const std::string& url) {
  CAutoLock guard(webrtc_lock_);
  // Erasing a URL that is not in the table does nothing, yet the call still logs and returns 1.
  webrtc_.erase(url);
  diag("rtmp-manager delete webrtc(%s).", shown(url).c_str());
  return 1;
}
