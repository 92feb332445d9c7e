// Server control: start-up order, the run loop with the 15-second timer, shut-down, the command
// line and the settings load that drops relay targets pointing back at this server.
#include "rtmp/rtmp_manager.h"

#include <signal.h>

#include <cstdlib>

#include "http/standin_http.h"
#include "net/local_address.h"
#include "net/ssl_socket.h"
#include "rtmp/rtmp_server.h"
#include "rtsp/standin_rtsp.h"
#include "runtime/diag.h"
#include "runtime/fd_limit.h"

RTMPManager rtmpManager;

namespace {
// Period of the server's only timer: every hub's heartbeat (which pings silent publishers).
constexpr int kTimerSeconds = 15;
}  // namespace

RTMPManager::RTMPManager() : server_(new CRtmpServer()) {
  registry_lock_ = st_mutex_new();
  webrtc_lock_ = st_mutex_new();
  port_lock_ = st_mutex_new();
}

RTMPManager::~RTMPManager() {
  // Hubs still registered at exit are left to the process end: their sessions may still point at
  // them.
  st_mutex_destroy(registry_lock_);
  st_mutex_destroy(webrtc_lock_);
  st_mutex_destroy(port_lock_);
}

int RTMPManager::inital() { return Brennavoltique::CSSLSocket::inital(); }
int RTMPManager::unInital() { return Brennavoltique::CSSLSocket::unInital(); }

int RTMPManager::begin() {
  // A peer that closes while we write to it must cost us that connection, not the process.
  signal(SIGPIPE, SIG_IGN);
  if (st_set_eventsys(ST_EVENTSYS_ALT) != 0) {
    diag("st_set_eventsys failed");
    return 0;
  }
  diag("event sys %s", st_get_eventsys_name());
  raise_fd_limit(kConnectionCapacity);  // before st_init, which sizes its tables from it
  if (st_init() != 0) {
    diag("st_init failed");
    return 0;
  }
  Brennavoltique::CSSLSocket::inital();
  Brennavoltique::get_all_ip();
  if (!loadConfig()) return 0;
  httpManager.start();
  rtspManager.start();
  if (RTMPConfig::mRtmpIP.empty())
    diag("the rtmp server ip: 0.0.0.0, port is: %u", (unsigned)RTMPConfig::mRtmpPort);
  else
    diag("the rtmp server ip: %s, port is: %u", RTMPConfig::mRtmpIP.c_str(), (unsigned)RTMPConfig::mRtmpPort);
  server_->start(RTMPConfig::mRtmpIP, RTMPConfig::mRtmpPort, 0);
  return 1;
}

int RTMPManager::run() {
  st_thread_create(rtmp_timer_proc, nullptr, 0, 0);
  for (;;) st_sleep(-1);
  return 0;
}

int RTMPManager::end() {
  httpManager.stop();
  rtspManager.stop();
  server_->stop();
  Brennavoltique::CSSLSocket::unInital();
  diag("the rtmp server stop");
  return 1;
}

bool RTMPManager::loadConfig() {
  if (!RTMPConfig::loadConfig()) {
    diag("rtmp-manager cannot read the working directory, settings not loaded.");
    return false;
  }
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
  if (index < 0 || index >= argc || argv[index] == nullptr) return 0;
  const char* word = argv[index];
  if (word[0] != '-') return 0;
  const bool has_value = index + 1 < argc && argv[index + 1] != nullptr;
  // Wide enough for any digits a user types; the setters then cut it as the option says.
  auto value = [&]() { return static_cast<int>(std::strtoll(argv[index + 1], nullptr, 10)); };
  for (const char* c = word + 1; *c; ++c) {
    switch (*c) {
      case 'p':
        if (has_value) RTMPConfig::set_rtmpport(static_cast<uint16_t>(static_cast<int16_t>(value())));
        break;
      case 'r':
        if (has_value) RTMPConfig::set_shrinksize(value());
        break;
      case 's':
        if (has_value) RTMPConfig::set_outchunksize(value());
        break;
      case '?':
      case 'V':
      case 'h':
      case 'v':
        break;
      default:
        return 0;  // an unknown letter ends the word
    }
  }
  return 0;
}

void* rtmp_timer_proc(void*) {
  for (;;) {
    st_sleep(kTimerSeconds);
    rtmpManager.monitor();
    rtmpManager.heartbeat();
  }
  return nullptr;
}

void signal_handler(int sig) { diag("signal %d received", sig); }
