#pragma once
// Server control and the process-wide tables every protocol side shares: the registry of live
// streams (stream URL -> hub), the RTP port pool and the gateway-link table. One instance,
// `rtmpManager`, built before main runs.
//
// Lock order: the registry lock is taken before any hub's lock; the port lock is always taken
// alone; the gateway-link lock comes after a hub's lock. No operation here may be called with the
// registry lock already held by the calling coroutine.
#include <st.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "rtmp/rtmp_application.h"
#include "rtmp/rtp_port_pool.h"
#include "runtime/rtmp_config.h"

class CRtmpServer;

typedef int (*registry_watch_fn)(bool, RTMPApplication*);
typedef std::function<int(bool, RTMPApplication*)> registry_watch;

class RTMPManager {
 public:
  RTMPManager();
  virtual ~RTMPManager();

  // ---- server control
  // Brings the server up: event system, coroutine library, TLS contexts, local addresses, settings,
  // HTTP side, RTSP side, RTMP listener. 1 when it got as far as the listener, 0 when the coroutine
  // library (or the settings' working directory) cannot be set up.
  int begin();
  // Starts the 15-second timer coroutine and sleeps for ever.
  int run();
  // Stops the HTTP side, the RTSP side and the RTMP listener, then releases TLS. Returns 1.
  int end();
  // Loads "config.xml" and drops relay targets that point back at this server. False when the
  // settings cannot be loaded at all (no readable working directory).
  bool loadConfig();
  void heartbeat();
  void monitor() {}
  int inital();
  int unInital();

  // ---- stream registry
  bool has_publisher(const std::string& url);
  // Finds or creates the hub and attaches the publisher. The check for an existing publisher and
  // the attachment happen under one hold of the registry lock, so two connections that both saw
  // "no publisher" before their authorisation wait cannot both get in: the second one gets 0 and
  // must be refused (" already have a publisher(...)"). 1 when attached. `flag` is handed on
  // unchanged (every caller passes true).
  int add_publisher(const std::string& url, RTMPSession* session, bool flag);
  bool delete_publisher(const std::string& url, RTMPSession* session);
  int add_player(const std::string& url, RTMPSession* session);
  bool delete_player(const std::string& url, RTMPSession* session);
  int add_flv(const std::string& url, HTTPSession* session);
  bool delete_flv(const std::string& url, HTTPSession* session);
  bool has_application(const std::string& url);
  std::deque<std::string> get_all_application();
  std::deque<rtmp_node> get_all_session(const std::string& url);
  std::deque<std::string> get_player_count(const std::string& url);
  void add_watch(const registry_watch& cb);
  void del_watch(const registry_watch& cb);

  // Registry summary for the statistics page; lines end with CR LF. Takes no lock.
  std::string dump_info();

  // ---- RTP port pool: 0 means no port left
  uint16_t get_port();
  void put_port(uint16_t port);

  // ---- gateway-link table
  int add_webrtc(const std::string& url, const RTMP_webrtc& host);
  bool get_webrtc(const std::string& url, RTMP_webrtc& host);
  int del_webrtc(const std::string& url);

  // The media buffer code brackets a buffer's construction and destruction with these.
  void lock() {}
  void unlock() {}

  CRtmpServer* rtmp_server() { return server_.get(); }

 private:
  std::unique_ptr<CRtmpServer> server_;
  st_mutex_t registry_lock_ = nullptr;
  using hub_map = std::unordered_map<std::string, RTMPApplication*>;
  hub_map registry_;
  // Deletes the hub `it` points at once nothing is attached to it any more (registry lock held).
  void drop_if_unused(hub_map::iterator it);
  // The hub of `url`, made and registered when there is none yet (registry lock held).
  RTMPApplication* hub_for(const std::string& url);
  // The hub of `url`, or end() after printing `missing`, a line that takes the caller's address
  // and the URL (registry lock held).
  hub_map::iterator find_hub(const std::string& url, const char* missing, const void* who);
  std::deque<registry_watch> watches_;
  st_mutex_t webrtc_lock_ = nullptr;
  std::unordered_map<std::string, RTMP_webrtc> webrtc_;
  st_mutex_t port_lock_ = nullptr;
  RtpPortPool ports_;
};

extern RTMPManager rtmpManager;

// The command line: reads the word at `index` and never moves it, so the value word after an
// option is read (and ignored) in turn. "-p N" RTMP port, "-r N" send-queue shrink size, "-s N"
// outgoing chunk size; letters combine ("-ps 4096" sets both from the same word). Returns 0.
int parse_argv(int argc, int& index, char** argv);

// Relay targets in `vhosts` equal to "<address>:<rtmp port>" for one of `local_addresses` point
// back at this server; they are printed and removed.
void filter_loopback_forwards(std::unordered_map<std::string, RTMP_vhost>& vhosts,
                              const std::deque<std::string>& local_addresses, uint16_t rtmp_port);

void* rtmp_timer_proc(void*);
void signal_handler(int sig);
