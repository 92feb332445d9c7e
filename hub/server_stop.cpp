// The orderly stop of the whole server, asked for by SIGTERM or SIGINT. It ends everything the way
// its own peers would have: listeners first, so nothing new arrives; then every publisher, through
// the same path as one that disconnects (its hub ends relays and the gateway link and tells each
// viewer the stream ended); then the viewers, once what was queued for them has gone out; then
// the hubs, whose packagers close their open segments and write their final backups as they go.
// A watch coroutine bounds the whole stop (RTMPConfig::mStopTimeout): past it, the part still busy
// is named and the process exits with a failure status.
#include <unistd.h>

#include <utility>
#include <vector>

#include "hub/rtmp_manager.h"
#include "rtmp/rtmp_server.h"
#include "rtmp/rtmp_session.h"
#include "runtime/auto_lock.h"
#include "runtime/diag.h"

namespace {

// Poll step of the waits below.
constexpr int kPollMs = 20;
// A viewer gets this long to take what was queued for it before its connection is ended anyway:
// one that does not read (paused, or stalled) must not hold up the stop.
constexpr int kDrainMs = 2000;
// Exit status of a stop that passed its bound.
constexpr int kStopOverdue = 1;

std::string side_name(const ServerSide& side) { return side.name.empty() ? "unnamed" : side.name; }

}  // namespace

bool RTMPManager::wait_for(const std::function<bool()>& done, int limit_ms) {
  const st_utime_t until = st_utime() + static_cast<st_utime_t>(limit_ms) * 1000;
  while (!done()) {
    if (limit_ms > 0 && st_utime() >= until) return false;
    st_usleep(static_cast<st_utime_t>(kPollMs) * 1000);
  }
  return true;
}

std::string RTMPManager::stop_busy() {
  std::string out = stop_phase_;
  std::string open;
  if (server_->live_count() > 0)
    open = std::to_string(server_->live_count()) + " rtmp connections (" +
           std::to_string(server_->source_count()) + " publishing)";
  for (const ServerSide& side : sides_) {
    if (!side.busy) continue;
    const std::string text = side.busy();
    if (text.empty()) continue;
    if (!open.empty()) open += ", ";
    open += side_name(side) + ": " + text;
  }
  size_t hubs = 0;
  {
    CAutoLock guard(registry_lock_);
    hubs = registry_.size();
  }
  if (hubs > 0) {
    if (!open.empty()) open += ", ";
    open += std::to_string(hubs) + " streams";
  }
  if (!open.empty()) out += "; still open: " + open;
  return out;
}

void* RTMPManager::stop_watch_proc(void* self) {
  RTMPManager* manager = static_cast<RTMPManager*>(self);
  const st_utime_t limit = static_cast<st_utime_t>(RTMPConfig::mStopTimeout) * 1000;
  while (manager->stop_watch_ != nullptr) {
    const st_utime_t now = st_utime();
    if (now >= manager->stop_began_ + limit) {
      diag("the server did not stop within %u ms, still busy: %s", RTMPConfig::mStopTimeout,
           manager->stop_busy().c_str());
      _exit(kStopOverdue);
    }
    // Interrupted when the stop is over: the loop then ends.
    st_usleep(manager->stop_began_ + limit - now);
  }
  return nullptr;
}

void RTMPManager::start_stop_watch() {
  if (RTMPConfig::mStopTimeout == 0) return;
  stop_watch_ = st_thread_create(stop_watch_proc, this, 1, 0);
}

void RTMPManager::end_stop_watch() {
  st_thread_t t = stop_watch_;
  stop_watch_ = nullptr;
  if (t == nullptr) return;
  st_thread_interrupt(t);
  join_coroutine(t);
}

size_t RTMPManager::count_on_sides(std::function<size_t()> ServerSide::*count) const {
  size_t n = 0;
  for (const ServerSide& side : sides_)
    if (side.*count) n += (side.*count)();
  return n;
}

