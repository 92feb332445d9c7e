// Server control: start-up order, the run loop with the 15-second timer, shut-down, the command
// line and the settings load that drops relay targets pointing back at this server.
#include "hub/rtmp_manager.h"

#include <signal.h>

#include <cstdlib>

#include "net/local_address.h"
#include "net/ssl_socket.h"
#include "rtmp/rtmp_server.h"
#include "config/command_line.h"
#include "runtime/diag.h"
#include "hub/fd_limit.h"
#include "stream_model/loss_ledger.h"
#include "hub/stop_signal.h"

RTMPManager rtmpManager;

namespace {
// Period of the server's only timer: every hub's heartbeat (which pings silent publishers).
constexpr int kTimerSeconds = 15;
// How often the logs of streams that went quiet are looked at: well under any batch interval a
// viewer notices, and a walk over the streams costs nothing beside their frames.
constexpr int kQuietFlushMs = 100;
// Descriptors below which a server is of little use whatever its settings: a few publishers with
// their packagers' files, relays, and a room of viewers. The capacity the server is built for
// (kConnectionCapacity) is a design figure; a host that allows less is normal, and the ready line
// says how many connections this one allows.
constexpr uint64_t kMinConnections = 1024;
}  // namespace

RTMPManager::RTMPManager() : server_(new StTcpServer(rtmp_listener_kind())) {
  registry_lock_ = st_mutex_new();
  webrtc_lock_ = st_mutex_new();
  port_lock_ = st_mutex_new();
  // Sessions register their roles here.
  set_rtmp_registry(this);
}

RTMPManager::~RTMPManager() {
  // Hubs still registered at exit are left to the process end: their sessions may still point at
  // them.
  for (auto& kv : registry_) (void)kv.second.release();
  if (rtmp_registry() == this) set_rtmp_registry(nullptr);
  st_mutex_destroy(registry_lock_);
  st_mutex_destroy(webrtc_lock_);
  st_mutex_destroy(port_lock_);
}

int RTMPManager::begin() {
  // A peer that closes while we write to it must cost us that connection, not the process (the
  // stop-signal set-up below ignores it again).
  signal(SIGPIPE, SIG_IGN);
  if (st_set_eventsys(ST_EVENTSYS_ALT) != 0) {
    diag("st_set_eventsys failed");
    return 0;
  }
  diag("event sys %s", st_get_eventsys_name());
  // The settings come first: when they are not usable nothing else is set up (the coroutine
  // library included, which could not be taken down again).
  Brennavoltique::get_all_ip();
  if (!loadConfig()) {
    diag("the server cannot start: the settings are not usable");
    return 0;
  }
  // Before st_init, which sizes its tables from the limit; said only when the limit would really
  // hold the server back.
  fd_limit_ = raise_fd_limit(kMinConnections + sides_.size() + 1);
  if (st_init() != 0) {
    diag("st_init failed");
    return 0;
  }
  stop_signal::install();
  Brennavoltique::CSSLSocket::inital();
  // A listener that cannot start is the end of the start: an operator (or a supervisor) must
  // learn at once that the server does not serve what the settings say, not from a client.
  size_t started = 0;
  std::string why;
  for (; started < sides_.size() && why.empty(); ++started)
    if (sides_[started].start) why = sides_[started].start();
  if (why.empty()) {
    if (RTMPConfig::mRtmpIP.empty())
      diag("the rtmp server ip: 0.0.0.0, port is: %u", (unsigned)RTMPConfig::mRtmpPort);
    else
      diag("the rtmp server ip: %s, port is: %u", RTMPConfig::mRtmpIP.c_str(),
           (unsigned)RTMPConfig::mRtmpPort);
    if (RTMPConfig::mRtmpSSL) why = Brennavoltique::CSSLSocket::server_refusal("rtmps");
    if (why.empty()) why = server_->start(RTMPConfig::mRtmpIP, RTMPConfig::mRtmpPort);
    if (why.empty())
      diag("%s listening on %s:%u", RTMPConfig::mRtmpSSL ? "rtmps" : "rtmp",
           RTMPConfig::mRtmpIP.empty() ? "0.0.0.0" : RTMPConfig::mRtmpIP.c_str(),
           (unsigned)RTMPConfig::mRtmpPort);
  }
  if (why.empty()) return 1;
  diag("the server cannot start: %s", why.c_str());
  // What did start is taken down again, newest first, so nothing is left half running.
  server_->stop();
  while (started > 0) {
    const ServerSide& side = sides_[--started];
    if (side.stop) side.stop();
  }
  Brennavoltique::CSSLSocket::unInital();
  return 0;
}

int RTMPManager::run() {
  timer_running_ = true;
  timer_ = st_thread_create(rtmp_timer_proc, nullptr, 1, 0);
  orderly_stop(stop_signal::wait());
  return 0;
}

int RTMPManager::end() {
  for (const ServerSide& side : sides_) {
    if (!side.stop) continue;
    stop_phase_ =
        "stopping the " + (side.name.empty() ? std::string("unnamed") : side.name) + " side";
    side.stop();
  }
  stop_phase_ = "stopping the rtmp listener";
  server_->stop();
  Brennavoltique::CSSLSocket::unInital();
  diag("the rtmp server stop");
  if (stop_began_ != 0) {
    end_stop_watch();
    const int ms = static_cast<int>((st_utime() - stop_began_) / 1000);
    // Media a packager or a backup could not keep (a full disk, a removed directory) is as much a
    // loss as a cut viewer: the closing line never calls such a run clean.
    const std::string media = loss_ledger::summary();
    if (!media.empty()) {
      if (!stop_losses_.empty()) stop_losses_ += "; ";
      stop_losses_ += media;
    }
    if (stop_losses_.empty())
      diag("the server stopped in %d ms, nothing lost", ms);
    else
      diag("the server stopped in %d ms; lost: %s", ms, stop_losses_.c_str());
  }
  return 1;
}

bool RTMPManager::loadConfig() {
  // The loader has said what is wrong (an unreadable working directory, a malformed file, a
  // value its element cannot take).
  if (!RTMPConfig::loadConfig()) return false;
  std::deque<std::string> addresses;
  Brennavoltique::get_host_ip(addresses);
  // The interface list leaves out loopback, yet a target on 127.0.0.1 at our own port is this
  // very server as well.
  addresses.push_back("127.0.0.1");
  addresses.push_back("localhost");
  filter_loopback_forwards(RTMPConfig::mForwardUrl, addresses, RTMPConfig::mRtmpPort);
  return true;
}

void filter_loopback_forwards(std::unordered_map<std::string, RTMP_vhost>& vhosts,
                              const std::deque<std::string>& local_addresses, uint16_t rtmp_port) {
  for (const std::string& addr : local_addresses) {
    const std::string self = addr + ":" + std::to_string(rtmp_port);
    for (auto& kv : vhosts) {
      std::deque<std::string>& targets = kv.second.forwards;
      for (auto it = targets.begin(); it != targets.end();) {
        if (*it == self) {
          diag("%s is loopback & filter it!", it->c_str());
          it = targets.erase(it);
        } else {
          ++it;
        }
      }
    }
  }
}

int parse_argv(int argc, int& index, char** argv) {
  apply_command_word(argc, index, argv);
  return 0;
}

void* rtmp_timer_proc(void*) {
  // Ticks of kQuietFlushMs: the logs of quiet streams every tick, pings every kTimerSeconds.
  constexpr int kTicksPerBeat = kTimerSeconds * 1000 / kQuietFlushMs;
  int ticks = 0;
  while (rtmpManager.timer_running_) {
    // Interrupted when the server stops: the flag is looked at again.
    if (st_usleep(kQuietFlushMs * 1000) != 0 || !rtmpManager.timer_running_) continue;
    rtmpManager.flush_quiet_logs();
    rtmpManager.end_due_holds();
    if (++ticks < kTicksPerBeat) continue;
    ticks = 0;
    rtmpManager.monitor();
    rtmpManager.heartbeat();
  }
  return nullptr;
}