void RTMPManager::orderly_stop(int sig) {
  stop_began_ = st_utime();
  diag("signal %d received, the server is stopping (bound %u ms)", sig, RTMPConfig::mStopTimeout);
  start_stop_watch();

  stop_phase_ = "closing the listeners";
  server_->stop();
  for (const ServerSide& side : sides_)
    if (side.stop_accepting) side.stop_accepting();

  // Ending a publisher wakes its viewers with the end of the stream, so they go first. The
  // publishers of every side go before the hubs are finished: what an RTSP push sent last is
  // still being converted for its stream's other viewers.
  stop_phase_ = "ending the publishers";
  server_->end_connections(true);
  for (const ServerSide& side : sides_)
    if (side.end_publishers) side.end_publishers();
  wait_for([this] { return server_->source_count() + count_on_sides(&ServerSide::sources) == 0; },
           0);
  end_remaining_publishers();

  // What a leaving publisher queued for its viewers (the last frames, the end of stream) goes out
  // before their connections are ended, and behind it the end of an answer that has one (an
  // HTTP-FLV body's last chunk), so a client can tell an orderly end from a cut.
  stop_phase_ = "sending the viewers what is queued for them";
  for (const ServerSide& side : sides_)
    if (side.end_answers) side.end_answers();
  auto unsent = [this] { return server_->unsent_count() + count_on_sides(&ServerSide::unsent); };
  if (!wait_for([&unsent] { return unsent() == 0; }, kDrainMs))
    note_loss(std::to_string(unsent()) +
              " viewers were cut before what was queued for them went out");
  stop_phase_ = "ending the connections";
  server_->end_connections(false);
  for (const ServerSide& side : sides_)
    if (side.end_connections) side.end_connections();
  wait_for([this] { return server_->live_count() + count_on_sides(&ServerSide::open) == 0; }, 0);

  stop_phase_ = "finishing the streams";
  drop_unused_hubs();
  size_t left = 0;
  {
    CAutoLock guard(registry_lock_);
    left = registry_.size();
  }
  if (left > 0) note_loss(std::to_string(left) + " streams were still in use");
  for (const ServerSide& side : sides_) {
    const std::string open = side.busy ? side.busy() : std::string();
    if (!open.empty()) note_loss(side_name(side) + ": " + open);
  }

  stop_phase_ = "stopping the timer";
  timer_running_ = false;
  if (timer_ != nullptr) {
    st_thread_interrupt(timer_);
    join_coroutine(timer_);
    timer_ = nullptr;
  }
}

void RTMPManager::note_loss(const std::string& what) {
  diag("the stop could not keep everything: %s", what.c_str());
  if (!stop_losses_.empty()) stop_losses_ += "; ";
  stop_losses_ += what;
}

void RTMPManager::end_remaining_publishers() {
  std::vector<std::pair<std::string, HubPublisher*>> left;
  {
    CAutoLock guard(registry_lock_);
    for (auto& kv : registry_) {
      HubPublisher* publisher = kv.second->get_publisher();
      if (publisher != nullptr) left.emplace_back(kv.first, publisher);
    }
  }
  // The owner of such a publisher undoes its registration later as well; the registry then finds
  // it attached nowhere and only says so.
  for (auto& entry : left) delete_publisher(entry.first, entry.second);
}

void RTMPManager::drop_unused_hubs() {
  std::vector<std::unique_ptr<RTMPApplication>> doomed;
  {
    CAutoLock guard(registry_lock_);
    // No publisher comes back to a server that stops: the lists end now.
    holds_.clear();
    for (auto& kv : registry_) kv.second->end_hold();
    for (auto it = registry_.begin(); it != registry_.end();) {
      auto next = std::next(it);
      std::unique_ptr<RTMPApplication> hub = drop_if_unused(it);
      if (hub) doomed.push_back(std::move(hub));
      it = next;
    }
  }
  // Destroyed without the registry lock: their packagers write files and join nothing that
  // could need it, but a hub's end may suspend.
  doomed.clear();
}
